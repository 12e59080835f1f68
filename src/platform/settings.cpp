// The program's settings: what the environment and the start directory make
// of the drives, the command processor, the mouse and the restart.
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "platform/dos_internal.h"
#include "platform/settings.h"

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

}  // namespace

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

