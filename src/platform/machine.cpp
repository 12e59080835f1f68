// The machine services that are not the console or the DOS file side: the
// host, the keyboard buffer, the mouse driver, the clock, the speaker, the
// interrupt vectors, the restart and the program's start on the terminal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/dos_internal.h"
#include "platform/machine.h"
#include "platform/platform.h"

namespace {

// The host used while none is set: shows nothing, never has input, reads the
// local clock and really sleeps.
class NoHost final : public Host {
 public:
  void present() override {}
  void poll_input() override {}
  void wait_input() override {
    // Nothing can ever arrive: waiting would hang the process for good.
    std::fputs("install: waiting for input with no terminal or test machine\n", stderr);
    std::abort();
  }
  bool mouse_available() override { return false; }
  void set_mouse_reporting(bool) override {}
  void bell() override {}
  uint32_t ms_since_midnight() override { return local_ms_since_midnight(); }
  void sleep_ms(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  void begin_command() override {}
  void end_command() override {}
  void command_output(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  void command_wait_key() override {}
  [[noreturn]] void end_program(int status, bool) override {
    std::fflush(stdout);
    std::exit(status);
  }
};

NoHost no_host;
std::unique_ptr<Host> current_host;

std::deque<uint8_t> keyboard_buffer;

std::array<CriticalErrorHandler, 256> vectors{};

// The mouse driver's state. Mickeys per 8 pixels as the driver's default.
struct MouseDriver {
  bool active = false;
  bool reporting = false;
  uint16_t event_mask = 0;
  MouseHandler handler = nullptr;
  uint16_t horizontal_ratio = 8;
  uint16_t vertical_ratio = 16;
  int16_t pointer_level = -1;  // shown at 0 and above
  int16_t last_column = 1;
  int16_t last_row = 1;
};

MouseDriver mouse;

// Terminal reports are wanted only while a handler listens.
void update_mouse_reporting() {
  const bool wanted = mouse.active && mouse.handler != nullptr && mouse.event_mask != 0;
  if (wanted == mouse.reporting) return;
  mouse.reporting = wanted;
  host().set_mouse_reporting(wanted);
}

}  // namespace

// ---------------------------------------------------------------------------
// The host

uint32_t local_ms_since_midnight() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  const uint32_t seconds =
      static_cast<uint32_t>((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec);
  return (seconds * 1000 + static_cast<uint32_t>(now.tv_nsec / 1'000'000)) % MS_PER_DAY;
}

Host& host() { return current_host ? *current_host : static_cast<Host&>(no_host); }

void set_host(std::unique_ptr<Host> new_host) { current_host = std::move(new_host); }

// ---------------------------------------------------------------------------
// Keyboard

void push_key(uint8_t code) { keyboard_buffer.push_back(code); }

void push_extended_key(uint8_t scan_code) {
  keyboard_buffer.push_back(0);
  keyboard_buffer.push_back(scan_code);
}

bool keyboard_buffer_empty() { return keyboard_buffer.empty(); }
void clear_keyboard_buffer() { keyboard_buffer.clear(); }

bool key_ready() {
  host().poll_input();
  return !keyboard_buffer.empty();
}

uint8_t next_key() {
  while (keyboard_buffer.empty()) host().wait_input();
  const uint8_t code = keyboard_buffer.front();
  keyboard_buffer.pop_front();
  return code;
}

void wait_for_input() { host().wait_input(); }

// ---------------------------------------------------------------------------
// Mouse driver

bool mouse_driver_active() { return mouse.active; }

void reset_mouse_driver() { mouse = MouseDriver{}; }

uint16_t mouse_detect() {
  const bool was_reporting = mouse.reporting;
  mouse = MouseDriver{};
  mouse.reporting = was_reporting;
  mouse.active = host().mouse_available();
  update_mouse_reporting();
  return mouse.active ? 0xFFFF : 0;
}

void mouse_cursor_on() {
  if (mouse.pointer_level < 0) ++mouse.pointer_level;
}

void mouse_cursor_off() {
  if (mouse.pointer_level > -32767) --mouse.pointer_level;
}

void mouse_install_handler(uint16_t event_mask, MouseHandler handler) {
  mouse.event_mask = event_mask;
  mouse.handler = handler;
  update_mouse_reporting();
}

void mouse_speed(uint16_t horizontal, uint16_t vertical) {
  mouse.horizontal_ratio = horizontal;
  mouse.vertical_ratio = vertical;
}

void deliver_mouse_report(uint16_t conditions, uint16_t buttons, int16_t column, int16_t row) {
  if (!mouse.active) return;
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) return;
  // Motion since the last report, in mickeys at the current ratio (16-bit, as
  // the driver passes them: movement left or up wraps to large values).
  const auto horizontal = static_cast<uint16_t>((column - mouse.last_column) * 8 *
                                                mouse.horizontal_ratio / 8);
  const auto vertical =
      static_cast<uint16_t>((row - mouse.last_row) * 8 * mouse.vertical_ratio / 8);
  mouse.last_column = column;
  mouse.last_row = row;
  if (mouse.handler == nullptr || (conditions & mouse.event_mask) == 0) return;
  mouse.handler(conditions, buttons, static_cast<uint16_t>((column - 1) * 8),
                static_cast<uint16_t>((row - 1) * 8), horizontal, vertical);
}

// ---------------------------------------------------------------------------
// Clock, speaker, vectors, restart

DosTime time_of_day() {
  const uint32_t ms = host().ms_since_midnight() % MS_PER_DAY;
  DosTime time{};
  time.hours = static_cast<uint8_t>(ms / 3'600'000);
  time.minutes = static_cast<uint8_t>(ms / 60'000 % 60);
  time.seconds = static_cast<uint8_t>(ms / 1000 % 60);
  time.hundredths = static_cast<uint8_t>(ms / 10 % 100);
  return time;
}

uint32_t timer_ticks() {
  // The timer chip runs at 1193180 Hz and the BIOS counts every 65536th beat.
  const uint64_t ms = host().ms_since_midnight() % MS_PER_DAY;
  return static_cast<uint32_t>(ms * 1193180 / 65536 / 1000);
}

void wait_seconds(uint16_t count) { host().sleep_ms(static_cast<uint32_t>(count) * 1000); }

void delay_ms(uint16_t milliseconds) { host().sleep_ms(milliseconds); }

void tone_on(uint16_t frequency) {
  if (frequency < 19) return;
  host().tone(frequency);
}

void tone_off() {}

void install_vector(uint8_t vector, CriticalErrorHandler handler) { vectors[vector] = handler; }

CriticalErrorHandler installed_vector(uint8_t vector) { return vectors[vector]; }

void restart_machine() {
  host().end_program(0, true);
  std::abort();  // a host's end_program never comes back
}

// ---------------------------------------------------------------------------
// Starting the program

namespace {

// A host name component as DOS shows it: code page 437, ASCII letters upper
// case. False when it holds a character that code page 437 lacks.
bool dos_component(const std::string& utf8, std::string& out) {
  if (!dos::host_to_dos_name(utf8, out)) return false;
  for (char& byte : out) {
    // A separator in a host name would split it into two DOS names, and the
    // characters DOS refuses in names would make the name unreachable.
    if (std::strchr("\\/\"*?<>|:", byte) != nullptr) return false;
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  }
  // DOS drops trailing blanks from a name, so such a name could not be found.
  return !out.empty() && out.back() != ' ';
}

std::filesystem::path canonical_directory(const std::filesystem::path& path,
                                          std::error_code& ec) {
  std::filesystem::path result = std::filesystem::canonical(path, ec);
  if (ec) return {};
  if (!std::filesystem::is_directory(result, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  return result;
}

// Whether path lies in root or below it (both canonical).
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

bool read_settings(const std::function<const char*(const char*)>& lookup,
                   const std::filesystem::path& cwd, ProgramSettings& settings,
                   std::string& error) {
  settings = ProgramSettings{};
  DosConfig& dos = settings.dos;
  std::error_code ec;

  const std::filesystem::path start = canonical_directory(cwd, ec);
  if (ec) {
    error = "the start directory " + cwd.string() + " cannot be used (" + ec.message() +
            "); start the program in an existing directory";
    return false;
  }

  std::array<std::filesystem::path, 26> roots;
  bool any_drive = false;
  for (int drive = 0; drive < 26; ++drive) {
    const std::string name = std::string("QAV_DRIVE_") + static_cast<char>('A' + drive);
    const char* value = lookup(name.c_str());
    if (value == nullptr) continue;
    if (*value == '\0') {
      error = name + " is empty; set it to the host directory of drive " +
              static_cast<char>('A' + drive) + ": or unset it";
      return false;
    }
    roots[drive] = canonical_directory(std::filesystem::absolute(cwd / value, ec), ec);
    if (ec) {
      error = name + "=" + value + " is not a directory (" + ec.message() +
              "); set it to an existing host directory";
      return false;
    }
    dos.drive_roots[drive] = roots[drive].string();
    any_drive = true;
  }
  if (!any_drive) {
    roots[2] = start;
    dos.drive_roots[2] = start.string();
  }

  // The start drive is the one whose root holds the start directory; with
  // nested mappings, the innermost.
  int start_drive = -1;
  for (int drive = 0; drive < 26; ++drive) {
    if (roots[drive].empty() || !inside(start, roots[drive])) continue;
    if (start_drive < 0 ||
        std::distance(roots[drive].begin(), roots[drive].end()) >
            std::distance(roots[start_drive].begin(), roots[start_drive].end()))
      start_drive = drive;
  }
  if (start_drive < 0) {
    error = "the start directory " + start.string() +
            " lies on no drive; start the program inside a directory named by a "
            "QAV_DRIVE_ setting, or map a drive to it";
    return false;
  }
  dos.start_drive = static_cast<uint16_t>(start_drive);

  // "\" and the components below the root, as DOS shows them.
  std::string directory;
  auto component = start.begin();
  for (auto r = roots[start_drive].begin(); r != roots[start_drive].end(); ++r) ++component;
  for (; component != start.end(); ++component) {
    std::string name;
    if (!dos_component(component->string(), name)) {
      error = "the start directory " + start.string() + " has a name (" +
              component->string() + ") that DOS cannot show; start in another directory";
      return false;
    }
    directory += "\\" + name;
  }
  if (directory.empty()) directory = "\\";
  // current_directory's buffer holds the letter, ":", the directory and a NUL.
  if (directory.size() > 80 - 3) {
    error = "the start directory " + start.string() +
            " lies too deep below its drive for DOS; start nearer the drive's root";
    return false;
  }
  dos.start_directory = directory;

  if (const char* path = lookup("QAV_DOS_PATH")) dos.dos_path = path;

  if (const char* comspec = lookup("QAV_COMSPEC")) {
    if (*comspec == '\0') {
      dos.comspec = ComspecKind::unset;
    } else {
      const std::filesystem::path program = std::filesystem::absolute(cwd / comspec, ec);
      if (ec || !std::filesystem::is_regular_file(program, ec) ||
          ::access(program.c_str(), X_OK) != 0) {
        error = std::string("QAV_COMSPEC=") + comspec +
                " is not an executable program; set it to one, or unset it for the "
                "built-in command processor";
        return false;
      }
      dos.comspec = ComspecKind::host_program;
      dos.comspec_program = program.string();
    }
  }

  if (const char* value = lookup("QAV_MOUSE")) {
    std::string mouse_setting = value;
    for (char& ch : mouse_setting)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (mouse_setting == "off") {
      settings.mouse_wanted = false;
    } else if (!mouse_setting.empty() && mouse_setting != "on") {
      error = std::string("QAV_MOUSE=") + value + " is not understood; set it to off or on";
      return false;
    }
  }

  if (const char* restart = lookup("QAV_RESTART")) settings.restart_command = restart;
  return true;
}

// The messages quote values and host paths: a line break or another control
// character in one of them must not break the message's single line, nor
// reach the terminal as a control sequence.
void make_one_line(std::string& message) {
  for (char& ch : message)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
}

}  // namespace

bool read_program_settings(const std::function<const char*(const char*)>& lookup,
                           const std::filesystem::path& cwd, ProgramSettings& settings,
                           std::string& error) {
  if (read_settings(lookup, cwd, settings, error)) return true;
  make_one_line(error);
  return false;
}

int run_program(int (*entry)()) {
  ProgramSettings settings;
  std::string error;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    std::fprintf(stderr, "install: the start directory cannot be read (%s); start the program "
                         "in an existing directory\n",
                 ec.message().c_str());
    return 2;
  }
  if (!read_program_settings([](const char* name) { return std::getenv(name); }, cwd, settings,
                             error)) {
    std::fprintf(stderr, "install: %s\n", error.c_str());
    return 2;
  }
  configure_dos(settings.dos);
  std::unique_ptr<Host> terminal =
      make_terminal_host(settings.mouse_wanted, settings.restart_command, error);
  if (!terminal) {
    make_one_line(error);  // it may quote TERM
    std::fprintf(stderr, "install: %s\n", error.c_str());
    return 2;
  }
  set_host(std::move(terminal));
  const int result = entry();
  host().end_program(result, false);
  std::abort();  // a host's end_program never comes back
}
