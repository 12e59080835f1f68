// Inside the input layer: the state records behind its free functions. The
// layer's own files and its tests include this header; nothing above
// src/input/ does.
#pragma once

#include "input/input.h"

// The key wait loop's state, alive for the whole run.
struct KeyWait {
  // The last key, as wait_key, flush_keys and edit_line leave it.
  KeyResult key_result{};
  // Set by poll_mouse_key when it has put a mouse-made key into key_result;
  // false whenever wait_key returns.
  bool mouse_key_ready = false;
  // A mouse client is attached: wait_key polls the mouse layer too.
  bool mouse_present = false;
  // The client whose events wait_key turns into keys.
  MouseClient* client = nullptr;
  // The window whose close marker yields Esc.
  WindowHandle escape_window = NO_WINDOW;
};

KeyWait& key_wait();

// The mouse layer's state, alive for the whole run.
struct MouseLayer {
  // The one-report slot that mouse_event_handler fills and
  // collect_mouse_events empties; its pending word hands it over.
  DriverReport driver_report{};
  // The tick count of the last single press, for double clicks.
  uint32_t last_press_ticks = 0;
  // A single press has been noted in last_press_ticks. The tick count starts
  // again from 0 at midnight and last_press_ticks is 0 after a double click,
  // so the count alone cannot tell "no press" from "a press at tick 0": a
  // first press in the first ticks after midnight would otherwise pair with
  // nothing.
  bool press_noted = false;
  // The key word of the hot spot of the last single press (0xFFFF: none), so
  // that two presses on different spots make no double click.
  uint16_t last_press_key = 0xFFFF;
  // The three lists, oldest first, doubly linked through prev and next.
  MouseClient* first_client = nullptr;
  MouseClient* last_client = nullptr;
  WindowBinding* first_binding = nullptr;
  WindowBinding* last_binding = nullptr;
  MouseEvent* first_event = nullptr;
  MouseEvent* last_event = nullptr;
};

MouseLayer& mouse_layer();
