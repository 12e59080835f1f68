// The key wait loop: every answer the installer reads passes through
// wait_key, which merges typed keys and keys made by mouse clicks on hot
// spots into the one installer-wide KeyResult.
#include "input/input.h"
#include "input/input_internal.h"
#include "platform/platform.h"
#include "window/window.h"

namespace {

KeyWait state;

// Whether the mouse layer still has something to turn into a key without new
// input: a report in the slot or a queued event of the attached client.
bool mouse_work_left() {
  return mouse_layer().driver_report.pending != 0 || find_client_event(state.client) != nullptr;
}

// Whether hot_spot is still part of the chain of the window's live record:
// an event can outlive the window it was made for.
bool hot_spot_of_window(const HotSpot* hot_spot, WindowHandle window) {
  const WindowRecord* record = window_record(window);
  if (record == nullptr || hot_spot == nullptr) return false;
  for (const HotSpot* h = record->hot_spots; h != nullptr; h = h->next)
    if (h == hot_spot) return true;
  return false;
}

// Turns at most one queued event of the key wait's client into a key.
void poll_mouse_key() {
  KeyResult& key_result = state.key_result;
  collect_mouse_events();
  MouseEvent* e = find_client_event(state.client);
  if (e == nullptr) return;

  if (e->window == state.escape_window) {
    // That window's only key is its close marker, which acts as Esc.
    if ((e->kinds & EVENT_HOT_SPOT) && hot_spot_of_window(e->hot_spot, e->window) &&
        e->hot_spot->key == HOT_SPOT_OWNED) {
      key_result.key_code = KEY_ESC;
      state.mouse_key_ready = true;
    }
  } else if (e->kinds & EVENT_KEY) {
    key_result.extended = e->key_extended;
    key_result.key_code = e->key_value;
    state.mouse_key_ready = true;
  } else if ((e->kinds & EVENT_BUTTON) && (e->actions & ACTION_LEFT_PRESSED)) {
    key_result.click_column = e->column;
    key_result.click_row = e->row;
    key_result.extended = 1;
    key_result.key_code = KEY_MOUSE;
    state.mouse_key_ready = true;
  }
  consume_event(e);
}

}  // namespace

KeyWait& key_wait() { return state; }

const KeyResult& key_result() { return state.key_result; }

void set_key_client(MouseClient* client) {
  state.client = client;
  state.mouse_present = client != nullptr;
}

void set_escape_window(WindowHandle window) { state.escape_window = window; }

void reset_input_layer() {
  reset_mouse_layer();
  state = KeyWait{};
}

void wait_key() {
  KeyResult& key_result = state.key_result;
  key_result.key_code = 0;
  key_result.extended = 0;
  if (state.mouse_present) mouse_cursor_on();
  for (;;) {
    if (state.mouse_key_ready) break;
    if (key_ready()) break;
    if (state.mouse_present) {
      poll_mouse_key();
      if (state.mouse_key_ready) continue;
      if (mouse_work_left()) continue;
    }
    // Nothing to do until the user types or clicks: sleep in the platform
    // instead of polling.
    wait_for_input();
  }
  if (state.mouse_present) mouse_cursor_off();
  if (!state.mouse_key_ready) {
    key_result.extended = 0;
    key_result.key_code = next_key();
    if (key_result.key_code == 0) {
      key_result.key_code = next_key();
      key_result.extended = 1;
    }
  }
  state.mouse_key_ready = false;
}

void flush_keys() {
  KeyResult& key_result = state.key_result;
  while (key_ready()) next_key();
  key_result.key_code = 0;
  key_result.extended = 0;
}

