// Terminal input bytes to DOS keys and mouse reports (see key_decoder.h).
#include "platform/terminal/key_decoder.h"

#include "platform/cp437.h"
#include "platform/machine.h"

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t KEY_ESC = 27;
constexpr uint8_t KEY_ENTER = 13;
constexpr uint8_t KEY_BACKSPACE = 8;
constexpr uint8_t SCAN_SHIFT_TAB = 15;

// The keys that terminals send as sequences, and their PC scan codes plain,
// with Shift, with Ctrl and with Alt (0: the PC keyboard has no such key).
enum NamedKey : uint8_t {
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  HOME, UP, PAGE_UP, LEFT, RIGHT, END, DOWN, PAGE_DOWN, INSERT, DELETE,
  NO_KEY,
};

struct ScanCodes {
  uint8_t plain, shift, ctrl, alt;
};

constexpr ScanCodes SCAN_CODES[] = {
    {59, 84, 94, 104},    {60, 85, 95, 105},    {61, 86, 96, 106},   {62, 87, 97, 107},
    {63, 88, 98, 108},    {64, 89, 99, 109},    {65, 90, 100, 110},  {66, 91, 101, 111},
    {67, 92, 102, 112},   {68, 93, 103, 113},   {133, 135, 137, 139}, {134, 136, 138, 140},
    {71, 71, 119, 151},   {72, 72, 141, 152},   {73, 73, 132, 153},  {75, 75, 115, 155},
    {77, 77, 116, 157},   {79, 79, 117, 159},   {80, 80, 145, 160},  {81, 81, 118, 161},
    {82, 82, 146, 162},   {83, 83, 147, 163},
};

// Modifier bits as xterm encodes them in its parameter (value - 1).
constexpr unsigned MOD_SHIFT = 1;
constexpr unsigned MOD_ALT = 2;
constexpr unsigned MOD_CTRL = 4;
constexpr unsigned MOD_META = 8;

// The key of a "CSI n ~" sequence (also rxvt's $ ^ @ endings), by n.
NamedKey tilde_key(unsigned n) {
  switch (n) {
    case 1: case 7: return HOME;
    case 2: return INSERT;
    case 3: return DELETE;
    case 4: case 8: return END;
    case 5: return PAGE_UP;
    case 6: return PAGE_DOWN;
    case 11: case 12: case 13: case 14: case 15: return static_cast<NamedKey>(F1 + (n - 11));
    case 17: case 18: case 19: case 20: case 21: return static_cast<NamedKey>(F6 + (n - 17));
    case 23: return F11;
    case 24: return F12;
    default: return NO_KEY;
  }
}

// The shifted function keys of the Linux console and rxvt (F3 to F10; their
// Shift+F1 and Shift+F2 send what F11 and F12 send).
NamedKey shifted_tilde_key(unsigned n) {
  switch (n) {
    case 25: return F3;
    case 26: return F4;
    case 28: return F5;
    case 29: return F6;
    case 31: return F7;
    case 32: return F8;
    case 33: return F9;
    case 34: return F10;
    default: return NO_KEY;
  }
}

// The key of a final letter shared by CSI and SS3 sequences.
NamedKey letter_key(uint8_t final_byte) {
  switch (final_byte) {
    case 'A': return UP;
    case 'B': return DOWN;
    case 'C': return RIGHT;
    case 'D': return LEFT;
    case 'H': return HOME;
    case 'F': return END;
    case 'P': return F1;
    case 'Q': return F2;
    case 'R': return F3;
    case 'S': return F4;
    default: return NO_KEY;
  }
}

// rxvt's lower-case arrows: CSI a..d with Shift, SS3 a..d with Ctrl.
NamedKey rxvt_arrow(uint8_t final_byte) {
  switch (final_byte) {
    case 'a': return UP;
    case 'b': return DOWN;
    case 'c': return RIGHT;
    case 'd': return LEFT;
    default: return NO_KEY;
  }
}

// The character of an application-keypad key (SS3 j..y, X), or 0.
uint8_t keypad_char(uint8_t final_byte) {
  if (final_byte >= 'p' && final_byte <= 'y') return static_cast<uint8_t>('0' + (final_byte - 'p'));
  switch (final_byte) {
    case 'j': return '*';
    case 'k': return '+';
    case 'l': return ',';
    case 'm': return '-';
    case 'n': return '.';
    case 'o': return '/';
    case 'X': return '=';
    case 'M': return KEY_ENTER;
    default: return 0;
  }
}

void push_key(std::vector<InputEvent>& out, uint8_t code) {
  InputEvent event;
  event.kind = InputKind::key;
  event.code = code;
  out.push_back(event);
}

void push_scan(std::vector<InputEvent>& out, uint8_t scan_code) {
  if (scan_code == 0) return;
  InputEvent event;
  event.kind = InputKind::extended_key;
  event.code = scan_code;
  out.push_back(event);
}

void push_named(std::vector<InputEvent>& out, NamedKey key, unsigned modifiers) {
  if (key == NO_KEY) return;
  const ScanCodes& codes = SCAN_CODES[key];
  if (modifiers & (MOD_ALT | MOD_META)) {
    push_scan(out, codes.alt);
  } else if (modifiers & MOD_CTRL) {
    push_scan(out, codes.ctrl);
  } else if (modifiers & MOD_SHIFT) {
    push_scan(out, codes.shift);
  } else {
    push_scan(out, codes.plain);
  }
}

// Alt with a printable character: the letters have their scan codes; the PC
// keyboard's other Alt combinations are not keys of this system.
void push_alt_char(std::vector<InputEvent>& out, uint8_t ch) {
  if (ch >= 'a' && ch <= 'z') push_scan(out, LETTER_SCAN_CODES[ch - 'a']);
  else if (ch >= 'A' && ch <= 'Z') push_scan(out, LETTER_SCAN_CODES[ch - 'A']);
}

// xterm's modifier parameter (2 = Shift, 3 = Alt, 5 = Ctrl, ...) as bits.
unsigned modifier_bits(unsigned parameter) { return parameter > 1 ? parameter - 1 : 0; }

}  // namespace

void KeyDecoder::reset() {
  state_ = State::ground;
  meta_ = false;
  param_length_ = 0;
  overflow_ = false;
  x10_length_ = 0;
  utf8_left_ = 0;
}

void KeyDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
  for (char byte : bytes) feed(static_cast<uint8_t>(byte), out);
}

void KeyDecoder::feed(uint8_t byte, std::vector<InputEvent>& out) {
  switch (state_) {
    case State::ground: ground(byte, out); break;
    case State::escape: escape(byte, out); break;
    case State::csi:
    case State::ss3:
    case State::linux_function: sequence(byte, out); break;
    case State::x10_mouse:
      x10_[x10_length_++] = byte;
      if (x10_length_ == x10_.size()) {
        reset();
        // Each byte is 32 more than its value; a byte below 32 is no report.
        if (x10_[0] >= 32 && x10_[1] > 32 && x10_[2] > 32) {
          const unsigned code = x10_[0] - 32u;
          mouse_report(code, x10_[1] - 32, x10_[2] - 32, (code & 3) == 3, out);
        }
      }
      break;
    case State::utf8: utf8(byte, out); break;
  }
}

void KeyDecoder::ground(uint8_t byte, std::vector<InputEvent>& out) {
  if (byte == ESC) {
    state_ = State::escape;
    meta_ = false;
  } else if (byte == '\r' || byte == '\n') {
    push_key(out, KEY_ENTER);
  } else if (byte == 0x7F || byte == 0x08) {
    push_key(out, KEY_BACKSPACE);
  } else if (byte == 0) {
    // Ctrl+Space: a key code of 0 would read as the start of an extended key.
  } else if (byte < 0x80) {
    push_key(out, byte);  // printable ASCII, Tab, and Ctrl+letter as its control code
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    // The lead byte of a UTF-8 character; the continuation ranges exclude
    // overlong forms, surrogates and code points above U+10FFFF.
    state_ = State::utf8;
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (byte < 0xE0) {
      utf8_left_ = 1;
      utf8_value_ = byte & 0x1Fu;
    } else if (byte < 0xF0) {
      utf8_left_ = 2;
      utf8_value_ = byte & 0x0Fu;
      if (byte == 0xE0) utf8_low_ = 0xA0;
      if (byte == 0xED) utf8_high_ = 0x9F;
    } else {
      utf8_left_ = 3;
      utf8_value_ = byte & 0x07u;
      if (byte == 0xF0) utf8_low_ = 0x90;
      if (byte == 0xF4) utf8_high_ = 0x8F;
    }
  }
  // Any other byte (a stray continuation byte, an invalid lead) is dropped.
}

void KeyDecoder::utf8(uint8_t byte, std::vector<InputEvent>& out) {
  if (byte < utf8_low_ || byte > utf8_high_) {
    // A broken character is dropped; the byte starts afresh.
    reset();
    ground(byte, out);
    return;
  }
  utf8_value_ = (utf8_value_ << 6) | (byte & 0x3Fu);
  utf8_low_ = 0x80;
  utf8_high_ = 0xBF;
  if (--utf8_left_ > 0) return;
  const char32_t value = utf8_value_;
  reset();
  // Only characters the PC can show are keys; a printable character never
  // becomes a control key.
  const int code = unicode_to_cp437(value);
  if (code >= 0x20 && code != 0x7F) push_key(out, static_cast<uint8_t>(code));
}

void KeyDecoder::escape(uint8_t byte, std::vector<InputEvent>& out) {
  if (byte == '[' || byte == 'O') {
    state_ = byte == '[' ? State::csi : State::ss3;
    param_length_ = 0;
    overflow_ = false;
  } else if (byte == ESC) {
    // ESC ESC: the first may be Esc, or Alt for a sequence that follows.
    if (meta_) push_key(out, KEY_ESC);
    meta_ = true;
  } else if (byte >= 0x20 && byte <= 0x7F) {
    if (meta_) push_key(out, KEY_ESC);
    reset();
    if (byte != 0x7F) push_alt_char(out, byte);  // Alt+Backspace is no key here
  } else {
    // A control key or a non-ASCII byte after ESC: the ESC was the Esc key.
    push_key(out, KEY_ESC);
    if (meta_) push_key(out, KEY_ESC);
    reset();
    ground(byte, out);
  }
}

void KeyDecoder::sequence(uint8_t byte, std::vector<InputEvent>& out) {
  if (byte < 0x20 || byte >= 0x7F) {
    // A control byte (ESC among them) or a non-ASCII byte breaks the sequence
    // off: what was held is dropped and the byte starts afresh.
    reset();
    ground(byte, out);
    return;
  }
  if (state_ == State::linux_function) {
    const bool meta = meta_;
    reset();
    if (byte >= 'A' && byte <= 'E') push_named(out, static_cast<NamedKey>(F1 + (byte - 'A')), meta ? MOD_ALT : 0);
    return;
  }
  if (state_ == State::csi && param_length_ == 0 && !overflow_) {
    if (byte == '[') {  // Linux console: ESC [ [ A .. E are F1 .. F5
      state_ = State::linux_function;
      return;
    }
    if (byte == 'M') {  // X10 mouse report: three raw bytes follow
      state_ = State::x10_mouse;
      x10_length_ = 0;
      return;
    }
  }
  // Parameter bytes 30-3F and intermediate bytes 20-2F are held; rxvt ends
  // its shifted keys with '$', so in a CSI sequence '$' is a final byte.
  const bool final_byte = byte >= 0x40 || (state_ == State::csi && byte == '$');
  if (!final_byte) {
    if (param_length_ < params_.size()) params_[param_length_++] = static_cast<char>(byte);
    else overflow_ = true;
    return;
  }
  finish_sequence(byte, out);
}

namespace {

// The numbers of a sequence's parameter bytes ("1;5"), after the private
// marker of the SGR mouse report ('<'), if any. False for any other marker
// or intermediate byte, or more numbers than any key or report has: a
// sequence that no key sends.
struct SequenceNumbers {
  std::array<unsigned, 4> values{};
  size_t count = 0;
  bool sgr_mouse = false;
};
bool parse_numbers(std::string_view params, SequenceNumbers& n) {
  if (!params.empty() && params.front() == '<') {
    n.sgr_mouse = true;
    params.remove_prefix(1);
  }
  bool has_digits = false;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      if (n.count < n.values.size() && n.values[n.count] < 100000)
        n.values[n.count] = n.values[n.count] * 10 + static_cast<unsigned>(c - '0');
      has_digits = true;
    } else if (c == ';') {
      ++n.count;
    } else {
      return false;
    }
  }
  if (has_digits || !params.empty()) ++n.count;
  return n.count <= n.values.size();
}

// A key's CSI sequence: ESC [ number ~ (and rxvt's $ ^ @ for Shift, Ctrl and
// both), or ESC [ letter, each with xterm's modifier as a second number.
void push_csi_key(const SequenceNumbers& n, uint8_t final_byte, unsigned modifiers,
                  std::vector<InputEvent>& out) {
  if (final_byte == '~' || final_byte == '$' || final_byte == '^' || final_byte == '@') {
    if (n.count == 0 || n.count > 2) return;
    if (n.count == 2) modifiers |= modifier_bits(n.values[1]);
    if (final_byte == '$' || final_byte == '@') modifiers |= MOD_SHIFT;
    if (final_byte == '^' || final_byte == '@') modifiers |= MOD_CTRL;
    NamedKey key = tilde_key(n.values[0]);
    if (key == NO_KEY) {
      key = shifted_tilde_key(n.values[0]);
      modifiers |= MOD_SHIFT;
    }
    push_named(out, key, modifiers);
    return;
  }
  if (n.count > 2) return;
  if (n.count == 2) modifiers |= modifier_bits(n.values[1]);
  if (final_byte == 'Z') {
    if (n.count == 0) push_scan(out, SCAN_SHIFT_TAB);
    return;
  }
  if (rxvt_arrow(final_byte) != NO_KEY) {
    if (n.count == 0) push_named(out, rxvt_arrow(final_byte), modifiers | MOD_SHIFT);
    return;
  }
  push_named(out, letter_key(final_byte), modifiers);
}

// SS3: ESC O <final>, or with the modifier as its only parameter (ESC O 2 P)
// or as xterm's second one (ESC O 1 ; 2 P); rxvt's Ctrl arrows, and the
// keypad's characters in application mode.
void push_ss3_key(const SequenceNumbers& n, uint8_t final_byte, unsigned modifiers, bool meta,
                  std::vector<InputEvent>& out) {
  if (n.count == 1) modifiers |= modifier_bits(n.values[0]);
  else if (n.count == 2) modifiers |= modifier_bits(n.values[1]);
  else if (n.count > 2) return;
  if (rxvt_arrow(final_byte) != NO_KEY) {
    if (n.count == 0) push_named(out, rxvt_arrow(final_byte), modifiers | MOD_CTRL);
    return;
  }
  if (letter_key(final_byte) != NO_KEY) {
    push_named(out, letter_key(final_byte), modifiers);
    return;
  }
  if (n.count == 0 && !meta && keypad_char(final_byte) != 0) push_key(out, keypad_char(final_byte));
}

}  // namespace

void KeyDecoder::finish_sequence(uint8_t final_byte, std::vector<InputEvent>& out) {
  const bool csi = state_ == State::csi;
  const bool meta = meta_;
  const bool overflow = overflow_;
  const std::string_view params(params_.data(), param_length_);
  reset();
  if (overflow) return;

  SequenceNumbers n;
  if (!parse_numbers(params, n)) return;
  if (n.sgr_mouse) {
    if (csi && n.count == 3 && (final_byte == 'M' || final_byte == 'm'))
      mouse_report(n.values[0], static_cast<int>(n.values[1]), static_cast<int>(n.values[2]),
                   final_byte == 'm', out);
    return;
  }
  const unsigned modifiers = meta ? MOD_ALT : 0;
  if (csi)
    push_csi_key(n, final_byte, modifiers, out);
  else
    push_ss3_key(n, final_byte, modifiers, meta, out);
}

void KeyDecoder::mouse_report(unsigned code, int column, int row, bool release,
                              std::vector<InputEvent>& out) {
  // Wheel and extra buttons (64 and up) are no driver events; neither is a
  // position off the top-left corner or beyond any screen.
  if (code >= 64 || column < 1 || row < 1 || column > 9999 || row > 9999) return;
  static constexpr uint16_t PRESSED[3] = {MOUSE_LEFT_PRESSED, MOUSE_MIDDLE_PRESSED, MOUSE_RIGHT_PRESSED};
  static constexpr uint16_t RELEASED[3] = {MOUSE_LEFT_RELEASED, MOUSE_MIDDLE_RELEASED, MOUSE_RIGHT_RELEASED};
  static constexpr uint16_t BUTTON[3] = {MOUSE_BUTTON_LEFT, MOUSE_BUTTON_MIDDLE, MOUSE_BUTTON_RIGHT};
  const unsigned button = code & 3;
  uint16_t conditions = 0;
  if (code & 32) {
    conditions = MOUSE_MOVED;
  } else if (release) {
    if (button < 3) {
      conditions = RELEASED[button];
      buttons_ &= static_cast<uint16_t>(~BUTTON[button]);
    } else {
      // X10 says only that a button went up: every held one is released.
      for (int i = 0; i < 3; ++i)
        if (buttons_ & BUTTON[i]) conditions |= RELEASED[i];
      if (conditions == 0) conditions = MOUSE_LEFT_RELEASED;
      buttons_ = 0;
    }
  } else {
    if (button == 3) return;
    conditions = PRESSED[button];
    buttons_ |= BUTTON[button];
  }
  InputEvent event;
  event.kind = InputKind::mouse;
  event.conditions = conditions;
  event.buttons = buttons_;
  event.column = static_cast<int16_t>(column);
  event.row = static_cast<int16_t>(row);
  out.push_back(event);
}

void KeyDecoder::flush(std::vector<InputEvent>& out) {
  const State state = state_;
  const bool meta = meta_;
  const bool bare = param_length_ == 0 && !overflow_;
  reset();
  if (state == State::escape) {
    push_key(out, KEY_ESC);
    if (meta) push_key(out, KEY_ESC);
  } else if ((state == State::csi || state == State::ss3) && bare) {
    // ESC O and ESC [ alone were Alt+O and Alt+[ (which is no key here).
    if (meta) push_key(out, KEY_ESC);
    if (state == State::ss3) push_alt_char(out, 'O');
  }
  // A truncated sequence or character is dropped.
}
