// The terminal front end's frames: the bytes that turn what a terminal shows
// into the console's picture, as few as the terminal's own strings allow.
//
// A frame sends only the cells that differ from what the terminal shows, in
// one buffer. Colour changes go out as one sequence (foreground, background
// and bold together) and only for what changed; runs of one single-byte
// character are sent with the terminal's repeat (REP) where it has one (tmux
// and rxvt repeat nothing else, whatever the terminal's description says);
// the last cell of a terminal that scrolls when that cell is written is put
// in place by inserting a character before it; blanks up to the end of
// the line are erased in their background where the terminal erases in the
// current background (bce); short gaps of cells already right are written
// again where that is cheaper than moving the cursor over them. No terminal
// library here: TerminalCodes carries the terminal's strings, so that every
// rule can be checked without a terminal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/machine.h"
#include "platform/terminal/terminal_render.h"

// A parameterised string of one number (a position or a count). When the
// terminal's string has the plain form text, decimal number, text, it is kept
// as those parts and written without the terminal library; otherwise it is
// expanded through it.
struct NumberCode {
  std::string before;
  std::string after;
  int offset = 0;  // added to the parameter (terminfo's %i)
  bool plain = false;
  std::function<std::string(int)> expand;  // when not plain; empty: no such string

  bool present() const { return plain || static_cast<bool>(expand); }
  void append(std::string& out, int n) const;
  size_t size(int n) const;
};

// A parameterised string of two numbers, row then column (cursor address).
struct AddressCode {
  std::string before;
  std::string middle;
  std::string after;
  int offset = 0;
  bool plain = false;
  std::function<std::string(int, int)> expand;

  bool present() const { return plain || static_cast<bool>(expand); }
  void append(std::string& out, int row, int column) const;
  size_t size(int row, int column) const;
};

// The plain form of a string of one number, found by expanding it twice; the
// expansion itself when it has no plain form.
NumberCode number_code(std::function<std::string(int)> expand);
// The same for a cursor address.
AddressCode address_code(std::function<std::string(int, int)> expand);
// The plain form read from the capability's own text (terminfo's
// parameterised string, without padding) where it is text, %p1%d (after a
// %i: the number plus one), text; or for an address text, %p1%d, text,
// %p2%d, text. Anything else (a character parameter, arithmetic,
// conditions) has no plain form here: an empty code, not present().
NumberCode plain_number_code(std::string_view capability);
AddressCode plain_address_code(std::string_view capability);

// What a terminal offers for drawing, read from its description once.
struct TerminalCodes {
  AddressCode cursor_address;   // 0-based row and column; required
  NumberCode column_address;    // 0-based column in the cursor's row
  NumberCode cursor_right;      // count
  NumberCode cursor_left;       // count
  NumberCode cursor_down;       // count, column kept
  NumberCode cursor_up;         // count, column kept
  // Insert blanks at the cursor, moving the rest of the row right: count
  // (ich), one (ich1), or insert mode on and off (smir, rmir).
  NumberCode insert_characters;
  std::string insert_character_one;
  std::string enter_insert_mode;
  std::string exit_insert_mode;
  // Down one row, scrolling the screen up from the last row (ind).
  std::string scroll_forward;
  std::string cursor_right_one;
  std::string cursor_left_one;
  std::string cursor_down_one;  // never used from the last row
  std::string carriage_return;
  // To the first column of the next row (never used from the last row,
  // where it would scroll).
  std::string newline;
  std::string clear_screen;  // required; cursor to the top-left corner
  // A blank shows only its background: its foreground is not drawn, so a
  // written space is right in any pen with its background.
  bool blank_is_background = false;
  bool auto_margin = true;
  bool eat_newline_glitch = true;  // writing the last column leaves the cursor there
  std::string cursor_invisible;
  std::string cursor_normal;

  // Colours and attributes (ANSI colour indices).
  ColourMode mode = ColourMode::mono;
  std::string attributes_off;
  std::string bold;
  std::string reverse;
  std::array<std::string, 16> foreground{};
  std::array<std::string, 8> background{};
  // When each of those is one ESC [ parameters m sequence (attributes_off
  // perhaps with a character set selection the program never changes), their
  // parameters: a change is then sent as one sequence.
  bool combined = false;
  std::string off_parameter;
  std::string bold_parameter;
  std::string reverse_parameter;
  std::array<std::string, 16> foreground_parameter{};
  std::array<std::string, 8> background_parameter{};

  // The bytes each code page 437 character is drawn with.
  std::array<std::string, 256> glyphs{};
};

// The foreground of a pen just reset: the terminal's own, drawn by no cell.
inline constexpr uint8_t DEFAULT_FOREGROUND = 0xFF;

// Finds whether the colour and attribute strings have the combined form and
// fills in their parameters.
void find_combined_colours(TerminalCodes& codes);

// What the terminal shows, as far as the front end knows it: the cells of the
// rows in view, the pen (colours and attributes in force), the cursor.
struct TerminalPicture {
  static constexpr uint32_t UNKNOWN = 0xFFFFFFFF;
  std::array<uint32_t, SCREEN_ROWS * SCREEN_COLUMNS> cells{};
  bool valid = false;  // false: nothing known, the next frame clears the screen
  bool pen_known = false;
  CellLook pen{};
  bool cursor_known = false;
  int cursor_row = 0;
  int cursor_column = 0;
  enum class Cursor : uint8_t { unknown, hidden, shown } cursor = Cursor::unknown;

  // Everything unknown (after a resize, a command, a notice).
  void forget() {
    valid = false;
    pen_known = false;
    cursor_known = false;
    cursor = Cursor::unknown;
  }
};

// One frame to draw: rows x 80 console cells (the rows in view, row by row),
// the terminal's size, and the cursor (0-based row and column in view).
struct FrameRequest {
  const Cell* cells = nullptr;
  int rows = SCREEN_ROWS;
  int terminal_columns = SCREEN_COLUMNS;
  int terminal_rows = SCREEN_ROWS;
  bool cursor_visible = false;
  int cursor_row = 0;
  int cursor_column = 0;
};

// Appends to out the bytes that make the terminal show the frame, and updates
// picture to what the terminal then shows.
void render_frame(const TerminalCodes& codes, const FrameRequest& frame, TerminalPicture& picture,
                  std::string& out);

// Appends the bytes that set the pen to look (the whole pen when it is not
// known) and records it.
void change_pen(const TerminalCodes& codes, const CellLook& look, TerminalPicture& picture,
                std::string& out);

// The move that puts the cursor at the start of a line of its own below the
// rows_shown rows that the console takes at the terminal's top: the row
// below them, or, when they reach the terminal's last row, that row scrolled
// up by one. Written with the default colours in force, so that the new line
// is in the terminal's own colours.
std::string below_frame(const TerminalCodes& codes, int rows_shown);
