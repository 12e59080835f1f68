// Every layer's state back to its values at program start, for the tests,
// fuzz targets and benchmarks that run the installer (or a part of it) many
// times in one process. The installer's own state needs no reset: each run
// starts from a new Installer.
#pragma once

#include "install/install.h"
#include "platform/testing/test_machine.h"

// The parts of the machine that a run leaves changed (the screen, typed-ahead
// keys, a fault set up), as a fresh test machine has them; the drives and
// files stay, for the next run on them.
inline void reset_machine_between_runs() {
  set_file_fault(FileOp::any, 0);
  clear_keyboard_buffer();
  reset_console();
}

// The two upper layers' one reset each, and the machine between runs.
inline void reset_all_subsystems() {
  reset_window_manager();
  reset_input_layer();
  reset_machine_between_runs();
}

// Inside a run: what the main sequence has set up before its steps begin,
// through the program's own set-up: the screen-save window shown, the mouse
// (when the machine has one) and the installer's windows, the main frame
// bound.
inline void set_up_installer(Installer& installer) {
  installer.screen_save_window = create_window(screen_save_template);
  activate_window(installer.screen_save_window, 0);
  set_up_mouse(installer);
  create_installer_windows(installer);
}
