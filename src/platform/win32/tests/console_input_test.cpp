// The console front end's translations: key and mouse records to DOS keys
// and driver reports, console cells to the Windows console's cells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/console_input.h"

namespace {

using win32::DosKey;
using win32::KeyKind;

// The defaults give one key-down with no modifier. Fields not set here stay zero, the virtual scan
// code among them, so the scan codes the tests expect cannot come from the record and must follow
// from the virtual key and the modifier state.
KEY_EVENT_RECORD key_record(WORD virtual_key, wchar_t ch, DWORD state = 0, bool down = true, WORD repeat = 1) {
  KEY_EVENT_RECORD record{};
  record.bKeyDown = down;
  record.wRepeatCount = repeat;
  record.wVirtualKeyCode = virtual_key;
  record.uChar.UnicodeChar = ch;
  record.dwControlKeyState = state;
  return record;
}

// The code is a code page 437 byte, not a Unicode value: U+00E9 must arrive as 130.
DosKey key(uint8_t code) { return {KeyKind::key, code}; }
// For Alt with a letter and for the arrows the code equals the keyboard's scan code (C is 46, Up
// is 72). Modified function keys have ranges of their own: F1 is 59, with Shift 84, with Ctrl 94,
// with Alt 104.
DosKey extended(uint8_t scan) { return {KeyKind::extended_key, scan}; }
// Ctrl+C and Ctrl+Break must both end up here, although their records carry the character 3, which
// by the rule for Ctrl+A would be a plain control code.
constexpr DosKey interrupt{KeyKind::interrupt, 0};

// The expectation is a list because one record can yield no key (a release, a lone modifier), one
// key, or several when its repeat count is above 1.
struct KeyCase {
  const char* what;
  KEY_EVENT_RECORD record;
  std::vector<DosKey> expected;
};

TEST(ConsoleKeys, RecordsBecomeDosKeys) {
  const DWORD alt = LEFT_ALT_PRESSED, ctrl = LEFT_CTRL_PRESSED, shift = SHIFT_PRESSED;
  // Windows reports AltGr as right Alt together with left Ctrl. The pair must type its character,
  // so Q with '@' gives '@', while right Alt by itself still acts as Alt and X gives 45.
  const DWORD altgr = RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED, enhanced = ENHANCED_KEY;
  const std::vector<KeyCase> cases = {
      {"a letter", key_record('A', L'a'), {key('a')}},
      {"a release", key_record('A', L'a', 0, false), {}},
      {"a shifted letter", key_record('A', L'A', shift), {key('A')}},
      {"an accented letter in code page 437", key_record(0xDE, L'\u00e9'), {key(130)}},
      {"a character outside code page 437", key_record('E', L'\u20ac', altgr), {}},
      {"Enter", key_record(VK_RETURN, L'\r'), {key(13)}},
      {"Esc", key_record(VK_ESCAPE, 27), {key(27)}},
      {"Backspace", key_record(VK_BACK, 8), {key(8)}},
      {"Tab", key_record(VK_TAB, L'\t'), {key(9)}},
      {"Shift+Tab", key_record(VK_TAB, L'\t', shift), {extended(15)}},
      {"Alt+C", key_record('C', L'c', alt), {extended(46)}},
      {"Alt+Q", key_record('Q', L'q', alt), {extended(16)}},
      {"Alt+M", key_record('M', L'm', alt), {extended(50)}},
      {"the right Alt alone is Alt", key_record('X', L'x', RIGHT_ALT_PRESSED), {extended(45)}},
      {"AltGr types its character", key_record('Q', L'@', altgr), {key('@')}},
      {"Ctrl+A is its control code", key_record('A', 1, ctrl), {key(1)}},
      {"Up", key_record(VK_UP, 0, enhanced), {extended(72)}},
      {"the keypad's Up, Num Lock off", key_record(VK_UP, 0), {extended(72)}},
      {"the keypad's 8, Num Lock on", key_record(VK_NUMPAD8, L'8'), {key('8')}},
      {"Home", key_record(VK_HOME, 0, enhanced), {extended(71)}},
      {"Page Up", key_record(VK_PRIOR, 0, enhanced), {extended(73)}},
      {"Left", key_record(VK_LEFT, 0, enhanced), {extended(75)}},
      {"Right", key_record(VK_RIGHT, 0, enhanced), {extended(77)}},
      {"End", key_record(VK_END, 0, enhanced), {extended(79)}},
      {"Down", key_record(VK_DOWN, 0, enhanced), {extended(80)}},
      {"Page Down", key_record(VK_NEXT, 0, enhanced), {extended(81)}},
      {"Insert", key_record(VK_INSERT, 0, enhanced), {extended(82)}},
      {"Delete", key_record(VK_DELETE, 0, enhanced), {extended(83)}},
      {"Ctrl+Left", key_record(VK_LEFT, 0, enhanced | ctrl), {extended(115)}},
      {"F1", key_record(VK_F1, 0), {extended(59)}},
      {"F10", key_record(VK_F10, 0), {extended(68)}},
      {"Shift+F1", key_record(VK_F1, 0, shift), {extended(84)}},
      {"Shift+F10", key_record(VK_F10, 0, shift), {extended(93)}},
      {"Ctrl+F1", key_record(VK_F1, 0, ctrl), {extended(94)}},
      {"Alt+F1", key_record(VK_F1, 0, alt), {extended(104)}},
      {"F12", key_record(VK_F12, 0), {extended(134)}},
      {"Shift alone", key_record(VK_SHIFT, 0, shift), {}},
      {"Alt alone", key_record(VK_MENU, 0, alt), {}},
      {"Ctrl alone", key_record(VK_CONTROL, 0, ctrl), {}},
      {"Ctrl+C", key_record('C', 3, ctrl), {interrupt}},
      {"Ctrl+Break", key_record(VK_CANCEL, 3, ctrl), {interrupt}},
      {"AltGr+C is no Ctrl+C", key_record('C', L'\u00a9', altgr), {}},
      {"Alt and the keypad compose on Alt's release", key_record(VK_MENU, L'\u2591', 0, false), {key(176)}},
      {"a key held down repeats", key_record('X', L'x', 0, true, 3), {key('x'), key('x'), key('x')}},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(win32::translate_key(c.record), c.expected) << c.what;
  }
}

// Positions are console cells counted from 0, while the reports count from 1: (79, 24) becomes 80,
// 25. The button state tells which buttons are down at that moment, not which one changed.
MOUSE_EVENT_RECORD mouse_record(SHORT x, SHORT y, DWORD buttons, DWORD flags = 0) {
  MOUSE_EVENT_RECORD record{};
  record.dwMousePosition = {x, y};
  record.dwButtonState = buttons;
  record.dwEventFlags = flags;
  return record;
}

// Since a record holds only the current state, a press or a release shows only against the buttons
// held before. Each row therefore gives that state going in and the state that must be left for
// the next record.
TEST(ConsoleMouse, RecordsBecomeDriverReports) {
  struct Case {
    const char* what;
    MOUSE_EVENT_RECORD record;
    uint16_t held_before;
    bool reported;
    win32::MouseReport expected;
    uint16_t held_after;
  };
  const DWORD left = FROM_LEFT_1ST_BUTTON_PRESSED, right = RIGHTMOST_BUTTON_PRESSED;
  // A second press flagged as a double click must still be reported as an ordinary press. The
  // wheel's value lies in the high half of the button state; its low half is 0, so no button may
  // appear held.
  const std::vector<Case> cases = {
      {"left press", mouse_record(0, 0, left), 0, true, {MOUSE_LEFT_PRESSED, MOUSE_BUTTON_LEFT, 1, 1}, MOUSE_BUTTON_LEFT},
      {"left release", mouse_record(79, 24, 0), MOUSE_BUTTON_LEFT, true, {MOUSE_LEFT_RELEASED, 0, 80, 25}, 0},
      {"right press", mouse_record(9, 4, right), 0, true, {MOUSE_RIGHT_PRESSED, MOUSE_BUTTON_RIGHT, 10, 5}, MOUSE_BUTTON_RIGHT},
      {"a move with the left held", mouse_record(3, 3, left, MOUSE_MOVED), MOUSE_BUTTON_LEFT, true,
       {MOUSE_MOVED, MOUSE_BUTTON_LEFT, 4, 4}, MOUSE_BUTTON_LEFT},
      {"a double click's second press", mouse_record(5, 6, left, DOUBLE_CLICK), 0, true,
       {MOUSE_LEFT_PRESSED, MOUSE_BUTTON_LEFT, 6, 7}, MOUSE_BUTTON_LEFT},
      {"the wheel", mouse_record(5, 6, 0x00780000, MOUSE_WHEELED), 0, false, {}, 0},
      {"nothing changed", mouse_record(5, 6, left), MOUSE_BUTTON_LEFT, false, {}, MOUSE_BUTTON_LEFT},
  };
  for (const Case& c : cases) {
    // The translation updates the held buttons in place, so it works on a copy of the row's value.
    uint16_t held = c.held_before;
    win32::MouseReport report;
    EXPECT_EQ(win32::translate_mouse(c.record, held, report), c.reported) << c.what;
    if (c.reported) {
      EXPECT_EQ(report, c.expected) << c.what;
    }
    // This is checked for unreported records too: a lost or invented button here would make the
    // next record look like a false press or release.
    EXPECT_EQ(held, c.held_after) << c.what;
  }
}

TEST(ConsoleCells, CodePage437BecomesUtf16AndAttributesStay) {
  struct Case {
    Cell cell;
    wchar_t ch;
    WORD attributes;
  };
  // Codes below 32 are pictures in this code page, so 1 becomes U+263A and not a control
  // character, and 0 becomes a blank. The attribute byte passes through whole, including its top
  // bit, as in 0x9F.
  const std::vector<Case> cases = {
      {{'A', 0x4E}, L'A', 0x4E},        {{0xC9, 0x1F}, L'\u2554', 0x1F}, {{0xCD, 0x17}, L'\u2550', 0x17},
      {{0xFE, 0x70}, L'\u25a0', 0x70},  {{0xB1, 0x07}, L'\u2592', 0x07}, {{0x82, 0x07}, L'\u00e9', 0x07},
      {{0x01, 0x07}, L'\u263a', 0x07},  {{0x00, 0x07}, L' ', 0x07},      {{' ', 0x9F}, L' ', 0x9F},
  };
  for (const Case& c : cases) {
    const CHAR_INFO out = win32::console_cell(c.cell);
    EXPECT_EQ(out.Char.UnicodeChar, c.ch) << "code " << int(c.cell.ch);
    EXPECT_EQ(out.Attributes, c.attributes) << "code " << int(c.cell.ch);
  }
}

}  // namespace
