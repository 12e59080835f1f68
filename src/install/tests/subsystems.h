// Every subsystem's global state back to its values at program start, for the
// tests, fuzz targets and benchmarks that run the installer (or a part of it)
// many times in one process.
#pragma once

#include "install/install.h"
#include "platform/machine.h"

inline void reset_all_subsystems() {
  reset_window_manager();
  reset_input_layer();
  reset_installer_state();
  reset_templates();
  reset_autoexec_step();
  set_file_fault(FileOp::any, 0);
  clear_keyboard_buffer();
  reset_console();
}

// The screen-save window shown, then the installer's windows as the main
// sequence makes them (the main frame and title shown, the others created),
// without its texts: the stage on which the steps run.
inline void create_installer_windows() {
  screen_save_window = create_window(screen_save_template);
  activate_window(screen_save_window, 0);
  background_window = create_window(background_template);
  main_frame_window = create_window(main_frame_template);
  activate_window(main_frame_window, draw_flags);
  title_window = create_window(title_window_template);
  activate_window(title_window, draw_flags);
  message_window = create_window(message_window_template);
  input_bar_window = create_window(input_bar_template);
}
