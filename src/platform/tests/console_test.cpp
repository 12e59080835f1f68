// The text console over the 80 x 25 cell array: control characters, the wrap
// switch, scrolling inside the text window, colours, rectangles, rows and the
// BIOS cell services.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/testing/test_machine.h"

namespace {

// Fills every cell of the screen with a letter per row ('a' row 1, 'b' row 2,
// ...) in an attribute per row, so that moved and untouched cells show.
void fill_screen_by_row() {
  for (int16_t row = 1; row <= SCREEN_ROWS; ++row) {
    set_text_window(1, row, SCREEN_COLUMNS, row);
    set_text_colour(static_cast<uint16_t>(row % 16));
    set_text_background(static_cast<uint16_t>(row % 8));
    write_cells_at_cursor(static_cast<uint8_t>('a' + row - 1), text_attribute(), SCREEN_COLUMNS);
  }
  set_text_window(1, 1, SCREEN_COLUMNS, SCREEN_ROWS);
  set_text_colour(7);
  set_text_background(0);
}

uint8_t row_attribute(int row) { return static_cast<uint8_t>((row % 8) << 4 | (row % 16)); }

struct ControlCase {
  const char* name;
  const char* text;
  int16_t column;  // expected cursor, window positions
  int16_t row;
  const char* row1;  // expected first two rows of the 6-wide window
  const char* row2;
};

class ConsoleTest : public ::testing::Test {
 protected:
  TestMachine machine;
};

TEST_F(ConsoleTest, PowerOnState) {
  for (const Cell& cell : screen_cells()) EXPECT_EQ(cell, (Cell{' ', 0x07}));
  EXPECT_EQ(text_attribute(), 0x07);
  EXPECT_TRUE(wrap_enabled());
  EXPECT_EQ(current_cursor_style(), CursorShape::normal);
  EXPECT_EQ(screen_cursor_column(), 1);
  EXPECT_EQ(screen_cursor_row(), 1);
}

TEST_F(ConsoleTest, ControlCharactersInAWindow) {
  const ControlCase cases[] = {
      {"plain", "AB", 3, 1, "AB    ", "      "},
      {"backspace", "AB\b", 2, 1, "AB    ", "      "},
      {"backspace stops at the left edge", "\b\bA", 2, 1, "A     ", "      "},
      {"backspace then overwrite", "AB\bC", 3, 1, "AC    ", "      "},
      {"carriage return", "ABC\rx", 2, 1, "xBC   ", "      "},
      {"line feed keeps the column", "AB\nC", 4, 2, "AB    ", "  C   "},
      {"carriage return and line feed", "AB\r\nC", 2, 2, "AB    ", "C     "},
      {"bell writes nothing", "A\aB", 3, 1, "AB    ", "      "},
      {"other control bytes are stored", "\x01\x1b", 3, 1, "\xE2\x98\xBA\xE2\x86\x90    ", "      "},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_console();
    set_text_window(11, 5, 16, 8);
    write_text(c.text);
    EXPECT_EQ(cursor_column(), c.column);
    EXPECT_EQ(cursor_row(), c.row);
    EXPECT_EQ(screen_cursor_column(), 10 + c.column);
    EXPECT_EQ(screen_cursor_row(), 4 + c.row);
    EXPECT_EQ(machine.row_text(5, 11, 16), c.row1);
    EXPECT_EQ(machine.row_text(6, 11, 16), c.row2);
    // Nothing is written outside the window.
    EXPECT_EQ(machine.row_text(5, 1, 10), std::string(10, ' '));
    EXPECT_EQ(machine.row_text(5, 17, 80), std::string(64, ' '));
  }
}

TEST_F(ConsoleTest, BellRingsAndWritesTheCurrentAttribute) {
  set_text_colour(14);
  set_text_background(1);
  write_text("\a\aZ");
  EXPECT_EQ(machine.bells(), 2);
  EXPECT_EQ(machine.char_at(1, 1), 'Z');
  EXPECT_EQ(machine.attribute_at(1, 1), 0x1E);
  EXPECT_EQ(machine.char_at(2, 1), ' ');
  EXPECT_EQ(machine.attribute_at(2, 1), 0x07);
}

TEST_F(ConsoleTest, WrapSwitch) {
  struct Case {
    bool wrap;
    const char* row1;
    const char* row2;
    int16_t column, row;
  } cases[] = {
      // Ten characters in a 4-wide window starting at its top left.
      {true, "ABCD", "EFGH", 3, 3},
      {false, "IJGH", "    ", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrap ? "wrap on" : "wrap off");
    reset_console();
    set_text_window(3, 2, 6, 4);
    set_wrap(c.wrap);
    write_text("ABCDEFGHIJ");
    EXPECT_EQ(machine.row_text(2, 3, 6), c.row1);
    EXPECT_EQ(machine.row_text(3, 3, 6), c.row2);
    EXPECT_EQ(cursor_column(), c.column);
    EXPECT_EQ(cursor_row(), c.row);
    EXPECT_EQ(machine.char_at(7, 2), ' ');
  }
}

TEST_F(ConsoleTest, LastCellOfTheWindowWrapsAtOnce) {
  // Writing the last cell moves the cursor on straight away: a full window
  // scrolls as soon as its bottom-right cell is written.
  set_text_window(1, 1, 3, 2);
  write_text("abcdef");
  EXPECT_EQ(machine.row_text(1, 1, 3), "def");
  EXPECT_EQ(machine.row_text(2, 1, 3), "   ");
  EXPECT_EQ(cursor_column(), 1);
  EXPECT_EQ(cursor_row(), 2);
}

TEST_F(ConsoleTest, ScrollingAtTheBottomStaysInsideTheWindow) {
  fill_screen_by_row();
  // Window columns 10-19, rows 5-7; the cursor on its bottom row.
  set_text_window(10, 5, 19, 7);
  move_cursor(1, 3);
  set_text_colour(15);
  set_text_background(4);
  write_text("XY\n");  // the line feed on the bottom row scrolls

  EXPECT_EQ(machine.row_text(5, 10, 19), std::string(10, 'f'));
  EXPECT_EQ(machine.row_text(6, 10, 19), "XYgggggggg");
  // The freed bottom row: spaces in the attribute its leftmost cell had
  // (the written X), not the current attribute.
  EXPECT_EQ(machine.row_text(7, 10, 19), std::string(10, ' '));
  for (int column = 10; column <= 19; ++column) EXPECT_EQ(machine.attribute_at(column, 7), 0x4F);
  EXPECT_EQ(cursor_row(), 3);
  EXPECT_EQ(cursor_column(), 3);

  // Outside the window every cell is as it was.
  for (int row = 1; row <= 25; ++row)
    for (int column = 1; column <= 80; ++column) {
      if (row >= 5 && row <= 7 && column >= 10 && column <= 19) continue;
      ASSERT_EQ(machine.char_at(column, row), 'a' + row - 1) << column << "," << row;
      ASSERT_EQ(machine.attribute_at(column, row), row_attribute(row)) << column << "," << row;
    }
}

TEST_F(ConsoleTest, WrappingPastTheBottomScrollsOnce) {
  fill_screen_by_row();
  set_text_window(1, 24, 80, 25);
  move_cursor(79, 2);
  write_text("123");
  EXPECT_EQ(machine.row_text(24, 1, 80), std::string(78, 'y') + "12");
  EXPECT_EQ(machine.row_text(25, 1, 3), "3  ");
  EXPECT_EQ(machine.attribute_at(80, 25), row_attribute(25));
  EXPECT_EQ(machine.row_text(23, 1, 3), "www");
  EXPECT_EQ(cursor_column(), 2);
  EXPECT_EQ(cursor_row(), 2);
}

TEST_F(ConsoleTest, TextWindowAndCursorLimits) {
  set_text_window(5, 6, 20, 10);
  EXPECT_EQ(screen_cursor_column(), 5);
  EXPECT_EQ(screen_cursor_row(), 6);

  const std::array<std::array<int16_t, 4>, 7> refused = {{
      {0, 1, 10, 10}, {1, 0, 10, 10}, {1, 1, 81, 10}, {1, 1, 10, 26},
      {11, 1, 10, 10}, {1, 11, 10, 10}, {-5, -5, -1, -1},
  }};
  for (const auto& r : refused) {
    set_text_window(r[0], r[1], r[2], r[3]);
    EXPECT_EQ(screen_cursor_column(), 5);
    EXPECT_EQ(screen_cursor_row(), 6);
  }
  write_text("\r");
  EXPECT_EQ(screen_cursor_column(), 5);  // still the same window

  move_cursor(16, 5);  // the bottom-right cell
  EXPECT_EQ(screen_cursor_column(), 20);
  EXPECT_EQ(screen_cursor_row(), 10);
  for (auto [column, row] : std::array<std::pair<int16_t, int16_t>, 4>{
           {{0, 1}, {17, 1}, {1, 0}, {1, 6}}}) {
    move_cursor(column, row);
    EXPECT_EQ(cursor_column(), 16);
    EXPECT_EQ(cursor_row(), 5);
  }

  // A one-cell window is a window: without wrap each byte overwrites the
  // cell; with wrap each one scrolls itself away.
  set_text_window(80, 25, 80, 25);
  set_wrap(false);
  write_text("ab");
  EXPECT_EQ(machine.char_at(80, 25), 'b');
  EXPECT_EQ(machine.char_at(80, 24), ' ');
  set_wrap(true);
  write_text("c");
  EXPECT_EQ(machine.char_at(80, 25), ' ');
}

TEST_F(ConsoleTest, ClearTextWindow) {
  fill_screen_by_row();
  set_text_window(2, 2, 4, 3);
  set_text_background(1);
  move_cursor(2, 2);
  clear_text_window();
  EXPECT_EQ(cursor_column(), 1);
  EXPECT_EQ(cursor_row(), 1);
  EXPECT_EQ(machine.row_text(2, 1, 5), "b   b");
  EXPECT_EQ(machine.row_text(3, 1, 5), "c   c");
  EXPECT_EQ(machine.attribute_at(2, 2), 0x17);
  EXPECT_EQ(machine.attribute_at(4, 3), 0x17);
  EXPECT_EQ(machine.row_text(4, 2, 4), "ddd");
}

TEST_F(ConsoleTest, ColourFormulas) {
  struct Case {
    uint8_t before;
    bool background;
    uint16_t colour;
    uint8_t after;
  } cases[] = {
      {0x07, false, 14, 0x0E},
      {0x1F, false, 4, 0x14},
      {0x9F, false, 2, 0x12},    // the blink bit comes from the colour
      {0x17, false, 0x8E, 0x9E}, // colour + 128 blinks
      {0x07, false, 0x3E, 0x0E}, // bits 4-6 of the colour are dropped
      {0x07, true, 1, 0x17},
      {0x8E, true, 3, 0xBE},     // the blink bit stays
      {0x0E, true, 12, 0x4E},    // backgrounds above 7 lose their bright bit
      {0x4E, true, 0x10, 0x0E},  // 16 x 16 leaves bits 4-6 clear
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.before) << " " << c.colour);
    // Reach the starting attribute through the two operations themselves.
    set_text_colour(c.before & 0x8F);
    set_text_background((c.before >> 4) & 7);
    ASSERT_EQ(text_attribute(), c.before);
    if (c.background)
      set_text_background(c.colour);
    else
      set_text_colour(c.colour);
    EXPECT_EQ(text_attribute(), c.after);
  }
}

TEST_F(ConsoleTest, SaveAndRestoreRoundTrip) {
  fill_screen_by_row();
  // A 3 x 3 rectangle in the bottom-right corner: row by row, character then
  // attribute.
  std::vector<uint8_t> saved(2 * 3 * 3, 0xEE);
  ASSERT_TRUE(save_cells(78, 23, 80, 25, saved.data()));
  EXPECT_EQ(saved[0], 'w');
  EXPECT_EQ(saved[1], row_attribute(23));
  EXPECT_EQ(saved[6], 'x');
  EXPECT_EQ(saved[17], row_attribute(25));

  set_text_window(70, 20, 80, 25);
  clear_text_window();
  ASSERT_TRUE(restore_cells(78, 23, 80, 25, saved.data()));
  EXPECT_EQ(machine.row_text(23, 77, 80), " www");
  EXPECT_EQ(machine.row_text(25, 77, 80), " yyy");
  EXPECT_EQ(machine.attribute_at(80, 25), row_attribute(25));

  // The whole screen round trip is exact.
  fill_screen_by_row();
  const ScreenCells before = screen_cells();
  std::vector<uint8_t> whole(2 * 80 * 25);
  ASSERT_TRUE(save_cells(1, 1, 80, 25, whole.data()));
  reset_console();
  ASSERT_TRUE(restore_cells(1, 1, 80, 25, whole.data()));
  EXPECT_EQ(screen_cells(), before);
}

TEST_F(ConsoleTest, RectanglesOffTheScreenOrInvertedAreRefused) {
  fill_screen_by_row();
  const ScreenCells before = screen_cells();
  const std::array<std::array<int16_t, 4>, 6> refused = {{
      {0, 1, 5, 5}, {1, 0, 5, 5}, {76, 1, 81, 5}, {1, 21, 5, 26}, {6, 1, 5, 5}, {1, 6, 5, 5},
  }};
  for (const auto& r : refused) {
    SCOPED_TRACE(testing::Message() << r[0] << "," << r[1] << "," << r[2] << "," << r[3]);
    std::vector<uint8_t> buffer(2 * 100, 0xEE);
    EXPECT_FALSE(save_cells(r[0], r[1], r[2], r[3], buffer.data()));
    EXPECT_EQ(buffer, std::vector<uint8_t>(2 * 100, 0xEE));
    EXPECT_FALSE(restore_cells(r[0], r[1], r[2], r[3], buffer.data()));
    EXPECT_EQ(screen_cells(), before);
  }
  EXPECT_FALSE(save_cells(1, 1, 2, 2, nullptr));
  EXPECT_FALSE(restore_cells(1, 1, 2, 2, nullptr));
}

TEST_F(ConsoleTest, InsertAndDeleteRows) {
  struct Case {
    bool insert;
    const char* rows;  // the letters of rows 4-8 in columns 10-12 afterwards
    int blank_row;
    int blank_attribute_row;  // whose attribute the blank row takes
  } cases[] = {
      // Window rows 4-8, cursor on row 6 (window row 3).
      {true, "de fg", 6, 6},
      {false, "degh ", 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert ? "insert" : "delete");
    reset_console();
    fill_screen_by_row();
    set_text_window(10, 4, 12, 8);
    move_cursor(2, 3);
    set_text_colour(15);
    if (c.insert)
      insert_row();
    else
      delete_row();
    for (int i = 0; i < 5; ++i) {
      const int row = 4 + i;
      if (row == c.blank_row) {
        EXPECT_EQ(machine.row_text(row, 10, 12), "   ");
        EXPECT_EQ(machine.attribute_at(10, row), row_attribute(c.blank_attribute_row));
        EXPECT_EQ(machine.attribute_at(12, row), row_attribute(c.blank_attribute_row));
      } else {
        EXPECT_EQ(machine.row_text(row, 10, 12), std::string(3, c.rows[i])) << row;
      }
      // Columns beside the window are untouched.
      EXPECT_EQ(machine.char_at(9, row), 'a' + row - 1);
      EXPECT_EQ(machine.char_at(13, row), 'a' + row - 1);
    }
    EXPECT_EQ(machine.row_text(9, 10, 12), "iii");
    EXPECT_EQ(cursor_row(), 3);
    EXPECT_EQ(cursor_column(), 2);
  }
}

TEST_F(ConsoleTest, RowOperationsOnTheBottomRow) {
  fill_screen_by_row();
  set_text_window(1, 20, 80, 25);
  move_cursor(1, 6);
  insert_row();
  EXPECT_EQ(machine.row_text(25), std::string(80, ' '));
  EXPECT_EQ(machine.row_text(24), std::string(80, 'x'));
  fill_screen_by_row();
  set_text_window(1, 20, 80, 25);
  move_cursor(1, 6);
  delete_row();
  EXPECT_EQ(machine.row_text(25), std::string(80, ' '));
  EXPECT_EQ(machine.attribute_at(1, 25), row_attribute(25));
}

TEST_F(ConsoleTest, BiosCellServices) {
  set_text_window(70, 3, 75, 5);
  move_cursor(3, 2);  // screen (72, 4)
  write_cells_at_cursor(0xB1, 0x4E, 5);
  EXPECT_EQ(machine.row_text(4, 71, 77), " \xE2\x96\x92\xE2\x96\x92\xE2\x96\x92\xE2\x96\x92\xE2\x96\x92 ");
  EXPECT_EQ(machine.attribute_at(76, 4), 0x4E);  // past the window: the screen is the limit
  EXPECT_EQ(screen_cursor_column(), 72);
  EXPECT_EQ(screen_cursor_row(), 4);
  EXPECT_EQ(read_cell_at_cursor(), 0x4EB1);

  // Clipped at the screen's right edge: nothing lands on the next row.
  set_text_window(1, 1, 80, 25);
  move_cursor(78, 10);
  write_cells_at_cursor('#', 0x70, 200);
  EXPECT_EQ(machine.row_text(10, 77, 80), " ###");
  EXPECT_EQ(machine.row_text(11), std::string(80, ' '));
  EXPECT_EQ(cursor_column(), 78);

  write_cells_at_cursor('!', 0x70, 0);
  EXPECT_EQ(read_cell_at_cursor(), 0x7000 | '#');
}

TEST_F(ConsoleTest, CursorShape) {
  cursor_style(CursorShape::none);
  EXPECT_FALSE(screen_cursor_visible());
  EXPECT_EQ(current_cursor_style(), CursorShape::none);
  cursor_style(CursorShape::normal);
  EXPECT_TRUE(screen_cursor_visible());
}

TEST_F(ConsoleTest, ScreenPictures) {
  set_text_background(1);
  set_text_colour(15);
  write_char(0xC9);
  write_char(0xCD);
  write_text("Hi");
  const std::string text = machine.screen_text();
  EXPECT_EQ(text.rfind("\xE2\x95\x94\xE2\x95\x90Hi" + std::string(76, ' ') + "\n", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  const std::string attributes = machine.screen_attributes();
  EXPECT_EQ(attributes.substr(0, 15), "1F 1F 1F 1F 07 ");
  EXPECT_EQ(attributes.size(), 25u * (80 * 3));  // "XX" and a blank or the newline each
  EXPECT_EQ(machine.row_text(1, 3, 4), "Hi");
}

}  // namespace
