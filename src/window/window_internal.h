// Inside the window manager: the state record behind its free functions. The
// manager's own files and its tests include this header; nothing above
// src/window/ does.
#pragma once

#include <array>
#include <memory>

#include "window/window.h"

// The window manager's state, alive for the whole run.
struct WindowManager {
  // Entry 0 is never used (handle 0 is a failed create_window); an entry is
  // empty (null) or owns its record.
  std::array<std::unique_ptr<WindowRecord>, WINDOW_TABLE_SIZE> window_table;
  // The target of console output; NO_WINDOW before the first activation and
  // after the active window is hidden or destroyed.
  WindowHandle active_window = NO_WINDOW;
  // The title line of the window drawn last (title_line): " title ", cut to
  // fit its frame; empty when no title was drawn.
  std::array<char, 80> title_line{};
};

WindowManager& window_manager();
