// The program's settings: what the environment and the start directory make
// of the drives, the start directory, the command processor, the mouse and
// the restart.
#include "platform/startup/settings.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/image/fat_image.h"
#ifdef _WIN32
#include "platform/win32/processes.h"
#include "platform/win32/win_text.h"
#endif

namespace fs = std::filesystem;

namespace {

using Lookup = std::function<const char*(const char*)>;
using dos::DriveNumber;
using DriveRoots = std::array<fs::path, DriveNumber::COUNT>;
using DriveDescriptions = std::array<dos::DriveDescription, DriveNumber::COUNT>;

constexpr uint16_t DRIVE_C = dos::DRIVE_C.index();

// The settings besides the drives' QAV_DRIVE_A ... QAV_DRIVE_Z.
constexpr std::array<std::string_view, 5> OTHER_SETTINGS = {
    "QAV_START", "QAV_DOS_PATH", "QAV_COMSPEC", "QAV_MOUSE", "QAV_RESTART"};

std::string drive_setting(int drive) {
  return std::string("QAV_DRIVE_") + DriveNumber(static_cast<uint16_t>(drive)).letter();
}

std::string drive_prefix(int drive) { return DriveNumber(static_cast<uint16_t>(drive)).prefix(); }

// A host name component as DOS shows it: code page 437, ASCII letters upper
// case. False when it holds a character that code page 437 lacks.
bool dos_component(const std::string& utf8, std::string& out) {
  if (!dos::host_to_dos_name(utf8, out)) return false;
  for (char& byte : out) {
    // A separator in a host name would split it into two DOS names, and the
    // characters DOS refuses in names would make the name unreachable.
    if (std::strchr("\\/\"*?<>|:", byte) != nullptr) return false;
    byte = dos::upper(byte);
  }
  // DOS drops trailing blanks from a name, so such a name could not be found.
  return !out.empty() && out.back() != ' ';
}

// Whether a regular file may be run as a program: its execute permission on
// POSIX; on Windows, which has none to ask, a program is a file that
// Windows starts by itself (checked where the name is found).
bool executable(const fs::path& program) {
#ifdef _WIN32
  (void)program;
  return true;
#else
  return ::access(program.c_str(), X_OK) == 0;
#endif
}

// A host path given in a setting: UTF-8, also where the C++ library's
// narrow paths are the ANSI code page's (Windows).
fs::path utf8_path(const char* value) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(value)));
}

fs::path canonical_directory(const fs::path& path, std::error_code& ec) {
  fs::path result = fs::canonical(path, ec);
  if (ec) return {};
  if (!fs::is_directory(result, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  return result;
}

// Whether path lies in root or below it (both canonical).
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

std::ptrdiff_t depth(const fs::path& path) { return std::distance(path.begin(), path.end()); }

// QAV_DRIVE_A ... QAV_DRIVE_Z, each a directory made canonical or a FAT disk
// image opened (and locked) for the run; with none set, drive C: is the start
// directory cwd.
bool read_drives(const Lookup& lookup, const fs::path& cwd, DriveRoots& roots,
                 DriveDescriptions& drives, std::string& error) {
  std::error_code ec;
  bool any_drive = false;
  for (int drive = 0; drive < DriveNumber::COUNT; ++drive) {
    const std::string name = drive_setting(drive);
    const char* value = lookup(name.c_str());
    if (value == nullptr) continue;
    if (*value == '\0') {
      error = name + " is empty; set it to the host directory of drive " + drive_prefix(drive) +
              " or unset it";
      return false;
    }
    const fs::path given = fs::absolute(cwd / utf8_path(value), ec);
    if (const fat::ImageSetting image = fat::parse_image_setting(given.string());
        fat::names_image_file(image)) {
      // A second partition of an image already opened shares its lock; the
      // same partition twice would be two drives writing one file system.
      int other = 0;
      while (other < drive && !(drives[other].image && drives[other].image->same_file(image))) ++other;
      const fat::Volume* same_file = other < drive ? drives[other].image.get() : nullptr;
      if (fat::ImageLayout layout; same_file != nullptr && !fat::read_layout(image, layout) &&
                                   layout.offset == same_file->layout().offset) {
        error = name + "=" + value + " names the same partition as " + drive_setting(other) +
                "; give each partition to one drive only";
        return false;
      }
      fat::Volume::Opened opened = fat::Volume::open(image, same_file);
      drives[drive].image = std::move(opened.volume);
      if (!drives[drive].image) {
        error = name + "=" + value + " is no FAT disk image that can be used: " + opened.why;
        return false;
      }
      any_drive = true;
      continue;
    }
    roots[drive] = canonical_directory(given, ec);
    if (ec) {
      error = name + "=" + value + " is not a directory or a FAT disk image (" +
              ec.message() + "); set it to an existing host directory or disk image";
      return false;
    }
    any_drive = true;
  }
  if (!any_drive) {
    roots[DRIVE_C] = canonical_directory(cwd, ec);
    if (ec) {
      error = "the start directory " + cwd.string() + " cannot be used (" + ec.message() +
              "); start the program in an existing directory";
      return false;
    }
  }
  return true;
}

// The entry of directory that a DOS name component names: the exact name,
// else the one equal to it with ASCII letters compared case-insensitively.
// An unreadable directory names nothing (and throws nothing).
fs::path find_entry(const fs::path& directory, std::string_view component) {
  std::error_code ec;
  if (fs::path exact = directory / std::string(component); fs::exists(exact, ec)) return exact;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
    if (dos::iequal(it->path().filename().string(), component)) return it->path();
  return {};
}

// QAV_START: "X:" and a DOS path below that drive's root ("\" or "/"
// separated; "." stays, ".." goes up but never above the root), each
// component naming an existing directory as DOS would find it.
bool read_start_setting(const char* value, const DriveRoots& roots, fs::path& start,
                        int& start_drive, std::string& error) {
  const std::string setting = std::string("QAV_START=") + value;
  const std::string_view text = value;
  const DriveNumber named = text.empty() ? DriveNumber() : DriveNumber::of_letter(text[0]);
  if (text.size() < 2 || text[1] != ':' || !named.valid()) {
    error = setting + " does not start with a drive letter and a colon; set it to a DOS "
                      "directory such as C:\\QAV";
    return false;
  }
  start_drive = named.index();
  const fs::path& root = roots[start_drive];
  const std::string drive = drive_prefix(start_drive);
  if (root.empty()) {
    error = setting + " names drive " + drive + ", which no setting maps; map it with " +
            drive_setting(start_drive) + " or start on a mapped drive";
    return false;
  }
  std::vector<fs::path> trail{root};
  std::vector<std::string> shown;  // the components found so far, as typed
  std::string_view rest = text.substr(2);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\\/");
    const std::string_view component = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (trail.size() > 1) {
        trail.pop_back();
        shown.pop_back();
      }
      continue;
    }
    const fs::path entry = find_entry(trail.back(), component);
    std::error_code ec;
    if (entry.empty() || !fs::is_directory(entry, ec)) {
      std::string parent = drive + "\\";
      for (const std::string& name : shown) parent += name + "\\";
      error = setting + ": there is no directory " + std::string(component) + " in " + parent +
              "; set it to an existing directory";
      return false;
    }
    trail.push_back(entry);
    shown.emplace_back(component);
  }
  std::error_code ec;
  start = canonical_directory(trail.back(), ec);
  if (ec) {
    error = setting + " cannot be used (" + ec.message() + "); set it to an existing directory";
    return false;
  }
  // A symbolic link inside the drive must not lead the start out of it.
  if (!inside(start, root)) {
    error = setting + " leads outside drive " + drive + "; set it to a directory on the drive";
    return false;
  }
  return true;
}

// QAV_START on an image drive: each component names an existing directory of
// the image, found as DOS finds it; the start directory is shown as stored.
bool read_image_start(const char* value, fat::Volume& image, int drive,
                      std::string& directory, std::string& error) {
  const std::string setting = std::string("QAV_START=") + value;
  const std::string letter = drive_prefix(drive);
  fat::Path trail;
  std::string_view rest = std::string_view(value).substr(2);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\\/");
    const std::string_view component = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!trail.empty()) trail.pop_back();
      continue;
    }
    const fat::Entry* entry = image.find(trail, component);
    if (entry == nullptr || !entry->directory) {
      std::string parent = letter + "\\";
      for (const std::string& name : trail) parent += name + "\\";
      error = setting + ": there is no directory " + std::string(component) + " in " + parent +
              " (in the image " + image.image_path() + "); set it to an existing directory";
      return false;
    }
    trail.push_back(entry->name);
  }
  directory.clear();
  for (const std::string& name : trail) {
    directory += '\\';
    directory += dos::upper(name);
  }
  if (directory.empty()) directory = "\\";
  if (directory.size() > 80 - 3) {
    error = setting + " lies too deep below its drive for DOS; start nearer the drive's root";
    return false;
  }
  return true;
}

// Without QAV_START: the host start directory when a drive holds it (with
// nested mappings, the innermost), else the root of C:.
bool start_from_cwd(const fs::path& cwd, const DriveRoots& roots, bool image_c, fs::path& start,
                    int& start_drive, std::string& error) {
  std::error_code ec;
  const fs::path here = canonical_directory(cwd, ec);
  if (ec) {
    error = "the start directory " + cwd.string() + " cannot be used (" + ec.message() +
            "); start the program in an existing directory, or set QAV_START";
    return false;
  }
  start_drive = -1;
  for (int drive = 0; drive < DriveNumber::COUNT; ++drive) {
    if (roots[drive].empty() || !inside(here, roots[drive])) continue;
    if (start_drive < 0 || depth(roots[drive]) > depth(roots[start_drive])) start_drive = drive;
  }
  if (start_drive >= 0) {
    start = here;
    return true;
  }
  if (image_c) {
    start_drive = DRIVE_C;
    return true;
  }
  if (roots[DRIVE_C].empty()) {
    error = "the start directory " + here.string() +
            " lies on no drive and no setting maps drive C:; set QAV_START to the DOS "
            "directory to start in (such as D:\\QAV), or start inside a mapped drive";
    return false;
  }
  start_drive = DRIVE_C;
  start = roots[DRIVE_C];
  return true;
}

// The start directory as DOS shows it: "\" and the components below the
// drive's root, upper-cased, in code page 437.
bool start_directory_name(const fs::path& start, const fs::path& root, std::string& directory,
                          std::string& error) {
  directory.clear();
  auto component = start.begin();
  for (auto r = root.begin(); r != root.end(); ++r) ++component;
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
  return true;
}

bool read_comspec(const Lookup& lookup, const fs::path& cwd, DosConfig& dos,
                  std::string& error) {
  const char* comspec = lookup("QAV_COMSPEC");
  if (comspec == nullptr) return true;
  if (*comspec == '\0') {
    dos.comspec = ComspecKind::unset;
    return true;
  }
  std::error_code ec;
#ifdef _WIN32
  // Found as the Windows shell finds a command: cmd.exe, or cmd, on PATH.
  const fs::path program(win32::find_program(utf8_path(comspec).wstring(), cwd.wstring()));
  if (!program.empty() && !win32::starts_directly(program.wstring())) {
    error = std::string("QAV_COMSPEC=") + comspec + " is " + win32::narrow(program.wstring()) +
            ", which Windows does not start by itself (a batch file or a script); set it to a "
            "program (.exe), or unset it for the built-in command processor";
    return false;
  }
#else
  const fs::path program = fs::absolute(cwd / utf8_path(comspec), ec);
#endif
  if (program.empty() || ec || !fs::is_regular_file(program, ec) || !executable(program)) {
    error = std::string("QAV_COMSPEC=") + comspec +
            " is not an executable program; set it to one, or unset it for the "
            "built-in command processor";
    return false;
  }
  dos.comspec = ComspecKind::host_program;
#ifdef _WIN32
  dos.comspec_program = win32::narrow(program.wstring());  // UTF-8, as host_program reads it
#else
  dos.comspec_program = program.string();
#endif
  return true;
}

bool read_mouse(const Lookup& lookup, ProgramSettings& settings, std::string& error) {
  const char* value = lookup("QAV_MOUSE");
  if (value == nullptr) return true;
  const std::string mouse_setting = dos::upper(value);
  if (mouse_setting == "OFF") {
    settings.mouse_wanted = false;
  } else if (!mouse_setting.empty() && mouse_setting != "ON") {
    error = std::string("QAV_MOUSE=") + value + " is not understood; set it to off or on";
    return false;
  }
  return true;
}

bool read_settings(const Lookup& lookup, const fs::path& cwd, ProgramSettings& settings,
                   std::string& error) {
  settings = ProgramSettings{};
  DosConfig& dos = settings.dos;

  DriveRoots roots;
  if (!read_drives(lookup, cwd, roots, dos.drives, error)) return false;
  for (int drive = 0; drive < DriveNumber::COUNT; ++drive) dos.drives[drive].root = roots[drive].string();

  fs::path start;
  int start_drive = -1;
  if (const char* value = lookup("QAV_START")) {
    if (*value == '\0') {
      error = "QAV_START is empty; set it to the DOS directory to start in, such as C:\\QAV, "
              "or unset it";
      return false;
    }
    const DriveNumber named =
        std::strlen(value) >= 2 && value[1] == ':' ? DriveNumber::of_letter(value[0]) : DriveNumber();
    if (named.valid() && dos.drives[named.index()].image) {
      start_drive = named.index();
      if (!read_image_start(value, *dos.drives[start_drive].image, start_drive, dos.start_directory, error))
        return false;
    } else if (!read_start_setting(value, roots, start, start_drive, error)) {
      return false;
    }
  } else if (!start_from_cwd(cwd, roots, dos.drives[DRIVE_C].image != nullptr, start,
                             start_drive, error)) {
    return false;
  }
  dos.start_drive = DriveNumber(static_cast<uint16_t>(start_drive));
  if (dos.drives[start_drive].image) {
    if (!lookup("QAV_START")) dos.start_directory = "\\";
  } else if (!start_directory_name(start, roots[start_drive], dos.start_directory, error)) {
    return false;
  }

  if (const char* path = lookup("QAV_DOS_PATH")) dos.dos_path = path;
  if (!read_comspec(lookup, cwd, dos, error)) return false;
  if (!read_mouse(lookup, settings, error)) return false;
  if (const char* restart = lookup("QAV_RESTART")) settings.restart_command = restart;
  return true;
}

// Edit distance with ASCII letters compared case-insensitively: a name that
// differs only in case is nearer than any other.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t change = dos::upper(a[i - 1]) == dos::upper(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool known_setting(std::string_view name) {
  if (std::find(OTHER_SETTINGS.begin(), OTHER_SETTINGS.end(), name) != OTHER_SETTINGS.end())
    return true;
  return name.size() == 11 && name.starts_with("QAV_DRIVE_") && name[10] >= 'A' &&
         name[10] <= 'Z';
}

}  // namespace

bool check_setting_names(const std::vector<std::string>& names, std::string& error) {
  for (const std::string& name : names) {
    // The prefix in any case of letters: qav_start is a misspelt QAV_START.
    if (dos::upper(std::string_view(name).substr(0, 4)) != "QAV_" || known_setting(name)) continue;
    std::string closest;
    size_t best = SIZE_MAX;
    auto consider = [&](std::string_view known) {
      const size_t d = distance(name, known);
      if (d < best) {
        best = d;
        closest = known;
      }
    };
    for (int drive = 0; drive < DriveNumber::COUNT; ++drive) consider(drive_setting(drive));
    for (std::string_view known : OTHER_SETTINGS) consider(known);
    error = name + " is not a setting of this program; did you mean " + closest + "?";
    if (closest.starts_with("QAV_DRIVE_"))
      error += " A drive's setting is QAV_DRIVE_ and its capital letter, A to Z.";
    else
      error += " Rename it or unset it.";
    make_one_line(error);
    return false;
  }
  return true;
}

void make_one_line(std::string& message) {
  for (char& ch : message)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
}

bool read_program_settings(const std::function<const char*(const char*)>& lookup,
                           const std::filesystem::path& cwd, ProgramSettings& settings,
                           std::string& error) {
  if (read_settings(lookup, cwd, settings, error)) return true;
  make_one_line(error);
  return false;
}

// ---------------------------------------------------------------------------
// The arguments: the screens, or an unattended run and its answers

namespace {

constexpr std::string_view UNATTENDED = "--unattended";

// The options that answer a question, each taking a value.
constexpr std::array<std::string_view, 5> ANSWER_OPTIONS = {"--home", "--boot", "--placement",
                                                            "--start-at-boot", "--reinstall"};
constexpr std::string_view DRY_RUN = "--dry-run";

char upper_letter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_letter(char c) { return upper_letter(c) >= 'A' && upper_letter(c) <= 'Z'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A value as the message quotes it.
std::string quoted(std::string_view value) { return "'" + std::string(value) + "'"; }

// One yes-or-no-like value: first or second (any case); false when neither.
bool read_choice(std::string_view option, std::string_view value, const char* first,
                 const char* second, std::optional<bool>& answer, std::string& error) {
  const std::string given = lower(value);
  if (given == first || given == second) {
    answer = given == first;
    return true;
  }
  error = std::string(option) + " takes " + first + " or " + second + ", not " + quoted(value);
  return false;
}

bool read_answer(std::string_view option, std::string_view value, UnattendedOptions& options,
                 std::string& error) {
  if (option == "--home") {
    // A drive letter, its colon and the path as typed at the path prompt:
    // printable characters, as the prompt takes them.
    const bool drive = value.size() >= 2 && is_letter(value[0]) && value[1] == ':';
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (!drive || !printable) {
      error = "--home takes a DOS directory with its drive, such as C:\\QAV, not " + quoted(value);
      return false;
    }
    options.home_drive = upper_letter(value[0]);
    options.home_path = std::string(value.substr(2));
    return true;
  }
  if (option == "--boot") {
    if ((value.size() == 1 || (value.size() == 2 && value[1] == ':')) && is_letter(value[0])) {
      options.boot_drive = upper_letter(value[0]);
      return true;
    }
    error = "--boot takes a drive letter, such as C, not " + quoted(value);
    return false;
  }
  if (option == "--placement") return read_choice(option, value, "top", "bottom", options.place_at_top, error);
  if (option == "--start-at-boot") return read_choice(option, value, "yes", "no", options.start_at_boot, error);
  return read_choice(option, value, "yes", "no", options.reinstall, error);
}

// The option an argument names ("--home" of "--home=C:\QAV"), or empty.
std::string_view option_named(std::string_view argument) {
  const std::string_view name = argument.substr(0, argument.find('='));
  for (std::string_view option : ANSWER_OPTIONS)
    if (name == option) return option;
  if (argument == DRY_RUN) return DRY_RUN;
  return {};
}

}  // namespace

bool read_arguments(const std::vector<std::string_view>& arguments, RunMode& mode,
                    UnattendedOptions& options, std::string& error) {
  options = UnattendedOptions{};
  const bool unattended = std::find(arguments.begin(), arguments.end(), UNATTENDED) != arguments.end();
  mode = unattended ? RunMode::unattended : RunMode::screens;
  if (!unattended) {
    // Arguments are ignored as they always were; only an answer would be
    // lost without a word.
    for (std::string_view argument : arguments) {
      const std::string_view option = option_named(argument);
      if (option.empty()) continue;
      error = std::string(option) + " answers a question of an unattended run; add --unattended";
      make_one_line(error);
      return false;
    }
    return true;
  }

  std::vector<std::string_view> given;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == UNATTENDED) continue;
    const std::string_view option = option_named(argument);
    if (option.empty()) {
      error = quoted(argument) + " is not an option of an unattended run; see --help";
      make_one_line(error);
      return false;
    }
    if (std::find(given.begin(), given.end(), option) != given.end()) {
      error = std::string(option) + " is given twice; give each answer once";
      return false;
    }
    given.push_back(option);
    if (option == DRY_RUN) {
      options.dry_run = true;
      continue;
    }
    std::string_view value;
    if (argument.size() > option.size()) {
      value = argument.substr(option.size() + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      error = std::string(option) + " needs a value; see --help";
      return false;
    }
    if (!read_answer(option, value, options, error)) {
      make_one_line(error);
      return false;
    }
  }
  return true;
}
