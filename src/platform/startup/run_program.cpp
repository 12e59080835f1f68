// Starting the program on the terminal: --help and --version, the settings,
// the terminal front end, and the end with the program's result.
#include <cerrno>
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
#include "platform/terminal/terminal_render.h"

#ifdef _WIN32
#include <io.h>
#include <fcntl.h>
#include <windows.h>

#include "platform/win32/processes.h"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/image/fat_image.h"
#include "platform/terminal/terminal_host.h"
#endif

// Takes a command line and an environment to one finished run. The checks go from cheap to
// binding: the informational options, the arguments, the setting names, the settings' values; a
// refusal up to there prints one line and returns 2 before any host exists. After that the DOS
// side is configured and a host installed, UnattendedHost or the terminal's, and the program's
// entry runs against it. Both ways close with dos::finish_run and then the host's end_program,
// which ends the process itself. An unattended run also installs its own signal handling, which
// relies on the outcome line being kept ready for it.
extern char** environ;

namespace {

// The name the program was started as: the last component of argv[0].
std::string started_as(int argc, char** argv) {
  // A caller may start a program with no arguments at all, or with an empty first one. The
  // fallback is the same word that the outcome record starts with.
  if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "install";
  std::string_view name = argv[0];
#ifdef _WIN32
  // A Windows path, and the program's name without its ".exe".
  if (const size_t slash = name.find_last_of("/\\:"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  // The length must exceed 4, so a file called just ".exe" keeps its name instead of becoming
  // empty. In "SETUP.EXE", 9 characters, the dot is at index 5 and the last four go, which leaves
  // "SETUP".
  if (name.size() > 4 && name[name.size() - 4] == '.' && lower(name[name.size() - 3]) == 'e' &&
      lower(name[name.size() - 2]) == 'x' && lower(name[name.size() - 1]) == 'e')
    name.remove_suffix(4);
#else
  // For "/opt/qav/install" the last slash is at index 8, so 9 characters go. A path that ends in a
  // slash leaves nothing, which the fallback below catches.
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
#endif
  std::string result = name.empty() ? "install" : std::string(name);
  // The caller chooses argv[0] freely, and the name begins each message line, so its control
  // characters become "?".
  make_one_line(result);
  return result;
}

// What --help says: each system's own text, since the terminal, the paths,
// the programs and the endings are each system's; the unattended options
// are the same on both.
#define QAV_USAGE_LINES                                                   \
  "Usage: %s [--help | --version]\n"                                      \
  "       %s --unattended [--home C:\\QAV] [--boot C]\n"                  \
  "           [--placement top|bottom] [--start-at-boot yes|no]\n"         \
  "           [--reinstall yes|no] [--dry-run]\n"                         \
  "\n"                                                                    \
  "%.*s\n"
// These lines hold no conversions, but they become part of printf's format through USAGE: a
// percent sign added here has to be written twice.
#define QAV_UNATTENDED_OPTIONS                                                             \
  "With --unattended it takes the same steps and writes the same files with no\n"          \
  "screen and no key (standard input and output may be anything), the options\n"          \
  "answering the questions:\n"                                                             \
  "\n"                                                                                     \
  "  --home C:\\QAV        the home directory, which holds RUNQAV.BAT (default: the\n"     \
  "                       start directory)\n"                                              \
  "  --boot C             the boot drive, where AUTOEXEC.BAT is not found in the\n"        \
  "                       start directory or along QAV_DOS_PATH (default: the\n"           \
  "                       start directory's drive)\n"                                      \
  "  --placement top|bottom  where the added lines go in an AUTOEXEC.BAT with IF\n"        \
  "                       or GOTO lines (needed then)\n"                                   \
  "  --start-at-boot yes|no  whether AUTOEXEC.BAT starts the menu system (needed\n"        \
  "                       where that is asked; it answers each time)\n"                    \
  "  --reinstall yes|no   whether to install again over an earlier installation\n"         \
  "                       (needed when the start directory holds HOME.DIR)\n"              \
  "  --dry-run            write nothing: print the HOME.DIR it would write and a\n"        \
  "                       unified diff of AUTOEXEC.BAT\n"                                  \
  "\n"                                                                                     \
  "A question the options leave open, or an answer that does not fit, ends the\n"          \
  "run before anything is written, with status 2. RUNQAV.BAT is not run after an\n"        \
  "unattended run. Runs on different drives or disk images may run side by side.\n"       \
  "\n"
#ifdef _WIN32
// A printf format, not plain text: its conversions take four arguments, the name twice, then a
// length and a pointer for "%.*s". Both systems' texts must keep them in that order, because
// print_usage passes the same arguments to either.
constexpr const char* USAGE =
    QAV_USAGE_LINES
    "Without --unattended it runs full-screen in the console window it is started\n"
    "from (Command Prompt, PowerShell, Windows Terminal) and ignores other\n"
    "arguments. Its settings are environment variables, all optional:\n"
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
    QAV_UNATTENDED_OPTIONS
    "Exit status: 0 when the installation was completed or an earlier one kept; 3\n"
    "when the run ended without completing it; 2 when a setting or an option cannot\n"
    "be honoured;\n"
    "130 after Ctrl+C or Ctrl+Break, 129 when the console window was closed. At the\n"
    "end one line on standard error says what was written, where on this computer,\n"
    "and what to do next.\n";
#else
constexpr const char* USAGE =
    QAV_USAGE_LINES
    "Without --unattended it runs full-screen in this terminal and ignores other\n"
    "arguments. Its settings are environment variables, all optional:\n"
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
    QAV_UNATTENDED_OPTIONS
    "Exit status: 0 when the installation was completed or an earlier one kept; 3\n"
    "when the run ended without completing it; 2 when a setting or an option cannot\n"
    "be honoured; 129, 130, 143 after SIGHUP, SIGINT, SIGTERM. At the end one line\n"
    "on standard error says what was written, where on this machine, and what to\n"
    "do next.\n";
#endif
#undef QAV_USAGE_LINES
#undef QAV_UNATTENDED_OPTIONS

void print_usage(const std::string& name, const ProgramDescription& program) {
  // A string_view need not end in a NUL, so the purpose goes with its length, which printf wants
  // as an int.
  std::printf(USAGE, name.c_str(), name.c_str(), static_cast<int>(program.purpose.size()),
              program.purpose.data());
}

// Looking up known names can never reveal a misspelt one, so check_setting_names needs the whole
// list of names that are set.
std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // An entry without "=" counts as a name as a whole. One that begins with "=" gives an empty
    // name, which check_setting_names passes over because it lacks the prefix.
    const char* equals = std::strchr(*entry, '=');
    names.emplace_back(*entry, equals != nullptr ? equals - *entry : std::strlen(*entry));
  }
  return names;
}

// The host of an unattended run: nothing is shown, no key is read, nothing
// is waited for (nobody watches the screen), and the end says the outcome
// line as the terminal's end does.
class UnattendedHost final : public Host {
 public:
  explicit UnattendedHost(std::string restart_command)
      : restart_command_(std::move(restart_command)) {}

  void present() override {}
  void poll_input() override {}
  void wait_input() override {
    // The run's questions are answered without keys: a key wait here would
    // never end.
    std::fputs("install: an unattended run waited for a key\n", stderr);
    std::abort();
  }
  bool mouse_available() override { return false; }
  void set_mouse_reporting(bool) override {}
  void bell() override {}
  // Time still comes from local_ms_since_midnight although sleep_ms returns at once, so code that
  // sleeps until this value moves on would spin rather than rest.
  uint32_t ms_since_midnight() override { return local_ms_since_midnight(); }
  void sleep_ms(uint32_t) override {}
  void begin_command() override {}
  void end_command() override {}
  // The command processor's own output has no screen to go to; standard
  // output is the dry run's.
  void command_output(std::string_view) override {}
  // Returns at once, where wait_input aborts: a command that waits for a key is simply let
  // through.
  void command_wait_key() override {}
  // A restart ignores status and ends with 0, whatever the restart command returned; that result
  // shows only in the notice. The command runs before the outcome is said, since the notice needs
  // its status. Without a command the status stays 0, which counts as no failure.
  [[noreturn]] void end_program(int status, bool restart) override {
    std::fflush(stdout);
    if (restart) {
      int restart_status = 0;
      if (!restart_command_.empty()) restart_status = run_restart_command(restart_command_);
      say_outcome(restart_notice(restart_status != 0, restart_status));
      close_all_streams();
      // _exit flushes no stdio buffers and runs no exit handlers or destructors, so the streams
      // are closed and flushed by hand first.
      std::fflush(nullptr);
      _exit(0);
    }
    say_outcome({});
    // std::exit runs the exit handlers and destroys static objects, but it does not unwind the
    // stack: run_program's local variables are never destroyed.
    std::exit(status);
  }

 private:
  // The restart command through the host's shell; its exit status.
  static int run_restart_command(const std::string& command) {
#ifdef _WIN32
    // The child shares the standard handles, so text still buffered here would otherwise appear
    // after the child's own output.
    std::fflush(nullptr);
    return win32::run_through_cmd(command);
#else
    return terminal::run_shell_command(command);
#endif
  }

  std::string restart_command_;
};

// An ending signal (Ctrl-C, a closed console) ends an unattended run as it
// ends one on the terminal: what it started and the files it made go, and
// the line says what holds.
#ifdef _WIN32
BOOL WINAPI end_unattended_on_event(DWORD event) {
  // Ctrl+C and Ctrl+Break count as 2, every other event as 1, so the exit status becomes 128 + 2 =
  // 130 or 128 + 1 = 129, as the usage text says. Windows calls this handler on a thread of its
  // own while the main thread goes on running.
  const int signal_number = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 1;
  dos::end_run(signal_number);
  say_outcome_after_signal(signal_number);
  std::fflush(nullptr);
  ExitProcess(128 + signal_number);
  return TRUE;
}

void handle_ending_signals() { SetConsoleCtrlHandler(end_unattended_on_event, TRUE); }
#else
// The handler ends with _exit, because std::exit would run destructors and flush stdio in the
// middle of whatever the signal interrupted. SIGTERM, 15, gives status 143.
extern "C" void end_unattended_on_signal(int signal_number) {
  fat::end_running_tool();
  dos::end_run(signal_number);
  say_outcome_after_signal(signal_number);
  _exit(128 + signal_number);
}

void handle_ending_signals() {
  struct sigaction action {};
  action.sa_handler = end_unattended_on_signal;
  sigemptyset(&action.sa_mask);
  // Each handler blocks all three signals while it runs. Otherwise a SIGTERM arriving during the
  // handling of SIGINT would start the same clean-up a second time inside the first.
  for (const int signal_number : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : {SIGHUP, SIGINT, SIGTERM}) sigaction(signal_number, &action, nullptr);
}
#endif

// Writes the bytes as they are (the dry run's CR LF too); false on failure.
bool write_standard_output(const std::string& bytes) {
#ifdef _WIN32
  // In text mode Windows writes each LF as CR LF, so a CR LF in the bytes would come out as CR CR
  // LF.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  // Buffered bytes may fail only when they are flushed, on a full disk for instance, so the count
  // from fwrite alone proves nothing.
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

}  // namespace

int run_program(int argc, char** argv, const ProgramDescription& program) {
  const std::string name = started_as(argc, argv);
  // Searched before anything is checked, so --help is answered even beside an unknown option or a
  // bad setting. When both options are given, the first one wins.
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
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr) arguments.emplace_back(argv[i]);
  RunMode mode = RunMode::screens;
  UnattendedOptions options;
  // Reached with a null entry only after the arguments themselves were accepted. Either refusal
  // leaves its text in error, so the test below looks at the text and not at a return value.
  if (read_arguments(arguments, mode, options, error) && mode == RunMode::unattended &&
      program.unattended_entry == nullptr)
    error = "--unattended is not an option of this program";
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return 2;
  }
  // Names come before values: a misspelt setting would otherwise look unset, and the run would
  // quietly go on with the default.
  if (!check_setting_names(environment_names(), error)) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return 2;
  }
  std::error_code ec;
  // The overload with an error code does not throw when the directory has been removed or cannot
  // be read.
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
  if (mode == RunMode::unattended) {
    set_host(std::make_unique<UnattendedHost>(settings.restart_command));
    handle_ending_signals();
    // This also fills the first slot that the signal handler reads; until then the handler would
    // write the signal's name alone.
    set_outcome_program_name(name);
    std::string standard_output;
    int result = program.unattended_entry(options, standard_output);
    // A failed write replaces the outcome line the entry set and makes the status 1, so lost
    // output cannot end as a success.
    if (!standard_output.empty() && !write_standard_output(standard_output)) {
      set_outcome_line("standard output could not be written; nothing was written to the drives");
      result = 1;
    }
    dos::finish_run();
    // UnattendedHost does not return from this call; if it did, control would run on into starting
    // the terminal.
    host().end_program(result, false);
  }
  std::unique_ptr<Host> terminal =
      make_terminal_host(settings.mouse_wanted, settings.restart_command, error);
  if (!terminal) {
    make_one_line(error);  // it may quote TERM
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return 2;
  }
  // Ownership passes to the platform here and terminal is null afterwards, so the host is reached
  // through host() from now on.
  set_host(std::move(terminal));
  set_outcome_program_name(name);
  const int result = program.entry();
  dos::finish_run();
  host().end_program(result, false);
  std::abort();  // a host's end_program never comes back
}
