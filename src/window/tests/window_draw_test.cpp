// Pictures of what showing a window draws: box styles, titles, the close
// marker and the shadows.
#include <cstring>
#include <vector>

#include "window_test_support.h"

namespace {

using DrawTest = WindowTest;

// A row of glyphs, one string per cell, that texts can be laid over.
struct Row {
  // A box glyph takes several bytes in UTF-8, so a flat string could not be indexed by column.
  std::vector<std::string> cells;
  Row(int width, const char* glyph) : cells(static_cast<size_t>(width), glyph) {}
  // Columns count from 1, as on the screen, and must lie within the row's width. Returning the row
  // lets calls be chained.
  Row& at(int column, const char* glyph) {
    cells[static_cast<size_t>(column - 1)] = glyph;
    return *this;
  }
  // Each byte becomes a cell of its own, so only ASCII text fits here; a box glyph would be split.
  // The text must end within the row, because it never grows.
  Row& text(int column, const char* ascii) {
    for (size_t i = 0; ascii[i] != '\0'; ++i)
      cells[static_cast<size_t>(column - 1) + i] = std::string(1, ascii[i]);
    return *this;
  }
  std::string str() const {
    std::string out;
    for (const std::string& cell : cells) out += cell;
    return out;
  }
};

// Fields of the 20-column window the title cases draw in: columns 11-30.
constexpr int16_t TITLE_LEFT = 11;

struct TitleCase {
  uint16_t title_flags;
  bool marker;
  int column;  // where " AB " starts, counted from the frame's first column
};

// " AB " is 4 cells wide in a 20-column frame. Centred, it has (20 - 4) / 2 = 8 cells before it
// and starts at 9; on the right it ends at 18, leaving one line cell and the corner. The marker
// fills cells 2-4, which moves a left title to 5 and a centred one to 10, the middle of cells 5-19
// with the odd cell on the right.
TEST_F(DrawTest, TitleColumnsByAlignmentAndCloseMarker) {
  const TitleCase cases[] = {
      {TITLE_ALIGN_LEFT | TITLE_ON_TOP, false, 3},
      {TITLE_ALIGN_CENTRE | TITLE_ON_TOP, false, 9},
      {TITLE_ALIGN_RIGHT | TITLE_ON_TOP, false, 15},
      {TITLE_ALIGN_LEFT | TITLE_ON_TOP, true, 5},
      {TITLE_ALIGN_CENTRE | TITLE_ON_TOP, true, 10},
      {TITLE_ALIGN_RIGHT | TITLE_ON_TOP, true, 15},
      // On the bottom line the close marker does not move the title.
      {TITLE_ALIGN_LEFT | TITLE_ON_BOTTOM, true, 3},
      {TITLE_ALIGN_CENTRE | TITLE_ON_BOTTOM, true, 9},
      {TITLE_ALIGN_RIGHT | TITLE_ON_BOTTOM, true, 15},
      {TITLE_ALIGN_CENTRE | TITLE_ON_BOTTOM, false, 9},
  };
  for (const TitleCase& c : cases) {
    reset_window_manager();
    // The first four arguments are the left and right columns, then the top and bottom rows, all
    // inclusive. The box style, state, flags, title and title flags follow.
    const WindowHandle handle = create_window(make_template(
        TITLE_LEFT, 30, 5, 9, 0x0001, 0, c.marker ? FLAG_CLOSE_MARKER : 0, "AB", c.title_flags));
    ASSERT_EQ(activate_window(handle, DRAW_CLOSE_MARKER | DRAW_TITLE), handle);
    EXPECT_STREQ(title_line(), " AB ");

    // Both lines are built in full but the title is laid on one alone, so the comparison also
    // shows that it is absent from the other.
    Row top(20, "═");
    top.at(1, "╔").at(20, "╗");
    if (c.marker) top.at(2, "{").at(3, "■").at(4, "}");
    Row bottom(20, "═");
    bottom.at(1, "╚").at(20, "╝");
    ((c.title_flags & TITLE_ON_TOP) ? top : bottom).text(c.column, " AB ");
    const std::string label = "flags " + std::to_string(c.title_flags) + (c.marker ? " marker" : "");
    EXPECT_EQ(machine.row_text(5, 11, 30), top.str()) << label;
    EXPECT_EQ(machine.row_text(9, 11, 30), bottom.str()) << label;
    // The title and the marker take the frame's colours, so a single attribute holds across the
    // whole top line.
    for (int column = 11; column <= 30; ++column) {
      EXPECT_EQ(machine.attribute_at(column, 5), 0x1F) << label << " column " << column;
    }
    destroy_window(handle);
  }
}

// One left-aligned title starts at two different columns: at 5 on the top line, past the marker,
// and at 3 on the bottom line, which has no marker.
TEST_F(DrawTest, TitleOnBothLines) {
  const WindowHandle handle = create_window(make_template(
      TITLE_LEFT, 30, 5, 9, 0x0001, 0, FLAG_CLOSE_MARKER, "AB",
      TITLE_ALIGN_LEFT | TITLE_ON_TOP | TITLE_ON_BOTTOM));
  ASSERT_EQ(activate_window(handle, DRAW_CLOSE_MARKER | DRAW_TITLE), handle);
  EXPECT_EQ(machine.row_text(5, 11, 30), "╔{■} AB ═══════════╗");
  EXPECT_EQ(machine.row_text(9, 11, 30), "╚═ AB ═════════════╝");
}

// The window itself asks for both the marker and the title, so whatever is missing here was left
// out by the flags given to activate_window.
TEST_F(DrawTest, TitleOrMarkerLeftOutByTheDrawFlags) {
  const WindowHandle handle = create_window(make_template(
      TITLE_LEFT, 30, 5, 9, 0x0001, 0, FLAG_CLOSE_MARKER, "AB", TITLE_ON_TOP | TITLE_ON_BOTTOM));
  ASSERT_EQ(activate_window(handle, DRAW_CLOSE_MARKER), handle);
  EXPECT_EQ(machine.row_text(5, 11, 30), "╔{■}" + repeat("═", 15) + "╗");
  EXPECT_EQ(machine.row_text(9, 11, 30), "╚" + repeat("═", 18) + "╝");
  EXPECT_STREQ(title_line(), "");
  destroy_window(handle);
  // The title starts at 3 and not at 5: room is made for a marker that is drawn, not for one the
  // window merely has in its flags.
  const WindowHandle again = create_window(make_template(
      TITLE_LEFT, 30, 5, 9, 0x0001, 0, FLAG_CLOSE_MARKER, "AB", TITLE_ON_TOP));
  ASSERT_EQ(activate_window(again, DRAW_TITLE), again);
  EXPECT_EQ(machine.row_text(5, 11, 30), "╔═ AB ═════════════╗");
}

// The expected line includes the space before the title and the padding after it.
struct CutCase {
  const char* title;
  bool marker;
  const char* line;
};

// One rule covers the cut and the added space: a line of M - 1 characters or more, counted with
// its two spaces, keeps its first M - 1 and gets a space. Thirteen letters make 15, so nothing is
// lost and the result is 16 long; twelve make 14 and stay as they are.
TEST_F(DrawTest, TitleLineIsCutToFitTheFrame) {
  const CutCase cases[] = {
      // M = 16 in a 20-column frame: the first 15 characters and a space.
      {"ABCDEFGHIJKLMNOPQRST", false, " ABCDEFGHIJKLMN "},
      // A line exactly M - 1 long gets one space more.
      {"ABCDEFGHIJKLM", false, " ABCDEFGHIJKLM  "},
      // One shorter is left as it is.
      {"ABCDEFGHIJKL", false, " ABCDEFGHIJKL "},
      // With the close marker M = 13.
      {"ABCDEFGHIJKLMNOPQRST", true, " ABCDEFGHIJK "},
      {"ABCDEFGHIJ", true, " ABCDEFGHIJ  "},
      {"ABCDEFGHI", true, " ABCDEFGHI "},
  };
  for (const CutCase& c : cases) {
    reset_window_manager();
    const WindowHandle handle = create_window(make_template(
        TITLE_LEFT, 30, 5, 9, 0x0001, 0, c.marker ? FLAG_CLOSE_MARKER : 0, c.title, TITLE_ON_TOP));
    ASSERT_EQ(activate_window(handle, DRAW_CLOSE_MARKER | DRAW_TITLE), handle);
    EXPECT_STREQ(title_line(), c.line) << c.title;
    // Turns the frame's column into the screen's: 11 - 1 + 3 = 13 without the marker, 11 - 1 + 5 =
    // 15 with it.
    const int column = TITLE_LEFT - 1 + (c.marker ? 5 : 3);
    Row expected(static_cast<int>(std::strlen(c.line)), " ");
    expected.text(1, c.line);
    EXPECT_EQ(machine.row_text(5, column, column + static_cast<int>(std::strlen(c.line)) - 1),
              expected.str())
        << c.title;
    // The longest line without a marker covers columns 13-28, and with one 15-27, so the last line
    // cell and the corner must survive each cut.
    EXPECT_EQ(machine.row_text(5, 29, 30), "═╗") << c.title;
    destroy_window(handle);
  }
}

// The frame is the whole screen, so M = 80 - 4 = 76: one space, 74 letters and the closing space.
// A line that fills all the room starts at the same column under each alignment, hence the single
// expected row.
TEST_F(DrawTest, TitleFarLongerThanTheScreenIsCutWithoutOverrun) {
  const std::string title(300, 'T');
  for (uint16_t alignment : {TITLE_ALIGN_LEFT, TITLE_ALIGN_CENTRE, TITLE_ALIGN_RIGHT}) {
    reset_window_manager();
    const WindowHandle handle = create_window(
        make_template(1, 80, 1, 25, 0x0001, 0, 0, title.c_str(), alignment | TITLE_ON_BOTTOM));
    ASSERT_EQ(activate_window(handle, DRAW_TITLE), handle);
    EXPECT_EQ(std::strlen(title_line()), 76u);
    EXPECT_EQ(machine.row_text(25), "╚═ " + std::string(74, 'T') + " ═╝") << alignment;
    destroy_window(handle);
  }
}

// The windows sit in the bottom right corner, columns 72-80 at the widest, so that a length that
// goes wrong would spill into cells that are compared.
TEST_F(DrawTest, NarrowWindowsDrawOnlyInsideTheirRectangle) {
  fill_screen_pattern();
  const ScreenCells start = screen_cells();
  for (int16_t width = 1; width <= 9; ++width) {
    for (uint16_t style : {uint16_t{0}, uint16_t{0x0001}}) {
      for (uint16_t alignment = 0; alignment <= 3; ++alignment) {
        const int16_t left = 80 - width + 1;
        const WindowHandle handle = create_window(
            make_template(left, 80, 22, 25, style, 0, FLAG_CLOSE_MARKER, "A long title",
                          alignment | TITLE_ON_TOP | TITLE_ON_BOTTOM));
        if (handle == 0) continue;  // no client area
        ASSERT_EQ(activate_window(handle, DRAW_CLOSE_MARKER | DRAW_TITLE), handle);
        // The 80 by 25 cells are stored row by row: index 1680 is column 1 of row 22.
        for (int i = 0; i < 2000; ++i) {
          const int column = i % 80 + 1;
          const int row = i / 80 + 1;
          if (column >= left && row >= 22) continue;
          ASSERT_EQ(screen_cells()[static_cast<size_t>(i)], start[static_cast<size_t>(i)])
              << "width " << width << " style " << style << " alignment " << alignment
              << " at " << column << "," << row;
        }
        destroy_window(handle);
        // Closing must put back what the window covered. The next round depends on it too, since
        // the start picture is taken only once and the manager is not reset in between.
        ASSERT_EQ(screen_cells(), start);
      }
    }
  }
  EXPECT_EQ(machine.bells(), 0);
}

// Without a box the title still takes row 5, so the client area begins at row 6. The title line is
// drawn on spaces instead of line glyphs, and the last row is blanked in the frame's colours.
TEST_F(DrawTest, FramelessTitledWindowUsesItsTopAndLastClientRows) {
  // Each row is filled with its own letter, 'a' for row 1, so row 4 holds 'd' and row 5 holds 'e'.
  fill_screen_letters(0x1E);
  const WindowHandle handle = create_window(make_template(
      11, 30, 5, 8, 0, 0, FLAG_CLOSE_MARKER, "AB", TITLE_ALIGN_RIGHT | TITLE_ON_TOP));
  const WindowRecord* w = window_record(handle);
  EXPECT_EQ(w->client_top, 6);
  ASSERT_EQ(activate_window(handle, DRAW_CLOSE_MARKER | DRAW_TITLE), handle);
  EXPECT_EQ(machine.row_text(5, 11, 30), Row(20, " ").text(2, "{").at(3, "■").text(4, "}")
                                             .text(15, " AB ").str());
  EXPECT_EQ(machine.row_text(8, 11, 30), std::string(20, ' '));
  for (int column = 11; column <= 30; ++column) {
    EXPECT_EQ(machine.attribute_at(column, 5), 0x1F);
    EXPECT_EQ(machine.attribute_at(column, 6), 0x4E);  // client colours
    EXPECT_EQ(machine.attribute_at(column, 8), 0x1F);  // the bottom line in frame colours
  }
  EXPECT_EQ(machine.row_text(4, 11, 30), std::string(20, 'd'));
}

// The title's row is set aside even when the title is not drawn, but then nothing paints it: the
// old 'e' cells show through. Row 8 keeps the client colours, as no bottom line is drawn over it.
TEST_F(DrawTest, FramelessTitledWindowWithoutTitleFlagKeepsItsTopRowAsItWas) {
  fill_screen_letters(0x1E);
  const WindowHandle handle =
      create_window(make_template(11, 30, 5, 8, 0, 0, 0, "AB", TITLE_ON_TOP));
  ASSERT_EQ(activate_window(handle, DRAW_CLOSE_MARKER), handle);
  EXPECT_EQ(window_record(handle)->client_top, 6);
  EXPECT_EQ(machine.row_text(5, 11, 30), std::string(20, 'e'));
  EXPECT_EQ(machine.attribute_at(11, 5), 0x1E);
  EXPECT_EQ(machine.row_text(8, 11, 30), std::string(20, ' '));
  EXPECT_EQ(machine.attribute_at(11, 8), 0x4E);
}

// The side picture serves both middle rows, 6 and 7.
struct BoxCase {
  uint16_t style;
  const char* top;
  const char* side;
  const char* bottom;
};

// Styles 12, 16, 17 and 255 stand for a frame of spaces: no glyph shows, yet the border cells
// still take the frame's colours.
TEST_F(DrawTest, EveryBoxStyle) {
  const BoxCase cases[] = {
      {1, "╔══════╗", "║      ║", "╚══════╝"},  {2, "┌──────┐", "│      │", "└──────┘"},
      {3, "╓──────╖", "║      ║", "╙──────╜"},  {4, "╒══════╕", "│      │", "╘══════╛"},
      {5, "████████", "██    ██", "████████"},  {6, "█▀▀▀▀▀▀█", "█      █", "█▄▄▄▄▄▄█"},
      {7, " ▄▄▄▄▄▄ ", " █    █ ", " ▀▀▀▀▀▀ "},  {8, "▒▒▒▒▒▒▒▒", "▒▒    ▒▒", "▒▒▒▒▒▒▒▒"},
      {9, "▓▓▓▓▓▓▓▓", "▓▓    ▓▓", "▓▓▓▓▓▓▓▓"},  {10, "░░░░░░░░", "░░    ░░", "░░░░░░░░"},
      {11, "////////", "/      /", "////////"}, {12, "        ", "        ", "        "},
      {16, "        ", "        ", "        "}, {17, "        ", "        ", "        "},
      {255, "        ", "        ", "        "},
  };
  for (const BoxCase& c : cases) {
    reset_window_manager();
    fill_screen_letters(0x07);
    const WindowHandle handle = create_window(make_template(11, 18, 5, 8, c.style));
    ASSERT_EQ(activate_window(handle, 0), handle);
    EXPECT_EQ(machine.row_text(5, 11, 18), c.top) << c.style;
    EXPECT_EQ(machine.row_text(6, 11, 18), c.side) << c.style;
    EXPECT_EQ(machine.row_text(7, 11, 18), c.side) << c.style;
    EXPECT_EQ(machine.row_text(8, 11, 18), c.bottom) << c.style;
    for (int row = 5; row <= 8; ++row) {
      for (int column = 11; column <= 18; ++column) {
        // A frame takes two columns on each side and one row above and below, so columns 11-18 by
        // rows 5-8 leave 13-16 by 6-7. The inner border column belongs to the frame even where the
        // style leaves it blank.
        const bool client = row >= 6 && row <= 7 && column >= 13 && column <= 16;
        EXPECT_EQ(machine.attribute_at(column, row), client ? 0x4E : 0x1F)
            << c.style << " at " << column << "," << row;
      }
    }
    // These checks reach one cell beyond the box on each side, where the letters must be intact.
    EXPECT_EQ(machine.row_text(4, 10, 19), std::string(10, 'd'));
    EXPECT_EQ(machine.row_text(9, 10, 19), std::string(10, 'i'));
    EXPECT_EQ(machine.char_at(10, 6), 'f');
    EXPECT_EQ(machine.char_at(19, 6), 'f');
    destroy_window(handle);
  }
}

// The shadow lies inside the window's rectangle and is paid for by the client area: of 6 by 4
// cells, 5 by 3 remain beside a narrow strip and 4 by 3 beside a wide one. The strip below or
// above stops two columns short of the far edge, and the side strip leaves out the row at the end
// away from it.
struct ShadowCase {
  const char* name;
  uint16_t frame_style;
  // Rows 6-9, columns 11-16 of a frameless window over lettered cells:
  // '.' untouched, 'c' client area, 'd' letter kept in dark grey on black,
  // 'k' letter kept in black on black, 'h' the half block over the cell's
  // own background.
  const char* picture[4];
};

TEST_F(DrawTest, EveryShadowSideAndKind) {
  const ShadowCase cases[] = {
      {"lower left dim", SHADOW_LOWER_LEFT | SHADOW_DIM, {".ccccc", "dccccc", "dccccc", "dddd.."}},
      {"lower left dim wide", SHADOW_LOWER_LEFT | SHADOW_DIM_WIDE,
       {"..cccc", "ddcccc", "ddcccc", "dddd.."}},
      {"lower left half", SHADOW_LOWER_LEFT | SHADOW_HALF, {".ccccc", "kccccc", "kccccc", "hhhh.."}},
      {"lower left half wide", SHADOW_LOWER_LEFT | SHADOW_HALF_WIDE,
       {"..cccc", "kkcccc", "kkcccc", "hhhh.."}},
      {"lower right dim", SHADOW_LOWER_RIGHT | SHADOW_DIM, {"ccccc.", "cccccd", "cccccd", "..dddd"}},
      {"lower right dim wide", SHADOW_LOWER_RIGHT | SHADOW_DIM_WIDE,
       {"cccc..", "ccccdd", "ccccdd", "..dddd"}},
      {"lower right half", SHADOW_LOWER_RIGHT | SHADOW_HALF,
       {"ccccc.", "ccccck", "ccccck", "..hhhh"}},
      {"lower right half wide", SHADOW_LOWER_RIGHT | SHADOW_HALF_WIDE,
       {"cccc..", "cccckk", "cccckk", "..hhhh"}},
      {"upper right dim", SHADOW_UPPER_RIGHT | SHADOW_DIM, {"..dddd", "cccccd", "cccccd", "ccccc."}},
      {"upper right dim wide", SHADOW_UPPER_RIGHT | SHADOW_DIM_WIDE,
       {"..dddd", "ccccdd", "ccccdd", "cccc.."}},
      {"upper right half", SHADOW_UPPER_RIGHT | SHADOW_HALF,
       {"..hhhh", "ccccck", "ccccck", "ccccc."}},
      {"upper right half wide", SHADOW_UPPER_RIGHT | SHADOW_HALF_WIDE,
       {"..hhhh", "cccckk", "cccckk", "cccc.."}},
      {"upper left dim", SHADOW_UPPER_LEFT | SHADOW_DIM, {"dddd..", "dccccc", "dccccc", ".ccccc"}},
      {"upper left dim wide", SHADOW_UPPER_LEFT | SHADOW_DIM_WIDE,
       {"dddd..", "ddcccc", "ddcccc", "..cccc"}},
      {"upper left half", SHADOW_UPPER_LEFT | SHADOW_HALF, {"hhhh..", "kccccc", "kccccc", ".ccccc"}},
      {"upper left half wide", SHADOW_UPPER_LEFT | SHADOW_HALF_WIDE,
       {"hhhh..", "kkcccc", "kkcccc", "..cccc"}},
  };
  for (const ShadowCase& c : cases) {
    reset_window_manager();
    fill_screen_letters(0x1E);  // yellow on blue
    const ScreenCells start = screen_cells();
    const WindowHandle handle = create_window(make_template(11, 16, 6, 9, c.frame_style, STATE_SHADOW));
    ASSERT_EQ(activate_window(handle, 3), handle) << c.name;
    const bool upper = (c.frame_style & SHADOW_SIDE_MASK) == SHADOW_UPPER_RIGHT ||
                       (c.frame_style & SHADOW_SIDE_MASK) == SHADOW_UPPER_LEFT;
    // In the PC character set 0xDF is the upper half block and 0xDC the lower one. Either way the
    // black half touches the client area, and the other half shows the cell's background.
    const uint8_t half_block = upper ? 0xDC : 0xDF;
    for (int row = 6; row <= 9; ++row) {
      for (int column = 11; column <= 16; ++column) {
        const char kind = c.picture[row - 6][column - 11];
        const uint8_t letter = static_cast<uint8_t>('a' + row - 1);
        // A '.' falls through to the default case and keeps these values, the cell as it was
        // filled.
        uint8_t ch = letter;
        uint8_t attribute = 0x1E;
        switch (kind) {
          case 'c': ch = ' '; attribute = 0x4E; break;
          case 'd': attribute = 0x08; break;
          case 'k': attribute = 0x00; break;
          // Black on the cell's own blue: 0x1E keeps its background 1 and loses its foreground.
          case 'h': ch = half_block; attribute = 0x10; break;
          default: break;
        }
        EXPECT_EQ(machine.char_at(column, row), ch) << c.name << " at " << column << "," << row;
        EXPECT_EQ(machine.attribute_at(column, row), attribute)
            << c.name << " at " << column << "," << row;
      }
    }
    // Nothing outside the window's rectangle changed.
    for (int i = 0; i < 2000; ++i) {
      const int column = i % 80 + 1;
      const int row = i / 80 + 1;
      if (column >= 11 && column <= 16 && row >= 6 && row <= 9) continue;
      ASSERT_EQ(screen_cells()[static_cast<size_t>(i)], start[static_cast<size_t>(i)]) << c.name;
    }
    destroy_window(handle);
    // The cells under the shadow must come back as well as those under the client area.
    EXPECT_EQ(screen_cells(), start) << c.name;
  }
}

// The cell at column 13 lies in the strip below the window, columns 11-14, among cells of another
// colour; an attribute worked out once for the whole strip would fail here.
TEST_F(DrawTest, HalfShadowTakesEachCellsOwnBackground) {
  fill_screen_letters(0x1E);
  set_text_window(1, 1, 80, 25);
  move_cursor(13, 9);
  write_cells_at_cursor('x', 0xC5, 1);  // blinking magenta on red
  const WindowHandle handle =
      create_window(make_template(11, 16, 6, 9, SHADOW_LOWER_LEFT | SHADOW_HALF, STATE_SHADOW));
  ASSERT_EQ(activate_window(handle, 0), handle);
  EXPECT_EQ(machine.char_at(13, 9), 0xDF);
  // Only the three background bits remain: 0xC5 & 0x70 is 0x40.
  EXPECT_EQ(machine.attribute_at(13, 9), 0x40);  // black on red, no blink
  EXPECT_EQ(machine.attribute_at(12, 9), 0x10);
}

// Codes 7, 8, 10 and 13 ring the bell or move the cursor when written as terminal output. The
// shadow has to change their colour and leave the characters in place.
TEST_F(DrawTest, ShadowDimsControlCharactersInsteadOfActingOnThem) {
  fill_screen_letters(0x1E);
  set_text_window(1, 1, 80, 25);
  const uint8_t controls[] = {7, 8, 10, 13};
  for (int i = 0; i < 4; ++i) {
    move_cursor(static_cast<int16_t>(11 + i), 9);
    write_cells_at_cursor(controls[i], 0x1E, 1);
  }
  // Column 11 of row 7 starts the side strip, so both of its cells hold a line feed.
  move_cursor(11, 7);
  write_cells_at_cursor(10, 0x1E, 2);  // the wide strip's two cells
  const WindowHandle handle = create_window(
      make_template(11, 20, 6, 9, SHADOW_LOWER_LEFT | SHADOW_DIM_WIDE, STATE_SHADOW));
  ASSERT_EQ(activate_window(handle, 0), handle);
  EXPECT_EQ(machine.bells(), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(machine.char_at(11 + i, 9), controls[i]);
    EXPECT_EQ(machine.attribute_at(11 + i, 9), 0x08);
  }
  for (int column : {11, 12}) {
    EXPECT_EQ(machine.char_at(column, 7), 10);
    EXPECT_EQ(machine.attribute_at(column, 7), 0x08);
    // A line feed acted on in row 7 could disturb the row below, so its letters are checked as
    // well.
    EXPECT_EQ(machine.char_at(column, 8), 'h');
    EXPECT_EQ(machine.attribute_at(column, 8), 0x08);
  }
  EXPECT_EQ(machine.char_at(13, 8), ' ');  // client area untouched by the shadow
  EXPECT_EQ(machine.row_text(9, 15, 20), "iiiiii");
  // The window is 10 columns wide and the strip stops two short, so column 18 is its last dark
  // cell and 19 is untouched.
  EXPECT_EQ(machine.attribute_at(18, 9), 0x08);
  EXPECT_EQ(machine.attribute_at(19, 9), 0x1E);
}

// At these sizes the strips can be wider or longer than the window itself. Each list ends with a
// raw value beside the named constants, so unnamed combinations are held to the same limits.
TEST_F(DrawTest, ShadowsOfTinyWindowsStayInsideTheirRectangle) {
  fill_screen_pattern();
  const ScreenCells start = screen_cells();
  const uint16_t sides[] = {SHADOW_LOWER_LEFT, SHADOW_LOWER_RIGHT, SHADOW_UPPER_RIGHT,
                            SHADOW_UPPER_LEFT, 0x0F00};
  const uint16_t kinds[] = {SHADOW_DIM, SHADOW_DIM_WIDE, SHADOW_HALF, SHADOW_HALF_WIDE, 0xF000};
  int shown = 0;
  for (uint16_t side : sides) {
    for (uint16_t kind : kinds) {
      for (int16_t width = 1; width <= 4; ++width) {
        for (int16_t height = 1; height <= 3; ++height) {
          const int16_t left = 80 - width + 1;
          const int16_t top = 25 - height + 1;
          const WindowHandle handle =
              create_window(make_template(left, 80, top, 25, side | kind, STATE_SHADOW));
          if (handle == 0) continue;
          ASSERT_EQ(activate_window(handle, 3), handle);
          ++shown;
          for (int i = 0; i < 2000; ++i) {
            const int column = i % 80 + 1;
            const int row = i / 80 + 1;
            // The window reaches column 80 and row 25, so two comparisons are enough to tell its
            // cells from the rest.
            if (column >= left && row >= top) continue;
            ASSERT_EQ(screen_cells()[static_cast<size_t>(i)], start[static_cast<size_t>(i)])
                << "side " << side << " kind " << kind << " " << width << "x" << height;
          }
          destroy_window(handle);
          ASSERT_EQ(screen_cells(), start);
        }
      }
    }
  }
  // Sizes that create_window refuses are skipped; without this count the test would pass even if
  // it refused them all.
  EXPECT_GT(shown, 0);
  EXPECT_EQ(machine.bells(), 0);
}

}  // namespace
