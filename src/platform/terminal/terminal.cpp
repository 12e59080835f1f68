// The terminal front end's factory: the terminal, its type and its modes
// checked, the signal handlers put in place, the host made. A terminal the
// program cannot draw on is refused with one line naming what to do.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/machine.h"
#include "platform/terminal/terminal_host.h"
#include "platform/terminal/terminal_render.h"
#include "platform/terminal/terminal_signals.h"
#include "platform/terminal/terminal_terminfo.h"
#include "platform/terminal/terminal_tty.h"

using namespace terminal;

std::unique_ptr<Host> make_terminal_host(bool mouse_wanted, std::string restart_command,
                                         std::string& error) {
  if (const bool in = isatty(TTY_IN) != 0, out = isatty(TTY_OUT) != 0; !in || !out) {
    // Named as they are: only the one redirected, or both.
    const char* streams = !in && !out ? "standard input and output are"
                          : !in       ? "standard input is"
                                      : "standard output is";
    const char* redirected = !in && !out ? "its input or output" : !in ? "its input" : "its output";
    error = std::string(streams) + " not a terminal: run the program in a terminal, without redirecting " +
            redirected;
    return nullptr;
  }
  const char* term = std::getenv("TERM");
  if (terminal_type_unusable(term)) {
    error = "TERM is unset or \"dumb\": set TERM to the terminal's type, for example "
            "TERM=xterm-256color";
    return nullptr;
  }
  if (!load_terminfo(term, TTY_OUT)) {
    error = std::string("TERM=") + term + " is a terminal type this system does not know: set TERM "
            "to a known type, for example TERM=xterm-256color";
    return nullptr;
  }
  if (terminfo_string("cup").empty() || terminfo_string("clear").empty()) {
    error = std::string("TERM=") + term + " names a terminal that cannot place its cursor: set TERM "
            "to the terminal's type, for example TERM=xterm-256color";
    return nullptr;
  }
  if (tcgetattr(TTY_IN, &saved_modes) != 0) {
    error = std::string("the terminal's modes cannot be read (") + std::strerror(errno) +
            "): run the program in a terminal";
    return nullptr;
  }

  // The locale's name tells its character set: no locale data is loaded for
  // that alone.
  const bool utf8 = locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));

  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("no pipe for the terminal's signals (") + std::strerror(errno) + ")";
    return nullptr;
  }
  have_saved_modes = true;
  install_signal_handlers();

  // Raw input, except that the interrupt key still sends SIGINT and the
  // suspend key SIGTSTP; the quit key becomes ordinary input.
  const termios modes = program_modes(saved_modes);
  tcsetattr(TTY_IN, TCSANOW, &modes);

  const bool mouse = mouse_wanted && terminal_reports_mouse(term, !terminfo_string("kmous").empty());
  // Nothing is drawn yet: the first frame is the program's first picture.
  return new_terminal_host(utf8, newline_is_crlf(modes), modes, mouse, std::move(restart_command));
}
