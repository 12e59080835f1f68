// The run's outcome line: kept as the program sets it, and said when the
// program ends. A signal handler may say it at any moment, so the bytes it
// writes are made ready whenever the line changes, in the slot the handler
// does not read, which then becomes the one it reads.
#include "platform/startup/outcome.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/startup/settings.h"

namespace {

// Enough for a line naming a few host paths; a longer one is cut there.
constexpr size_t SLOT_BYTES = 16 * 1024;

// What a signal handler writes: the head ("install: ended by "), the
// signal's name, then the tail ("; " and the line, and the line break). The
// head and the tail share one array, the tail right behind the head, so that
// a slot of short texts lies in one page. Without initializers: the one record
// lives in static storage, which starts as zeros, so no code at start-up
// touches the slots' 64 KB (a page fault a page).
struct SignalSlot {
  size_t head_length;
  size_t tail_length;
  std::array<char, 2 * SLOT_BYTES> bytes;

  const char* head() const { return bytes.data(); }
  const char* tail() const { return bytes.data() + head_length; }
};

// The outcome's record, alive for the whole run.
struct Outcome {
  std::string program_name = "install";
  std::string line;
  // The slot a signal handler reads (in front of the slots: on the page the
  // strings are on).
  volatile std::sig_atomic_t ready = 0;
  std::array<SignalSlot, 2> slots;
};

// At namespace scope, made before the program starts: a signal handler may
// read it at any moment from then on.
Outcome record;

Outcome& outcome() { return record; }

// Copies text, cut to SLOT_BYTES, to to; its length goes to length.
void copy_into(char* to, size_t& length, const std::string& text) {
  length = std::min(text.size(), SLOT_BYTES);
  std::memcpy(to, text.data(), length);
}

void make_signal_slot() {
  Outcome& o = outcome();
  SignalSlot& slot = o.slots[o.ready == 0 ? 1 : 0];
  copy_into(slot.bytes.data(), slot.head_length, o.program_name + ": ended by ");
  std::string tail = o.line.empty() ? std::string() : "; " + o.line;
  // The line break stays even when the line is cut.
  if (tail.size() > SLOT_BYTES - 1) tail.resize(SLOT_BYTES - 1);
  copy_into(slot.bytes.data() + slot.head_length, slot.tail_length, tail + "\n");
  o.ready = o.ready == 0 ? 1 : 0;
}

void write_all(const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDERR_FILENO, bytes, length);
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

void set_outcome_line(const char* line) {
  std::string text = line != nullptr ? line : "";
  make_one_line(text);
  outcome().line = std::move(text);
  make_signal_slot();
}

void set_outcome_program_name(std::string_view name) {
  outcome().program_name = std::string(name);
  make_signal_slot();
}

const std::string& outcome_program_name() { return outcome().program_name; }

const std::string& outcome_line() { return outcome().line; }

void say_outcome(std::string_view notice) {
  const Outcome& o = outcome();
  if (o.line.empty() && notice.empty()) return;
  std::string text = o.program_name + ": " + o.line;
  if (!o.line.empty() && !notice.empty()) text += ' ';
  text += notice;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The hang-up's number; on Windows a closed console window ends the run as a
// hang-up does, and takes its number.
#ifdef SIGHUP
constexpr int HANG_UP = SIGHUP;
#else
constexpr int HANG_UP = 1;
#endif

void say_outcome_after_signal(int signal_number) {
  const char* name = signal_number == SIGINT    ? "Ctrl-C (SIGINT)"
                     : signal_number == SIGTERM ? "SIGTERM"
                     : signal_number == HANG_UP ? "SIGHUP (the terminal went away)"
                                                : "a signal";
  const SignalSlot& slot = outcome().slots[outcome().ready];
  write_all(slot.head(), slot.head_length);
  write_all(name, std::strlen(name));
  write_all(slot.tail(), slot.tail_length);
}
