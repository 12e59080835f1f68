// The machine services that are not the console or the DOS file side: the
// host, the keyboard buffer, the mouse driver, the clock, the speaker, the
// interrupt vectors and the restart.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/machine.h"
#include "platform/platform.h"

namespace {

// The host used while none is set: shows nothing, never has input, reads the
// local clock and really sleeps.
class NoHost final : public Host {
 public:
  void present() override {}
  void poll_input() override {}
  void wait_input() override {
    // Nothing can ever arrive: waiting would hang the process for good.
    std::fputs("install: waiting for input with no terminal or test machine\n", stderr);
    std::abort();
  }
  bool mouse_available() override { return false; }
  void set_mouse_reporting(bool) override {}
  void bell() override {}
  uint32_t ms_since_midnight() override { return local_ms_since_midnight(); }
  void sleep_ms(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  void begin_command() override {}
  void end_command() override {}
  void command_output(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  void command_wait_key() override {}
  [[noreturn]] void end_program(int status, bool) override {
    std::fflush(stdout);
    std::exit(status);
  }
};

// The mouse driver's state. Mickeys per 8 pixels as the driver's default.
struct MouseDriver {
  bool active = false;
  bool reporting = false;
  uint16_t event_mask = 0;
  MouseHandler handler = nullptr;
  uint16_t horizontal_ratio = 8;
  uint16_t vertical_ratio = 16;
  int16_t last_column = 1;
  int16_t last_row = 1;
};

// The machine's state besides the console and the DOS side.
struct MachineState {
  std::unique_ptr<Host> host;    // the front end; null: the quiet host serves
  std::deque<uint8_t> keyboard;  // DOS key codes, oldest first
  std::array<CriticalErrorHandler, 256> vectors{};
  MouseDriver mouse;
  void (*before_showing)() = nullptr;
};

MachineState& state() {
  static MachineState s;
  return s;
}

// What the screen is about to show may report any file.
void before_showing() {
  if (state().before_showing != nullptr) state().before_showing();
}

// Terminal reports are wanted only while a handler listens.
void update_mouse_reporting() {
  const bool wanted = state().mouse.active && state().mouse.handler != nullptr && state().mouse.event_mask != 0;
  if (wanted == state().mouse.reporting) return;
  state().mouse.reporting = wanted;
  host().set_mouse_reporting(wanted);
}

}  // namespace

// ---------------------------------------------------------------------------
// The host

uint32_t local_ms_since_midnight() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now.tv_sec);
#else
  localtime_r(&now.tv_sec, &local);
#endif
  const uint32_t seconds =
      static_cast<uint32_t>((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec);
  return (seconds * 1000 + static_cast<uint32_t>(now.tv_nsec / 1'000'000)) % MS_PER_DAY;
}

Host& host() {
  static NoHost quiet;  // holds nothing: every instance is the same
  return state().host ? *state().host : static_cast<Host&>(quiet);
}

void set_host(std::unique_ptr<Host> new_host) { state().host = std::move(new_host); }

void set_before_showing(void (*hook)()) { state().before_showing = hook; }

// ---------------------------------------------------------------------------
// Keyboard

void push_key(uint8_t code) { state().keyboard.push_back(code); }

void push_extended_key(uint8_t scan_code) {
  state().keyboard.push_back(0);
  state().keyboard.push_back(scan_code);
}

bool keyboard_buffer_empty() { return state().keyboard.empty(); }
void clear_keyboard_buffer() { state().keyboard.clear(); }

bool key_ready() {
  host().poll_input();
  return !state().keyboard.empty();
}

uint8_t next_key() {
  if (state().keyboard.empty()) before_showing();
  while (state().keyboard.empty()) host().wait_input();
  const uint8_t code = state().keyboard.front();
  state().keyboard.pop_front();
  return code;
}

void wait_for_input() {
  before_showing();
  host().wait_input();
}

// ---------------------------------------------------------------------------
// Mouse driver

bool mouse_driver_active() { return state().mouse.active; }

void reset_mouse_driver() { state().mouse = MouseDriver{}; }

uint16_t mouse_detect() {
  const bool was_reporting = state().mouse.reporting;
  state().mouse = MouseDriver{};
  state().mouse.reporting = was_reporting;
  state().mouse.active = host().mouse_available();
  update_mouse_reporting();
  return state().mouse.active ? 0xFFFF : 0;
}

// A terminal draws its own pointer: there is nothing to show or hide.
void mouse_cursor_on() {}

void mouse_cursor_off() {}

void mouse_install_handler(uint16_t event_mask, MouseHandler handler) {
  state().mouse.event_mask = event_mask;
  state().mouse.handler = handler;
  update_mouse_reporting();
}

void mouse_speed(uint16_t horizontal, uint16_t vertical) {
  state().mouse.horizontal_ratio = horizontal;
  state().mouse.vertical_ratio = vertical;
}

void deliver_mouse_report(uint16_t conditions, uint16_t buttons, int16_t column, int16_t row) {
  if (!state().mouse.active) return;
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) return;
  // Motion since the last report, in mickeys at the current ratio (16-bit, as
  // the driver passes them: movement left or up wraps to large values).
  const auto horizontal = static_cast<uint16_t>((column - state().mouse.last_column) * 8 *
                                                state().mouse.horizontal_ratio / 8);
  const auto vertical =
      static_cast<uint16_t>((row - state().mouse.last_row) * 8 * state().mouse.vertical_ratio / 8);
  state().mouse.last_column = column;
  state().mouse.last_row = row;
  if (state().mouse.handler == nullptr || (conditions & state().mouse.event_mask) == 0) return;
  state().mouse.handler(conditions, buttons, static_cast<uint16_t>((column - 1) * 8),
                static_cast<uint16_t>((row - 1) * 8), horizontal, vertical);
}

// ---------------------------------------------------------------------------
// Clock, speaker, vectors, restart

DosTime time_of_day() {
  const uint32_t ms = host().ms_since_midnight() % MS_PER_DAY;
  DosTime time{};
  time.hours = static_cast<uint8_t>(ms / 3'600'000);
  time.minutes = static_cast<uint8_t>(ms / 60'000 % 60);
  time.seconds = static_cast<uint8_t>(ms / 1000 % 60);
  time.hundredths = static_cast<uint8_t>(ms / 10 % 100);
  return time;
}

uint32_t timer_ticks() {
  // The timer chip runs at 1193180 Hz and the BIOS counts every 65536th beat.
  const uint64_t ms = host().ms_since_midnight() % MS_PER_DAY;
  return static_cast<uint32_t>(ms * 1193180 / 65536 / 1000);
}

void wait_seconds(uint16_t count) {
  before_showing();
  host().sleep_ms(static_cast<uint32_t>(count) * 1000);
}

void delay_ms(uint16_t milliseconds) {
  before_showing();
  host().sleep_ms(milliseconds);
}

void tone_on(uint16_t frequency) {
  if (frequency < 19) return;
  host().tone(frequency);
}

void tone_off() {}

void install_vector(uint8_t vector, CriticalErrorHandler handler) { state().vectors[vector] = handler; }

CriticalErrorHandler installed_vector(uint8_t vector) { return state().vectors[vector]; }

void reset_machine() {
  reset_console();
  MachineState& s = state();
  s.keyboard.clear();
  s.vectors.fill(nullptr);
  s.mouse = MouseDriver{};
}
