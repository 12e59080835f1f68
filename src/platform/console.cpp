// The text console: page 0 of the PC's 80 x 25 colour text screen, one text
// window, a cursor, the current attribute and the wrap switch. Every console
// operation works on the cell array below; the front ends only show it.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/machine.h"
#include "platform/platform.h"

namespace {

struct Console {
  ScreenCells cells{};
  // The text window, screen positions (1-based, inclusive).
  int16_t left = 1;
  int16_t top = 1;
  int16_t right = SCREEN_COLUMNS;
  int16_t bottom = SCREEN_ROWS;
  // The cursor, screen positions; always inside the text window.
  int16_t column = 1;
  int16_t row = 1;
  uint8_t attribute = 0x07;
  bool wrap = true;
  CursorShape shape = CursorShape::normal;
};

Console console;

Cell& cell_at(int16_t column, int16_t row) {
  return console.cells[static_cast<size_t>((row - 1) * SCREEN_COLUMNS + (column - 1))];
}

bool rectangle_on_screen(int16_t left, int16_t top, int16_t right, int16_t bottom) {
  return left >= 1 && top >= 1 && right <= SCREEN_COLUMNS && bottom <= SCREEN_ROWS &&
         left <= right && top <= bottom;
}

// Blanks one row of the text window with spaces in the attribute that the
// row's leftmost cell had.
void blank_window_row(int16_t row) {
  const uint8_t attribute = cell_at(console.left, row).attribute;
  for (int16_t column = console.left; column <= console.right; ++column)
    cell_at(column, row) = Cell{' ', attribute};
}

void copy_window_row(int16_t from, int16_t to) {
  for (int16_t column = console.left; column <= console.right; ++column)
    cell_at(column, to) = cell_at(column, from);
}

// Rows first..last of the text window move up one; the last becomes blank.
void scroll_rows_up(int16_t first, int16_t last) {
  for (int16_t row = first; row < last; ++row) copy_window_row(row + 1, row);
  blank_window_row(last);
}

// One row down; below the bottom the window scrolls up and the cursor stays.
void line_feed() {
  if (console.row < console.bottom)
    ++console.row;
  else
    scroll_rows_up(console.top, console.bottom);
}

}  // namespace

// ---------------------------------------------------------------------------
// Platform internals

const ScreenCells& screen_cells() { return console.cells; }
int16_t screen_cursor_column() { return console.column; }
int16_t screen_cursor_row() { return console.row; }
bool screen_cursor_visible() { return console.shape != CursorShape::none; }

void reset_console() { console = Console{}; }

// ---------------------------------------------------------------------------
// Console operations

void set_text_window(int16_t left, int16_t top, int16_t right, int16_t bottom) {
  if (!rectangle_on_screen(left, top, right, bottom)) return;
  console.left = left;
  console.top = top;
  console.right = right;
  console.bottom = bottom;
  console.column = left;
  console.row = top;
}

void move_cursor(int16_t column, int16_t row) {
  const int width = console.right - console.left + 1;
  const int height = console.bottom - console.top + 1;
  if (column < 1 || row < 1 || column > width || row > height) return;
  console.column = static_cast<int16_t>(console.left + column - 1);
  console.row = static_cast<int16_t>(console.top + row - 1);
}

int16_t cursor_column() { return static_cast<int16_t>(console.column - console.left + 1); }
int16_t cursor_row() { return static_cast<int16_t>(console.row - console.top + 1); }

void set_text_colour(uint16_t colour) {
  console.attribute = static_cast<uint8_t>((console.attribute & 0x70) | (colour & 0x8F));
}

void set_text_background(uint16_t colour) {
  console.attribute = static_cast<uint8_t>((console.attribute & 0x8F) | ((colour * 16) & 0x70));
}

uint8_t text_attribute() { return console.attribute; }

void set_wrap(bool on) { console.wrap = on; }
// Tests read the switch (machine_access.h).
bool wrap_enabled() { return console.wrap; }

void write_char(uint8_t ch) {
  switch (ch) {
    case 7:
      host().bell();
      return;
    case 8:
      if (console.column > console.left) --console.column;
      return;
    case 10:
      line_feed();
      return;
    case 13:
      console.column = console.left;
      return;
    default:
      break;
  }
  cell_at(console.column, console.row) = Cell{ch, console.attribute};
  if (console.column < console.right) {
    ++console.column;
    return;
  }
  // Past the right edge: back to the left edge, and down a row only with wrap.
  console.column = console.left;
  if (console.wrap) line_feed();
}

void write_text(const char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) write_char(static_cast<uint8_t>(*text));
}

void clear_text_window() {
  const Cell blank{' ', console.attribute};
  const int width = console.right - console.left + 1;
  for (int16_t row = console.top; row <= console.bottom; ++row) std::fill_n(&cell_at(console.left, row), width, blank);
  console.column = console.left;
  console.row = console.top;
}

// A cell is its character and then its attribute, as a saved rectangle holds
// them: a row of cells is copied whole.
static_assert(sizeof(Cell) == 2 && offsetof(Cell, ch) == 0 && offsetof(Cell, attribute) == 1);

bool save_cells(int16_t left, int16_t top, int16_t right, int16_t bottom, uint8_t* buffer) {
  if (buffer == nullptr || !rectangle_on_screen(left, top, right, bottom)) return false;
  const size_t row_bytes = static_cast<size_t>(right - left + 1) * sizeof(Cell);
  for (int16_t row = top; row <= bottom; ++row, buffer += row_bytes) std::memcpy(buffer, &cell_at(left, row), row_bytes);
  return true;
}

bool restore_cells(int16_t left, int16_t top, int16_t right, int16_t bottom,
                   const uint8_t* buffer) {
  if (buffer == nullptr || !rectangle_on_screen(left, top, right, bottom)) return false;
  for (int16_t row = top; row <= bottom; ++row)
    for (int16_t column = left; column <= right; ++column) {
      Cell& cell = cell_at(column, row);
      cell.ch = *buffer++;
      cell.attribute = *buffer++;
    }
  return true;
}

void insert_row() {
  for (int16_t row = console.bottom; row > console.row; --row) copy_window_row(row - 1, row);
  blank_window_row(console.row);
}

void delete_row() { scroll_rows_up(console.row, console.bottom); }

void cursor_style(CursorShape shape) { console.shape = shape; }

uint16_t read_cell_at_cursor() {
  const Cell& cell = cell_at(console.column, console.row);
  return static_cast<uint16_t>(cell.ch | (cell.attribute << 8));
}

void write_cells_at_cursor(uint8_t ch, uint8_t attribute, uint16_t count) {
  int16_t column = console.column;
  for (uint16_t n = 0; n < count && column <= SCREEN_COLUMNS; ++n, ++column)
    cell_at(column, console.row) = Cell{ch, attribute};
}
