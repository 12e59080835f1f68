// The test machine: the platform operations run headless for tests. Drives
// live in temporary directories; keys, clicks and the clock come from a
// script; restarts, tones and the command processor's output are recorded;
// the 80 x 25 screen can be read as pictures. A script that runs out while the
// program waits for input ends the run as a failure instead of hanging.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/machine_access.h"

// A new directory of a fresh name in the temporary directory, named
// prefix and six random letters; empty when none could be made. The caller
// removes it.
std::filesystem::path make_scratch_directory(const std::string& prefix);

struct TestRunResult {
  int status = 0;               // the entry's result, or the status it ended with
  bool restarted = false;       // restart_machine was called
  bool script_exhausted = false;  // the program waited for input after the script's end
  std::string outcome;          // the outcome line the program set last (set_outcome_line)
};

// Ending signals (SIGINT, SIGTERM, SIGHUP) handled as the terminal front
// end handles them: a change of an image under way is finished first, then
// the run ends with the outcome line on standard error and the status
// 128 + signal. For a child process that runs a whole installation.
void handle_ending_signals();

class TestMachine {
 public:
  // Maps drive C: to a fresh temporary directory, starts in its root, no mouse,
  // the clock at 10:00:00.00, the built-in command processor, empty DOS PATH.
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // --- Drives (set before run; each call reconfigures the DOS side) ---
  // The host root of a drive, creating a temporary directory for it first.
  std::filesystem::path drive(char letter);
  void unmap_drive(char letter);
  // Maps a drive to a FAT disk image (partition 0: its first FAT partition),
  // opened and locked as a run opens it. False, with error set, when the
  // image cannot be used.
  bool map_image(char letter, const std::filesystem::path& image, uint16_t partition,
                 std::string& error);
  // A DOS path such as "C:\QAV"; the directory is created when missing.
  void start_in(std::string_view dos_directory);
  void set_dos_path(std::string_view dos_path);
  // "" unsets COMSPEC; a host path runs that program; default built-in.
  void set_comspec(std::string_view host_program);
  // Writes a file below a drive's root (path with '/' or '\'), bytes as given.
  void write_file(char letter, std::string_view path, std::string_view bytes);
  std::string read_file(char letter, std::string_view path) const;
  bool file_exists(char letter, std::string_view path) const;

  // --- Mouse ---
  void set_mouse(bool present);
  // Whether the terminal would report clicks now (the driver asked for them).
  bool mouse_reporting() const;

  // --- Script (consumed in order while the program waits) ---
  void key(uint8_t code);                // an ordinary key
  void keys(std::string_view text);      // each byte as an ordinary key
  void extended(uint8_t scan_code);      // an extended key
  void click(int16_t column, int16_t row);  // left press and release at a screen cell
  void press(int16_t column, int16_t row);
  void release(int16_t column, int16_t row);
  void advance_ms(uint32_t milliseconds);   // the clock moves on
  // Runs action when the program, waiting, reaches it: what another program
  // does to the files while a question is on the screen.
  void meanwhile(std::function<void()> action);
  size_t script_left() const;

  // Runs entry on this machine and returns how it ended. Entry is any
  // callable without arguments; one that returns an int gives the status,
  // one that returns nothing counts as status 0.
  template <typename Entry>
  TestRunResult run(Entry&& entry) {
    return run_entry([&entry]() -> int {
      if constexpr (std::is_void_v<std::invoke_result_t<Entry&>>) {
        entry();
        return 0;
      } else {
        return entry();
      }
    });
  }

  // --- Records ---
  const std::vector<uint16_t>& tones() const;  // frequencies of tone_on, in order
  int bells() const;                            // terminal bells (BEL written, tones)
  const std::string& command_output() const;    // what the command processor printed
  uint32_t clock_ms() const;                    // the machine's time of day
  void set_clock_ms(uint32_t milliseconds);     // sets it (taken modulo one day)

  // --- Screen pictures ---
  // 25 lines of 80 characters each, code page 437 shown as UTF-8 glyphs.
  std::string screen_text() const;
  // One row (1-25) of screen_text, or the cells from column first to last.
  std::string row_text(int row, int first = 1, int last = 80) const;
  // 25 lines of 80 two-digit hexadecimal attributes, separated by blanks.
  std::string screen_attributes() const;
  uint8_t char_at(int column, int row) const;
  uint8_t attribute_at(int column, int row) const;

 private:
  TestRunResult run_entry(const std::function<int()>& entry);

  struct State;
  State* state_;
};
