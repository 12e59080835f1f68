// Inside the platform layer: the pieces of the DOS-like machine that the
// console, the DOS services and the two front ends (the terminal and the test
// machine) share. Nothing above src/platform/ includes this header.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/machine_access.h"


// ---------------------------------------------------------------------------
// The keyboard: the PC scan codes of the letter keys, A to Z, which the front
// ends give Alt+letter.

inline constexpr std::array<uint8_t, 26> LETTER_SCAN_CODES = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// ---------------------------------------------------------------------------
// The host: the terminal front end or the test machine.

class Host {
 public:
  virtual ~Host() = default;
  // Shows the console as it stands; only cells that changed are sent.
  virtual void present() = 0;
  // Reads input that has already arrived, without waiting: keys go into the
  // keyboard buffer, clicks to deliver_mouse_report.
  virtual void poll_input() = 0;
  // Shows the console, then blocks until input, a resize or a signal arrives,
  // and reads what came.
  virtual void wait_input() = 0;
  // The terminal reports mouse clicks (and QAV_MOUSE is not off).
  virtual bool mouse_available() = 0;
  virtual void set_mouse_reporting(bool on) = 0;
  virtual void bell() = 0;
  // The speaker sounds a tone (tone_on, 19 Hz and above): one terminal bell.
  // The test machine records the frequency.
  virtual void tone(uint16_t frequency) {
    (void)frequency;
    bell();
  }
  // Local time of day in milliseconds since midnight.
  virtual uint32_t ms_since_midnight() = 0;
  // Shows the console, then sleeps (the test machine advances its clock).
  virtual void sleep_ms(uint32_t milliseconds) = 0;
  // The command processor runs on the user's normal screen: the front end
  // leaves full-screen mode for it and comes back afterwards.
  virtual void begin_command() = 0;
  virtual void end_command() = 0;
  virtual void command_output(std::string_view text) = 0;
  // A key for PAUSE, read while a command runs.
  virtual void command_wait_key() = 0;
  // Ends the program: the terminal is restored; with restart, QAV_RESTART is
  // run and the notice printed. The test machine records it and unwinds.
  [[noreturn]] virtual void end_program(int status, bool restart) = 0;
};

inline constexpr uint32_t MS_PER_DAY = 24u * 60 * 60 * 1000;

// The local time of day by the host's real-time clock, in milliseconds since
// midnight.
uint32_t local_ms_since_midnight();

// The current host; with none set, one that shows nothing, has no input and
// reads the local clock.
Host& host();
// Null sets the host back to none.
void set_host(std::unique_ptr<Host> new_host);
// Called before the screen is shown (a key wait, a sleep): the DOS side
// puts the files its drives keep in memory in place there, since what the
// screen shows may report them. Set with the drives; no reset clears it.
void set_before_showing(void (*hook)());



// Every part of the platform back to its state at power-on: no stream open,
// no drive mapped, the console blank, the keyboard buffer empty, the mouse
// driver reset, no interrupt handler installed, no file of a run registered
// for removal. The host stays. The test machine calls it when it starts and
// when it ends; the terminal's signal flags are the front end's alone.
void reset_platform();
// The machine's own part of it: the console blank, the keyboard buffer
// empty, the mouse driver reset, no interrupt handler installed.
void reset_machine();

// Closes every stream the program left open, as DOS does when a program ends.
// The test machine calls it after each run, since a run that ends early (a
// restart, an exhausted script) unwinds past the program's own closes.
void close_all_streams();

// ---------------------------------------------------------------------------
// The terminal front end.

// The terminal front end (terminal.cpp). On failure returns null and sets
// error to one line naming the setting and what to do.
std::unique_ptr<Host> make_terminal_host(bool mouse_wanted, std::string restart_command,
                                         std::string& error);
