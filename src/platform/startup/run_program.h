// Starting the program on the terminal: the host's own answers to --help and
// --version, the settings of the environment, the terminal front end, then
// the program's entry. The one platform header that a program's main uses.
#pragma once

#include <string_view>

// What run_program needs to know of the program it starts.
struct ProgramDescription {
  int (*entry)();
  // What --version prints: the program's title and version.
  std::string_view version;
  // What the program is for, one line of --help.
  std::string_view purpose;
};

// Answers --help and --version on standard output (status 0, the terminal
// untouched) and ignores every other argument. Otherwise reads the settings of
// the environment, starts the terminal front end and runs the program's entry;
// ends the program with its result. A setting that cannot be honoured ends the
// program before the screen is touched, with one line on standard error,
// prefixed with the name the program was started as, and status 2.
int run_program(int argc, char** argv, const ProgramDescription& program);
