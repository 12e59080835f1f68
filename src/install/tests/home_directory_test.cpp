// The home directory step: the drive and path prompts, the home drive and
// path they settle on, the check for RUNQAV.BAT and HOME.DIR byte for byte;
// the ENTER marker with a mouse; long entries and failed writes.

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "install/tests/install_fixture.h"
#include "platform/testing/table_cases.h"

namespace {

const std::string RUNQAV = "@ECHO OFF\r\nECHO menu\r\n";

class HomeDirectoryTest : public InstallTest {
 protected:
  // Runs the step after the main sequence's set-up; the step's result.
  bool run_step(TestRunResult* out = nullptr) {
    bool result = false;
    const TestRunResult run_result = run([&] {
      set_up_installer();
      result = establish_home_directory(installer, home);
    });
    if (out != nullptr) *out = run_result;
    EXPECT_FALSE(run_result.script_exhausted) << machine.screen_text();
    return result;
  }

  TestRunResult run_until_waiting() {
    const TestRunResult result = run([&] {
      set_up_installer();
      establish_home_directory(installer, home);
    });
    EXPECT_TRUE(result.script_exhausted);
    return result;
  }

  // The text of the input bar's client row.
  std::string input_bar() const { return cells(21, 7, 75); }
};

struct StepCase {
  const char* name;
  const char* start;          // start directory
  const char* runqav;         // "D:\\MENUS": where RUNQAV.BAT is, or null
  void (*script)(TestMachine&);
  bool result;
  const char* home_drive;
  const char* home_path;
  const char* path_buffer;    // after the step
  char home_dir_drive;        // where HOME.DIR is written
  const char* home_dir_path;
  const char* home_dir_bytes;
  const char* created = nullptr;  // "C:QAV/MENUS": a directory the step made
  const char* drive_buffer = nullptr;  // null: as the home drive
};

// Text as typed at a prompt, then Enter.
void type(TestMachine& m, const char* text) {
  m.keys(text);
  m.key(KEY_ENTER);
}

const StepCase step_cases[] = {
    {"Enter at both prompts", "C:\\QAV", "C:\\QAV",
     [](TestMachine& m) { m.keys("\r\r"); }, true, "C:", "\\QAV", "C:\\QAV\\HOME.DIR", 'C',
     "QAV/HOME.DIR", "C:\r\ncd \\QAV\r\n"},
    {"a root start directory", "C:\\", "C:\\", [](TestMachine& m) { m.keys("\r\r"); }, true, "C:",
     "\\", "C:\\\\HOME.DIR", 'C', "HOME.DIR", "C:\r\ncd \\\r\n"},
    {"the 15-byte example", "C:\\QAV", "D:\\MENUS",
     [](TestMachine& m) {
       type(m, "D");
       type(m, "\\MENUS");
     },
     true, "D:", "\\MENUS", "D:\\MENUS\\HOME.DIR", 'D', "MENUS/HOME.DIR",
     "\x44\x3A\x0D\x0A\x63\x64\x20\x5C\x4D\x45\x4E\x55\x53\x0D\x0A"},
    {"a lower-case drive letter; the path keeps its case", "C:\\QAV", "D:\\QAV",
     [](TestMachine& m) {
       type(m, "d");
       type(m, "\\qav");
     },
     true, "D:", "\\qav", "D:\\qav\\HOME.DIR", 'D', "QAV/HOME.DIR", "D:\r\ncd \\qav\r\n"},
    {"MENUS without backslash", "C:\\QAV", "C:\\MENUS",
     [](TestMachine& m) {
       m.key(KEY_ENTER);
       type(m, "MENUS");
     },
     true, "C:", "\\MENUS", "C:\\MENUS\\HOME.DIR", 'C', "MENUS/HOME.DIR", "C:\r\ncd \\MENUS\r\n",
     "C:QAV/MENUS"},
    {"a trailing backslash", "C:\\QAV", "C:\\QAV",
     [](TestMachine& m) {
       m.key(KEY_ENTER);
       type(m, "\\QAV\\");
     },
     true, "C:", "\\QAV\\", "C:\\QAV\\\\HOME.DIR", 'C', "QAV/HOME.DIR", "C:\r\ncd \\QAV\\\r\n"},
    {"an emptied path field", "C:\\QAV", "C:\\",
     [](TestMachine& m) {
       m.key(KEY_ENTER);
       m.extended(SCAN_ALT_C);
       m.key(KEY_ENTER);
     },
     true, "C:", "\\", "C:\\\\HOME.DIR", 'C', "HOME.DIR", "C:\r\ncd \\\r\n"},
    // Esc keeps the home drive C: and the (empty) home path: the root of C:.
    {"Esc at the drive prompt", "D:\\QAV", "C:\\", [](TestMachine& m) { m.key(KEY_ESC); }, true,
     "C:", "\\", "C:\\\\HOME.DIR", 'C', "HOME.DIR", "C:\r\ncd \\\r\n", nullptr, ""},
    {"Esc at the path prompt", "C:\\QAV", "D:\\",
     [](TestMachine& m) {
       type(m, "D");
       m.key(KEY_ESC);
     },
     true, "D:", "\\", "D:\\\\HOME.DIR", 'D', "HOME.DIR", "D:\r\ncd \\\r\n"},
    {"a digit and an empty entry at the drive prompt ask again", "C:\\QAV", "C:\\QAV",
     [](TestMachine& m) {
       type(m, "1");
       m.extended(SCAN_ALT_C);
       m.key(KEY_ENTER);
       m.keys("\r\r");
     },
     true, "C:", "\\QAV", "C:\\QAV\\HOME.DIR", 'C', "QAV/HOME.DIR", "C:\r\ncd \\QAV\r\n"},
    // Try Again offers the current drive and directory again, not the last
    // entries: Enter at both prompts then finds C:\QAV.
    {"Try Again after a failed check", "C:\\QAV", "C:\\QAV",
     [](TestMachine& m) {
       type(m, "D");
       type(m, "\\NOPE");
       m.key('y');
       m.keys("\r\r");
     },
     true, "C:", "\\QAV", "C:\\QAV\\HOME.DIR", 'C', "QAV/HOME.DIR", "C:\r\ncd \\QAV\r\n",
     "C:NOPE"},
    {"a path with a drive letter is never found", "C:\\QAV", "D:\\MENUS",
     [](TestMachine& m) {
       m.key(KEY_ENTER);
       type(m, "D:\\MENUS");
       m.key('n');
     },
     false, "C:", "\\D:\\MENUS", "C:\\D:\\MENUS\\RUNQAV.BAT", 0, nullptr, nullptr},
};

PRINT_CASE_AS_ITS_LABEL(StepCase)

class HomeStepTest : public HomeDirectoryTest, public ::testing::WithParamInterface<StepCase> {};

// "D:\\MENUS" -> drive D, host path "MENUS/".
void split(const char* dos, char& drive, std::string& path) {
  drive = dos[0];
  path = dos + 3;
  for (char& ch : path)
    if (ch == '\\') ch = '/';
  if (!path.empty()) path += '/';
}

TEST_P(HomeStepTest, PromptsSettleTheHomeDirectoryAndWriteHomeDir) {
  const StepCase& c = GetParam();
  machine.drive('D');
  machine.start_in(c.start);
  char drive;
  std::string path;
  split(c.runqav, drive, path);
  machine.write_file(drive, path + "RUNQAV.BAT", RUNQAV);
  // An earlier HOME.DIR is replaced.
  if (c.home_dir_path != nullptr) machine.write_file(c.home_dir_drive, c.home_dir_path, "old\r\n");
  c.script(machine);

  EXPECT_EQ(run_step(), c.result);
  if (c.result) {
    EXPECT_EQ(cells(13, 17, 54), "Home Directory has been established...");
  }
  EXPECT_STREQ(home.home_drive, c.home_drive);
  EXPECT_STREQ(home.home_path, c.home_path);
  EXPECT_STREQ(installer.path_buffer, c.path_buffer);
  if (c.home_dir_path != nullptr) {
    EXPECT_EQ(machine.read_file(c.home_dir_drive, c.home_dir_path), c.home_dir_bytes);
    std::string home_dir_folder = c.home_dir_path;
    home_dir_folder.resize(home_dir_folder.size() - std::string("HOME.DIR").size());
    EXPECT_FALSE(machine.file_exists(c.home_dir_drive, home_dir_folder + "HOME.$$$"));
  } else {
    EXPECT_FALSE(machine.file_exists(drive, path + "HOME.DIR"));
    EXPECT_FALSE(machine.file_exists('C', "QAV/HOME.DIR"));
  }
  if (c.created != nullptr) {
    EXPECT_TRUE(machine.file_exists(c.created[0], c.created + 2));
  }
  // The drive buffer holds the last letter accepted, or nothing.
  EXPECT_STREQ(installer.drive_buffer, c.drive_buffer != nullptr ? c.drive_buffer : c.home_drive);
  // The step leaves the current drive and directory as it found them.
  char directory[80] = "";
  run([&] { current_directory(directory); });
  std::string start = c.start;
  if (start.size() > 3 && start.back() == '\\') start.pop_back();
  EXPECT_EQ(std::string(directory), start);
}

INSTANTIATE_TEST_SUITE_P(Cases, HomeStepTest, ::testing::ValuesIn(step_cases), CaseNames());

// ---------------------------------------------------------------------------
// The prompts on the screen, with and without a mouse

TEST_F(HomeDirectoryTest, DrivePromptPicture) {
  for (bool mouse : {false, true}) {
    SCOPED_TRACE(mouse ? "with a mouse" : "without a mouse");
    reset_all_subsystems();
    machine.set_mouse(mouse);
    machine.start_in("C:\\QAV");
    run_until_waiting();
    EXPECT_EQ(cells(9, 17, 64), "To operate properly, QAV must establish a 'Home'");
    EXPECT_EQ(cells(17, 17, 63), "of the Home DRIVE.  (Most Hard Drives are 'C'.)");
    EXPECT_EQ(machine.attribute_at(17, 9), ATTR_LIGHT_GREY_ON_BLUE);
    EXPECT_EQ(cells(21, 7, 32), "    Enter Drive Letter > C");
    EXPECT_EQ(machine.attribute_at(11, 21), ATTR_LIGHT_CYAN_ON_RED);
    EXPECT_EQ(machine.attribute_at(32, 21), ATTR_LIGHT_CYAN_ON_BLACK) << "the field";
    EXPECT_TRUE(screen_cursor_visible());
    EXPECT_EQ(screen_cursor_column(), 32);
    EXPECT_EQ(screen_cursor_row(), 21);
    if (mouse) {
      EXPECT_EQ(cells(21, 67, 75), " " " ENTER " " ");
      EXPECT_EQ(attributes(21, 67, 75), "4B 0B 0B 0B 0B 0B 0B 0B 4B");
    } else {
      EXPECT_EQ(cells(21, 33, 75), std::string(43, ' '));
      EXPECT_EQ(machine.attribute_at(68, 21), ATTR_LIGHT_CYAN_ON_RED);
    }
  }
}

TEST_F(HomeDirectoryTest, PathPromptPicture) {
  for (bool mouse : {false, true}) {
    SCOPED_TRACE(mouse ? "with a mouse" : "without a mouse");
    reset_all_subsystems();
    machine.set_mouse(mouse);
    machine.start_in("C:\\QAV");
    machine.key(KEY_ENTER);
    run_until_waiting();
    EXPECT_EQ(cells(10, 16, 65), "...And now QAV needs the full pathname to the Home");
    EXPECT_EQ(cells(14, 16, 43), "directory, just press ENTER.");
    EXPECT_EQ(cells(9, 3, 78), std::string(76, ' ')) << "the first text is gone";
    EXPECT_EQ(cells(21, 7, 11), "\\QAV ");
    EXPECT_EQ(screen_cursor_column(), 7);
    // The field is 69 columns wide, or 60 so that it ends before the marker.
    const int last = mouse ? 66 : 75;
    EXPECT_EQ(machine.attribute_at(last, 21), ATTR_LIGHT_CYAN_ON_BLACK);
    if (mouse) {
      EXPECT_EQ(machine.attribute_at(67, 21), ATTR_LIGHT_CYAN_ON_RED);
      EXPECT_EQ(cells(21, 68, 74), " ENTER ");
    }
  }
}

TEST_F(HomeDirectoryTest, EnterMarkerActsAsEnterOverItsWholeWidth) {
  machine.set_mouse(true);
  machine.start_in("C:\\QAV");
  struct ClickCase {
    int column;
    bool enter;
  };
  for (const ClickCase c : {ClickCase{68, true}, ClickCase{74, true}, ClickCase{67, false},
                            ClickCase{75, false}}) {
    SCOPED_TRACE(c.column);
    reset_all_subsystems();
    machine.click(static_cast<int16_t>(c.column), 21);
    run_until_waiting();
    const std::string path_prompt = "...And now QAV needs the full pathname to the Home";
    EXPECT_EQ(cells(10, 16, 65) == path_prompt, c.enter);
  }

  // Both prompts answered by the marker alone.
  reset_all_subsystems();
  machine.write_file('C', "QAV/RUNQAV.BAT", RUNQAV);
  machine.click(74, 21);
  machine.click(68, 21);
  EXPECT_TRUE(run_step());
  EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), "C:\r\ncd \\QAV\r\n");
  EXPECT_EQ(first_binding(), installer.main_frame_window == 0 ? nullptr : first_binding());
  ASSERT_NE(first_binding(), nullptr);
  EXPECT_EQ(first_binding()->window, installer.main_frame_window) << "the input bar is unbound again";
  EXPECT_EQ(first_binding()->next, nullptr);
}

// ---------------------------------------------------------------------------
// Entries too long for the home path

TEST_F(HomeDirectoryTest, LongStartDirectoryIsOfferedWhole) {
  // 67 characters offered in the 60 columns before the marker: written whole,
  // running past the field over the marker, whose hot spot still answers.
  const std::string start = "\\" + std::string(30, 'L') + "\\" + std::string(35, 'M');
  machine.start_in("C:" + start);
  machine.set_mouse(true);
  machine.key(KEY_ENTER);
  run_until_waiting();
  EXPECT_EQ(cells(21, 7, 73), start);
  // Typing replaces the text, the whole of it.
  reset_all_subsystems();
  machine.key(KEY_ENTER);
  machine.keys("X");
  run_until_waiting();
  EXPECT_EQ(cells(21, 7, 73), "X" + std::string(66, ' '));
  // A click on the marker is Enter: the long path is refused with a message.
  reset_all_subsystems();
  machine.key(KEY_ENTER);
  machine.click(70, 21);
  run_until_waiting();
  EXPECT_NE(machine.screen_text().find("The Home path can be at most 54 characters long."), std::string::npos);
}

TEST_F(HomeDirectoryTest, HomePathHoldsAtMost54Characters) {
  struct LengthCase {
    std::string entry;
    bool accepted;
  };
  const LengthCase length_cases[] = {
      {std::string(53, 'A'), true},            // a backslash in front makes 54
      {std::string(54, 'B'), false},           // ... 55
      {"\\" + std::string(53, 'C'), true},     // 54 as typed
      {"\\" + std::string(54, 'D'), false},    // 55 as typed
      {"\\" + std::string(68, 'E'), false},    // the longest the field takes
  };
  machine.start_in("C:\\QAV");
  for (const LengthCase& c : length_cases) {
    SCOPED_TRACE(c.entry);
    reset_all_subsystems();
    machine.key(KEY_ENTER);
    type(machine, c.entry.c_str());
    const std::string name = c.entry[0] == '\\' ? c.entry.substr(1) : "QAV/" + c.entry;
    if (c.accepted) {
      machine.key('n');  // no RUNQAV.BAT there: give up
      EXPECT_FALSE(run_step());
      EXPECT_EQ(std::string(home.home_path), c.entry[0] == '\\' ? c.entry : "\\" + c.entry);
      EXPECT_TRUE(machine.file_exists('C', name));
      continue;
    }
    // Refused with a message; nothing is created and the home path is kept.
    run_until_waiting();
    EXPECT_EQ(cells(12, 16, 63), "The Home path can be at most 54 characters long.");
    EXPECT_STREQ(home.home_path, "");
    EXPECT_FALSE(machine.file_exists('C', name));
    // After the message the path prompt offers the entry again for editing.
    reset_all_subsystems();
    machine.key(KEY_ENTER);
    type(machine, c.entry.c_str());
    machine.key('x');
    run_until_waiting();
    EXPECT_EQ(cells(10, 16, 65), "...And now QAV needs the full pathname to the Home");
    std::string shown = c.entry.substr(0, 69);
    shown.resize(69, ' ');
    EXPECT_EQ(cells(21, 7, 75), shown);
  }

  // A shorter entry after the refusal is taken.
  reset_all_subsystems();
  machine.write_file('C', "QAV/RUNQAV.BAT", RUNQAV);
  machine.key(KEY_ENTER);
  type(machine, std::string(60, 'F').c_str());
  machine.key('x');
  machine.extended(SCAN_ALT_C);
  type(machine, "\\QAV");
  EXPECT_TRUE(run_step());
  EXPECT_STREQ(home.home_path, "\\QAV");
}

// ---------------------------------------------------------------------------
// HOME.DIR that cannot be written

const char* const NEW_HOME_DIR = "C:\r\ncd \\QAV\r\n";
const char* const OLD_HOME_DIR = "C:\r\ncd \\OLD\r\n";

class HomeDirWriteTest : public HomeDirectoryTest {
 protected:
  void SetUp() override {
    machine.start_in("C:\\QAV");
    machine.write_file('C', "QAV/RUNQAV.BAT", RUNQAV);
  }

  // Enter at both prompts with a fault armed for the step; a key for the
  // message box and an answer for the Try Again question follow.
  bool run_with_fault(FileOp op, int n) {
    bool result = false;
    machine.keys("\r\rxn");
    run([&] {
      set_up_installer();
      set_file_fault(op, n);
      result = establish_home_directory(installer, home);
    });
    return result;
  }

  // A file of the program's own left beside HOME.DIR.
  bool temporary_left() {
    for (const auto& entry : std::filesystem::directory_iterator(machine.drive('C') / "QAV")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("~QAV", 0) == 0 || name == "HOME.$$$") return true;
    }
    return false;
  }
};

TEST_F(HomeDirWriteTest, AWriteErrorIsReportedAndTheEarlierFileKept) {
  machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
  machine.keys("\r\r");
  const TestRunResult result = run([&] {
    set_up_installer();
    set_file_fault(FileOp::write, 1);
    establish_home_directory(installer, home);
  });
  ASSERT_TRUE(result.script_exhausted) << "the message waits for a key";
  EXPECT_EQ(cells(12, 12, 67), "Cannot create 'HOME.DIR'.  Manual Installation REQUIRED.");
  EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), OLD_HOME_DIR);
  EXPECT_FALSE(temporary_left());

  reset_all_subsystems();
  EXPECT_FALSE(run_with_fault(FileOp::write, 1));
  EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), OLD_HOME_DIR);
}

TEST_F(HomeDirWriteTest, HomeDirFailingAtItsLastCloseIsNeverLeftHalfWritten) {
  for (bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "with an earlier HOME.DIR" : "without one");
    reset_all_subsystems();
    std::filesystem::remove(machine.drive('C') / "QAV/HOME.DIR");
    if (earlier) machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
    // Count the closes of a good run: the last one is HOME.DIR's own.
    EXPECT_TRUE(run_with_fault(FileOp::close, 0));
    const int closes = file_operation_count(FileOp::close);
    if (earlier) machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
    else std::filesystem::remove(machine.drive('C') / "QAV/HOME.DIR");

    reset_all_subsystems();
    EXPECT_FALSE(run_with_fault(FileOp::close, closes));
    if (earlier) {
      EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), OLD_HOME_DIR);
    } else {
      EXPECT_FALSE(machine.file_exists('C', "QAV/HOME.DIR"));
    }
    EXPECT_FALSE(temporary_left());
  }
}

TEST_F(HomeDirWriteTest, AFaultAnywhereLeavesHomeDirWholeOldOrWholeNew) {
  machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
  ASSERT_TRUE(run_with_fault(FileOp::any, 0));
  const int operations = file_operation_count(FileOp::any);
  ASSERT_GT(operations, 0);
  for (int n = 1; n <= operations; ++n) {
    SCOPED_TRACE("fault at file operation " + std::to_string(n));
    reset_all_subsystems();
    machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
    std::filesystem::remove(machine.drive('C') / "QAV/HOME.$$$");
    const size_t tones = machine.tones().size();
    const bool result = run_with_fault(FileOp::any, n);
    const std::string home_dir = machine.read_file('C', "QAV/HOME.DIR");
    if (result) {
      EXPECT_EQ(home_dir, NEW_HOME_DIR);
    } else {
      EXPECT_EQ(home_dir, OLD_HOME_DIR);
      EXPECT_GT(machine.tones().size(), tones) << "a box told the user";
    }
  }
}

TEST_F(HomeDirWriteTest, ATemporaryFileLeftByAnEndedRunIsCleanedUp) {
  // What a run killed while writing HOME.DIR leaves beside it.
  machine.write_file('C', "QAV/~QAV0001.TMP", "C:\r\ncd");
  EXPECT_TRUE(run_with_fault(FileOp::any, 0));
  EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), NEW_HOME_DIR);
  EXPECT_FALSE(temporary_left());
}

// HOME.$$$ was the name of an earlier trial write: a user's file of that
// name is no business of the program's.
TEST_F(HomeDirWriteTest, AUsersFileNamedHomeDollarIsLeftAlone) {
  machine.write_file('C', "QAV/HOME.$$$", "the user's own file\r\n");
  EXPECT_TRUE(run_with_fault(FileOp::any, 0));
  EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), NEW_HOME_DIR);
  EXPECT_EQ(machine.read_file('C', "QAV/HOME.$$$"), "the user's own file\r\n");
}

TEST_F(HomeDirWriteTest, ReadOnlyHomeDirIsReportedAndLeftAlone) {
  machine.write_file('C', "QAV/HOME.DIR", OLD_HOME_DIR);
  std::error_code ec;
  std::filesystem::permissions(machine.drive('C') / "QAV/HOME.DIR",
                               std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read,
                               std::filesystem::perm_options::replace, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(run_with_fault(FileOp::any, 0));
  EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), OLD_HOME_DIR);
  EXPECT_FALSE(temporary_left());
  EXPECT_EQ(machine.tones(), std::vector<uint16_t>{400});
}

}  // namespace
