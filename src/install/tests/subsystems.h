// Every subsystem's global state back to its values at program start, for the
// tests, fuzz targets and benchmarks that run the installer (or a part of it)
// many times in one process.
#pragma once

#include "install/install.h"
#include "platform/machine.h"

inline void reset_all_subsystems() {
  reset_window_manager();
  reset_mouse_layer();
  reset_installer_state();
  reset_templates();
  reset_autoexec_step();
  key_result = KeyResult{};
  mouse_key_ready = 0;
  set_file_fault(FileOp::any, 0);
  clear_keyboard_buffer();
  reset_console();
}
