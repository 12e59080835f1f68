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
