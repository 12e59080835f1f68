// The terminal front end's host (see terminal_host.h).
#include "platform/terminal/terminal_host.h"

#include <poll.h>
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

#include "platform/dos/dos.h"
#include "platform/startup/outcome.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/terminal_frame.h"
#include "platform/terminal/terminal_render.h"
#include "platform/terminal/terminal_signals.h"
#include "platform/terminal/terminal_terminfo.h"
#include "platform/terminal/terminal_tty.h"

namespace terminal {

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

namespace {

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
    read_one_key(ESCAPE_TIMEOUT_MS);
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
    // Once asked for, reports may come until the screen is given back.
    if (shown_fullscreen_ && mouse_reporting_) mouse_reporting = 1;
    if (drop_reports_after_write_) {
      drop_reports_after_write_ = false;
      drop_mouse_reports_in_flight(mouse_button_held != 0);
      mouse_reporting = 0;
      if (have_saved_modes) tcsetattr(TTY_IN, TCSANOW, &saved_modes);
    }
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
  // Where mouse reporting was on, the modes are the shell's without echo or
  // line editing until the write: the reports still on their way are read
  // and dropped after it (flush), and then the shell's own modes come back.
  void append_leave() {
    const bool quiet = shown_fullscreen_ && mouse_reporting;
    if (shown_fullscreen_) {
      const RestoreBytes& restore = restore_slots[restore_slot];
      out_.append(restore.bytes, restore.length);
    }
    shown_fullscreen_ = false;
    drop_reports_after_write_ = quiet;
    if (have_saved_modes) {
      termios modes = saved_modes;
      if (quiet) {
        modes.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON));
        modes.c_cc[VMIN] = 1;
        modes.c_cc[VTIME] = 0;
      }
      tcsetattr(TTY_IN, TCSANOW, &modes);
    }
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
    int columns = 0;
    int rows = 0;
    if (!device_size(columns, rows) && columns_ == 0) {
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
          mouse_button_held = event.buttons != 0 ? 1 : 0;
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
  // The restore bytes in out_ turned mouse reporting off: the reports still
  // on their way are dropped once they are written.
  bool drop_reports_after_write_ = false;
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

std::unique_ptr<Host> new_terminal_host(bool utf8, bool newline_is_crlf, termios program_modes,
                                        bool mouse_available, std::string restart_command) {
  return std::make_unique<TerminalHost>(utf8, newline_is_crlf, program_modes, mouse_available,
                                        std::move(restart_command));
}

}  // namespace terminal
