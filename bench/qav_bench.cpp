// Helpers of bench/run that need the installer itself, run headless on the
// test machine:
//
//   qav_bench first-screen SAMPLE_DRIVE
//     The cells of the first screen (the drive prompt, with a mouse, started
//     in C:\QAV of a copy of SAMPLE_DRIVE) and the least number of bytes a
//     terminal needs to show them: every cell's UTF-8 bytes once, plus one
//     colour change per run of cells of equal colours (reading order), each
//     change the shortest SGR sequence that sets what changed (ESC [ 3x m,
//     ESC [ 4x m, or ESC [ 3x;4x m; 9x for the bright foregrounds).
//     Prints "cells BYTES", "colour_changes N", "colour_bytes BYTES" and
//     "lower_bound BYTES".
//
//   qav_bench autoexec MEGABYTES RUNS SAMPLE_DRIVE
//     A whole installation, answered by a script, on an AUTOEXEC.BAT of about
//     MEGABYTES generated lines; times the run of the AUTOEXEC.BAT step (the
//     rest of the run is the same few screens every time) and, for the least
//     work it can do, two copies of the same file with std::filesystem. Prints
//     one line per run: "rewrite SECONDS copy_twice SECONDS bytes N".
//
//   qav_bench streams MEGABYTES
//     Where the rewriting's time goes: the same generated file read once with
//     read_line (199 characters at most, as both passes read it), once with
//     read_bytes in 16 KiB blocks, and written once line by line with
//     write_bytes. Prints "read_line SECONDS read_blocks SECONDS
//     write_lines SECONDS".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "install/install.h"
#include "install/tests/subsystems.h"
#include "platform/cp437.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/test_machine.h"
#include "input/input.h"
#include "window/window.h"

namespace fs = std::filesystem;

namespace {

std::string read_host_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void copy_sample(TestMachine& machine, const fs::path& sample) {
  const fs::path root = machine.drive('C');
  fs::copy(sample, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

size_t utf8_length(uint32_t code_point) {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  if (code_point < 0x10000) return 3;
  return 4;
}

int sgr_length(int old_attribute, int new_attribute) {
  const int old_fg = old_attribute & 15, new_fg = new_attribute & 15;
  const int old_bg = (old_attribute >> 4) & 7, new_bg = (new_attribute >> 4) & 7;
  const bool fg = old_fg != new_fg, bg = old_bg != new_bg;
  if (fg && bg) return 8;   // ESC [ 3x ; 4x m
  if (fg || bg) return 5;   // ESC [ 3x m
  return 0;
}

int first_screen(const char* sample) {
  TestMachine machine;
  reset_all_subsystems();
  copy_sample(machine, sample);
  machine.start_in("C:\\QAV");
  machine.set_dos_path("C:\\;C:\\DOS");
  machine.set_mouse(true);
  const TestRunResult result = machine.run(installer_main);
  if (!result.script_exhausted) {
    std::fprintf(stderr, "qav_bench: the installer did not wait at its first screen\n");
    return 1;
  }
  size_t cell_bytes = 0, colour_bytes = 0, changes = 0;
  int attribute = 0x07;  // the terminal starts in its default colours, light grey on black
  for (int row = 1; row <= 25; ++row)
    for (int column = 1; column <= 80; ++column) {
      cell_bytes += utf8_length(cp437_to_unicode(machine.char_at(column, row)));
      const int now = machine.attribute_at(column, row) & 0x7F;
      // A bright foreground's 9x code is as long as a 3x one.
      const int length = sgr_length(attribute, now);
      if (length > 0) {
        ++changes;
        colour_bytes += static_cast<size_t>(length);
      }
      attribute = now;
    }
  std::printf("cells %zu\ncolour_changes %zu\ncolour_bytes %zu\nlower_bound %zu\n", cell_bytes,
              changes, colour_bytes, cell_bytes + colour_bytes);
  std::printf("%s", machine.screen_text().c_str());
  return 0;
}

// An AUTOEXEC.BAT of about the size given: an echo-off line, two PATH lines,
// then SET, REM and program lines, no IF or GOTO (no placement question).
std::string generated_autoexec(size_t bytes) {
  std::string text = "@ECHO OFF\r\nPATH C:\\DOS;C:\\WINDOWS\r\n";
  for (size_t n = 0; text.size() < bytes; ++n) {
    switch (n % 4) {
      case 0: text += "SET VAR" + std::to_string(n) + "=C:\\SOME\\DIRECTORY\\" + std::to_string(n) + "\r\n"; break;
      case 1: text += "REM A comment line of the kind AUTOEXEC.BAT files collect " + std::to_string(n) + "\r\n"; break;
      case 2: text += "LH C:\\UTIL\\TSR" + std::to_string(n % 100) + ".COM /X\r\n"; break;
      case 3: text += "set PATH=%PATH%;C:\\TOOLS" + std::to_string(n % 10) + "\r\n"; break;
    }
  }
  return text;
}

int autoexec(double megabytes, int runs, const char* sample) {
  const std::string content = generated_autoexec(static_cast<size_t>(megabytes * 1024 * 1024));
  for (int i = 0; i < runs; ++i) {
    TestMachine machine;
    reset_all_subsystems();
    copy_sample(machine, sample);
    const fs::path root = machine.drive('C');
    {
      std::ofstream out(root / "AUTOEXEC.BAT", std::ios::binary | std::ios::trunc);
      out << content;
    }
    machine.start_in("C:\\QAV");
    machine.set_dos_path("C:\\;C:\\DOS");
    // Drive, path, consent, no start-up line, the last box.
    machine.keys("\r\ry");
    machine.keys("n ");
    const auto start = std::chrono::steady_clock::now();
    const TestRunResult result = machine.run(installer_main);
    const auto end = std::chrono::steady_clock::now();
    if (!result.restarted || result.script_exhausted) {
      std::fprintf(stderr, "qav_bench: the scripted installation did not reach the restart\n");
      return 1;
    }
    const std::string written = read_host_file(root / "AUTOEXEC.BAT");
    if (written.size() <= content.size() || read_host_file(root / "AUTOEXEC.OLD") != content) {
      std::fprintf(stderr, "qav_bench: AUTOEXEC.BAT was not rewritten as expected\n");
      return 1;
    }

    // The least work: the same file copied twice (to the backup and back).
    const fs::path source = root / "COPY.SRC";
    {
      std::ofstream out(source, std::ios::binary | std::ios::trunc);
      out << content;
    }
    const auto copy_start = std::chrono::steady_clock::now();
    fs::copy_file(source, root / "COPY.1", fs::copy_options::overwrite_existing);
    fs::copy_file(source, root / "COPY.2", fs::copy_options::overwrite_existing);
    const auto copy_end = std::chrono::steady_clock::now();
    std::printf("rewrite %.6f copy_twice %.6f bytes %zu\n",
                std::chrono::duration<double>(end - start).count(),
                std::chrono::duration<double>(copy_end - copy_start).count(), content.size());
    std::fflush(stdout);
  }
  return 0;
}

std::string stream_content;
double stream_seconds[3];

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int stream_passes() {
  Stream* in = open_stream("C:\\FILE.TXT", "r");
  if (in == nullptr) return 1;
  char line[200];
  auto start = std::chrono::steady_clock::now();
  while (true) {
    const uint16_t count = read_line(199, line, in);
    if (count == 0 && stream_eof(in)) break;
  }
  stream_seconds[0] = seconds_since(start);
  rewind_stream(in);
  std::string block(16 * 1024, '\0');
  start = std::chrono::steady_clock::now();
  while (read_bytes(in, block.data(), block.size()) > 0) {
  }
  stream_seconds[1] = seconds_since(start);
  close_stream(in);

  Stream* out = open_stream("C:\\OUT.TXT", "w+t");
  if (out == nullptr) return 1;
  start = std::chrono::steady_clock::now();
  size_t from = 0;
  while (from < stream_content.size()) {
    size_t to = stream_content.find('\r', from);
    if (to == std::string::npos) to = stream_content.size();
    write_bytes(out, stream_content.data() + from, to - from);
    write_bytes(out, "\n", 1);
    from = to + 2;
  }
  close_stream(out);
  stream_seconds[2] = seconds_since(start);
  return 0;
}

int streams(double megabytes) {
  stream_content = generated_autoexec(static_cast<size_t>(megabytes * 1024 * 1024));
  TestMachine machine;
  reset_all_subsystems();
  {
    std::ofstream out(machine.drive('C') / "FILE.TXT", std::ios::binary | std::ios::trunc);
    out << stream_content;
  }
  const TestRunResult result = machine.run(stream_passes);
  if (result.status != 0) {
    std::fprintf(stderr, "qav_bench: the stream passes failed\n");
    return 1;
  }
  std::printf("read_line %.6f read_blocks %.6f write_lines %.6f\n", stream_seconds[0],
              stream_seconds[1], stream_seconds[2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "first-screen" && argc == 3) return first_screen(argv[2]);
  if (command == "streams" && argc == 3) return streams(std::atof(argv[2]));
  if (command == "autoexec" && argc == 5) return autoexec(std::atof(argv[2]), std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr,
               "usage: qav_bench first-screen SAMPLE_DRIVE\n"
               "       qav_bench autoexec MEGABYTES RUNS SAMPLE_DRIVE\n"
               "       qav_bench streams MEGABYTES\n");
  return 2;
}
