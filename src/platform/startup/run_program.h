// Starting the program on the terminal: the host's own answers to --help and
// --version, the settings of the environment, the terminal front end, then
// the program's entry. The one platform header that a program's main uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The answers of an unattended run, as its options give them; an empty one
// was not given.
struct UnattendedOptions {
  // --home C:\QAV: the drive letter (upper case) and the path as given.
  std::optional<char> home_drive;
  std::optional<std::string> home_path;
  std::optional<char> boot_drive;     // --boot C
  std::optional<bool> place_at_top;   // --placement top|bottom
  std::optional<bool> start_at_boot;  // --start-at-boot yes|no
  std::optional<bool> reinstall;      // --reinstall yes|no
  bool dry_run = false;               // --dry-run
};

// What run_program needs to know of the program it starts.
struct ProgramDescription {
  int (*entry)();
  // The run with --unattended, answered by the options, with no terminal:
  // its exit status; what it puts into standard_output is written there.
  int (*unattended_entry)(const UnattendedOptions& options, std::string& standard_output) = nullptr;
  // What --version prints: the program's title and version.
  std::string_view version;
  // What the program is for, one line of --help.
  std::string_view purpose;
};

// Answers --help and --version on standard output (status 0, the terminal
// untouched). With --unattended, reads the options (one it does not know
// ends the program with status 2) and runs the unattended entry with no
// terminal at all; without it, every other argument is ignored, except that
// an answer option alone ends the program with status 2. Otherwise reads the settings of
// the environment, starts the terminal front end and runs the program's entry;
// ends the program with its result. A setting that cannot be honoured ends the
// program before the screen is touched, with one line on standard error,
// prefixed with the name the program was started as, and status 2.
int run_program(int argc, char** argv, const ProgramDescription& program);
