// Reading the terminal's description: what the program takes from an entry
// (absent and cancelled capabilities as none, numbers of both formats, strings
// without their padding) is the terminal library's answer, found along the
// library's search path, past a garbled entry, and not for a type the
// library refuses.
#include "platform/terminal/terminal_terminfo.h"

#include "platform/terminal/terminal_render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// Last: its macros would rename words of the headers above.
#include <term.h>

namespace {

namespace fs = std::filesystem;

// Looks name up in one of the terminal library's own name tables, so that the position matches the
// slot the compiled format uses. An unknown name marks the test as failed but does not stop it.
// The 0 returned then only keeps the caller's indexing in range.
int index_in(const char* name, NCURSES_CONST char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (std::string(names[i]) == name) return i;
  ADD_FAILURE() << "no capability " << name;
  return 0;
}

// A compiled entry: flags and numbers by name; a string by name, or an
// offset of its own (-1 absent, -2 cancelled, or one past the table).
struct Entry {
  bool wide = false;  // numbers of 32 bits
  std::map<std::string, int> flags;
  std::map<std::string, int> numbers;
  std::map<std::string, std::string> strings;
  std::map<std::string, int> string_offsets;
  std::string bytes_after;  // the extended part, raw
  std::optional<std::string> garbled;  // the whole file instead
};

// Appends the low 16 bits, low byte first. -1 becomes FF FF and -2 becomes FE FF, the format's
// marks for absent and cancelled. Higher bits are dropped, so a wide number takes a second call.
void put_short(std::string& out, int value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// Builds the file's bytes in the fixed order of the format: header, names, flags, numbers, string
// offsets, string table, extended part. Capabilities are found by position alone, so the order of
// these steps must not change.
std::string compiled(const std::string& name, const Entry& e) {
  if (e.garbled) return *e.garbled;
  // Each section reaches up to the highest capability used. With "am" at index 1 and "xenl" at
  // index 4, five flag bytes are written, and the unnamed ones between stay 0.
  int bool_count = 0, num_count = 0, str_count = 0;
  for (const auto& [cap, value] : e.flags) bool_count = std::max(bool_count, index_in(cap.c_str(), boolnames, BOOLCOUNT) + 1);
  for (const auto& [cap, value] : e.numbers) num_count = std::max(num_count, index_in(cap.c_str(), numnames, NUMCOUNT) + 1);
  for (const auto& [cap, value] : e.strings) str_count = std::max(str_count, index_in(cap.c_str(), strnames, STRCOUNT) + 1);
  for (const auto& [cap, value] : e.string_offsets)
    str_count = std::max(str_count, index_in(cap.c_str(), strnames, STRCOUNT) + 1);
  const std::string names = name + "|test entry";
  std::vector<int> offsets(static_cast<size_t>(str_count), -1);
  std::string table;
  for (const auto& [cap, value] : e.strings) {
    offsets[static_cast<size_t>(index_in(cap.c_str(), strnames, STRCOUNT))] = static_cast<int>(table.size());
    table += value;
    table += '\0';
  }
  // Runs after the real strings are placed, so an offset given by hand replaces the one computed
  // for the same name.
  for (const auto& [cap, value] : e.string_offsets)
    offsets[static_cast<size_t>(index_in(cap.c_str(), strnames, STRCOUNT))] = value;

  std::string out;
  // The magic number tells the reader how wide the numbers are: 01036 for 32 bits, 0432 for 16. It
  // must agree with the loop that writes them below.
  put_short(out, e.wide ? 01036 : 0432);
  put_short(out, static_cast<int>(names.size() + 1));
  put_short(out, bool_count);
  put_short(out, num_count);
  put_short(out, str_count);
  put_short(out, static_cast<int>(table.size()));
  out += names;
  out += '\0';
  std::string flags(static_cast<size_t>(bool_count), '\0');
  for (const auto& [cap, value] : e.flags) flags[static_cast<size_t>(index_in(cap.c_str(), boolnames, BOOLCOUNT))] = static_cast<char>(value);
  out += flags;
  // Numbers start on an even offset. For "qavtest0" with five flags, 12 header bytes, 20 of names
  // and 5 of flags make 37, so one zero byte follows.
  if (out.size() % 2 != 0) out += '\0';
  std::vector<int> numbers(static_cast<size_t>(num_count), -1);
  for (const auto& [cap, value] : e.numbers) numbers[static_cast<size_t>(index_in(cap.c_str(), numnames, NUMCOUNT))] = value;
  for (int value : numbers) {
    put_short(out, value);
    // The high half comes second. 16777216 is written as 00 00 and then 00 01.
    if (e.wide) put_short(out, value >> 16);
  }
  for (int offset : offsets) put_short(out, offset);
  out += table;
  // Everything before the table has an even length, so the table's own size decides whether a
  // filler byte is needed before the extended part.
  if (table.size() % 2 != 0) out += '\0';
  out += e.bytes_after;
  return out;
}

// The capabilities the program asks for.
const char* const flag_names[] = {"am", "bce", "xenl", "gn", "hc"};
const char* const number_names[] = {"colors", "it"};
const char* const string_names[] = {"cup", "clear", "setaf", "setab", "sgr0", "el", "smcup", "rmcup", "kmous", "rep", "hpa"};

// What one reader says about one terminal type. The values stay empty when loading failed, and
// otherwise follow the three name lists above in order, so both readers must walk the lists the
// same way.
struct Answers {
  bool loaded = false;
  std::vector<std::string> values;
  bool operator==(const Answers&) const = default;
};

std::string show(const Answers& a) {
  std::string text = a.loaded ? "loaded:" : "not loaded";
  for (const std::string& v : a.values) text += " [" + v + "]";
  return text;
}

// The terminfo_ calls take no handle: they answer from the entry load_terminfo read last, which is
// why tests can go on asking after this returns.
Answers ours(const char* term) {
  Answers a;
  a.loaded = load_terminfo(term, STDERR_FILENO);
  if (!a.loaded) return a;
  for (const char* name : flag_names) a.values.push_back(terminfo_flag(name) ? "true" : "false");
  for (const char* name : number_names) a.values.push_back(std::to_string(terminfo_number(name)));
  for (const char* name : string_names) a.values.push_back(terminfo_string(name));
  return a;
}

// The library asked directly, in a description of its own: the one the
// program loaded stays the current one.
Answers the_library(const char* term) {
  Answers a;
  TERMINAL* const kept = set_curterm(nullptr);
  struct Restore {
    TERMINAL* kept;
    ~Restore() {
      if (cur_term != nullptr && cur_term != kept) del_curterm(cur_term);
      set_curterm(kept);
    }
  } restore{kept};
  int status = 0;
  a.loaded = setupterm(term, STDERR_FILENO, &status) == 0 && status == 1;
  if (!a.loaded) return a;
  for (const char* name : flag_names) a.values.push_back(tigetflag(name) > 0 ? "true" : "false");
  for (const char* name : number_names) a.values.push_back(std::to_string(std::max(-1, tigetnum(name))));
  for (const char* name : string_names) {
    const char* value = tigetstr(name);
    a.values.push_back(value == nullptr || value == reinterpret_cast<const char*>(-1) ? "" : without_padding(value));
  }
  return a;
}

class TerminfoTest : public testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The terminal library keeps the list of its database directories, and
    // makes it again, the old one lost, whenever $TERMINFO and the like
    // change, as these tests change them; a program sets them once.
    __lsan_disable();
#endif
    root_ = fs::temp_directory_path() / ("qav-terminfo-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* name : {"TERMINFO", "TERMINFO_DIRS", "HOME", "CC"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::remove_all(root_);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  // Writes the entry of name into directory (below the test's root).
  void write(const std::string& directory, const std::string& name, const Entry& e) {
    const fs::path dir = root_ / directory / name.substr(0, 1);
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << compiled(name, e);
  }
  std::string path(const std::string& directory) const { return (root_ / directory).string(); }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

Entry garbled(std::string bytes) {
  Entry e;
  e.garbled = std::move(bytes);
  return e;
}

// A small working entry. The colour count is the caller's, so a test can tell from it which entry
// was read; "clear" carries a padding marker on purpose.
Entry usable(int colours) {
  Entry e;
  e.flags = {{"am", 1}, {"xenl", 1}};
  e.numbers = {{"colors", colours}, {"it", 8}};
  e.strings = {{"cup", "\033[%i%p1%d;%p2%dH"}, {"clear", "\033[H\033[2J$<50>"}, {"setaf", "\033[3%p1%dm"},
               {"sgr0", "\033[m"}};
  return e;
}

TEST_F(TerminfoTest, EntriesGiveTheLibrarysAnswers) {
  struct Case {
    const char* what;
    Entry entry;
  };
  Entry wide = usable(16777216);
  wide.wide = true;
  Entry missing = usable(8);
  // Offset 7 points inside the first string of the table, "clear", right at its "$<50>". As that
  // is only padding, "kmous" comes out empty.
  missing.string_offsets = {{"el", -1}, {"smcup", -2}, {"rmcup", 60000}, {"kmous", 7}};
  missing.numbers["it"] = -2;
  missing.flags["bce"] = -2;
  Entry extended = usable(256);
  // An extended part of one flag (named "AX"), as a compiler writes it.
  extended.wide = true;
  extended.bytes_after = std::string("\1\0\0\0\0\0\2\0\3\0\1\0\0\0\0\0AX\0", 19);
  Entry bad_extended = usable(256);
  // Just the first ten bytes of the part above, so what they announce never follows.
  bad_extended.bytes_after = std::string("\1\0\0\0\0\0\2\0\3\0", 10);  // cut short
  Entry big = usable(8);
  big.numbers["colors"] = 40000;  // above 32767 in 16 bits
  const Case cases[] = {
      {"numbers of 16 bits", usable(8)},
      {"numbers of 32 bits", wide},
      {"absent, cancelled and broken capabilities", missing},
      {"an extended part", extended},
      {"a garbled extended part", bad_extended},
      {"a number past 16 bits' sign", big},
      {"a generic type", [] { Entry e = usable(8); e.flags["gn"] = 1; return e; }()},
      {"a hard-copy type", [] { Entry e = usable(8); e.flags["hc"] = 1; return e; }()},
      {"no magic", garbled(std::string("\032\002\0\0\0\0\0\0\0\0\0\0", 12))},
      {"a cut header", garbled(std::string("\032\001\3\0", 4))},
      {"too many flags", garbled(std::string("\032\001\2\0\377\1\0\0\0\0\0\0a\0", 14) + std::string(600, '\1'))},
  };
  setenv("TERMINFO", path("db").c_str(), 1);
  // The names follow the order of the cases. The checks at the end rely on qavtest0 being the
  // 16-bit entry and qavtest1 the 32-bit one, so new cases go after these two.
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "qavtest" + std::to_string(n++);
    write("db", name, c.entry);
    EXPECT_EQ(show(ours(name.c_str())), show(the_library(name.c_str()))) << c.what;
  }
  // The padding marker goes, as the program has always read strings.
  ASSERT_TRUE(load_terminfo("qavtest0", STDERR_FILENO));
  EXPECT_EQ(terminfo_string("clear"), "\033[H\033[2J");
  EXPECT_EQ(terminfo_number("colors"), 8);
  ASSERT_TRUE(load_terminfo("qavtest1", STDERR_FILENO));
  EXPECT_EQ(terminfo_number("colors"), 16777216);
}

TEST_F(TerminfoTest, TheLibrarysSearchOrder) {
  // $TERMINFO, then ~/.terminfo, then each of $TERMINFO_DIRS (an empty item
  // is the system's directory): the first usable entry wins; a garbled one
  // is passed over.
  const std::string name = "qavsearch";
  write("env", name, usable(1));
  write("home/.terminfo", name, usable(2));
  write("dirs1", name, usable(3));
  write("dirs2", name, usable(4));
  setenv("TERMINFO", path("env").c_str(), 1);
  setenv("TERMINFO_DIRS", (path("dirs1") + "::" + path("dirs2")).c_str(), 1);
  struct Step {
    const char* remove;  // the directory whose entry goes before the look-up
    int colours;
  };
  // Steps add up: each spoils one more directory, so the colour count names the next one in line.
  // After "dirs2" no usable entry is left, and -2 only marks that loading must fail.
  const Step steps[] = {{nullptr, 1}, {"env", 2}, {"home/.terminfo", 3}, {"dirs1", 4}, {"dirs2", -2}};
  for (const Step& step : steps) {
    if (step.remove != nullptr) {
      // Garbled rather than gone: the search goes on past it.
      write(step.remove, name, garbled("not an entry"));
    }
    const Answers a = ours(name.c_str());
    EXPECT_EQ(show(a), show(the_library(name.c_str()))) << (step.remove ? step.remove : "all there");
    if (step.colours > 0) {
      ASSERT_TRUE(a.loaded);
      EXPECT_EQ(terminfo_number("colors"), step.colours) << (step.remove ? step.remove : "all there");
    } else {
      EXPECT_FALSE(a.loaded);
    }
  }
  // Names the library does not look up.
  for (const char* term : {"", ".", "..", "x/qavsearch", "qav:search"}) EXPECT_FALSE(load_terminfo(term, STDERR_FILENO)) << term;
}

TEST_F(TerminfoTest, ACommandCharacterIsTheLibrarys) {
  Entry e = usable(8);
  // "cmdch" names the character that $CC replaces throughout the entry's strings. With escape as
  // that character and CC set to "#", the library turns "\033[m" into "#[m", and ours must agree.
  e.strings["cmdch"] = "\033";
  setenv("TERMINFO", path("db").c_str(), 1);
  write("db", "qavcmdch", e);
  setenv("CC", "#", 1);
  EXPECT_EQ(show(ours("qavcmdch")), show(the_library("qavcmdch")));
}

}  // namespace
