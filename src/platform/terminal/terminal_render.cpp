// The terminal front end's pure parts (see terminal_render.h).
#include "platform/terminal/terminal_render.h"

#include <array>
#include <algorithm>
#include <cstring>


// Works out, from its arguments alone, how a DOS screen looks on a given terminal, which of its
// rows are in view, and which bytes belong to mouse reports or to giving the terminal back.
// Nothing here reads or writes the terminal or keeps state between calls. terminal_fits comes
// before rows_in_view, whose answer of one row short of the screen calls for choose_view_top.
// mouse_report_length is the one recogniser of reports: drop_mouse_reports steps through a buffer
// with it, and mouse_report_is_release relies on the length it found.
ColourMode choose_colour_mode(bool has_colours, int colours) {
  if (has_colours && colours >= 16) return ColourMode::colours16;
  if (has_colours && colours >= 8) return ColourMode::colours8;
  return ColourMode::mono;
}

uint8_t dos_to_ansi_colour(uint8_t dos_colour) {
  const uint8_t c = dos_colour & 0x0F;
  // Mask 0x0A keeps the green and bright bits in place while bits 0 and 2 trade places: 0x0C
  // (bright red) gives 8 | 0 | 1 = 9.
  return static_cast<uint8_t>((c & 0x0A) | ((c & 0x01) << 2) | ((c & 0x04) >> 2));
}

CellLook cell_look(uint8_t attribute, ColourMode mode) {
  // For 0x1E the foreground is 14 and the background 1. Sixteen colours give 11 on 4, eight give
  // bold 3 on 4, and mono gives bold with reverse.
  const uint8_t foreground = attribute & 0x0F;
  const uint8_t background = (attribute >> 4) & 0x07;
  CellLook look;
  switch (mode) {
    case ColourMode::colours16:
      look.foreground = dos_to_ansi_colour(foreground);
      look.background = dos_to_ansi_colour(background);
      break;
    case ColourMode::colours8:
      look.foreground = dos_to_ansi_colour(foreground & 0x07);
      look.background = dos_to_ansi_colour(background);
      look.bold = (foreground & 0x08) != 0;
      break;
    case ColourMode::mono:
      look.bold = (foreground & 0x08) != 0;
      look.reverse = background != 0;
      break;
  }
  return look;
}

bool terminal_fits(int columns, int rows) { return columns >= SCREEN_COLUMNS && rows >= SCREEN_ROWS - 1; }

// Never answers less than SCREEN_ROWS - 1, even for a smaller terminal, so the size must have
// passed terminal_fits first.
int rows_in_view(int terminal_rows) { return terminal_rows >= SCREEN_ROWS ? SCREEN_ROWS : SCREEN_ROWS - 1; }

std::vector<std::string> size_notice(int columns, int rows) {
  const std::string text = "Please make this window at least 80 x 24 (it is " + std::to_string(columns) +
                           " x " + std::to_string(rows) + ").";
  // An unknown width puts the whole text on one line; a width of at least 1 also guarantees that
  // the loop moves forward.
  const size_t width = columns > 0 ? static_cast<size_t>(columns) : text.size();
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + width);
    if (end < text.size()) {
      // The search includes the character just past the width, so a word ending exactly there
      // stays: width 11 gives "Please make", width 10 only "Please". A word longer than the width
      // is cut, since a space at or before the line's start is no use.
      const size_t space = text.rfind(' ', end);
      if (space != std::string::npos && space > at) end = space;
    }
    lines.push_back(text.substr(at, end - at));
    at = end;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  return lines;
}

namespace {

// Nothing to read, type into or click: blanks, frame lines, shades, blocks.
bool row_holds_nothing(const ScreenCells& cells, int row) {
  for (int column = 0; column < SCREEN_COLUMNS; ++column) {
    const uint8_t ch = cells[row * SCREEN_COLUMNS + column].ch;
    // Only the character counts, not its attribute, so a coloured blank is still nothing.
    if (ch != ' ' && ch != 0 && ch != 0xFF && (ch < 0xB0 || ch > 0xDF)) return false;
  }
  return true;
}

}  // namespace

int choose_view_top(const ScreenCells& cells, bool cursor_visible, int cursor_row) {
  constexpr int ALL = 0;      // rows 1-24 shown
  constexpr int LOWER = 1;    // rows 2-25 shown
  // cursor_row counts from 1, while the result is a 0-based row index.
  if (cursor_visible && cursor_row == SCREEN_ROWS) return LOWER;
  if (cursor_visible && cursor_row == 1) return ALL;
  if (row_holds_nothing(cells, SCREEN_ROWS - 1)) return ALL;
  if (row_holds_nothing(cells, 0)) return LOWER;
  // Both edge rows hold something, and a cursor on the bottom row can only be a hidden one here.
  return cursor_row == SCREEN_ROWS ? LOWER : ALL;
}

bool terminal_reports_mouse(std::string_view term, bool has_mouse_capability) {
  if (has_mouse_capability) return true;
  static constexpr std::array<std::string_view, 17> FAMILIES = {
      "xterm", "screen", "tmux",   "rxvt",    "urxvt",  "gnome", "konsole", "vte",    "alacritty",
      "kitty", "foot",   "st",     "putty",   "wezterm", "mintty", "iterm", "iterm2",
  };
  for (std::string_view family : FAMILIES) {
    if (term.substr(0, family.size()) != family) continue;
    // The name must end or break off after the family, so "xterm-256color" matches but "stterm"
    // does not match "st". "iterm2" fails on "iterm" and goes on to its own entry.
    if (term.size() == family.size() || term[family.size()] == '-' || term[family.size()] == '.')
      return true;
  }
  return false;
}

bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* name = nullptr;
  // The first non-empty setting decides alone: LC_ALL "C" gives false even when LANG names UTF-8.
  for (const char* setting : {lc_all, lc_ctype, lang}) {
    if (setting != nullptr && *setting != '\0') {
      name = setting;
      break;
    }
  }
  if (name == nullptr) return false;
  // The character set stands after the dot, before any @modifier.
  std::string_view codeset(name);
  const size_t dot = codeset.find('.');
  if (dot == std::string_view::npos) return false;
  codeset = codeset.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  std::string folded;
  for (char c : codeset)
    if (c != '-') folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return folded == "utf8";
}

bool terminal_type_unusable(const char* term) {
  return term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
}

std::string without_padding(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '<') {
      // A "$<" that is never closed is no marker and is copied as it stands.
      const size_t end = text.find('>', i + 2);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string restore_sequence(std::string_view attributes_off, std::string_view cursor_normal,
                             std::string_view keypad_off, std::string_view below_frame,
                             std::string_view leave_alternate) {
  std::string bytes = "\x18";
  bytes += without_padding(attributes_off);
  // Goes in unchanged; only the terminal's own strings have padding removed.
  bytes += below_frame;
  bytes += MOUSE_REPORTING_OFF;
  bytes += without_padding(cursor_normal);
  bytes += without_padding(keypad_off);
  bytes += without_padding(leave_alternate);
  return bytes;
}

std::string restart_notice(bool restart_command_failed, int status) {
  if (restart_command_failed)
    return "QAV_RESTART ended with status " + std::to_string(status) +
           ": restart the DOS machine for the new AUTOEXEC.BAT to take effect.";
  return "The DOS machine must be restarted for the new AUTOEXEC.BAT to take effect.";
}

int mouse_report_length(const unsigned char* bytes, size_t length) {
  static constexpr unsigned char SGR[] = {0x1B, '[', '<'};
  static constexpr unsigned char X10[] = {0x1B, '[', 'M'};
  // A start of either form, cut off.
  const size_t head = length < 3 ? length : 3;
  // Both forms stay possible until a byte rules them out, so empty input or a lone ESC gives -1.
  bool sgr = true;
  bool x10 = true;
  for (size_t i = 0; i < head; ++i) {
    sgr = sgr && bytes[i] == SGR[i];
    x10 = x10 && bytes[i] == X10[i];
  }
  if (!sgr && !x10) return 0;
  if (length < 3) return -1;
  if (x10) {
    if (length < 6) return -1;
    for (size_t i = 3; i < 6; ++i)
      if (bytes[i] < 32) return 0;
    return 6;
  }
  // Three numbers, two semicolons between them, then M or m.
  int semicolons = 0;
  bool digit_before = false;
  // The limit of 64 bytes keeps endless digits from counting as a cut-off report for ever. ESC [ <
  // 0;10;5M ends at index 9 and gives 10.
  for (size_t i = 3; i < length && i < 64; ++i) {
    const unsigned char c = bytes[i];
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == ';' && digit_before && semicolons < 2) {
      ++semicolons;
      digit_before = false;
    } else if ((c == 'M' || c == 'm') && digit_before && semicolons == 2) {
      return static_cast<int>(i + 1);
    } else {
      return 0;
    }
  }
  return length < 64 ? -1 : 0;
}

size_t drop_mouse_reports(unsigned char* bytes, size_t length) {
  // kept never passes i, so compacting in place overwrites only bytes already read.
  size_t kept = 0;
  size_t i = 0;
  while (i < length) {
    const int report = mouse_report_length(bytes + i, length - i);
    // Cut off at the end: gone once its start says it is a report; ESC or
    // ESC [ alone may be a key.
    if (report < 0 && length - i >= 3) break;
    // Only one or two bytes are left here, and they are kept as a possible key.
    if (report < 0) {
      while (i < length) bytes[kept++] = bytes[i++];
      break;
    }
    if (report > 0) {
      i += static_cast<size_t>(report);
      continue;
    }
    bytes[kept++] = bytes[i++];
  }
  return kept;
}

bool mouse_report_is_release(const unsigned char* report, size_t length) {
  // The shortest SGR report has nine bytes, so six means X10. The low two bits are 3 for a release
  // whatever modifier bits are set: 35 and 39 both count, 32 is a press.
  if (length == 6 && report[2] == 'M') return ((report[3] - 32) & 3) == 3;
  return length > 0 && report[length - 1] == 'm';
}
