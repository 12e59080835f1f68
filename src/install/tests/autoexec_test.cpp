// The AUTOEXEC.BAT step: the rewritten file and its backup byte for byte,
// the boot drive, the questions and notices, and the failures that must leave
// AUTOEXEC.BAT as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install/tests/install_fixture.h"
#include "platform/testing/table_cases.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(QAV_SOURCE_DIR) / "src/install/tests/fixtures" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Lines joined with CR LF, each line ended by one.
std::string dos_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

void make_read_only(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

constexpr char ENTER = 13;
constexpr char ESC = 27;

// The row of the screen that a message window row shows (the message
// window's client area begins at screen row 7).
int message_row(int row) { return 6 + row; }

class AutoexecTest : public InstallTest {
 protected:
  // Runs the step as the main sequence calls it, after a home directory step
  // that settled on drive and path (the drive buffer holds the drive too).
  TestRunResult run_step(std::string drive = "C:", std::string path = "\\QAV",
                         std::string drive_typed = "C:") {
    return run([&] {
      set_up_installer();
      std::strcpy(home.home_drive, drive.c_str());
      std::strcpy(home.home_path, path.c_str());
      std::strcpy(installer.drive_buffer, drive_typed.c_str());
      activate_window(installer.input_bar_window, installer.draw_flags);
      clear_text_window();
      update_autoexec(installer, home);
    });
  }

  bool screen_shows(const std::string& text) const {
    return machine.screen_text().find(text) != std::string::npos;
  }

  // No temporary file of the step is left on a drive's root.
  void expect_no_leftovers(char drive = 'C') {
    EXPECT_FALSE(machine.file_exists(drive, "AUTOEXEC.QAV"));
    EXPECT_FALSE(machine.file_exists(drive, "NULL"));
  }
};

// ---------------------------------------------------------------------------
// The resulting files, byte for byte.

struct FileCase {
  const char* input;     // fixture name of AUTOEXEC.BAT
  const char* keys;      // consent, placement, start-up answer, notice, last box
  const char* new_file;  // fixture name of the expected new AUTOEXEC.BAT
  const char* old_file;  // fixture name of the expected AUTOEXEC.OLD
};

std::string case_label(const FileCase& c) { return std::string(c.input) + " " + c.keys; }
PRINT_CASE_AS_ITS_LABEL(FileCase)

class AutoexecFiles : public AutoexecTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(AutoexecFiles, RewritesAndKeepsTheOldLines) {
  const FileCase& c = GetParam();
  machine.write_file('C', "AUTOEXEC.BAT", fixture(c.input));
  machine.keys(c.keys);
  const TestRunResult result = run_step();
  EXPECT_TRUE(result.restarted);
  EXPECT_FALSE(result.script_exhausted);
  EXPECT_EQ(machine.script_left(), 0u);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture(c.new_file));
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), fixture(c.old_file));
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoexecFiles,
    ::testing::Values(
        // An echo-off line, nothing else to find: lines added at the bottom.
        FileCase{"case_a.bat", "YY ", "case_a.new", "case_a.old"},
        // A PATH line is extended; QAVPATH added at the bottom.
        FileCase{"case_b.bat", "YY ", "case_b.new", "case_b.old"},
        // An IF line: the placement question; Top puts QAVPATH after the
        // echo-off line, Bottom at the end; a notice follows the start-up line.
        FileCase{"case_b2.bat", "YTY  ", "case_b2_top.new", "case_b2.old"},
        FileCase{"case_b2.bat", "YBY  ", "case_b2_bottom.new", "case_b2.old"},
        // Top without an echo-off line: the new lines open the file.
        FileCase{"case_b3.bat", "YTY  ", "case_b3.new", "case_b3.old"},
        // A DR DOS block: missing lines go before its end marker.
        FileCase{"case_c.bat", "YY  ", "case_c.new", "case_c.old"},
        // Keyword look-alikes, mixed case, whole entries, lines longer than
        // the line buffer, an LF-only break, a last line without a break and
        // a Ctrl-Z with bytes after it.
        FileCase{"quirks.bat", "YY ", "quirks.new", "quirks.old"},
        // PATH lines above the top insertion point are extended too.
        FileCase{"above_top.bat", "YTY  ", "above_top.new", "above_top.old"},
        // A DR DOS block with a PATH line ending in ';': No at the end
        // marker, Yes when the question comes again after the last line.
        FileCase{"drdos_block.bat", "YNY  ", "drdos_block.new", "drdos_block.old"},
        // Bare PATH, 'PATH ;', the home directory in lower case, '@PATH' and
        // 'set  path' (no PATH lines), PATHFOO (one), a longer entry C:\QAV\BIN.
        FileCase{"path_zoo.bat", "YN ", "path_zoo.new", "path_zoo.old"},
        // A 262-character PATH line, lines of 199 and 200 characters, and a
        // 211-character SET line whose 200th character starts "PATH=".
        FileCase{"long_lines.bat", "YY ", "long_lines.new", "long_lines.old"},
        // Lower-case if/goto and Bottom; a Ctrl-Z with a line after it.
        FileCase{"goto_ctrlz.bat", "YBN ", "goto_ctrlz.new", "goto_ctrlz.old"}),
    CaseNames());

// How each line is rewritten, in blocks of any size, is for the rules' own
// tests (autoexec_rules_test.cpp); here the home directory the step hands
// them.

// The home directory the lines name is the one where HOME.DIR was written.
struct HomeCase {
  const char* home_drive;
  const char* home_path;
  const char* drive_typed;  // what the drive buffer holds
  const char* named;
};

std::string case_label(const HomeCase& c) {
  return std::string(c.home_drive) + c.home_path;
}
PRINT_CASE_AS_ITS_LABEL(HomeCase)

class AutoexecHomeDirectory : public AutoexecTest,
                              public ::testing::WithParamInterface<HomeCase> {};

TEST_P(AutoexecHomeDirectory, IsNamedInEveryLine) {
  const HomeCase& c = GetParam();
  machine.write_file('C', "AUTOEXEC.BAT", dos_lines({"PATH C:\\DOS"}));
  machine.keys("YY ");
  ASSERT_TRUE(run_step(c.home_drive, c.home_path, c.drive_typed).restarted);
  const std::string named = c.named;
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"),
            dos_lines({"PATH C:\\DOS;" + named, "", "SET QAVPATH=" + named, "", "RUNQAV"}));
}

INSTANTIATE_TEST_SUITE_P(
    Homes, AutoexecHomeDirectory,
    ::testing::Values(
        // The root, as an empty home path (every drive prompt abandoned)...
        HomeCase{"C:", "", "", "C:\\"},
        // ...and as the single backslash of a root start directory.
        HomeCase{"C:", "\\", "C:", "C:\\"},
        HomeCase{"D:", "\\MENUS", "D:", "D:\\MENUS"},
        // The case of a typed path reaches the file.
        HomeCase{"C:", "\\qav", "C:", "C:\\qav"},
        // A drive buffer that says otherwise does not change it.
        HomeCase{"C:", "\\QAV", "E:", "C:\\QAV"}),
    CaseNames());

// ---------------------------------------------------------------------------
// The start-up question and its notices.

struct NoticeCase {
  const char* input;
  const char* keys;  // up to the box that follows the start-up question
  int column;        // screen column of the texts on the message window's rows 4 and 6
  const char* first;
  const char* shown;
};

std::string case_label(const NoticeCase& c) { return std::string(c.input) + " " + c.keys; }
PRINT_CASE_AS_ITS_LABEL(NoticeCase)

constexpr const char* ADDED = " Added startup command to AUTOEXEC.BAT.  Since";

class AutoexecNotice : public AutoexecTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(AutoexecNotice, FollowsTheStartUpLine) {
  const NoticeCase& c = GetParam();
  machine.write_file('C', "AUTOEXEC.BAT", fixture(c.input));
  machine.keys(c.keys);
  const TestRunResult result = run_step();
  ASSERT_TRUE(result.script_exhausted);
  EXPECT_EQ(machine.row_text(message_row(4), c.column, c.column - 1 + std::strlen(c.first)),
            c.first);
  EXPECT_EQ(machine.row_text(message_row(6), c.column, c.column - 1 + std::strlen(c.shown)),
            c.shown);
  EXPECT_TRUE(screen_shows("Press Any Key to Continue"));
}

INSTANTIATE_TEST_SUITE_P(
    Notices, AutoexecNotice,
    ::testing::Values(
        NoticeCase{"case_b2.bat", "YTY", 17, ADDED, "IF or GOTO was found, you may need to move it."},
        NoticeCase{"case_b2.bat", "YBY", 17, ADDED, "IF or GOTO was found, you may need to move it."},
        NoticeCase{"case_c.bat", "YY", 17, ADDED, "'DRDOSEND:' was found, you may need to move it."},
        // No IF, GOTO or DR DOS block: no notice, the last message comes.
        NoticeCase{"case_a.bat", "YY", 19, "   The QAV Menu System is now Installed.",
                   "Your computer will now be re-started so that"}),
    CaseNames());

TEST_F(AutoexecTest, SuccessIsAnnouncedThenTheBlankBackgroundAndTheRestart) {
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_a.bat"));
  machine.keys("YY");
  ASSERT_TRUE(run_step().script_exhausted);
  EXPECT_EQ(machine.row_text(message_row(4), 19, 58), "   The QAV Menu System is now Installed.");
  EXPECT_EQ(machine.row_text(message_row(6), 19, 62), "Your computer will now be re-started so that");
  EXPECT_EQ(machine.row_text(message_row(8), 19, 62), "the changes to AUTOEXEC.BAT may take effect.");
  EXPECT_TRUE(screen_shows("Press Any Key to Continue"));

  reset_all_subsystems();
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_a.bat"));
  machine.keys("YY ");
  ASSERT_TRUE(run_step().restarted);
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(machine.row_text(row), std::string(80, ' ')) << "row " << row;
    for (int column = 1; column <= 80; ++column) {
      ASSERT_EQ(machine.attribute_at(column, row), 0x07) << column << "," << row;
    }
  }
  EXPECT_TRUE(screen_cursor_visible());
}

TEST_F(AutoexecTest, NoAtTheDrDosEndMarkerIsAskedAgainAtTheEnd) {
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_c.bat"));
  machine.keys("YNY  ");
  ASSERT_TRUE(run_step().restarted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"),
            dos_lines({"@ECHO OFF", "DRDOSBG:", "PATH C:\\DRDOS;C:\\BIN;C:\\QAV", "",
                       "SET QAVPATH=C:\\QAV", "DRDOSEND:", "SET TEMP=C:\\TEMP", "", "RUNQAV"}));
}

TEST_F(AutoexecTest, NoTwiceLeavesOutTheStartUpLine) {
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_c.bat"));
  machine.keys("YNN ");
  ASSERT_TRUE(run_step().restarted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"),
            dos_lines({"@ECHO OFF", "DRDOSBG:", "PATH C:\\DRDOS;C:\\BIN;C:\\QAV", "",
                       "SET QAVPATH=C:\\QAV", "DRDOSEND:", "SET TEMP=C:\\TEMP"}));
}

TEST_F(AutoexecTest, AnExistingStartUpLineAndQavpathLineLeaveNoQuestionButConsent) {
  // Only the consent and the last box read keys: a stray answer would be
  // left in the script.
  const std::string file = dos_lines({"IF EXIST X GOTO Y", "PATH C:\\QAV", "runqav", "QAVPATH=C:\\"});
  machine.write_file('C', "AUTOEXEC.BAT", file);
  machine.keys("Y ");
  ASSERT_TRUE(run_step().restarted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"),
            dos_lines({"IF EXIST X GOTO Y", "PATH C:\\QAV", "runqav", "SET QAVPATH=C:\\QAV"}));
  EXPECT_EQ(machine.script_left(), 0u);
}

TEST_F(AutoexecTest, QuestionsShowTheirLabelsOnTheirRows) {
  struct Question {
    const char* input;
    const char* keys;  // up to the question
    int bar_row;
    const char* first;
    int second_column;
    const char* second;
    int text_column;  // the question's first text line, on screen row 8 or 10
    int text_row;
    const char* text;
  };
  const Question questions[] = {
      {"case_b2.bat", "", 18, " (Y)es, Continue ", 48, " (N)o, Quit Now ", 13, 8,
       "Now the AUTOEXEC.BAT file on your Boot-Up Drive must be"},
      {"case_b2.bat", "Y", 16, " (T)op of File ", 44, " (B)ottom of File ", 18, 10,
       "An \"IF\" or a \"GOTO\" statement has been found in"},
      {"case_b2.bat", "YT", 15, " (Y)es, Display ", 42, " (N)o, Manual Start ", 16, 10,
       " Would you like the program started automatically"},
  };
  for (const Question& q : questions) {
    SCOPED_TRACE(q.first);
    reset_all_subsystems();
    machine.write_file('C', "AUTOEXEC.BAT", fixture(q.input));
    machine.keys(q.keys);
    ASSERT_TRUE(run_step().script_exhausted);
    EXPECT_EQ(machine.row_text(q.bar_row, 19, 18 + std::strlen(q.first)), q.first);
    EXPECT_EQ(machine.row_text(q.bar_row, q.second_column, q.second_column - 1 + std::strlen(q.second)),
              q.second);
    EXPECT_EQ(machine.attribute_at(19, q.bar_row), ATTR_LIGHT_CYAN_ON_BLACK);
    EXPECT_EQ(machine.attribute_at(q.second_column, q.bar_row), ATTR_LIGHT_CYAN_ON_BLACK);
    EXPECT_EQ(machine.row_text(q.text_row, q.text_column, q.text_column - 1 + std::strlen(q.text)),
              q.text);
    // AUTOEXEC.BAT changes only through the copy at the end.
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture(q.input));
  }
}

TEST_F(AutoexecTest, TopOrBottomIgnoresOtherKeysAndTakesYesAndNo) {
  // Esc, an extended T and a stray letter are ignored; n answers Bottom.
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b2.bat"));
  machine.key('Y');
  machine.key(ESC);
  machine.extended(20);
  machine.keys("xnY  ");
  ASSERT_TRUE(run_step().restarted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture("case_b2_bottom.new"));
}

// ---------------------------------------------------------------------------
// The boot drive.

TEST_F(AutoexecTest, FileFoundOnThePathOutsideTheRootRewritesTheRoot) {
  machine.start_in("C:\\QAV");
  machine.set_dos_path("C:\\DOS");
  const std::string in_dos = dos_lines({"REM not the one"});
  machine.write_file('C', "DOS/AUTOEXEC.BAT", in_dos);
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_a.bat"));
  machine.keys("YY ");
  ASSERT_TRUE(run_step().restarted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture("case_a.new"));
  EXPECT_EQ(machine.read_file('C', "DOS/AUTOEXEC.BAT"), in_dos);
  EXPECT_FALSE(machine.file_exists('C', "DOS/AUTOEXEC.OLD"));
}

TEST_F(AutoexecTest, FileFoundOnAnotherDriveMakesItTheBootDrive) {
  machine.start_in("C:\\QAV");
  machine.drive('D');
  machine.set_dos_path("D:\\UTIL");
  machine.write_file('D', "UTIL/AUTOEXEC.BAT", dos_lines({"REM util"}));
  machine.write_file('D', "AUTOEXEC.BAT", fixture("case_b.bat"));
  machine.keys("YY ");
  ASSERT_TRUE(run_step().restarted);
  // The lines still name the home directory on C:.
  EXPECT_EQ(machine.read_file('D', "AUTOEXEC.BAT"), fixture("case_b.new"));
  EXPECT_EQ(machine.read_file('D', "AUTOEXEC.OLD"), fixture("case_b.old"));
  EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.BAT"));
  expect_no_leftovers('D');
}

TEST_F(AutoexecTest, BootDrivePromptAppearsWhenNoFileIsFound) {
  machine.start_in("C:\\QAV");
  machine.keys("Y");
  ASSERT_TRUE(run_step().script_exhausted);
  EXPECT_TRUE(screen_shows("     Unable to locate file, AUTOEXEC.BAT."));
  EXPECT_TRUE(screen_shows("Please enter the LETTER of your Boot-Up Drive."));
  EXPECT_TRUE(screen_shows("Enter Drive Letter > C"));
}

// The step's messages where they stand while the step waits for a key.
struct ShownText {
  int row;  // screen row
  int column;
  const char* text;
};

struct MessageCase {
  const char* name;
  bool autoexec_found;
  const char* drive_typed;  // the drive buffer after the home directory step
  const char* keys;
  std::vector<ShownText> shown;
};

PRINT_CASE_AS_ITS_LABEL(MessageCase)

class AutoexecMessages : public AutoexecTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(AutoexecMessages, StandAtTheirPlaces) {
  const MessageCase& c = GetParam();
  machine.start_in("C:\\QAV");
  if (c.autoexec_found) machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b.bat"));
  machine.keys(c.keys);
  ASSERT_TRUE(run_step("C:", "\\QAV", c.drive_typed).script_exhausted);
  for (const ShownText& t : c.shown) {
    EXPECT_EQ(machine.row_text(t.row, t.column, t.column - 1 + static_cast<int>(std::strlen(t.text))),
              t.text)
        << machine.screen_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, AutoexecMessages,
    ::testing::Values(
        MessageCase{"Declined", true, "C:", "N",
                    {{10, 19, "    AUTOEXEC.BAT has NOT been Updated."},
                     {12, 19, "     Manual Installation is Required."},
                     {17, 27, "Press Any Key to Continue"}}},
        MessageCase{"BootDrivePrompt", false, "C:", "Y",
                    {{10, 18, "     Unable to locate file, AUTOEXEC.BAT."},
                     {12, 18, "Please enter the LETTER of your Boot-Up Drive."},
                     {21, 11, "Enter Drive Letter > C "}}},
        // Every drive prompt of the home directory step was abandoned: no
        // letter was accepted, and none is offered.
        MessageCase{"BootDrivePromptWithoutALetter", false, "", "Y",
                    {{21, 11, "Enter Drive Letter >  "}}},
        // The message window is cleared before the box.
        MessageCase{"BootDrivePromptAbandoned", false, "C:", "Y\x1b",
                    {{10, 3, "                                                                            "},
                     {12, 19, " AUTOEXEC.BAT Not Found or Unable to Open."}}}), CaseNames());

TEST_F(AutoexecTest, MissingFileOnTheNamedBootDriveIsCreated) {
  machine.start_in("C:\\QAV");
  machine.drive('D');
  machine.keys("Yd");
  machine.key(ENTER);
  machine.keys("Y ");
  ASSERT_TRUE(run_step().restarted);
  // The boot drive's letter does not change the home directory's.
  EXPECT_EQ(machine.read_file('D', "AUTOEXEC.BAT"),
            dos_lines({"", "PATH=C:\\QAV", "", "SET QAVPATH=C:\\QAV", "", "RUNQAV"}));
  EXPECT_TRUE(machine.file_exists('D', "AUTOEXEC.OLD"));
  EXPECT_EQ(machine.read_file('D', "AUTOEXEC.OLD"), "");
  EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.BAT"));
}

TEST_F(AutoexecTest, UnselectableBootDriveFallsBackToTheCurrentDrive) {
  machine.start_in("C:\\QAV");
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_a.bat"));
  machine.keys("YQ");
  machine.key(ENTER);
  machine.keys("Y ");
  ASSERT_TRUE(run_step().restarted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture("case_a.new"));
}

TEST_F(AutoexecTest, AbandonedBootDrivePromptTouchesNothing) {
  machine.start_in("C:\\QAV");
  machine.drive('D');
  machine.keys("Y");
  machine.key(ESC);
  const TestRunResult result = run_step();
  ASSERT_TRUE(result.script_exhausted);
  EXPECT_TRUE(screen_shows(" AUTOEXEC.BAT Not Found or Unable to Open."));
  EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.BAT"));
  EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.OLD"));
  EXPECT_FALSE(machine.file_exists('C', "QAV/AUTOEXEC.OLD"));
  EXPECT_FALSE(machine.file_exists('D', "AUTOEXEC.BAT"));
}

// ---------------------------------------------------------------------------
// Declined and failed runs leave every file as it was.

TEST_F(AutoexecTest, DeclinedConsentTouchesNothing) {
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b.bat"));
  machine.write_file('C', "AUTOEXEC.OLD", "earlier backup\r\n");
  machine.keys("N");
  ASSERT_TRUE(run_step().script_exhausted);
  EXPECT_TRUE(screen_shows("    AUTOEXEC.BAT has NOT been Updated."));
  EXPECT_TRUE(screen_shows("     Manual Installation is Required."));
  reset_all_subsystems();
  machine.keys("N ");
  const TestRunResult result = run_step();
  EXPECT_FALSE(result.restarted);
  EXPECT_FALSE(result.script_exhausted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture("case_b.bat"));
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), "earlier backup\r\n");
  expect_no_leftovers();
}

struct FailureCase {
  const char* name;
  const char* keys;       // the answers up to the message box
  const char* read_only;  // the file made read-only, or null
  bool comspec_unset;
  const char* message;
  bool new_file_kept;  // AUTOEXEC.QAV stays with the new lines
  const char* outcome;  // the line said at the end, {C} for drive C:'s host directory
};

class AutoexecFailure : public AutoexecTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AutoexecFailure, IsReportedAndLeavesAutoexecAsItWas) {
  const FailureCase& c = GetParam();
  const std::string original = fixture("case_b.bat");
  machine.write_file('C', "AUTOEXEC.BAT", original);
  const bool old_made_read_only = c.read_only && std::string(c.read_only) == "AUTOEXEC.OLD";
  if (old_made_read_only) machine.write_file('C', "AUTOEXEC.OLD", "earlier backup\r\n");
  if (c.read_only && std::string(c.read_only) == "AUTOEXEC.QAV") {
    machine.write_file('C', "AUTOEXEC.QAV", "stale\r\n");
  }
  if (c.read_only) make_read_only(machine.drive('C') / c.read_only);
  if (c.comspec_unset) machine.set_comspec("");

  machine.keys(c.keys);
  // The script runs out at the message box, which must say what failed.
  TestRunResult result = run_step();
  ASSERT_TRUE(result.script_exhausted);
  EXPECT_TRUE(screen_shows(c.message)) << machine.screen_text();
  EXPECT_FALSE(screen_shows("now Installed"));

  reset_all_subsystems();
  machine.keys(c.keys);
  machine.keys(" ");
  result = run_step();
  EXPECT_FALSE(result.restarted);
  EXPECT_FALSE(result.script_exhausted);
  EXPECT_EQ(machine.script_left(), 0u);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), original);
  if (old_made_read_only) {
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), "earlier backup\r\n");
  }
  if (c.new_file_kept) {
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.QAV"), fixture("case_b.new"));
  } else if (c.read_only == nullptr || std::string(c.read_only) != "AUTOEXEC.QAV") {
    EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.QAV"));
  }
  EXPECT_FALSE(machine.file_exists('C', "NULL"));
  EXPECT_EQ(result.outcome, on_drive_c(c.outcome));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AutoexecFailure,
    ::testing::Values(
        FailureCase{"ReadOnlyAutoexec", "Y", "AUTOEXEC.BAT", false,
                    " AUTOEXEC.BAT Not Found or Unable to Open.", false,
                    "not installed: {C}/AUTOEXEC.BAT is read-only; nothing was written. Make it "
                    "writable and run the installer again."},
        FailureCase{"ReadOnlyBackup", "Y", "AUTOEXEC.OLD", false,
                    "Cannot create 'AUTOEXEC.OLD'.  Manual Installation REQUIRED.", false,
                    "not installed: {C}/AUTOEXEC.OLD is read-only; nothing was written. Make it "
                    "writable and run the installer again."},
        FailureCase{"ReadOnlyNewFile", "Y", "AUTOEXEC.QAV", false,
                    "Cannot create 'AUTOEXEC.QAV'.  Manual Installation REQUIRED.", false,
                    "not installed: {C}/AUTOEXEC.QAV is read-only; nothing was written. Make it "
                    "writable and run the installer again."},
        // No command processor: the copy never runs, and AUTOEXEC.BAT as it
        // was needs no AUTOEXEC.QAV beside it.
        FailureCase{"NoCommandProcessor", "YY", nullptr, true,
                    "AUTOEXEC.BAT was NOT changed.  Manual Installation REQUIRED.", false,
                    "not installed: AUTOEXEC.BAT was NOT changed: the copy over {C}/AUTOEXEC.BAT "
                    "did not take; AUTOEXEC.OLD (the old AUTOEXEC.BAT) written to {C}/AUTOEXEC.OLD. "
                    "Run the installer again."}), CaseNames());

TEST_F(AutoexecTest, ReadOnlyAutoexecWritesNoOtherFile) {
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b.bat"));
  make_read_only(machine.drive('C') / "AUTOEXEC.BAT");
  machine.keys("Y ");
  EXPECT_FALSE(run_step().restarted);
  EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.OLD"));
  expect_no_leftovers();
}

TEST_F(AutoexecTest, CopyThatChangesNothingIsNotASuccess) {
  // A command processor that ends at once without copying.
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b.bat"));
  machine.set_comspec("/bin/true");
  machine.keys("YY ");
  const TestRunResult result = run_step();
  EXPECT_FALSE(result.restarted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture("case_b.bat"));
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), fixture("case_b.old"));
  expect_no_leftovers();
}

TEST_F(AutoexecTest, ACopyThatDiffersAfterTheFirstBlockIsCaught) {
  // A file of several of the check's blocks, and a command processor whose
  // copy is whole but for one byte near its end.
  std::string original = "PATH C:\\DOS\r\n";
  while (original.size() < 300000) original += "REM " + std::string(60, 'a') + "\r\n";
  machine.write_file('C', "AUTOEXEC.BAT", original);
  const fs::path copier = machine.drive('D') / "copy.sh";
  machine.write_file('D', "copy.sh",
                     "#!/bin/sh\ncp AUTOEXEC.QAV AUTOEXEC.BAT && printf X | dd of=AUTOEXEC.BAT "
                     "bs=1 seek=" + std::to_string(original.size() - 10) +
                     " conv=notrunc 2>/dev/null\n");
  fs::permissions(copier, fs::perms::owner_all);
  machine.set_comspec(copier.string());
  machine.keys("YN");
  const TestRunResult result = run_step();
  EXPECT_FALSE(result.restarted);
  EXPECT_TRUE(result.script_exhausted) << "the message waits for a key";
  // The file is not the new one it should be (nor the old one).
  EXPECT_TRUE(screen_shows("AUTOEXEC.BAT changed meanwhile.  Manual Installation REQUIRED."))
      << machine.screen_text();
  EXPECT_TRUE(machine.file_exists('C', "AUTOEXEC.QAV")) << "kept for a manual installation";
}

TEST_F(AutoexecTest, FailedRunTakesAwayTheFileItsOpenCreated) {
  // The named boot drive has no AUTOEXEC.BAT, and its backup cannot be made.
  machine.start_in("C:\\QAV");
  machine.drive('D');
  machine.write_file('D', "AUTOEXEC.OLD", "");
  make_read_only(machine.drive('D') / "AUTOEXEC.OLD");
  machine.keys("YD");
  machine.key(ENTER);
  machine.keys(" ");
  EXPECT_FALSE(run_step().restarted);
  EXPECT_FALSE(machine.file_exists('D', "AUTOEXEC.BAT"));
  expect_no_leftovers('D');
}

// Every single file operation of a run fails in turn (as a full disk, a
// missing file or a refused rename would): the run either ends in the restart
// with both files whole, or it does not restart and AUTOEXEC.BAT is as it
// was (or, when only the check after the copy failed, is the whole new file
// with AUTOEXEC.QAV kept beside it).
TEST(AutoexecFaults, NoSingleFileFaultPassesForSuccessOrCorruptsAutoexec) {
  const std::string original = fixture("case_b2.bat");
  const std::string expected_new = fixture("case_b2_bottom.new");
  const std::string expected_old = fixture("case_b2.old");
  const auto body = [] {
    Installer installer;
    HomeDirectory home;
    set_up_installer(installer);
    std::strcpy(home.home_path, "\\QAV");
    std::strcpy(installer.drive_buffer, "C:");
    update_autoexec(installer, home);
  };
  int operations = 0;
  int refused = 0;  // runs that stopped without the restart
  for (int n = 0; n == 0 || n <= operations; ++n) {
    SCOPED_TRACE("failing file operation " + std::to_string(n));
    reset_all_subsystems();
    TestMachine machine;
    machine.write_file('C', "AUTOEXEC.BAT", original);
    machine.write_file('C', "AUTOEXEC.OLD", "earlier backup\r\n");
    machine.keys("YBY      ");
    set_file_fault(FileOp::any, n);
    const TestRunResult result = machine.run(body);
    if (n == 0) operations = file_operation_count(FileOp::any);
    set_file_fault(FileOp::any, 0);
    ASSERT_FALSE(result.script_exhausted);
    const std::string now = machine.read_file('C', "AUTOEXEC.BAT");
    if (result.restarted) {
      EXPECT_EQ(now, expected_new);
      EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), expected_old);
    } else {
      ++refused;
      if (now != original) {
        EXPECT_EQ(now, expected_new);
        EXPECT_EQ(machine.read_file('C', "AUTOEXEC.QAV"), expected_new);
      }
      // The backup is the new one, whole, or the earlier one as it was.
      const std::string backup = machine.read_file('C', "AUTOEXEC.OLD");
      if (backup != expected_old) {
        EXPECT_EQ(backup, "earlier backup\r\n");
      }
    }
    if (n == 0) {
      EXPECT_TRUE(result.restarted);
    }
  }
  EXPECT_GT(refused, 0);
  reset_all_subsystems();
}

// ---------------------------------------------------------------------------
// Whole runs of the program that end in this step.

struct FlowCase {
  const char* name;
  const char* start;           // start directory
  const char* runqav;          // RUNQAV.BAT below C:'s root
  const char* dos_path;
  const char* keys;            // from the drive prompt on (Enter is \r)
  const char* home_dir_file;   // where HOME.DIR must be, or null
  const char* home_dir;        // its content
  const char* named;           // the directory the new lines name, or null: unchanged
  bool menu_started;           // RUNQAV.BAT ran at the end
  bool earlier = false;        // "home.dir" in the start directory: a reinstallation
};

class AutoexecFlow : public AutoexecTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(AutoexecFlow, EndsAsTheTableSays) {
  const FlowCase& c = GetParam();
  machine.start_in(c.start);
  machine.set_dos_path(c.dos_path);
  machine.write_file('C', c.runqav, "@ECHO RUNQAV ran\r\n");
  const std::string original = fixture("case_a.bat");
  machine.write_file('C', "AUTOEXEC.BAT", original);
  if (c.earlier) machine.write_file('C', std::string(c.home_dir_file), "C:\r\ncd \\OLD\r\n");
  machine.keys(c.keys);
  const TestRunResult result = run_installer();
  EXPECT_FALSE(result.script_exhausted) << machine.screen_text();
  EXPECT_EQ(machine.script_left(), 0u);
  EXPECT_EQ(result.restarted, c.named != nullptr);
  if (c.home_dir_file != nullptr) {
    EXPECT_EQ(machine.read_file('C', c.home_dir_file), c.home_dir);
  }
  if (c.named != nullptr) {
    const std::string named = c.named;
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"),
              dos_lines({"@ECHO OFF", "PROMPT $P$G", "SET TEMP=C:\\TEMP", "", "PATH=" + named, "",
                         "SET QAVPATH=" + named, "", "RUNQAV"}));
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), original);
  } else {
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), original);
    EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.OLD"));
  }
  EXPECT_EQ(machine.command_output().find("RUNQAV ran") != std::string::npos, c.menu_started);
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AutoexecFlow,
    ::testing::Values(
        // Enter at both prompts: the start directory is the home directory.
        FlowCase{"StartDirectory", "C:\\QAV", "QAV/RUNQAV.BAT", "C:\\", "\r\rYY ",
                 "QAV/HOME.DIR", "C:\r\ncd \\QAV\r\n", "C:\\QAV", false},
        // A root start directory: the lines name C:\ once.
        FlowCase{"RootStartDirectory", "C:\\", "RUNQAV.BAT", "", "\r\rYY ", "HOME.DIR",
                 "C:\r\ncd \\\r\n", "C:\\", false},
        // A typed path without a backslash keeps its case.
        FlowCase{"PathWithoutBackslash", "C:\\", "QAV/RUNQAV.BAT", "", "\rqav\rYY ",
                 "QAV/HOME.DIR", "C:\r\ncd \\qav\r\n", "C:\\qav", false},
        // A typed path with a drive letter is never found; No ends the run.
        FlowCase{"PathWithDriveLetter", "C:\\QAV", "QAV/RUNQAV.BAT", "C:\\", "\rC:\\QAV\rN",
                 nullptr, "", nullptr, true},
        // AUTOEXEC.BAT on neither the start directory nor the PATH: the
        // boot drive is asked for.
        FlowCase{"BootDrivePrompt", "C:\\QAV", "QAV/RUNQAV.BAT", "", "\r\rYc\rY ",
                 "QAV/HOME.DIR", "C:\r\ncd \\QAV\r\n", "C:\\QAV", false},
        // Declined: the menu system is started instead of the restart.
        FlowCase{"Declined", "C:\\QAV", "QAV/RUNQAV.BAT", "C:\\", "\r\rN ", "QAV/HOME.DIR",
                 "C:\r\ncd \\QAV\r\n", nullptr, true},
        // A reinstallation ends the same way, but never starts the menu system.
        FlowCase{"Reinstallation", "C:\\QAV", "QAV/RUNQAV.BAT", "C:\\", "Y\r\rYY ",
                 "QAV/HOME.DIR", "C:\r\ncd \\QAV\r\n", "C:\\QAV", false, true},
        FlowCase{"ReinstallationDeclined", "C:\\QAV", "QAV/RUNQAV.BAT", "C:\\", "Y\r\rN ",
                 "QAV/HOME.DIR", "C:\r\ncd \\QAV\r\n", nullptr, false, true}), CaseNames());

TEST_F(AutoexecTest, MouseClicksAnswerTheQuestions) {
  machine.set_mouse(true);
  machine.start_in("C:\\QAV");
  machine.set_dos_path("C:\\");
  machine.write_file('C', "QAV/RUNQAV.BAT", "@ECHO RUNQAV ran\r\n");
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b2.bat"));
  machine.keys("\r\r");
  machine.click(19, 18);  // (Y)es, Continue
  machine.click(44, 16);  // (B)ottom of File: its hot spot yields N
  machine.click(19, 15);  // (Y)es, Display
  machine.keys("  ");
  const TestRunResult result = run_installer();
  EXPECT_TRUE(result.restarted) << machine.screen_text();
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture("case_b2_bottom.new"));
}

// ---------------------------------------------------------------------------
// read_line keeps its contract: at most limit characters a call, CR dropped,
// the line break left for the next call after a full piece.

TEST_F(AutoexecTest, ReadLineHandsOverPiecesOfAtMostTheLimit) {
  machine.write_file('C', "LINES.TXT", "abcdef\r\nxy\n\nlast");
  std::vector<std::pair<std::string, bool>> pieces;
  run([&] {
    Stream* stream = open_stream("LINES.TXT", "r");
    ASSERT_NE(stream, nullptr);
    char buffer[5];
    std::memset(buffer, 'z', sizeof buffer);
    for (int i = 0; i < 7; ++i) {
      const uint16_t count = read_line(4, buffer, stream);
      EXPECT_EQ(buffer[4], 'z');  // only the first limit bytes are touched
      pieces.emplace_back(std::string(buffer, count), stream_eof(stream));
    }
    EXPECT_EQ(read_line(0, buffer, stream), 0);
    EXPECT_EQ(read_line(4, nullptr, stream), 0);
    close_stream(stream);
  });
  const std::vector<std::pair<std::string, bool>> expected{
      {"abcd", false}, {"ef", false}, {"xy", false}, {"", false},
      {"last", false}, {"", true},    {"", true}};
  EXPECT_EQ(pieces, expected);
}

// ---------------------------------------------------------------------------
// Nothing lost: the step either replaces AUTOEXEC.BAT as it read it, or stops
// with a message and leaves every file as it was.

// The names in a drive's root that the program made for itself and left.
std::vector<std::string> temporaries_in(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("~QAV", 0) == 0 || name.rfind("~qav", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST_F(AutoexecTest, BackupIsTheFileByteForByte) {
  // Bytes after a Ctrl-Z, a lone CR, binary bytes and no line break at the end.
  std::string original = "@ECHO OFF\r\nPATH C:\\DOS\rREM lone CR\r\n";
  original += std::string("\x1a", 1) + "after\r\n" + std::string("\0\xff\r\r\n", 5) + "end";
  machine.write_file('C', "AUTOEXEC.BAT", original);
  machine.write_file('C', "AUTOEXEC.OLD", "earlier backup\r\n");
  machine.keys("YY ");
  ASSERT_TRUE(run_step().restarted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), original);
  // The new file keeps the text rules: CRs dropped, the text ends at Ctrl-Z.
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"),
            dos_lines({"@ECHO OFF", "PATH C:\\DOSREM lone CR;C:\\QAV", "", "SET QAVPATH=C:\\QAV", "",
                       "RUNQAV"}));
  EXPECT_EQ(temporaries_in(machine.drive('C')), std::vector<std::string>{});
}

// Another program changes AUTOEXEC.BAT while a question is on the screen.
struct ChangeCase {
  const char* name;
  bool at_placement;  // at the top-or-bottom question, else at the start-up one
  const char* replaced_by;  // the other program's text; null: it removes the file
};

class AutoexecChangedMeanwhile : public AutoexecTest,
                                 public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(AutoexecChangedMeanwhile, StopsAndChangesNothing) {
  const ChangeCase& c = GetParam();
  const fs::path bat = machine.drive('C') / "AUTOEXEC.BAT";
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b2.bat"));
  machine.write_file('C', "AUTOEXEC.OLD", "earlier backup\r\n");
  const auto other_program = [&] {
    if (c.replaced_by != nullptr) {
      machine.write_file('C', "AUTOEXEC.BAT", c.replaced_by);
    } else {
      fs::remove(bat);
    }
  };
  machine.key('Y');
  if (c.at_placement) machine.meanwhile(other_program);
  machine.key('B');
  if (!c.at_placement) {
    machine.meanwhile(other_program);
    machine.keys("Y ");  // the start-up question and its notice
  }
  const TestRunResult result = run_step();
  // The script ends at the message box that says what happened.
  EXPECT_TRUE(result.script_exhausted);
  EXPECT_FALSE(result.restarted);
  EXPECT_TRUE(screen_shows("AUTOEXEC.BAT changed meanwhile.")) << machine.screen_text();
  if (c.replaced_by != nullptr) {
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), c.replaced_by);
  } else {
    EXPECT_FALSE(fs::exists(bat));
  }
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), "earlier backup\r\n");
  expect_no_leftovers();
  EXPECT_EQ(temporaries_in(machine.drive('C')), std::vector<std::string>{});
  EXPECT_EQ(result.outcome, on_drive_c("not installed: {C}/AUTOEXEC.BAT was changed by another "
                                       "program meanwhile; nothing was written. Run the installer "
                                       "again."));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AutoexecChangedMeanwhile,
    ::testing::Values(
        ChangeCase{"ReplacedAtThePlacementQuestion", true, "@ECHO OFF\r\nREM another\r\n"},
        ChangeCase{"EditedAtTheStartUpQuestion", false, "@ECHO OFF\r\nIF X==X GOTO A\r\nPATH C:\\DOS\r\nSET B=1\r\n"},
        ChangeCase{"RemovedAtTheStartUpQuestion", false, nullptr}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A file last changed long before the step is told unchanged by its size and
// times alone; an edit in place that keeps its size still shows in them.
TEST_F(AutoexecTest, AnOldFileEditedInPlaceToTheSameSizeIsSeenChanged) {
  const fs::path bat = machine.drive('C') / "AUTOEXEC.BAT";
  const std::string original = fixture("case_b2.bat");
  std::string edited = original;
  edited[edited.find("PATH")] = 'B';  // "BATH": no longer a PATH line
  machine.write_file('C', "AUTOEXEC.BAT", original);
  machine.write_file('C', "AUTOEXEC.OLD", "earlier backup\r\n");
  // Long enough for the file's last change to lie clear of the clock's tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  machine.keys("YB");
  // At the start-up question: after the file's second reading.
  machine.meanwhile([&] {
    std::fstream file(bat, std::ios::in | std::ios::out | std::ios::binary);
    file.write(edited.data(), static_cast<std::streamsize>(edited.size()));
  });
  machine.keys("Y ");  // the start-up question and its notice
  const TestRunResult result = run_step();
  EXPECT_TRUE(result.script_exhausted);
  EXPECT_FALSE(result.restarted);
  EXPECT_TRUE(screen_shows("AUTOEXEC.BAT changed meanwhile.")) << machine.screen_text();
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), edited);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), "earlier backup\r\n");
  EXPECT_EQ(temporaries_in(machine.drive('C')), std::vector<std::string>{});
}

// Another program makes a case twin of the backup's new name while a
// question waits: the name, resolved again when the backup is put in place,
// names two files, and the step says so instead of writing a second one.
TEST_F(AutoexecTest, ATwinMadeMeanwhileStopsTheStep) {
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b2.bat"));
  machine.key('Y');
  machine.meanwhile([&] { machine.write_file('C', "autoexec.old", "the other program's\r\n"); });
  machine.key('B');
  machine.keys("Y ");  // the start-up question and its notice
  const TestRunResult result = run_step();
  EXPECT_TRUE(result.script_exhausted);
  EXPECT_FALSE(result.restarted);
  EXPECT_TRUE(screen_shows("Two files are named 'AUTOEXEC.OLD'.  Manual Installation REQUIRED."))
      << machine.screen_text();
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture("case_b2.bat"));
  EXPECT_EQ(machine.read_file('C', "autoexec.old"), "the other program's\r\n");
  EXPECT_FALSE(fs::exists(machine.drive('C') / "AUTOEXEC.OLD"));
  EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.QAV"));
  EXPECT_EQ(temporaries_in(machine.drive('C')), std::vector<std::string>{});
}

// Two host files fold to one of the step's names: the step says so and
// touches neither.
struct TwinCase {
  const char* name;
  const char* dos_name;
  const char* twin;  // the second host name of the same DOS name
  const char* keys;  // up to the message box
  const char* message;
};

class AutoexecTwinNames : public AutoexecTest, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(AutoexecTwinNames, AreReportedAndChangeNothing) {
  const TwinCase& c = GetParam();
  const fs::path root = machine.drive('C');
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b.bat"));
  machine.write_file('C', "AUTOEXEC.QAV", "the user's own QAV file\r\n");
  machine.write_file('C', "AUTOEXEC.OLD", "earlier backup\r\n");
  machine.write_file('C', c.twin, "the twin\r\n");
  const auto before = [&] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(root))
      files.emplace_back(entry.path().filename().string(), machine.read_file('C', entry.path().filename().string()));
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto files = before();
  machine.keys(c.keys);
  const TestRunResult result = run_step();
  EXPECT_TRUE(result.script_exhausted);
  EXPECT_FALSE(result.restarted);
  EXPECT_TRUE(screen_shows(c.message)) << machine.screen_text();
  EXPECT_EQ(before(), files);
  EXPECT_EQ(result.outcome, on_drive_c(std::string("not installed: two files in {C} are named ") +
                                       c.dos_name + "; nothing was written. Remove or rename one of "
                                       "them and run the installer again."));
}

INSTANTIATE_TEST_SUITE_P(
    Twins, AutoexecTwinNames,
    ::testing::Values(
        // The search finds the name on C:, as two files: said at once.
        TwinCase{"Autoexec", "AUTOEXEC.BAT", "autoexec.bat", "Y", "Two files are named 'AUTOEXEC.BAT'."},
        TwinCase{"NewFile", "AUTOEXEC.QAV", "autoexec.qav", "Y", "Two files are named 'AUTOEXEC.QAV'."},
        TwinCase{"Backup", "AUTOEXEC.OLD", "Autoexec.Old", "Y", "Two files are named 'AUTOEXEC.OLD'."}),
    [](const ::testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

TEST_F(AutoexecTest, TwinsMetAlongTheDosPathAreSaidAtOnce) {
  // Started in C:\QAV, which has none; the DOS PATH leads to the root, which
  // has two. The search finds the name there: no boot-drive prompt comes
  // first, the message box follows the consent.
  machine.start_in("C:\\QAV");
  machine.set_dos_path("C:\\");
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b.bat"));
  machine.write_file('C', "autoexec.bat", "the twin\r\n");
  machine.keys("Y");
  const TestRunResult result = run_step();
  EXPECT_TRUE(result.script_exhausted);
  EXPECT_TRUE(screen_shows("Two files are named 'AUTOEXEC.BAT'.")) << machine.screen_text();
  EXPECT_FALSE(screen_shows("Boot-Up Drive.")) << machine.screen_text();
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture("case_b.bat"));
  EXPECT_EQ(machine.read_file('C', "autoexec.bat"), "the twin\r\n");
}

TEST_F(AutoexecTest, AUsersFileNamedNullIsNeitherAppendedToNorDeleted) {
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b.bat"));
  machine.write_file('C', "NULL", "the user's own file\r\n");
  machine.keys("YY ");
  ASSERT_TRUE(run_step().restarted);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), fixture("case_b.new"));
  EXPECT_EQ(machine.read_file('C', "NULL"), "the user's own file\r\n");
  EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.QAV"));
  EXPECT_EQ(temporaries_in(machine.drive('C')), std::vector<std::string>{});
}

TEST_F(AutoexecTest, TheCopysReportGoesToANameALaterRunRemoves) {
  // A command processor that copies and keeps the line it was given: the
  // report's file is one of the program's temporaries, never a NULL that a
  // run killed before deleting it would leave for the user's own.
  machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b.bat"));
  const fs::path copier = machine.drive('D') / "copy.sh";
  machine.write_file('D', "copy.sh", "#!/bin/sh\nprintf '%s' \"$2\" > LINE.TXT\ncp AUTOEXEC.QAV AUTOEXEC.BAT\n");
  fs::permissions(copier, fs::perms::owner_all);
  machine.set_comspec(copier.string());
  machine.keys("YY ");
  ASSERT_TRUE(run_step().restarted);
  const std::string line = machine.read_file('C', "LINE.TXT");
  const size_t report = line.find_last_of(">\\");
  ASSERT_NE(report, std::string::npos) << line;
  EXPECT_TRUE(is_program_temporary_name(line.substr(report + 1))) << line;
  EXPECT_FALSE(machine.file_exists('C', "NULL"));
}

TEST_F(AutoexecTest, LongFileMeetsItsDrDosEndMarkerOnce) {
  // 65,539 lines: a line counter of 16 bits would meet line 3 again at the
  // last line and ask the start-up question a third time.
  std::string text = "@ECHO OFF\r\nDRDOSBG:\r\nDRDOSEND:\r\n";
  for (int line = 4; line <= 65539; ++line) text += "REM\r\n";
  machine.write_file('C', "AUTOEXEC.BAT", text);
  machine.keys("YNN ");  // consent, No at the marker, No at the end, the last box
  const TestRunResult result = run_step();
  EXPECT_TRUE(result.restarted);
  EXPECT_FALSE(result.script_exhausted);
  EXPECT_EQ(machine.script_left(), 0u);
  const std::string now = machine.read_file('C', "AUTOEXEC.BAT");
  EXPECT_EQ(now.find("RUNQAV"), std::string::npos);
  EXPECT_EQ(now.size(), text.size() + std::string("\r\nPATH=C:\\QAV\r\n\r\nSET QAVPATH=C:\\QAV\r\n").size());
}

// Each read of a run fails in turn, in a file larger than one read, so that
// a failure can come half-way through it. A failed read never passes for
// the end of the file: the run stops before anything is replaced (or, once
// AUTOEXEC.BAT is replaced, cannot show it and keeps AUTOEXEC.QAV), and never
// announces an installation it did not make.
TEST(AutoexecReadFaults, AFailedReadIsNotTheEndOfTheFile) {
  std::string original = fixture("case_b2.bat");
  for (int line = 0; line < 6000; ++line) original += "REM a line to make the file long\r\n";
  const auto body = [] {
    Installer installer;
    HomeDirectory home;
    set_up_installer(installer);
    std::strcpy(home.home_path, "\\QAV");
    std::strcpy(installer.drive_buffer, "C:");
    update_autoexec(installer, home);
  };
  std::string expected_new;
  int reads = 0;
  for (int n = 0; n == 0 || n <= reads; ++n) {
    SCOPED_TRACE("failing read " + std::to_string(n));
    reset_all_subsystems();
    TestMachine machine;
    machine.write_file('C', "AUTOEXEC.BAT", original);
    machine.write_file('C', "AUTOEXEC.OLD", "earlier backup\r\n");
    machine.keys("YBY      ");
    set_file_fault(FileOp::read, n);
    const TestRunResult result = machine.run(body);
    if (n == 0) reads = file_operation_count(FileOp::read);
    set_file_fault(FileOp::read, 0);
    ASSERT_FALSE(result.script_exhausted);
    const std::string now = machine.read_file('C', "AUTOEXEC.BAT");
    const std::string backup = machine.read_file('C', "AUTOEXEC.OLD");
    if (n == 0) {
      ASSERT_TRUE(result.restarted);
      expected_new = now;
      EXPECT_EQ(backup, original);
      continue;
    }
    EXPECT_FALSE(result.restarted);
    if (now == original) {
      // Stopped before the copy, or the copy failed: the backup is the
      // earlier one or a whole copy of AUTOEXEC.BAT.
      EXPECT_TRUE(backup == "earlier backup\r\n" || backup == original);
    } else {
      EXPECT_EQ(now, expected_new);
      EXPECT_EQ(backup, original);
      EXPECT_EQ(machine.read_file('C', "AUTOEXEC.QAV"), expected_new);
    }
    EXPECT_EQ(temporaries_in(machine.drive('C')), std::vector<std::string>{});
    reset_all_subsystems();
  }
  EXPECT_GT(reads, 4);
}

TEST_F(AutoexecTest, AReadFailingHalfWayStopsTheStep) {
  std::string original = fixture("case_b.bat");
  for (int line = 0; line < 6000; ++line) original += "REM a line to make the file long\r\n";
  // An earlier backup with bytes no text reading keeps: it stays byte for byte.
  const std::string earlier = std::string("earlier\rbackup\r\n\x1a", 17) + std::string("\0tail", 5);
  machine.write_file('C', "AUTOEXEC.BAT", original);
  machine.write_file('C', "AUTOEXEC.OLD", earlier);
  machine.keys("Y");
  set_file_fault(FileOp::read, 2);  // the first block is read, the second fails
  const TestRunResult result = run_step();
  set_file_fault(FileOp::read, 0);
  EXPECT_TRUE(result.script_exhausted);
  EXPECT_TRUE(screen_shows("Cannot read 'AUTOEXEC.BAT'.  Manual Installation REQUIRED."))
      << machine.screen_text();
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), original);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), earlier);
  expect_no_leftovers();
  EXPECT_EQ(temporaries_in(machine.drive('C')), std::vector<std::string>{});
}

}  // namespace
