// Terminal input bytes to DOS keys and mouse-driver reports.
//
// The decoder is fed the raw bytes read from the terminal, one at a time, and
// turns them into what a PC keyboard and mouse driver would have delivered:
// ordinary keys (code page 437 codes), extended keys (scan codes) and mouse
// reports. It knows the xterm, Linux console and rxvt encodings of function,
// cursor and editing keys, Alt+letter as ESC + letter, UTF-8 text, and the SGR
// and X10 mouse reports. Every byte is consumed; a sequence it does not know
// is read to its end and dropped. The work per byte is bounded.
//
// A lone ESC cannot be told from the start of a sequence by the bytes alone:
// while incomplete() is true the caller waits at most ESCAPE_TIMEOUT_MS for
// more bytes and then calls flush(), which turns what is held into plain keys.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// Long enough for the rest of a key's sequence to follow its ESC on any local
// or network terminal, short enough that Esc alone answers within 50 ms.
inline constexpr int ESCAPE_TIMEOUT_MS = 35;

enum class InputKind : uint8_t { key, extended_key, mouse };

struct InputEvent {
  InputKind kind = InputKind::key;
  // key: the code page 437 code (never 0); extended_key: the scan code.
  uint8_t code = 0;
  // mouse: condition bits, the button state after the event, and the
  // terminal cell (1-based column and row).
  uint16_t conditions = 0;
  uint16_t buttons = 0;
  int16_t column = 0;
  int16_t row = 0;
  bool operator==(const InputEvent&) const = default;
};

class KeyDecoder {
 public:
  // Consumes one byte; the events it completes are appended to out.
  void feed(uint8_t byte, std::vector<InputEvent>& out);
  void feed(std::string_view bytes, std::vector<InputEvent>& out);
  // True while the decoder holds the start of a sequence or of a character.
  bool incomplete() const { return state_ != State::ground; }
  // The caller's timeout ran out: what is held becomes plain keys (a lone ESC
  // is the Esc key, ESC O is Alt+O); a truncated sequence is dropped.
  void flush(std::vector<InputEvent>& out);

 private:
  enum class State : uint8_t { ground, escape, csi, ss3, linux_function, x10_mouse, utf8 };

  void ground(uint8_t byte, std::vector<InputEvent>& out);
  void escape(uint8_t byte, std::vector<InputEvent>& out);
  void sequence(uint8_t byte, std::vector<InputEvent>& out);
  void utf8(uint8_t byte, std::vector<InputEvent>& out);
  void finish_sequence(uint8_t final_byte, std::vector<InputEvent>& out);
  void mouse_report(unsigned code, int column, int row, bool release, std::vector<InputEvent>& out);
  void reset();

  State state_ = State::ground;
  // An ESC came before the ESC that started the current sequence (rxvt's
  // Alt+key form ESC ESC [ A).
  bool meta_ = false;
  // Parameter and intermediate bytes of a CSI or SS3 sequence; a longer one is
  // still read to its end, but only to be dropped.
  std::array<char, 32> params_{};
  uint8_t param_length_ = 0;
  bool overflow_ = false;
  // X10 mouse report bytes after ESC [ M.
  std::array<uint8_t, 3> x10_{};
  uint8_t x10_length_ = 0;
  // The character being assembled from UTF-8 bytes.
  char32_t utf8_value_ = 0;
  uint8_t utf8_left_ = 0;
  uint8_t utf8_low_ = 0x80;   // allowed range of the next continuation byte
  uint8_t utf8_high_ = 0xBF;
  // Mouse buttons held, as the driver's button bits.
  uint16_t buttons_ = 0;
};
