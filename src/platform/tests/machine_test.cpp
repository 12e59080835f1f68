// The machine services: keyboard buffer, mouse driver, clock, speaker,
// vectors and restart; the program's settings; the test machine's script.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/test_machine.h"

namespace fs = std::filesystem;

namespace {

struct Report {
  uint16_t conditions, buttons, x, y, horizontal, vertical;
  bool operator==(const Report&) const = default;
};

std::vector<Report> reports;

void record_report(uint16_t conditions, uint16_t buttons, uint16_t x, uint16_t y,
                   uint16_t horizontal, uint16_t vertical) {
  reports.push_back({conditions, buttons, x, y, horizontal, vertical});
}

std::vector<uint8_t> keys_read;

// ---------------------------------------------------------------------------
// Keyboard

TEST(Keyboard, BufferGivesExtendedKeysAsZeroThenScanCode) {
  TestMachine machine;
  EXPECT_FALSE(key_ready());
  push_key('y');
  push_extended_key(59);
  push_key(13);
  EXPECT_TRUE(key_ready());
  EXPECT_EQ(next_key(), 'y');
  EXPECT_EQ(next_key(), 0);
  EXPECT_EQ(next_key(), 59);
  EXPECT_EQ(next_key(), 13);
  EXPECT_FALSE(key_ready());
  EXPECT_TRUE(keyboard_buffer_empty());
  push_key('a');
  clear_keyboard_buffer();
  EXPECT_FALSE(key_ready());
}

TEST(Keyboard, NextKeyWaitsForTheScript) {
  TestMachine machine;
  machine.advance_ms(250);
  machine.keys("Y");
  machine.extended(72);
  keys_read.clear();
  const TestRunResult result = machine.run([] {
    // key_ready never takes from the script: only waiting does.
    if (key_ready()) return 1;
    for (int i = 0; i < 3; ++i) keys_read.push_back(next_key());
    return 7;
  });
  EXPECT_EQ(result.status, 7);
  EXPECT_FALSE(result.script_exhausted);
  EXPECT_EQ(keys_read, (std::vector<uint8_t>{'Y', 0, 72}));
  EXPECT_EQ(machine.clock_ms(), 10u * 3600 * 1000 + 250);
  EXPECT_EQ(machine.script_left(), 0u);
}

TEST(Keyboard, ScriptRunningOutEndsTheRunInsteadOfHanging) {
  TestMachine machine;
  machine.key('a');
  machine.advance_ms(1000);
  keys_read.clear();
  const TestRunResult result = machine.run([]() -> int {
    for (;;) keys_read.push_back(next_key());
  });
  EXPECT_TRUE(result.script_exhausted);
  EXPECT_FALSE(result.restarted);
  EXPECT_EQ(keys_read, (std::vector<uint8_t>{'a'}));
  // Clock advances before the end are still applied.
  EXPECT_EQ(machine.clock_ms(), 10u * 3600 * 1000 + 1000);

  // The same for a key wait loop that waits through wait_for_input.
  const TestRunResult again = machine.run([] {
    while (!key_ready()) wait_for_input();
    return 0;
  });
  EXPECT_TRUE(again.script_exhausted);
}

// ---------------------------------------------------------------------------
// Mouse driver

TEST(MouseDriver, NoMouseAnswersZeroAndDeliversNothing) {
  TestMachine machine;
  EXPECT_EQ(mouse_detect(), 0);
  EXPECT_FALSE(mouse_driver_active());
  reports.clear();
  mouse_install_handler(0xFFFF, record_report);
  deliver_mouse_report(2, 1, 10, 10);
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(machine.mouse_reporting());
}

TEST(MouseDriver, CellsBecomePixelsAndTheMaskFiltersReports) {
  TestMachine machine;
  machine.set_mouse(true);
  EXPECT_NE(mouse_detect(), 0);
  EXPECT_TRUE(mouse_driver_active());
  EXPECT_FALSE(machine.mouse_reporting());  // nobody listens yet
  mouse_install_handler(2, record_report);
  EXPECT_TRUE(machine.mouse_reporting());
  mouse_speed(4, 8);

  struct Case {
    uint16_t conditions, buttons;
    int16_t column, row;
    bool delivered;
    uint16_t x, y;
  } cases[] = {
      {2, 1, 1, 1, true, 0, 0},
      {2, 1, 80, 25, true, 632, 192},
      {2, 1, 41, 13, true, 320, 96},
      {3, 1, 2, 2, true, 8, 8},       // moved and pressed: shares the mask's bit
      {4, 0, 41, 13, false, 0, 0},    // a release is not in mask 2
      {2, 1, 0, 5, false, 0, 0},      // off the 80 x 25 screen
      {2, 1, 81, 5, false, 0, 0},
      {2, 1, 5, 0, false, 0, 0},
      {2, 1, 5, 26, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.conditions << " at " << c.column << "," << c.row);
    reports.clear();
    deliver_mouse_report(c.conditions, c.buttons, c.column, c.row);
    ASSERT_EQ(reports.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    EXPECT_EQ(reports[0].conditions, c.conditions);
    EXPECT_EQ(reports[0].buttons, c.buttons);
    EXPECT_EQ(reports[0].x, c.x);
    EXPECT_EQ(reports[0].y, c.y);
  }

  // A reset drops the handler and stops the terminal's reports.
  EXPECT_NE(mouse_detect(), 0);
  EXPECT_FALSE(machine.mouse_reporting());
  reports.clear();
  deliver_mouse_report(2, 1, 1, 1);
  EXPECT_TRUE(reports.empty());
}

TEST(MouseDriver, MotionCountsAreMickeysSinceTheLastReport) {
  TestMachine machine;
  machine.set_mouse(true);
  mouse_detect();
  mouse_install_handler(0x7F, record_report);
  mouse_speed(4, 8);  // 4 mickeys a column, 8 a row
  reports.clear();
  deliver_mouse_report(1, 0, 1, 1);
  deliver_mouse_report(1, 0, 4, 3);
  deliver_mouse_report(1, 0, 3, 3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].horizontal, 12);
  EXPECT_EQ(reports[1].vertical, 16);
  EXPECT_EQ(reports[2].horizontal, 0xFFFC);  // one column left: -4 in 16 bits
  EXPECT_EQ(reports[2].vertical, 0);
}

TEST(MouseDriver, ScriptedClicksReachTheHandlerWhileTheProgramWaits) {
  TestMachine machine;
  machine.set_mouse(true);
  machine.click(12, 7);
  reports.clear();
  const TestRunResult result = machine.run([] {
    if (mouse_detect() == 0) return 1;
    mouse_install_handler(6, record_report);
    while (reports.size() < 2) wait_for_input();
    return 0;
  });
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (Report{2, 1, 88, 48, reports[0].horizontal, reports[0].vertical}));
  EXPECT_EQ(reports[1].conditions, 4);
  EXPECT_EQ(reports[1].buttons, 0);
  EXPECT_EQ(reports[1].x, 88);
}

// ---------------------------------------------------------------------------
// Clock, speaker, vectors, restart

TEST(Clock, TicksAndTimeOfDayFollowTheHostClock) {
  TestMachine machine;
  struct Case {
    uint32_t ms;
    uint32_t ticks;
    DosTime time;
  } cases[] = {
      {0, 0, {0, 0, 0, 0}},
      {54, 0, {0, 0, 0, 5}},
      {55, 1, {0, 0, 0, 5}},
      {1000, 18, {0, 0, 1, 0}},
      {10u * 3600 * 1000, 655433, {10, 0, 0, 0}},
      {13u * 3600 * 1000 + 45 * 60 * 1000 + 30 * 1000 + 259, 901771, {13, 45, 30, 25}},
      {86'399'999, 1'573'040, {23, 59, 59, 99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    machine.set_clock_ms(c.ms);
    EXPECT_EQ(timer_ticks(), c.ticks);
    const DosTime time = time_of_day();
    EXPECT_EQ(time.hours, c.time.hours);
    EXPECT_EQ(time.minutes, c.time.minutes);
    EXPECT_EQ(time.seconds, c.time.seconds);
    EXPECT_EQ(time.hundredths, c.time.hundredths);
  }
}

TEST(Clock, DelaysAdvanceTheMachineClockAcrossMidnight) {
  TestMachine machine;
  EXPECT_EQ(machine.clock_ms(), 10u * 3600 * 1000);
  delay_ms(120);
  EXPECT_EQ(machine.clock_ms(), 10u * 3600 * 1000 + 120);
  wait_seconds(3);
  EXPECT_EQ(machine.clock_ms(), 10u * 3600 * 1000 + 3120);
  machine.set_clock_ms(86'399'990);
  const uint32_t before = timer_ticks();
  delay_ms(20);
  EXPECT_EQ(machine.clock_ms(), 10u);
  EXPECT_EQ(timer_ticks(), 0u);
  EXPECT_GT(before, 1'500'000u);
}

TEST(Speaker, TonesBelow19HzAreIgnored) {
  TestMachine machine;
  tone_on(18);
  tone_on(0);
  tone_on(19);
  tone_off();
  tone_on(880);
  EXPECT_EQ(machine.tones(), (std::vector<uint16_t>{19, 880}));
  EXPECT_EQ(machine.bells(), 2);
}

uint16_t fail_everything(uint16_t) { return 3; }

TEST(Machine, VectorsRestartAndEndingTheProgram) {
  TestMachine machine;
  install_vector(0x24, fail_everything);
  EXPECT_EQ(installed_vector(0x24), fail_everything);
  EXPECT_EQ(installed_vector(0x23), nullptr);

  TestRunResult result = machine.run([]() -> int { restart_machine(); });
  EXPECT_TRUE(result.restarted);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.script_exhausted);

  result = machine.run([]() -> int {
    host().end_program(5, false);
    return 1;  // not reached
  });
  EXPECT_FALSE(result.restarted);
  EXPECT_EQ(result.status, 5);
}

TEST(Machine, PauseTakesAScriptKeyAndOutputIsRecorded) {
  TestMachine machine;
  machine.click(1, 1);
  machine.key(' ');
  machine.key('n');
  const TestRunResult result = machine.run([] {
    host().command_output("Press any key to continue . . .");
    host().command_wait_key();
    return static_cast<int>(next_key());
  });
  EXPECT_EQ(result.status, 'n');
  EXPECT_EQ(machine.command_output(), "Press any key to continue . . .");
}

TEST(Machine, TestMachineDrives) {
  fs::path c_root;
  {
    TestMachine machine;
    c_root = machine.drive('C');
    EXPECT_TRUE(fs::is_directory(c_root));
    machine.write_file('C', "QAV\\RUNQAV.BAT", "@echo off\r\n");
    EXPECT_TRUE(fs::exists(c_root / "QAV" / "RUNQAV.BAT"));
    EXPECT_EQ(machine.read_file('C', "QAV/RUNQAV.BAT"), "@echo off\r\n");
    EXPECT_FALSE(machine.file_exists('C', "QAV/HOME.DIR"));
    machine.start_in("D:\\MENU\\SUB");
    EXPECT_TRUE(fs::is_directory(machine.drive('D') / "MENU" / "SUB"));
    // A read-only file inside does not keep the directory from going away.
    fs::permissions(c_root / "QAV", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(c_root));
}

// ---------------------------------------------------------------------------
// Program settings

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qav-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top = fs::canonical(pattern);
    fs::create_directories(top / "c" / "qav" / "menus");
    fs::create_directories(top / "d");
    fs::create_directories(top / "elsewhere");
  }
  void TearDown() override { fs::remove_all(top); }

  bool read(const fs::path& cwd) {
    return read_program_settings(
        [this](const char* name) -> const char* {
          auto it = environment.find(name);
          return it == environment.end() ? nullptr : it->second.c_str();
        },
        cwd, settings, error);
  }

  fs::path top;
  std::map<std::string, std::string> environment;
  ProgramSettings settings;
  std::string error;
};

TEST_F(Settings, NoDriveMakesTheStartDirectoryDriveC) {
  ASSERT_TRUE(read(top / "c" / "qav")) << error;
  EXPECT_EQ(settings.dos.drive_roots[2], (top / "c" / "qav").string());
  EXPECT_EQ(settings.dos.start_drive, 2);
  EXPECT_EQ(settings.dos.start_directory, "\\");
  for (int drive = 0; drive < 26; ++drive)
    if (drive != 2) {
      EXPECT_TRUE(settings.dos.drive_roots[drive].empty());
    }
  EXPECT_EQ(settings.dos.comspec, ComspecKind::built_in);
  EXPECT_TRUE(settings.dos.dos_path.empty());
  EXPECT_TRUE(settings.mouse_wanted);
  EXPECT_TRUE(settings.restart_command.empty());
}

TEST_F(Settings, MappedDrivesAndTheStartDirectory) {
  environment["QAV_DRIVE_C"] = (top / "c").string();
  environment["QAV_DRIVE_D"] = (top / "d").string() + "/";
  environment["QAV_DOS_PATH"] = "C:\\DOS;D:\\UTIL";
  environment["QAV_MOUSE"] = "off";
  environment["QAV_RESTART"] = "echo restart";
  ASSERT_TRUE(read(top / "c" / "qav" / "menus")) << error;
  EXPECT_EQ(settings.dos.drive_roots[2], (top / "c").string());
  EXPECT_EQ(settings.dos.drive_roots[3], (top / "d").string());
  EXPECT_EQ(settings.dos.start_drive, 2);
  EXPECT_EQ(settings.dos.start_directory, "\\QAV\\MENUS");
  EXPECT_EQ(settings.dos.dos_path, "C:\\DOS;D:\\UTIL");
  EXPECT_FALSE(settings.mouse_wanted);
  EXPECT_EQ(settings.restart_command, "echo restart");

  // The innermost of nested mappings is the start drive; a symbolic link to
  // the start directory names the same place.
  environment["QAV_DRIVE_Q"] = (top / "c" / "qav").string();
  fs::create_directory_symlink(top / "c" / "qav", top / "link");
  ASSERT_TRUE(read(top / "link" / "menus")) << error;
  EXPECT_EQ(settings.dos.start_drive, 16);
  EXPECT_EQ(settings.dos.start_directory, "\\MENUS");
}

TEST_F(Settings, CommandProcessorChoices) {
  ASSERT_TRUE(read(top));
  EXPECT_EQ(settings.dos.comspec, ComspecKind::built_in);
  environment["QAV_COMSPEC"] = "";
  ASSERT_TRUE(read(top));
  EXPECT_EQ(settings.dos.comspec, ComspecKind::unset);
  environment["QAV_COMSPEC"] = "/bin/sh";
  ASSERT_TRUE(read(top)) << error;
  EXPECT_EQ(settings.dos.comspec, ComspecKind::host_program);
  EXPECT_EQ(settings.dos.comspec_program, "/bin/sh");
}

TEST_F(Settings, SettingsThatCannotBeHonoured) {
  std::ofstream(top / "file") << "x";
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string cwd;  // below top
    std::string names;  // the error line names this
  } cases[] = {
      {"missing drive directory", {{"QAV_DRIVE_D", "/nonexistent/qav-drive"}}, "c", "QAV_DRIVE_D"},
      {"line break in a value", {{"QAV_DRIVE_D", "/nonexistent\nqav-drive"}}, "c", "QAV_DRIVE_D"},
      {"drive is a file", {{"QAV_DRIVE_E", (top / "file").string()}}, "c", "QAV_DRIVE_E"},
      {"empty drive", {{"QAV_DRIVE_C", ""}}, "c", "QAV_DRIVE_C"},
      {"start directory on no drive",
       {{"QAV_DRIVE_C", (top / "c").string()}, {"QAV_DRIVE_D", (top / "d").string()}},
       "elsewhere", "no drive"},
      {"start directory beside a drive with a common prefix",
       {{"QAV_DRIVE_C", (top / "c").string()}}, "../" + top.filename().string() + "/d", "no drive"},
      {"missing command processor", {{"QAV_COMSPEC", "/nonexistent/command.com"}}, "c",
       "QAV_COMSPEC"},
      {"command processor not executable", {{"QAV_COMSPEC", (top / "file").string()}}, "c",
       "QAV_COMSPEC"},
      {"mouse setting", {{"QAV_MOUSE", "maybe"}}, "c", "QAV_MOUSE"},
      {"cwd that no longer exists", {}, "gone", "start directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment = c.environment;
    error.clear();
    EXPECT_FALSE(read(top / c.cwd));
    EXPECT_NE(error.find(c.names), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(Settings, DeepStartDirectoryIsRefused) {
  fs::path deep = top / "c";
  for (int i = 0; i < 10; ++i) deep /= "abcdefgh";
  fs::create_directories(deep);
  environment["QAV_DRIVE_C"] = (top / "c").string();
  EXPECT_FALSE(read(deep));
  EXPECT_NE(error.find("too deep"), std::string::npos) << error;
}

TEST_F(Settings, NonAsciiNamesBecomeCodePage437) {
  fs::create_directories(top / "c" / "m\xC3\xA9nu");  // "ménu"
  environment["QAV_DRIVE_C"] = (top / "c").string();
  ASSERT_TRUE(read(top / "c" / "m\xC3\xA9nu")) << error;
  EXPECT_EQ(settings.dos.start_directory, "\\M\x82NU");
  fs::create_directories(top / "c" / "\xE2\x82\xAC");  // the euro sign is not in code page 437
  EXPECT_FALSE(read(top / "c" / "\xE2\x82\xAC"));
  // A separator inside a host name would split it into two DOS names; the
  // characters DOS refuses in a name, or a trailing blank, make it unreachable.
  for (const char* name : {"a\\b", "a:b", "what?", "x*", "p|q", "\"quoted\"", "trailing "}) {
    SCOPED_TRACE(name);
    error.clear();
    fs::create_directories(top / "c" / name);
    EXPECT_FALSE(read(top / "c" / name));
    EXPECT_NE(error.find("DOS cannot show"), std::string::npos) << error;
  }
}

int never_called() { return 99; }

TEST_F(Settings, RunProgramReportsABadSettingAndEndsWithStatus2) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(err[1], 2);
    close(err[0]);
    setenv("QAV_DRIVE_D", "/nonexistent/qav-drive", 1);
    if (chdir(top.c_str()) != 0) _exit(98);
    _exit(run_program(never_called));
  }
  close(err[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(output.find("QAV_DRIVE_D"), std::string::npos) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

}  // namespace
