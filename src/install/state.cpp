// The installer-wide state that the steps of the installation flow and the
// key wait loop share, and the two cursor operations.
#include <cstring>

#include "install/install.h"

// Keeps the flow's draw flags, mouse client, window handles and path texts in globals, all zero or
// empty at start; one function returns them to that state.
uint16_t draw_flags = 0;
uint16_t mouse_present = 0;
MouseClient* installer_client = nullptr;

WindowHandle screen_save_window = 0;
WindowHandle background_window = 0;
WindowHandle main_frame_window = 0;
WindowHandle title_window = 0;
WindowHandle message_window = 0;
WindowHandle input_bar_window = 0;

char drive_buffer[5] = "";
char home_drive[5] = "";
char home_path[55] = "";
char current_directory_path[80] = "";
uint16_t current_drive_number = 0;
char path_buffer[90] = "";

void show_cursor() { cursor_style(CursorShape::normal); }

void hide_cursor() { cursor_style(CursorShape::none); }

// Only forgets the handles and the client pointer: it destroys no window and frees no client, so
// that must be done before the call.
void reset_installer_state() {
  draw_flags = 0;
  mouse_present = 0;
  installer_client = nullptr;
  screen_save_window = background_window = main_frame_window = 0;
  title_window = message_window = input_bar_window = 0;
  // The sizes hold because these are arrays, not pointers; every byte is cleared, not just the
  // first.
  std::memset(drive_buffer, 0, sizeof drive_buffer);
  std::memset(home_drive, 0, sizeof home_drive);
  std::memset(home_path, 0, sizeof home_path);
  std::memset(current_directory_path, 0, sizeof current_directory_path);
  current_drive_number = 0;
  std::memset(path_buffer, 0, sizeof path_buffer);
}
