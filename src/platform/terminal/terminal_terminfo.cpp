// The terminal's description from the terminfo database (see terminal_terminfo.h).
//
// The compiled entry is read here, from the file the terminal library would
// read (the same directories in the same order) and with the library's checks
// of that file, which spares start-up the library's set-up (its copies of the
// entry, its checks of the terminal, its deep stack). The names of the
// capabilities and the expansion of parameters stay the library's. Whatever
// this reading does not cover goes to the library's own set-up instead, so the
// answers are always the library's: a quick-dump entry in the search path, an
// entry not found here (the library may know other sources), a generic or
// hard-copy type (which the library refuses), a command character with $CC
// set, and the screen size put into lines and cols.
#include "platform/terminal/terminal_terminfo.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/terminal_render.h"

// Last: its macros would rename words of the headers above.
#include <term.h>

namespace {

constexpr int LEGACY_MAGIC = 0432;     // numbers of 16 bits
constexpr int EXTENDED_MAGIC = 01036;  // numbers of 32 bits
constexpr int MAX_ENTRY_SIZE = 32768;
constexpr int MAX_LEGACY_ENTRY_SIZE = 4096;
constexpr int MAX_NAME_SIZE = 512;

// The library's own directories, after $TERMINFO, ~/.terminfo and
// $TERMINFO_DIRS; an empty item of $TERMINFO_DIRS stands for the last.
constexpr std::string_view SYSTEM_DIRECTORIES[] = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};
constexpr std::string_view DEFAULT_DIRECTORY = "/usr/share/terminfo";

// The entry as read here: each standard capability in the library's order.
struct Description {
  bool read_here = false;
  std::vector<signed char> flags;
  std::vector<int> numbers;
  std::string table;         // the string table
  std::vector<int> strings;  // offset of each string in table, or -1
};

Description description;

int16_t short_at(const unsigned char* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

// The entry's bytes, read the way the library reads them: a short read
// takes what there is.
struct Bytes {
  const unsigned char* data;
  int limit;
  int offset = 0;

  int read(int want, const unsigned char*& at) {
    at = data + offset;
    const int have = limit - offset;
    if (have <= 0) return 0;
    if (want > have) want = have;
    offset += want;
    return want;
  }
  bool read_all(int want, const unsigned char*& at) { return read(want, at) == want; }
  void to_even(int value) {
    const unsigned char* skipped = nullptr;
    if (value % 2 != 0) read(1, skipped);
  }
};

bool is_minus_one(const unsigned char* p) { return p[0] == 0377 && p[1] == 0377; }
bool is_minus_two(const unsigned char* p) { return p[0] == 0376 && p[1] == 0377; }

// The header of a compiled entry: its format and the sizes of its parts.
struct EntryHeader {
  bool wide = false;  // numbers of 32 bits
  int number_size = 2;
  int entry_limit = MAX_LEGACY_ENTRY_SIZE;
  int name_size = 0, bool_count = 0, num_count = 0, str_count = 0, str_size = 0;
};

bool read_header(Bytes& in, EntryHeader& h) {
  const unsigned char* header = nullptr;
  if (!in.read_all(12, header)) return false;
  const int magic = header[0] | header[1] << 8;
  if (magic != LEGACY_MAGIC && magic != EXTENDED_MAGIC) return false;
  h.wide = magic == EXTENDED_MAGIC;
  h.number_size = h.wide ? 4 : 2;
  h.entry_limit = h.wide ? MAX_ENTRY_SIZE : MAX_LEGACY_ENTRY_SIZE;
  h.name_size = short_at(header + 2);
  h.bool_count = short_at(header + 4);
  h.num_count = short_at(header + 6);
  h.str_count = short_at(header + 8);
  h.str_size = short_at(header + 10);
  return h.name_size >= 0 && h.bool_count >= 0 && h.num_count >= 0 && h.str_count >= 0 &&
         h.str_size >= 0 && h.bool_count <= BOOLCOUNT && h.num_count <= NUMCOUNT &&
         h.str_count <= STRCOUNT && h.str_count * 2 < h.entry_limit;
}

// The names, the flags and the numbers, each capability the entry leaves out
// absent (0, -1).
bool read_flags_and_numbers(Bytes& in, const EntryHeader& h, Description& d) {
  const unsigned char* at = nullptr;
  in.read(std::min(MAX_NAME_SIZE, h.name_size), at);
  if (in.read(h.bool_count, at) < h.bool_count) return false;
  d.flags.assign(BOOLCOUNT, 0);
  for (int i = 0; i < h.bool_count; ++i) d.flags[i] = static_cast<signed char>(at[i]);
  in.to_even(h.name_size + h.bool_count);

  if (!in.read_all(h.num_count * h.number_size, at)) return false;
  d.numbers.assign(NUMCOUNT, -1);
  for (int i = 0; i < h.num_count; ++i) {
    const unsigned char* p = at + i * h.number_size;
    d.numbers[i] = h.wide ? static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24)
                          : short_at(p);
  }
  return true;
}

// The string offsets and their table; an offset outside the table, or
// without its NUL there, is no string.
bool read_strings(Bytes& in, const EntryHeader& h, Description& d) {
  d.strings.assign(STRCOUNT, -1);
  d.table.clear();
  if (h.str_count > 0) {
    const unsigned char* offsets = nullptr;
    const unsigned char* table = nullptr;
    if (!in.read_all(h.str_count * 2, offsets) || !in.read_all(h.str_size, table)) return false;
    d.table.assign(reinterpret_cast<const char*>(table), static_cast<size_t>(h.str_size));
    for (int i = 0; i < h.str_count; ++i) {
      const unsigned char* p = offsets + 2 * i;
      if (is_minus_one(p) || is_minus_two(p)) continue;
      const int start = short_at(p);
      if (start < 0 || start >= h.str_size || d.table.find('\0', static_cast<size_t>(start)) == std::string::npos) continue;
      d.strings[i] = start;
    }
  }
  in.to_even(h.str_size);
  return true;
}

// The extended part, when there is one: checked as the library checks it,
// though its capabilities are not used.
bool extended_part_sound(Bytes& in, const EntryHeader& h) {
  const unsigned char* extended = nullptr;
  if (!in.read_all(10, extended)) return true;
  std::array<int, 5> counts{};
  bool any = false;
  for (int i = 0; i < 5; ++i) {
    counts[i] = short_at(extended + 2 * i);
    any = any || counts[i] > 0;
  }
  if (!any) return true;
  const int ext_bools = counts[0], ext_numbers = counts[1], ext_strings = counts[2];
  const int usage = counts[3], ext_limit = counts[4];
  if (ext_bools < 0 || ext_numbers < 0 || ext_strings < 0 || usage < 0 || ext_limit < 0) return false;
  const int names = ext_bools + ext_numbers + ext_strings;
  if (names >= h.entry_limit / 2 || usage >= h.entry_limit || ext_limit >= h.entry_limit) return false;
  const unsigned char* at = nullptr;
  if (ext_bools != 0 && in.read(ext_bools, at) != ext_bools) return false;
  in.to_even(ext_bools);
  if (ext_numbers != 0 && !in.read_all(ext_numbers * h.number_size, at)) return false;
  if (ext_strings + names >= h.entry_limit / 2) return false;
  if ((ext_strings != 0 || names != 0) && !in.read_all((ext_strings + names) * 2, at)) return false;
  if (ext_limit != 0 && in.read(ext_limit, at) != ext_limit) return false;
  return true;
}

// A compiled entry, with the checks the library makes (a garbled extended
// part makes the whole entry unusable, though its capabilities are not used).
bool parse_entry(const unsigned char* data, int limit, Description& d) {
  Bytes in{.data = data, .limit = limit};
  EntryHeader header;
  return read_header(in, header) && read_flags_and_numbers(in, header, d) &&
         read_strings(in, header, d) && extended_part_sound(in, header);
}

// The library reads $TERMINFO, $HOME and $TERMINFO_DIRS only for a program
// that runs with its own user's and group's rights.
bool environment_trusted() { return getuid() == geteuid() && getgid() == getegid(); }

// The directories to look in, in the library's order, each once (also when
// two names lead to the same directory), those that do not exist left out;
// false when the path holds something only the library can read.
bool search_directories(std::vector<std::string>& directories) {
  std::vector<struct stat> seen;
  bool only_the_library = false;
  auto consider = [&](std::string item) {
    if (item.empty()) item = DEFAULT_DIRECTORY;
    // A quick dump ("hex:", "b64:"), or text the library would reformat.
    if (item == "hex" || item == "b64" || item.find_first_of("\n\t") != std::string::npos) only_the_library = true;
    for (const std::string& earlier : directories)
      if (earlier == item) return;
    struct stat status {};
    if (stat(item.c_str(), &status) != 0 || !(S_ISDIR(status.st_mode) || (S_ISREG(status.st_mode) && status.st_size > 0))) {
      return;
    }
    for (const struct stat& other : seen)
      if (other.st_dev == status.st_dev && other.st_ino == status.st_ino) return;
    seen.push_back(status);
    directories.push_back(std::move(item));
  };
  auto consider_list = [&](std::string_view list) {
    if (list.empty()) return;
    for (size_t start = 0;;) {
      const size_t colon = list.find(':', start);
      consider(std::string(list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start)));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  };
  if (environment_trusted()) {
    if (const char* terminfo = std::getenv("TERMINFO")) consider_list(terminfo);
    if (const char* home = std::getenv("HOME")) consider_list(std::string(home) + "/.terminfo");
    if (const char* dirs = std::getenv("TERMINFO_DIRS")) consider_list(dirs);
  }
  for (std::string_view directory : SYSTEM_DIRECTORIES) consider(std::string(directory));
  consider(std::string(DEFAULT_DIRECTORY));
  return !only_the_library;
}

// The entry of term from the first directory that holds a usable one.
bool read_description(const char* term, Description& d) {
  const size_t name_length = std::strlen(term);
  if (name_length == 0 || name_length > MAX_NAME_SIZE || std::strcmp(term, ".") == 0 || std::strcmp(term, "..") == 0 ||
      std::strchr(term, '/') != nullptr || std::strchr(term, ':') != nullptr) {
    return false;
  }
  std::vector<std::string> directories;
  if (!search_directories(directories)) return false;
  for (const std::string& directory : directories) {
    if (directory.size() + name_length + 4 > PATH_MAX) return false;
    const std::string file = directory + "/" + term[0] + "/" + term;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // As much as the library reads (one byte past the largest entry), in a
    // buffer of the file's size: an entry is a few kilobytes.
    struct stat status {};
    const off_t most = MAX_ENTRY_SIZE + 1;
    const size_t size = fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<size_t>(std::min(status.st_size, most))
                                                                       : static_cast<size_t>(most);
    const std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
    int limit = 0;
    while (static_cast<size_t>(limit) < size) {
      const ssize_t n = read(fd, bytes.get() + limit, size - static_cast<size_t>(limit));
      if (n <= 0) break;
      limit += static_cast<int>(n);
    }
    close(fd);
    if (limit > 0 && parse_entry(bytes.get(), limit, d)) return true;
  }
  return false;
}

// The standard capabilities' names, from the library, found by a hash of
// the name: the program asks for some forty, and a scan of four hundred
// names for each would cost more than reading the entry.
enum class Kind : uint16_t { flag = 0, number = 1, string = 2 };

class NameIndex {
 public:
  // The capability's place in the entry, or -1.
  int find(Kind kind, const char* name) {
    if (!built_) build();
    for (size_t slot = hash(kind, name);; slot = (slot + 1) % slots_.size()) {
      const uint16_t entry = slots_[slot];
      if (entry == EMPTY_SLOT) return -1;
      const int index = entry & INDEX_MASK;
      if (static_cast<Kind>(entry >> KIND_SHIFT) == kind && std::strcmp(names(kind)[index], name) == 0) return index;
    }
  }

 private:
  static constexpr uint16_t EMPTY_SLOT = 0xFFFF;
  static constexpr int KIND_SHIFT = 12;
  static constexpr uint16_t INDEX_MASK = (1 << KIND_SHIFT) - 1;

  static NCURSES_CONST char* const* names(Kind kind) {
    return kind == Kind::flag ? boolnames : kind == Kind::number ? numnames : strnames;
  }
  static int count(Kind kind) { return kind == Kind::flag ? BOOLCOUNT : kind == Kind::number ? NUMCOUNT : STRCOUNT; }

  size_t hash(Kind kind, const char* name) const {
    uint64_t h = 0xcbf29ce484222325ULL ^ static_cast<uint64_t>(kind);
    for (; *name != '\0'; ++name) h = (h ^ static_cast<uint8_t>(*name)) * 0x100000001b3ULL;
    return static_cast<size_t>(h % slots_.size());
  }

  void build() {
    slots_.fill(EMPTY_SLOT);
    for (Kind kind : {Kind::flag, Kind::number, Kind::string}) {
      for (int i = 0; i < count(kind); ++i) {
        size_t slot = hash(kind, names(kind)[i]);
        while (slots_[slot] != EMPTY_SLOT) slot = (slot + 1) % slots_.size();
        slots_[slot] = static_cast<uint16_t>(static_cast<uint16_t>(kind) << KIND_SHIFT | i);
      }
    }
    built_ = true;
  }

  static_assert(BOOLCOUNT + NUMCOUNT + STRCOUNT < 1024 && STRCOUNT <= INDEX_MASK);
  std::array<uint16_t, 1024> slots_{};
  bool built_ = false;
};

NameIndex name_index;

bool flag_set(const Description& d, const char* name) {
  const int i = name_index.find(Kind::flag, name);
  return i >= 0 && d.flags[i] != 0;
}

const char* string_here(const Description& d, const char* name) {
  const int i = name_index.find(Kind::string, name);
  return i < 0 || d.strings[i] < 0 ? nullptr : d.table.c_str() + d.strings[i];
}

// What the library's set-up would change or refuse in the entry read here.
bool library_needed(const Description& d) {
  if (flag_set(d, "gn") || flag_set(d, "hc")) return true;
  const char* cc = std::getenv("CC");
  return string_here(d, "cmdch") != nullptr && cc != nullptr && std::strlen(cc) == 1;
}

const char* library_term = nullptr;
int library_fd = -1;
bool library_loaded = false;

bool load_through_library() {
  // A description loaded before goes: it is never asked again.
  if (cur_term != nullptr) del_curterm(cur_term);
  int status = 0;
  library_loaded = setupterm(library_term, library_fd, &status) == 0 && status == 1;
  return library_loaded;
}

// The capability's raw text, or null.
const char* raw_string(const char* name) {
  if (description.read_here) return string_here(description, name);
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return nullptr;
  return value;
}

}  // namespace

bool load_terminfo(const char* term, int fd) {
  library_term = term;
  library_fd = fd;
  description = Description{};
  if (read_description(term, description) && !library_needed(description)) {
    description.read_here = true;
    return true;
  }
  description = Description{};
  return load_through_library();
}

std::string terminfo_string(const char* name) {
  const char* value = raw_string(name);
  return value == nullptr ? std::string() : without_padding(value);
}

int terminfo_number(const char* name) {
  // The library's set-up puts the screen's size into these two.
  if (description.read_here && (std::strcmp(name, "lines") == 0 || std::strcmp(name, "cols") == 0)) {
    description.read_here = false;
    if (!load_through_library()) return -1;
  }
  int value = -1;
  if (description.read_here) {
    const int i = name_index.find(Kind::number, name);
    value = i < 0 ? -1 : description.numbers[i];
  } else {
    value = tigetnum(name);
  }
  return value < 0 ? -1 : value;
}

bool terminfo_flag(const char* name) {
  if (description.read_here) {
    const int i = name_index.find(Kind::flag, name);
    return i >= 0 && description.flags[i] > 0;
  }
  return tigetflag(name) > 0;
}

std::string terminfo_expand_text(const std::string& text, int first) {
  if (text.empty()) return {};
  const char* expanded = tiparm(text.c_str(), first);
  return expanded == nullptr ? std::string() : std::string(expanded);
}

std::string terminfo_expand_text(const std::string& text, int first, int second) {
  if (text.empty()) return {};
  const char* expanded = tiparm(text.c_str(), first, second);
  return expanded == nullptr ? std::string() : std::string(expanded);
}
