// The terminal front end's signals (see terminal_signals.h).
#include "platform/terminal/terminal_signals.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dos/dos.h"
#include "platform/image/fat_image.h"
#include "platform/image/tool_host.h"
#include "platform/startup/outcome.h"
#include "platform/terminal/terminal_tty.h"

namespace terminal {

volatile sig_atomic_t fullscreen = 0;
volatile sig_atomic_t terminal_lost = 0;
RestoreBytes restore_slots[2]{};
volatile sig_atomic_t restore_slot = 0;
termios saved_modes{};
bool have_saved_modes = false;
int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t mouse_reporting = 0;
volatile sig_atomic_t mouse_button_held = 0;

namespace {

volatile sig_atomic_t woken = 0;  // set before a byte goes into the wake pipe

constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous_actions[NSIG];

void wake_up() {
  woken = 1;
  if (wake_pipe[1] >= 0) {
    const char byte = 'w';
    [[maybe_unused]] ssize_t n = write(wake_pipe[1], &byte, 1);
  }
}

}  // namespace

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
    // Still in the program's modes, without echo.
    if (mouse_reporting) drop_mouse_reports_in_flight(mouse_button_held != 0);
    mouse_reporting = 0;
  }
  if (have_saved_modes) tcsetattr(TTY_IN, TCSANOW, &saved_modes);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

namespace {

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

}  // namespace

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

EndSignalsBlocked::EndSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : END_SIGNALS) sigaddset(&set, sig);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

EndSignalsBlocked::~EndSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool drain_wake_pipe() {
  if (!woken) return false;
  woken = 0;
  char buffer[64];
  while (read(wake_pipe[0], buffer, sizeof buffer) > 0) {
  }
  return true;
}

[[noreturn]] void terminal_hung_up() {
  fat::end_running_tool();  // an image drive's mtools program first
  dos::end_run(SIGHUP);
  restore_terminal_now();
  say_outcome_after_signal(SIGHUP);
  _exit(128 + SIGHUP);
}

}  // namespace terminal
