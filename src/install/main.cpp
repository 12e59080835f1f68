// The installer's main sequence: screen, mouse and critical-error handler set
// up, the earlier-installation probe, the installer's windows, the home
// directory and AUTOEXEC.BAT steps, and the end of the run, which puts back
// the screen found at start and, after a first installation that did not
// restart the machine, starts the menu system through RUNQAV.BAT.
#include <cstring>

#include "install/install.h"

namespace {

constexpr uint8_t CRITICAL_ERROR_VECTOR = 0x24;
constexpr uint16_t CRITICAL_ERROR_FAIL = 3;

// The one-line notice at the foot of the main frame: both prompts of the run
// offer a value that typing replaces and Enter accepts.
constexpr const char* MAIN_FRAME_NOTICE = "Type to replace an offered value, ENTER to accept it.";

// Detects the mouse driver and sets up the installer's client. Returns
// whether a driver answered (it is then reset at the end of the run, also when
// the client could not be made).
bool set_up_mouse() {
  if (mouse_detect() == 0) return false;
  mouse_install_handler(CONDITION_LEFT_PRESSED + CONDITION_LEFT_RELEASED, mouse_event_handler);
  mouse_present = 1;
  installer_client = create_mouse_client(0);
  if (installer_client == nullptr) {
    mouse_present = 0;
    return true;
  }
  set_key_client(installer_client);
  draw_flags = INSTALLER_DRAW_FLAGS_MOUSE;
  set_client_mask(CONDITION_LEFT_PRESSED, installer_client);
  mouse_speed(4, 8);
  return true;
}

// The installer's windows: the background (not shown), the main frame with
// its notice, the title, and the message and input bar windows (shown by the
// steps).
void create_installer_windows() {
  background_window = create_window(background_template);

  main_frame_window = create_window(main_frame_template);
  activate_window(main_frame_window, draw_flags);
  set_text_colour(6);
  show_at(10, 23, MAIN_FRAME_NOTICE);

  title_window = create_window(title_window_template);
  activate_window(title_window, draw_flags);
  show_at(7, 1, "QAV Menu System Installation Utility 1.5");

  message_window = create_window(message_window_template);
  input_bar_window = create_window(input_bar_template);

  // A click on the main frame's close marker acts as Esc.
  set_escape_window(main_frame_window);
  if (mouse_present && main_frame_window != 0)
    bind_window(BindRequest{main_frame_window, EVENT_HOT_SPOT, 0}, installer_client);
}

void destroy_installer_windows() {
  if (mouse_present && main_frame_window != 0) unbind_window(main_frame_window);
  destroy_window(input_bar_window);
  destroy_window(title_window);
  destroy_window(message_window);
  destroy_window(main_frame_window);
}

}  // namespace

uint16_t critical_error_handler(uint16_t /*error_code*/) { return CRITICAL_ERROR_FAIL; }

int installer_main() {
  hide_cursor();
  install_vector(CRITICAL_ERROR_VECTOR, critical_error_handler);

  screen_save_window = create_window(screen_save_template);
  activate_window(screen_save_window, 0);

  const bool mouse_driver_answered = set_up_mouse();

  // "home.dir" in the start directory marks an earlier installation; it must
  // be there and writable, or the run counts as a first installation.
  bool earlier_installation = false;
  bool go_on = true;
  if (Stream* earlier = open_stream("home.dir", "r+t")) {
    earlier_installation = true;
    close_stream(earlier);
    go_on = ask_reinstall();
    if (go_on) delete_file("home.dir");
  }

  if (go_on) {
    if (!earlier_installation) clear_text_window();
    std::strcpy(home_drive, "C:");
    create_installer_windows();

    if (establish_home_directory()) {
      activate_and_clear(input_bar_window);
      show_at(2, 1, current_directory_path);
      update_autoexec();
    }

    destroy_installer_windows();
  }

  if (!earlier_installation) {
    activate_window(background_window, draw_flags);
    destroy_window(background_window);
    set_text_window(1, 1, SCREEN_COLUMNS, SCREEN_ROWS);
    move_cursor(1, SCREEN_ROWS);
  } else {
    // Blanks the screen; after a declined reinstallation there is no
    // background window and this does nothing.
    activate_window(background_window, draw_flags);
  }
  destroy_window(screen_save_window);
  show_cursor();

  int status = 0;
  if (!earlier_installation) status = run_command("RUNQAV.BAT");

  // The reset drops the driver's registration of the event handler.
  if (mouse_driver_answered) mouse_detect();
  return status;
}
