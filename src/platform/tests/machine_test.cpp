// The machine services: keyboard buffer, mouse driver, clock, speaker,
// vectors and restart; the test machine's script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/testing/test_machine.h"

namespace fs = std::filesystem;

namespace {

// One mouse report as the handler received it. The defaulted comparison lets a test check a whole
// report, or a list of them, in one expectation.
struct Report {
  uint16_t conditions, buttons, x, y, horizontal, vertical;
  bool operator==(const Report&) const = default;
};

// Kept at namespace scope because the handler is a plain function and cannot capture a test's
// local. It outlives each test, so a test clears it before the deliveries it wants to count.
std::vector<Report> reports;

void record_report(uint16_t conditions, uint16_t buttons, uint16_t x, uint16_t y,
                   uint16_t horizontal, uint16_t vertical) {
  reports.push_back({conditions, buttons, x, y, horizontal, vertical});
}

// Also at namespace scope: the captureless entries passed to run can reach it, and the keys read
// so far survive a run that ends in the middle of a loop.
std::vector<uint8_t> keys_read;

// ---------------------------------------------------------------------------
// Keyboard

TEST(Keyboard, BufferGivesExtendedKeysAsZeroThenScanCode) {
  TestMachine machine;
  EXPECT_FALSE(key_ready());
  push_key('y');
  // One push, two reads: the extended key comes out as 0 and then 59, so the three pushes here
  // need four next_key calls.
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
    // Two script keys fill three reads: 'Y' gives one byte, the extended key gives 0 and 72. The
    // first wait also passes the 250 ms advance, which stands ahead of 'Y' in the script.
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
  // The loop has no exit of its own. The run can end only from inside next_key, when it waits with
  // nothing left in the script.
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
  // The mask has all 16 bits set, so the empty list below comes from the absent mouse and not from
  // filtering.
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

  // A pixel position is (cell - 1) * 8 on both axes: column 80 gives 632, row 25 gives 192. A
  // report passes when its conditions share a bit with mask 2: 3 & 2 is 2, so it is delivered,
  // while 4 & 2 is 0.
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
    // This must be an ASSERT: it leaves the test before reports[0] is read from an empty list.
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
  // The same report as the first case above, which was delivered. Only the reset in between can
  // account for the empty list.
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
  // This first report only fixes the starting cell. Its own counts depend on where the mouse was
  // before, so they are not checked.
  deliver_mouse_report(1, 0, 1, 1);
  deliver_mouse_report(1, 0, 4, 3);
  deliver_mouse_report(1, 0, 3, 3);
  ASSERT_EQ(reports.size(), 3u);
  // From column 1 to 4 is 3 * 4 = 12 mickeys, from row 1 to 3 is 2 * 8 = 16.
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
    // Mask 6 is 2 | 4, so both halves of the click arrive: the press as 2, the release as 4. The
    // handler goes in after mouse_detect, which would drop it, and before the first wait, which
    // consumes the script.
    mouse_install_handler(6, record_report);
    while (reports.size() < 2) wait_for_input();
    return 0;
  });
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(reports.size(), 2u);
  // Cell (12, 7) is pixel (88, 48). The motion counts are compared with themselves, which leaves
  // them out of the check.
  EXPECT_EQ(reports[0], (Report{2, 1, 88, 48, reports[0].horizontal, reports[0].vertical}));
  EXPECT_EQ(reports[1].conditions, 4);
  EXPECT_EQ(reports[1].buttons, 0);
  EXPECT_EQ(reports[1].x, 88);
}

// ---------------------------------------------------------------------------
// Clock, speaker, vectors, restart

TEST(Clock, TicksAndTimeOfDayFollowTheHostClock) {
  TestMachine machine;
  // Ticks run at about 18.2065 a second and are rounded down: 54 ms is 0.98 of a tick and gives 0,
  // 55 ms gives 1. Hundredths are cut off too, so 259 ms reads as 25.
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
  // 86,399,990 + 20 passes the day's 86,400,000 ms by 10, so the clock restarts at 10 and the tick
  // count falls back to 0.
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
  // One bell for each accepted tone, 19 and 880. The ignored tones and tone_off add none.
  EXPECT_EQ(machine.bells(), 2);
}

// Serves only as an address to store and compare; the test does not call it.
uint16_t fail_everything(uint16_t) { return 3; }

TEST(Machine, VectorsRestartAndEndingTheProgram) {
  TestMachine machine;
  install_vector(0x24, fail_everything);
  EXPECT_EQ(installed_vector(0x24), fail_everything);
  EXPECT_EQ(installed_vector(0x23), nullptr);

  // Nothing is returned after restart_machine, so the call must not come back: running off the end
  // of an int lambda is undefined.
  TestRunResult result = machine.run([]() -> int { restart_machine(); });
  EXPECT_TRUE(result.restarted);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.script_exhausted);

  // A second run on the same machine starts with a fresh result, so the restart flag of the first
  // does not carry over.
  result = machine.run([]() -> int {
    host().end_program(5, false);
    return 1;  // not reached
  });
  EXPECT_FALSE(result.restarted);
  EXPECT_EQ(result.status, 5);
}

TEST(Machine, PauseTakesAScriptKeyAndOutputIsRecorded) {
  TestMachine machine;
  // The pause has to pass over this click and take the blank. That leaves 'n' for next_key, whose
  // value becomes the status.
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
  // Declared outside the inner block so that the path can still be checked after the machine is
  // destroyed.
  fs::path c_root;
  {
    TestMachine machine;
    c_root = machine.drive('C');
    EXPECT_TRUE(fs::is_directory(c_root));
    machine.write_file('C', "QAV\\RUNQAV.BAT", "@echo off\r\n");
    EXPECT_TRUE(fs::exists(c_root / "QAV" / "RUNQAV.BAT"));
    EXPECT_EQ(machine.read_file('C', "QAV/RUNQAV.BAT"), "@echo off\r\n");
    EXPECT_FALSE(machine.file_exists('C', "QAV/HOME.DIR"));
    // Drive D: has not been used before; starting there creates its root and both directory
    // levels.
    machine.start_in("D:\\MENU\\SUB");
    EXPECT_TRUE(fs::is_directory(machine.drive('D') / "MENU" / "SUB"));
    // A read-only file inside does not keep the directory from going away.
    fs::permissions(c_root / "QAV", fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Deleting RUNQAV.BAT needs write permission on QAV, which was just taken away, so for an
  // ordinary user the destructor must cope with that to remove the tree.
  EXPECT_FALSE(fs::exists(c_root));
}

}  // namespace
