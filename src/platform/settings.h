// Inside the platform layer: the program's settings, read from the
// environment and the start directory before the terminal is touched.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/machine.h"

// What run_program makes of the environment.
struct ProgramSettings {
  DosConfig dos;
  bool mouse_wanted = true;
  std::string restart_command;
};

// Reads the settings through lookup (getenv's contract: null when unset) for a
// program started in the host directory cwd. False, with error set to one line
// naming the setting and what to do, when a setting cannot be honoured.
bool read_program_settings(const std::function<const char*(const char*)>& lookup,
                           const std::filesystem::path& cwd, ProgramSettings& settings,
                           std::string& error);

// Replaces the control characters of a message (a quoted value may hold a
// line break or an escape) so that it stays one line and cannot reach the
// terminal as a control sequence.
void make_one_line(std::string& message);
