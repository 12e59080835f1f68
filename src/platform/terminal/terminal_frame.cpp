// The terminal front end's frames (see terminal_frame.h).
#include "platform/terminal/terminal_frame.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace {

size_t decimal_digits(int n) {
  size_t digits = n < 0 ? 2 : 1;
  for (int rest = n < 0 ? -(n / 10) : n / 10; rest > 0; rest /= 10) ++digits;
  return digits;
}

void append_decimal(std::string& out, int n) {
  char text[16];
  const auto result = std::to_chars(text, text + sizeof text, n);
  out.append(text, result.ptr);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a and b around where they differ: the common text before and
// after, never ending (or starting) inside a number.
void common_ends(std::string_view a, std::string_view b, size_t& before, size_t& after) {
  before = 0;
  while (before < a.size() && before < b.size() && a[before] == b[before]) ++before;
  while (before > 0 && is_digit(a[before - 1])) --before;
  after = 0;
  while (after < a.size() - before && after < b.size() - before &&
         a[a.size() - 1 - after] == b[b.size() - 1 - after])
    ++after;
  while (after > 0 && is_digit(a[a.size() - after])) --after;
}

std::optional<int> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The parameters of one ESC [ parameters m sequence, or nothing.
std::optional<std::string> sgr_parameters(std::string_view text) {
  if (text.size() < 3 || text.substr(0, 2) != "\x1b[" || text.back() != 'm') return std::nullopt;
  const std::string_view parameters = text.substr(2, text.size() - 3);
  for (char c : parameters)
    if (!is_digit(c) && c != ';' && c != ':') return std::nullopt;
  return std::string(parameters);
}

uint32_t cell_key(const Cell& cell) { return static_cast<uint32_t>(cell.ch) << 8 | cell.attribute; }

// The key of a blank that shows only its background: above every cell key.
constexpr uint32_t BLANK_KEY = 0x10000;

class FrameWriter {
 public:
  FrameWriter(const TerminalCodes& codes, const FrameRequest& frame, TerminalPicture& picture,
              std::string& out)
      : codes_(codes), frame_(frame), picture_(picture), out_(out) {
    // What every cell is compared by, found once: each cell is looked at
    // several times while a frame is made.
    for (int ch = 0; ch < 256; ++ch) blank_[ch] = codes_.glyphs[ch].size() == 1 && codes_.glyphs[ch][0] == ' ';
    for (int attribute = 0; attribute < 256; ++attribute)
      looks_[attribute] = cell_look(static_cast<uint8_t>(attribute), codes_.mode);
    const int cells = frame_.rows * SCREEN_COLUMNS;
    const bool loose = codes_.blank_is_background;
    for (int i = 0; i < cells; ++i) {
      const Cell c = frame_.cells[i];
      keys_[i] = loose && blank_[c.ch] ? BLANK_KEY | (c.attribute & 0x70u) : cell_key(c);
    }
  }

  void run() {
    const bool redraw = !picture_.valid;
    if ((redraw || !frame_.cursor_visible) && picture_.cursor != TerminalPicture::Cursor::hidden) {
      // Hidden before a whole screen is drawn: no cursor runs over it.
      out_ += codes_.cursor_invisible;
      picture_.cursor = TerminalPicture::Cursor::hidden;
    }
    if (redraw) clear();
    for (int row = 0; row < frame_.rows; ++row) draw_row(row);
    const bool cursor_in_view = frame_.cursor_row >= 0 && frame_.cursor_row < frame_.rows &&
                                frame_.cursor_column >= 0 && frame_.cursor_column < SCREEN_COLUMNS;
    if (frame_.cursor_visible && cursor_in_view) {
      move_to(frame_.cursor_row, frame_.cursor_column);
      settle();
      if (picture_.cursor != TerminalPicture::Cursor::shown) {
        out_ += codes_.cursor_normal;
        picture_.cursor = TerminalPicture::Cursor::shown;
      }
    } else if (picture_.cursor != TerminalPicture::Cursor::hidden) {
      out_ += codes_.cursor_invisible;
      picture_.cursor = TerminalPicture::Cursor::hidden;
    }
    if (wrap_pending_ || wrap_implied_) picture_.cursor_known = false;
  }

 private:
  const Cell& cell(int row, int column) const { return frame_.cells[row * SCREEN_COLUMNS + column]; }
  uint32_t& shown(int row, int column) { return picture_.cells[row * SCREEN_COLUMNS + column]; }
  bool right(int row, int column) const {
    return picture_.cells[row * SCREEN_COLUMNS + column] == keys_[row * SCREEN_COLUMNS + column];
  }
  // The key of the frame's cell.
  uint32_t key_at(int row, int column) const { return keys_[row * SCREEN_COLUMNS + column]; }
  CellLook look(const Cell& c) const { return looks_[c.attribute]; }
  bool is_blank(const Cell& c) const { return blank_[c.ch]; }

  // Where blanks are background only, a blank is right whatever its
  // foreground, and is drawn in any pen with its background.
  bool loose_blank(const Cell& c) const { return codes_.blank_is_background && is_blank(c); }
  uint32_t key(const Cell& c) const {
    return loose_blank(c) ? BLANK_KEY | (c.attribute & 0x70u) : cell_key(c);
  }
  bool pen_draws(const Cell& c) const {
    if (!picture_.pen_known) return false;
    const CellLook wanted = look(c);
    if (!loose_blank(c)) return wanted == picture_.pen;
    return picture_.pen.background == wanted.background && picture_.pen.reverse == wanted.reverse;
  }
  // The pen that draws c: for a blank, the pen in force with the blank's
  // background (and the terminal's own foreground when the pen is reset),
  // or the pen of the character that comes next in the same background.
  CellLook pen_for(const Cell& c, const Cell* next = nullptr) const {
    if (pen_draws(c)) return picture_.pen;
    const CellLook wanted = look(c);
    if (!loose_blank(c)) return wanted;
    if (next != nullptr && !loose_blank(*next)) {
      const CellLook after = look(*next);
      if (after.background == wanted.background && after.reverse == wanted.reverse) return after;
    }
    CellLook pen = wanted;
    pen.foreground = DEFAULT_FOREGROUND;
    pen.bold = false;
    if (picture_.pen_known && !(picture_.pen.reverse && !wanted.reverse)) {
      // No reset needed: the foreground and bold stay as they are.
      pen.foreground = picture_.pen.foreground;
      pen.bold = picture_.pen.bold;
    }
    return pen;
  }
  const std::string& glyph(const Cell& c) const { return codes_.glyphs[c.ch]; }

  // The screen cleared in the terminal's own colours: erasing in any other
  // colour is not trusted (GNU screen erases in the default colours whatever
  // its TERM's entry says), so no cell of the frame is drawn by it.
  void clear() {
    out_ += codes_.attributes_off;
    picture_.pen_known = false;
    out_ += codes_.clear_screen;
    picture_.cells.fill(TerminalPicture::UNKNOWN);
    picture_.valid = true;
    picture_.cursor_known = true;
    picture_.cursor_row = 0;
    picture_.cursor_column = 0;
  }

  void draw_row(int row) {
    int last = SCREEN_COLUMNS - 1;
    while (last >= 0 && right(row, last)) --last;
    int column = 0;
    while (column <= last) {
      if (right(row, column)) {
        ++column;
        continue;
      }
      if (scrolls_at(row, column)) {
        write_last_cell(row, column);
        ++column;
        continue;
      }
      move_to(row, column);
      column = write_from(row, column, last);
    }
  }

  // The terminal's last cell on a terminal that scrolls as soon as that cell
  // is written (automatic margins without the wrap held back).
  bool scrolls_at(int row, int column) const {
    return codes_.auto_margin && !codes_.eat_newline_glitch && row == frame_.terminal_rows - 1 &&
           column == frame_.terminal_columns - 1;
  }

  // The terminal's last cell, never written where it is: its character is
  // written one column to the left and pushed into place by inserting the
  // character before it there. Without a way to insert, the cell stays as
  // the terminal has it, and counts as drawn, so that later frames do not
  // try again.
  void write_last_cell(int row, int column) {
    const Cell& last_cell = cell(row, column);
    const bool ich1 = !codes_.insert_character_one.empty();
    const bool ich = codes_.insert_characters.present();
    const bool insert_mode = !codes_.enter_insert_mode.empty() && !codes_.exit_insert_mode.empty();
    if (column > 0 && (ich1 || ich || insert_mode)) {
      const Cell& before = cell(row, column - 1);
      move_to(row, column - 1);
      change_pen(codes_, pen_for(last_cell), picture_, out_);
      out_ += glyph(last_cell);
      advance(1);
      move_to(row, column - 1);
      // The cheapest of the three ways.
      enum class Way : uint8_t { one, count, mode };
      Way way = Way::mode;
      size_t best = insert_mode ? codes_.enter_insert_mode.size() + codes_.exit_insert_mode.size() : SIZE_MAX;
      if (ich && codes_.insert_characters.size(1) < best) {
        best = codes_.insert_characters.size(1);
        way = Way::count;
      }
      if (ich1 && codes_.insert_character_one.size() < best) way = Way::one;
      if (way == Way::one) out_ += codes_.insert_character_one;
      if (way == Way::count) codes_.insert_characters.append(out_, 1);
      change_pen(codes_, pen_for(before), picture_, out_);
      if (way == Way::mode) out_ += codes_.enter_insert_mode;
      out_ += glyph(before);
      if (way == Way::mode) out_ += codes_.exit_insert_mode;
      advance(1);
      shown(row, column - 1) = key_at(row, column - 1);
    }
    shown(row, column) = key_at(row, column);
  }

  // The cheapest way along a row from column from to column, appended to
  // out when out is given; its length (SIZE_MAX when there is none).
  size_t along(int from, int column, std::string* out) const {
    enum class Way : uint8_t { none, right_one, right, left_ones, left, column, cr, cr_right };
    size_t best = SIZE_MAX;
    Way way = Way::none;
    auto consider = [&](Way candidate, size_t size) {
      if (size < best) {
        best = size;
        way = candidate;
      }
    };
    if (from == column) {
      consider(Way::none, 0);
    } else if (column > from) {
      const int n = column - from;
      if (n == 1 && !codes_.cursor_right_one.empty()) consider(Way::right_one, codes_.cursor_right_one.size());
      if (codes_.cursor_right.present()) consider(Way::right, codes_.cursor_right.size(n));
    } else {
      const int n = from - column;
      if (!codes_.cursor_left_one.empty()) consider(Way::left_ones, codes_.cursor_left_one.size() * n);
      if (codes_.cursor_left.present()) consider(Way::left, codes_.cursor_left.size(n));
      if (!codes_.carriage_return.empty()) {
        if (column == 0) consider(Way::cr, codes_.carriage_return.size());
        else if (codes_.cursor_right.present())
          consider(Way::cr_right, codes_.carriage_return.size() + codes_.cursor_right.size(column));
      }
    }
    if (from != column && codes_.column_address.present()) consider(Way::column, codes_.column_address.size(column));
    if (out != nullptr && best != SIZE_MAX) {
      switch (way) {
        case Way::none: break;
        case Way::right_one: *out += codes_.cursor_right_one; break;
        case Way::right: codes_.cursor_right.append(*out, column - from); break;
        case Way::left_ones:
          for (int i = column; i < from; ++i) *out += codes_.cursor_left_one;
          break;
        case Way::left: codes_.cursor_left.append(*out, from - column); break;
        case Way::column: codes_.column_address.append(*out, column); break;
        case Way::cr: *out += codes_.carriage_return; break;
        case Way::cr_right:
          *out += codes_.carriage_return;
          codes_.cursor_right.append(*out, column);
          break;
      }
    }
    return best;
  }

  // The cheapest way from the cursor to (row, column), appended to out when
  // out is given; its length. Besides the cursor address: along the row; to
  // the start of the rows below and along; up or down, then along.
  size_t move(int row, int column, std::string* out) const {
    enum class Way : uint8_t { address, along, newlines, down_ones, down, up };
    size_t best = codes_.cursor_address.size(row, column);
    Way way = Way::address;
    auto consider = [&](Way candidate, size_t first, size_t then) {
      if (then != SIZE_MAX && first + then < best) {
        best = first + then;
        way = candidate;
      }
    };
    const int from_row = picture_.cursor_row;
    const int from = picture_.cursor_column;
    if (picture_.cursor_known) {
      if (from_row == row) {
        consider(Way::along, 0, along(from, column, nullptr));
      } else if (row > from_row) {
        const int n = row - from_row;
        if (!codes_.newline.empty() && n <= 4) consider(Way::newlines, codes_.newline.size() * n, along(0, column, nullptr));
        if (!codes_.cursor_down_one.empty() && n <= 4)
          consider(Way::down_ones, codes_.cursor_down_one.size() * n, along(from, column, nullptr));
        if (codes_.cursor_down.present()) consider(Way::down, codes_.cursor_down.size(n), along(from, column, nullptr));
      } else if (codes_.cursor_up.present()) {
        consider(Way::up, codes_.cursor_up.size(from_row - row), along(from, column, nullptr));
      }
    }
    if (out != nullptr) {
      switch (way) {
        case Way::address: codes_.cursor_address.append(*out, row, column); break;
        case Way::along: along(from, column, out); break;
        case Way::newlines:
          for (int i = from_row; i < row; ++i) *out += codes_.newline;
          along(0, column, out);
          break;
        case Way::down_ones:
          for (int i = from_row; i < row; ++i) *out += codes_.cursor_down_one;
          along(from, column, out);
          break;
        case Way::down:
          codes_.cursor_down.append(*out, row - from_row);
          along(from, column, out);
          break;
        case Way::up:
          codes_.cursor_up.append(*out, from_row - row);
          along(from, column, out);
          break;
      }
    }
    return best;
  }

  // Moves the cursor; over a short stretch of cells already right in the
  // current colours, writing them again is cheaper than any move. After the
  // last column of a row, the next character goes to the start of the next
  // row by itself on every terminal with automatic margins, whichever way
  // it handles the wrap: that move costs nothing as long as a character
  // comes next (settle() sends the real move otherwise).
  void move_to(int row, int column) {
    if (wrap_pending_) {
      wrap_pending_ = false;
      if (row == picture_.cursor_row + 1 && column == 0 && row < frame_.terminal_rows) {
        wrap_implied_ = true;
        picture_.cursor_known = true;
        picture_.cursor_row = row;
        picture_.cursor_column = 0;
        return;
      }
    }
    if (wrap_implied_) {
      // The wrap never happened: where the cursor is, is not known.
      wrap_implied_ = false;
      picture_.cursor_known = false;
    }
    // Already there (the next run of a row starts where the last ended).
    if (picture_.cursor_known && picture_.cursor_row == row && picture_.cursor_column == column) return;
    if (picture_.cursor_known && picture_.cursor_row == row && picture_.cursor_column < column &&
        picture_.pen_known) {
      size_t rewrite = 0;
      bool possible = true;
      for (int c = picture_.cursor_column; c < column && possible; ++c) {
        const Cell& here = cell(row, c);
        possible = right(row, c) && pen_draws(here);
        rewrite += glyph(here).size();
      }
      if (possible && rewrite <= move(row, column, nullptr)) {
        for (int c = picture_.cursor_column; c < column; ++c) out_ += glyph(cell(row, c));
        advance(column - picture_.cursor_column);
        return;
      }
    }
    move(row, column, &out_);
    picture_.cursor_known = true;
    picture_.cursor_row = row;
    picture_.cursor_column = column;
  }

  // Sends the move that an implied wrap stands for, before anything that is
  // not a character.
  void settle() {
    if (!wrap_implied_) return;
    wrap_implied_ = false;
    codes_.cursor_address.append(out_, picture_.cursor_row, picture_.cursor_column);
  }

  // The cursor after n characters.
  void advance(int n) {
    wrap_implied_ = false;
    picture_.cursor_column += n;
    // In the last column the cursor waits for the next character before it
    // wraps, or has wrapped: where it stands is the terminal's business.
    if (picture_.cursor_column >= frame_.terminal_columns) {
      picture_.cursor_known = false;
      wrap_pending_ = codes_.auto_margin;
    }
  }

  // The cells from column up to last that look as the first does. A run that
  // reaches the last cell of a terminal that scrolls when that cell is
  // written stops before it (write_last_cell draws it).
  int run_length(int row, int column, int last, uint32_t first_key) const {
    int length = 1;
    while (column + length <= last && key_at(row, column + length) == first_key) ++length;
    if (scrolls_at(row, column + length - 1) && length > 1) --length;
    return length;
  }

  // Text after a character written alone: characters that differ from their
  // neighbours, drawn by the pen now in force, follow as they stand (what a
  // run of one each would send, without working it out for each). The
  // column after them.
  int write_following_text(int row, int end, int last) {
    while (end <= last && !right(row, end) && pen_draws(cell(row, end)) && !scrolls_at(row, end) &&
           (end == last || key_at(row, end + 1) != key_at(row, end))) {
      out_ += glyph(cell(row, end));
      shown(row, end) = key_at(row, end);
      ++end;
    }
    return end;
  }

  // Writes the cell at the cursor and what follows of its run; the column
  // after what it drew.
  int write_from(int row, int column, int last) {
    const Cell& first = cell(row, column);
    const std::string& text = glyph(first);
    const uint32_t first_key = key_at(row, column);
    const int length = run_length(row, column, last, first_key);
    // The character after the run is written next when it is to change.
    const int after = column + length;
    const bool next_written = after <= last && !right(row, after);
    change_pen(codes_, pen_for(first, next_written ? &cell(row, after) : nullptr), picture_, out_);

    // Written out: repeating the last character (REP) is not done by every
    // terminal whose entry offers it (rxvt-unicode and GNU screen repeat
    // nothing), and neither is erasing in the current colours.
    for (int i = 0; i < length; ++i) out_ += text;
    for (int c = column; c < column + length; ++c) shown(row, c) = first_key;
    const int end = length == 1 ? write_following_text(row, column + length, last) : column + length;
    advance(end - column);
    return end;
  }

  const TerminalCodes& codes_;
  const FrameRequest& frame_;
  TerminalPicture& picture_;
  std::string& out_;
  bool wrap_pending_ = false;  // the last column of the cursor's row was written
  bool wrap_implied_ = false;  // the cursor stands where the next character wraps to
  std::array<bool, 256> blank_{};        // the character is drawn as one blank
  std::array<CellLook, 256> looks_{};    // each attribute's look
  std::array<uint32_t, SCREEN_ROWS * SCREEN_COLUMNS> keys_{};  // the frame's cells' keys
};

}  // namespace

void NumberCode::append(std::string& out, int n) const {
  if (plain) {
    out += before;
    append_decimal(out, n + offset);
    out += after;
  } else if (expand) {
    out += expand(n);
  }
}

size_t NumberCode::size(int n) const {
  if (plain) return before.size() + decimal_digits(n + offset) + after.size();
  return expand ? expand(n).size() : 0;
}

void AddressCode::append(std::string& out, int row, int column) const {
  if (plain) {
    out += before;
    append_decimal(out, row + offset);
    out += middle;
    append_decimal(out, column + offset);
    out += after;
  } else if (expand) {
    out += expand(row, column);
  }
}

size_t AddressCode::size(int row, int column) const {
  if (plain)
    return before.size() + decimal_digits(row + offset) + middle.size() +
           decimal_digits(column + offset) + after.size();
  return expand ? expand(row, column).size() : 0;
}

NumberCode number_code(std::function<std::string(int)> expand) {
  NumberCode code;
  if (!expand) return code;
  const std::string a = expand(7);
  const std::string b = expand(123);
  if (a.empty()) return code;
  code.expand = std::move(expand);
  size_t before = 0;
  size_t after = 0;
  common_ends(a, b, before, after);
  const auto first = parse_decimal(std::string_view(a).substr(before, a.size() - before - after));
  const auto second = parse_decimal(std::string_view(b).substr(before, b.size() - before - after));
  if (!first || !second || *first - 7 != *second - 123) return code;
  NumberCode plain{.before = a.substr(0, before),
                   .after = a.substr(a.size() - after),
                   .offset = *first - 7,
                   .plain = true,
                   .expand = {}};
  std::string check;
  plain.append(check, 42);
  if (check == code.expand(42)) {
    plain.expand = std::move(code.expand);
    return plain;
  }
  return code;
}

AddressCode address_code(std::function<std::string(int, int)> expand) {
  AddressCode code;
  if (!expand) return code;
  const std::string a = expand(7, 11);
  const std::string b = expand(123, 45);
  if (a.empty()) return code;
  code.expand = std::move(expand);
  size_t before = 0;
  size_t after = 0;
  common_ends(a, b, before, after);
  // The changing part: a number, the text between, a number.
  auto split = [](std::string_view text, std::string_view& row, std::string_view& middle,
                  std::string_view& column) {
    size_t i = 0;
    while (i < text.size() && is_digit(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_digit(text[j])) ++j;
    row = text.substr(0, i);
    middle = text.substr(i, j - i);
    column = text.substr(j);
  };
  std::string_view row_a, middle_a, column_a, row_b, middle_b, column_b;
  split(std::string_view(a).substr(before, a.size() - before - after), row_a, middle_a, column_a);
  split(std::string_view(b).substr(before, b.size() - before - after), row_b, middle_b, column_b);
  const auto ra = parse_decimal(row_a), ca = parse_decimal(column_a);
  const auto rb = parse_decimal(row_b), cb = parse_decimal(column_b);
  if (!ra || !ca || !rb || !cb || middle_a != middle_b || middle_a.empty()) return code;
  const int offset = *ra - 7;
  if (*rb - 123 != offset || *ca - 11 != offset || *cb - 45 != offset) return code;
  AddressCode plain{.before = a.substr(0, before),
                    .middle = std::string(middle_a),
                    .after = a.substr(a.size() - after),
                    .offset = offset,
                    .plain = true,
                    .expand = {}};
  std::string check;
  plain.append(check, 20, 60);
  if (check == code.expand(20, 60)) {
    plain.expand = std::move(code.expand);
    return plain;
  }
  return code;
}

namespace {

// Reads a capability's literal text (%% is a percent sign) into text, up to
// the '%' of the next parameter form or the end.
void literal_until_parameter(std::string_view capability, size_t& at, std::string& text) {
  while (at < capability.size()) {
    if (capability[at] != '%') {
      text += capability[at++];
    } else if (at + 1 < capability.size() && capability[at + 1] == '%') {
      text += '%';
      at += 2;
    } else {
      return;
    }
  }
}

// Reads "%pN%d" at at.
bool decimal_parameter(std::string_view capability, size_t& at, char n) {
  const char form[] = {'%', 'p', n, '%', 'd'};
  if (capability.substr(at, sizeof form) != std::string_view(form, sizeof form)) return false;
  at += sizeof form;
  return true;
}

// Reads an optional "%i" at at: the parameters are counted from one.
int one_based(std::string_view capability, size_t& at) {
  if (capability.substr(at, 2) != "%i") return 0;
  at += 2;
  return 1;
}

}  // namespace

NumberCode plain_number_code(std::string_view capability) {
  NumberCode code;
  std::string before;
  std::string after;
  size_t at = 0;
  literal_until_parameter(capability, at, before);
  const int offset = one_based(capability, at);
  literal_until_parameter(capability, at, before);
  if (!decimal_parameter(capability, at, '1')) return {};
  literal_until_parameter(capability, at, after);
  if (at != capability.size()) return {};
  code.before = std::move(before);
  code.after = std::move(after);
  code.offset = offset;
  code.plain = true;
  return code;
}

AddressCode plain_address_code(std::string_view capability) {
  AddressCode code;
  std::string before;
  std::string middle;
  std::string after;
  size_t at = 0;
  literal_until_parameter(capability, at, before);
  const int offset = one_based(capability, at);
  literal_until_parameter(capability, at, before);
  if (!decimal_parameter(capability, at, '1')) return {};
  literal_until_parameter(capability, at, middle);
  if (middle.empty() || !decimal_parameter(capability, at, '2')) return {};
  literal_until_parameter(capability, at, after);
  if (at != capability.size()) return {};
  code.before = std::move(before);
  code.middle = std::move(middle);
  code.after = std::move(after);
  code.offset = offset;
  code.plain = true;
  return code;
}

void find_combined_colours(TerminalCodes& codes) {
  codes.combined = false;
  // attributes_off may also select the ordinary character set, which the
  // program never leaves.
  std::string off = codes.attributes_off;
  for (std::string_view charset : {std::string_view("\x1b(B"), std::string_view("\x0f")}) {
    for (size_t at; (at = off.find(charset)) != std::string::npos;) off.erase(at, charset.size());
  }
  const auto off_parameter = sgr_parameters(off);
  if (!off_parameter || (!off_parameter->empty() && *off_parameter != "0")) return;
  const auto bold = sgr_parameters(codes.bold);
  const auto reverse = sgr_parameters(codes.reverse);
  if (codes.mode != ColourMode::colours16 && !bold) return;
  if (codes.mode == ColourMode::mono && !reverse) return;
  const int colours = codes.mode == ColourMode::colours16 ? 16 : codes.mode == ColourMode::colours8 ? 8 : 0;
  for (int i = 0; i < colours; ++i) {
    const auto foreground = sgr_parameters(codes.foreground[i]);
    if (!foreground || foreground->empty()) return;
    codes.foreground_parameter[i] = *foreground;
  }
  for (int i = 0; i < (colours > 0 ? 8 : 0); ++i) {
    const auto background = sgr_parameters(codes.background[i]);
    if (!background || background->empty()) return;
    codes.background_parameter[i] = *background;
  }
  codes.off_parameter = std::string(1, '0');
  codes.bold_parameter = bold ? *bold : std::string();
  codes.reverse_parameter = reverse ? *reverse : std::string();
  codes.combined = true;
}

void change_pen(const TerminalCodes& codes, const CellLook& look, TerminalPicture& picture,
                std::string& out) {
  if (picture.pen_known && picture.pen == look) return;
  const CellLook& from = picture.pen;
  // Bold and reverse end only with a reset of everything.
  // The terminal's own foreground comes back only with a reset too.
  const bool reset = !picture.pen_known || (from.bold && !look.bold) || (from.reverse && !look.reverse) ||
                     (look.foreground == DEFAULT_FOREGROUND && from.foreground != DEFAULT_FOREGROUND);
  const bool add_bold = look.bold && (reset || !from.bold);
  const bool add_reverse = look.reverse && (reset || !from.reverse);
  const bool colours = codes.mode != ColourMode::mono;
  const bool add_foreground =
      colours && look.foreground != DEFAULT_FOREGROUND && (reset || from.foreground != look.foreground);
  const bool add_background = colours && (reset || from.background != look.background);
  if (codes.combined) {
    const size_t start = out.size();
    out += "\x1b[";
    auto add = [&](const std::string& parameter) {
      if (out.size() > start + 2) out += ';';
      out += parameter;
    };
    if (reset) add(codes.off_parameter);
    if (add_bold) add(codes.bold_parameter);
    if (add_reverse) add(codes.reverse_parameter);
    if (add_foreground) add(codes.foreground_parameter[look.foreground & 15]);
    if (add_background) add(codes.background_parameter[look.background & 7]);
    out += 'm';
  } else {
    if (reset) out += codes.attributes_off;
    if (add_bold) out += codes.bold;
    if (add_reverse) out += codes.reverse;
    if (add_foreground) out += codes.foreground[look.foreground & 15];
    if (add_background) out += codes.background[look.background & 7];
  }
  picture.pen = look;
  picture.pen_known = true;
}

void render_frame(const TerminalCodes& codes, const FrameRequest& frame, TerminalPicture& picture,
                  std::string& out) {
  FrameWriter(codes, frame, picture, out).run();
}

std::string below_frame(const TerminalCodes& codes, int rows_shown) {
  std::string out;
  codes.cursor_address.append(out, rows_shown > 0 ? rows_shown - 1 : 0, 0);
  out += codes.scroll_forward.empty() ? std::string(1, '\n') : codes.scroll_forward;
  return out;
}
