// The mouse layer: driver reports against bound windows and the events they
// make; the report slot; exclusive bindings and removal; double clicks.
#include <cctype>

#include "input/tests/input_test_support.h"
#include "platform/testing/table_cases.h"

namespace {

// Window A: framed (client columns 12-28, rows 6-11) with a close marker.
// Its hot spots, in chain order behind the close marker:
//   a_yes    columns 13-17 of row 7, key Y
//   a_no     columns 20-24 of row 7, key N
//   a_z      columns 15-19 of row 7, key Z (behind a_yes where they overlap)
//   a_shared columns 22-24 of row 10, key A (B has a hot spot there too)
//   a_plain  columns 12-15 of row 11, without HOT_SPOT_KEY
HotSpot a_plain{0, 5, 4, 1, 0, 1, 0x0042, nullptr};
HotSpot a_shared{10, 4, 3, 1, HOT_SPOT_KEY, 1, 'A', &a_plain};
HotSpot a_z{3, 1, 5, 1, HOT_SPOT_KEY, 1, 'Z', &a_shared};
HotSpot a_no{8, 1, 5, 1, HOT_SPOT_KEY, 1, 'N', &a_z};
HotSpot a_yes{1, 1, 5, 1, HOT_SPOT_KEY, 1, 'Y', &a_no};
const WindowTemplate a_template{nullptr, 0, 10, 30, 5, 12, 15, 1, 7, 1, 1,
                                FLAG_CLOSE_MARKER, 0, &a_yes};

// Window B: frameless, client = outer rectangle, columns 20-40, rows 8-15;
// b_shared covers columns 23-25 of row 10.
HotSpot b_shared{3, 2, 3, 1, HOT_SPOT_KEY, 1, 'B', nullptr};
const WindowTemplate b_template{nullptr, 0, 20, 40, 8, 15, 15, 4, 7, 4, 0, 0, 0, &b_shared};

// Window C: frameless, columns 50-70, rows 15-20; c_spot covers columns 50-54
// of row 15.
HotSpot c_spot{0, 0, 5, 1, HOT_SPOT_KEY, 1, 'C', nullptr};
const WindowTemplate c_template{nullptr, 0, 50, 70, 15, 20, 15, 2, 7, 2, 0, 0, 0, &c_spot};

// The whole screen as one hot spot.
HotSpot full_spot{0, 0, 80, 25, HOT_SPOT_KEY, 1, 'F', nullptr};
const WindowTemplate full_template{nullptr, 0, 1, 80, 1, 25, 7, 0, 7, 0, 0, 0, 0, &full_spot};

enum Win { A, B };

struct Bind {
  Win window;
  uint16_t mask;
  uint16_t click_mask;
};

struct Expected {
  Win window;
  uint16_t kinds;
  uint16_t actions;
  const HotSpot* hot_spot;  // null: none, unless close_marker
  bool close_marker;
  uint8_t key_extended;
  uint8_t key_value;
  int16_t column;
  int16_t row;
};

struct ReportCase {
  const char* name;
  std::vector<Bind> binds;
  uint16_t client_mask;
  uint16_t conditions;
  uint16_t buttons;
  int column;
  int row;
  uint16_t horizontal;
  uint16_t vertical;
  std::vector<Expected> events;
};

PRINT_CASE_AS_ITS_LABEL(ReportCase)

constexpr uint16_t PRESS = MOUSE_LEFT_PRESSED;
constexpr uint16_t MOVE = MOUSE_MOVED;
constexpr uint16_t RELEASE = MOUSE_LEFT_RELEASED;
constexpr uint16_t HOT = EVENT_HOT_SPOT;
constexpr uint16_t BTN = EVENT_BUTTON;
constexpr uint16_t KEY = EVENT_KEY;
constexpr uint16_t ARROWS = EVENT_MOVED | EVENT_ARROW;
constexpr uint16_t CLICK = ACTION_LEFT_PRESSED;

// Drags compare with the text cursor, which stands at column 5, row 3 of A's
// client area (screen column 16, row 8).
const std::vector<ReportCase> report_cases = {
    // Hot-spot test, the installer's bindings: mask 8, click mask 0.
    {"hot spot with a key", {{A, HOT, 0}}, 2, PRESS, 1, 13, 7, 0, 0,
     {{A, HOT | BTN | KEY, CLICK, &a_yes, false, 0, 'Y', 1, 1}}},
    {"first hot spot of the chain wins", {{A, HOT, 0}}, 2, PRESS, 1, 16, 7, 0, 0,
     {{A, HOT | BTN | KEY, CLICK, &a_yes, false, 0, 'Y', 4, 1}}},
    {"later hot spot where the first does not reach", {{A, HOT, 0}}, 2, PRESS, 1, 19, 7, 0, 0,
     {{A, HOT | BTN | KEY, CLICK, &a_z, false, 0, 'Z', 7, 1}}},
    {"close marker on the top line", {{A, HOT, 0}}, 2, PRESS, 1, 12, 5, 0, 0,
     {{A, HOT | BTN, CLICK, nullptr, true, 0, 0, 0, -1}}},
    {"client area off the hot spots", {{A, HOT, 0}}, 2, PRESS, 1, 25, 9, 0, 0, {}},
    {"outside every window", {{A, HOT, 0}, {B, HOT, 0}}, 2, PRESS, 1, 5, 20, 0, 0, {}},
    {"overlapping windows, binding order", {{A, HOT, 0}, {B, HOT, 0}}, 2, PRESS, 1, 23, 10, 0, 0,
     {{A, HOT | BTN | KEY, CLICK, &a_shared, false, 0, 'A', 11, 4},
      {B, HOT | BTN | KEY, CLICK, &b_shared, false, 0, 'B', 3, 2}}},
    {"overlapping windows, other binding order", {{B, HOT, 0}, {A, HOT, 0}}, 2, PRESS, 1, 24, 10,
     0, 0,
     {{B, HOT | BTN | KEY, CLICK, &b_shared, false, 0, 'B', 4, 2},
      {A, HOT | BTN | KEY, CLICK, &a_shared, false, 0, 'A', 12, 4}}},
    {"overlap where only one window has a hot spot", {{A, HOT, 0}, {B, HOT, 0}}, 2, PRESS, 1, 22,
     10, 0, 0, {{A, HOT | BTN | KEY, CLICK, &a_shared, false, 0, 'A', 10, 4}}},
    {"overlap where neither window has a hot spot", {{A, HOT, 0}, {B, HOT, 0}}, 2, PRESS, 1, 27,
     10, 0, 0, {}},
    {"window bound twice", {{A, HOT, 0}, {A, HOT, 0}}, 2, PRESS, 1, 13, 7, 0, 0,
     {{A, HOT | BTN | KEY, CLICK, &a_yes, false, 0, 'Y', 1, 1},
      {A, HOT | BTN | KEY, CLICK, &a_yes, false, 0, 'Y', 1, 1}}},
    {"hot spot without a key", {{A, HOT, 0}}, 2, PRESS, 1, 14, 11, 0, 0,
     {{A, HOT | BTN, CLICK, &a_plain, false, 0, 0, 2, 5}}},
    {"client mask without the condition", {{A, HOT, 0}}, 0, PRESS, 1, 13, 7, 0, 0, {}},
    {"binding without the report's kinds", {{A, EVENT_MOVED, 0}}, 2, PRESS, 1, 13, 7, 0, 0, {}},
    // Left release alone: not in the client's mask 2; with mask 6 its kinds
    // (button only) are not in the binding's mask 8.
    {"release alone, client mask 2", {{A, HOT, 0}}, 2, RELEASE, 0, 13, 7, 0, 0, {}},
    {"release alone, binding mask 8", {{A, HOT, 0}}, 6, RELEASE, 0, 13, 7, 0, 0, {}},
    // Click test: bindings with a click mask.
    {"click mask, client area", {{A, HOT | BTN, CLICK}}, 2, PRESS, 1, 25, 9, 0, 0,
     {{A, BTN, CLICK, nullptr, false, 0, 0, 14, 4}}},
    {"click mask, hot spot first", {{A, HOT | BTN, CLICK}}, 2, PRESS, 1, 13, 7, 0, 0,
     {{A, HOT | BTN | KEY, CLICK, &a_yes, false, 0, 'Y', 1, 1}}},
    {"click mask, right frame counts", {{A, HOT | BTN, CLICK}}, 2, PRESS, 1, 30, 12, 0, 0,
     {{A, BTN, CLICK, nullptr, false, 0, 0, 19, 7}}},
    {"click mask, left frame does not", {{A, HOT | BTN, CLICK}}, 2, PRESS, 1, 11, 9, 0, 0, {}},
    {"click mask, top line does not", {{A, HOT | BTN, CLICK}}, 2, PRESS, 1, 20, 5, 0, 0, {}},
    {"click mask for releases", {{A, BTN, ACTION_LEFT_RELEASED}}, 6, RELEASE, 0, 25, 9, 0, 0,
     {{A, BTN, ACTION_LEFT_RELEASED, nullptr, false, 0, 0, 14, 4}}},
    {"click mask not matching the action", {{A, BTN, ACTION_LEFT_RELEASED}}, 2, PRESS, 1, 25, 9,
     0, 0, {}},
    // Drag test: movement with a button down, against the text cursor.
    {"drag above the cursor", {{A, EVENT_ARROW, 1}}, 3, MOVE, 1, 16, 7, 8, 0,
     {{A, ARROWS, 0, nullptr, false, 1, SCAN_UP, 5, 2}}},
    {"drag below the cursor", {{A, EVENT_ARROW, 1}}, 3, MOVE, 1, 14, 10, 0, 8,
     {{A, ARROWS, 0, nullptr, false, 1, SCAN_DOWN, 3, 5}}},
    {"drag right of the cursor", {{A, EVENT_ARROW, 1}}, 3, MOVE, 1, 20, 8, 4, 0,
     {{A, ARROWS, 0, nullptr, false, 1, SCAN_RIGHT, 9, 3}}},
    {"drag left of the cursor, moving left", {{A, EVENT_ARROW, 1}}, 3, MOVE, 1, 13, 8, 0xFFF8, 0,
     {{A, ARROWS, 0, nullptr, false, 1, SCAN_LEFT, 2, 3}}},
    {"drag onto the left frame", {{A, EVENT_ARROW, 1}}, 3, MOVE, 1, 11, 8, 0xFFF8, 0,
     {{A, ARROWS, 0, nullptr, false, 1, SCAN_LEFT, 0, 3}}},
    {"drag on the cursor", {{A, EVENT_ARROW, 1}}, 3, MOVE, 1, 16, 8, 4, 0, {}},
    {"drag past the client area", {{A, EVENT_ARROW, 1}}, 3, MOVE, 1, 30, 8, 4, 0, {}},
    {"movement without the button", {{A, EVENT_ARROW, 1}}, 3, MOVE, 0, 16, 7, 8, 0, {}},
    {"movement under one cell is dropped", {{A, EVENT_ARROW, 1}}, 3, MOVE, 1, 16, 7, 3, 7, {}},
    // A press that comes with a small movement is a click, not motion noise.
    {"press with a small movement", {{A, HOT | EVENT_ARROW, 0}}, 3, PRESS | MOVE, 1, 14, 11, 1, 1,
     {{A, HOT | BTN | ARROWS, CLICK, &a_plain, false, 0, 0, 2, 5}}},
};

class MouseReports : public InputTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(MouseReports, MakeTheseEvents) {
  const ReportCase& c = GetParam();
  machine.set_mouse(true);
  run([&] {
    ASSERT_NE(mouse_detect(), 0);
    const WindowHandle b = show(b_template);
    const WindowHandle a = show(a_template);
    move_cursor(5, 3);
    const WindowHandle handles[] = {a, b};
    MouseClient* client = create_mouse_client(c.client_mask);
    for (const Bind& bind_case : c.binds)
      ASSERT_EQ(bind(handles[bind_case.window], bind_case.mask, bind_case.click_mask, client), 1);

    report(c.conditions, c.buttons, c.column, c.row, c.horizontal, c.vertical);
    collect_mouse_events();
    EXPECT_EQ(mouse_layer().driver_report.pending, 0);

    const std::vector<MouseEvent> events = take_events(client);
    ASSERT_EQ(events.size(), c.events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      const MouseEvent& e = events[i];
      const Expected& x = c.events[i];
      const WindowHandle window = handles[x.window];
      EXPECT_EQ(e.window, window);
      EXPECT_EQ(e.client, client);
      EXPECT_EQ(e.kinds, x.kinds);
      EXPECT_EQ(e.actions, x.actions);
      const HotSpot* spot = x.close_marker ? window_record(window)->hot_spots : x.hot_spot;
      EXPECT_EQ(e.hot_spot, spot);
      if (x.close_marker) {
        EXPECT_EQ(spot->key, HOT_SPOT_OWNED);
      }
      EXPECT_EQ(e.key_extended, x.key_extended);
      EXPECT_EQ(e.key_value, x.key_value);
      EXPECT_EQ(e.column, x.column);
      EXPECT_EQ(e.row, x.row);
      EXPECT_EQ(e.horizontal_mickeys, c.horizontal);
      EXPECT_EQ(e.vertical_mickeys, c.vertical);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Table, MouseReports, ::testing::ValuesIn(report_cases), CaseNames());

using MouseLayer = InputTest;

TEST_F(MouseLayer, PixelsBecomeCellsAndEventsCarryTheTime) {
  machine.set_mouse(true);
  run([&] {
    ASSERT_NE(mouse_detect(), 0);
    const WindowHandle full = show(full_template);
    MouseClient* client = create_mouse_client(2);
    ASSERT_EQ(bind(full, HOT, 0, client), 1);
    machine.set_clock_ms(((10 * 60 + 11) * 60 + 12) * 1000 + 345);

    struct {
      uint16_t x, y;
      int16_t column, row;  // 0-based: the full window's client area is the screen
    } const cases[] = {{0, 0, 0, 0}, {7, 7, 0, 0}, {8, 8, 1, 1}, {639, 199, 79, 24}};
    for (const auto& c : cases) {
      mouse_event_handler(PRESS, 1, c.x, c.y, 0, 0);
      collect_mouse_events();
      const std::vector<MouseEvent> events = take_events(client);
      ASSERT_EQ(events.size(), 1u) << c.x << "," << c.y;
      EXPECT_EQ(events[0].column, c.column);
      EXPECT_EQ(events[0].row, c.row);
      // minute, hour, hundredths, second
      EXPECT_EQ(events[0].time[0], 11);
      EXPECT_EQ(events[0].time[1], 10);
      EXPECT_EQ(events[0].time[2], 34);
      EXPECT_EQ(events[0].time[3], 12);
    }
  });
}

TEST_F(MouseLayer, SlotKeepsOneReportUntilCollected) {
  machine.set_mouse(true);
  run([&] {
    ASSERT_NE(mouse_detect(), 0);
    const WindowHandle a = show(a_template);
    MouseClient* client = create_mouse_client(2);

    // No binding yet: the report is collected and thrown away.
    report(PRESS, 1, 13, 7);
    EXPECT_EQ(mouse_layer().driver_report.pending, 1);
    collect_mouse_events();
    EXPECT_EQ(mouse_layer().driver_report.pending, 0);
    EXPECT_EQ(mouse_layer().first_event, nullptr);

    ASSERT_EQ(bind(a, HOT, 0, client), 1);
    report(PRESS, 1, 13, 7);  // Y
    report(PRESS, 1, 20, 7);  // N, lost: the slot is full
    EXPECT_EQ(mouse_layer().driver_report.pixel_x, px(13));
    collect_mouse_events();
    collect_mouse_events();  // nothing pending: no second event
    report(PRESS, 1, 20, 7);  // N, taken now
    collect_mouse_events();

    const std::vector<MouseEvent> events = take_events(client);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key_value, 'Y');
    EXPECT_EQ(events[1].key_value, 'N');
    EXPECT_EQ(mouse_layer().first_event, nullptr);
    EXPECT_EQ(mouse_layer().last_event, nullptr);
  });
}

TEST_F(MouseLayer, OnlyShownWindowsInTheTableTakePart) {
  machine.set_mouse(true);
  run([&] {
    ASSERT_NE(mouse_detect(), 0);
    MouseClient* client = create_mouse_client(2);
    const WindowHandle never_shown = create_window(a_template);
    ASSERT_EQ(bind(never_shown, HOT, 0, client), 1);
    const WindowHandle gone = show(c_template);
    ASSERT_EQ(bind(gone, HOT, 0, client), 1);
    destroy_window(gone);
    ASSERT_EQ(bind(0, HOT, 0, client), 1);

    report(PRESS, 1, 13, 7);
    collect_mouse_events();
    report(PRESS, 1, 50, 15);
    collect_mouse_events();
    EXPECT_EQ(mouse_layer().first_event, nullptr);

    // Activation makes the never-shown window hit-testable.
    activate_window(never_shown, 0);
    report(PRESS, 1, 13, 7);
    collect_mouse_events();
    EXPECT_EQ(take_events(client).size(), 1u);
  });
}

TEST_F(MouseLayer, QueueServesEachClientOldestFirst) {
  machine.set_mouse(true);
  run([&] {
    ASSERT_NE(mouse_detect(), 0);
    const WindowHandle b = show(b_template);
    const WindowHandle a = show(a_template);
    MouseClient* first = create_mouse_client(2);
    MouseClient* second = create_mouse_client(2);
    EXPECT_EQ(mouse_layer().first_client, first);
    EXPECT_EQ(mouse_layer().last_client, second);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->prev, first);
    ASSERT_EQ(bind(a, HOT, 0, first), 1);
    ASSERT_EQ(bind(b, HOT, 0, second), 1);

    report(PRESS, 1, 23, 10);  // both windows
    collect_mouse_events();
    report(PRESS, 1, 13, 7);  // A only
    collect_mouse_events();

    MouseEvent* e = find_client_event(second);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key_value, 'B');
    consume_event(e);
    EXPECT_EQ(find_client_event(second), nullptr);

    // Consuming an event that is not queued changes nothing.
    MouseEvent stray{};
    consume_event(&stray);
    consume_event(nullptr);

    const std::vector<MouseEvent> events = take_events(first);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key_value, 'A');
    EXPECT_EQ(events[1].key_value, 'Y');
    EXPECT_EQ(find_client_event(nullptr), nullptr);
  });
}

TEST_F(MouseLayer, ExclusiveBindingShutsOutTheClientsOtherWindows) {
  machine.set_mouse(true);
  run([&] {
    ASSERT_NE(mouse_detect(), 0);
    const WindowHandle a = show(a_template);
    const WindowHandle b = show(b_template);
    const WindowHandle c = show(c_template);
    MouseClient* client = create_mouse_client(2);
    MouseClient* other = create_mouse_client(2);
    ASSERT_EQ(bind(a, HOT, 0, client), 1);
    ASSERT_EQ(bind(a, HOT, 0, other), 1);  // another client's binding of A

    auto keys_after_click = [&](int column, int row, MouseClient* who) {
      report(PRESS, 1, column, row);
      collect_mouse_events();
      std::string keys;
      for (const MouseEvent& e : take_events(who)) keys += static_cast<char>(e.key_value);
      take_events(client);
      take_events(other);
      return keys;
    };

    ASSERT_EQ(bind(b, HOT | BIND_EXCLUSIVE, 0, client), 1);
    EXPECT_EQ(client->exclusive, mouse_layer().last_binding);
    EXPECT_EQ(keys_after_click(13, 7, client), "");  // A is shut out
    EXPECT_EQ(keys_after_click(12, 5, client), "");  // so is its close marker
    EXPECT_EQ(keys_after_click(13, 7, other), "Y");  // but not for the other client
    EXPECT_EQ(keys_after_click(23, 10, client), "B");

    // A new exclusive binding removes the old one's window binding.
    ASSERT_EQ(bind(c, HOT | BIND_EXCLUSIVE, 0, client), 1);
    EXPECT_EQ(keys_after_click(23, 10, client), "");
    EXPECT_EQ(keys_after_click(50, 15, client), "C");
    EXPECT_EQ(bind(b, BIND_REMOVE, 0, client), 0);  // B's binding is gone

    // Removing the exclusive binding lets the others work again.
    ASSERT_EQ(bind(c, BIND_REMOVE, 0, client), 1);
    EXPECT_EQ(client->exclusive, nullptr);
    EXPECT_EQ(keys_after_click(13, 7, client), "Y");
    EXPECT_EQ(keys_after_click(50, 15, client), "");
  });
}

TEST_F(MouseLayer, RemovalTakesTheOldestBindingOfAnyClient) {
  machine.set_mouse(true);
  run([&] {
    ASSERT_NE(mouse_detect(), 0);
    const WindowHandle a = show(a_template);
    const WindowHandle b = show(b_template);
    MouseClient* client = create_mouse_client(2);
    MouseClient* other = create_mouse_client(2);

    EXPECT_EQ(bind(a, BIND_REMOVE, 0, client), 0);  // nothing to remove
    ASSERT_EQ(bind(a, HOT, 0, other), 1);
    ASSERT_EQ(bind(a, HOT, 0, client), 1);
    ASSERT_EQ(bind(b, HOT, 0, client), 1);
    WindowBinding* a_of_client = mouse_layer().first_binding->next;

    // The oldest binding of A is the other client's.
    ASSERT_EQ(bind(a, BIND_REMOVE, 0, client), 1);
    EXPECT_EQ(mouse_layer().first_binding, a_of_client);
    EXPECT_EQ(mouse_layer().first_binding->prev, nullptr);
    report(PRESS, 1, 13, 7);
    collect_mouse_events();
    EXPECT_EQ(find_client_event(other), nullptr);
    EXPECT_EQ(take_events(client).size(), 1u);

    // Removing from the middle and the end keeps the chain's ends right.
    ASSERT_EQ(bind(b, BIND_REMOVE, 0, client), 1);
    EXPECT_EQ(mouse_layer().last_binding, a_of_client);
    ASSERT_EQ(bind(a, BIND_REMOVE, 0, client), 1);
    EXPECT_EQ(mouse_layer().first_binding, nullptr);
    EXPECT_EQ(mouse_layer().last_binding, nullptr);
    EXPECT_EQ(bind(a, HOT, 0, nullptr), 0);  // a binding needs a client
  });
}

TEST_F(MouseLayer, RemovingAnotherClientsExclusiveBindingReleasesIt) {
  machine.set_mouse(true);
  run([&] {
    ASSERT_NE(mouse_detect(), 0);
    const WindowHandle a = show(a_template);
    const WindowHandle b = show(b_template);
    MouseClient* client = create_mouse_client(2);
    MouseClient* other = create_mouse_client(2);
    ASSERT_EQ(bind(a, HOT, 0, client), 1);
    ASSERT_EQ(bind(b, HOT | BIND_EXCLUSIVE, 0, client), 1);

    // The other client's removal request for B takes the client's exclusive
    // binding away; the client must not keep a reference to the freed record.
    ASSERT_EQ(bind(b, BIND_REMOVE, 0, other), 1);
    EXPECT_EQ(client->exclusive, nullptr);
    report(PRESS, 1, 13, 7);
    collect_mouse_events();
    EXPECT_EQ(take_events(client).size(), 1u);
  });
}

// Presses on screen cells at given BIOS tick counts.
struct Press {
  int column;
  int row;
  uint32_t tick;
};

struct DoubleClickCase {
  const char* name;
  std::vector<Press> presses;
  std::vector<bool> doubles;  // the double-click bit of each event, press by press
  std::vector<Win> bound = {A};  // the bindings, oldest first
};

constexpr uint32_t T = 655000;           // about 10:00 in ticks
constexpr uint32_t LAST_TICK = 1573039;  // the last tick before midnight

const DoubleClickCase double_click_cases[] = {
    {"seven ticks apart", {{13, 7, T}, {13, 7, T + 7}}, {false, true}},
    {"eight ticks apart", {{13, 7, T}, {13, 7, T + 8}}, {false, false}},
    {"third press is single", {{13, 7, T}, {13, 7, T + 2}, {13, 7, T + 4}}, {false, true, false}},
    {"fourth press doubles again",
     {{13, 7, T}, {13, 7, T + 2}, {13, 7, T + 4}, {13, 7, T + 6}},
     {false, true, false, true}},
    {"different hot spots", {{13, 7, T}, {20, 7, T + 2}, {20, 7, T + 4}}, {false, false, false}},
    {"close marker twice", {{12, 5, T}, {12, 5, T + 3}}, {false, true}},
    {"across midnight", {{13, 7, LAST_TICK - 1}, {13, 7, 1}}, {false, false}},
    // The close marker's key word equals the "no press" key, so only the tick
    // bookkeeping keeps a lone press from counting as the second of a pair.
    {"first press just after midnight", {{12, 5, 3}}, {false}},
    {"double just after midnight", {{13, 7, 2}, {13, 7, 5}}, {false, true}},
    // The bookkeeping is shared by all bindings of one report: the first
    // binding completes the double click, so the second one's hot spot no
    // longer matches and its event is a single press.
    {"window bound twice", {{13, 7, T}, {13, 7, T + 3}}, {false, false, true, false}, {A, A}},
    // A's key differs from the one noted last (B's), which takes the bit off
    // the report for B's event too.
    {"overlapping windows", {{23, 10, T}, {23, 10, T + 3}}, {false, false, false, false}, {A, B}},
};

uint32_t ms_for_tick(uint32_t tick) {
  // The smallest time of day whose BIOS count is tick (1193180 Hz / 65536).
  return static_cast<uint32_t>((uint64_t{tick} * 65'536'000 + 1'193'179) / 1'193'180);
}

TEST_F(MouseLayer, DoubleClicksByTicks) {
  machine.set_mouse(true);
  for (const DoubleClickCase& c : double_click_cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    run([&] {
      ASSERT_NE(mouse_detect(), 0);
      const WindowHandle b = show(b_template);
      const WindowHandle a = show(a_template);
      const WindowHandle handles[] = {a, b};
      MouseClient* client = create_mouse_client(2);
      for (const Win w : c.bound) ASSERT_EQ(bind(handles[w], HOT, 0, client), 1);
      const size_t per_press = c.bound.size();
      ASSERT_EQ(c.doubles.size(), c.presses.size() * per_press);
      for (size_t i = 0; i < c.presses.size(); ++i) {
        const Press& p = c.presses[i];
        machine.set_clock_ms(ms_for_tick(p.tick));
        ASSERT_EQ(timer_ticks(), p.tick);
        report(PRESS, 1, p.column, p.row);
        collect_mouse_events();
        const std::vector<MouseEvent> events = take_events(client);
        ASSERT_EQ(events.size(), per_press) << "press " << i;
        for (size_t j = 0; j < per_press; ++j) {
          EXPECT_EQ((events[j].actions & ACTION_DOUBLE_CLICK) != 0, c.doubles[i * per_press + j])
              << "press " << i << ", event " << j;
          EXPECT_EQ(events[j].actions & ACTION_LEFT_PRESSED, ACTION_LEFT_PRESSED);
        }
      }
    });
  }
}

}  // namespace

namespace {

// A report without a press that makes an event (here a release through a
// click mask) ends the pairing: the next press on the same spot, within the
// double-click time, is a single press.
TEST_F(MouseLayer, AnEventWithoutAPressForgetsTheLastPress) {
  machine.set_mouse(true);
  run([&] {
    ASSERT_NE(mouse_detect(), 0);
    const WindowHandle a = show(a_template);
    MouseClient* client = create_mouse_client(PRESS | RELEASE);
    ASSERT_EQ(bind(a, HOT | EVENT_BUTTON, ACTION_LEFT_RELEASED, client), 1);
    machine.set_clock_ms(ms_for_tick(100));
    report(PRESS, 1, 13, 7);
    collect_mouse_events();
    report(RELEASE, 0, 13, 7);
    collect_mouse_events();
    machine.set_clock_ms(ms_for_tick(102));
    report(PRESS, 1, 13, 7);
    collect_mouse_events();
    const std::vector<MouseEvent> events = take_events(client);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].actions & ACTION_LEFT_RELEASED, ACTION_LEFT_RELEASED);
    EXPECT_EQ(events[2].actions & ACTION_DOUBLE_CLICK, 0) << "paired across the release";
  });
}

// The drag test's bounds on window A, whose client columns are 12 to 28: the
// right bound is the client area's last column exactly; on the left the
// column just before the client area still counts (its position 0).
TEST_F(MouseLayer, DragBoundsAreExactToTheColumn) {
  machine.set_mouse(true);
  struct {
    int column;
    bool key;
    uint16_t key_word;
  } const cases[] = {{28, true, KEY_WORD_RIGHT}, {29, false, 0}, {30, false, 0},
                     {11, true, KEY_WORD_LEFT},  {10, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    reset_all();
    run([&] {
      ASSERT_NE(mouse_detect(), 0);
      const WindowHandle a = show(a_template);
      MouseClient* client = create_mouse_client(MOVE);
      ASSERT_EQ(bind(a, ARROWS, 1, client), 1);
      move_cursor(2, 1);
      report(MOVE, 1, c.column, 6, 8, 0);
      collect_mouse_events();
      const std::vector<MouseEvent> events = take_events(client);
      ASSERT_EQ(events.size(), c.key ? 1u : 0u);
      if (c.key) {
        EXPECT_EQ(events[0].key_extended << 8 | events[0].key_value, c.key_word);
      }
    });
  }
}

}  // namespace
