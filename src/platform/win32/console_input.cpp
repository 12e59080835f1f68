// Console input records to DOS keys and driver reports; cells to console cells.
#include "platform/win32/console_input.h"

#include "platform/cp437.h"
#include "platform/machine.h"

namespace win32 {

namespace {

// The keys with PC scan codes of their own: plain, with Shift, with Ctrl,
// with Alt (0: the PC keyboard gives no such key).
struct ScanCodes {
  WORD virtual_key;
  uint8_t plain, shift, ctrl, alt;
};
constexpr ScanCodes SCAN_CODES[] = {
    {VK_F1, 59, 84, 94, 104},    {VK_F2, 60, 85, 95, 105},     {VK_F3, 61, 86, 96, 106},
    {VK_F4, 62, 87, 97, 107},    {VK_F5, 63, 88, 98, 108},     {VK_F6, 64, 89, 99, 109},
    {VK_F7, 65, 90, 100, 110},   {VK_F8, 66, 91, 101, 111},    {VK_F9, 67, 92, 102, 112},
    {VK_F10, 68, 93, 103, 113},  {VK_F11, 133, 135, 137, 139}, {VK_F12, 134, 136, 138, 140},
    {VK_HOME, 71, 71, 119, 151}, {VK_UP, 72, 72, 141, 152},    {VK_PRIOR, 73, 73, 132, 153},
    {VK_LEFT, 75, 75, 115, 155}, {VK_RIGHT, 77, 77, 116, 157}, {VK_END, 79, 79, 117, 159},
    {VK_DOWN, 80, 80, 145, 160}, {VK_NEXT, 81, 81, 118, 161},  {VK_INSERT, 82, 82, 146, 162},
    {VK_DELETE, 83, 83, 147, 163},
};

constexpr uint8_t SHIFT_TAB_SCAN = 15;

bool is_modifier(WORD virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LSHIFT: case VK_RSHIFT:
    case VK_LCONTROL: case VK_RCONTROL: case VK_LMENU: case VK_RMENU: case VK_CAPITAL:
    case VK_NUMLOCK: case VK_SCROLL: case VK_LWIN: case VK_RWIN: case VK_APPS:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<DosKey> translate_key(const KEY_EVENT_RECORD& record) {
  const DWORD state = record.dwControlKeyState;
  const WORD vk = record.wVirtualKeyCode;
  const wchar_t ch = record.uChar.UnicodeChar;
  // AltGr: the right Alt with the left Ctrl that Windows adds to it.
  const bool altgr = (state & RIGHT_ALT_PRESSED) && (state & LEFT_CTRL_PRESSED);
  const bool alt = !altgr && (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED));
  const bool ctrl = !altgr && (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED));
  const bool shift = state & SHIFT_PRESSED;

  DosKey key;
  bool have = false;
  if (!record.bKeyDown) {
    // Alt and keypad digits: the character comes with the release of Alt.
    if (vk == VK_MENU && ch != 0) {
      const int code = unicode_to_cp437(ch);
      if (code > 0) key = {KeyKind::key, static_cast<uint8_t>(code)}, have = true;
    }
  } else if (vk == VK_CANCEL || (ctrl && vk == 'C' && !alt)) {
    return {{KeyKind::interrupt, 0}};
  } else if (is_modifier(vk)) {
    // alone it is no key
  } else if (alt && vk >= 'A' && vk <= 'Z') {
    key = {KeyKind::extended_key, LETTER_SCAN_CODES[vk - 'A']}, have = true;
  } else if (vk == VK_RETURN) {
    key = {KeyKind::key, 13}, have = true;
  } else if (vk == VK_ESCAPE) {
    key = {KeyKind::key, 27}, have = true;
  } else if (vk == VK_BACK) {
    if (!alt) key = {KeyKind::key, 8}, have = true;  // Alt+Backspace is no key here
  } else if (vk == VK_TAB) {
    if (shift) key = {KeyKind::extended_key, SHIFT_TAB_SCAN};
    else key = {KeyKind::key, 9};
    have = !alt && !ctrl;
  } else {
    bool named = false;
    // The cursor and editing keys of the keypad with Num Lock on type
    // digits: their character decides, below.
    const bool keypad_digit = !(state & ENHANCED_KEY) && ch >= '0' && ch <= '9';
    for (const ScanCodes& codes : SCAN_CODES) {
      if (codes.virtual_key != vk || keypad_digit) continue;
      named = true;
      const uint8_t scan = alt ? codes.alt : ctrl ? codes.ctrl : shift ? codes.shift : codes.plain;
      if (scan != 0) key = {KeyKind::extended_key, scan}, have = true;
      break;
    }
    if (!named && ch != 0 && !alt) {
      // A control character (Ctrl+letter) is its code; a Unicode character
      // outside code page 437 is dropped.
      const int code = ch < 32 ? static_cast<int>(ch) : unicode_to_cp437(ch);
      if (code > 0) key = {KeyKind::key, static_cast<uint8_t>(code)}, have = true;
    }
  }
  if (!have) return {};
  const WORD repeat = record.bKeyDown && record.wRepeatCount > 1 ? record.wRepeatCount : 1;
  return std::vector<DosKey>(repeat, key);
}

bool translate_mouse(const MOUSE_EVENT_RECORD& record, uint16_t& buttons, MouseReport& report) {
  if (record.dwEventFlags & (MOUSE_WHEELED | MOUSE_HWHEELED)) return false;
  struct Button {
    DWORD state;
    uint16_t held, pressed, released;
  };
  static constexpr Button BUTTONS[3] = {
      {FROM_LEFT_1ST_BUTTON_PRESSED, MOUSE_BUTTON_LEFT, MOUSE_LEFT_PRESSED, MOUSE_LEFT_RELEASED},
      {RIGHTMOST_BUTTON_PRESSED, MOUSE_BUTTON_RIGHT, MOUSE_RIGHT_PRESSED, MOUSE_RIGHT_RELEASED},
      {FROM_LEFT_2ND_BUTTON_PRESSED, MOUSE_BUTTON_MIDDLE, MOUSE_MIDDLE_PRESSED, MOUSE_MIDDLE_RELEASED},
  };
  uint16_t conditions = 0;
  uint16_t now = 0;
  for (const Button& button : BUTTONS) {
    const bool down = record.dwButtonState & button.state;
    if (down) now |= button.held;
    if (down && !(buttons & button.held)) conditions |= button.pressed;
    if (!down && (buttons & button.held)) conditions |= button.released;
  }
  if (conditions == 0) {
    if (!(record.dwEventFlags & MOUSE_MOVED)) return false;
    conditions = MOUSE_MOVED;
  }
  buttons = now;
  report = {.conditions = conditions,
            .buttons = now,
            .column = static_cast<int16_t>(record.dwMousePosition.X + 1),
            .row = static_cast<int16_t>(record.dwMousePosition.Y + 1)};
  return true;
}

CHAR_INFO console_cell(Cell cell) {
  CHAR_INFO out{};
  const char32_t glyph = cell.ch == 0 ? U' ' : cp437_to_unicode(cell.ch);
  out.Char.UnicodeChar = static_cast<WCHAR>(glyph);
  out.Attributes = cell.attribute;
  return out;
}

}  // namespace win32
