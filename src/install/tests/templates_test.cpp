// The installer's window templates and hot spots, shown through the window
// manager: client rectangles, the cells each hot spot covers, and pictures of
// the main frame and the title window.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "install/install.h"
#include "platform/testing/test_machine.h"

namespace {

// The machine member is built before SetUp and destroyed after TearDown, so both resets run while
// a machine exists. Window manager state outlives a single test, hence a reset on either side.
class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_window_manager(); }
  void TearDown() override { reset_window_manager(); }
  TestMachine machine;
};

// Takes a string, not a char, because a box-drawing glyph is several bytes in UTF-8. A count of
// zero or less gives an empty string.
std::string repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// Expected client rectangle in 1-based screen positions, both ends included: the title window's 16
// to 66 is 51 columns, its 4 to 4 one row.
struct ClientCase {
  const char* name;
  const WindowTemplate* window;
  int16_t left, right, top, bottom;
};

// The windows are only created, never activated, so the client rectangle has to be worked out at
// creation.
TEST_F(TemplatesTest, ClientRectangleOfEveryTemplate) {
  const ClientCase cases[] = {
      {"screen save", &screen_save_template, 1, 80, 1, 25},
      {"background", &background_template, 1, 80, 1, 25},
      {"main frame", &main_frame_template, 3, 78, 2, 24},
      {"title window", &title_window_template, 16, 66, 4, 4},
      {"message window", &message_window_template, 3, 78, 7, 19},
      {"input bar", &input_bar_template, 7, 75, 21, 21},
      {"choice bar", &choice_bar_template, 16, 64, 18, 18},
      {"reinstall box", &reinstall_box_template, 19, 60, 12, 13},
      {"press-any-key box", &press_key_box_template, 24, 54, 17, 17},
      {"message box", &message_box_template, 33, 47, 12, 14},
  };
  for (const ClientCase& c : cases) {
    // Handles start again at 1 after a reset; without it the second case would fail the handle
    // check below.
    reset_window_manager();
    const WindowHandle handle = create_window(*c.window);
    ASSERT_EQ(handle, 1) << c.name;
    const WindowRecord* w = window_record(handle);
    EXPECT_EQ(w->client_left, c.left) << c.name;
    EXPECT_EQ(w->client_right, c.right) << c.name;
    EXPECT_EQ(w->client_top, c.top) << c.name;
    EXPECT_EQ(w->client_bottom, c.bottom) << c.name;
  }
}

// Reads the templates directly and creates no window. The null check comes first because the
// string comparison needs a real pointer to tell an empty title from a missing one.
TEST_F(TemplatesTest, NoTemplateHasATitleAndOnlyTheMainFrameAMarker) {
  for (const WindowTemplate* t :
       {&screen_save_template, &background_template, &main_frame_template,
        &title_window_template, &message_window_template, &input_bar_template,
        &choice_bar_template, &reinstall_box_template, &press_key_box_template,
        &message_box_template}) {
    ASSERT_NE(t->title, nullptr);
    EXPECT_STREQ(t->title, "");
    // The template is picked out by address, and the whole flags value is compared, so an extra
    // flag on one of them fails as well.
    EXPECT_EQ(t->flags, t == &main_frame_template ? FLAG_CLOSE_MARKER : 0);
  }
}

// The columns are screen positions with both ends included. A row of 0 leaves the template where
// it is.
struct SpotCase {
  const char* name;
  const WindowTemplate* window;
  int16_t row;  // choice bar row, when its copy is placed before use
  uint8_t key;
  int16_t first_column, last_column, screen_row;
};

// Where the cells of each hot spot land on the screen, from the window's
// client rectangle and the spot's offsets.
TEST_F(TemplatesTest, HotSpotsCoverTheirLabels) {
  // The offsets follow from the client rectangles: "choice yes" starts at column 19 in a bar whose
  // client area starts at 16, so x is 3, and 19 to 34 makes the width 16. Moving the bar to row 15
  // must change the screen row alone.
  const SpotCase cases[] = {
      {"enter", &input_bar_template, 0, 0x0D, 68, 74, 21},
      {"choice yes", &choice_bar_template, 18, 'Y', 19, 34, 18},
      {"choice no", &choice_bar_template, 18, 'N', 42, 61, 18},
      {"choice yes on row 15", &choice_bar_template, 15, 'Y', 19, 34, 15},
      {"reinstall yes", &reinstall_box_template, 0, 'Y', 20, 36, 13},
      {"reinstall no", &reinstall_box_template, 0, 'N', 43, 58, 13},
      {"press any key", &press_key_box_template, 0, 'Y', 24, 53, 17},
  };
  for (const SpotCase& c : cases) {
    reset_window_manager();
    // Placing a copy keeps the shared template unchanged for later cases and tests. The copy is
    // shallow, so it still points at the template's own hot spot list.
    WindowTemplate placed = *c.window;
    // Top and bottom move together, which keeps the bar one row high.
    if (c.row != 0) placed.top = placed.bottom = c.row;
    const WindowHandle handle = create_window(placed);
    const WindowRecord* w = window_record(handle);
    ASSERT_NE(w, nullptr) << c.name;
    // Hot spots form a linked list, searched by key; running off its end leaves null, which the
    // assertion below reports under the case's name.
    const HotSpot* spot = w->hot_spots;
    while (spot != nullptr && spot->key != c.key) spot = spot->next;
    ASSERT_NE(spot, nullptr) << c.name;
    EXPECT_EQ(w->client_left + spot->x, c.first_column) << c.name;
    // Width counts cells, so the last one is at x + width - 1: "choice no" starts at 42 and is 20
    // wide, ending at 61.
    EXPECT_EQ(w->client_left + spot->x + spot->width - 1, c.last_column) << c.name;
    EXPECT_EQ(w->client_top + spot->y, c.screen_row) << c.name;
    EXPECT_EQ(spot->height, 1) << c.name;
    EXPECT_EQ(spot->flags, HOT_SPOT_KEY) << c.name;
    EXPECT_EQ(spot->actions, 1) << c.name;
  }
}

// Follows a caller that sizes the box to its text: only the columns and the hot spots' x change,
// while the rows come from the template.
TEST_F(TemplatesTest, MessageBoxMarkersForAGivenRectangle) {
  // A 30-character question: columns 22-58, No at client x 20, Yes at 26.
  WindowTemplate box = message_box_template;
  // The template's 30 to 49 gives a client area of 33 to 47, three columns in from the left and
  // two from the right. By the same margins 22 to 58 gives 25 to 56.
  box.left = 22;
  box.right = 58;
  box.title = nullptr;
  // Both spots are local copies linked by address, No first and then Yes, so they have to live as
  // long as the window does.
  HotSpot yes_spot = box_yes_hot_spot;
  yes_spot.x = 26;
  HotSpot no_spot = box_no_hot_spot;
  no_spot.x = 20;
  no_spot.next = &yes_spot;
  box.hot_spots = &no_spot;
  const WindowHandle handle = create_window(box);
  const WindowRecord* w = window_record(handle);
  EXPECT_EQ(w->client_left, 25);
  EXPECT_EQ(w->client_right, 56);
  const HotSpot* no = w->hot_spots;
  // Comparing addresses shows that the window keeps the caller's list itself and not a copy of it.
  ASSERT_EQ(no, &no_spot);
  ASSERT_EQ(no->next, &yes_spot);
  // With the client area starting at 25, No covers 25 + 20 = 45 to 49 and Yes 25 + 26 = 51 to 55.
  EXPECT_EQ(w->client_left + no->x, 45);
  EXPECT_EQ(w->client_left + no->x + no->width - 1, 49);
  EXPECT_EQ(w->client_left + no->next->x + no->next->width - 1, 55);
  EXPECT_EQ(w->client_top + no->y, 14);
  destroy_window(handle);  // before the hot spots it refers to go
}

// What one template should look like on the screen. The outer rectangle includes the shadow, so
// for the title window it is columns 13 to 68 and rows 3 to 6, while the frame alone is columns 14
// to 68 and rows 3 to 5.
struct PictureCase {
  const char* name;
  const WindowTemplate* window;
  int left, right, top, bottom;  // outer rectangle
  // The window draws nothing, so its whole rectangle must look as it did before.
  bool save_only;
  bool framed;  // double frame two columns and one row round the client area
  int client_left, client_right, client_top, client_bottom;
  // The frame attribute is not read when framed is false, and neither is read when save_only is
  // true; those rows hold 0.
  uint8_t frame_attribute, client_attribute;
  bool shadow;  // lower-left dim: left column below the top row, bottom row to right - 2
  bool marker;  // close marker, drawn with the mouse draw flags only
};

// Every cell each template draws, with the draw flags of a run without a
// mouse (0) and with one (3), over a screen whose every cell differs: the
// frame, the client area, the shadow (covered characters kept, dark grey on
// black) and the cells of the rectangle that keep what was there.
TEST_F(TemplatesTest, EveryTemplatesPictureWithBothDrawFlags) {
  const PictureCase cases[] = {
      {"screen save", &screen_save_template, 1, 80, 1, 25, true, false, 1, 80, 1, 25, 0, 0,
       false, false},
      {"background", &background_template, 1, 80, 1, 25, false, false, 1, 80, 1, 25, 0, 0x07,
       false, false},
      {"main frame", &main_frame_template, 1, 80, 1, 25, false, true, 3, 78, 2, 24, 0x0B, 0x1B,
       false, true},
      {"title window", &title_window_template, 13, 68, 3, 6, false, true, 16, 66, 4, 4, 0x70,
       0x70, true, false},
      {"message window", &message_window_template, 3, 78, 7, 19, false, false, 3, 78, 7, 19, 0,
       0x17, false, false},
      {"input bar", &input_bar_template, 4, 77, 20, 23, false, true, 7, 75, 21, 21, 0x4B, 0x4B,
       true, false},
      {"choice bar", &choice_bar_template, 16, 64, 18, 18, false, false, 16, 64, 18, 18, 0, 0x17,
       false, false},
      {"reinstall box", &reinstall_box_template, 16, 62, 11, 15, false, true, 19, 60, 12, 13,
       0x4B, 0x4B, true, false},
      {"press-any-key box", &press_key_box_template, 24, 54, 17, 17, false, false, 24, 54, 17, 17,
       0, 0x0B, false, false},
      {"message box", &message_box_template, 30, 49, 11, 16, false, true, 33, 47, 12, 14, 0x20,
       0x20, true, false},
  };
  for (const PictureCase& c : cases) {
    for (uint16_t flags : {uint16_t{0}, uint16_t{3}}) {
      const std::string label = std::string(c.name) + " draw flags " + std::to_string(flags);
      reset_window_manager();
      // Cursor positions count from the text window's corner, so the full-screen window makes them
      // equal to screen positions.
      set_text_window(1, 1, 80, 25);
      // The character repeats after 90 cells and the attribute after 251, so the pair would first
      // repeat after 22590, far beyond the 2000 cells here. The characters run from 33 to 122 and
      // are never a space, so a blanked cell always shows.
      for (int i = 0; i < 2000; ++i) {
        move_cursor(static_cast<int16_t>(i % 80 + 1), static_cast<int16_t>(i / 80 + 1));
        write_cells_at_cursor(static_cast<uint8_t>('!' + i % 90), static_cast<uint8_t>(i % 251),
                              1);
      }
      // A copy, not a reference: the cells behind screen_cells() change as soon as the window is
      // drawn.
      const ScreenCells start = screen_cells();
      const WindowHandle handle = create_window(*c.window);
      ASSERT_EQ(activate_window(handle, flags), handle) << label;

      // The frame is derived from the client area, not from the outer rectangle, which may also
      // hold a shadow. For the title window this gives columns 14 to 68 and rows 3 to 5.
      const int frame_left = c.client_left - 2;
      const int frame_right = c.client_right + 2;
      const int frame_top = c.client_top - 1;
      const int frame_bottom = c.client_bottom + 1;
      for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= 80; ++column) {
          // Starts from the old cell, so a branch that assigns nothing expects it unchanged.
          // Column 13 of row 6 is index 5 * 80 + 12 = 412.
          Cell expected = start[static_cast<size_t>((row - 1) * 80 + column - 1)];
          const bool outer =
              column >= c.left && column <= c.right && row >= c.top && row <= c.bottom;
          if (!outer || c.save_only) {
            // as it was
          } else if (column >= c.client_left && column <= c.client_right &&
                     row >= c.client_top && row <= c.client_bottom) {
            expected = Cell{' ', c.client_attribute};
          } else if (c.framed && column >= frame_left && column <= frame_right &&
                     row >= frame_top && row <= frame_bottom) {
            const bool edge_column = column == frame_left || column == frame_right;
            // The column between the frame's edge and the client area stays a space in the frame's
            // attribute, such as columns 15 and 67 of the title window.
            uint8_t ch = ' ';
            if (row == frame_top) {
              ch = column == frame_left ? 0xC9 : column == frame_right ? 0xBB : 0xCD;
              // The marker takes the three cells after the corner, columns 2 to 4 of the main
              // frame, and replaces the line there.
              if (c.marker && flags == 3 && column > frame_left && column <= frame_left + 3) {
                ch = std::array<uint8_t, 3>{0x7B, 0xFE, 0x7D}[static_cast<size_t>(
                    column - frame_left - 1)];
              }
            } else if (row == frame_bottom) {
              ch = column == frame_left ? 0xC8 : column == frame_right ? 0xBC : 0xCD;
            } else if (edge_column) {
              ch = 0xBA;
            }
            expected = Cell{ch, c.frame_attribute};
          } else if (c.shadow && ((column == c.left && row > c.top && row < c.bottom) ||
                                  (row == c.bottom && column <= c.right - 2))) {
            // Only the attribute changes, so the covered character must survive. For the title
            // window this is column 13 on rows 4 and 5 and columns 13 to 66 on row 6; the corner
            // at column 13, row 3 and columns 67 and 68 of row 6 keep their old look.
            expected.attribute = 0x08;
          }
          // An assertion, so the first wrong cell ends the test instead of reporting up to 2000 of
          // them.
          ASSERT_EQ(screen_cells()[static_cast<size_t>((row - 1) * 80 + column - 1)], expected)
              << label << " at " << column << "," << row;
        }
      }
      // Destroying the window must bring back each cell it covered, the shadowed ones included.
      destroy_window(handle);
      EXPECT_EQ(screen_cells(), start) << label;
    }
  }
}

TEST_F(TemplatesTest, MainFrameWithMouseDrawFlags) {
  const WindowHandle handle = create_window(main_frame_template);
  ASSERT_EQ(activate_window(handle, 3), handle);
  // One corner, three marker cells, 75 line cells and one corner make the 80 columns.
  EXPECT_EQ(machine.row_text(1), "╔{■}" + repeat("═", 75) + "╗");
  for (int row = 2; row <= 24; ++row) {
    ASSERT_EQ(machine.row_text(row), "║" + std::string(78, ' ') + "║") << row;
    for (int column = 1; column <= 80; ++column) {
      // Columns 2 and 79 look blank like the client area but belong to the frame, so only their
      // attribute tells them apart.
      const bool frame = column <= 2 || column >= 79;
      ASSERT_EQ(machine.attribute_at(column, row), frame ? 0x0B : 0x1B) << column << "," << row;
    }
  }
  EXPECT_EQ(machine.row_text(25), "╚" + repeat("═", 78) + "╝");
  for (int column = 1; column <= 80; ++column) {
    EXPECT_EQ(machine.attribute_at(column, 1), 0x0B);
    EXPECT_EQ(machine.attribute_at(column, 25), 0x0B);
  }
  // The close marker's hot spot is the marker's middle cell.
  const WindowRecord* w = window_record(handle);
  // The client area starts at column 3, row 2, so the spot's x is 0 and its y is -1: it lies on
  // the frame, outside the client area.
  EXPECT_EQ(w->client_left + w->hot_spots->x, 3);
  EXPECT_EQ(w->client_top + w->hot_spots->y, 1);
}

TEST_F(TemplatesTest, MainFrameWithoutMouseHasAnUnbrokenTopEdge) {
  const WindowHandle handle = create_window(main_frame_template);
  ASSERT_EQ(activate_window(handle, 0), handle);
  EXPECT_EQ(machine.row_text(1), "╔" + repeat("═", 78) + "╗");
  EXPECT_EQ(machine.row_text(25), "╚" + repeat("═", 78) + "╝");
}

TEST_F(TemplatesTest, WritingIntoTheMainFrameNeverTouchesTheFrame) {
  const WindowHandle handle = create_window(main_frame_template);
  ASSERT_EQ(activate_window(handle, 3), handle);
  const ScreenCells drawn = screen_cells();
  // Forty lines into 23 client rows force scrolling, and each is longer than the 76 client
  // columns, so both the edges and the scrolled rows are tried.
  for (int line = 0; line < 40; ++line) {
    write_text("A line much longer than the client area is wide, so that it runs past the "
               "right edge of the frame window and comes back round.\r\n");
  }
  for (int i = 0; i < 2000; ++i) {
    const int column = i % 80 + 1;
    const int row = i / 80 + 1;
    // Skips the client area; what remains of this full-screen window is frame.
    if (column >= 3 && column <= 78 && row >= 2 && row <= 24) continue;
    ASSERT_EQ(screen_cells()[static_cast<size_t>(i)], drawn[static_cast<size_t>(i)])
        << column << "," << row;
  }
}

TEST_F(TemplatesTest, TitleWindowWithItsShadow) {
  // A lettered screen under the window: the shadow must keep the letters.
  set_text_window(1, 1, 80, 25);
  // Each row has its own letter, 'c' on row 3 and 'f' on row 6, so a shadow cell taken from the
  // wrong row would show.
  for (int row = 1; row <= 25; ++row) {
    move_cursor(1, static_cast<int16_t>(row));
    write_cells_at_cursor(static_cast<uint8_t>('a' + row - 1), 0x1E, 80);
  }
  const WindowHandle handle = create_window(title_window_template);
  ASSERT_EQ(activate_window(handle, 3), handle);

  // Columns 13 to 68 are 56 cells: the letter kept in the shadow column, two corners and 53 line
  // cells.
  EXPECT_EQ(machine.row_text(3, 13, 68), "c╔" + repeat("═", 53) + "╗");
  EXPECT_EQ(machine.row_text(4, 13, 68), "d║ " + std::string(51, ' ') + " ║");
  EXPECT_EQ(machine.row_text(5, 13, 68), "e╚" + repeat("═", 53) + "╝");
  EXPECT_EQ(machine.row_text(6, 13, 68), std::string(56, 'f'));
  EXPECT_EQ(machine.attribute_at(13, 3), 0x1E);  // the strip's top cell keeps its look
  EXPECT_EQ(machine.attribute_at(13, 4), 0x08);
  EXPECT_EQ(machine.attribute_at(13, 5), 0x08);
  // The bottom strip stops two columns short of the right edge, at 66.
  for (int column = 13; column <= 68; ++column) {
    EXPECT_EQ(machine.attribute_at(column, 6), column <= 66 ? 0x08 : 0x1E) << column;
  }
  for (int column = 14; column <= 68; ++column) {
    EXPECT_EQ(machine.attribute_at(column, 3), 0x70) << column;
    EXPECT_EQ(machine.attribute_at(column, 4), 0x70) << column;
  }
  // The rows just above and below, one column wider on each side, must be untouched.
  EXPECT_EQ(machine.row_text(2, 12, 69), std::string(58, 'b'));
  EXPECT_EQ(machine.row_text(7, 12, 69), std::string(58, 'g'));
}

TEST_F(TemplatesTest, ScreenSaveWindowPutsTheStartScreenBack) {
  set_text_window(1, 1, 80, 25);
  for (int i = 0; i < 2000; ++i) {
    move_cursor(static_cast<int16_t>(i % 80 + 1), static_cast<int16_t>(i / 80 + 1));
    // Both factors are odd, so characters and attributes pass through all 256 byte values. Control
    // codes are stored as plain cells here, where write_char would act on codes such as 10 and 13.
    write_cells_at_cursor(static_cast<uint8_t>(i * 7 + 3), static_cast<uint8_t>(i * 13 + 1), 1);
  }
  const ScreenCells start = screen_cells();
  const WindowHandle save = create_window(screen_save_template);
  ASSERT_EQ(activate_window(save, 0), save);
  EXPECT_EQ(screen_cells(), start);
  const WindowHandle background = create_window(background_template);
  const WindowHandle frame = create_window(main_frame_template);
  const WindowHandle title = create_window(title_window_template);
  const WindowHandle message = create_window(message_window_template);
  const WindowHandle input = create_window(input_bar_template);
  for (WindowHandle h : {background, frame, title, message, input}) {
    ASSERT_EQ(activate_window(h, 3), h);
  }
  write_text("C:\\QAV");
  // The background now lies under the other windows; activating it again must not draw it over
  // them.
  ASSERT_EQ(activate_window(background, 3), background);
  EXPECT_TRUE(wrap_enabled());
  EXPECT_EQ(machine.char_at(1, 1), 0xC9);  // already shown: not cleared again
  // The windows go in the reverse order of their activation, so the screen-save window is last and
  // the start picture must be whole again.
  for (WindowHandle h : {input, message, title, frame, background, save}) destroy_window(h);
  EXPECT_EQ(screen_cells(), start);
  EXPECT_EQ(active_window(), NO_WINDOW);
}

}  // namespace
