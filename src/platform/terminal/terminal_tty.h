// The terminal's device: its two descriptors, whole writes and waiting reads,
// the modes the program runs it in, and its size.
//
// The terminal is in raw mode with two signal keys kept: the interrupt key
// (Ctrl-C) ends the program as SIGINT does, the suspend key (Ctrl-Z) stops it
// as SIGTSTP does; every other key is input.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace terminal {

constexpr int TTY_IN = STDIN_FILENO;
constexpr int TTY_OUT = STDOUT_FILENO;

// Writes everything, waiting while a terminal left non-blocking by another
// program is full; false when the terminal is gone. Async-signal-safe.
bool write_all(int fd, const char* bytes, size_t length);
inline bool write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// Reads what the terminal has sent into buffer. An input left non-blocking
// by another program has nothing yet: that is no hang-up, the read waits.
// Returns the byte count, 0 when interrupted by a signal; the end of the
// terminal ends the program (terminal_hung_up).
size_t read_terminal_bytes(unsigned char* buffer, size_t size);

// The program's modes made from the modes found at start: raw input, except
// that the interrupt key still sends SIGINT and the suspend key SIGTSTP; the
// quit key becomes ordinary input; a line feed is only a line feed.
termios program_modes(const termios& found);

// The output modes turn a line feed into CR LF.
bool newline_is_crlf(const termios& modes);

// Reads one key for a command's PAUSE, in the modes found then with echo and
// line editing off: its first byte, and the rest of its sequence if it sends
// one (escape_ms: how long the rest of an ESC sequence may take).
void read_one_key(int escape_ms);

// After mouse reporting went off: the reports the terminal sent before it
// saw that (the release of the click that ended the program, say) are read
// and dropped, so that none reaches the shell. Waits until the input has
// been quiet a little while (with release_awaited, a button held: until a
// release came first), a short bounded time in all; any other byte read
// meanwhile (a key typed ahead) is given back to the terminal's input.
// Called in modes without echo or line editing. Async-signal-safe.
void drop_mouse_reports_in_flight(bool release_awaited);

// The terminal's size as the device tells it; false when it tells none (a
// serial line, a pseudo-terminal nobody sized).
bool device_size(int& columns, int& rows);

}  // namespace terminal
