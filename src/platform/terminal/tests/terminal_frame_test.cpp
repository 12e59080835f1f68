// The terminal front end's frames, replayed into a small terminal emulator:
// whatever the terminal's strings, each frame leaves exactly the console's
// picture on the screen, and sends few bytes doing so.
#include "platform/terminal/terminal_frame.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/terminal/terminal_render.h"
#include "platform/terminal/tests/terminal_emulator.h"

namespace {

using namespace terminal_emulation;

class FrameCheck {
 public:
  // The emulator does no REP and erases in the default colours unless does
  // says otherwise.
  FrameCheck(const TerminalKind& kind, int columns, int rows, Modelled does = {})
      : kind_(kind),
        codes_(make_codes(kind)),
        emulator_(columns, rows, kind.xenl, does),
        columns_(columns),
        rows_(rows) {}

  // Draws cells (view_rows rows from the first) and checks the emulator's
  // screen against them; the bytes the frame took.
  size_t draw(const ScreenCells& cells, int view_rows, bool cursor_visible = false, int cursor_row = 0,
              int cursor_column = 0) {
    const FrameRequest frame{.cells = cells.data(),
                             .rows = view_rows,
                             .terminal_columns = columns_,
                             .terminal_rows = rows_,
                             .cursor_visible = cursor_visible,
                             .cursor_row = cursor_row,
                             .cursor_column = cursor_column};
    std::string out;
    render_frame(codes_, frame, picture_, out);
    emulator_.feed(out);
    last_ = out;
    EXPECT_EQ(emulator_.fault_seen(), "") << kind_.name << ": " << out;
    EXPECT_EQ(emulator_.repeats_seen(), 0) << kind_.name << ": REP sent: " << out;
    for (int row = 0; row < rows_; ++row)
      for (int column = 0; column < columns_; ++column) {
        const Shown& got = emulator_.at(row, column);
        if (row >= view_rows || column >= SCREEN_COLUMNS) {
          EXPECT_EQ(got.glyph, " ") << kind_.name << ": outside the console at " << column << "," << row;
          EXPECT_EQ(got.background, -1) << kind_.name << ": coloured outside the console at " << column << "," << row;
          continue;
        }
        const Cell& want = cells[row * SCREEN_COLUMNS + column];
        const CellLook look = cell_look(want.attribute, kind_.mode);
        const bool colours = kind_.mode != ColourMode::mono;
        if (row == rows_ - 1 && column == columns_ - 1 && !corner_drawn(kind_)) continue;
        // Where blanks are background only, a blank's foreground is free.
        const bool foreground_free = codes_.blank_is_background && got.glyph == " ";
        const bool ok = got.glyph == codes_.glyphs[want.ch] &&
                        (!colours || ((foreground_free || got.foreground == look.foreground) &&
                                      got.background == look.background)) &&
                        (got.glyph == " " || got.bold == look.bold) && got.reverse == look.reverse;
        if (!ok) {
          ADD_FAILURE() << kind_.name << " " << columns_ << "x" << rows_ << ": cell " << column << "," << row
                        << " shows '" << got.glyph << "' " << got.foreground << "/" << got.background
                        << (got.bold ? " bold" : "") << (got.reverse ? " reverse" : "") << ", wanted '"
                        << codes_.glyphs[want.ch] << "' " << int(look.foreground) << "/"
                        << int(look.background) << (look.bold ? " bold" : "");
          return out.size();
        }
      }
    if (cursor_visible) {
      EXPECT_TRUE(emulator_.cursor_shown()) << kind_.name;
      EXPECT_EQ(emulator_.row(), cursor_row) << kind_.name;
      EXPECT_EQ(emulator_.column(), cursor_column) << kind_.name;
    } else {
      EXPECT_FALSE(emulator_.cursor_shown()) << kind_.name;
    }
    return out.size();
  }

  const std::string& last() const { return last_; }
  TerminalPicture& picture() { return picture_; }
  const TerminalCodes& codes() const { return codes_; }
  Emulator& emulator() { return emulator_; }

 private:
  const TerminalKind& kind_;
  TerminalCodes codes_;
  Emulator emulator_;
  TerminalPicture picture_;
  int columns_;
  int rows_;
  std::string last_;
};

void write_text(ScreenCells& cells, int column, int row, std::string_view text, uint8_t attribute) {
  for (size_t i = 0; i < text.size(); ++i)
    cells[row * SCREEN_COLUMNS + column + i] = Cell{static_cast<uint8_t>(text[i]), attribute};
}

void fill(ScreenCells& cells, int left, int top, int right, int bottom, uint8_t ch, uint8_t attribute) {
  for (int row = top; row <= bottom; ++row)
    for (int column = left; column <= right; ++column) cells[row * SCREEN_COLUMNS + column] = Cell{ch, attribute};
}

// A screen like the installer's: a frame over a coloured background, a
// title box, text, a field.
ScreenCells installer_like() {
  ScreenCells cells{};
  fill(cells, 0, 0, 79, 24, ' ', 0x1B);
  fill(cells, 1, 0, 78, 0, 0xCD, 0x1B);
  fill(cells, 1, 24, 78, 24, 0xCD, 0x1B);
  fill(cells, 0, 1, 0, 23, 0xBA, 0x1B);
  fill(cells, 79, 1, 79, 23, 0xBA, 0x1B);
  cells[0] = {0xC9, 0x1B};
  cells[79] = {0xBB, 0x1B};
  cells[24 * 80] = {0xC8, 0x1B};
  cells[24 * 80 + 79] = {0xBC, 0x1B};
  write_text(cells, 1, 0, "{\xFE}", 0x1B);
  fill(cells, 12, 2, 66, 4, ' ', 0x70);
  write_text(cells, 20, 3, "QAV Menu System Installation Utility 1.5", 0x70);
  fill(cells, 13, 5, 67, 5, ' ', 0x08);  // shadow
  write_text(cells, 15, 8, "To operate properly, QAV must establish a 'Home'", 0x1F);
  fill(cells, 3, 19, 75, 21, ' ', 0x4B);
  write_text(cells, 9, 20, "Enter Drive Letter > ", 0x4E);
  write_text(cells, 30, 20, "C", 0x0B);
  write_text(cells, 66, 20, "ENTER", 0x4F);
  return cells;
}

TEST(TerminalFrames, EveryFrameLeavesTheConsolesPicture) {
  struct Size {
    int columns, rows, view;
  };
  const Size sizes[] = {{80, 25, 25}, {80, 24, 24}, {100, 30, 25}};
  for (const TerminalKind* kind : ALL_KINDS) {
    for (const Size& size : sizes) {
      SCOPED_TRACE(std::string(kind->name) + " " + std::to_string(size.columns) + "x" + std::to_string(size.rows));
      FrameCheck check(*kind, size.columns, size.rows);
      ScreenCells blank{};
      check.draw(blank, size.view);
      ScreenCells cells = installer_like();
      check.draw(cells, size.view, true, 20, 30);
      // Nothing changed: nothing sent.
      EXPECT_EQ(check.draw(cells, size.view, true, 20, 30), 0u) << check.last();
      // Typing into the field, a box over the frame, and random changes of
      // cells, runs and colours.
      write_text(cells, 30, 20, "D", 0x0B);
      check.draw(cells, size.view, true, 20, 30);
      fill(cells, 20, 10, 60, 14, ' ', 0x4F);
      write_text(cells, 25, 12, "Try Again?  Yes  No", 0x4E);
      check.draw(cells, size.view);
      std::mt19937 random(7);
      for (int round = 0; round < 40; ++round) {
        const int changes = 1 + static_cast<int>(random() % 30);
        for (int i = 0; i < changes; ++i) {
          const int row = static_cast<int>(random() % 25);
          const int column = static_cast<int>(random() % 80);
          const int length = 1 + static_cast<int>(random() % std::min(40, 80 - column));
          const uint8_t ch = random() % 3 == 0 ? ' ' : static_cast<uint8_t>(random() % 256);
          fill(cells, column, row, column + length - 1, row, ch, static_cast<uint8_t>(random() % 256));
        }
        check.draw(cells, size.view, round % 3 == 0, static_cast<int>(random() % size.view),
                   static_cast<int>(random() % 80));
        if (::testing::Test::HasFailure()) return;
      }
      // Everything forgotten (after a command or a resize): drawn whole again.
      check.picture().forget();
      check.draw(cells, size.view);
    }
  }
}

TEST(TerminalFrames, TypedKeyCostsAFewBytes) {
  for (const TerminalKind* kind : {&XTERM_256, &XTERM_8, &TMUX, &LINUX}) {
    FrameCheck check(*kind, 80, 25);
    ScreenCells cells = installer_like();
    check.draw(cells, 25, true, 20, 30);
    write_text(cells, 30, 20, "D", 0x0B);
    const size_t typed = check.draw(cells, 25, true, 20, 30);
    // The letter and the cursor back over it, at most a colour change.
    EXPECT_LE(typed, 12u) << kind->name << ": " << check.last();
    // The cursor moves on with the next letter of a path.
    write_text(cells, 31, 20, "Q", 0x0B);
    EXPECT_LE(check.draw(cells, 25, true, 20, 32), 12u) << kind->name << ": " << check.last();
  }
}

TEST(TerminalFrames, ColourChangesAreOneSequenceOfWhatChanged) {
  TerminalCodes codes = make_codes(XTERM_256);
  TerminalPicture picture;
  std::string out;
  change_pen(codes, cell_look(0x1E, codes.mode), picture, out);  // pen unknown: all of it
  EXPECT_EQ(out, "\x1b[0;93;44m");
  out.clear();
  change_pen(codes, cell_look(0x1F, codes.mode), picture, out);  // foreground alone
  EXPECT_EQ(out, "\x1b[97m");
  out.clear();
  change_pen(codes, cell_look(0x4E, codes.mode), picture, out);  // both, no reset
  EXPECT_EQ(out, "\x1b[93;41m");
  out.clear();
  change_pen(codes, cell_look(0x4E, codes.mode), picture, out);
  EXPECT_EQ(out, "");

  // Eight colours: bright is bold, and only a reset ends bold.
  codes = make_codes(XTERM_8);
  picture = TerminalPicture{};
  out.clear();
  change_pen(codes, cell_look(0x1E, codes.mode), picture, out);
  EXPECT_EQ(out, "\x1b[0;1;33;44m");
  out.clear();
  change_pen(codes, cell_look(0x1F, codes.mode), picture, out);
  EXPECT_EQ(out, "\x1b[37m");
  out.clear();
  change_pen(codes, cell_look(0x17, codes.mode), picture, out);
  EXPECT_EQ(out, "\x1b[0;37;44m");

  // Strings of another form are sent one by one, each only when needed.
  codes = make_codes(ODD);
  EXPECT_FALSE(codes.combined);
  picture = TerminalPicture{};
  out.clear();
  change_pen(codes, cell_look(0x1E, codes.mode), picture, out);
  EXPECT_EQ(out, codes.attributes_off + codes.foreground[11] + codes.background[4]);
  out.clear();
  change_pen(codes, cell_look(0x4E, codes.mode), picture, out);
  EXPECT_EQ(out, codes.background[1]);
}

// Neither REP nor erasing in the current colours is trusted, whatever the
// terminal's entry says (rxvt-unicode and GNU screen do no REP; GNU screen
// erases in the default colours): runs of one character are written out, on
// a terminal that does both as on one that does neither, in the same bytes.
TEST(TerminalFrames, RunsAreWrittenOutWithoutRepeatOrErase) {
  ScreenCells cells{};
  fill(cells, 0, 0, 79, 24, ' ', 0x17);
  fill(cells, 1, 3, 70, 3, 0xCD, 0x1B);  // a frame line of 70 cells: several bytes each
  fill(cells, 1, 6, 70, 6, '-', 0x1B);   // a line of 70 ASCII characters
  for (const TerminalKind* kind : ALL_KINDS) {
    for (const int columns : {80, 100}) {
      SCOPED_TRACE(std::string(kind->name) + " " + std::to_string(columns));
      std::string sent[2];
      int n = 0;
      for (const Modelled does : {Modelled{}, Modelled{.rep = true, .bce = true}}) {
        FrameCheck check(*kind, columns, 25, does);
        check.draw(ScreenCells{}, 25);
        check.draw(cells, 25);
        sent[n++] = check.last();
        EXPECT_NE(check.last().find(std::string(69, '-')), std::string::npos) << check.last();
        EXPECT_EQ(check.last().find("\x1b[K"), std::string::npos) << check.last();
      }
      EXPECT_EQ(sent[0], sent[1]);
    }
  }
}

// A terminal with automatic margins that wraps as soon as its last column
// is written scrolls when its last cell is: that cell's character goes in one
// column to the left and is pushed into place by inserting the character
// before it. Without a way to insert, it stays as the terminal has it.
TEST(TerminalFrames, TheLastCellWithoutScrolling) {
  struct Case {
    const TerminalKind* kind;
    const char* insert;  // what puts the corner in place
  };
  const Case cases[] = {
      {&ANSI, "\x1b[1@"}, {&ODD, "\x1b[@"}, {&INSERT_MODE, "\x1b[4h"}};
  for (const Case& c : cases) {
    for (int rows : {25, 24}) {
      SCOPED_TRACE(std::string(c.kind->name) + " " + std::to_string(rows) + " rows");
      FrameCheck check(*c.kind, 80, rows);
      ScreenCells cells = installer_like();
      check.draw(cells, rows);  // the picture checked, the corner included
      EXPECT_NE(check.last().find(c.insert), std::string::npos) << check.last();
      EXPECT_EQ(check.draw(cells, rows), 0u) << check.last();
      // The corner alone changes colour: drawn again, still without a scroll.
      cells[(rows - 1) * SCREEN_COLUMNS + 79].attribute = 0x4E;
      check.draw(cells, rows);
      EXPECT_NE(check.last().find(c.insert), std::string::npos) << check.last();
      EXPECT_EQ(check.draw(cells, rows), 0u) << check.last();
    }
  }
}

// At the end, with the default colours: the cursor at the start of a line
// of its own below the frame, where the shell writes its next line, whether
// or not the terminal has (or honours) an alternate screen.
TEST(TerminalFrames, TheShellsNextLineIsBelowTheFrame) {
  struct Size {
    int columns, rows, view;
  };
  for (const TerminalKind* kind : {&LINUX, &ANSI, &XTERM_256, &ODD}) {
    for (const Size size : {Size{80, 25, 25}, Size{80, 24, 24}, Size{100, 30, 25}}) {
      SCOPED_TRACE(std::string(kind->name) + " " + std::to_string(size.columns) + "x" + std::to_string(size.rows));
      FrameCheck check(*kind, size.columns, size.rows);
      const ScreenCells cells = installer_like();
      check.draw(cells, size.view, true, 20, 30);
      const TerminalCodes& codes = check.codes();
      Emulator& terminal = check.emulator();
      terminal.allow_scrolling();
      terminal.feed(restore_sequence(codes.attributes_off, codes.cursor_normal, "", below_frame(codes, size.view), ""));
      terminal.feed("rc=130");
      ASSERT_EQ(terminal.fault_seen(), "");
      // Scrolled up by one where the frame reached the last row.
      const int line = size.view < size.rows ? size.view : size.rows - 1;
      ASSERT_EQ(terminal.row(), line);
      std::string text;
      for (int column = 0; column < size.columns; ++column) {
        const Shown& got = terminal.at(line, column);
        text += got.glyph;
        EXPECT_EQ(got.background, -1) << "column " << column;
        EXPECT_EQ(got.foreground, -1) << "column " << column;
        EXPECT_FALSE(got.bold || got.reverse) << "column " << column;
      }
      EXPECT_EQ(text, "rc=130" + std::string(size.columns - 6, ' '));
      EXPECT_EQ(terminal.at(line - 1, 0).glyph, codes.glyphs[cells[(size.view - 1) * SCREEN_COLUMNS].ch])
          << "the frame's last row shown is above";
    }
  }
}

TEST(TerminalFrames, BlanksAreTheirBackgroundWhereTheEntrySaysSo) {
  // A message on blue becomes blanks in another foreground: where blanks
  // are background only, the spaces between its words stay as they are,
  // and no colour change is sent for the blanks' foreground.
  ScreenCells before{};
  fill(before, 0, 0, 79, 24, ' ', 0x17);
  const std::string_view message = "To operate properly, QAV must establish a 'Home' directory";
  write_text(before, 10, 8, message, 0x1F);
  ScreenCells after = before;
  fill(after, 10, 8, 10 + static_cast<int>(message.size()) - 1, 8, ' ', 0x1E);
  // The blanks written over the words, after one move and no colour change.
  const size_t most = message.size() + 10;
  for (const TerminalKind* kind : {&XTERM_256, &LINUX}) {
    FrameCheck check(*kind, 80, 25);
    check.draw(before, 25);
    EXPECT_LE(check.draw(after, 25), most) << kind->name << ": " << check.last();
    EXPECT_EQ(check.last().find("\x1b[93"), std::string::npos) << kind->name << ": " << check.last();
  }
  // Elsewhere they take their own colours, in one change.
  FrameCheck check(TMUX, 80, 25);
  check.draw(before, 25);
  EXPECT_LE(check.draw(after, 25), most + 8) << check.last();
}

TEST(TerminalFrames, TheCursorGoesDownARowWithoutAnAddress) {
  // One letter changed in each of eight rows, one column apart: each costs
  // the letter and a line feed with a step back, not a cursor address.
  ScreenCells cells{};
  fill(cells, 0, 0, 79, 24, ' ', 0x17);
  for (const TerminalKind* kind : {&XTERM_256, &TMUX, &LINUX}) {
    FrameCheck check(*kind, 80, 25);
    ScreenCells start = cells;
    check.draw(start, 25);
    ScreenCells next = start;
    for (int row = 5; row < 13; ++row) write_text(next, 20 + row, row, "x", 0x17);
    const size_t bytes = check.draw(next, 25);
    EXPECT_LE(bytes, 8u * 3 + 10) << kind->name << ": " << check.last();
  }
}

TEST(TerminalFrames, PlainFormsOfTheTerminalsStrings) {
  const NumberCode column = number_code([](int n) { return "\x1b[" + std::to_string(n + 1) + "G"; });
  EXPECT_TRUE(column.plain);
  std::string out;
  column.append(out, 9);
  EXPECT_EQ(out, "\x1b[10G");
  EXPECT_EQ(column.size(99), 6u);

  const AddressCode address = address_code(
      [](int row, int column) { return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H"; });
  EXPECT_TRUE(address.plain);
  out.clear();
  address.append(out, 0, 79);
  EXPECT_EQ(out, "\x1b[1;80H");

  // Column before row, or numbers as bytes: no plain form, still expanded.
  const AddressCode swapped = address_code(
      [](int row, int column) { return "\x1b[" + std::to_string(column) + ";" + std::to_string(row) + "H"; });
  EXPECT_FALSE(swapped.plain);
  out.clear();
  swapped.append(out, 2, 5);
  EXPECT_EQ(out, "\x1b[5;2H");
  const NumberCode bytes = number_code([](int n) { return std::string("\x1bX") + static_cast<char>(32 + n); });
  EXPECT_FALSE(bytes.plain);
  EXPECT_TRUE(bytes.present());
  EXPECT_FALSE(number_code(nullptr).present());
}

// The plain forms read from a capability's own text, and the texts that
// have none (they are probed through the terminal library instead).
TEST(TerminalFrames, PlainFormsFromTheCapabilitysText) {
  struct NumberCase {
    const char* capability;
    bool plain;
    const char* at_9;  // the string for 9
  };
  const NumberCase numbers[] = {
      {"\x1b[%p1%dC", true, "\x1b[9C"},
      {"\x1b[%i%p1%dG", true, "\x1b[10G"},
      {"%i\x1b[%p1%dd", true, "\x1b[10d"},
      {"\x1b[%p1%d%%X", true, "\x1b[9%X"},
      {"\x1b[%p1%d", true, "\x1b[9"},
      {"%p1%c\x1b[%p2%{1}%-%db", false, ""},           // REP: a character, then arithmetic
      {"\x1b[%?%p1%{8}%<%t3%p1%d%e9%p1%d%;m", false, ""},  // a condition
      {"\x1b[%p1%dC%p1%d", false, ""},
      {"\x1bX%p1%' '%+%c", false, ""},
      {"\x1b[%p2%dC", false, ""},
  };
  for (const NumberCase& c : numbers) {
    const NumberCode code = plain_number_code(c.capability);
    EXPECT_EQ(code.present(), c.plain) << c.capability;
    if (!c.plain) continue;
    std::string out;
    code.append(out, 9);
    EXPECT_EQ(out, c.at_9) << c.capability;
  }
  struct AddressCase {
    const char* capability;
    bool plain;
    const char* at_4_12;
  };
  const AddressCase addresses[] = {
      {"\x1b[%i%p1%d;%p2%dH", true, "\x1b[5;13H"},
      {"\x1b[%p1%d;%p2%dH", true, "\x1b[4;12H"},
      {"\x1b[%i%p2%d;%p1%dH", false, ""},  // column first
      {"\x1b[%i%p1%d%p2%dH", false, ""},   // nothing between the numbers
      {"\x1b=%p1%' '%+%c%p2%' '%+%c", false, ""},
  };
  for (const AddressCase& c : addresses) {
    const AddressCode code = plain_address_code(c.capability);
    EXPECT_EQ(code.present(), c.plain) << c.capability;
    if (!c.plain) continue;
    std::string out;
    code.append(out, 4, 12);
    EXPECT_EQ(out, c.at_4_12) << c.capability;
  }
}

}  // namespace
