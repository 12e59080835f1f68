// The few screen and mouse operations every part of the installation flow
// uses: the cursor, text at a position, a window activated and cleared, and
// the bindings that exist only with a mouse. Nothing here calls another file
// of the flow, so that every other file can build on it.
#include "install/install.h"

void show_cursor() { cursor_style(CursorShape::normal); }

void hide_cursor() { cursor_style(CursorShape::none); }

void show_at(int16_t column, int16_t row, const char* text) {
  move_cursor(column, row);
  write_text(text);
}

void activate_and_clear(const Installer& installer, WindowHandle window) {
  activate_window(window, installer.draw_flags);
  clear_text_window();
}

void unbind_window(const Installer& installer, WindowHandle window) {
  bind_window(BindRequest{.window = window, .mask = BIND_REMOVE}, installer.installer_client);
}

void bind_if_mouse(const Installer& installer, WindowHandle window, uint16_t mask) {
  if (installer.mouse_present && window != 0)
    bind_window(BindRequest{.window = window, .mask = mask}, installer.installer_client);
}

void unbind_if_mouse(const Installer& installer, WindowHandle window) {
  if (installer.mouse_present && window != 0) unbind_window(installer, window);
}
