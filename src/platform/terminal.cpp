// The terminal front end: the console shown on a terminal through ncursesw,
// keys and clicks read from the terminal's own bytes.
//
// ncurses does the output only (alternate screen, colours, cursor motion);
// the input bytes are read from standard input and decoded by KeyDecoder, so
// that ESC sequences, UTF-8 and mouse reports are read the same way on every
// terminal. The terminal is in raw mode with signal keys kept for Ctrl-C
// alone: Ctrl-C ends the program as SIGINT does, every other key is input.
//
// A signal that ends the program (SIGINT, SIGTERM, SIGHUP) restores the
// terminal from the handler with a byte string prepared at start and the
// terminal modes saved at start; output is drawn with those signals blocked,
// so the restore never lands inside a half-written sequence. A crash restores
// the terminal the same way and then takes its ordinary course.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/key_decoder.h"
#include "platform/machine.h"
#include "platform/terminal_render.h"

namespace {

constexpr int TTY_IN = STDIN_FILENO;
constexpr int TTY_OUT = STDOUT_FILENO;

// ---------------------------------------------------------------------------
// What the signal handlers use: plain data, written before any handler is in
// place and read only with async-signal-safe calls.

volatile sig_atomic_t fullscreen = 0;  // the terminal shows the installer's screen
char restore_bytes[512];
size_t restore_length = 0;
termios saved_modes{};  // the terminal's modes found at start
bool have_saved_modes = false;
int wake_pipe[2] = {-1, -1};  // SIGWINCH wakes a wait through it

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous_actions[NSIG];

void write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

void write_all(int fd, std::string_view bytes) { write_all(fd, bytes.data(), bytes.size()); }

// Async-signal-safe: write(), tcsetattr().
void restore_terminal_now() {
  if (fullscreen) {
    fullscreen = 0;
    write_all(TTY_OUT, restore_bytes, restore_length);
  }
  if (have_saved_modes) tcsetattr(TTY_IN, TCSANOW, &saved_modes);
}

extern "C" void on_end_signal(int sig) {
  restore_terminal_now();
  _exit(128 + sig);
}

extern "C" void on_crash_signal(int sig) {
  const int saved_errno = errno;
  restore_terminal_now();
  // The signal's earlier disposition (the default, or a sanitizer's report)
  // takes over: a fault happens again on return, abort() raises again, and a
  // signal sent by kill is raised once more here.
  sigaction(sig, &previous_actions[sig], nullptr);
  raise(sig);
  errno = saved_errno;
}

extern "C" void on_resize_signal(int) {
  const int saved_errno = errno;
  if (wake_pipe[1] >= 0) {
    const char byte = 'w';
    [[maybe_unused]] ssize_t n = write(wake_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void install_signal_handlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int sig : kEndSignals) sigaddset(&action.sa_mask, sig);
  action.sa_handler = on_end_signal;
  for (int sig : kEndSignals) sigaction(sig, &action, &previous_actions[sig]);

  action.sa_handler = on_crash_signal;
  for (int sig : kCrashSignals) sigaction(sig, &action, &previous_actions[sig]);

  action.sa_handler = on_resize_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, &previous_actions[SIGWINCH]);
}

void remove_signal_handlers() {
  for (int sig : kEndSignals) sigaction(sig, &previous_actions[sig], nullptr);
  for (int sig : kCrashSignals) sigaction(sig, &previous_actions[sig], nullptr);
  sigaction(SIGWINCH, &previous_actions[SIGWINCH], nullptr);
}

// Holds off the ending signals while output is written; a signal that came
// meanwhile is taken when the block ends.
class EndSignalsBlocked {
 public:
  EndSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~EndSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  EndSignalsBlocked(const EndSignalsBlocked&) = delete;
  EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// A string capability of the terminal, or empty.
std::string capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return without_padding(value);
}

bool drain_wake_pipe() {
  bool woken = false;
  char buffer[64];
  while (read(wake_pipe[0], buffer, sizeof buffer) > 0) woken = true;
  return woken;
}

// The terminal went away (end of input, read error): as SIGHUP.
[[noreturn]] void terminal_hung_up() {
  restore_terminal_now();
  _exit(128 + SIGHUP);
}

// Runs the restart command through /bin/sh -c; its exit status (128 + signal
// when a signal ended it, 127 when the shell cannot be started).
int run_shell_command(const std::string& command) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return 127;
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

// ---------------------------------------------------------------------------

class TerminalHost final : public Host {
 public:
  TerminalHost(bool utf8, bool mouse_available, std::string restart_command)
      : utf8_(utf8),
        mouse_available_(mouse_available),
        restart_command_(std::move(restart_command)) {
    colour_mode_ = choose_colour_mode(has_colors(), COLORS, COLOR_PAIRS);
    if (colour_mode_ != ColourMode::mono) {
      // With 8 colours pair 0 is light grey on black, the console's own
      // colours; with 16 it is the terminal's default and never drawn with.
      if (colour_mode_ == ColourMode::colours16) use_default_colors();
      else assume_default_colors(COLOR_WHITE, COLOR_BLACK);
      const int colours = colour_mode_ == ColourMode::colours16 ? 16 : 8;
      for (int background = 0; background < 8; ++background)
        for (int foreground = 0; foreground < colours; ++foreground) {
          const int pair = colour_pair(static_cast<uint8_t>(foreground),
                                       static_cast<uint8_t>(background), colour_mode_);
          if (pair != 0)
            init_pair(static_cast<short>(pair), static_cast<short>(foreground),
                      static_cast<short>(background));
        }
    }
    cursor_hidden_ = capability("civis");
    cursor_shown_ = capability("cnorm");
    update_size();
  }

  ~TerminalHost() override { leave_fullscreen(); }

  void present() override {
    if (!fullscreen) return;
    wait_until_fits();
    EndSignalsBlocked blocked;
    const ScreenCells& cells = screen_cells();
    if (!shown_valid_) {
      werase(stdscr);
      clearok(curscr, TRUE);
      for (int row = 0; row < SCREEN_ROWS; ++row) draw_cells(cells, row, 0, SCREEN_COLUMNS - 1);
    } else {
      for (const CellRun& run : changed_runs(shown_, cells)) draw_cells(cells, run.row, run.first, run.last);
    }
    shown_ = cells;
    shown_valid_ = true;

    const bool visible = screen_cursor_visible();
    int column = screen_cursor_column();
    int row = screen_cursor_row();
    if (column < 1 || column > SCREEN_COLUMNS) column = 1;
    if (row < 1 || row > SCREEN_ROWS) row = 1;
    leaveok(stdscr, visible ? FALSE : TRUE);
    if (visible) wmove(stdscr, row - 1, column - 1);
    // Hidden before the update, shown after it: no cursor runs over the screen.
    if (!visible) show_cursor(false);
    wrefresh(stdscr);
    if (visible) show_cursor(true);
  }

  void poll_input() override {
    if (!fullscreen) return;
    if (drain_wake_pipe()) update_size();
    pollfd tty{TTY_IN, POLLIN, 0};
    while (poll(&tty, 1, 0) > 0) {
      if (!read_terminal()) break;
      tty.revents = 0;
    }
    if (decoder_.incomplete() && escape_time_left_ms() == 0) decoder_.flush(events_);
    deliver_events();
  }

  void wait_input() override {
    if (!fullscreen) {
      // While a command runs the terminal belongs to it; a key wait meanwhile
      // still blocks instead of spinning, and reads what is typed.
      pollfd tty{TTY_IN, POLLIN, 0};
      if (poll(&tty, 1, -1) > 0) read_terminal();
      deliver_events();
      return;
    }
    present();
    pollfd fds[2] = {{TTY_IN, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    // Without a held sequence the wait has no timeout: only input, a resize
    // or a signal ends it.
    const int timeout = decoder_.incomplete() ? escape_time_left_ms() : -1;
    const int ready = poll(fds, 2, timeout);
    if (ready == 0) {
      decoder_.flush(events_);
    } else if (ready > 0) {
      if (fds[1].revents != 0 && drain_wake_pipe()) update_size();
      if (fds[0].revents != 0) read_terminal();
    }
    deliver_events();
  }

  bool mouse_available() override { return mouse_available_; }

  void set_mouse_reporting(bool on) override {
    if (on == mouse_reporting_) return;
    mouse_reporting_ = on;
    if (fullscreen) write_all(TTY_OUT, on ? MOUSE_REPORTING_ON : MOUSE_REPORTING_OFF);
  }

  void bell() override { write_all(TTY_OUT, "\a"); }

  uint32_t ms_since_midnight() override { return local_ms_since_midnight(); }

  void sleep_ms(uint32_t milliseconds) override {
    present();
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }

  void begin_command() override { leave_fullscreen(); }

  void end_command() override {
    if (fullscreen) return;
    std::fflush(stdout);
    {
      EndSignalsBlocked blocked;
      reset_prog_mode();
      fullscreen = 1;
      shown_valid_ = false;
      cursor_state_ = CursorState::unknown;
      if (mouse_reporting_) write_all(TTY_OUT, MOUSE_REPORTING_ON);
    }
    // The next update enters the alternate screen again and draws it whole.
    present();
  }

  void command_output(std::string_view text) override {
    // The processor speaks code page 437: letters and symbols from 128 up are
    // shown as their glyphs (or look-alikes); control bytes such as the
    // line breaks and the clear-screen sequence pass unchanged.
    std::string shown;
    shown.reserve(text.size());
    for (const char byte : text) {
      const auto code = static_cast<uint8_t>(byte);
      if (code < 0x80) shown += byte;
      else if (utf8_) append_utf8(shown, cp437_to_unicode(code));
      else shown += cp437_to_ascii(code);
    }
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
    // Output outside a command lands on the installer's screen: draw it all
    // again at the next update.
    if (fullscreen) shown_valid_ = false;
  }

  void command_wait_key() override {
    std::fflush(stdout);
    termios modes{};
    const bool have_modes = tcgetattr(TTY_IN, &modes) == 0;
    if (have_modes) {
      termios key_modes = modes;
      key_modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      key_modes.c_cc[VMIN] = 1;
      key_modes.c_cc[VTIME] = 0;
      tcsetattr(TTY_IN, TCSANOW, &key_modes);
    }
    // One key: its first byte, and the rest of its sequence if it sends one.
    unsigned char byte = 0;
    ssize_t n;
    while ((n = read(TTY_IN, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n <= 0) terminal_hung_up();
    pollfd tty{TTY_IN, POLLIN, 0};
    unsigned char rest[64];
    while (poll(&tty, 1, byte == 0x1B ? ESCAPE_TIMEOUT_MS : 0) > 0 && read(TTY_IN, rest, sizeof rest) > 0) {
    }
    if (have_modes) tcsetattr(TTY_IN, TCSANOW, &modes);
  }

  [[noreturn]] void end_program(int status, bool restart) override {
    std::fflush(stdout);
    leave_fullscreen();
    if (have_saved_modes) tcsetattr(TTY_IN, TCSANOW, &saved_modes);
    if (restart) {
      bool failed = false;
      int restart_status = 0;
      if (!restart_command_.empty()) {
        restart_status = run_shell_command(restart_command_);
        failed = restart_status != 0;
      }
      std::fprintf(stderr, "%s\n", restart_notice(failed, restart_status).c_str());
      std::fflush(stderr);
      std::exit(0);
    }
    std::exit(status);
  }

 private:
  enum class CursorState : uint8_t { unknown, hidden, shown };

  void leave_fullscreen() {
    if (!fullscreen) return;
    EndSignalsBlocked blocked;
    if (mouse_reporting_) write_all(TTY_OUT, MOUSE_REPORTING_OFF);
    show_cursor(true);
    endwin();
    fullscreen = 0;
    std::fflush(stdout);
  }

  void show_cursor(bool visible) {
    const CursorState wanted = visible ? CursorState::shown : CursorState::hidden;
    if (cursor_state_ == wanted) return;
    cursor_state_ = wanted;
    write_all(TTY_OUT, visible ? cursor_shown_ : cursor_hidden_);
  }

  void draw_cells(const ScreenCells& cells, int row, int first, int last) {
    for (int column = first; column <= last; ++column) {
      const Cell& cell = cells[row * SCREEN_COLUMNS + column];
      const CellLook look = cell_look(cell.attribute, colour_mode_);
      attr_t attributes = A_NORMAL;
      if (look.bold) attributes |= A_BOLD;
      if (look.reverse) attributes |= A_REVERSE;
      const short pair = static_cast<short>(colour_pair(look.foreground, look.background, colour_mode_));
      if (utf8_) {
        wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(cell.ch)), L'\0'};
        cchar_t glyph{};
        setcchar(&glyph, text, attributes, pair, nullptr);
        mvwadd_wch(stdscr, row, column, &glyph);
      } else {
        const auto ch = static_cast<unsigned char>(cp437_to_ascii(cell.ch));
        mvwaddch(stdscr, row, column, static_cast<chtype>(ch) | attributes | COLOR_PAIR(pair));
      }
    }
  }

  // Reads the terminal's size; ncurses follows it and the screen is drawn
  // whole at the next update. A terminal that tells no size (a serial line,
  // a pseudo-terminal nobody sized) has the size ncurses found at start:
  // LINES and COLUMNS, or the terminal type's own.
  void update_size() {
    winsize size{};
    int columns = 0;
    int rows = 0;
    if (ioctl(TTY_OUT, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      columns = size.ws_col;
      rows = size.ws_row;
    } else if (columns_ == 0) {
      columns = COLS;
      rows = LINES;
    }
    if (columns <= 0 || rows <= 0) return;
    if (columns == columns_ && rows == rows_) return;
    columns_ = columns;
    rows_ = rows;
    resizeterm(rows_, columns_);
    shown_valid_ = false;
  }

  // A terminal smaller than the console shows a notice until it is resized.
  void wait_until_fits() {
    if (drain_wake_pipe()) update_size();
    while (!terminal_fits(columns_, rows_)) {
      {
        EndSignalsBlocked blocked;
        werase(stdscr);
        clearok(curscr, TRUE);
        const std::vector<std::string> lines = size_notice(columns_, rows_);
        for (size_t i = 0; i < lines.size() && static_cast<int>(i) < rows_; ++i)
          mvwaddnstr(stdscr, static_cast<int>(i), 0, lines[i].c_str(), columns_);
        leaveok(stdscr, TRUE);
        show_cursor(false);
        wrefresh(stdscr);
      }
      // Keys typed meanwhile stay unread; the terminal is watched only for
      // going away, which ends the program even when no SIGHUP comes (the
      // terminal is not the program's controlling terminal).
      pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {TTY_IN, 0, 0}};
      while (poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) terminal_hung_up();
      drain_wake_pipe();
      update_size();
      shown_valid_ = false;
    }
  }

  // Reads what the terminal sent; false when nothing could be read.
  bool read_terminal() {
    unsigned char buffer[512];
    const ssize_t n = read(TTY_IN, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) terminal_hung_up();
    for (ssize_t i = 0; i < n; ++i) decoder_.feed(buffer[i], events_);
    last_input_ = std::chrono::steady_clock::now();
    return true;
  }

  // What is left of the wait that tells a lone ESC from a sequence.
  int escape_time_left_ms() const {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - last_input_);
    const auto left = ESCAPE_TIMEOUT_MS - waited.count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  void deliver_events() {
    for (const InputEvent& event : events_) {
      switch (event.kind) {
        case InputKind::key: push_key(event.code); break;
        case InputKind::extended_key: push_extended_key(event.code); break;
        case InputKind::mouse:
          // The console sits at the terminal's top-left corner; clicks beside
          // or below it are not on the screen.
          if (mouse_reporting_ && event.column <= SCREEN_COLUMNS && event.row <= SCREEN_ROWS)
            deliver_mouse_report(event.conditions, event.buttons, event.column, event.row);
          break;
      }
    }
    events_.clear();
  }

  bool utf8_;
  bool mouse_available_;
  std::string restart_command_;
  ColourMode colour_mode_ = ColourMode::mono;
  std::string cursor_hidden_;
  std::string cursor_shown_;
  CursorState cursor_state_ = CursorState::unknown;
  bool mouse_reporting_ = false;
  int columns_ = 0;
  int rows_ = 0;
  ScreenCells shown_{};
  bool shown_valid_ = false;
  KeyDecoder decoder_;
  std::vector<InputEvent> events_;
  std::chrono::steady_clock::time_point last_input_{};
};

}  // namespace

std::unique_ptr<Host> make_terminal_host(bool mouse_wanted, std::string restart_command,
                                         std::string& error) {
  if (!isatty(TTY_IN) || !isatty(TTY_OUT)) {
    error = "standard input and output are not a terminal: run install in a terminal, "
            "without redirecting its input or output";
    return nullptr;
  }
  const char* term = std::getenv("TERM");
  if (terminal_type_unusable(term)) {
    error = "TERM is unset or \"dumb\": set TERM to the terminal's type, for example "
            "TERM=xterm-256color";
    return nullptr;
  }
  if (tcgetattr(TTY_IN, &saved_modes) != 0) {
    error = std::string("the terminal's modes cannot be read (") + std::strerror(errno) +
            "): run install in a terminal";
    return nullptr;
  }
  have_saved_modes = true;

  std::setlocale(LC_CTYPE, "");
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("no pipe for the terminal's signals (") + std::strerror(errno) + ")";
    have_saved_modes = false;
    return nullptr;
  }
  // The handlers go in before ncurses starts, so that it keeps its own off
  // SIGINT, SIGTERM and SIGWINCH.
  install_signal_handlers();
  SCREEN* screen = newterm(term, stdout, stdin);
  if (screen == nullptr) {
    remove_signal_handlers();
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
    have_saved_modes = false;
    error = std::string("TERM=") + term + " is a terminal type this system does not know: set TERM "
            "to a known type, for example TERM=xterm-256color";
    return nullptr;
  }
  set_term(screen);

  // The bytes that give the terminal back, ready for the signal handlers.
  const std::string restore =
      restore_sequence(capability("sgr0"), capability("cnorm"), capability("rmkx"), capability("rmcup"));
  restore_length = std::min(restore.size(), sizeof restore_bytes);
  std::memcpy(restore_bytes, restore.data(), restore_length);
  fullscreen = 1;

  raw();
  noecho();
  nonl();
  keypad(stdscr, FALSE);
  typeahead(-1);
  if (has_colors()) start_color();
  // Raw input, except that the interrupt key still sends SIGINT; the quit and
  // suspend keys become ordinary input.
  termios modes{};
  if (tcgetattr(TTY_IN, &modes) == 0) {
    modes.c_lflag |= ISIG;
    modes.c_cc[VQUIT] = _POSIX_VDISABLE;
    modes.c_cc[VSUSP] = _POSIX_VDISABLE;
    tcsetattr(TTY_IN, TCSANOW, &modes);
  }
  def_prog_mode();

  const char* mouse_key = tigetstr("kmous");
  const bool has_mouse_key = mouse_key != nullptr && mouse_key != reinterpret_cast<const char*>(-1);
  const bool mouse = mouse_wanted && terminal_reports_mouse(term, has_mouse_key);

  auto terminal = std::make_unique<TerminalHost>(utf8, mouse, std::move(restart_command));
  // The alternate screen, cleared to the console's start: spaces in light
  // grey on black.
  terminal->present();
  return terminal;
}
