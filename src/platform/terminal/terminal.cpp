// The terminal front end: the console shown on a terminal, keys and clicks
// read from the terminal's own bytes.
//
// The terminal's description comes from terminfo; the frames are made by the
// front end itself (terminal_frame.h): everything a frame sends is collected
// in one buffer and handed to the terminal in one write before the program
// waits. The input bytes are read from standard input and decoded by
// KeyDecoder, so that ESC sequences, UTF-8 and mouse reports are read the
// same way on every terminal. The terminal is in raw mode with two signal
// keys kept: the interrupt key (Ctrl-C) ends the program as SIGINT does, the
// suspend key (Ctrl-Z) stops it as SIGTSTP does; every other key is input.
//
// A signal that ends the program (SIGINT, SIGTERM, SIGHUP) restores the
// terminal from the handler with a byte string prepared at start and the
// terminal modes saved at start; output is written with those signals (and
// SIGTSTP) blocked, so the restore never lands inside a half-written
// sequence. A crash restores the terminal the same way and then takes its
// ordinary course. SIGTSTP gives the terminal back before the program stops;
// after SIGCONT (also after a SIGSTOP) the front end takes it again and
// draws the whole screen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/dos/dos.h"
#include "platform/image/fat_image.h"
#include "platform/image/tool_host.h"
#include "platform/terminal/key_decoder.h"
#include "platform/machine.h"
#include "platform/startup/outcome.h"
#include "platform/terminal/terminal_frame.h"
#include "platform/terminal/terminal_render.h"
#include "platform/terminal/terminal_terminfo.h"

namespace {

constexpr int TTY_IN = STDIN_FILENO;
constexpr int TTY_OUT = STDOUT_FILENO;

// ---------------------------------------------------------------------------
// What the signal handlers use: plain data, written before any handler is in
// place and read only with async-signal-safe calls.

// The terminal shows the installer's screen: what has been written to it,
// not what waits in the front end's buffer.
volatile sig_atomic_t fullscreen = 0;
volatile sig_atomic_t terminal_lost = 0;  // stopped or continued: take the terminal again
// The bytes that give the terminal back, in two slots: a handler sends the
// slot that restore_slot names; the program fills the other one and then
// names it, so that a handler never reads bytes half made.
struct RestoreBytes {
  char bytes[512];
  size_t length;
};
RestoreBytes restore_slots[2]{};
volatile sig_atomic_t restore_slot = 0;
termios saved_modes{};  // the terminal's modes found at start
bool have_saved_modes = false;
int wake_pipe[2] = {-1, -1};  // SIGWINCH and SIGCONT wake a wait through it
volatile sig_atomic_t woken = 0;  // set before a byte goes into the wake pipe

constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous_actions[NSIG];

// Writes everything, waiting while a terminal left non-blocking by another
// program is full; false when the terminal is gone.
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

bool write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

void wake_up() {
  woken = 1;
  if (wake_pipe[1] >= 0) {
    const char byte = 'w';
    [[maybe_unused]] ssize_t n = write(wake_pipe[1], &byte, 1);
  }
}

// Async-signal-safe: write(), tcsetattr(), sigprocmask(). While a command's
// program holds the terminal, the installer is in the background, where
// changing the terminal would stop it (SIGTTOU): that signal is held off.
void restore_terminal_now() {
  sigset_t hold;
  sigset_t previous;
  sigemptyset(&hold);
  sigaddset(&hold, SIGTTOU);
  sigprocmask(SIG_BLOCK, &hold, &previous);
  if (fullscreen) {
    fullscreen = 0;
    const RestoreBytes& restore = restore_slots[restore_slot];
    write_all(TTY_OUT, restore.bytes, restore.length);
  }
  if (have_saved_modes) tcsetattr(TTY_IN, TCSANOW, &saved_modes);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// A QAV_COMSPEC program that runs is ended with the installer, and the
// files the run made are taken away.
extern "C" void on_end_signal(int sig) {
  // A change of an image under way is finished first: the run ends after it.
  if (fat::defer_ending(sig)) {
    restore_terminal_now();
    fat::say_ending_waits();
    return;
  }
  dos::end_run(sig);
  restore_terminal_now();
  say_outcome_after_signal(sig);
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
  wake_up();
  errno = saved_errno;
}

extern "C" void on_stop_signal(int);

void install_stop_handler() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int sig : END_SIGNALS) sigaddset(&action.sa_mask, sig);
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &action, nullptr);
}

// The terminal goes back to the shell, then the program stops as SIGTSTP
// would stop it. When it goes on (or when the system discards the stop, as
// it does for a program no shell controls), the wait that follows takes the
// terminal again.
extern "C" void on_stop_signal(int) {
  const int saved_errno = errno;
  restore_terminal_now();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  sigaction(SIGTSTP, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);  // the stop happens here
  install_stop_handler();
  terminal_lost = 1;
  wake_up();
  errno = saved_errno;
}

extern "C" void on_continue_signal(int) {
  const int saved_errno = errno;
  terminal_lost = 1;
  wake_up();
  errno = saved_errno;
}

void install_signal_handlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int sig : END_SIGNALS) sigaddset(&action.sa_mask, sig);
  action.sa_handler = on_end_signal;
  for (int sig : END_SIGNALS) sigaction(sig, &action, &previous_actions[sig]);

  action.sa_handler = on_crash_signal;
  for (int sig : CRASH_SIGNALS) sigaction(sig, &action, &previous_actions[sig]);

  action.sa_handler = on_resize_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, &previous_actions[SIGWINCH]);
  action.sa_handler = on_continue_signal;
  sigaction(SIGCONT, &action, &previous_actions[SIGCONT]);
  sigaction(SIGTSTP, nullptr, &previous_actions[SIGTSTP]);
  install_stop_handler();
}

// Holds off the ending and stopping signals while output is written; a
// signal that came meanwhile is taken when the block ends.
class EndSignalsBlocked {
 public:
  EndSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : END_SIGNALS) sigaddset(&set, sig);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~EndSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  EndSignalsBlocked(const EndSignalsBlocked&) = delete;
  EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// True when a signal woke the program since the last call; the pipe is read
// only then, so that a wait costs no read while nothing happened.
bool drain_wake_pipe() {
  if (!woken) return false;
  woken = 0;
  char buffer[64];
  while (read(wake_pipe[0], buffer, sizeof buffer) > 0) {
  }
  return true;
}

// The terminal went away (end of input, read error): as SIGHUP.
[[noreturn]] void terminal_hung_up() {
  fat::end_running_tool();  // an image drive's mtools program first
  dos::end_run(SIGHUP);
  restore_terminal_now();
  say_outcome_after_signal(SIGHUP);
  _exit(128 + SIGHUP);
}

// Reads what the terminal has sent into buffer. An input left non-blocking
// by another program has nothing yet: that is no hang-up, the read waits.
// Returns the byte count, 0 when interrupted by a signal.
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

// The terminal's strings for drawing, from its terminfo entry.
// newline_is_crlf: the terminal's output modes turn a line feed into CR LF.
// A string of the common plain form is read from its text; any other is
// probed through the terminal library.
NumberCode number_capability(const char* name) {
  const std::string text = terminfo_string(name);
  if (text.empty()) return {};
  NumberCode plain = plain_number_code(text);
  if (plain.present()) return plain;
  return number_code([text](int n) { return terminfo_expand_text(text, n); });
}

// Moving the cursor: to a cell, along a row or column, by one; REP, whose
// character the frame writes itself (it may be several bytes of UTF-8), so
// that only the count is expanded here; insert-character.
void read_motion_codes(TerminalCodes& codes, bool newline_is_crlf) {
  const std::string cup = terminfo_string("cup");
  codes.cursor_address = plain_address_code(cup);
  if (!codes.cursor_address.present())
    codes.cursor_address = address_code([cup](int row, int column) { return terminfo_expand_text(cup, row, column); });
  codes.column_address = number_capability("hpa");
  codes.cursor_right = number_capability("cuf");
  codes.cursor_left = number_capability("cub");
  codes.erase_characters = number_capability("ech");
  codes.cursor_down = number_capability("cud");
  codes.cursor_up = number_capability("cuu");
  const std::string rep = terminfo_string("rep");
  const std::string repeat_probe = terminfo_expand_text(rep, 'A', 3);
  if (!repeat_probe.empty() && repeat_probe[0] == 'A' && repeat_probe != "AAA") {
    codes.repeat_last = number_code([rep](int n) {
      const std::string text = terminfo_expand_text(rep, 'A', n + 1);
      return text.empty() ? text : text.substr(1);
    });
  }
  codes.insert_characters = number_capability("ich");
  codes.insert_character_one = terminfo_string("ich1");
  codes.enter_insert_mode = terminfo_string("smir");
  codes.exit_insert_mode = terminfo_string("rmir");
  codes.scroll_forward = terminfo_string("ind");
  codes.cursor_right_one = terminfo_string("cuf1");
  codes.cursor_left_one = terminfo_string("cub1");
  codes.carriage_return = terminfo_string("cr");
  // A line feed moves down one row in the same column, unless the output
  // modes add the carriage return.
  const std::string down_one = terminfo_string("cud1");
  if (newline_is_crlf) {
    codes.newline = std::string(1, '\n');
    if (down_one != "\n") codes.cursor_down_one = down_one;
  } else {
    codes.cursor_down_one = down_one;
    if (down_one == "\n" && !codes.carriage_return.empty()) codes.newline = codes.carriage_return + "\n";
  }
}

// Colours and attributes: the mode the terminal's colours allow, and each
// colour's string.
void read_colour_codes(TerminalCodes& codes) {
  const std::string setaf = terminfo_string("setaf");
  const std::string setab = terminfo_string("setab");
  const bool has_colours = !setaf.empty() && !setab.empty();
  codes.mode = choose_colour_mode(has_colours, terminfo_number("colors"));
  codes.attributes_off = terminfo_string("sgr0");
  codes.bold = terminfo_string("bold");
  codes.reverse = terminfo_string("rev");
  if (codes.mode != ColourMode::mono) {
    const int colours = codes.mode == ColourMode::colours16 ? 16 : 8;
    for (int i = 0; i < colours; ++i) codes.foreground[i] = terminfo_expand_text(setaf, i);
    for (int i = 0; i < 8; ++i) codes.background[i] = terminfo_expand_text(setab, i);
  }
  find_combined_colours(codes);
}

TerminalCodes read_terminal_codes(bool utf8, bool newline_is_crlf) {
  TerminalCodes codes;
  read_motion_codes(codes, newline_is_crlf);
  codes.clear_screen = terminfo_string("clear");
  codes.clear_to_end_of_line = terminfo_string("el");
  codes.back_colour_erase = terminfo_flag("bce");
  codes.blank_is_background = codes.back_colour_erase;
  codes.auto_margin = terminfo_flag("am");
  codes.eat_newline_glitch = terminfo_flag("xenl");
  codes.cursor_invisible = terminfo_string("civis");
  codes.cursor_normal = terminfo_string("cnorm");
  read_colour_codes(codes);
  for (int code = 0; code < 256; ++code) {
    std::string& glyph = codes.glyphs[code];
    if (utf8) append_utf8(glyph, cp437_to_unicode(static_cast<uint8_t>(code)));
    else glyph = cp437_to_ascii(static_cast<uint8_t>(code));
  }
  return codes;
}

// ---------------------------------------------------------------------------

class TerminalHost final : public Host {
 public:
  // The terminal's strings are read straight into the host's record.
  TerminalHost(bool utf8, bool newline_is_crlf, termios program_modes, bool mouse_available,
               std::string restart_command)
      : codes_(read_terminal_codes(utf8, newline_is_crlf)),
        program_modes_(program_modes),
        mouse_available_(mouse_available),
        restart_command_(std::move(restart_command)) {
    enter_alternate_ = terminfo_string("smcup");
    attributes_off_ = terminfo_string("sgr0");
    cursor_normal_ = terminfo_string("cnorm");
    keypad_off_ = terminfo_string("rmkx");
    leave_alternate_ = terminfo_string("rmcup");
    update_size();
    prepare_restore(rows_in_view(rows_));
  }

  ~TerminalHost() override { leave_fullscreen(); }

  void present() override {
    if (commanding_) return;
    take_terminal_back_if_lost();
    wait_until_fits();
    EndSignalsBlocked blocked;
    if (!shown_fullscreen_) enter_fullscreen();
    const ScreenCells& cells = screen_cells();
    const int rows = rows_in_view(rows_);
    prepare_restore(rows);
    const bool visible = screen_cursor_visible();
    const int cursor_row = screen_cursor_row();
    const int top = rows < SCREEN_ROWS ? choose_view_top(cells, visible, cursor_row) : 0;
    if (top != view_top_) view_top_ = top;
    view_rows_ = rows;
    const FrameRequest frame{.cells = cells.data() + top * SCREEN_COLUMNS,
                             .rows = rows,
                             .terminal_columns = columns_,
                             .terminal_rows = rows_,
                             .cursor_visible = visible,
                             .cursor_row = cursor_row - 1 - top,
                             .cursor_column = screen_cursor_column() - 1};
    render_frame(codes_, frame, picture_, out_);
    flush();
  }

  void poll_input() override {
    if (commanding_) return;
    if (drain_wake_pipe()) update_size();
    take_terminal_back_if_lost();
    pollfd tty{TTY_IN, POLLIN, 0};
    while (poll(&tty, 1, 0) > 0) {
      if (!read_terminal()) break;
      tty.revents = 0;
    }
    if (decoder_.incomplete() && escape_time_left_ms() == 0) decoder_.flush(events_);
    deliver_events();
  }

  void wait_input() override {
    if (commanding_) {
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
    take_terminal_back_if_lost();
    deliver_events();
  }

  bool mouse_available() override { return mouse_available_; }

  void set_mouse_reporting(bool on) override {
    if (on == mouse_reporting_) return;
    mouse_reporting_ = on;
    // Sent with the next frame; the alternate screen turns it on when it is
    // entered.
    if (shown_fullscreen_) out_ += on ? MOUSE_REPORTING_ON : MOUSE_REPORTING_OFF;
  }

  void bell() override {
    out_ += '\a';
    if (commanding_) flush();
  }

  uint32_t ms_since_midnight() override { return local_ms_since_midnight(); }

  void sleep_ms(uint32_t milliseconds) override {
    present();
    flush();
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

  // A host program writes to the terminal itself: the user's screen is
  // given back before it starts. The built-in processor's output goes
  // through command_output, so the screen is left only when the command
  // shows something; a command that shows nothing (a COPY into a file)
  // leaves the installer's screen as it stands, and the next frame draws
  // only what changed.
  void begin_command() override {
    take_terminal_back_if_lost();
    if (dos::config().comspec == ComspecKind::host_program) leave_fullscreen();
    else leave_pending_ = shown_fullscreen_;
    commanding_ = true;
  }

  // The next frame, drawn when the program waits, enters the alternate
  // screen again and draws it whole, in the same write.
  void end_command() override {
    if (!commanding_) return;
    std::fflush(stdout);
    commanding_ = false;
    take_terminal_back_if_lost();
    if (leave_pending_) leave_pending_ = false;  // the terminal kept the program's screen and modes
    else set_program_modes();
  }

  void command_output(std::string_view text) override {
    // The processor speaks code page 437: letters and symbols from 128 up are
    // shown as their glyphs (or look-alikes); control bytes such as the
    // line breaks and the clear-screen sequence pass unchanged.
    std::fflush(stdout);
    EndSignalsBlocked blocked;
    if (commanding_) give_screen_to_command();
    out_.reserve(out_.size() + text.size());
    for (const char byte : text) {
      const auto code = static_cast<uint8_t>(byte);
      if (code < 0x80) out_ += byte;
      else out_ += codes_.glyphs[code];
    }
    flush();
    // Output outside a command lands on the installer's screen: draw it all
    // again at the next frame.
    picture_.forget();
  }

  void command_wait_key() override {
    std::fflush(stdout);
    if (commanding_) {
      EndSignalsBlocked blocked;
      give_screen_to_command();
      flush();
    }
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
    while (read_terminal_bytes(&byte, 1) == 0) {
    }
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
      say_outcome(restart_notice(failed, restart_status));
      end_like_a_restart();
    }
    say_outcome({});
    std::exit(status);
  }

 private:
  // A restart comes from deep inside the installer, with its windows still
  // up: like the machine going down, the program ends as it stands, its
  // files closed and its output flushed, without taking its state apart
  // (whose tables would then look lost to a leak checker). A sanitizer build
  // checks for leaks first, while everything the program holds is still in
  // reach.
  [[noreturn]] static void end_like_a_restart() {
    close_all_streams();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(0);
  }

  // The buffered output goes to the terminal in one write; the terminal
  // then shows what the buffer took it to.
  void flush() {
    EndSignalsBlocked blocked;
    if (!out_.empty()) write_all(TTY_OUT, out_);
    out_.clear();
    fullscreen = shown_fullscreen_ ? 1 : 0;
  }

  void set_program_modes() { tcsetattr(TTY_IN, TCSANOW, &program_modes_); }

  // The bytes that give the terminal back when rows_shown rows at its top
  // show the program: the default colours, the cursor on a line of its own
  // below them (so that where there is no alternate screen, or the terminal
  // ignores it, the shell's next line is not inside the frame), the modes
  // the program set turned off, the alternate screen left.
  void prepare_restore(int rows_shown) {
    if (rows_shown == restore_rows_) return;
    restore_rows_ = rows_shown;
    const std::string bytes = restore_sequence(attributes_off_, cursor_normal_, keypad_off_,
                                               below_frame(codes_, rows_shown), leave_alternate_);
    const int next = 1 - restore_slot;
    RestoreBytes& slot = restore_slots[next];
    slot.length = std::min(bytes.size(), sizeof slot.bytes);
    std::memcpy(slot.bytes, bytes.data(), slot.length);
    restore_slot = next;
  }

  // The alternate screen, mouse reporting as the driver wants it, and a
  // whole frame to follow, all in the buffer of that frame. Called with the
  // signals blocked.
  void enter_fullscreen() {
    out_ += enter_alternate_;
    if (mouse_reporting_) out_ += MOUSE_REPORTING_ON;
    picture_.forget();
    shown_fullscreen_ = true;
  }

  // The terminal given back to the shell's modes and screen, in the buffer.
  void append_leave() {
    if (shown_fullscreen_) {
      const RestoreBytes& restore = restore_slots[restore_slot];
      out_.append(restore.bytes, restore.length);
    }
    shown_fullscreen_ = false;
    if (have_saved_modes) tcsetattr(TTY_IN, TCSANOW, &saved_modes);
    picture_.forget();
  }

  // A command of the built-in processor is about to show something: the
  // user's screen comes first, in the same write as what it shows.
  void give_screen_to_command() {
    take_terminal_back_if_lost();
    if (!leave_pending_) return;
    leave_pending_ = false;
    append_leave();
  }

  void leave_fullscreen() {
    EndSignalsBlocked blocked;
    leave_pending_ = false;
    append_leave();
    flush();  // also a bell rung before any frame
    std::fflush(stdout);
  }

  // After a stop or a SIGCONT the terminal may be in the shell's modes and
  // showing the shell's screen: the program's modes again, and the next
  // frame draws the whole screen on the alternate screen.
  void take_terminal_back_if_lost() {
    if (!terminal_lost) return;
    EndSignalsBlocked blocked;
    terminal_lost = 0;
    // The stop gave the terminal back: what the buffer held for the
    // installer's screen is void.
    out_.clear();
    shown_fullscreen_ = false;
    fullscreen = 0;
    leave_pending_ = false;
    picture_.forget();
    update_size();
    if (commanding_) return;
    set_program_modes();
    decoder_ = KeyDecoder{};
  }

  // Reads the terminal's size; the screen is drawn whole at the next frame.
  // A terminal that tells no size (a serial line, a pseudo-terminal nobody
  // sized) has the size of LINES and COLUMNS, or the terminal type's own.
  void update_size() {
    winsize size{};
    int columns = 0;
    int rows = 0;
    if (ioctl(TTY_OUT, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      columns = size.ws_col;
      rows = size.ws_row;
    } else if (columns_ == 0) {
      const char* lines = std::getenv("LINES");
      const char* cols = std::getenv("COLUMNS");
      rows = lines != nullptr ? std::atoi(lines) : 0;
      columns = cols != nullptr ? std::atoi(cols) : 0;
      if (rows <= 0) rows = terminfo_number("lines");
      if (columns <= 0) columns = terminfo_number("cols");
    }
    if (columns <= 0 || rows <= 0) return;
    if (columns == columns_ && rows == rows_) return;
    columns_ = columns;
    rows_ = rows;
    picture_.forget();
  }

  // A terminal smaller than the console shows a notice until it is resized;
  // what is typed or clicked meanwhile is thrown away.
  void wait_until_fits() {
    if (drain_wake_pipe()) update_size();
    take_terminal_back_if_lost();
    while (!terminal_fits(columns_, rows_)) {
      {
        EndSignalsBlocked blocked;
        if (!shown_fullscreen_) enter_fullscreen();
        out_ += codes_.attributes_off;
        out_ += codes_.clear_screen;
        const std::vector<std::string> lines = size_notice(columns_, rows_);
        prepare_restore(std::min(static_cast<int>(lines.size()), rows_));
        for (size_t i = 0; i < lines.size() && static_cast<int>(i) < rows_; ++i) {
          codes_.cursor_address.append(out_, static_cast<int>(i), 0);
          out_ += lines[i];
        }
        out_ += codes_.cursor_invisible;
        picture_.forget();
        flush();
      }
      pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {TTY_IN, POLLIN, 0}};
      while (poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[1].revents & POLLIN) {
        unsigned char dropped[512];
        read_terminal_bytes(dropped, sizeof dropped);
      } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // Gone, even when no SIGHUP comes (the terminal is not the
        // program's controlling terminal).
        terminal_hung_up();
      }
      decoder_ = KeyDecoder{};
      events_.clear();
      drain_wake_pipe();
      update_size();
      take_terminal_back_if_lost();
    }
  }

  // Reads what the terminal sent; false when nothing could be read.
  bool read_terminal() {
    unsigned char buffer[512];
    const ssize_t n = read(TTY_IN, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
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
          // The console sits at the terminal's top-left corner, from the
          // first row in view; clicks beside or below it are not on it.
          if (mouse_reporting_ && event.column <= SCREEN_COLUMNS && event.row <= view_rows_)
            deliver_mouse_report(event.conditions, event.buttons, event.column,
                                 static_cast<int16_t>(event.row + view_top_));
          break;
      }
    }
    events_.clear();
  }

  TerminalCodes codes_;
  termios program_modes_;
  bool mouse_available_;
  std::string restart_command_;
  std::string enter_alternate_;
  std::string attributes_off_;
  std::string cursor_normal_;
  std::string keypad_off_;
  std::string leave_alternate_;
  int restore_rows_ = -1;  // the rows the restore bytes were made for
  bool commanding_ = false;  // a command runs on the user's normal screen
  // A command of the built-in processor runs and has shown nothing yet: the
  // terminal still shows the installer's screen.
  bool leave_pending_ = false;
  bool shown_fullscreen_ = false;  // the terminal shows the installer's screen once out_ is written
  bool mouse_reporting_ = false;
  int columns_ = 0;
  int rows_ = 0;
  int view_top_ = 0;
  int view_rows_ = SCREEN_ROWS;
  TerminalPicture picture_;
  std::string out_;
  KeyDecoder decoder_;
  std::vector<InputEvent> events_;
  std::chrono::steady_clock::time_point last_input_{};
};

}  // namespace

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
  termios modes = saved_modes;
  modes.c_iflag &= static_cast<tcflag_t>(~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
  modes.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | IEXTEN));
  modes.c_lflag |= ISIG;
  // A line feed is only a line feed: the frames move down with it.
  modes.c_oflag &= static_cast<tcflag_t>(~ONLCR);
  modes.c_cc[VQUIT] = _POSIX_VDISABLE;
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  tcsetattr(TTY_IN, TCSANOW, &modes);

  const bool mouse = mouse_wanted && terminal_reports_mouse(term, !terminfo_string("kmous").empty());
  // Nothing is drawn yet: the first frame is the program's first picture.
  const bool newline_is_crlf = (modes.c_oflag & OPOST) != 0 && (modes.c_oflag & ONLCR) != 0 &&
                               (modes.c_oflag & (ONLRET | ONOCR | OCRNL)) == 0;
  return std::make_unique<TerminalHost>(utf8, newline_is_crlf, modes, mouse, std::move(restart_command));
}
