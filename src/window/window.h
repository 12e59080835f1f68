// The text window manager: a table of windows made from static templates,
// each saving the screen beneath it while shown, drawn with box-character
// frames, titles, a close marker and shadows, and carrying hot-spot chains.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

using WindowHandle = int16_t;

// The 16 PC text colours, for frames, client areas and console output;
// backgrounds take the first eight.
inline constexpr uint16_t BLACK = 0;
inline constexpr uint16_t BLUE = 1;
inline constexpr uint16_t GREEN = 2;
inline constexpr uint16_t CYAN = 3;
inline constexpr uint16_t RED = 4;
inline constexpr uint16_t MAGENTA = 5;
inline constexpr uint16_t BROWN = 6;
inline constexpr uint16_t LIGHT_GREY = 7;
inline constexpr uint16_t DARK_GREY = 8;
inline constexpr uint16_t LIGHT_BLUE = 9;
inline constexpr uint16_t LIGHT_GREEN = 10;
inline constexpr uint16_t LIGHT_CYAN = 11;
inline constexpr uint16_t LIGHT_RED = 12;
inline constexpr uint16_t LIGHT_MAGENTA = 13;
inline constexpr uint16_t YELLOW = 14;
inline constexpr uint16_t WHITE = 15;

inline constexpr WindowHandle NO_WINDOW = -1;
inline constexpr int WINDOW_TABLE_SIZE = 512;  // entries 1 to 511 are used

// title_flags
inline constexpr uint16_t TITLE_ALIGN_LEFT = 0x0000;
inline constexpr uint16_t TITLE_ALIGN_CENTRE = 0x0001;
inline constexpr uint16_t TITLE_ALIGN_RIGHT = 0x0002;
inline constexpr uint16_t TITLE_ON_TOP = 0x0004;
inline constexpr uint16_t TITLE_ON_BOTTOM = 0x0008;

// frame_style: bits 0-7 box style, 8-11 shadow side, 12-15 shadow kind
inline constexpr uint16_t FRAME_BOX_MASK = 0x00FF;
inline constexpr uint16_t SHADOW_SIDE_MASK = 0x0F00;
inline constexpr uint16_t SHADOW_KIND_MASK = 0xF000;
inline constexpr uint16_t SHADOW_LOWER_LEFT = 0x0000;
inline constexpr uint16_t SHADOW_LOWER_RIGHT = 0x0100;
inline constexpr uint16_t SHADOW_UPPER_RIGHT = 0x0200;
inline constexpr uint16_t SHADOW_UPPER_LEFT = 0x0300;
inline constexpr uint16_t SHADOW_DIM = 0x0000;
inline constexpr uint16_t SHADOW_DIM_WIDE = 0x1000;
inline constexpr uint16_t SHADOW_HALF = 0x2000;
inline constexpr uint16_t SHADOW_HALF_WIDE = 0x3000;

// flags
inline constexpr uint16_t FLAG_CLOSE_MARKER = 0x0001;

// state
inline constexpr uint16_t STATE_SHADOW = 0x0001;
inline constexpr uint16_t STATE_SCROLL = 0x0002;
inline constexpr uint16_t STATE_SAVE_ONLY = 0x1000;
inline constexpr uint16_t STATE_MOUSE = 0x2000;
inline constexpr uint16_t STATE_ACTIVE = 0x4000;
inline constexpr uint16_t STATE_SHOWN = 0x8000;

// draw flags of activate_window
inline constexpr uint16_t DRAW_CLOSE_MARKER = 0x0001;
inline constexpr uint16_t DRAW_TITLE = 0x0002;

// HotSpot flags
inline constexpr uint16_t HOT_SPOT_KEY = 0x0010;

struct HotSpot {
  int16_t x = 0;
  int16_t y = 0;
  int16_t width = 0;
  int16_t height = 0;
  uint16_t flags = 0;
  uint16_t actions = 0;
  uint16_t key = 0;  // high byte extended flag, low byte code; 0xFFFF: owned by its window
  HotSpot* next = nullptr;
};

inline constexpr uint16_t HOT_SPOT_OWNED = 0xFFFF;

struct WindowTemplate {
  const char* title = nullptr;
  uint16_t title_flags = 0;
  int16_t left = 0;
  int16_t right = 0;
  int16_t top = 0;
  int16_t bottom = 0;
  uint16_t frame_fg = 0;
  uint16_t frame_bg = 0;
  uint16_t client_fg = 0;
  uint16_t client_bg = 0;
  uint16_t frame_style = 0;
  uint16_t flags = 0;
  uint16_t state = 0;
  HotSpot* hot_spots = nullptr;
};

struct WindowRecord {
  const char* title;
  uint16_t title_flags;
  int16_t left;
  int16_t right;
  int16_t top;
  int16_t bottom;
  int16_t client_left;
  int16_t client_right;
  int16_t client_top;
  int16_t client_bottom;
  uint16_t frame_fg;
  uint16_t frame_bg;
  uint16_t client_fg;
  uint16_t client_bg;
  uint16_t frame_style;
  uint16_t save_size;
  uint16_t flags;
  uint16_t state;
  HotSpot* hot_spots;
  std::unique_ptr<uint8_t[]> save_buffer;
};

// The record of a handle, or null for -1, 0, out-of-range and empty entries.
WindowRecord* window_record(WindowHandle handle);
// The window that console output goes to, or NO_WINDOW.
WindowHandle active_window();

WindowHandle create_window(const WindowTemplate& window_template);
WindowHandle activate_window(WindowHandle handle, uint16_t draw_flags);
void destroy_window(WindowHandle handle);

void add_hot_spot(WindowHandle handle, int16_t position, HotSpot* list);

// Drawing (frame, title, close marker, shadow).
// The title line of the window drawn last: " title ", cut to fit the frame;
// empty when no title was drawn.
const char* title_line();
void clear_window(WindowHandle handle);
void draw_window_frame(WindowHandle handle, uint16_t draw_flags);

// Frees every window and empties the table; active_window becomes -1. For
// tests that run the manager more than once in a process.
void reset_window_manager();
