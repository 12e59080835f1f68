// The terminal's device (see terminal_tty.h).
#include "platform/terminal/terminal_tty.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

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

bool device_size(int& columns, int& rows) {
  winsize size{};
  if (ioctl(TTY_OUT, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

}  // namespace terminal
