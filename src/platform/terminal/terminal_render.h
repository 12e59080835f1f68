// The terminal front end's pure parts: how a console cell looks on a
// terminal (colours), which console rows a terminal shows, and what the
// terminal can do. No terminal library here, so that all of it can be checked
// without a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

// The terminal's colour support, chosen once at start.
enum class ColourMode : uint8_t {
  colours16,  // 16 indexed colours
  colours8,   // 8 colours: bright foregrounds drawn bold
  mono,       // no colours: bright as bold, a coloured background as reverse video
};

// From the terminal's colour strings (setaf and setab) and its number of colours.
ColourMode choose_colour_mode(bool has_colours, int colours);

// DOS colour order (1 blue, 4 red) to ANSI order (1 red, 4 blue): the red and
// blue bits swap; the bright bit stays.
uint8_t dos_to_ansi_colour(uint8_t dos_colour);

struct CellLook {
  uint8_t foreground = 7;  // ANSI colour index
  uint8_t background = 0;  // ANSI colour index, 0-7
  bool bold = false;
  bool reverse = false;
  bool operator==(const CellLook&) const = default;
};

// The look of an attribute byte. Blink (bit 7) is not drawn.
CellLook cell_look(uint8_t attribute, ColourMode mode);

// The console can be shown: the terminal has at least 80 columns and 24 rows.
bool terminal_fits(int columns, int rows);
// The console rows a terminal of that many rows shows: all 25, or 24.
int rows_in_view(int terminal_rows);
// The notice shown on a terminal that is too small, broken into lines that
// fit its width.
std::vector<std::string> size_notice(int columns, int rows);

// The first console row (0-based) that a terminal of 24 rows shows: the row
// left out is one with nothing to read, type into or click (blanks, frame
// lines, shades and blocks), the bottom one before the top one; a visible
// cursor's row is always in view. Where both rows hold
// something, the view follows the console output to the bottom row.
int choose_view_top(const ScreenCells& cells, bool cursor_visible, int cursor_row);

// The terminal reports mouse clicks in xterm's way: it has a mouse key
// capability, or its type is one of the families known to do it.
bool terminal_reports_mouse(std::string_view term, bool has_mouse_capability);
// The locale that the environment chooses for characters (LC_ALL, else
// LC_CTYPE, else LANG, the first set and not empty) names UTF-8 as its
// character set ("en_GB.UTF-8", "C.utf8"); each argument may be null.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);
// TERM is unusable: unset, empty or "dumb".
bool terminal_type_unusable(const char* term);

// A terminfo string without its padding markers ($<5>, $<2*/>),
// ready to be written as it stands.
std::string without_padding(std::string_view text);

// Mouse reporting on (xterm modes 1000 and 1006) and off.
inline constexpr std::string_view MOUSE_REPORTING_ON = "\x1b[?1000h\x1b[?1006h";
inline constexpr std::string_view MOUSE_REPORTING_OFF = "\x1b[?1006l\x1b[?1000l";

// A mouse report at the start of bytes, in either form xterm sends (SGR:
// ESC [ < b ; x ; y M or m; X10: ESC [ M and three bytes): its length; 0 when
// bytes do not start with one; -1 when they are the start of one, cut off.
int mouse_report_length(const unsigned char* bytes, size_t length);

// The mouse report of that length (mouse_report_length) says a button went up.
bool mouse_report_is_release(const unsigned char* report, size_t length);

// Drops the mouse reports from bytes (in place, async-signal-safe): the
// count of bytes kept, in their order. A report cut off at the end is
// dropped too, once its first three bytes show it is one.
size_t drop_mouse_reports(unsigned char* bytes, size_t length);

// The bytes that give a terminal back to the shell, written at once (also
// from a signal handler): CAN ends a sequence that output may have broken off,
// then attributes reset, the cursor to a line of its own below the frame
// (below_frame, the front end's move), mouse reporting off, cursor shown,
// keypad mode off, alternate screen left. Each other argument is the
// terminal's own string (its padding is removed), or empty when it has none.
std::string restore_sequence(std::string_view attributes_off, std::string_view cursor_normal,
                             std::string_view keypad_off, std::string_view below_frame,
                             std::string_view leave_alternate);

// The line printed on standard error at a restart; when QAV_RESTART ran and
// failed, it says so with the status it ended with.
std::string restart_notice(bool restart_command_failed, int status);
