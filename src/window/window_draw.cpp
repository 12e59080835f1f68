// Drawing a window when it is first shown: the cleared client area, the frame
// of box characters, the title on the top or bottom line, the close marker
// and the shadow. Everything goes straight onto the screen; only the title
// line drawn last is kept, in the manager's record.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "window/window.h"
#include "window/window_internal.h"

namespace {

// Corners and edges in the order: top-left, top, top-right, left, right,
// bottom-left, bottom, bottom-right.
constexpr std::array<std::array<uint8_t, 8>, 17> box_styles = {{
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},  // no frame
    {0xC9, 0xCD, 0xBB, 0xBA, 0xBA, 0xC8, 0xCD, 0xBC},  // double line
    {0xDA, 0xC4, 0xBF, 0xB3, 0xB3, 0xC0, 0xC4, 0xD9},  // single line
    {0xD6, 0xC4, 0xB7, 0xBA, 0xBA, 0xD3, 0xC4, 0xBD},  // double sides, single top and bottom
    {0xD5, 0xCD, 0xB8, 0xB3, 0xB3, 0xD4, 0xCD, 0xBE},  // single sides, double top and bottom
    {0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB},  // solid block, two-wide sides
    {0xDB, 0xDF, 0xDB, 0xDB, 0xDB, 0xDB, 0xDC, 0xDB},  // block, half-height top and bottom
    {0x20, 0xDC, 0x20, 0xDB, 0xDB, 0x20, 0xDF, 0x20},  // thin block one column inside
    {0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1},  // medium shade, two-wide sides
    {0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2},  // dark shade, two-wide sides
    {0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0},  // light shade, two-wide sides
    {0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F},  // slashes
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},  // blank frames in the frame colours
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
}};

// Upper half block for shadows on the lower sides, lower half block for the
// upper sides.
constexpr std::array<uint8_t, 2> shadow_chars = {0xDF, 0xDC};

constexpr std::array<uint8_t, 3> close_marker = {0x7B, 0xFE, 0x7D};

enum BoxPart { TOP_LEFT, TOP, TOP_RIGHT, LEFT, RIGHT, BOTTOM_LEFT, BOTTOM, BOTTOM_RIGHT };

bool has_title(const char* title) { return title != nullptr && title[0] != '\0'; }

// Puts " title " into the title line, cut so that it is at most max_length long:
// a line of at least max_length - 1 characters keeps its first max_length - 1
// and gets one space appended. With no room at all the line stays empty.
// Returns the line's length.
int build_title_line(const char* title, int max_length) {
  std::array<char, 80>& line_buffer = window_manager().title_line;
  line_buffer.fill('\0');
  if (max_length < 1) return 0;
  // Anything beyond this is cut below, since max_length never exceeds 76.
  const size_t n = strnlen(title, line_buffer.size() - 2);
  std::string line = " ";
  line.append(title, n);
  line += ' ';
  if (static_cast<int>(line.size()) >= max_length - 1) {
    line.resize(static_cast<size_t>(max_length - 1));
    line += ' ';
  }
  const size_t length = std::min(line.size(), line_buffer.size() - 1);
  std::memcpy(line_buffer.data(), line.data(), length);
  return static_cast<int>(length);
}

// Writes the shadow colours onto one cell of the outer rectangle, keeping
// its character (shade == 0) or putting the shade character over the cell's
// own background. The cell is written as a cell, never as console output, so
// that a covered control character (a bell, a line feed) is dimmed like any
// other character instead of acting on the console.
void shadow_cell(int column, int row, int width, int height, uint8_t shade) {
  if (column < 1 || column > width || row < 1 || row > height) return;
  move_cursor(static_cast<int16_t>(column), static_cast<int16_t>(row));
  const uint16_t cell = read_cell_at_cursor();
  uint8_t ch = static_cast<uint8_t>(cell & 0xFF);
  if (shade != 0) {
    set_text_background(static_cast<uint16_t>(cell >> 12));
    ch = shade;
  }
  write_cells_at_cursor(ch, text_attribute(), 1);
}

void draw_shadow(const WindowRecord& w) {
  const uint16_t side = w.frame_style & SHADOW_SIDE_MASK;
  const uint16_t kind = w.frame_style & SHADOW_KIND_MASK;
  if (side != SHADOW_LOWER_LEFT && side != SHADOW_LOWER_RIGHT && side != SHADOW_UPPER_RIGHT &&
      side != SHADOW_UPPER_LEFT) {
    return;  // no room was kept for it
  }
  const bool wide = kind == SHADOW_DIM_WIDE || kind == SHADOW_HALF_WIDE;
  const bool half = kind == SHADOW_HALF || kind == SHADOW_HALF_WIDE;
  const bool lower = side == SHADOW_LOWER_LEFT || side == SHADOW_LOWER_RIGHT;
  const bool left_side = side == SHADOW_LOWER_LEFT || side == SHADOW_UPPER_LEFT;
  const uint8_t shade = half ? (lower ? shadow_chars[0] : shadow_chars[1]) : 0;

  const int width = w.right - w.left + 1;
  const int height = w.bottom - w.top + 1;
  set_text_window(w.left, w.top, w.right, w.bottom);
  set_text_colour(half ? BLACK : DARK_GREY);
  set_text_background(BLACK);

  const int strip = left_side ? 1 : (wide ? width - 1 : width);
  for (int row = 2; row <= height - 1; ++row) {
    shadow_cell(strip, row, width, height, 0);
    if (wide) shadow_cell(strip + 1, row, width, height, 0);
  }
  const int row = lower ? height : 1;
  const int first = left_side ? 1 : 3;
  const int last = left_side ? width - 2 : width;
  for (int column = first; column <= last; ++column) {
    shadow_cell(column, row, width, height, shade);
  }
}

// Where a window's frame goes and what is drawn on its lines, worked out
// once before anything is drawn. Columns and rows are relative to the
// frame's rectangle, which becomes the console window while it is drawn.
struct FrameLayout {
  const std::array<uint8_t, 8>* box;
  int style;           // the box style; 0: no frame
  bool close_shown;    // the close marker is drawn
  bool top_in_use;     // the top line is drawn (frame, marker or title)
  int16_t left;        // the frame's rectangle, screen positions
  int16_t top;
  int16_t right;
  int16_t bottom;
  int width;
  int height;
  uint8_t fill_attribute;  // the frame colours, for the lines' fills
  int title_length;        // 0: no title drawn
  int title_column;        // of the title on the bottom line
  int top_title_column;    // of the title on the top line, beside the marker
};

FrameLayout layout_frame(const WindowRecord& w, uint16_t draw_flags) {
  FrameLayout lay{};
  // Box styles above 16 have no row of their own; they draw as a blank frame,
  // which keeps them consistent with the room the client rectangle leaves.
  lay.style = w.frame_style & FRAME_BOX_MASK;
  lay.box = &box_styles[lay.style <= 16 ? lay.style : 0];
  lay.close_shown = (w.flags & FLAG_CLOSE_MARKER) != 0 && (draw_flags & DRAW_CLOSE_MARKER) != 0;
  const bool title_shown = has_title(w.title) && (draw_flags & DRAW_TITLE) != 0;
  lay.top_in_use = lay.style != 0 || lay.close_shown || title_shown;

  lay.left = static_cast<int16_t>(lay.style != 0 ? w.client_left - 2 : w.client_left);
  lay.right = static_cast<int16_t>(lay.style != 0 ? w.client_right + 2 : w.client_right);
  lay.top = static_cast<int16_t>(lay.top_in_use ? w.client_top - 1 : w.client_top);
  lay.bottom = static_cast<int16_t>(lay.style != 0 ? w.client_bottom + 1 : w.client_bottom);
  lay.width = lay.right - lay.left + 1;
  lay.height = lay.bottom - lay.top + 1;
  lay.fill_attribute = static_cast<uint8_t>(((w.frame_bg & 7) * 16) + (w.frame_fg & 15));

  // The title line and its column. Alignment 3 is taken as left.
  lay.title_column = 3;
  const int alignment = w.title_flags & 3;
  if (title_shown) {
    lay.title_length = build_title_line(w.title, lay.close_shown ? lay.width - 7 : lay.width - 4);
    if (alignment == TITLE_ALIGN_CENTRE) {
      lay.title_column = (lay.width - lay.title_length) / 2 + 1;
    } else if (alignment == TITLE_ALIGN_RIGHT) {
      lay.title_column = lay.width - 1 - lay.title_length;
    }
  } else {
    window_manager().title_line.fill('\0');
  }
  // On the top line the close marker moves a left or centred title right; on
  // the bottom line it does not.
  lay.top_title_column = lay.title_column;
  if (lay.close_shown) {
    if (alignment == TITLE_ALIGN_CENTRE) {
      lay.top_title_column = lay.title_column + 1;
    } else if (alignment != TITLE_ALIGN_RIGHT) {
      lay.top_title_column = 5;
    }
  }
  return lay;
}

// A line's fill from the cursor on, in the frame colours.
void fill_line(const FrameLayout& lay, uint8_t fill, int length) {
  if (lay.top_in_use && length > 0) {
    write_cells_at_cursor(fill, lay.fill_attribute, static_cast<uint16_t>(length));
  }
}

// The top line: the top-left corner and the top edge, or the blank line a
// frameless window's marker and title stand on.
void draw_top_line(const FrameLayout& lay) {
  move_cursor(1, 1);
  if (lay.style != 0) {
    write_char((*lay.box)[TOP_LEFT]);
    fill_line(lay, (*lay.box)[TOP], lay.width - 2);
  } else {
    fill_line(lay, ' ', lay.width);
  }
}

void draw_close_marker(const FrameLayout& lay) {
  if (!lay.close_shown) return;
  // A frameless window narrower than the marker gets what fits.
  for (int i = 0; i < 3 && 2 + i <= lay.width; ++i) {
    move_cursor(static_cast<int16_t>(2 + i), 1);
    write_char(close_marker[static_cast<size_t>(i)]);
  }
}

void draw_title(const FrameLayout& lay, int column, int row) {
  if (lay.title_length == 0) return;
  move_cursor(static_cast<int16_t>(column), static_cast<int16_t>(row));
  write_text(window_manager().title_line.data());
}

// The top-right corner, the sides and the bottom line but for its last
// corner. Without a frame the bottom line is the client area's last row,
// blanked when the top line is in use.
void draw_sides_and_bottom(const FrameLayout& lay) {
  const std::array<uint8_t, 8>& box = *lay.box;
  if (lay.style == 0) {
    move_cursor(1, static_cast<int16_t>(lay.height));
    fill_line(lay, ' ', lay.width);
    return;
  }
  move_cursor(static_cast<int16_t>(lay.width), 1);
  write_char(box[TOP_RIGHT]);
  char left_side[3] = {static_cast<char>(box[LEFT]), ' ', '\0'};
  char right_side[3] = {' ', static_cast<char>(box[RIGHT]), '\0'};
  if (lay.style == 7) {
    left_side[0] = ' ';
    left_side[1] = static_cast<char>(box[LEFT]);
    right_side[0] = static_cast<char>(box[RIGHT]);
    right_side[1] = ' ';
  } else if (lay.style == 5 || lay.style == 8 || lay.style == 9 || lay.style == 10) {
    left_side[1] = left_side[0];
    right_side[0] = right_side[1];
  }
  for (int row = 2; row <= lay.height - 1; ++row) {
    move_cursor(1, static_cast<int16_t>(row));
    write_text(left_side);
    move_cursor(static_cast<int16_t>(lay.width - 1), static_cast<int16_t>(row));
    write_text(right_side);
  }
  move_cursor(1, static_cast<int16_t>(lay.height));
  write_char(box[BOTTOM_LEFT]);
  fill_line(lay, box[BOTTOM], lay.width - 2);
}

void draw_bottom_right(const FrameLayout& lay) {
  if (lay.style == 0) return;
  move_cursor(static_cast<int16_t>(lay.width), static_cast<int16_t>(lay.height));
  write_char((*lay.box)[BOTTOM_RIGHT]);
}

}  // namespace

const char* title_line() { return window_manager().title_line.data(); }

void clear_window(WindowHandle handle) {
  const WindowRecord* w = window_record(handle);
  if (w == nullptr) return;
  set_text_colour(w->client_fg);
  set_text_background(w->client_bg);
  set_text_window(w->client_left, w->client_top, w->client_right, w->client_bottom);
  clear_text_window();
}

void draw_window_frame(WindowHandle handle, uint16_t draw_flags) {
  const WindowRecord* w = window_record(handle);
  if (w == nullptr) return;
  const FrameLayout lay = layout_frame(*w, draw_flags);

  // Writing the last column, also of the last row, must not scroll.
  set_wrap(false);
  set_text_window(lay.left, lay.top, lay.right, lay.bottom);
  set_text_colour(w->frame_fg);
  set_text_background(w->frame_bg);

  // The drawing order matters where a title's control characters move the
  // cursor: each part overwrites what came before it.
  draw_top_line(lay);
  draw_close_marker(lay);
  if ((w->title_flags & TITLE_ON_TOP) != 0) draw_title(lay, lay.top_title_column, 1);
  draw_sides_and_bottom(lay);
  if ((w->title_flags & TITLE_ON_BOTTOM) != 0) draw_title(lay, lay.title_column, lay.height);
  draw_bottom_right(lay);

  if ((w->state & STATE_SHADOW) != 0) draw_shadow(*w);
}
