// The terminal front end's signals: what the handlers use, the handlers, and
// the block that keeps them off while output is written.
//
// A signal that ends the program (SIGINT, SIGTERM, SIGHUP) restores the
// terminal from the handler with a byte string prepared at start and the
// terminal modes saved at start; output is written with those signals (and
// SIGTSTP) blocked, so the restore never lands inside a half-written
// sequence. A crash restores the terminal the same way and then takes its
// ordinary course. SIGTSTP gives the terminal back before the program stops;
// after SIGCONT (also after a SIGSTOP) the front end takes it again and
// draws the whole screen.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>

namespace terminal {

// Plain data, written before any handler is in place and read only with
// async-signal-safe calls.

// The terminal shows the installer's screen: what has been written to it,
// not what waits in the front end's buffer.
extern volatile sig_atomic_t fullscreen;
extern volatile sig_atomic_t terminal_lost;  // stopped or continued: take the terminal again
// The bytes that give the terminal back, in two slots: a handler sends the
// slot that restore_slot names; the program fills the other one and then
// names it, so that a handler never reads bytes half made.
struct RestoreBytes {
  char bytes[512];
  size_t length;
};
extern RestoreBytes restore_slots[2];
extern volatile sig_atomic_t restore_slot;
extern termios saved_modes;  // the terminal's modes found at start
extern bool have_saved_modes;
extern int wake_pipe[2];  // SIGWINCH and SIGCONT wake a wait through it
// The terminal has been asked for mouse reports: an ending drops those
// still on their way once reporting is off.
extern volatile sig_atomic_t mouse_reporting;
// A mouse button is held by the last report read: its release is on its way.
extern volatile sig_atomic_t mouse_button_held;

// The handlers of the ending, crash, stop, continue and resize signals.
void install_signal_handlers();

// Gives the terminal back: the restore bytes (when the installer's screen is
// shown) and the saved modes. Async-signal-safe.
void restore_terminal_now();

// True when a signal woke the program since the last call; the pipe is read
// only then, so that a wait costs no read while nothing happened.
bool drain_wake_pipe();

// The terminal went away (end of input, read error): the program ends as on
// SIGHUP.
[[noreturn]] void terminal_hung_up();

// Holds off the ending and stopping signals while output is written; a
// signal that came meanwhile is taken when the block ends.
class EndSignalsBlocked {
 public:
  EndSignalsBlocked();
  ~EndSignalsBlocked();
  EndSignalsBlocked(const EndSignalsBlocked&) = delete;
  EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace terminal
