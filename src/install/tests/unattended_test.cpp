// Unattended runs against runs on the keys: for each AUTOEXEC.BAT fixture
// and answer set the same files, status and outcome line as the screens
// answered by keys; the refusals, each with its line and nothing written;
// a dry run that leaves the drive as it was and whose diff, applied to the
// old file, gives the file the real run writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "install/tests/install_fixture.h"
#include "platform/testing/table_cases.h"

namespace fs = std::filesystem;

namespace {

const fs::path FIXTURES = fs::path(QAV_SOURCE_DIR) / "src/install/tests/fixtures";
const char* const RUNQAV = "@ECHO OFF\r\nECHO QAV menu started\r\n";

std::string read_bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The AUTOEXEC.BAT fixtures: every *.bat of the folder.
std::vector<std::string> autoexec_fixtures() {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(FIXTURES))
    if (entry.path().extension() == ".bat") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file under a host directory, by its path there, with its bytes.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root) {
  Snapshot files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    files[name] = entry.is_directory() ? std::string("<directory>") : read_bytes_of(entry.path());
  }
  return files;
}

// A unified diff applied to old bytes, hunk by hunk: the test's own reading
// of the format, as patch(1) reads it (the kept and removed lines must be
// the old file's, in order).
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\n', at);
    const size_t length = end == std::string::npos ? bytes.size() - at : end + 1 - at;
    lines.push_back(bytes.substr(at, length));
    at += length;
  }
  return lines;
}

bool apply_diff(const std::string& old_bytes, const std::string& diff, std::string& result) {
  const std::vector<std::string> old_lines = lines_of(old_bytes);
  // The diff's lines, a "\ No newline" mark taking the break off the one
  // before it.
  struct Line {
    char kind;
    std::string text;
  };
  std::vector<Line> lines;
  for (const std::string& line : lines_of(diff)) {
    if (line.empty() || line.back() != '\n') return false;
    // The heads of the two files, before the first hunk.
    if (lines.empty() && (line.starts_with("--- ") || line.starts_with("+++ "))) continue;
    if (line.starts_with("\\")) {
      if (lines.empty()) return false;
      lines.back().text.pop_back();
    } else {
      lines.push_back({line[0], line.substr(1)});
    }
  }
  result.clear();
  size_t next_old = 0;
  for (const Line& line : lines) {
    if (line.kind == '@') {
      // "@@ -start,count +...": count 0 puts the hunk after line start.
      const std::string head = line.text.substr(3);
      const size_t start = std::stoul(head);
      const size_t comma = head.find(',');
      const size_t count = comma < head.find(' ') ? std::stoul(head.substr(comma + 1)) : 1;
      const size_t first = count == 0 ? start : start - 1;
      if (first < next_old || first > old_lines.size()) return false;
      while (next_old < first) result += old_lines[next_old++];
    } else if (line.kind == ' ' || line.kind == '-') {
      if (next_old >= old_lines.size() || old_lines[next_old] != line.text) return false;
      ++next_old;
      if (line.kind == ' ') result += line.text;
    } else if (line.kind == '+') {
      result += line.text;
    }
  }
  while (next_old < old_lines.size()) result += old_lines[next_old++];
  return true;
}

class UnattendedTest : public InstallTest {
 protected:
  // Drive C: as a first installation finds it: the menu system in C:\QAV,
  // the start directory, AUTOEXEC.BAT in the root along the DOS PATH.
  void set_up_drive(const std::string& autoexec, bool earlier = false) {
    for (const fs::directory_entry& entry : fs::directory_iterator(machine.drive('C')))
      fs::remove_all(entry.path());
    machine.write_file('C', "QAV/RUNQAV.BAT", RUNQAV);
    if (!autoexec.empty()) machine.write_file('C', "AUTOEXEC.BAT", autoexec);
    if (earlier) machine.write_file('C', "QAV/HOME.DIR", "C:\r\ncd \\OLD\r\n");
    machine.start_in("C:\\QAV");
    machine.set_dos_path("C:\\");
  }

  // The screens, answered by keys chosen from what they show: Enter at the
  // prompts (the offered drive and directory), the answers' keys at the
  // questions, a key at each box.
  void answer_on_the_screen(const InstallAnswers& answers) {
    ++chain_;
    answer_next(answers, chain_, 40);
  }

  // One key for the screen the program waits on, then the same for the next
  // wait; the action left in the script when a run ends does nothing in a
  // later one.
  void answer_next(const InstallAnswers& answers, int chain, int keys_left) {
    // A screen the keys do not move on from would be answered for ever.
    if (keys_left == 0) return;
    machine.meanwhile([this, answers, chain, keys_left] {
      if (chain != chain_) return;
      const std::string screen = machine.screen_text();
      const auto shows = [&](const char* text) { return screen.find(text) != std::string::npos; };
      if (shows("Press Any Key to Continue")) {
        machine.key(' ');
      } else if (shows("Reinstall the QAV")) {
        machine.key(answers.reinstall.value() ? 'Y' : 'N');
      } else if (shows("(T)op of File")) {
        machine.key(answers.place_at_top.value() ? 'T' : 'B');
      } else if (shows("(Y)es, Display")) {
        machine.key(answers.start_at_boot.value() ? 'Y' : 'N');
      } else if (shows("(Y)es, Continue")) {
        machine.key('Y');
      } else if (shows(" Continue ")) {
        machine.key(' ');  // a message box
      } else {
        machine.key('\r');  // a prompt
      }
      answer_next(answers, chain, keys_left - 1);
    });
  }

  int chain_ = 0;

  struct Ran {
    TestRunResult result;
    Snapshot files;
    std::string preview;
  };

  Ran run_on_keys(const InstallAnswers& answers) {
    reset_all_subsystems();
    answer_on_the_screen(answers);
    Ran ran;
    ran.result = run([this] { return ::run_installer(installer); });
    ran.files = snapshot(machine.drive('C'));
    return ran;
  }

  Ran run_unattended(const InstallAnswers& answers) {
    reset_all_subsystems();
    Ran ran;
    ran.result = run([&] { return unattended_main(answers, ran.preview); });
    ran.files = snapshot(machine.drive('C'));
    return ran;
  }
};

// ---------------------------------------------------------------------------
// The same as on the keys

struct AnswerSet {
  const char* name;
  bool top;
  bool start;
};

constexpr AnswerSet ANSWER_SETS[] = {
    {"top, started at boot", true, true},
    {"bottom, started at boot", false, true},
    {"top, not started", true, false},
    {"bottom, not started", false, false},
};

TEST_F(UnattendedTest, EveryFixtureAndAnswerSetWritesWhatTheKeysWrite) {
  const std::vector<std::string> fixtures = autoexec_fixtures();
  ASSERT_GE(fixtures.size(), 10u);
  for (const std::string& name : fixtures) {
    for (const AnswerSet& set : ANSWER_SETS) {
      SCOPED_TRACE(name + ", " + set.name);
      const std::string autoexec = read_bytes_of(FIXTURES / name);
      const InstallAnswers answers{.place_at_top = set.top, .start_at_boot = set.start};

      set_up_drive(autoexec);
      const Ran keys = run_on_keys(answers);
      ASSERT_FALSE(keys.result.script_exhausted) << machine.screen_text();
      EXPECT_TRUE(keys.result.restarted);
      EXPECT_NE(keys.files.at("AUTOEXEC.BAT"), autoexec);

      set_up_drive(autoexec);
      const Ran unattended = run_unattended(answers);
      EXPECT_FALSE(unattended.result.script_exhausted);
      EXPECT_EQ(unattended.result.restarted, keys.result.restarted);
      EXPECT_EQ(unattended.result.status, keys.result.status);
      EXPECT_EQ(unattended.result.outcome, keys.result.outcome);
      EXPECT_EQ(unattended.files, keys.files);
      EXPECT_EQ(unattended.preview, "");
    }
  }
}

// The other ways a run goes: a reinstallation, declined or not; a home
// directory named elsewhere; a boot drive asked for; an AUTOEXEC.QAV that
// cannot be made (a directory of that name), whose message box ends the run
// with status 3 after HOME.DIR is written.
struct Situation {
  const char* name;
  InstallAnswers answers;
  bool earlier = false;           // C:\QAV\HOME.DIR of an earlier installation
  bool autoexec = true;           // AUTOEXEC.BAT in C:'s root
  const char* typed = nullptr;    // the keys at the home prompts, for --home
  bool qav_directory = false;     // a directory named AUTOEXEC.QAV in C:'s root
  int status;
  bool restarted;
};

const Situation SITUATIONS[] = {
    {.name = "reinstallation", .answers = {.start_at_boot = true, .reinstall = true},
     .earlier = true, .status = 0, .restarted = true},
    {.name = "reinstallation declined", .answers = {.reinstall = false}, .earlier = true,
     .status = 0, .restarted = false},
    {.name = "home named elsewhere", .answers = {.home_drive = 'C', .home_path = "\\MENU", .start_at_boot = false},
     .typed = "C\r\\MENU\r", .status = 0, .restarted = true},
    {.name = "boot drive asked for", .answers = {.boot_drive = 'C', .start_at_boot = true},
     .autoexec = false, .status = 0, .restarted = true},
    {.name = "AUTOEXEC.QAV cannot be made", .answers = {.start_at_boot = true},
     .qav_directory = true, .status = 3, .restarted = false},
};
PRINT_CASE_AS_ITS_LABEL(Situation)

class UnattendedSituations : public UnattendedTest, public ::testing::WithParamInterface<Situation> {
 protected:
  void prepare(const Situation& s) {
    set_up_drive(s.autoexec ? "@ECHO OFF\r\nPATH C:\\DOS\r\n" : "", s.earlier);
    machine.write_file('C', "MENU/RUNQAV.BAT", RUNQAV);
    if (!s.autoexec) machine.set_dos_path("");
    if (s.qav_directory) fs::create_directory(machine.drive('C') / "AUTOEXEC.QAV");
  }
};

TEST_P(UnattendedSituations, EndAsOnTheKeys) {
  const Situation& s = GetParam();
  prepare(s);
  Ran keys;
  if (s.typed != nullptr) {
    // The home prompts typed, the rest answered from the screen.
    reset_all_subsystems();
    machine.keys(s.typed);
    answer_on_the_screen(s.answers);
    keys.result = run([this] { return ::run_installer(installer); });
    keys.files = snapshot(machine.drive('C'));
  } else {
    keys = run_on_keys(s.answers);
  }
  ASSERT_FALSE(keys.result.script_exhausted) << machine.screen_text();
  EXPECT_EQ(keys.result.restarted, s.restarted);
  if (!s.restarted) {
    EXPECT_EQ(keys.result.status, s.status);
  }

  prepare(s);
  const Ran unattended = run_unattended(s.answers);
  EXPECT_FALSE(unattended.result.script_exhausted);
  EXPECT_EQ(unattended.result.restarted, keys.result.restarted);
  EXPECT_EQ(unattended.result.status, keys.result.status);
  EXPECT_EQ(unattended.result.outcome, keys.result.outcome);
  EXPECT_EQ(unattended.files, keys.files);
  // RUNQAV.BAT is never run.
  EXPECT_EQ(machine.command_output().find("QAV menu started"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, UnattendedSituations, ::testing::ValuesIn(SITUATIONS), CaseNames());

// ---------------------------------------------------------------------------
// Refusals: status 2, the line naming the option, nothing written

struct Refusal {
  const char* name;
  InstallAnswers answers;
  const char* autoexec;  // C:'s AUTOEXEC.BAT; null: none, and no DOS PATH
  bool earlier;
  // The outcome line, {C} standing for drive C:'s host directory.
  const char* line;
};

const Refusal REFUSALS[] = {
    {"placement not given", {.start_at_boot = true}, "IF EXIST X GOTO A\r\n:A\r\n", false,
     "not installed: {C}/AUTOEXEC.BAT holds IF or GOTO lines, so the new lines' place must be "
     "chosen, and --placement is not given; nothing was written. Give --placement top or "
     "--placement bottom."},
    {"start at boot not given", {}, "@ECHO OFF\r\n", false,
     "not installed: the run asks whether the menu system starts with the computer, and "
     "--start-at-boot is not given; nothing was written. Give --start-at-boot yes or "
     "--start-at-boot no."},
    {"reinstall not given", {.start_at_boot = true}, "@ECHO OFF\r\n", true,
     "not installed: an earlier installation's home.dir is in the start directory "
     "({C}/QAV/HOME.DIR) and --reinstall is not given; nothing was written. Give --reinstall yes "
     "to install again or --reinstall no to keep it."},
    {"home without RUNQAV.BAT", {.home_drive = 'C', .home_path = "\\NOPE", .start_at_boot = true},
     "@ECHO OFF\r\n", false,
     "not installed: there is no RUNQAV.BAT in {C}/NOPE (--home); nothing was written. Give "
     "--home the menu system's directory, such as --home C:\\QAV."},
    {"home path too long",
     {.home_drive = 'C', .home_path = "\\" + std::string(60, 'A'), .start_at_boot = true},
     "@ECHO OFF\r\n", false,
     "not installed: the home path of --home is longer than 54 characters; nothing was written. "
     "Give --home a shorter path."},
    {"boot drive not mapped", {.boot_drive = 'Q', .start_at_boot = true}, nullptr, false,
     "not installed: drive Q: of --boot is not mapped; nothing was written. Give --boot a mapped "
     "drive, the one whose root holds AUTOEXEC.BAT."},
    {"boot drive other than where AUTOEXEC.BAT is", {.boot_drive = 'D', .start_at_boot = true},
     "@ECHO OFF\r\n", false,
     "not installed: --boot names D:, but AUTOEXEC.BAT is found on C: (in the start directory or "
     "along QAV_DOS_PATH); nothing was written. Leave --boot out, or give --boot C."},
};
PRINT_CASE_AS_ITS_LABEL(Refusal)

class UnattendedRefusals : public UnattendedTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UnattendedRefusals, EndBeforeAnythingIsWritten) {
  const Refusal& r = GetParam();
  set_up_drive(r.autoexec != nullptr ? r.autoexec : "", r.earlier);
  machine.drive('D');
  if (r.autoexec == nullptr) machine.set_dos_path("");
  const Snapshot before = snapshot(machine.drive('C'));
  const Ran ran = run_unattended(r.answers);
  EXPECT_FALSE(ran.result.script_exhausted);
  EXPECT_FALSE(ran.result.restarted);
  EXPECT_EQ(ran.result.status, 2);
  EXPECT_EQ(ran.result.outcome, on_drive_c(r.line));
  EXPECT_EQ(ran.files, before);
  EXPECT_EQ(ran.preview, "");
}

INSTANTIATE_TEST_SUITE_P(Table, UnattendedRefusals, ::testing::ValuesIn(REFUSALS), CaseNames());

// ---------------------------------------------------------------------------
// The dry run

TEST_F(UnattendedTest, ADryRunWritesNothingAndItsDiffGivesTheRealFile) {
  for (const std::string& name : autoexec_fixtures()) {
    for (const bool found : {true, false}) {
      SCOPED_TRACE(name + (found ? "" : ", in a root where the run creates AUTOEXEC.BAT"));
      const std::string autoexec = found ? read_bytes_of(FIXTURES / name) : "";
      InstallAnswers answers{.place_at_top = false, .start_at_boot = true, .dry_run = true};
      if (!found) answers.boot_drive = 'C';

      set_up_drive(autoexec);
      if (!found) machine.set_dos_path("");
      const Snapshot before = snapshot(machine.drive('C'));
      const Ran dry = run_unattended(answers);
      EXPECT_EQ(dry.result.status, 0);
      EXPECT_FALSE(dry.result.restarted);
      EXPECT_EQ(dry.files, before);
      EXPECT_EQ(dry.result.outcome,
                on_drive_c("dry run, nothing was written: HOME.DIR would be written to "
                           "{C}/QAV/HOME.DIR, AUTOEXEC.OLD (the old AUTOEXEC.BAT) to "
                           "{C}/AUTOEXEC.OLD and AUTOEXEC.BAT rewritten at {C}/AUTOEXEC.BAT."));

      const std::string home_dir = "C:\\QAV\\HOME.DIR would hold:\nC:\r\ncd \\QAV\r\n";
      ASSERT_TRUE(dry.preview.starts_with(home_dir)) << dry.preview;
      const std::string diff = dry.preview.substr(home_dir.size());
      EXPECT_TRUE(diff.starts_with("--- C:\\AUTOEXEC.BAT\n+++ C:\\AUTOEXEC.BAT\n@@ ")) << diff;

      answers.dry_run = false;
      set_up_drive(autoexec);
      if (!found) machine.set_dos_path("");
      const Ran real = run_unattended(answers);
      EXPECT_TRUE(real.result.restarted);
      EXPECT_EQ(real.files.at("QAV/HOME.DIR"), "C:\r\ncd \\QAV\r\n");
      std::string patched;
      EXPECT_TRUE(apply_diff(autoexec, diff, patched)) << diff;
      EXPECT_EQ(patched, real.files.at("AUTOEXEC.BAT")) << diff;
    }
  }
}

// Writing nothing, a dry run cannot meet a file that cannot be written: it
// shows the change, and the real run ends at the message box, status 3 with
// the box's line.
TEST_F(UnattendedTest, ADryRunCannotForeseeAFileThatCannotBeWritten) {
  set_up_drive("@ECHO OFF\r\n");
  fs::create_directory(machine.drive('C') / "AUTOEXEC.QAV");
  const InstallAnswers answers{.start_at_boot = true};
  const Snapshot before = snapshot(machine.drive('C'));
  InstallAnswers dry = answers;
  dry.dry_run = true;
  const Ran checked = run_unattended(dry);
  EXPECT_EQ(checked.files, before);
  const Ran real = run_unattended(answers);
  EXPECT_EQ(real.result.status, 3);
  EXPECT_NE(real.result.outcome.find("AUTOEXEC.QAV"), std::string::npos) << real.result.outcome;
  EXPECT_EQ(checked.result.status, 0);
  EXPECT_NE(checked.preview.find("+SET QAVPATH=C:\\QAV\r\n"), std::string::npos) << checked.preview;
}

// The diff itself on the cases a file can hold: lines removed and added in
// several places, a last line without a line break, an empty old file.
TEST(UnifiedDiff, IsWhatDiffUSays) {
  struct Case {
    const char* name;
    std::string old_bytes, new_bytes, diff;
  } cases[] = {
      {"equal", "a\r\nb\r\n", "a\r\nb\r\n", ""},
      {"from nothing", "", "a\r\nb\r\n", "--- F\n+++ F\n@@ -0,0 +1,2 @@\n+a\r\n+b\r\n"},
      {"one line changed among many",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nFIVE\n6\n7\n8\n9\n",
       "--- F\n+++ F\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+FIVE\n 6\n 7\n 8\n"},
      {"two hunks", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n", "A\nb\nc\nd\ne\nf\ng\nh\ni\nJ\n",
       "--- F\n+++ F\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d\n@@ -7,4 +7,4 @@\n g\n h\n i\n-j\n+J\n"},
      {"last line without a break", "a\nb", "a\nb\r\n",
       "--- F\n+++ F\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unified_diff("F", c.old_bytes, c.new_bytes), c.diff);
    std::string patched;
    EXPECT_TRUE(apply_diff(c.old_bytes, unified_diff("F", c.old_bytes, c.new_bytes), patched));
    EXPECT_EQ(patched, c.new_bytes);
  }
}

}  // namespace

namespace {

// Two host files named AUTOEXEC.BAT (a POSIX host's case twins): the box
// that ends the run on the keys ends the unattended run, status 3 with the
// same line, HOME.DIR written as there; the dry run ends there too, having
// written nothing.
TEST_F(UnattendedTest, AutoexecTwinNamesEndAtTheirBoxAsOnTheKeys) {
  const InstallAnswers answers{.start_at_boot = true};
  const auto prepare = [&] {
    set_up_drive("@ECHO OFF\r\n");
    machine.write_file('C', "autoexec.bat", "@echo off\r\n");
  };
  prepare();
  const Ran keys = run_on_keys(answers);
  ASSERT_FALSE(keys.result.script_exhausted) << machine.screen_text();
  EXPECT_EQ(keys.result.status, 3);
  EXPECT_NE(keys.result.outcome.find("are named AUTOEXEC.BAT"), std::string::npos) << keys.result.outcome;

  prepare();
  const Ran unattended = run_unattended(answers);
  EXPECT_EQ(unattended.result.status, keys.result.status);
  EXPECT_EQ(unattended.result.outcome, keys.result.outcome);
  EXPECT_EQ(unattended.files, keys.files);

  prepare();
  const Snapshot before = snapshot(machine.drive('C'));
  InstallAnswers dry = answers;
  dry.dry_run = true;
  const Ran checked = run_unattended(dry);
  EXPECT_EQ(checked.result.status, 3);
  EXPECT_EQ(checked.files, before);
  EXPECT_EQ(checked.preview, "");
  EXPECT_NE(checked.result.outcome.find("are named AUTOEXEC.BAT; nothing was written."), std::string::npos)
      << checked.result.outcome;
}

}  // namespace
