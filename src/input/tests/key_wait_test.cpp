// The key wait loop: keys and mouse-made keys in one KeyResult, the order of
// keyboard and mouse, the close marker as Esc, and waits that end.
#include <memory>

#include "input/tests/input_test_support.h"
#include "platform/testing/table_cases.h"

namespace {

const WindowTemplate main_frame{nullptr, 0, 1, 80, 1, 25, 11, 0, 7, 1, 1,
                                FLAG_CLOSE_MARKER, 0, nullptr};

// A box with a close marker of its own; client columns 22-48, rows 9-13.
//   box_yes   columns 24-28 of row 10, key Y
//   box_enter columns 32-34 of row 10, key Enter
//   box_f1    columns 38-40 of row 10, key F1 (extended)
HotSpot box_f1{16, 1, 3, 1, HOT_SPOT_KEY, 1, 0x013B, nullptr};
HotSpot box_enter{10, 1, 3, 1, HOT_SPOT_KEY, 1, 0x000D, &box_f1};
HotSpot box_yes{2, 1, 5, 1, HOT_SPOT_KEY, 1, 'Y', &box_enter};
const WindowTemplate box{nullptr, 0, 20, 50, 8, 14, 15, 4, 15, 4, 1,
                         FLAG_CLOSE_MARKER, 0, &box_yes};

struct Input {
  enum Kind { key, ext, click, release } kind;
  uint8_t code;
  int16_t column;
  int16_t row;
};

Input K(uint8_t code) { return {Input::key, code, 0, 0}; }
Input X(uint8_t scan) { return {Input::ext, scan, 0, 0}; }
Input C(int16_t column, int16_t row) { return {Input::click, 0, column, row}; }
Input R(int16_t column, int16_t row) { return {Input::release, 0, column, row}; }

struct WaitCase {
  const char* name;
  uint16_t main_mask;
  uint16_t main_click_mask;
  uint16_t box_mask;
  uint16_t box_click_mask;
  std::vector<Input> script;
  uint16_t key_code;
  uint16_t extended;
  int16_t click_column;  // 77: unchanged
  int16_t click_row;
  size_t script_left;
};

PRINT_CASE_AS_ITS_LABEL(WaitCase)

constexpr uint16_t HOT = EVENT_HOT_SPOT;
constexpr uint16_t EXCL = EVENT_HOT_SPOT | BIND_EXCLUSIVE;

const WaitCase wait_cases[] = {
    {"typed letter", HOT, 0, HOT, 0, {K('y')}, 'y', 0, 77, 77, 0},
    {"F1", HOT, 0, HOT, 0, {X(SCAN_F1)}, SCAN_F1, 1, 77, 77, 0},
    {"Shift F6 is not Y", HOT, 0, HOT, 0, {X(SCAN_SHIFT_F6)}, 89, 1, 77, 77, 0},
    {"click on a hot spot yields its key", HOT, 0, HOT, 0, {C(25, 10)}, 'Y', 0, 77, 77, 1},
    {"hot spot yielding Enter", HOT, 0, HOT, 0, {C(33, 10)}, KEY_ENTER, 0, 77, 77, 1},
    {"hot spot yielding an extended key", HOT, 0, HOT, 0, {C(39, 10)}, SCAN_F1, 1, 77, 77, 1},
    {"main frame close marker is Esc", HOT, 0, HOT, 0, {C(3, 1)}, KEY_ESC, 0, 77, 77, 1},
    {"another window's close marker is a click", HOT, 0, HOT, 0, {C(22, 8)}, KEY_MOUSE, 1, 0, -1,
     1},
    {"click off the hot spots waits on", HOT, 0, HOT, 0, {C(30, 12), K('q')}, 'q', 0, 77, 77, 0},
    {"plain click through a click mask", HOT, 0, HOT | EVENT_BUTTON, ACTION_LEFT_PRESSED,
     {C(30, 12)}, KEY_MOUSE, 1, 9, 4, 1},
    {"plain click on the main frame gives nothing", HOT | EVENT_BUTTON, ACTION_LEFT_PRESSED, HOT,
     0, {C(60, 20), K('k')}, 'k', 0, 77, 77, 0},
    // One report makes a silent main-frame event and, behind it, the key:
    // the wait must go on to the key without new input.
    {"silent event ahead of a key event", HOT | EVENT_BUTTON, ACTION_LEFT_PRESSED, HOT, 0,
     {C(25, 10)}, 'Y', 0, 77, 77, 1},
    {"release alone waits on", HOT, 0, HOT, 0, {R(25, 10), K('r')}, 'r', 0, 77, 77, 0},
    {"exclusive box shuts out the close marker", HOT, 0, EXCL, 0, {C(3, 1), K('e')}, 'e', 0, 77,
     77, 0},
    {"exclusive box answers", HOT, 0, EXCL, 0, {C(25, 10)}, 'Y', 0, 77, 77, 1},
};

class WaitKey : public InputTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitKey, Returns) {
  const WaitCase& c = GetParam();
  machine.set_mouse(true);
  for (const Input& in : c.script) {
    switch (in.kind) {
      case Input::key: machine.key(in.code); break;
      case Input::ext: machine.extended(in.code); break;
      case Input::click: machine.click(in.column, in.row); break;
      case Input::release: machine.release(in.column, in.row); break;
    }
  }
  const TestRunResult result = run([&] {
    set_up_mouse();
    const WindowHandle main_frame_window = show(main_frame);
    set_escape_window(main_frame_window);
    const WindowHandle box_window = show(box);
    ASSERT_EQ(bind(main_frame_window, c.main_mask, c.main_click_mask), 1);
    ASSERT_EQ(bind(box_window, c.box_mask, c.box_click_mask), 1);
    key_wait().key_result = {1234, 7, 77, 77};
    wait_key();
  });
  ASSERT_FALSE(result.script_exhausted);
  EXPECT_EQ(key_result().key_code, c.key_code);
  EXPECT_EQ(key_result().extended, c.extended);
  EXPECT_EQ(key_result().click_column, c.click_column);
  EXPECT_EQ(key_result().click_row, c.click_row);
  EXPECT_FALSE(key_wait().mouse_key_ready);
  EXPECT_EQ(machine.script_left(), c.script_left);
}

INSTANTIATE_TEST_SUITE_P(Table, WaitKey, ::testing::ValuesIn(wait_cases), CaseNames());

using KeyWait = InputTest;

TEST_F(KeyWait, WaitingKeyBeatsMouseReportOfTheSamePass) {
  machine.set_mouse(true);
  const TestRunResult result = run([&] {
    set_up_mouse();
    const WindowHandle box_window = show(box);
    ASSERT_EQ(bind(box_window, HOT), 1);
    // Both arrived before the wait: the click on Y and the typed x.
    report(MOUSE_LEFT_PRESSED, 1, 25, 10);
    push_key('x');
    wait_key();
    EXPECT_EQ(key_result().key_code, 'x');
    EXPECT_EQ(mouse_layer().driver_report.pending, 1);  // the report waits for the next call
    wait_key();
    EXPECT_EQ(key_result().key_code, 'Y');
    EXPECT_EQ(key_result().extended, 0);
  });
  EXPECT_FALSE(result.script_exhausted);
}

TEST_F(KeyWait, MouseKeyEndsTheWaitAndTheKeyComesNext) {
  machine.set_mouse(true);
  machine.key('x');
  const TestRunResult result = run([&] {
    set_up_mouse();
    const WindowHandle box_window = show(box);
    ASSERT_EQ(bind(box_window, HOT), 1);
    report(MOUSE_LEFT_PRESSED, 1, 25, 10);
    wait_key();
    EXPECT_EQ(key_result().key_code, 'Y');
    EXPECT_EQ(machine.script_left(), 1u);
    wait_key();
    EXPECT_EQ(key_result().key_code, 'x');
  });
  EXPECT_FALSE(result.script_exhausted);
}

TEST_F(KeyWait, WithoutMouseOnlyTheKeyboardCounts) {
  machine.set_mouse(true);
  machine.click(25, 10);
  machine.key('a');
  const TestRunResult result = run([&] {
    set_up_mouse();
    const WindowHandle box_window = show(box);
    ASSERT_EQ(bind(box_window, HOT), 1);
    set_key_client(nullptr);
    wait_key();
    EXPECT_EQ(key_result().key_code, 'a');
    EXPECT_EQ(mouse_layer().first_event, nullptr);  // the report was never collected
  });
  EXPECT_FALSE(result.script_exhausted);
}

TEST_F(KeyWait, FlushKeysDrainsTheKeyboardOnlyAndNeverBlocks) {
  machine.set_mouse(true);
  const TestRunResult result = run([&] {
    set_up_mouse();
    const WindowHandle box_window = show(box);
    ASSERT_EQ(bind(box_window, HOT), 1);
    report(MOUSE_LEFT_PRESSED, 1, 25, 10);
    collect_mouse_events();
    push_key('a');
    push_extended_key(SCAN_F1);
    push_key('b');
    key_wait().key_result = {'z', 1, 5, 6};
    flush_keys();
    EXPECT_TRUE(keyboard_buffer_empty());
    EXPECT_EQ(key_result().key_code, 0);
    EXPECT_EQ(key_result().extended, 0);
    EXPECT_EQ(key_result().click_column, 5);
    EXPECT_EQ(key_result().click_row, 6);
    EXPECT_NE(find_client_event(client), nullptr);
    flush_keys();  // nothing waiting: returns at once
  });
  EXPECT_FALSE(result.script_exhausted);
}

TEST_F(KeyWait, RunningOutOfInputEndsTheRun) {
  for (const bool mouse : {false, true}) {
    SCOPED_TRACE(mouse);
    reset_all();
    machine.set_mouse(mouse);
    if (mouse) machine.click(60, 20);  // a click that makes no key
    const TestRunResult result = run([&] {
      if (mouse) {
        set_up_mouse();
        const WindowHandle main_frame_window = show(main_frame);
        set_escape_window(main_frame_window);
        ASSERT_EQ(bind(main_frame_window, HOT | EVENT_BUTTON, ACTION_LEFT_PRESSED), 1);
      }
      wait_key();
      ADD_FAILURE() << "wait_key returned without input";
    });
    EXPECT_TRUE(result.script_exhausted);
  }
}

}  // namespace

namespace {

// A click on the escape window's close marker that is still queued when the
// window goes gives no Esc: the event's hot spot is no longer any window's,
// and its memory is not looked at (here it is taken at once by another
// marker-like hot spot, as the allocator hands freed memory out again).
TEST_F(KeyWait, CloseMarkerEventOfADestroyedWindowIsNoEsc) {
  machine.set_mouse(true);
  machine.key('k');
  std::unique_ptr<HotSpot> reused;
  const TestRunResult result = run([&] {
    set_up_mouse();
    const WindowHandle main_frame_window = show(main_frame);
    set_escape_window(main_frame_window);
    ASSERT_EQ(bind(main_frame_window, HOT), 1);
    report(MOUSE_LEFT_PRESSED, 1, 3, 1);
    collect_mouse_events();
    ASSERT_NE(find_client_event(client), nullptr);
    destroy_window(main_frame_window);
    reused = std::make_unique<HotSpot>(HotSpot{.key = HOT_SPOT_OWNED});
    wait_key();
  });
  ASSERT_FALSE(result.script_exhausted);
  EXPECT_EQ(key_result().key_code, 'k');
  EXPECT_EQ(find_client_event(client), nullptr) << "the stale event was consumed";
}

}  // namespace
