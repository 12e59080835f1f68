// Starting the program on the terminal: --help and --version, the settings,
// the terminal front end, and the end with the program's result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/machine.h"
#include "platform/startup/outcome.h"
#include "platform/startup/run_program.h"
#include "platform/startup/settings.h"

extern char** environ;

namespace {

// The name the program was started as: the last component of argv[0].
std::string started_as(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "install";
  std::string_view name = argv[0];
#ifdef _WIN32
  // A Windows path, and the program's name without its ".exe".
  if (const size_t slash = name.find_last_of("/\\:"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (name.size() > 4 && name[name.size() - 4] == '.' && lower(name[name.size() - 3]) == 'e' &&
      lower(name[name.size() - 2]) == 'x' && lower(name[name.size() - 1]) == 'e')
    name.remove_suffix(4);
#else
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
#endif
  std::string result = name.empty() ? "install" : std::string(name);
  make_one_line(result);
  return result;
}

// What --help says; each system's own text, since the terminal, the paths,
// the programs and the endings are each system's.
#ifdef _WIN32
constexpr const char* USAGE =
    "Usage: %s [--help | --version]\n"
    "\n"
    "%.*s\n"
    "It runs full-screen in the console window it is started from (Command Prompt,\n"
    "PowerShell, Windows Terminal) and ignores other arguments. Its settings are\n"
    "environment variables, all optional:\n"
    "\n"
    "  QAV_DRIVE_A ... QAV_DRIVE_Z  the Windows folder that is the root of that DOS\n"
    "                drive, such as C:\\DOSBox\\c, or a FAT disk image file (IMAGE@N:\n"
    "                its partition N; mtools for Windows must be on PATH); none\n"
    "                set: drive C: is the current folder\n"
    "  QAV_START     the DOS directory to start in, such as C:\\QAV; unset: the\n"
    "                current folder when a drive holds it, else C:\\\n"
    "  QAV_DOS_PATH  the DOS PATH, such as C:\\;C:\\DOS (unset: empty)\n"
    "  QAV_COMSPEC   a Windows program that runs DOS commands, such as cmd (found\n"
    "                on PATH as Command Prompt finds it; unset: the built-in\n"
    "                command processor; empty: none)\n"
    "  QAV_MOUSE     off: no mouse; on (the default): the mouse when the console\n"
    "                reports clicks\n"
    "  QAV_RESTART   a command run through cmd.exe /c when the installer restarts\n"
    "                the DOS machine\n"
    "\n"
    "Exit status: 0 when the installation was completed or an earlier one kept; 3\n"
    "when the run ended without completing it; 2 when a setting cannot be honoured;\n"
    "130 after Ctrl+C or Ctrl+Break, 129 when the console window was closed. At the\n"
    "end one line on standard error says what was written, where on this computer,\n"
    "and what to do next.\n";
#else
constexpr const char* USAGE =
    "Usage: %s [--help | --version]\n"
    "\n"
    "%.*s\n"
    "It runs full-screen in this terminal and ignores other arguments. Its settings\n"
    "are environment variables, all optional:\n"
    "\n"
    "  QAV_DRIVE_A ... QAV_DRIVE_Z  the host directory that is the root of that DOS\n"
    "                drive, or a FAT disk image file (IMAGE@N: its partition N);\n"
    "                none set: drive C: is the current directory\n"
    "  QAV_START     the DOS directory to start in, such as C:\\QAV; unset: the\n"
    "                current directory when a drive holds it, else C:\\\n"
    "  QAV_DOS_PATH  the DOS PATH, such as C:\\;C:\\DOS (unset: empty)\n"
    "  QAV_COMSPEC   a host program that runs DOS commands (unset: the built-in\n"
    "                command processor; empty: none)\n"
    "  QAV_MOUSE     off: no mouse; on (the default): the mouse when the terminal\n"
    "                reports clicks\n"
    "  QAV_RESTART   a host command run when the installer restarts the DOS machine\n"
    "\n"
    "Exit status: 0 when the installation was completed or an earlier one kept; 3\n"
    "when the run ended without completing it; 2 when a setting cannot be honoured;\n"
    "129, 130, 143 after SIGHUP, SIGINT, SIGTERM. At the end one line on standard\n"
    "error says what was written, where on this machine, and what to do next.\n";
#endif

void print_usage(const std::string& name, const ProgramDescription& program) {
  std::printf(USAGE, name.c_str(), static_cast<int>(program.purpose.size()), program.purpose.data());
}

std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    names.emplace_back(*entry, equals != nullptr ? equals - *entry : std::strlen(*entry));
  }
  return names;
}

}  // namespace

int run_program(int argc, char** argv, const ProgramDescription& program) {
  const std::string name = started_as(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      print_usage(name, program);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%.*s\n", static_cast<int>(program.version.size()), program.version.data());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }

  std::string error;
  if (!check_setting_names(environment_names(), error)) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return 2;
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    std::fprintf(stderr,
                 "%s: the start directory cannot be read (%s); start the program in an "
                 "existing directory\n",
                 name.c_str(), ec.message().c_str());
    return 2;
  }
  ProgramSettings settings;
  if (!read_program_settings([](const char* setting) { return std::getenv(setting); }, cwd,
                             settings, error)) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return 2;
  }
  configure_dos(settings.dos);
  std::unique_ptr<Host> terminal =
      make_terminal_host(settings.mouse_wanted, settings.restart_command, error);
  if (!terminal) {
    make_one_line(error);  // it may quote TERM
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return 2;
  }
  set_host(std::move(terminal));
  set_outcome_program_name(name);
  const int result = program.entry();
  dos::finish_run();
  host().end_program(result, false);
  std::abort();  // a host's end_program never comes back
}
