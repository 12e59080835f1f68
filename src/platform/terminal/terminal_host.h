// The terminal front end's host: the console shown on a terminal, keys and
// clicks read from the terminal's own bytes.
//
// The frames are made by the front end itself (terminal_frame.h):
// everything a frame sends is collected in one buffer and handed to the
// terminal in one write before the program waits. The input bytes are read
// from standard input and decoded by KeyDecoder, so that ESC sequences, UTF-8
// and mouse reports are read the same way on every terminal.
#pragma once

#include <termios.h>

#include <memory>
#include <string>

#include "platform/machine.h"

namespace terminal {

// The host of a terminal whose description is loaded (load_terminfo), whose
// signal handlers are in place and which is in program_modes already.
std::unique_ptr<Host> new_terminal_host(bool utf8, bool newline_is_crlf, termios program_modes,
                                        bool mouse_available, std::string restart_command);

// Runs a restart command through /bin/sh -c; its exit status (128 + signal
// when a signal ended it, 127 when the shell cannot be started).
int run_shell_command(const std::string& command);

}  // namespace terminal
