// The terminal front end's pure parts (see terminal_render.h).
#include "platform/terminal_render.h"

#include <array>
#include <cstring>


// Decides how DOS screen cells appear on a terminal and what has to be sent to it, from plain
// values and without any terminal calls. A colour mode is chosen first; the same mode must then go
// to cell_look, which splits a DOS attribute into ANSI colours and flags, and to colour_pair,
// which numbers the resulting ANSI colours. changed_runs limits an update to cells that differ.
// The remaining functions judge the terminal's size and type, and build notices and the bytes that
// restore it. Too few pairs rule out a mode even with enough colours: 16 colours with 64 pairs
// gives colours8.
ColourMode choose_colour_mode(bool has_colours, int colours, int colour_pairs) {
  if (has_colours && colours >= 16 && colour_pairs >= colour_pairs_needed(ColourMode::colours16))
    return ColourMode::colours16;
  if (has_colours && colours >= 8 && colour_pairs >= colour_pairs_needed(ColourMode::colours8))
    return ColourMode::colours8;
  return ColourMode::mono;
}

// DOS has blue in bit 0 and red in bit 2, ANSI the reverse, so these two bits swap while green
// (bit 1) and brightness (bit 3) stay. DOS 1 becomes 4, and 14 (1110) becomes 11 (1011).
uint8_t dos_to_ansi_colour(uint8_t dos_colour) {
  const uint8_t c = dos_colour & 0x0F;
  return static_cast<uint8_t>((c & 0x0A) | ((c & 0x01) << 2) | ((c & 0x04) >> 2));
}

CellLook cell_look(uint8_t attribute, ColourMode mode) {
  const uint8_t foreground = attribute & 0x0F;
  // Three bits only: bit 7 of the attribute is dropped, so the background is never bright.
  const uint8_t background = (attribute >> 4) & 0x07;
  CellLook look;
  switch (mode) {
    case ColourMode::colours16:
      look.foreground = dos_to_ansi_colour(foreground);
      look.background = dos_to_ansi_colour(background);
      break;
    case ColourMode::colours8:
      // Brightness is cut off before the conversion and carried by bold instead. Attribute 0x1E
      // gives foreground 3, bold, on background 4; with 16 colours it gives 11 on 4.
      look.foreground = dos_to_ansi_colour(foreground & 0x07);
      look.background = dos_to_ansi_colour(background);
      look.bold = (foreground & 0x08) != 0;
      break;
    case ColourMode::mono:
      look.bold = (foreground & 0x08) != 0;
      // Without colours, a background other than black shows as reverse video.
      look.reverse = background != 0;
      break;
  }
  return look;
}

int colour_pairs_needed(ColourMode mode) {
  switch (mode) {
    // Pairs 1 to 128 for the combinations, plus the reserved pair 0.
    case ColourMode::colours16: return 16 * 8 + 1;
    case ColourMode::colours8: return 8 * 8;
    case ColourMode::mono: break;
  }
  return 0;
}

int colour_pair(uint8_t foreground, uint8_t background, ColourMode mode) {
  if (mode == ColourMode::mono) return 0;
  const int colours = mode == ColourMode::colours16 ? 16 : 8;
  // Numbers run through the foregrounds of one background before the next: 15 on 4 with 16 colours
  // is 4 * 16 + 15 = 79, returned as 80.
  const int n = (background & 7) * colours + (foreground % colours);
  // With 16 colours every combination has a pair of its own from 1 up, and
  // pair 0 stays the terminal's default colours, which ncurses restores
  // cheaply after each update. A terminal of 8 colours may have no more
  // than 64 pairs: there light grey on black (ANSI 7 on 0) is pair 0 and
  // black on black takes its number.
  if (mode == ColourMode::colours16) return n + 1;
  if (n == 7) return 0;
  if (n == 0) return 7;
  return n;
}

// Rows and columns count from 0, and a run's last column is inclusive. Runs end at the row's edge;
// if columns 3, 4 and 6 differ, the row gives 3-4 and 6-6.
std::vector<CellRun> changed_runs(const ScreenCells& shown, const ScreenCells& now) {
  std::vector<CellRun> runs;
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    const int base = row * SCREEN_COLUMNS;
    int column = 0;
    while (column < SCREEN_COLUMNS) {
      if (shown[base + column] == now[base + column]) {
        ++column;
        continue;
      }
      const int first = column;
      while (column < SCREEN_COLUMNS && !(shown[base + column] == now[base + column])) ++column;
      runs.push_back({row, first, column - 1});
    }
  }
  return runs;
}

bool terminal_fits(int columns, int rows) { return columns >= SCREEN_COLUMNS && rows >= SCREEN_ROWS; }

std::vector<std::string> size_notice(int columns, int rows) {
  return {
      "Please make this window larger:",
      "the installer needs 80 x 25,",
      "it is " + std::to_string(columns) + " x " + std::to_string(rows) + ".",
  };
}

bool terminal_reports_mouse(std::string_view term, bool has_mouse_capability) {
  if (has_mouse_capability) return true;
  static constexpr std::array<std::string_view, 17> kFamilies = {
      "xterm", "screen", "tmux",   "rxvt",    "urxvt",  "gnome", "konsole", "vte",    "alacritty",
      "kitty", "foot",   "st",     "putty",   "wezterm", "mintty", "iterm", "iterm2",
  };
  for (std::string_view family : kFamilies) {
    if (term.substr(0, family.size()) != family) continue;
    // The family name must be the whole name or end at a separator: "xterm-256color" matches, but
    // "stterm" does not match "st". The index is in range because the prefix matched and the sizes
    // differ.
    if (term.size() == family.size() || term[family.size()] == '-' || term[family.size()] == '.')
      return true;
  }
  return false;
}

bool terminal_type_unusable(const char* term) {
  // The null test has to come first, since the others read the string.
  return term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
}

// Removes terminfo delays such as "$<5>", which are instructions to the sender and not bytes for
// the terminal: "a$<5/>b" becomes "ab". A "$<" with no closing ">" is copied as it stands.
std::string without_padding(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '<') {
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
                             std::string_view keypad_off, std::string_view leave_alternate) {
  // CAN makes the terminal abandon an escape sequence that was cut off halfway, so that the bytes
  // after it are not taken as its continuation.
  std::string bytes = "\x18";
  bytes += without_padding(attributes_off);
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
