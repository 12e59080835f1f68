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
// signal's name, then the tail ("; " and the line, and the line break).
struct SignalSlot {
  std::array<char, SLOT_BYTES> head{};
  size_t head_length = 0;
  std::array<char, SLOT_BYTES> tail{};
  size_t tail_length = 0;
};

// The outcome's record, alive for the whole run.
struct Outcome {
  std::string program_name = "install";
  std::string line;
  std::array<SignalSlot, 2> slots;
  // The slot a signal handler reads.
  volatile std::sig_atomic_t ready = 0;
};

// At namespace scope, made before the program starts: a signal handler may
// read it at any moment from then on.
Outcome record;

Outcome& outcome() { return record; }

void copy_into(std::array<char, SLOT_BYTES>& to, size_t& length, const std::string& text) {
  length = std::min(text.size(), to.size());
  std::memcpy(to.data(), text.data(), length);
}

void make_signal_slot() {
  Outcome& o = outcome();
  SignalSlot& slot = o.slots[o.ready == 0 ? 1 : 0];
  copy_into(slot.head, slot.head_length, o.program_name + ": ended by ");
  std::string tail = o.line.empty() ? std::string() : "; " + o.line;
  // The line break stays even when the line is cut.
  if (tail.size() > SLOT_BYTES - 1) tail.resize(SLOT_BYTES - 1);
  copy_into(slot.tail, slot.tail_length, tail + "\n");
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

void say_outcome_after_signal(int signal_number) {
  const char* name = signal_number == SIGINT    ? "Ctrl-C (SIGINT)"
                     : signal_number == SIGTERM ? "SIGTERM"
                     : signal_number == SIGHUP  ? "SIGHUP (the terminal went away)"
                                                : "a signal";
  const SignalSlot& slot = outcome().slots[outcome().ready];
  write_all(slot.head.data(), slot.head_length);
  write_all(name, std::strlen(name));
  write_all(slot.tail.data(), slot.tail_length);
}
