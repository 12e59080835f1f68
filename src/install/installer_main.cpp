// The installer's main sequence: screen, mouse and critical-error handler set
// up, the earlier-installation probe, the installer's windows, the home
// directory and AUTOEXEC.BAT steps, and the end of the run, which puts back
// the screen found at start and, after a first installation that did not
// restart the machine, starts the menu system through RUNQAV.BAT.
#include <array>
#include <string>
#include <string_view>

#include "install/install.h"

namespace {

constexpr uint8_t CRITICAL_ERROR_VECTOR = 0x24;
// The mouse speed: mickeys per 8 pixels of pointer motion.
constexpr uint16_t HORIZONTAL_MICKEYS = 4;
constexpr uint16_t VERTICAL_MICKEYS = 8;
constexpr uint16_t CRITICAL_ERROR_FAIL = 3;

// The program's exit status: an earlier installation kept, or the run ended
// without completing the installation. A completed one ends in the restart,
// with status 0.
constexpr int EXIT_KEPT = 0;
constexpr int EXIT_NOT_COMPLETED = 3;

// The one-line notice at the foot of the main frame. It stays under every
// prompt, question and box of the run, so it says only what holds for all of
// them: Esc abandons a prompt where text is typed (the drive, path and
// boot-drive entries) and nothing else, and every box shows the keys that
// answer it (a question its letters, the last box "Any Key").
constexpr const char* MAIN_FRAME_NOTICE = "ESC leaves a prompt where you type; boxes name their keys.";

void destroy_installer_windows(Installer& installer) {
  unbind_if_mouse(installer, installer.main_frame_window);
  set_escape_window(NO_WINDOW);
  destroy_window(installer.input_bar_window);
  destroy_window(installer.title_window);
  destroy_window(installer.message_window);
  destroy_window(installer.main_frame_window);
}

// Once a new HOME.DIR is written, the earlier installation's home.dir in the
// start directory goes, unless the new file took its place (the same
// directory, however its name was typed).
void retire_earlier_home_dir(Installer& installer, const char* earlier_home_dir,
                             const HomeDirectory& home) {
  if (earlier_home_dir[0] == '\0') return;
  const std::string written = std::string(home.home_drive) + home.home_path + "\\HOME.DIR";
  std::array<char, 128> found{};
  if (find_on_path(written.c_str(), found.data(), found.size()) &&
      std::string_view(found.data()) == earlier_home_dir)
    return;
  const std::string where = where_on_host(earlier_home_dir);
  if (delete_file(earlier_home_dir) == 0)
    note_file(installer, "home.dir", "the earlier home.dir removed from " + where);
}

}  // namespace

uint16_t critical_error_handler(uint16_t /*error_code*/) { return CRITICAL_ERROR_FAIL; }

bool set_up_mouse(Installer& installer) {
  if (mouse_detect() == 0) return false;
  mouse_install_handler(MOUSE_LEFT_PRESSED | MOUSE_LEFT_RELEASED, mouse_event_handler);
  installer.mouse_present = true;
  installer.installer_client = create_mouse_client(0);
  if (installer.installer_client == nullptr) {
    installer.mouse_present = false;
    return true;
  }
  set_key_client(installer.installer_client);
  installer.draw_flags = INSTALLER_DRAW_FLAGS_MOUSE;
  set_client_mask(MOUSE_LEFT_PRESSED, installer.installer_client);
  mouse_speed(HORIZONTAL_MICKEYS, VERTICAL_MICKEYS);
  return true;
}

void create_installer_windows(Installer& installer) {
  installer.background_window = create_window(background_template);

  installer.main_frame_window = create_window(main_frame_template);
  activate_window(installer.main_frame_window, installer.draw_flags);
  set_text_colour(BROWN);
  show_at(10, 23, MAIN_FRAME_NOTICE);

  installer.title_window = create_window(title_window_template);
  activate_window(installer.title_window, installer.draw_flags);
  show_at(7, 1, INSTALLER_TITLE);

  installer.message_window = create_window(message_window_template);
  installer.input_bar_window = create_window(input_bar_template);

  // A click on the main frame's close marker acts as Esc.
  set_escape_window(installer.main_frame_window);
  bind_if_mouse(installer, installer.main_frame_window, EVENT_HOT_SPOT);
}

int installer_main() {
  Installer installer;
  return run_installer(installer);
}

namespace {

// What the start directory says of an earlier installation.
struct EarlierInstallation {
  // "home.dir" is there and writable: the run is a reinstallation.
  bool found = false;
  // The user goes on (always, on a first installation).
  bool go_on = true;
  // Its full name, removed once a new HOME.DIR is written; empty: none.
  std::array<char, 128> home_dir{};
};

// "home.dir" in the start directory marks an earlier installation; it must
// be there and writable, or the run counts as a first installation.
EarlierInstallation probe_earlier_installation(Installer& installer) {
  EarlierInstallation earlier;
  Stream* file = open_stream("home.dir", "r+t");
  if (file == nullptr) return earlier;
  earlier.found = true;
  close_stream(file);
  earlier.go_on = unattended(installer) ? answer_reinstall(installer) : ask_reinstall(installer);
  if (!earlier.go_on) note_ending(installer, RunEnding::earlier_kept);
  // The earlier file stays until a new HOME.DIR is written, so that a run
  // that ends without one (Esc, No, a failure) keeps the installation it
  // found.
  if (earlier.go_on && !find_on_path("home.dir", earlier.home_dir.data(), earlier.home_dir.size()))
    earlier.home_dir[0] = '\0';
  return earlier;
}

// The installer's windows and, inside them, the two steps.
void run_steps(Installer& installer, const EarlierInstallation& earlier) {
  if (!earlier.found) clear_text_window();
  HomeDirectory home;  // the home drive starts as C:
  create_installer_windows(installer);

  if (establish_home_directory(installer, home)) {
    if (!writes_nothing(installer)) retire_earlier_home_dir(installer, earlier.home_dir.data(), home);
    activate_and_clear(installer, installer.input_bar_window);
    show_at(2, 1, installer.current_directory_path);
    update_autoexec(installer, home);
  }

  destroy_installer_windows(installer);
}

// The screen found at start put back, the cursor shown.
void put_back_screen(Installer& installer, bool earlier_installation) {
  if (!earlier_installation) {
    activate_window(installer.background_window, installer.draw_flags);
    destroy_window(installer.background_window);
    set_text_window(1, 1, SCREEN_COLUMNS, SCREEN_ROWS);
    move_cursor(1, SCREEN_ROWS);
  } else {
    // Blanks the screen; after a declined reinstallation there is no
    // background window and this does nothing.
    activate_window(installer.background_window, installer.draw_flags);
  }
  destroy_window(installer.screen_save_window);
  show_cursor();
}

}  // namespace

int run_installer(Installer& installer) {
  // The line said however the run ends: so far, nothing was written.
  note_ending(installer, RunEnding::going_on);
  hide_cursor();
  install_vector(CRITICAL_ERROR_VECTOR, critical_error_handler);

  installer.screen_save_window = create_window(screen_save_template);
  activate_window(installer.screen_save_window, 0);

  const bool mouse_driver_answered = set_up_mouse(installer);

  const EarlierInstallation earlier = probe_earlier_installation(installer);
  if (earlier.go_on) run_steps(installer, earlier);
  put_back_screen(installer, earlier.found);

  // A run that comes back here did not complete the installation, which
  // ends in the restart; only keeping the earlier one is a success too.
  if (installer.outcome.ending == RunEnding::going_on)
    note_stop(installer, "the installation was not completed", "Run the installer again");
  // An unattended run leaves the menu system to be started later.
  if (!earlier.found && !unattended(installer)) run_command("RUNQAV.BAT");

  // The reset drops the driver's registration of the event handler.
  if (mouse_driver_answered) mouse_detect();
  return installer.outcome.ending == RunEnding::earlier_kept ? EXIT_KEPT : EXIT_NOT_COMPLETED;
}
