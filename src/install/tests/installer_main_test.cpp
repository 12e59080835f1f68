// The main sequence from start to end: every way a run can end (RUNQAV.BAT
// run or not, restart or not), the screen found at start coming back, the
// exit status, the main frame with and without a mouse, and the driver and
// critical-error handler set-up.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "install/tests/install_fixture.h"
#include "platform/testing/table_cases.h"

namespace {

const char* const RUNQAV = "@ECHO OFF\r\nECHO QAV menu started\r\n";
const char* const AUTOEXEC = "@ECHO OFF\r\nPROMPT $P$G\r\n";
const char* const MENU_STARTED = "QAV menu started";

enum class Earlier { none, writable, read_only };

class MainTest : public InstallTest {
 protected:
  void SetUp() override {
    machine.start_in("C:\\QAV");
    machine.write_file('C', "QAV/RUNQAV.BAT", RUNQAV);
    machine.write_file('C', "AUTOEXEC.BAT", AUTOEXEC);
    machine.set_dos_path("C:\\");
  }

  void make_read_only(char drive, const char* path) {
    std::error_code ec;
    std::filesystem::permissions(machine.drive(drive) / path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::replace, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // Runs the program over a screen full of text; whether that screen was
  // back when the program ended.
  TestRunResult run_over_pattern(bool* screen_restored = nullptr) {
    ScreenCells before;
    ScreenCells end_cells;
    int status = 0;
    const TestRunResult result = run([&] {
      set_wrap(false);
      for (int16_t row = 1; row <= 25; ++row) {
        move_cursor(1, row);
        set_text_colour(static_cast<uint16_t>(row % 16));
        for (int column = 1; column <= 80; ++column)
          write_char(static_cast<uint8_t>('a' + (row * 3 + column) % 26));
      }
      before = screen_cells();
      status = ::run_installer(installer);
      end_cells = screen_cells();
    });
    if (screen_restored != nullptr) *screen_restored = end_cells == before;
    TestRunResult with_status = result;
    if (!result.restarted && !result.script_exhausted) with_status.status = status;
    return with_status;
  }
};

struct Ending {
  const char* name;
  Earlier earlier;
  const char* keys;
  bool restarted;
  bool runqav_run;
  const char* home_dir;  // C:\QAV\HOME.DIR (the start directory's home.dir) afterwards, or null
  bool autoexec_rewritten;
  int status;
  // The line said at the end, {C} standing for drive C:'s host directory.
  const char* outcome;
};

constexpr const char* INSTALLED =
    "installed: HOME.DIR written to {C}/QAV/HOME.DIR, AUTOEXEC.OLD (the old AUTOEXEC.BAT) written "
    "to {C}/AUTOEXEC.OLD and AUTOEXEC.BAT rewritten at {C}/AUTOEXEC.BAT.";
constexpr const char* NO_RUNQAV_IN_NOPE =
    "not installed: there is no RUNQAV.BAT in {C}/NOPE; the directory {C}/NOPE created. Run the "
    "installer again in the menu system's directory, or name it at the prompts.";
constexpr const char* DECLINED =
    "not installed: AUTOEXEC.BAT has NOT been updated (No to the question); HOME.DIR written to "
    "{C}/QAV/HOME.DIR. Add C:\\QAV to the PATH line of the boot drive's AUTOEXEC.BAT and a line "
    "SET QAVPATH=C:\\QAV yourself, or run the installer again.";

const char* const OLD_HOME_DIR = "C:\r\ncd \\OLD\r\n";
const char* const NEW_HOME_DIR = "C:\r\ncd \\QAV\r\n";

// Keys: Enter Enter settle C:\QAV; "\r\\NOPE\r" then n gives up the home
// step; y / n answer the AUTOEXEC.BAT consent, n the start-up question, x
// ends the last box.
const Ending endings[] = {
    {"first installation, AUTOEXEC.BAT rewritten", Earlier::none, "\r\rynx", true, false,
     NEW_HOME_DIR, true, 0, INSTALLED},
    {"first installation, home step failed", Earlier::none, "\r\\NOPE\rn", false, true, nullptr,
     false, 3, NO_RUNQAV_IN_NOPE},
    {"first installation, AUTOEXEC.BAT change declined", Earlier::none, "\r\rnx", false, true,
     NEW_HOME_DIR, false, 3, DECLINED},
    {"reinstallation declined", Earlier::writable, "n", false, false, OLD_HOME_DIR, false, 0,
     "the earlier installation is kept; nothing was written."},
    {"reinstallation, AUTOEXEC.BAT rewritten", Earlier::writable, "y\r\rynx", true, false,
     NEW_HOME_DIR, true, 0, INSTALLED},
    // An abandoned reinstallation keeps the installation it found.
    {"reinstallation, home step failed", Earlier::writable, "y\r\\NOPE\rn", false, false,
     OLD_HOME_DIR, false, 3, NO_RUNQAV_IN_NOPE},
    {"reinstallation, drive prompt left with Esc", Earlier::writable, "y\x1bn", false, false,
     OLD_HOME_DIR, false, 3,
     "not installed: there is no RUNQAV.BAT in {C}; nothing was written. Run the installer again "
     "in the menu system's directory, or name it at the prompts."},
    {"reinstallation, AUTOEXEC.BAT change declined", Earlier::writable, "y\r\rnx", false, false,
     NEW_HOME_DIR, false, 3, DECLINED},
    // A read-only home.dir does not count: a first installation, whose
    // HOME.DIR cannot be written.
    {"read-only home.dir", Earlier::read_only, "\r\rx", false, true, OLD_HOME_DIR, false, 3,
     "not installed: {C}/QAV/HOME.DIR is read-only; nothing was written. Make it writable and run "
     "the installer again."},
};

PRINT_CASE_AS_ITS_LABEL(Ending)

class MainEndingTest : public MainTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(MainEndingTest, EndsAsItsSituationSays) {
  const Ending& e = GetParam();
  if (e.earlier != Earlier::none) machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
  if (e.earlier == Earlier::read_only) make_read_only('C', "QAV/HOME.DIR");
  machine.keys(e.keys);

  bool screen_restored = false;
  const TestRunResult result = run_over_pattern(&screen_restored);
  ASSERT_FALSE(result.script_exhausted) << machine.screen_text();
  EXPECT_EQ(machine.script_left(), 0u) << "every scripted key was asked for";
  EXPECT_EQ(result.restarted, e.restarted);
  EXPECT_EQ(machine.command_output().find(MENU_STARTED) != std::string::npos, e.runqav_run)
      << machine.command_output();
  if (e.home_dir != nullptr) {
    EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), e.home_dir);
  } else {
    EXPECT_FALSE(machine.file_exists('C', "QAV/HOME.DIR"));
  }
  const std::string autoexec = machine.read_file('C', "AUTOEXEC.BAT");
  EXPECT_EQ(autoexec.find("SET QAVPATH=C:\\QAV") != std::string::npos, e.autoexec_rewritten)
      << autoexec;
  EXPECT_EQ(result.status, e.status);
  EXPECT_EQ(result.outcome, on_drive_c(e.outcome));
  if (!e.restarted) {
    EXPECT_TRUE(screen_restored) << machine.screen_text();
    EXPECT_TRUE(screen_cursor_visible());
  }
  if (e.earlier == Earlier::none && !e.restarted) {
    EXPECT_EQ(screen_cursor_column(), 1);
    EXPECT_EQ(screen_cursor_row(), 25);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, MainEndingTest, ::testing::ValuesIn(endings), CaseNames());

// A file of the run that another program holds open without the sharing
// the run asks (a DOS machine running, an editor): the run stops and its
// line names that file and says to close the program, whichever file it is;
// the user's files stay as they were. The fault hits the n-th operation of
// its kind from the start of the run.
struct HeldFile {
  const char* name;
  FileOp op;
  int n;
  const char* held;  // the file the line names, {C} standing for drive C:'s host directory
  bool home_dir_written;
  bool old_written = false;  // held at the copy over AUTOEXEC.BAT: AUTOEXEC.OLD is in place
};

const HeldFile held_files[] = {
    {"RUNQAV.BAT looked for", FileOp::open, 1, "{C}/QAV/RUNQAV.BAT", false},
    {"HOME.DIR's replacement begun", FileOp::open, 2, "{C}/QAV/HOME.DIR", false},
    {"HOME.DIR's replacement put in place", FileOp::rename, 1, "{C}/QAV/HOME.DIR", false},
    {"AUTOEXEC.BAT opened for the step", FileOp::open, 4, "{C}/AUTOEXEC.BAT", true},
    {"AUTOEXEC.BAT opened to be read", FileOp::open, 5, "{C}/AUTOEXEC.BAT", true},
    {"AUTOEXEC.QAV made", FileOp::open, 6, "{C}/AUTOEXEC.QAV", true},
    {"AUTOEXEC.OLD's replacement begun", FileOp::open, 7, "{C}/AUTOEXEC.OLD", true},
    {"AUTOEXEC.OLD's replacement put in place", FileOp::rename, 2, "{C}/AUTOEXEC.OLD", true},
    {"AUTOEXEC.BAT read again before the copy", FileOp::open, 8, "{C}/AUTOEXEC.BAT", true},
    {"the copy put over AUTOEXEC.BAT", FileOp::rename, 3, "{C}/AUTOEXEC.BAT", true, true},
};

PRINT_CASE_AS_ITS_LABEL(HeldFile)

class MainHeldFileTest : public MainTest, public ::testing::WithParamInterface<HeldFile> {};

TEST_P(MainHeldFileTest, StopsNamingTheFileInUse) {
  const HeldFile& h = GetParam();
  machine.keys("\r\rynx");
  set_file_fault(h.op, h.n, FaultAs::in_use);
  const TestRunResult result = run_over_pattern();
  EXPECT_FALSE(result.restarted);
  EXPECT_EQ(result.status, 3);
  const std::string written = !h.home_dir_written ? "nothing was written"
                              : !h.old_written
                                  ? "HOME.DIR written to {C}/QAV/HOME.DIR"
                                  : "HOME.DIR written to {C}/QAV/HOME.DIR and AUTOEXEC.OLD (the old "
                                    "AUTOEXEC.BAT) written to {C}/AUTOEXEC.OLD";
  EXPECT_EQ(result.outcome,
            on_drive_c(std::string("not installed: ") + (h.old_written ? "AUTOEXEC.BAT was NOT changed: " : "") +
                       h.held + " is in use by another program; " + written +
                       ". Close the program that holds it and run the installer again."));
  EXPECT_EQ(machine.file_exists('C', "QAV/HOME.DIR"), h.home_dir_written);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), AUTOEXEC);
  EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.QAV"));
  if (h.old_written)
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), AUTOEXEC);
  else
    EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.OLD"));
}

INSTANTIATE_TEST_SUITE_P(HeldFiles, MainHeldFileTest, ::testing::ValuesIn(held_files), CaseNames());

// AUTOEXEC.BAT that the step's first look cannot open (a moment's fault)
// and that then opens and reads: it was there, so the installation says it
// was rewritten and keeps the old one as AUTOEXEC.OLD, not that there was
// none.
TEST_F(MainTest, AnAutoexecTheFirstLookMissedWasThereAllTheSame) {
  machine.keys("\r\rynx");
  set_file_fault(FileOp::open, 3);  // RUNQAV.BAT, HOME.DIR's replacement, then AUTOEXEC.BAT's first look
  const TestRunResult result = run_over_pattern();
  EXPECT_TRUE(result.restarted);
  EXPECT_EQ(result.outcome, on_drive_c(INSTALLED));
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), AUTOEXEC);
}

// The line as it stands while the run waits for a key: what a signal that
// ends the run there says after its name. Until the installation completes
// it says what AUTOEXEC.BAT holds and to run the installer again; an
// AUTOEXEC.BAT made where there was none is "created", with the drive
// setting that may be wrong.
struct WaitingLine {
  const char* name;
  bool autoexec_there;
  const char* keys;  // the keys up to the wait
  const char* line;  // {C} standing for drive C:'s host directory
};

constexpr const char* HOME_DIR_ONLY =
    "HOME.DIR written to {C}/QAV/HOME.DIR; AUTOEXEC.BAT was not changed. Run the installer again.";

const WaitingLine waiting_lines[] = {
    {"first screen", true, "", "nothing was written. Run the installer again."},
    {"consent question", true, "\r\r", HOME_DIR_ONLY},
    {"start-up question", true, "\r\ry", HOME_DIR_ONLY},
    {"boot-drive prompt, no AUTOEXEC.BAT", false, "\r\ry", HOME_DIR_ONLY},
    {"start-up question, no AUTOEXEC.BAT", false, "\r\ry\r",
     "HOME.DIR written to {C}/QAV/HOME.DIR; there was no AUTOEXEC.BAT (an empty one may be left at "
     "{C}/AUTOEXEC.BAT). Run the installer again."},
    {"box after the installation", true, "\r\ryn", INSTALLED},
    {"box after the installation, no AUTOEXEC.BAT", false, "\r\ry\rn",
     "installed: HOME.DIR written to {C}/QAV/HOME.DIR, AUTOEXEC.OLD (empty: there was no "
     "AUTOEXEC.BAT) written to {C}/AUTOEXEC.OLD and AUTOEXEC.BAT created at {C}/AUTOEXEC.BAT. There "
     "was no AUTOEXEC.BAT in C:\\ ({C}): if that is not the drive the DOS machine starts from, "
     "set QAV_DRIVE_C to that drive's root directory or image and run the installer again."},
};

PRINT_CASE_AS_ITS_LABEL(WaitingLine)

class MainWaitingLineTest : public MainTest, public ::testing::WithParamInterface<WaitingLine> {};

TEST_P(MainWaitingLineTest, SaysWhatHoldsWhileTheRunWaits) {
  const WaitingLine& w = GetParam();
  if (!w.autoexec_there) std::filesystem::remove(machine.drive('C') / "AUTOEXEC.BAT");
  machine.keys(w.keys);
  const TestRunResult result = run_over_pattern();
  ASSERT_TRUE(result.script_exhausted) << machine.screen_text();
  EXPECT_EQ(result.outcome, on_drive_c(w.line));
}

INSTANTIATE_TEST_SUITE_P(WaitingLines, MainWaitingLineTest, ::testing::ValuesIn(waiting_lines),
                         CaseNames());

TEST_F(MainTest, DeclinedReinstallationDrawsOnlyTheBoxAndWritesNothing) {
  machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
  // The screen while the question waits: the reinstall box over the screen
  // found at start, nothing else.
  EXPECT_TRUE(run_over_pattern().script_exhausted);
  EXPECT_EQ(cells(12, 19, 59), "Reinstall the QAV Menu System - Continue?");
  EXPECT_EQ(cells(1, 1, 5), "efghi") << "no main frame behind the box";

  reset_all_subsystems();
  machine.key('n');
  const auto listing = [this] {
    std::string names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine.drive('C')))
      names += entry.path().string() + "\n";
    return names;
  };
  const std::string files_before = listing();
  bool screen_restored = false;
  const TestRunResult result = run_over_pattern(&screen_restored);
  EXPECT_TRUE(screen_restored);
  EXPECT_EQ(listing(), files_before);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), AUTOEXEC);
  EXPECT_EQ(machine.command_output(), "");
  EXPECT_EQ(result.status, 0);
}

TEST_F(MainTest, RunqavRunsWhereTheRunEndedWithoutChangingTheExitStatus) {
  // A command processor of the host's that records its command line and the
  // directory it runs in, and fails with 7.
  const std::filesystem::path log = machine.drive('Z') / "log";
  const std::filesystem::path processor = machine.drive('Z') / "command.sh";
  {
    std::ofstream script(processor);
    script << "#!/bin/sh\necho \"$1 $2 in $(basename \"$(pwd)\")\" >> '" << log.string()
           << "'\nexit 7\n";
  }
  std::filesystem::permissions(processor, std::filesystem::perms::owner_all);
  machine.set_comspec(processor.string());

  // A first installation whose AUTOEXEC.BAT change was declined: RUNQAV.BAT
  // runs in the start directory; its result is not the program's status,
  // which says that the installation was not completed.
  machine.keys("\r\rnx");
  TestRunResult result = run_over_pattern();
  ASSERT_FALSE(result.script_exhausted) << machine.screen_text();
  EXPECT_EQ(result.status, 3);
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "/c RUNQAV.BAT in QAV");

  // AUTOEXEC.BAT that cannot be opened once the boot drive's root is current:
  // RUNQAV.BAT is run from there.
  reset_all_subsystems();
  std::filesystem::remove(log);
  std::filesystem::remove(machine.drive('C') / "QAV/HOME.DIR");
  make_read_only('C', "AUTOEXEC.BAT");
  machine.keys("\r\ryx");
  result = run_over_pattern();
  ASSERT_FALSE(result.script_exhausted) << machine.screen_text();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.outcome, "not installed: " + (machine.drive('C') / "AUTOEXEC.BAT").string() +
                                " is read-only; HOME.DIR written to " +
                                (machine.drive('C') / "QAV/HOME.DIR").string() +
                                ". Make it writable and run the installer again.");
  std::ifstream again(log);
  std::getline(again, line);
  EXPECT_EQ(line, "/c RUNQAV.BAT in " + machine.drive('C').filename().string());

  // A reinstallation runs nothing, and ends with 3 too. (The last run left
  // the root of C: current; start again in C:\QAV.)
  reset_all_subsystems();
  machine.start_in("C:\\QAV");
  std::filesystem::remove(log);
  machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
  machine.keys("y\r\rnx");
  result = run_over_pattern();
  EXPECT_EQ(result.status, 3);
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(MainTest, ReinstallationElsewhereRemovesTheEarlierHomeDir) {
  // The earlier installation's home.dir is in the start directory; the new
  // home is the root, where the new HOME.DIR goes.
  machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
  machine.write_file('C', "RUNQAV.BAT", RUNQAV);
  machine.key('y');
  machine.key('\r');
  machine.keys("\\\rnx");
  const TestRunResult result = run_installer();
  ASSERT_FALSE(result.script_exhausted) << machine.screen_text();
  EXPECT_EQ(machine.read_file('C', "HOME.DIR"), "C:\r\ncd \\\r\n");
  EXPECT_FALSE(machine.file_exists('C', "QAV/HOME.DIR"));
}

TEST_F(MainTest, MainFramePictureWithAndWithoutMouse) {
  for (bool mouse : {false, true}) {
    SCOPED_TRACE(mouse ? "with a mouse" : "without a mouse");
    reset_all_subsystems();
    machine.set_mouse(mouse);
    EXPECT_TRUE(run_installer().script_exhausted);
    EXPECT_EQ(cells(1, 1, 5), mouse ? "╔{■}═" : "╔════");
    EXPECT_EQ(cells(25, 1, 2), "╚═");
    EXPECT_EQ(cells(2, 2, 79), std::string(78, ' ')) << "the screen found at start is covered";
    EXPECT_EQ(cells(4, 22, 61), "QAV Menu System Installation Utility 1.5");
    EXPECT_EQ(machine.attribute_at(22, 4), 0x70);
    const std::string notice = "ESC leaves a prompt where you type; boxes name their keys.";
    EXPECT_EQ(cells(24, 12, 11 + static_cast<int>(notice.size())), notice);
    EXPECT_EQ(machine.attribute_at(12, 24), ATTR_BROWN_ON_BLUE);
    EXPECT_EQ(cells(21, 11, 32), "Enter Drive Letter > C");
    EXPECT_EQ(cells(21, 68, 74), mouse ? " ENTER " : "       ");
  }
}

TEST_F(MainTest, InputBarShowsTheStartDirectoryOnceHomeIsSettled) {
  machine.keys("\r\r");
  EXPECT_TRUE(run_installer().script_exhausted);
  EXPECT_EQ(cells(21, 7, 12), " \\QAV ");
  EXPECT_EQ(machine.attribute_at(8, 21), ATTR_LIGHT_CYAN_ON_RED);
  EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), NEW_HOME_DIR);
}

TEST_F(MainTest, CloseMarkerClickIsEscAtTheDrivePrompt) {
  machine.set_mouse(true);
  machine.write_file('C', "RUNQAV.BAT", RUNQAV);
  machine.click(3, 1);
  machine.keys("nx");
  const TestRunResult result = run_installer();
  ASSERT_FALSE(result.script_exhausted);
  // Esc keeps the home drive C: and the empty home path: the root of C:.
  EXPECT_EQ(machine.read_file('C', "HOME.DIR"), "C:\r\ncd \\\r\n");
  EXPECT_FALSE(machine.file_exists('C', "QAV/HOME.DIR"));
}

TEST_F(MainTest, MouseDriverIsResetAndTheCriticalErrorHandlerAnswersFail) {
  for (bool mouse : {true, false}) {
    SCOPED_TRACE(mouse ? "with a mouse" : "without a mouse");
    reset_all_subsystems();
    machine.set_mouse(mouse);
    machine.keys("\r\\NOPE\rn");
    ASSERT_FALSE(run_installer().script_exhausted);
    // The state the run set up is still there to see.
    EXPECT_EQ(installer.mouse_present, mouse ? 1 : 0);
    EXPECT_EQ(installer.draw_flags, mouse ? 3 : 0);
    EXPECT_EQ(installer.installer_client != nullptr, mouse);
    EXPECT_FALSE(machine.mouse_reporting()) << "the driver is reset at the end";
    EXPECT_EQ(first_binding(), nullptr) << "every binding is gone";
    EXPECT_EQ(installed_vector(0x24), &critical_error_handler);
  }
  for (uint16_t code = 0; code <= 12; ++code) EXPECT_EQ(critical_error_handler(code), 3);
}

}  // namespace
