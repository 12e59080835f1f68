// The console front end's pure parts: the Windows console's input records
// to DOS keys and mouse-driver reports, and console cells to the Windows
// console's cells. No console is touched here, so that all of it can be
// checked as tables.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.h"

// After the platform's headers: windows.h defines MOUSE_MOVED, with the
// driver's value, as a macro.
#include <windows.h>

namespace win32 {

enum class KeyKind : uint8_t {
  key,           // code is the DOS key code
  extended_key,  // code is the scan code (the extended flag set)
  interrupt,     // Ctrl-C or Ctrl-Break: the program ends as on SIGINT
};
struct DosKey {
  KeyKind kind = KeyKind::key;
  uint8_t code = 0;
  bool operator==(const DosKey&) const = default;
};

// What one key record gives: nothing (a release, a modifier key alone, a
// character code page 437 lacks), or the key as many times as it repeats.
// Printable input is its code page 437 code; Enter 13, Tab 9, Esc 27,
// Backspace 8; the function, cursor and editing keys their PC scan codes
// (with Shift, Ctrl or Alt as the PC keyboard gives them); Alt+letter the
// scan code of the letter's key on a US keyboard. AltGr (the right Alt,
// which Windows reports with the left Ctrl) types its character: it is no
// Alt. A character composed with Alt and the keypad comes with the Alt
// key's release.
std::vector<DosKey> translate_key(const KEY_EVENT_RECORD& record);

struct MouseReport {
  uint16_t conditions = 0;
  uint16_t buttons = 0;
  int16_t column = 0;  // 1-based, on the console window
  int16_t row = 0;
  bool operator==(const MouseReport&) const = default;
};

// A mouse record to the driver's report: a press or release of the left,
// right or middle button against the buttons held before (buttons is
// updated), or a move; the wheel and double-click records give nothing of
// their own (a double click's second press comes as a press too).
bool translate_mouse(const MOUSE_EVENT_RECORD& record, uint16_t& buttons, MouseReport& report);

// A console cell as the Windows console shows it: the code page 437
// character as UTF-16 (the PC's glyphs, control codes too), the attribute
// byte as it is (the Windows console has the same 16 colours in DOS order).
CHAR_INFO console_cell(Cell cell);

}  // namespace win32
