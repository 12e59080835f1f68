// The terminal's strings for drawing, read from its loaded terminfo entry
// (read_terminal_codes, terminal_terminfo.h).
#include <string>

#include "platform/cp437.h"
#include "platform/terminal/terminal_frame.h"
#include "platform/terminal/terminal_render.h"
#include "platform/terminal/terminal_terminfo.h"

namespace {

// newline_is_crlf: the terminal's output modes turn a line feed into CR LF.
// A string of the common plain form is read from its text; any other is
// probed through the terminal library.
NumberCode number_capability(const char* name) {
  const std::string text = terminfo_string(name);
  if (text.empty()) return {};
  NumberCode plain = plain_number_code(text);
  if (plain.present()) return plain;
  return number_code([text](int n) { return terminfo_expand_text(text, n); });
}

// Moving the cursor: to a cell, along a row or column, by one;
// insert-character. (Neither REP nor erasing is asked for: the frames never
// trust a terminal to do them as its entry says.)
void read_motion_codes(TerminalCodes& codes, bool newline_is_crlf) {
  const std::string cup = terminfo_string("cup");
  codes.cursor_address = plain_address_code(cup);
  if (!codes.cursor_address.present())
    codes.cursor_address = address_code([cup](int row, int column) { return terminfo_expand_text(cup, row, column); });
  codes.column_address = number_capability("hpa");
  codes.cursor_right = number_capability("cuf");
  codes.cursor_left = number_capability("cub");
  codes.cursor_down = number_capability("cud");
  codes.cursor_up = number_capability("cuu");
  codes.insert_characters = number_capability("ich");
  codes.insert_character_one = terminfo_string("ich1");
  codes.enter_insert_mode = terminfo_string("smir");
  codes.exit_insert_mode = terminfo_string("rmir");
  codes.scroll_forward = terminfo_string("ind");
  codes.cursor_right_one = terminfo_string("cuf1");
  codes.cursor_left_one = terminfo_string("cub1");
  codes.carriage_return = terminfo_string("cr");
  // A line feed moves down one row in the same column, unless the output
  // modes add the carriage return.
  const std::string down_one = terminfo_string("cud1");
  if (newline_is_crlf) {
    codes.newline = std::string(1, '\n');
    if (down_one != "\n") codes.cursor_down_one = down_one;
  } else {
    codes.cursor_down_one = down_one;
    if (down_one == "\n" && !codes.carriage_return.empty()) codes.newline = codes.carriage_return + "\n";
  }
}

// Colours and attributes: the mode the terminal's colours allow, and each
// colour's string.
void read_colour_codes(TerminalCodes& codes) {
  const std::string setaf = terminfo_string("setaf");
  const std::string setab = terminfo_string("setab");
  const bool has_colours = !setaf.empty() && !setab.empty();
  codes.mode = choose_colour_mode(has_colours, terminfo_number("colors"));
  codes.attributes_off = terminfo_string("sgr0");
  codes.bold = terminfo_string("bold");
  codes.reverse = terminfo_string("rev");
  if (codes.mode != ColourMode::mono) {
    const int colours = codes.mode == ColourMode::colours16 ? 16 : 8;
    for (int i = 0; i < colours; ++i) codes.foreground[i] = terminfo_expand_text(setaf, i);
    for (int i = 0; i < 8; ++i) codes.background[i] = terminfo_expand_text(setab, i);
  }
  find_combined_colours(codes);
}

}  // namespace

TerminalCodes read_terminal_codes(bool utf8, bool newline_is_crlf) {
  TerminalCodes codes;
  read_motion_codes(codes, newline_is_crlf);
  codes.clear_screen = terminfo_string("clear");
  codes.auto_margin = terminfo_flag("am");
  codes.eat_newline_glitch = terminfo_flag("xenl");
  codes.cursor_invisible = terminfo_string("civis");
  codes.cursor_normal = terminfo_string("cnorm");
  read_colour_codes(codes);
  // Where the entry says erasing makes blanks in the current background, a
  // blank is taken to show only its background (its foreground is the
  // terminal's business); elsewhere every blank is drawn in its own colours.
  // The frames never erase by that claim: GNU screen, for one, erases in the
  // default colours whatever its TERM's entry says.
  codes.blank_is_background = terminfo_flag("bce");
  for (int code = 0; code < 256; ++code) {
    std::string& glyph = codes.glyphs[code];
    if (utf8) append_utf8(glyph, cp437_to_unicode(static_cast<uint8_t>(code)));
    else glyph = cp437_to_ascii(static_cast<uint8_t>(code));
  }
  return codes;
}
