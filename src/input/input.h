// Input: the key wait loop that merges keyboard and mouse into one key
// result, the mouse layer that turns driver reports into events for bound
// windows, and the single-line field editor.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "window/window.h"

struct MouseClient;

// ---------------------------------------------------------------------------
// Key wait loop

struct KeyResult {
  uint16_t key_code;
  uint16_t extended;
  int16_t click_column;
  int16_t click_row;
};

// The last key, as wait_key, flush_keys and edit_line left it.
const KeyResult& key_result();

// The mouse of the key wait loop: with a client, wait_key polls the mouse
// layer as well as the keyboard and turns that client's events into keys;
// null (as at start) reads the keyboard only.
void set_key_client(MouseClient* client);
// The window whose close marker acts as Esc in wait_key; NO_WINDOW (as at
// start) for none. Its other events give no key.
void set_escape_window(WindowHandle window);

// Waits for a typed key or a mouse-made key and leaves it in key_result. The
// keyboard is looked at first in every pass; a pass that finds nothing sleeps
// in wait_for_input instead of polling.
void wait_key();
// Discards typed-ahead keys without waiting; queued mouse events stay.
void flush_keys();

// Key codes (ordinary keys, extended 0).
inline constexpr uint16_t KEY_BACKSPACE = 8;
inline constexpr uint16_t KEY_TAB = 9;
inline constexpr uint16_t KEY_ENTER = 13;
inline constexpr uint16_t KEY_ESC = 27;
inline constexpr uint16_t KEY_MOUSE = 255;  // mouse-made, extended 1
// Scan codes (extended 1).
inline constexpr uint16_t SCAN_F1 = 59;
inline constexpr uint16_t SCAN_F2 = 60;
inline constexpr uint16_t SCAN_F3 = 61;
inline constexpr uint16_t SCAN_HOME = 71;
inline constexpr uint16_t SCAN_UP = 72;
inline constexpr uint16_t SCAN_PGUP = 73;
inline constexpr uint16_t SCAN_LEFT = 75;
inline constexpr uint16_t SCAN_RIGHT = 77;
inline constexpr uint16_t SCAN_END = 79;
inline constexpr uint16_t SCAN_DOWN = 80;
inline constexpr uint16_t SCAN_PGDN = 81;
inline constexpr uint16_t SCAN_INS = 82;
inline constexpr uint16_t SCAN_DEL = 83;
inline constexpr uint16_t SCAN_ALT_Q = 16;
inline constexpr uint16_t SCAN_ALT_I = 23;
inline constexpr uint16_t SCAN_ALT_D = 32;
inline constexpr uint16_t SCAN_ALT_C = 46;
inline constexpr uint16_t SCAN_SHIFT_F6 = 89;

// ---------------------------------------------------------------------------
// Mouse layer

// Event kinds.
inline constexpr uint16_t EVENT_MOVED = 0x0002;
inline constexpr uint16_t EVENT_BUTTON = 0x0004;
inline constexpr uint16_t EVENT_HOT_SPOT = 0x0008;
inline constexpr uint16_t EVENT_KEY = 0x0010;
inline constexpr uint16_t EVENT_ARROW = 0x0020;

// Binding request bits beside the event kinds.
inline constexpr uint16_t BIND_EXCLUSIVE = 0x4000;
inline constexpr uint16_t BIND_REMOVE = 0x8000;

// Action bits.
inline constexpr uint16_t ACTION_LEFT_PRESSED = 0x01;
inline constexpr uint16_t ACTION_LEFT_RELEASED = 0x02;
inline constexpr uint16_t ACTION_RIGHT_PRESSED = 0x04;
inline constexpr uint16_t ACTION_RIGHT_RELEASED = 0x08;
inline constexpr uint16_t ACTION_MIDDLE_PRESSED = 0x10;
inline constexpr uint16_t ACTION_MIDDLE_RELEASED = 0x20;
inline constexpr uint16_t ACTION_DOUBLE_CLICK = 0x40;

// Cursor keys made by the drag test (extended flag in the high byte).
inline constexpr uint16_t KEY_WORD_UP = 0x0148;
inline constexpr uint16_t KEY_WORD_DOWN = 0x0150;
inline constexpr uint16_t KEY_WORD_LEFT = 0x014B;
inline constexpr uint16_t KEY_WORD_RIGHT = 0x014D;

struct DriverReport {
  uint16_t conditions;
  uint16_t buttons;
  uint16_t pixel_x;
  uint16_t pixel_y;
  uint16_t horizontal_mickeys;
  uint16_t vertical_mickeys;
  volatile uint16_t pending;
};

struct MouseClient {
  MouseClient* prev;
  MouseClient* next;
  uint16_t mask;
  struct WindowBinding* exclusive;
};

struct WindowBinding {
  MouseClient* client;
  WindowBinding* prev;
  WindowBinding* next;
  WindowHandle window;
  uint16_t mask;
  uint16_t click_mask;
};

struct BindRequest {
  WindowHandle window = 0;
  uint16_t mask = 0;
  uint16_t click_mask = 0;
};

struct MouseEvent {
  MouseClient* client;
  MouseEvent* prev;
  MouseEvent* next;
  uint16_t kinds;
  uint16_t actions;
  const HotSpot* hot_spot;
  uint8_t key_extended;
  uint8_t key_value;
  int16_t column;
  int16_t row;
  uint16_t horizontal_mickeys;
  uint16_t vertical_mickeys;
  WindowHandle window;
  // minute, hour, hundredths, second: when the event was made. The installer
  // reads no event's time; it is part of the record for a client that orders
  // or times its events.
  uint8_t time[4];
};

// The most ticks between two presses of a double click.
inline constexpr uint32_t double_click_ticks = 7;

// The window bindings, oldest first.
const WindowBinding* first_binding();

void mouse_event_handler(uint16_t conditions, uint16_t buttons, uint16_t x, uint16_t y,
                         uint16_t horizontal_mickeys, uint16_t vertical_mickeys);
MouseClient* create_mouse_client(uint16_t mask);
void set_client_mask(uint16_t mask, MouseClient* client);
int bind_window(const BindRequest& request, MouseClient* client);
void collect_mouse_events();
MouseEvent* find_client_event(const MouseClient* client);
void consume_event(MouseEvent* event);

// Frees every client, binding and event and clears the report slot and the
// double-click state. For tests that run the layer more than once in a process.
void reset_mouse_layer();

// The whole input layer back to its state at program start: the mouse layer
// as reset_mouse_layer leaves it, no key, no mouse client, no escape window.
// For tests that run the layer more than once in a process.
void reset_input_layer();

// ---------------------------------------------------------------------------
// Line editor

// An EditField buffer: byte 0 the width, byte 1 spare, the NUL-terminated
// text from byte 2.
using EditField = uint8_t;

inline constexpr uint16_t EDIT_SHOW_TEXT = 0x01;
inline constexpr uint16_t EDIT_LIST = 0x02;
inline constexpr uint16_t EDIT_PRINTABLE = 0x04;
inline constexpr uint16_t EDIT_FILE_NAME = 0x08;
inline constexpr uint16_t EDIT_DIGITS = 0x10;
inline constexpr uint16_t EDIT_ANY_CHAR = 0x20;
inline constexpr uint16_t EDIT_FIELD_KEYS = 0x40;

// Colour modes of edit_line: where the field's colours come from (any other
// value than these two: the current colours), and whether the field is drawn
// again in the active window's frame colours when editing ends (not when bit
// 1, value 2, is set).
inline constexpr uint16_t EDIT_COLOURS_FIELD = 0;        // light cyan on black
inline constexpr uint16_t EDIT_COLOURS_FROM_SCREEN = 1;  // the text and cells under the field

// How edit_line edits a field.
struct EditOptions {
  // Blanks at the text's end are cut off when editing ends with a text.
  bool trim_blanks = false;
  // EDIT_ bits: which characters are accepted, whether the text is shown or
  // masked, which exit keys end editing.
  uint16_t options = 0;
  // The field's first column (c0), in the active window.
  int16_t column = 1;
  // One of the colour modes above.
  uint16_t colour_mode = EDIT_COLOURS_FIELD;
  // The first character typed at the field's start replaces the offered text.
  bool first_key_replaces = false;
};

// Edits the field on the cursor's row; returns the text, or null when
// editing ended with Esc (or the field has width 0). The buffer must hold the
// width + 3 bytes (or the offered text, when it is longer); nothing beyond
// them is written, and nothing outside the field's row.
char* edit_line(EditField* field, const EditOptions& options);
// The character to store for a file or path name, or 0 when it is refused.
uint16_t filter_filename_char(uint16_t ch);
// Reads count cells from the cursor along the row, shows them highlighted and,
// with store, copies their characters to text (a NUL cell as a blank). Returns
// the position just past the last character stored; stores no NUL.
char* read_screen_field(uint16_t count, char* text, bool store);
