// A small terminal emulator for the front end's frames, and the strings of
// a few kinds of terminal as the terminal library would expand them: the
// frame tests and the frame fuzz target replay frames into it and read every
// cell back.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/terminal/terminal_frame.h"

namespace terminal_emulation {

inline std::string csi_number(const char* before, int n, const char* after) {
  return before + std::to_string(n) + after;
}

// How a terminal inserts a blank at the cursor.
enum class Insert : uint8_t { none, count, one, mode };

// A terminal's strings, expanded the way the terminal library would. (REP
// is left out: the frames never send it.)
struct TerminalKind {
  const char* name;
  ColourMode mode;
  // The entry says the terminal erases in the current background (bce): its
  // blanks are taken as background only. The frames never erase by it.
  bool bce_claimed;
  bool plain_forms;  // ESC [ n X forms; else a VT52-like cursor address
  bool combined_colours;
  // Writing the last column holds the wrap back until the next character;
  // without it the cursor wraps at once, and the last cell of the last row
  // scrolls the screen.
  bool xenl = true;
  Insert insert = Insert::count;
};

// The terminal's last cell (bottom right) is drawn like every other cell,
// else left as the terminal has it.
inline bool corner_drawn(const TerminalKind& kind) { return kind.xenl || kind.insert != Insert::none; }

inline TerminalCodes make_codes(const TerminalKind& kind) {
  TerminalCodes codes;
  if (kind.plain_forms) {
    codes.cursor_address = address_code([](int row, int column) {
      return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
    });
    codes.column_address = number_code([](int n) { return csi_number("\x1b[", n + 1, "G"); });
  } else {
    // Row and column as single bytes: no plain form, expanded every time.
    codes.cursor_address = address_code([](int row, int column) {
      return std::string("\x1bY") + static_cast<char>(32 + row) + static_cast<char>(32 + column);
    });
  }
  codes.cursor_right = number_code([](int n) { return csi_number("\x1b[", n, "C"); });
  codes.cursor_left = number_code([](int n) { return csi_number("\x1b[", n, "D"); });
  switch (kind.insert) {
    case Insert::none: break;
    case Insert::count:
      codes.insert_characters = number_code([](int n) { return csi_number("\x1b[", n, "@"); });
      break;
    case Insert::one: codes.insert_character_one = "\x1b[@"; break;
    case Insert::mode:
      codes.enter_insert_mode = "\x1b[4h";
      codes.exit_insert_mode = "\x1b[4l";
      break;
  }
  codes.auto_margin = true;
  codes.eat_newline_glitch = kind.xenl;
  if (kind.plain_forms) codes.scroll_forward = "\n";
  codes.cursor_right_one = "\x1b[C";
  codes.cursor_left_one = "\b";
  codes.carriage_return = "\r";
  if (kind.plain_forms) {
    codes.cursor_down = number_code([](int n) { return csi_number("\x1b[", n, "B"); });
    codes.cursor_up = number_code([](int n) { return csi_number("\x1b[", n, "A"); });
    codes.cursor_down_one = "\n";
    codes.newline = "\r\n";
  }
  codes.clear_screen = "\x1b[H\x1b[2J";
  codes.blank_is_background = kind.bce_claimed;
  codes.cursor_invisible = "\x1b[?25l";
  codes.cursor_normal = "\x1b[?12l\x1b[?25h";
  codes.mode = kind.mode;
  codes.attributes_off = "\x1b(B\x1b[m";
  codes.bold = "\x1b[1m";
  codes.reverse = "\x1b[7m";
  for (int i = 0; i < 16; ++i)
    codes.foreground[i] = (kind.combined_colours ? "" : "\x1b[39m") +  // not one ESC [ n m
                          csi_number("\x1b[", i < 8 ? 30 + i : 82 + i, "m");
  for (int i = 0; i < 8; ++i) codes.background[i] = csi_number("\x1b[", 40 + i, "m");
  find_combined_colours(codes);
  for (int code = 0; code < 256; ++code) append_utf8(codes.glyphs[code], cp437_to_unicode(static_cast<uint8_t>(code)));
  return codes;
}

inline const TerminalKind XTERM_256{"xterm-256color", ColourMode::colours16, true, true, true};
inline const TerminalKind TMUX{"tmux-256color", ColourMode::colours16, false, true, true};
inline const TerminalKind XTERM_8{"xterm", ColourMode::colours8, true, true, true};
inline const TerminalKind LINUX{"linux", ColourMode::colours8, true, true, true};
inline const TerminalKind MONO{"mono", ColourMode::mono, false, true, true};
inline const TerminalKind ODD{"odd strings", ColourMode::colours16, false, false, false, false, Insert::one};
// Automatic margins that wrap at once: the last cell goes in by inserting.
inline const TerminalKind ANSI{"ansi", ColourMode::colours8, false, true, true, false, Insert::count};
inline const TerminalKind INSERT_MODE{"insert mode", ColourMode::colours16, true, true, true, false, Insert::mode};
// No way to insert: the last cell stays as the terminal has it.
inline const TerminalKind BARE_MARGINS{"no insert", ColourMode::colours8, true, true, true, false, Insert::none};
// Every kind, for the tests that go through them all.
inline const TerminalKind* const ALL_KINDS[] = {&XTERM_256, &TMUX,  &XTERM_8,    &LINUX,      &MONO,
                                                &ODD,      &ANSI,  &INSERT_MODE, &BARE_MARGINS};

// What a screen cell of the emulator holds.
struct Shown {
  std::string glyph = " ";
  int foreground = -1;  // -1: the terminal's default
  int background = -1;
  bool bold = false;
  bool reverse = false;
};

// What the emulated terminal does beyond the least: a test that models a
// terminal that repeats (REP) or erases in the current colours (bce) says so.
struct Modelled {
  // REP as tmux does it: only a single-byte character written just before
  // it is repeated, nothing after a character of several bytes or after
  // another sequence. Without it REP is ignored, as rxvt-unicode and GNU
  // screen ignore it.
  bool rep = false;
  // Erasing and inserting fill with the current background; without it with
  // the default colours, as GNU screen does whatever its TERM's entry says.
  bool bce = false;
};

// Just enough of a terminal for these frames: cursor addressing and motion,
// erasing, inserting, SGR, UTF-8 text, automatic margins with the wrap held
// back (xenl) or at once; REP and erasing in the current colours only where
// a test models them.
class Emulator {
 public:
  Emulator(int columns, int rows, bool xenl = true, Modelled does = {})
      : columns_(columns), rows_(rows), xenl_(xenl), does_(does), cells_(columns * rows) {}

  // From now on, output that reaches past the last row scrolls the screen
  // (as the shell's does after the program) instead of being a fault.
  void allow_scrolling() { scrolling_ = true; }

  // The REP sequences seen so far, done or ignored.
  int repeats_seen() const { return repeats_seen_; }

  void feed(const std::string& bytes) {
    const bool bce = does_.bce;
    size_t i = 0;
    while (i < bytes.size()) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1b) {
        repeated_ = false;
        i = escape(bytes, i + 1, bce);
        if (!repeated_) last_.clear();
      } else if (c == '\b') {
        if (column_ > 0) --column_;
        wrap_ = false;
        ++i;
      } else if (c == '\r') {
        column_ = 0;
        wrap_ = false;
        ++i;
      } else if (c == '\n') {
        // A line feed alone: down one row, the column kept.
        down_or_scroll("a line feed on the last row scrolls");
        wrap_ = false;
        last_.clear();
        ++i;
      } else if (c < 0x20) {
        last_.clear();
        ++i;
      } else {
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
  // The first sequence it did not know, or that a frame must never send;
  // empty when there was none.
  const std::string& fault_seen() const { return fault_; }

 private:
  void print(const std::string& glyph) {
    if (wrap_) {
      column_ = 0;
      wrap_ = false;
      down_or_scroll("a character after the last cell of the last row scrolls");
    }
    put(glyph);
    last_ = glyph;
  }

  void put(const std::string& glyph) {
    if (insert_mode_) insert_blanks(1, false);
    Shown& cell = cells_[row_ * columns_ + column_];
    cell = pen_;
    cell.glyph = glyph;
    if (column_ < columns_ - 1) {
      ++column_;
    } else if (xenl_) {
      wrap_ = true;
    } else {
      column_ = 0;
      down_or_scroll("the last cell of the last row scrolls");
    }
  }

  void down_or_scroll(const std::string& what) {
    if (row_ < rows_ - 1) {
      ++row_;
      return;
    }
    if (!scrolling_) {
      fault(what);
      return;
    }
    cells_.erase(cells_.begin(), cells_.begin() + columns_);
    cells_.resize(static_cast<size_t>(columns_) * rows_);
  }

  // n blanks at the cursor, the rest of the row moved right (and off its end).
  void insert_blanks(int n, bool bce) {
    Shown* row = &cells_[row_ * columns_];
    for (int c = columns_ - 1; c >= column_; --c) {
      if (c - n >= column_) row[c] = row[c - n];
      else {
        row[c] = bce ? pen_ : Shown{};
        row[c].glyph = " ";
        if (bce) row[c].bold = row[c].reverse = false;
      }
    }
  }

  void erase(int row, int from, int to, bool bce) {
    for (int c = from; c < to; ++c) {
      Shown& cell = cells_[row * columns_ + c];
      cell = bce ? pen_ : Shown{};
      cell.glyph = std::string(1, ' ');
      if (bce) cell.bold = cell.reverse = false;
    }
  }

  size_t escape(const std::string& bytes, size_t i, bool bce) {
    if (i < bytes.size() && bytes[i] == '(') return i + 2;  // character set: ignored
    if (i < bytes.size() && bytes[i] == 'Y') {  // the odd terminal's cursor address
      row_ = static_cast<unsigned char>(bytes[i + 1]) - 32;
      column_ = static_cast<unsigned char>(bytes[i + 2]) - 32;
      wrap_ = false;
      return i + 3;
    }
    if (i >= bytes.size() || bytes[i] != '[') {
      fault("unknown escape");
      return i;
    }
    ++i;
    bool private_mode = false;
    if (bytes[i] == '?') {
      private_mode = true;
      ++i;
    }
    std::vector<int> numbers{0};
    bool any = false;
    while (i < bytes.size() && (isdigit(static_cast<unsigned char>(bytes[i])) || bytes[i] == ';')) {
      if (bytes[i] == ';') numbers.push_back(0);
      else numbers.back() = numbers.back() * 10 + (bytes[i] - '0');
      any = true;
      ++i;
    }
    const char final_byte = bytes[i];
    const int n = any && numbers[0] > 0 ? numbers[0] : 1;
    if (private_mode) {
      if (numbers.back() == 25) cursor_shown_ = final_byte == 'h';
      return i + 1;
    }
    if (final_byte == 'h' || final_byte == 'l') {
      if (numbers[0] == 4) insert_mode_ = final_byte == 'h';
      else fault("unknown mode " + std::to_string(numbers[0]));
      return i + 1;
    }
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
        for (int r = 0; r < rows_; ++r) erase(r, 0, columns_, bce);
        break;
      case 'K': erase(row_, column_, columns_, bce); break;
      case 'X': erase(row_, column_, std::min(columns_, column_ + n), bce); break;
      case 'b':
        // Repeats nothing but a single-byte character written just before.
        ++repeats_seen_;
        if (does_.rep && last_.size() == 1) {
          const std::string glyph = last_;
          for (int k = 0; k < n; ++k) print(glyph);
        }
        repeated_ = true;
        break;
      case '@': insert_blanks(std::min(n, columns_ - column_), bce); break;
      case 'm':
        for (int p : numbers) {
          if (p == 0) pen_ = Shown{};
          else if (p == 1) pen_.bold = true;
          else if (p == 7) pen_.reverse = true;
          else if (p >= 30 && p <= 37) pen_.foreground = p - 30;
          else if (p >= 90 && p <= 97) pen_.foreground = p - 90 + 8;
          else if (p >= 40 && p <= 47) pen_.background = p - 40;
          else if (p == 39) pen_.foreground = -1;
          else fault("unknown SGR " + std::to_string(p));
        }
        break;
      default: fault(std::string("unknown sequence ending ") + final_byte);
    }
    return i + 1;
  }

  int columns_;
  int rows_;
  bool xenl_;
  Modelled does_;
  int repeats_seen_ = 0;
  bool scrolling_ = false;
  bool insert_mode_ = false;
  bool repeated_ = false;
  std::vector<Shown> cells_;
  Shown pen_;
  std::string last_;  // the character REP repeats, or empty
  int row_ = 0;
  int column_ = 0;
  bool wrap_ = false;
  bool cursor_shown_ = true;
  std::string fault_;

  void fault(const std::string& what) {
    if (fault_.empty()) fault_ = what;
  }
};

}  // namespace terminal_emulation
