// Inside the platform layer: the program's settings, read from the
// environment and the start directory before the terminal is touched.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/startup/run_program.h"

// What run_program makes of the environment.
struct ProgramSettings {
  DosConfig dos;
  bool mouse_wanted = true;
  std::string restart_command;
};

// Reads the settings (QAV_DRIVE_A ... QAV_DRIVE_Z, QAV_START, QAV_DOS_PATH,
// QAV_COMSPEC, QAV_MOUSE, QAV_RESTART) through lookup (getenv's contract: null when unset) for a
// program started in the host directory cwd. False, with error set to one line
// naming the setting and what to do, when a setting cannot be honoured.
bool read_program_settings(const std::function<const char*(const char*)>& lookup,
                           const std::filesystem::path& cwd, ProgramSettings& settings,
                           std::string& error);

// Checks the names of the environment's variables: one that starts with QAV_
// and is none of the settings above is a typing error that would otherwise
// pass unseen. False, with error set to one line naming the closest setting.
bool check_setting_names(const std::vector<std::string>& names, std::string& error);

// Replaces the control characters of a message (a quoted value may hold a
// line break or an escape) so that it stays one line and cannot reach the
// terminal as a control sequence.
void make_one_line(std::string& message);

// What the arguments ask for: the screens, or an unattended run.
enum class RunMode : uint8_t { screens, unattended };

// Reads the arguments after the program's name (--help and --version are
// answered before). With --unattended each must be one of its options, as
// "--home C:\QAV" or "--home=C:\QAV", each given once; without it they are
// ignored, except an answer option. False, with error set to one line
// naming the option, when they cannot be honoured.
bool read_arguments(const std::vector<std::string_view>& arguments, RunMode& mode,
                    UnattendedOptions& options, std::string& error);
