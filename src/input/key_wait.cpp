// The key wait loop: every answer the installer reads passes through
// wait_key, which merges typed keys and keys made by mouse clicks on hot
// spots into the one installer-wide KeyResult.
#include "input/input.h"
#include "install/install.h"
#include "platform/platform.h"
#include "window/window.h"

KeyResult key_result{};
uint16_t mouse_key_ready = 0;

namespace {

// Whether the mouse layer still has something to turn into a key without new
// input: a report in the slot or a queued event of the installer's client.
bool mouse_work_left() {
  return driver_report.pending != 0 || find_client_event(installer_client) != nullptr;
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

}  // namespace

void wait_key() {
  key_result.key_code = 0;
  key_result.extended = 0;
  if (mouse_present) mouse_cursor_on();
  for (;;) {
    if (mouse_key_ready) break;
    if (key_ready()) break;
    if (mouse_present) {
      poll_mouse_key();
      if (mouse_key_ready) continue;
      if (mouse_work_left()) continue;
    }
    // Nothing to do until the user types or clicks: sleep in the platform
    // instead of polling.
    wait_for_input();
  }
  if (mouse_present) mouse_cursor_off();
  if (!mouse_key_ready) {
    key_result.extended = 0;
    key_result.key_code = next_key();
    if (key_result.key_code == 0) {
      key_result.key_code = next_key();
      key_result.extended = 1;
    }
  }
  mouse_key_ready = 0;
}

void flush_keys() {
  while (key_ready()) next_key();
  key_result.key_code = 0;
  key_result.extended = 0;
}

void poll_mouse_key() {
  collect_mouse_events();
  MouseEvent* e = find_client_event(installer_client);
  if (e == nullptr) return;

  if (e->window == main_frame_window) {
    // The main frame window's only key is its close marker, which acts as Esc.
    if ((e->kinds & EVENT_HOT_SPOT) && hot_spot_of_window(e->hot_spot, e->window) &&
        e->hot_spot->key == HOT_SPOT_OWNED) {
      key_result.key_code = KEY_ESC;
      mouse_key_ready = 1;
    }
  } else if (e->kinds & EVENT_KEY) {
    key_result.extended = e->key_extended;
    key_result.key_code = e->key_value;
    mouse_key_ready = 1;
  } else if ((e->kinds & EVENT_BUTTON) && (e->actions & ACTION_LEFT_PRESSED)) {
    key_result.click_column = e->column;
    key_result.click_row = e->row;
    key_result.extended = 1;
    key_result.key_code = KEY_MOUSE;
    mouse_key_ready = 1;
  }
  consume_event(e);
}
