// The built-in command processor's line handling: redirection, the command
// word and its arguments, %VAR% and %n expansion, and the internal commands,
// over arbitrary text. The first byte's low bit picks the mode: one command
// line through run_command (redirection and COPY may create files), or a
// batch file's text run line by line (without redirection, so that no batch
// file can be made and called over and over). After each run nothing exists
// outside the drives, no temporary file of a copy is left behind, and two
// files that one DOS name would name are both as they were.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/dos/dos.h"

namespace {

std::string text;
bool batch_mode = false;


int body() {
  if (batch_mode) {
    dos::run_batch_text(text, "FUZZ.BAT one two");
  } else {
    run_command(text.c_str());
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TestMachine& m = fuzz::machine();
  reset_all_subsystems();
  fuzz::empty_drive('C');
  fuzz::empty_drive('D');
  m.write_file('C', "AUTOEXEC.BAT", "@ECHO OFF\r\nPATH C:\\DOS\r\n");
  m.write_file('C', "SRC.TXT", "hello\r\n");
  m.write_file('C', "QAV/RUNQAV.TXT", "menu\r\n");
  m.write_file('D', "README", "d\r\n");
  m.write_file('C', "TWIN.TXT", "upper\r\n");
  m.write_file('C', "twin.txt", "lower\r\n");
  set_drive(2);
  enter_directory("C:\\");

  batch_mode = (data[0] & 1) != 0;
  text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (batch_mode) {
    if (text.find('>') != std::string::npos) return 0;
  } else {
    text = text.substr(0, text.find('\0'));
  }
  m.keys("   ");  // for PAUSE
  m.run(body);
  while (m.script_left() > 0) {
    m.run(+[] {
      for (;;) wait_key();
      return 0;
    });
  }
  // COPY writes beside the destination and renames over it: whatever
  // failed, no temporary file stays behind (unless the input named one).
  std::string folded = text;
  for (char& c : folded) c = dos::upper(c);
  for (char letter : {'C', 'D'}) {
    if (folded.find("~QAV") != std::string::npos) break;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m.drive(letter), ec)) {
      if (dos::is_temporary_name(entry.path().filename().string())) {
        std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
        std::abort();
      }
    }
  }
  // The twins are never written: a name they both answer to is ambiguous.
  FUZZ_CHECK(m.read_file('C', "TWIN.TXT") == "upper\r\n");
  FUZZ_CHECK(m.read_file('C', "twin.txt") == "lower\r\n");
  reset_all_subsystems();
  fuzz::expect_nothing_outside_drives();
  set_drive(2);
  enter_directory("C:\\");
  return 0;
}
