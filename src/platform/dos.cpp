// Drives, current directories and DOS path resolution.
//
// Each drive A..Z is a host directory. A DOS name is resolved one component
// at a time below the drive's root: "." stays, ".." goes up but never above
// the root, and each component names the existing entry whose name matches it
// with ASCII letters compared case-insensitively (an exact match wins). A new
// last component is created upper-cased, the way DOS stores names. Nothing
// ever resolves outside the drive's root: a symbolic link that leads out of
// it is refused.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/cp437.h"
#include "platform/dos_internal.h"

namespace {

// An empty cwd means the drive's root. The components are kept in the host's own spelling, so they
// can be joined to root without another search.
struct Drive {
  std::string root;       // host directory as configured ("" = not mapped)
  std::string real_root;  // its canonical form, for the symlink check
  std::vector<std::string> cwd;  // host names of the current directory's components
};

struct DosState {
  DosConfig config;
  std::array<Drive, 26> drives;
  // Drives count from A as 0, so 2 is C.
  uint16_t current = 2;
  dos::Environment environment;
};

// Built on first use, so it is ready whenever it is first called. One state serves the whole
// process, and configure_dos replaces its contents.
DosState& state() {
  static DosState s;
  return s;
}

// --- Fault injection -------------------------------------------------------

struct FaultState {
  // One counter per FileOp value, used as the index; the slot of FileOp::any holds the total over
  // the kinds.
  std::array<int, 6> counts{};
  FileOp op = FileOp::any;
  // Which operation is to fail, counted from 1; 0 means that no fault is set.
  int n = 0;
};

FaultState& faults() {
  static FaultState f;
  return f;
}

// --- Names -----------------------------------------------------------------

// Decodes one UTF-8 character; false for a malformed sequence.
bool next_utf8(std::string_view text, size_t& pos, char32_t& ch) {
  // Unsigned, so that the mask tests and shifts below don't meet a negative char. The caller makes
  // sure that pos is inside the text.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  int extra = 0;
  if (lead < 0x80) {
    ch = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte keeps its low bits and each following byte adds six: E2 8C 82 gives 2, then
    // 0x8C, then 0x2302.
    ch = lead & 0x1F;
    extra = 1;
  } else if ((lead & 0xF0) == 0xE0) {
    ch = lead & 0x0F;
    extra = 2;
  } else if ((lead & 0xF8) == 0xF0) {
    ch = lead & 0x07;
    extra = 3;
  } else {
    return false;
  }
  // The whole sequence must fit before its later bytes are read. On failure pos stays where it
  // was.
  if (pos + extra >= text.size()) return false;
  for (int i = 1; i <= extra; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return false;
    ch = (ch << 6) | (b & 0x3F);
  }
  pos += 1 + extra;
  return true;
}

// A DOS name component that no DOS call would accept, or that could do on the
// host what it cannot do on DOS.
bool component_refused(std::string_view name) {
  if (name.empty() || name.size() > 255) return true;
  // "." and ".." are dealt with by resolve before this check, so it is longer runs of dots that
  // end here.
  if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; })) return true;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    // The test for codes below 32 comes first because strchr would also match a zero byte, its own
    // terminator. Separators need no test: resolve has already split the path at them.
    if (b < 32 || std::strchr("\"*?<>|:", c) != nullptr) return true;
  }
  return false;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Without components the result is the root itself. The slash is added only where missing, so a
// root of "/" gives "/QAV" and not "//QAV".
std::string join_host(const std::string& root, const std::vector<std::string>& components) {
  std::string path = root;
  for (const std::string& component : components) {
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
  }
  return path;
}

// "X:", the drive's letter and a colon.
std::string drive_prefix(uint16_t drive) {
  // Needs a drive from 0 to 25; callers with an unchecked number take it modulo 26 first.
  return std::string(1, static_cast<char>('A' + drive)) + ":";
}

// Within the drive: the canonical form of path lies at or below real_root.
bool inside_root(const std::string& real_root, const std::string& path) {
  // realpath follows the links in the path and fails when the target doesn't exist, so a dangling
  // link counts as outside.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return false;
  std::string_view r(real.get());
  if (r == real_root) return true;
  // The root "/" already ends in the slash that the test below looks for after the prefix, so it
  // needs its own case.
  if (real_root == "/") return true;
  // A common prefix is not enough: with the root "/srv/c", the path "/srv/cd" must be refused, and
  // the slash after the prefix decides it.
  return r.size() > real_root.size() && r.substr(0, real_root.size()) == real_root &&
         r[real_root.size()] == '/';
}

// Finds the entry of directory dir that the DOS name matches: an exact match
// first, else the first case-insensitive one (in host name order, so that the
// choice never depends on the directory's order).
bool find_entry(const std::string& dir, std::string_view dos_name, std::string& host_name) {
  // Lets the directory be closed on each way out, the early return included.
  struct Closer {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  std::unique_ptr<DIR, Closer> d(opendir(dir.c_str()));
  if (!d) return false;
  bool found = false;
  std::string best;
  while (dirent* entry = readdir(d.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string as_dos;
    // An entry whose name has no code page 437 form can't be named from DOS, so it is passed over.
    if (!dos::host_to_dos_name(name, as_dos)) continue;
    // An exact match ends the search even when a case-insensitive candidate has been noted.
    if (as_dos == dos_name) {
      host_name = std::string(name);
      return true;
    }
    // Keeps the lowest name in byte order: for "readme", "README" wins over "Readme" because 'E'
    // sorts before 'e'.
    if (dos::iequal(as_dos, dos_name) && (!found || name < best)) {
      best = std::string(name);
      found = true;
    }
  }
  if (found) host_name = best;
  return found;
}

}  // namespace

namespace dos {

// Changes only a to z, whatever the locale, so code page 437 letters above 127 keep their case.
char upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// Fails as a whole if one character is malformed or has no code; dos_name may then hold the part
// already converted.
bool host_to_dos_name(std::string_view host_name, std::string& dos_name) {
  dos_name.clear();
  size_t pos = 0;
  while (pos < host_name.size()) {
    char32_t ch;
    if (!next_utf8(host_name, pos, ch)) return false;
    // U+2302 is the glyph of code 127 and is matched by hand. The test below catches both the -1
    // for no match and control codes.
    int code = ch == 0x2302 ? 127 : unicode_to_cp437(ch);
    if (code < 32) return false;
    dos_name += static_cast<char>(code);
  }
  return true;
}

// Codes from 127 up become their Unicode glyphs in UTF-8; the rest is copied as it is.
std::string dos_to_host_name(std::string_view dos_name) {
  std::string out;
  for (char c : dos_name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 127) {
      out += c;
    } else {
      append_utf8(out, cp437_to_unicode(b));
    }
  }
  return out;
}

// Each component brings its own leading backslash, so "qav" and "Levels" give "\QAV\LEVELS" with
// none at the end. A name that can't be converted shows as a single "?".
std::string dos_display(const std::vector<std::string>& components) {
  if (components.empty()) return "\\";
  std::string out;
  for (const std::string& c : components) {
    std::string as_dos;
    if (!host_to_dos_name(c, as_dos)) as_dos.assign(1, '?');
    out += '\\';
    out += upper(as_dos);
  }
  return out;
}

// The range test comes first because the number indexes the array.
bool drive_mapped(uint16_t drive) { return drive < 26 && !state().drives[drive].root.empty(); }

std::string current_host_directory(uint16_t drive) {
  if (!drive_mapped(drive)) return {};
  const Drive& d = state().drives[drive];
  return join_host(d.root, d.cwd);
}

std::string drive_directory(uint16_t drive) {
  if (!drive_mapped(drive)) return {};
  return drive_prefix(drive) + dos_display(state().drives[drive].cwd);
}

// Walks the path from the drive's root or current directory and looks each name up on the host.
// Creates nothing itself. After false only the return value counts, since out may be partly
// filled.
bool resolve(std::string_view path, Want want, Resolved& out, bool* trailing_separator) {
  DosState& s = state();
  out = Resolved{};
  if (trailing_separator) *trailing_separator = false;
  // Host calls stop at a zero byte and would act on a shorter name than the one checked here.
  if (path.find('\0') != std::string_view::npos) return false;
  uint16_t drive = s.current;
  if (path.size() >= 2 && path[1] == ':') {
    char letter = upper(path[0]);
    if (letter < 'A' || letter > 'Z') return false;
    drive = static_cast<uint16_t>(letter - 'A');
    path.remove_prefix(2);
  }
  if (!drive_mapped(drive)) return false;
  const Drive& d = s.drives[drive];
  out.drive = drive;

  std::vector<std::string> parts;
  // A path without a leading separator starts from that drive's own current directory, so "D:SAVE"
  // depends on D's directory even while C is current.
  if (path.empty() || !is_separator(path.front())) parts = d.cwd;
  // Split into DOS components; repeated separators count as one.
  std::vector<std::string_view> names;
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && is_separator(path[pos])) ++pos;
    size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > pos) names.push_back(path.substr(pos, end - pos));
    pos = end;
  }
  if (!path.empty() && is_separator(path.back()) && trailing_separator) *trailing_separator = true;

  // These hold when no name follows, as for "\" or "D:". They also stay right after "." and "..",
  // because a name before the last must be a directory.
  out.exists = true;
  out.is_directory = true;  // the starting directory
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view name = names[i];
    // DOS pads names with blanks: trailing blanks are not part of a name.
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    bool last = i + 1 == names.size();
    if (name == ".") continue;
    if (name == "..") {
      // At the root there is nothing to remove, so ".." stays there.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (component_refused(name)) return false;
    std::string dir = join_host(d.root, parts);
    std::string host_name;
    if (find_entry(dir, name, host_name)) {
      std::string entry = dir + (dir.back() == '/' ? "" : "/") + host_name;
      struct stat st;
      // lstat looks at the entry itself, which is how a link is noticed; the stat further down
      // then replaces st with the link's target, so the directory tests apply to that.
      if (lstat(entry.c_str(), &st) != 0) return false;
      if (S_ISLNK(st.st_mode)) {
        // A link is followed only while it stays on the drive; a dangling
        // one is refused too, or creating through it would escape.
        if (!inside_root(d.real_root, entry)) return false;
        if (stat(entry.c_str(), &st) != 0) return false;
      }
      // Keeps the link's own name, so a later ".." returns to the directory that holds the link
      // and not to the parent of its target.
      parts.push_back(host_name);
      if (!last && !S_ISDIR(st.st_mode)) return false;
      out.is_directory = S_ISDIR(st.st_mode);
    } else {
      // Only the last name may be missing, so missing parent directories are never accepted.
      if (!last || want != Want::may_create) return false;
      parts.push_back(dos_to_host_name(upper(name)));
      out.exists = false;
      out.is_directory = false;
    }
  }
  out.components = std::move(parts);
  out.host_path = join_host(d.root, out.components);
  return true;
}

// Looks at the owner's write bit alone. A file that can't be examined counts as not read-only.
bool host_read_only(const std::string& host_path) {
  struct stat st;
  if (stat(host_path.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IWUSR) == 0;
}

// Call once per operation, with its specific kind, since it counts even when no fault is set. With
// remove and 2 set, the first delete passes, the second fails, and the third passes because n is
// back at 0.
bool fault_hits(FileOp op) {
  FaultState& f = faults();
  int& own = f.counts[static_cast<size_t>(op)];
  int& all = f.counts[static_cast<size_t>(FileOp::any)];
  ++own;
  ++all;
  if (f.n == 0) return false;
  bool hit = (f.op == FileOp::any) ? all == f.n : (f.op == op && own == f.n);
  if (hit) f.n = 0;  // one failure per setting
  return hit;
}

const Environment& initial_environment() { return state().environment; }
const DosConfig& config() { return state().config; }

// Tries the name as given first, then the directories of path in order; the first file found wins.
// A name that holds a drive or directory is never looked for along the path.
bool search_path(std::string_view name, std::string_view path, std::string& full_name,
                 Resolved* found) {
  if (name.empty()) return false;
  auto try_name = [&](std::string_view dos_name) {
    Resolved r;
    // Directories don't count as a find, and a path that leads to the root has no components to
    // name.
    if (!resolve(dos_name, Want::existing, r) || r.is_directory || r.components.empty())
      return false;
    full_name = drive_prefix(r.drive) + dos_display(r.components);
    if (found) *found = r;
    return true;
  };
  bool has_place = name.find_first_of("\\/:") != std::string_view::npos;
  if (try_name(name)) return true;
  if (has_place) return false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(';', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(pos, end - pos);
    while (!dir.empty() && dir.front() == ' ') dir.remove_prefix(1);
    while (!dir.empty() && dir.back() == ' ') dir.remove_suffix(1);
    if (!dir.empty()) {
      std::string candidate(dir);
      // After "C:" no backslash is added, because that would turn the drive's current directory
      // into its root.
      if (!is_separator(candidate.back()) && candidate.back() != ':') candidate += '\\';
      candidate += name;
      if (try_name(candidate)) return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace dos

// Clearing the counters makes n count from this call on; an n of 0 or less removes the fault.
void set_file_fault(FileOp op, int n) {
  FaultState& f = faults();
  f.counts.fill(0);
  f.op = op;
  f.n = n < 0 ? 0 : n;
}

int file_operation_count(FileOp op) { return faults().counts[static_cast<size_t>(op)]; }

void configure_dos(const DosConfig& config) {
  DosState& s = state();
  s.config = config;
  for (size_t i = 0; i < 26; ++i) {
    Drive& d = s.drives[i];
    // Starting from an empty Drive also puts its current directory back at the root.
    d = Drive{};
    d.root = config.drive_roots[i];
    while (d.root.size() > 1 && d.root.back() == '/') d.root.pop_back();
    if (d.root.empty()) continue;
    std::unique_ptr<char, decltype(&std::free)> real(realpath(d.root.c_str(), nullptr), &std::free);
    // A root that can't be resolved yet keeps its configured text for the link check.
    d.real_root = real ? std::string(real.get()) : d.root;
  }
  // Has to be set before the start directory is resolved, since that path carries no drive letter.
  s.current = config.start_drive;
  if (dos::drive_mapped(config.start_drive)) {
    dos::Resolved r;
    std::string start = config.start_directory;
    // The start directory counts from the root, so "QAV" is read as "\QAV". One that doesn't
    // resolve to a directory leaves the drive at its root.
    if (start.empty() || !is_separator(start.front())) start = "\\" + start;
    if (dos::resolve(start, dos::Want::existing, r) && r.is_directory)
      s.drives[config.start_drive].cwd = r.components;
  }
  // Rebuilt from empty, so repeated configuration doesn't pile up entries.
  s.environment.clear();
  switch (config.comspec) {
    case ComspecKind::built_in:
      s.environment.emplace_back("COMSPEC",
                                 drive_prefix(config.start_drive % 26) + "\\COMMAND.COM");
      break;
    case ComspecKind::host_program:
      s.environment.emplace_back("COMSPEC", config.comspec_program);
      break;
    case ComspecKind::unset:
      break;
  }
  if (!config.dos_path.empty()) s.environment.emplace_back("PATH", config.dos_path);
}

uint16_t current_drive() { return state().current; }

// An unmapped drive is ignored without a report; a caller finds out by asking current_drive.
void set_drive(uint16_t drive) {
  if (dos::drive_mapped(drive)) state().current = drive;
}

// Changes the directory of the drive named in the path but not the current drive: "D:\SAVE" while
// on C leaves C current.
int enter_directory(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  dos::Resolved r;
  if (!dos::resolve(path, dos::Want::existing, r) || !r.is_directory) return -1;
  state().drives[r.drive].cwd = r.components;
  return 0;
}

int create_directory(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  dos::Resolved r;
  // An existing name fails, whether file or directory, and so does the root.
  if (!dos::resolve(path, dos::Want::may_create, r) || r.exists || r.components.empty()) return -1;
  return mkdir(r.host_path.c_str(), 0777) == 0 ? 0 : -1;
}

void current_directory(char buffer[80]) {
  std::string text = dos::drive_directory(state().current);
  // An unmapped current drive still gets a root path, such as "C:\". Longer text is cut to 79
  // characters so that the terminator fits in the 80 bytes.
  if (text.empty()) text = drive_prefix(state().current % 26) + "\\";
  if (text.size() > 79) text.resize(79);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

bool find_on_path(const char* name, char* full_name, size_t size) {
  if (name == nullptr || full_name == nullptr) return false;
  std::string found;
  if (!dos::search_path(name, state().config.dos_path, found)) return false;
  // The terminator needs room too. When it doesn't fit, full_name is left untouched.
  if (found.size() + 1 > size) return false;
  std::memcpy(full_name, found.c_str(), found.size() + 1);
  return true;
}

int delete_file(const char* name) {
  if (name == nullptr) return -1;
  bool trailing = false;
  dos::Resolved r;
  if (!dos::resolve(name, dos::Want::existing, r, &trailing) || trailing || r.is_directory ||
      r.components.empty())
    return -1;
  // Needed because unlink goes by the directory's permissions, not the file's. It comes before the
  // fault check, so a refused delete isn't counted as an operation.
  if (dos::host_read_only(r.host_path)) return -1;
  if (dos::fault_hits(FileOp::remove)) return -1;
  return unlink(r.host_path.c_str()) == 0 ? 0 : -1;
}
