// AUTOEXEC.BAT rewriting over arbitrary file contents: the first input byte
// picks the answers (placement, the start-up question at a DR DOS end marker
// and at the end) and the home directory; the rest is AUTOEXEC.BAT.
//
// After each run: AUTOEXEC.OLD, if there is one, holds the input byte for
// byte, and no temporary file of the program's is left; after a restart, AUTOEXEC.BAT holds every line that is not a PATH or QAVPATH line
// unchanged and in order, each PATH line as it was or grown at its end by
// the home directory, each QAVPATH line replaced, and at most one added line
// of each kind.
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* HOMES[][2] = {
    {"C:", "\\QAV"}, {"C:", "\\"}, {"D:", "\\MENU\\QAV"}, {"C:", "\\Q;A"}};

// Lines as a text-mode reader sees them: CR dropped, Ctrl-Z ends the file, a
// last line without a line break still counts.
std::vector<std::string> text_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (char c : bytes) {
    if (c == 26) break;
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
      continue;
    }
    line += c;
    open = true;
  }
  if (open) lines.push_back(line);
  return lines;
}

std::string dos_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

bool begins_with(std::string_view line, std::string_view literal) {
  if (line.size() < literal.size()) return false;
  for (size_t i = 0; i < literal.size(); ++i) {
    auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (fold(line[i]) != fold(literal[i])) return false;
  }
  return true;
}

bool is_path(std::string_view l) { return begins_with(l, "PATH") || begins_with(l, "set PATH"); }
bool is_qavpath(std::string_view l) {
  return begins_with(l, "QAVPATH") || begins_with(l, "set QAVPATH");
}

struct Kept {
  std::vector<std::string> in;
  std::vector<std::string> out;
  std::string home;
};

// What an input line may have become.
bool matches(const std::string& in, const std::string& out, const std::string& home) {
  if (is_path(in)) {
    if (out == in) return true;
    const std::string grown = (!in.empty() && in.back() == ';') ? in + home : in + ";" + home;
    return out == grown;
  }
  if (is_qavpath(in)) return out == "SET QAVPATH=" + home;
  return out == in;
}

void check_rewrite(const Kept& k) {
  const std::string added_path = "PATH=" + k.home;
  const std::string added_qavpath = "SET QAVPATH=" + k.home;
  int path_added = 0, qavpath_added = 0, runqav_added = 0, empty_added = 0;
  size_t j = 0;
  auto take_addition = [&](const std::string& line) {
    if (line.empty()) return ++empty_added <= 4;
    if (line == added_path) return ++path_added <= 1;
    if (line == added_qavpath) return ++qavpath_added <= 1;
    if (line == "RUNQAV") return ++runqav_added <= 1;
    return false;
  };
  for (const std::string& line : k.in) {
    while (j < k.out.size() && !matches(line, k.out[j], k.home)) {
      FUZZ_CHECK(take_addition(k.out[j]));
      ++j;
    }
    FUZZ_CHECK(j < k.out.size());  // the input line is in the new file
    ++j;
  }
  for (; j < k.out.size(); ++j) FUZZ_CHECK(take_addition(k.out[j]));
}

const uint8_t* input_data;
size_t input_size;

int body() {
  reset_all_subsystems();
  const uint8_t choice = input_size > 0 ? input_data[0] : 0;
  const auto& home = HOMES[(choice >> 3) & 3];
  Installer installer;
  set_up_installer(installer);
  HomeDirectory home_directory;
  std::strcpy(home_directory.home_drive, home[0]);
  std::strcpy(home_directory.home_path, home[1]);
  std::strcpy(installer.drive_buffer, "C:");
  activate_window(installer.input_bar_window, installer.draw_flags);
  clear_text_window();
  update_autoexec(installer, home_directory);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestMachine& m = fuzz::machine();
  fuzz::empty_drive('C');
  fuzz::empty_drive('D');
  const std::string_view content(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                                 size > 0 ? size - 1 : 0);
  m.write_file('C', "AUTOEXEC.BAT", content);
  const uint8_t choice = size > 0 ? data[0] : 0;
  const auto& home = HOMES[(choice >> 3) & 3];

  // Consent, then the answers in the order the questions may come; a key
  // that a question does not take is passed over, and any key closes a notice.
  m.key('Y');
  m.key((choice & 1) ? 'T' : 'B');
  m.key((choice & 2) ? 'Y' : 'N');
  m.key(' ');
  m.key((choice & 4) ? 'Y' : 'N');
  m.keys("   ");

  input_data = data;
  input_size = size;
  const TestRunResult result = m.run(body);
  reset_all_subsystems();

  const std::vector<std::string> in = text_lines(content);
  if (m.file_exists('C', "AUTOEXEC.OLD")) {
    FUZZ_CHECK(m.read_file('C', "AUTOEXEC.OLD") == content);
  }
  for (const auto& entry : std::filesystem::directory_iterator(m.drive('C')))
    FUZZ_CHECK(entry.path().filename().string().rfind("~QAV", 0) != 0);
  const std::string now = m.read_file('C', "AUTOEXEC.BAT");
  if (result.restarted) {
    FUZZ_CHECK(m.file_exists('C', "AUTOEXEC.OLD"));
    std::vector<std::string> out = text_lines(now);
    FUZZ_CHECK(dos_text(out) == now);  // whole CR LF lines
    check_rewrite(Kept{in, out, std::string(home[0]) + home[1]});
  } else {
    // No restart, no change.
    FUZZ_CHECK(now == content);
  }
  while (m.script_left() > 0) {
    // Drop what the run did not take; the next input starts afresh.
    m.run(+[] {
      for (;;) wait_key();
      return 0;
    });
  }
  reset_all_subsystems();
  fuzz::expect_nothing_outside_drives();
  return 0;
}
