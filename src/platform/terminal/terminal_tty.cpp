// The terminal's device (see terminal_tty.h).
#include "platform/terminal/terminal_tty.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/terminal/terminal_render.h"

#include "platform/terminal/terminal_signals.h"

namespace terminal {

bool write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{fd, POLLOUT, 0};
      poll(&out, 1, -1);
      continue;
    }
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

size_t read_terminal_bytes(unsigned char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = read(TTY_IN, buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) return 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd in{TTY_IN, POLLIN, 0};
      if (poll(&in, 1, -1) < 0 && errno == EINTR) return 0;
      if (in.revents & (POLLHUP | POLLERR | POLLNVAL) && !(in.revents & POLLIN)) terminal_hung_up();
      continue;
    }
    terminal_hung_up();
  }
}

termios program_modes(const termios& found) {
  termios modes = found;
  modes.c_iflag &= static_cast<tcflag_t>(~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
  modes.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | IEXTEN));
  modes.c_lflag |= ISIG;
  modes.c_oflag &= static_cast<tcflag_t>(~ONLCR);
  modes.c_cc[VQUIT] = _POSIX_VDISABLE;
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  return modes;
}

bool newline_is_crlf(const termios& modes) {
  return (modes.c_oflag & OPOST) != 0 && (modes.c_oflag & ONLCR) != 0 &&
         (modes.c_oflag & (ONLRET | ONOCR | OCRNL)) == 0;
}

void read_one_key(int escape_ms) {
  termios modes{};
  const bool have_modes = tcgetattr(TTY_IN, &modes) == 0;
  if (have_modes) {
    termios key_modes = modes;
    key_modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_modes.c_cc[VMIN] = 1;
    key_modes.c_cc[VTIME] = 0;
    tcsetattr(TTY_IN, TCSANOW, &key_modes);
  }
  unsigned char byte = 0;
  while (read_terminal_bytes(&byte, 1) == 0) {
  }
  pollfd tty{TTY_IN, POLLIN, 0};
  unsigned char rest[64];
  while (poll(&tty, 1, byte == 0x1B ? escape_ms : 0) > 0 && read(TTY_IN, rest, sizeof rest) > 0) {
  }
  if (have_modes) tcsetattr(TTY_IN, TCSANOW, &modes);
}

void drop_mouse_reports_in_flight(bool release_awaited) {
  // The input is quiet once nothing came for QUIET_MS; all of it takes at
  // most LIMIT_MS, or RELEASE_LIMIT_MS for the release of a held button (a
  // quick click's release comes some 100 ms after its press; one held
  // longer, or a relay across a slow network, lands on the shell as it
  // would without this).
  constexpr long QUIET_MS = 25;
  const long LIMIT_MS = release_awaited ? 400 : 120;
  unsigned char bytes[1024];
  size_t length = 0;  // the bytes kept, and a report cut off at their end
  size_t whole = 0;   // where that report starts (length when there is none)
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long left = LIMIT_MS - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000);
    if (left <= 0 || length == sizeof bytes) break;
    // A report cut off waits for its rest until the limit.
    pollfd in{TTY_IN, POLLIN, 0};
    const bool waiting = whole < length || release_awaited;
    const int ready = poll(&in, 1, static_cast<int>(waiting ? left : std::min(QUIET_MS, left)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(in.revents & POLLIN)) break;
    const ssize_t n = read(TTY_IN, bytes + length, sizeof bytes - length);
    if (n <= 0) break;
    length += static_cast<size_t>(n);
    // The whole reports go; a report cut off at the end stays for its rest.
    size_t cut = length;
    for (size_t i = whole; i < length; ++i) {
      if (bytes[i] == 0x1B && mouse_report_length(bytes + i, length - i) < 0) {
        cut = i;
        break;
      }
    }
    for (size_t i = whole; i < cut; ++i) {
      const int report = mouse_report_length(bytes + i, cut - i);
      if (report > 0 && mouse_report_is_release(bytes + i, static_cast<size_t>(report))) release_awaited = false;
    }
    const size_t kept = drop_mouse_reports(bytes, cut);
    for (size_t i = cut; i < length; ++i) bytes[kept + i - cut] = bytes[i];
    length = kept + (length - cut);
    whole = kept;
  }
  length = drop_mouse_reports(bytes, length);
  // A key typed ahead goes back where it was, for the shell.
  for (size_t i = 0; i < length; ++i) {
    char byte = static_cast<char>(bytes[i]);
    if (ioctl(TTY_IN, TIOCSTI, &byte) != 0) break;
  }
}

bool device_size(int& columns, int& rows) {
  winsize size{};
  if (ioctl(TTY_OUT, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

}  // namespace terminal
