// The terminal front end's frames, replayed into a small terminal emulator:
// whatever the terminal's strings, each frame leaves exactly the console's
// picture on the screen, and sends few bytes doing so.
#include "platform/terminal_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/cp437.h"

namespace {

// Turns terminal descriptions into escape strings, has the frame code under test draw console
// cells with them, and interprets the resulting bytes to compare the screen cell by cell.
// FrameCheck ties this together: it holds one set of codes, one emulator and one picture, so each
// draw after the first tests the step from the frame before. The picture and the emulator must
// therefore see the same frames in the same order. Byte limits are checked on the size that draw
// returns, and particular sequences are looked up in last(). The pen and plain-form tests call the
// string helpers directly, without an emulator.
std::string csi_number(const char* before, int n, const char* after) {
  return before + std::to_string(n) + after;
}

// A terminal's strings, expanded the way the terminal library would.
struct TerminalKind {
  const char* name;
  ColourMode mode;
  // Used on both sides: make_codes tells the renderer that erasing takes the current background,
  // and FrameCheck passes the same flag to the emulator. If the two disagreed, erased cells would
  // fail the comparison.
  bool bce;
  bool rep;
  bool ech;
  bool plain_forms;  // ESC [ n X forms; else a VT52-like cursor address
  // When false, ESC [ 39 m is put before each foreground colour, so the string is no longer a
  // single number that could be merged with others into one sequence.
  bool combined_colours;
};

TerminalCodes make_codes(const TerminalKind& kind) {
  TerminalCodes codes;
  if (kind.plain_forms) {
    // Rows and columns are counted from 0 in the frame code and from 1 in these sequences, hence
    // the + 1: row 0, column 79 becomes ESC [ 1;80 H.
    codes.cursor_address = address_code([](int row, int column) {
      return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
    });
    codes.column_address = number_code([](int n) { return csi_number("\x1b[", n + 1, "G"); });
  } else {
    // Row and column as single bytes: no plain form, expanded every time.
    codes.cursor_address = address_code([](int row, int column) {
      // Row 2, column 5 becomes the bytes 34 and 37. Column 99 gives 131, which may be negative as
      // a char; the emulator reads it back as unsigned, so it still gets 99.
      return std::string("\x1bY") + static_cast<char>(32 + row) + static_cast<char>(32 + column);
    });
  }
  // Relative moves take the count as it is, without the + 1 of the addresses: moving right by 3 is
  // ESC [ 3 C.
  codes.cursor_right = number_code([](int n) { return csi_number("\x1b[", n, "C"); });
  codes.cursor_left = number_code([](int n) { return csi_number("\x1b[", n, "D"); });
  if (kind.ech) codes.erase_characters = number_code([](int n) { return csi_number("\x1b[", n, "X"); });
  if (kind.rep) codes.repeat_last = number_code([](int n) { return csi_number("\x1b[", n, "b"); });
  codes.cursor_right_one = "\x1b[C";
  codes.cursor_left_one = "\b";
  codes.carriage_return = "\r";
  // Without plain forms the terminal also has no strings for moving up, down or to a new line, so
  // the renderer has to reach other rows by the cursor address.
  if (kind.plain_forms) {
    codes.cursor_down = number_code([](int n) { return csi_number("\x1b[", n, "B"); });
    codes.cursor_up = number_code([](int n) { return csi_number("\x1b[", n, "A"); });
    codes.cursor_down_one = "\n";
    codes.newline = "\r\n";
  }
  codes.clear_screen = "\x1b[H\x1b[2J";
  codes.clear_to_end_of_line = "\x1b[K";
  codes.back_colour_erase = kind.bce;
  codes.blank_is_background = kind.bce;
  codes.cursor_invisible = "\x1b[?25l";
  codes.cursor_normal = "\x1b[?12l\x1b[?25h";
  codes.mode = kind.mode;
  // The emulator skips ESC ( B, and reads ESC [ m, which has no number, as a 0 that resets the
  // whole pen.
  codes.attributes_off = "\x1b(B\x1b[m";
  codes.bold = "\x1b[1m";
  codes.reverse = "\x1b[7m";
  for (int i = 0; i < 16; ++i)
    codes.foreground[i] = (kind.combined_colours ? "" : "\x1b[39m") +  // not one ESC [ n m
                          csi_number("\x1b[", i < 8 ? 30 + i : 82 + i, "m");
  for (int i = 0; i < 8; ++i) codes.background[i] = csi_number("\x1b[", 40 + i, "m");
  // Comes after the attribute and colour strings are filled in, since it looks for their common
  // form. For kOdd it leaves codes.combined false, which a test below relies on.
  find_combined_colours(codes);
  for (int code = 0; code < 256; ++code) append_utf8(codes.glyphs[code], cp437_to_unicode(static_cast<uint8_t>(code)));
  return codes;
}

const TerminalKind kXterm256{"xterm-256color", ColourMode::colours16, true, true, true, true, true};
const TerminalKind kTmux{"tmux-256color", ColourMode::colours16, false, false, false, true, true};
const TerminalKind kXterm8{"xterm", ColourMode::colours8, true, true, true, true, true};
const TerminalKind kLinux{"linux", ColourMode::colours8, true, false, true, true, true};
const TerminalKind kMono{"mono", ColourMode::mono, false, false, false, true, true};
// The one kind here with neither plain forms nor combined colours, so it exercises the paths where
// strings are expanded each time and sent one by one.
const TerminalKind kOdd{"odd strings", ColourMode::colours16, false, false, false, false, false};

// What a screen cell of the emulator holds.
struct Shown {
  std::string glyph = " ";
  int foreground = -1;  // -1: the terminal's default
  int background = -1;
  bool bold = false;
  bool reverse = false;
};

// Just enough of a terminal for these frames: cursor addressing and motion,
// erasing, REP, SGR, UTF-8 text, auto-margins with the pending wrap.
class Emulator {
 public:
  Emulator(int columns, int rows) : columns_(columns), rows_(rows), cells_(columns * rows) {}

  // Takes a whole frame. Cursor, pen and pending wrap carry over to the next call, as on a real
  // terminal, but an escape sequence must not be split between two calls.
  void feed(const std::string& bytes, bool bce) {
    size_t i = 0;
    while (i < bytes.size()) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1b) {
        i = escape(bytes, i + 1, bce);
      } else if (c == '\b') {
        if (column_ > 0) --column_;
        // After a glyph in the last column the cursor still stands on that column with the wrap
        // pending, so a backspace on 80 columns goes to 78, and the next glyph must not wrap.
        wrap_ = false;
        ++i;
      } else if (c == '\r') {
        column_ = 0;
        wrap_ = false;
        ++i;
      } else if (c == '\n') {
        // A line feed alone: down one row, the column kept.
        EXPECT_LT(row_, rows_ - 1) << "a line feed on the last row scrolls";
        row_ = std::min(row_ + 1, rows_ - 1);
        wrap_ = false;
        ++i;
      } else if (c < 0x20) {
        ++i;
      } else {
        // The lead byte gives the length of a UTF-8 character: the double line glyph starts with
        // 0xE2, below 0xF0, so three bytes are taken as one cell.
        size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        print(bytes.substr(i, length));
        i += length;
      }
    }
  }

  const Shown& at(int row, int column) const { return cells_[row * columns_ + column]; }
  int row() const { return row_; }
  int column() const { return column_; }
  bool cursor_shown() const { return cursor_shown_; }

 private:
  // The wrap happens when the next glyph arrives, not when the last column is filled. On 80
  // columns the 80th glyph leaves the cursor at column 79, and the 81st lands at column 0 of the
  // next row. On the last row the row number is held, since nothing scrolls here.
  void print(const std::string& glyph) {
    if (wrap_) {
      column_ = 0;
      row_ = std::min(row_ + 1, rows_ - 1);
      wrap_ = false;
    }
    put(glyph);
    last_ = glyph;
  }

  void put(const std::string& glyph) {
    Shown& cell = cells_[row_ * columns_ + column_];
    // Copies the pen's colours and attributes in one go. The pen's own glyph is a space, so the
    // glyph has to be set afterwards.
    cell = pen_;
    cell.glyph = glyph;
    if (column_ == columns_ - 1) wrap_ = true;
    else ++column_;
  }

  // Clears the columns from "from" up to but not including "to". With bce the cells take the pen's
  // background, and also its foreground, which is why FrameCheck ignores the foreground of blanks
  // there; without it they return to the default colours.
  void erase(int row, int from, int to, bool bce) {
    for (int c = from; c < to; ++c) {
      Shown& cell = cells_[row * columns_ + c];
      cell = bce ? pen_ : Shown{};
      cell.glyph = std::string(1, ' ');
      if (bce) cell.bold = cell.reverse = false;
    }
  }

  // Starts at the byte after ESC and returns the index of the first byte after the sequence, where
  // feed goes on.
  size_t escape(const std::string& bytes, size_t i, bool bce) {
    if (i < bytes.size() && bytes[i] == '(') return i + 2;  // character set: ignored
    if (i < bytes.size() && bytes[i] == 'Y') {  // the odd terminal's cursor address
      row_ = static_cast<unsigned char>(bytes[i + 1]) - 32;
      column_ = static_cast<unsigned char>(bytes[i + 2]) - 32;
      wrap_ = false;
      return i + 3;
    }
    EXPECT_EQ(bytes[i], '[') << "unknown escape";
    ++i;
    bool private_mode = false;
    if (bytes[i] == '?') {
      private_mode = true;
      ++i;
    }
    // Starting with one 0 makes a missing number count as 0, so ESC [ m is a reset. "0;93;44" is
    // collected as 0, 93 and 44, a new entry being opened at each semicolon.
    std::vector<int> numbers{0};
    bool any = false;
    while (i < bytes.size() && (isdigit(static_cast<unsigned char>(bytes[i])) || bytes[i] == ';')) {
      if (bytes[i] == ';') numbers.push_back(0);
      else numbers.back() = numbers.back() * 10 + (bytes[i] - '0');
      any = true;
      ++i;
    }
    const char final_byte = bytes[i];
    // A missing or zero count means one step, so ESC [ C moves right by 1. Colours and the cursor
    // address read the numbers themselves instead.
    const int n = any && numbers[0] > 0 ? numbers[0] : 1;
    if (private_mode) {
      // The cursor_normal string sends mode 12 before mode 25; just the latter changes visibility,
      // h showing the cursor and l hiding it.
      if (numbers.back() == 25) cursor_shown_ = final_byte == 'h';
      return i + 1;
    }
    // Moving or erasing cancels a pending wrap. A colour change must keep it, or a glyph in a new
    // colour after a full row would overwrite the last column; a repeat keeps it because print
    // carries it out.
    if (final_byte != 'm' && final_byte != 'b') wrap_ = false;
    switch (final_byte) {
      case 'H':
        row_ = (numbers.size() > 0 && numbers[0] > 0 ? numbers[0] : 1) - 1;
        column_ = (numbers.size() > 1 && numbers[1] > 0 ? numbers[1] : 1) - 1;
        break;
      case 'G': column_ = n - 1; break;
      case 'A': row_ = std::max(0, row_ - n); break;
      case 'B': row_ = std::min(rows_ - 1, row_ + n); break;
      case 'C': column_ = std::min(columns_ - 1, column_ + n); break;
      case 'D': column_ = std::max(0, column_ - n); break;
      case 'J':
        // Clears all rows whatever the number, and leaves the cursor alone: clear_screen has
        // already sent it home with ESC [ H.
        for (int r = 0; r < rows_; ++r) erase(r, 0, columns_, bce);
        break;
      case 'K': erase(row_, column_, columns_, bce); break;
      case 'X': erase(row_, column_, std::min(columns_, column_ + n), bce); break;
      case 'b':
        // Goes through print so that repeats wrap like ordinary text. The count excludes the glyph
        // already printed: one glyph and a repeat of 69 fill 70 cells.
        for (int k = 0; k < n; ++k) print(last_);
        break;
      case 'm':
        // Applied from left to right, so a reset has to come first: 0;93;44 ends with both colours
        // set, while a 0 at the end would drop them.
        for (int p : numbers) {
          if (p == 0) pen_ = Shown{};
          else if (p == 1) pen_.bold = true;
          else if (p == 7) pen_.reverse = true;
          else if (p >= 30 && p <= 37) pen_.foreground = p - 30;
          else if (p >= 90 && p <= 97) pen_.foreground = p - 90 + 8;
          else if (p >= 40 && p <= 47) pen_.background = p - 40;
          else if (p == 39) pen_.foreground = -1;
          else ADD_FAILURE() << "unknown SGR " << p;
        }
        break;
      default: ADD_FAILURE() << "unknown sequence ending " << final_byte;
    }
    return i + 1;
  }

  int columns_;
  int rows_;
  std::vector<Shown> cells_;
  Shown pen_;
  std::string last_ = " ";
  int row_ = 0;
  int column_ = 0;
  // While this is set, column_ is the last column; whatever moves the cursor clears it.
  bool wrap_ = false;
  bool cursor_shown_ = true;
};

// Owns the state of one terminal through a series of frames. A test that needs an unknown screen
// makes a new one, or calls forget() on the picture.
class FrameCheck {
 public:
  FrameCheck(const TerminalKind& kind, int columns, int rows)
      : kind_(kind), codes_(make_codes(kind)), emulator_(columns, rows), columns_(columns), rows_(rows) {}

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
    // Reads picture_ for what the screen already shows and brings it up to date, so the same cells
    // drawn twice produce no bytes the second time.
    render_frame(codes_, frame, picture_, out);
    emulator_.feed(out, kind_.bce);
    last_ = out;
    for (int row = 0; row < rows_; ++row)
      for (int column = 0; column < columns_; ++column) {
        const Shown& got = emulator_.at(row, column);
        // On a 100 x 30 terminal this covers columns 80 to 99 and rows 25 to 29. They must stay
        // blank in the default background, which catches an erase that runs past the console's
        // edge.
        if (row >= view_rows || column >= SCREEN_COLUMNS) {
          EXPECT_EQ(got.glyph, " ") << kind_.name << ": outside the console at " << column << "," << row;
          EXPECT_EQ(got.background, -1) << kind_.name << ": coloured outside the console at " << column << "," << row;
          continue;
        }
        const Cell& want = cells[row * SCREEN_COLUMNS + column];
        const CellLook look = cell_look(want.attribute, kind_.mode);
        const bool colours = kind_.mode != ColourMode::mono;
        // Where blanks are background only, a blank's foreground is free.
        const bool foreground_free = codes_.blank_is_background && got.glyph == " ";
        // Mono terminals are compared without colours. Bold is ignored on a blank, where it shows
        // nothing, but reverse is still compared because it changes how a blank looks.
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
          // Stops at the first wrong cell, so one slip does not report hundreds of cells; the
          // cursor checks are then skipped too.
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

 private:
  // A reference, so the kind must outlive the check; the tests pass the constants above.
  const TerminalKind& kind_;
  TerminalCodes codes_;
  Emulator emulator_;
  TerminalPicture picture_;
  int columns_;
  int rows_;
  std::string last_;
};

// Puts one byte in each cell, as a code page 437 code and not as UTF-8. Text must fit in its row,
// as a longer one would run on into the next.
void write_text(ScreenCells& cells, int column, int row, std::string_view text, uint8_t attribute) {
  for (size_t i = 0; i < text.size(); ++i)
    cells[row * SCREEN_COLUMNS + column + i] = Cell{static_cast<uint8_t>(text[i]), attribute};
}

// All four edges are included, so equal top and bottom draw a single row: 1 to 70 fills 70 cells.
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
  // The lines above leave the four corners out or blank, so each corner piece is set on its own.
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
  // The prompt takes 21 cells from column 9, so the field begins at column 30, where the tests put
  // the cursor.
  write_text(cells, 30, 20, "C", 0x0B);
  write_text(cells, 66, 20, "ENTER", 0x4F);
  return cells;
}

const TerminalKind* const kKinds[] = {&kXterm256, &kTmux, &kXterm8, &kLinux, &kMono, &kOdd};

TEST(TerminalFrames, EveryFrameLeavesTheConsolesPicture) {
  struct Size {
    int columns, rows, view;
  };
  // A full fit, a terminal one row short that shows 24 rows, and one with room beside and below
  // the console.
  const Size sizes[] = {{80, 25, 25}, {80, 24, 24}, {100, 30, 25}};
  for (const TerminalKind* kind : kKinds) {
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
      // A fixed seed gives the same changes on each run, so a failure can be repeated.
      std::mt19937 random(7);
      for (int round = 0; round < 40; ++round) {
        const int changes = 1 + static_cast<int>(random() % 30);
        for (int i = 0; i < changes; ++i) {
          const int row = static_cast<int>(random() % 25);
          const int column = static_cast<int>(random() % 80);
          // Keeps the run inside its row: from column 50 it is at most 30 cells long, from column
          // 79 just one.
          const int length = 1 + static_cast<int>(random() % std::min(40, 80 - column));
          // At least about a third of the runs are blanks, so that erasing is tried as well as
          // printing.
          const uint8_t ch = random() % 3 == 0 ? ' ' : static_cast<uint8_t>(random() % 256);
          fill(cells, column, row, column + length - 1, row, ch, static_cast<uint8_t>(random() % 256));
        }
        check.draw(cells, size.view, round % 3 == 0, static_cast<int>(random() % size.view),
                   static_cast<int>(random() % 80));
        // Later frames build on this one, so going on after a failure would only add follow-on
        // errors.
        if (::testing::Test::HasFailure()) return;
      }
      // Everything forgotten (after a command or a resize): drawn whole again.
      check.picture().forget();
      check.draw(cells, size.view);
    }
  }
}

TEST(TerminalFrames, TypedKeyCostsAFewBytes) {
  for (const TerminalKind* kind : {&kXterm256, &kXterm8, &kTmux, &kLinux}) {
    FrameCheck check(*kind, 80, 25);
    ScreenCells cells = installer_like();
    check.draw(cells, 25, true, 20, 30);
    write_text(cells, 30, 20, "D", 0x0B);
    const size_t typed = check.draw(cells, 25, true, 20, 30);
    // The letter and the cursor back over it, at most a colour change.
    EXPECT_LE(typed, 12u) << kind->name << ": " << check.last();
    // The cursor moves on with the next letter of a path.
    write_text(cells, 31, 20, "Q", 0x0B);
    // The cursor was left at column 30, so it has one step to go to reach 31; printing the letter
    // then leaves it at 32, where it is wanted.
    EXPECT_LE(check.draw(cells, 25, true, 20, 32), 12u) << kind->name << ": " << check.last();
  }
}

TEST(TerminalFrames, ColourChangesAreOneSequenceOfWhatChanged) {
  TerminalCodes codes = make_codes(kXterm256);
  TerminalPicture picture;
  std::string out;
  change_pen(codes, cell_look(0x1E, codes.mode), picture, out);  // pen unknown: all of it
  // Attribute 0x1E is colour 14 on 1 in DOS order, which is 11 on 4 in ANSI order: 93 and 44. The
  // leading 0 clears whatever an unknown pen may hold.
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
  codes = make_codes(kXterm8);
  // Makes the pen unknown again; otherwise the first change for the new terminal would be worked
  // out from the previous one's colours.
  picture = TerminalPicture{};
  out.clear();
  change_pen(codes, cell_look(0x1E, codes.mode), picture, out);
  EXPECT_EQ(out, "\x1b[0;1;33;44m");
  out.clear();
  change_pen(codes, cell_look(0x1F, codes.mode), picture, out);
  EXPECT_EQ(out, "\x1b[37m");
  out.clear();
  change_pen(codes, cell_look(0x17, codes.mode), picture, out);
  // Bold has to end, and the reset that ends it drops the colours too, so the background 44 is
  // sent again although it did not change.
  EXPECT_EQ(out, "\x1b[0;37;44m");

  // Strings of another form are sent one by one, each only when needed.
  codes = make_codes(kOdd);
  EXPECT_FALSE(codes.combined);
  picture = TerminalPicture{};
  out.clear();
  change_pen(codes, cell_look(0x1E, codes.mode), picture, out);
  EXPECT_EQ(out, codes.attributes_off + codes.foreground[11] + codes.background[4]);
  out.clear();
  change_pen(codes, cell_look(0x4E, codes.mode), picture, out);
  // Going from 0x1E to 0x4E keeps foreground 14 and changes the background from 1 to 4, which is
  // ANSI colour 1, so a single string is enough.
  EXPECT_EQ(out, codes.background[1]);
}

TEST(TerminalFrames, RunsRepeatedAndBlanksErasedWhereTheTerminalCan) {
  ScreenCells cells{};
  fill(cells, 0, 0, 79, 24, ' ', 0x17);
  fill(cells, 1, 3, 70, 3, 0xCD, 0x1B);  // a frame line of 70 cells
  struct Case {
    const TerminalKind* kind;
    int columns;
    bool repeat;  // REP used for the line
    bool erase_line;
  };
  const Case cases[] = {
      {&kXterm256, 80, true, true},
      {&kXterm256, 100, true, false},  // erasing to the end would colour the cells beside the console
      {&kTmux, 80, false, false},
      {&kLinux, 80, false, true},
  };
  for (const Case& c : cases) {
    FrameCheck check(*c.kind, c.columns, 25);
    ScreenCells start{};
    // Puts a known blank screen in place first, so the next draw is an update and not a first
    // drawing of everything.
    check.draw(start, 25);
    const size_t bytes = check.draw(cells, 25);
    // The line is 70 cells long: its first glyph is printed and the other 69 are repeats.
    EXPECT_EQ(check.last().find("\x1b[69b") != std::string::npos, c.repeat) << c.kind->name << " " << c.columns;
    EXPECT_EQ(check.last().find("\x1b[K") != std::string::npos, c.erase_line) << c.kind->name << " " << c.columns;
    if (c.repeat && c.erase_line) {
      EXPECT_LT(bytes, 400u);
    }
  }
  // A whole screen at once on a terminal that erases in the current
  // background: cleared in the commonest colours, which need no drawing.
  FrameCheck check(kXterm256, 80, 25);
  // A new check knows nothing of the screen. The clear string is 7 bytes and colours nearly all
  // cells at once, which leaves the line of row 3 as the one thing to draw.
  const size_t whole = check.draw(cells, 25);
  EXPECT_LT(whole, 60u) << check.last();
}

TEST(TerminalFrames, BlanksAreTheirBackgroundWhereTheTerminalErasesInIt) {
  // A message on blue becomes blanks in another foreground: where blanks
  // are background only, the spaces between its words stay as they are,
  // and no colour change is sent for the blanks' foreground.
  ScreenCells before{};
  fill(before, 0, 0, 79, 24, ' ', 0x17);
  const std::string_view message = "To operate properly, QAV must establish a 'Home' directory";
  write_text(before, 10, 8, message, 0x1F);
  ScreenCells after = before;
  // The right edge is included, hence the - 1: 58 characters from column 10 end at column 67.
  fill(after, 10, 8, 10 + static_cast<int>(message.size()) - 1, 8, ' ', 0x1E);
  struct Case {
    const TerminalKind* kind;
    size_t most;
  };
  // Without erasing in the background colour, blanks on blue must be printed, so tmux gets a
  // higher limit: 58 spaces leave 32 bytes for colours and moves.
  for (const Case& c : {Case{&kXterm256, 40}, Case{&kLinux, 40}, Case{&kTmux, 90}}) {
    FrameCheck check(*c.kind, 80, 25);
    check.draw(before, 25);
    EXPECT_LE(check.draw(after, 25), c.most) << c.kind->name << ": " << check.last();
    if (c.kind->bce) {
      EXPECT_EQ(check.last().find("\x1b[93"), std::string::npos) << c.kind->name << ": " << check.last();
    }
  }
}

TEST(TerminalFrames, TheCursorGoesDownARowWithoutAnAddress) {
  // One letter changed in each of eight rows, one column apart: each costs
  // the letter and a line feed with a step back, not a cursor address.
  ScreenCells cells{};
  fill(cells, 0, 0, 79, 24, ' ', 0x17);
  for (const TerminalKind* kind : {&kXterm256, &kTmux, &kLinux}) {
    FrameCheck check(*kind, 80, 25);
    ScreenCells start = cells;
    check.draw(start, 25);
    ScreenCells next = start;
    // Row 5 gets its letter at column 25 and row 6 at column 26. Printing the first leaves the
    // cursor at 26, and a line feed keeps the column, so it lands where the next letter goes.
    for (int row = 5; row < 13; ++row) write_text(next, 20 + row, row, "x", 0x17);
    const size_t bytes = check.draw(next, 25);
    // Three bytes a row and 10 for the start make 34. An address such as ESC [ 6;26 H takes 7
    // bytes, so addressing all eight rows would cost 56 and fail.
    EXPECT_LE(bytes, 8u * 3 + 10) << kind->name << ": " << check.last();
  }
}

TEST(TerminalFrames, PlainFormsOfTheTerminalsStrings) {
  const NumberCode column = number_code([](int n) { return "\x1b[" + std::to_string(n + 1) + "G"; });
  EXPECT_TRUE(column.plain);
  std::string out;
  column.append(out, 9);
  EXPECT_EQ(out, "\x1b[10G");
  // Tells the length without writing anything, and must count the number as sent: 99 goes out as
  // 100, so the sequence is 6 bytes and not 5.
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
  // Called with row 2 and column 5; the terminal's own order is kept, with the column first.
  EXPECT_EQ(out, "\x1b[5;2H");
  const NumberCode bytes = number_code([](int n) { return std::string("\x1bX") + static_cast<char>(32 + n); });
  EXPECT_FALSE(bytes.plain);
  // Having a string and having a plain form are separate: this one can be used although it is
  // expanded each time, while a null expander below means there is no string at all.
  EXPECT_TRUE(bytes.present());
  EXPECT_FALSE(number_code(nullptr).present());
}

}  // namespace
