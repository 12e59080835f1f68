// The terminal front end's frames over random screens and changes. The first
// bytes choose the kind of terminal and its size (among them terminals that
// scroll when their last cell is written); the terminal does no REP and
// erases in the default colours, as GNU screen does; the rest is a list of
// changes (runs of cells, the cursor, everything forgotten), each followed by
// a frame. Every frame is replayed into a terminal emulator and every cell
// read back: character, colours (a blank's foreground only where blanks are
// background only), bold where it is drawn, reverse; the cursor where it is
// shown; nothing outside the console; no sequence the emulator does not
// know, and no line feed on the last row. A frame of an unchanged screen
// sends nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "platform/terminal/terminal_frame.h"
#include "platform/terminal/tests/terminal_emulator.h"

using namespace terminal_emulation;

namespace {

#define FRAME_CHECK(condition)                                                         \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "terminal_frame_fuzz: %s (line %d)\n", #condition, __LINE__); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

struct Size {
  int columns, rows;
};
const Size SIZES[] = {{80, 25}, {80, 24}, {100, 30}, {81, 25}};

void check_screen(const Emulator& emulator, const TerminalKind& kind, const TerminalCodes& codes,
                  const ScreenCells& cells, int view, int columns, int rows) {
  FRAME_CHECK(emulator.fault_seen().empty());
  const bool colours = codes.mode != ColourMode::mono;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column) {
      const Shown& got = emulator.at(row, column);
      if (row >= view || column >= SCREEN_COLUMNS) {
        FRAME_CHECK(got.glyph == " " && got.background == -1);
        continue;
      }
      const Cell& want = cells[row * SCREEN_COLUMNS + column];
      const CellLook look = cell_look(want.attribute, codes.mode);
      // The last cell of a terminal that would scroll, without a way to
      // insert, stays as the terminal has it.
      if (row == rows - 1 && column == columns - 1 && !corner_drawn(kind)) continue;
      FRAME_CHECK(got.glyph == codes.glyphs[want.ch]);
      const bool blank = got.glyph == " ";
      if (colours) {
        FRAME_CHECK(got.background == look.background);
        FRAME_CHECK((codes.blank_is_background && blank) || got.foreground == look.foreground);
      }
      FRAME_CHECK(blank || got.bold == look.bold);
      FRAME_CHECK(got.reverse == look.reverse);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const TerminalKind& kind = *ALL_KINDS[in.next() % std::size(ALL_KINDS)];
  const Size terminal = SIZES[in.next() % std::size(SIZES)];
  const int view = terminal.rows >= SCREEN_ROWS ? SCREEN_ROWS : SCREEN_ROWS - 1;
  const TerminalCodes codes = make_codes(kind);
  // The terminal does no REP and erases in the default colours, whatever
  // its strings: the frames must be right without either.
  Emulator emulator(terminal.columns, terminal.rows, kind.xenl);
  TerminalPicture picture;
  ScreenCells cells{};
  bool cursor_visible = false;
  int cursor_row = 0;
  int cursor_column = 0;

  auto draw = [&] {
    const FrameRequest frame{.cells = cells.data(),
                             .rows = view,
                             .terminal_columns = terminal.columns,
                             .terminal_rows = terminal.rows,
                             .cursor_visible = cursor_visible,
                             .cursor_row = cursor_row,
                             .cursor_column = cursor_column};
    std::string out;
    render_frame(codes, frame, picture, out);
    emulator.feed(out);
    FRAME_CHECK(emulator.repeats_seen() == 0);
    check_screen(emulator, kind, codes, cells, view, terminal.columns, terminal.rows);
    if (cursor_visible) {
      FRAME_CHECK(emulator.cursor_shown());
      FRAME_CHECK(emulator.row() == cursor_row && emulator.column() == cursor_column);
    } else {
      FRAME_CHECK(!emulator.cursor_shown());
    }
    return out.size();
  };

  draw();
  for (int frames = 0; in.more() && frames < 64; ++frames) {
    // A few changes, then a frame.
    const int changes = 1 + in.next() % 8;
    for (int i = 0; i < changes && in.more(); ++i) {
      const uint8_t what = in.next();
      if (what < 200) {
        const int row = in.next() % SCREEN_ROWS;
        const int column = in.next() % SCREEN_COLUMNS;
        const int length = 1 + in.next() % (SCREEN_COLUMNS - column);
        // Few characters and attributes, so that runs and matches are common.
        const uint8_t pick = in.next();
        const uint8_t ch = pick < 96 ? ' ' : pick < 160 ? static_cast<uint8_t>(0xC4 + pick % 8) : pick;
        const uint8_t attribute = in.next();
        for (int c = column; c < column + length; ++c) cells[row * SCREEN_COLUMNS + c] = Cell{ch, attribute};
      } else if (what < 240) {
        cursor_visible = (what & 1) != 0;
        cursor_row = in.next() % view;
        cursor_column = in.next() % SCREEN_COLUMNS;
      } else {
        picture.forget();  // after a command or a resize: drawn whole again
      }
    }
    draw();
    FRAME_CHECK(draw() == 0);  // nothing changed: nothing sent
  }
  return 0;
}
