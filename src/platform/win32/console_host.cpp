// The Windows console front end: the console shown in a screen buffer of
// the program's own, keys and clicks read from the console's input records.
//
// The user's screen buffer and the console's modes are kept at start and
// given back at the end, also when Ctrl-C or Ctrl-Break ends the program
// (status 130) or the console window is closed (129): the console's control
// handler restores them from its own thread before the process ends. While
// the program runs, processed input (Ctrl-C as a signal), line input, echo
// and quick-edit are off, window-size events and (with a mouse) mouse
// records on; Ctrl-C then comes as a key, and ends the run the same way.
//
// Cells are written with WriteConsoleOutputW: the changed rows and columns
// of a frame in one call, before the program waits. A window of 80 x 24
// shows 24 rows chosen as on a terminal; a smaller one shows a notice until
// it is resized.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/machine.h"
#include "platform/startup/outcome.h"
#include "platform/terminal/terminal_render.h"
#include "platform/cp437.h"
#include "platform/win32/console_input.h"
#include "platform/win32/processes.h"
#include "platform/win32/win_text.h"

#include <windows.h>

namespace {

// What the control handler needs to give the console back; set once the
// program's screen buffer is up.
struct SavedConsole {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE user_output = INVALID_HANDLE_VALUE;
  HANDLE program_output = INVALID_HANDLE_VALUE;
  DWORD input_mode = 0;
  DWORD output_mode = 0;
  std::atomic<bool> program_screen{false};  // the program's buffer is the active one
  std::atomic<bool> program_modes{false};   // the input has the program's modes
  std::atomic<bool> host_program{false};    // a QAV_COMSPEC program has the console
};
SavedConsole saved;

// The user's screen buffer and modes again; safe from the control handler's
// thread, and a second call does nothing more.
void restore_console_now() {
  if (saved.program_screen.exchange(false)) SetConsoleActiveScreenBuffer(saved.user_output);
  if (saved.program_modes.exchange(false)) {
    SetConsoleMode(saved.input, saved.input_mode);
    SetConsoleMode(saved.user_output, saved.output_mode);
  }
}

// The line the program says last (host paths among it) is UTF-8: the
// console reads its output as UTF-8 while the line is written, and has its
// own code page back at once after. The cells are written as UTF-16 and need
// no code page, so at no other moment is the console's code page changed,
// and an ending that runs no code of the program (a kill) leaves it as it
// was.
template <class Say>
void say_in_utf8(Say say) {
  std::fflush(nullptr);
  const UINT own = GetConsoleOutputCP();
  const bool switched = own != 0 && own != CP_UTF8 && SetConsoleOutputCP(CP_UTF8);
  say();
  std::fflush(nullptr);
  if (switched) SetConsoleOutputCP(own);
}

// Ends the run as an ending signal does on Linux: what it started and the
// files it made go, the console comes back.
[[noreturn]] void end_now(unsigned status) {
  const int signal_number = static_cast<int>(status) - 128;
  dos::end_run(signal_number);
  restore_console_now();
  say_in_utf8([&] { say_outcome_after_signal(signal_number); });
  ExitProcess(status);
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // While a QAV_COMSPEC program runs the key is its own, as the
      // terminal's interrupt key reaches only the program's group on Linux;
      // the installer goes on when it ends.
      if (saved.host_program) return TRUE;
      end_now(130);
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      end_now(129);
    default:
      return FALSE;
  }
}

// Whether the console passes clicks on: it reports a mouse, and it is not
// wine's console in a Unix terminal, which reports the buttons of a mouse
// but passes no click on (its window is a hidden one of its own; wine's
// console with a window, wineconsole, shows it). Elsewhere a hidden console
// window says nothing: Windows Terminal's is hidden and passes clicks.
bool console_passes_clicks() {
  DWORD buttons = 0;
  if (!GetNumberOfConsoleMouseButtons(&buttons) || buttons == 0) return false;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return true;
  const HWND window = GetConsoleWindow();
  if (window == nullptr) return false;
  // user32 only here, under wine: the program imports nothing but KERNEL32
  // and the C runtime.
  const HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) return true;
  using IsVisible = BOOL(WINAPI*)(HWND);
  const auto visible = reinterpret_cast<IsVisible>(reinterpret_cast<void*>(GetProcAddress(user32, "IsWindowVisible")));
  const bool shown = visible == nullptr || visible(window);
  FreeLibrary(user32);
  return shown;
}

constexpr DWORD CURSOR_SIZE = 25;  // percent of the cell: the console's usual underline

class ConsoleHost final : public Host {
 public:
  ConsoleHost(HANDLE output, bool mouse_available, std::string restart_command, DWORD program_mode)
      : output_(output),
        mouse_available_(mouse_available),
        restart_command_(std::move(restart_command)),
        program_mode_(program_mode) {
    update_size();
  }

  ~ConsoleHost() override { restore_console_now(); }

  void present() override {
    if (commanding_) return;
    wait_until_fits();
    const ScreenCells& cells = screen_cells();
    const int rows = rows_in_view(rows_);
    const bool visible = screen_cursor_visible();
    const int cursor_row = screen_cursor_row();
    view_top_ = rows < SCREEN_ROWS ? choose_view_top(cells, visible, cursor_row) : 0;
    view_rows_ = rows;
    std::vector<CHAR_INFO> frame(static_cast<size_t>(rows) * SCREEN_COLUMNS);
    for (int row = 0; row < rows; ++row)
      for (int column = 0; column < SCREEN_COLUMNS; ++column)
        frame[row * SCREEN_COLUMNS + column] = win32::console_cell(cells[(row + view_top_) * SCREEN_COLUMNS + column]);
    // The smallest rectangle that holds every changed cell, in one write.
    int top = rows, bottom = -1, left = SCREEN_COLUMNS, right = -1;
    const bool whole = shown_.size() != frame.size();
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < SCREEN_COLUMNS; ++column) {
        const size_t at = static_cast<size_t>(row) * SCREEN_COLUMNS + column;
        if (!whole && shown_[at].Char.UnicodeChar == frame[at].Char.UnicodeChar &&
            shown_[at].Attributes == frame[at].Attributes)
          continue;
        top = std::min(top, row);
        bottom = std::max(bottom, row);
        left = std::min(left, column);
        right = std::max(right, column);
      }
    }
    if (bottom >= 0) {
      SMALL_RECT region{static_cast<SHORT>(origin_.X + left), static_cast<SHORT>(origin_.Y + top),
                        static_cast<SHORT>(origin_.X + right), static_cast<SHORT>(origin_.Y + bottom)};
      WriteConsoleOutputW(output_, frame.data(), COORD{SCREEN_COLUMNS, static_cast<SHORT>(rows)},
                          COORD{static_cast<SHORT>(left), static_cast<SHORT>(top)}, &region);
    }
    shown_ = std::move(frame);
    const bool cursor_shown = visible && cursor_row - 1 - view_top_ >= 0 && cursor_row - 1 - view_top_ < rows;
    if (cursor_shown) {
      const COORD at{static_cast<SHORT>(origin_.X + screen_cursor_column() - 1),
                     static_cast<SHORT>(origin_.Y + cursor_row - 1 - view_top_)};
      if (!cursor_known_ || at.X != cursor_at_.X || at.Y != cursor_at_.Y) SetConsoleCursorPosition(output_, at);
      cursor_at_ = at;
    }
    if (!cursor_known_ || cursor_shown != cursor_visible_) {
      const CONSOLE_CURSOR_INFO info{CURSOR_SIZE, cursor_shown ? TRUE : FALSE};
      SetConsoleCursorInfo(output_, &info);
      cursor_visible_ = cursor_shown;
    }
    cursor_known_ = true;
  }

  void poll_input() override {
    if (commanding_) return;
    DWORD pending = 0;
    while (GetNumberOfConsoleInputEvents(saved.input, &pending) && pending > 0) {
      if (!read_records(pending)) break;
    }
  }

  void wait_input() override {
    if (!commanding_) present();
    // No timeout: only input (a key, a click, a resize) ends the wait.
    WaitForSingleObject(saved.input, INFINITE);
    DWORD pending = 0;
    if (GetNumberOfConsoleInputEvents(saved.input, &pending) && pending > 0) read_records(pending);
  }

  bool mouse_available() override { return mouse_available_; }

  void set_mouse_reporting(bool on) override { mouse_reporting_ = on; }

  void bell() override {
    DWORD written = 0;
    WriteConsoleW(commanding_ && !leave_pending_ ? saved.user_output : output_, L"\a", 1, &written, nullptr);
  }

  uint32_t ms_since_midnight() override { return local_ms_since_midnight(); }

  void sleep_ms(uint32_t milliseconds) override {
    present();
    Sleep(milliseconds);
  }

  void begin_command() override {
    commanding_ = true;
    // A host program writes to the console itself: the user's screen first.
    // The built-in processor's output comes through command_output, so the
    // screen is given back only when the command shows something.
    if (dos::config().comspec == ComspecKind::host_program) {
      give_screen_to_user();
      saved.host_program = true;
    } else {
      leave_pending_ = true;
    }
  }

  void end_command() override {
    if (!commanding_) return;
    std::fflush(stdout);
    saved.host_program = false;
    commanding_ = false;
    leave_pending_ = false;
    take_screen_back();
  }

  void command_output(std::string_view text) override {
    std::fflush(stdout);
    if (commanding_ && leave_pending_) {
      leave_pending_ = false;
      give_screen_to_user();
      // The processor's clear-screen sequence is a terminal's: the console
      // reads it as one while the processor speaks.
      SetConsoleMode(saved.user_output,
                     saved.output_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    // Code page 437 glyphs from 128 up; control bytes (line breaks, the
    // clear-screen sequence) as they are.
    std::wstring wide;
    wide.reserve(text.size());
    for (const char byte : text) {
      const auto code = static_cast<uint8_t>(byte);
      wide += code < 0x80 ? static_cast<wchar_t>(code) : static_cast<wchar_t>(cp437_to_unicode(code));
    }
    DWORD written = 0;
    WriteConsoleW(saved.user_output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  }

  void command_wait_key() override {
    std::fflush(stdout);
    if (commanding_ && leave_pending_) {
      leave_pending_ = false;
      give_screen_to_user();
    }
    // One key press; a modifier alone, a release or a click is none.
    for (;;) {
      INPUT_RECORD record;
      DWORD read = 0;
      if (!ReadConsoleInputW(saved.input, &record, 1, &read)) end_now(129);
      if (read == 0 || record.EventType != KEY_EVENT) continue;
      const std::vector<win32::DosKey> keys = win32::translate_key(record.Event.KeyEvent);
      if (keys.empty()) continue;
      if (keys.front().kind == win32::KeyKind::interrupt) end_now(130);
      return;
    }
  }

  [[noreturn]] void end_program(int status, bool restart) override {
    std::fflush(stdout);
    restore_console_now();
    if (restart) {
      bool failed = false;
      int restart_status = 0;
      if (!restart_command_.empty()) {
        restart_status = win32::run_through_cmd(restart_command_);
        failed = restart_status != 0;
      }
      say_in_utf8([&] { say_outcome(restart_notice(failed, restart_status)); });
      close_all_streams();
      _exit(0);
    }
    say_in_utf8([] { say_outcome({}); });
    std::exit(status);
  }

 private:
  void give_screen_to_user() {
    if (!saved.program_screen) return;
    saved.program_screen = false;
    SetConsoleActiveScreenBuffer(saved.user_output);
    // The command gets the console's own modes (Ctrl-C as a signal, echo).
    SetConsoleMode(saved.input, saved.input_mode);
    screen_given_ = true;
  }

  void take_screen_back() {
    if (!screen_given_) return;
    screen_given_ = false;
    SetConsoleMode(saved.user_output, saved.output_mode);
    SetConsoleMode(saved.input, program_mode_);
    SetConsoleActiveScreenBuffer(output_);
    saved.program_screen = true;
    update_size();
    shown_.clear();
    cursor_known_ = false;
  }

  // The window's size; the next frame draws everything.
  void update_size() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(output_, &info)) return;
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    // A buffer no larger than the window: no scroll bars, nothing beside the
    // frame to scroll to.
    if (info.dwSize.X != columns || info.dwSize.Y != rows) {
      if (SetConsoleScreenBufferSize(output_, COORD{static_cast<SHORT>(columns), static_cast<SHORT>(rows)}) &&
          GetConsoleScreenBufferInfo(output_, &info)) {
        columns = info.srWindow.Right - info.srWindow.Left + 1;
        rows = info.srWindow.Bottom - info.srWindow.Top + 1;
      }
    }
    origin_ = COORD{info.srWindow.Left, info.srWindow.Top};
    if (columns == columns_ && rows == rows_) return;
    columns_ = columns;
    rows_ = rows;
    shown_.clear();
    cursor_known_ = false;
  }

  // A window smaller than the console shows a notice until it is resized;
  // what is typed or clicked meanwhile is thrown away (Ctrl-C still ends
  // the program).
  void wait_until_fits() {
    while (!terminal_fits(columns_, rows_)) {
      std::vector<CHAR_INFO> notice(static_cast<size_t>(columns_) * rows_, CHAR_INFO{});
      for (CHAR_INFO& cell : notice) cell = win32::console_cell(Cell{});
      const std::vector<std::string> lines = size_notice(columns_, rows_);
      for (size_t i = 0; i < lines.size() && static_cast<int>(i) < rows_; ++i)
        for (size_t j = 0; j < lines[i].size() && static_cast<int>(j) < columns_; ++j)
          notice[i * columns_ + j].Char.UnicodeChar = static_cast<unsigned char>(lines[i][j]);
      SMALL_RECT region{origin_.X, origin_.Y, static_cast<SHORT>(origin_.X + columns_ - 1),
                        static_cast<SHORT>(origin_.Y + rows_ - 1)};
      WriteConsoleOutputW(output_, notice.data(), COORD{static_cast<SHORT>(columns_), static_cast<SHORT>(rows_)},
                          COORD{0, 0}, &region);
      const CONSOLE_CURSOR_INFO hidden{CURSOR_SIZE, FALSE};
      SetConsoleCursorInfo(output_, &hidden);
      shown_.clear();
      cursor_known_ = false;
      INPUT_RECORD record;
      DWORD read = 0;
      if (!ReadConsoleInputW(saved.input, &record, 1, &read)) end_now(129);
      if (read == 1 && record.EventType == KEY_EVENT) {
        const std::vector<win32::DosKey> keys = win32::translate_key(record.Event.KeyEvent);
        if (!keys.empty() && keys.front().kind == win32::KeyKind::interrupt) end_now(130);
      }
      update_size();
    }
  }

  bool read_records(DWORD pending) {
    INPUT_RECORD records[64];
    DWORD read = 0;
    if (!ReadConsoleInputW(saved.input, records, std::min<DWORD>(pending, 64), &read)) end_now(129);
    for (DWORD i = 0; i < read; ++i) handle(records[i]);
    return read > 0;
  }

  void handle(const INPUT_RECORD& record) {
    switch (record.EventType) {
      case KEY_EVENT:
        for (const win32::DosKey& key : win32::translate_key(record.Event.KeyEvent)) {
          switch (key.kind) {
            case win32::KeyKind::interrupt: end_now(130);
            case win32::KeyKind::key: push_key(key.code); break;
            case win32::KeyKind::extended_key: push_extended_key(key.code); break;
          }
        }
        break;
      case MOUSE_EVENT: {
        win32::MouseReport report;
        MOUSE_EVENT_RECORD mouse = record.Event.MouseEvent;
        mouse.dwMousePosition.X = static_cast<SHORT>(mouse.dwMousePosition.X - origin_.X);
        mouse.dwMousePosition.Y = static_cast<SHORT>(mouse.dwMousePosition.Y - origin_.Y);
        if (!win32::translate_mouse(mouse, buttons_, report)) break;
        // Clicks beside or below the console are not on it.
        if (mouse_reporting_ && report.column >= 1 && report.row >= 1 && report.column <= SCREEN_COLUMNS &&
            report.row <= view_rows_)
          deliver_mouse_report(report.conditions, report.buttons, report.column,
                               static_cast<int16_t>(report.row + view_top_));
        break;
      }
      case WINDOW_BUFFER_SIZE_EVENT:
        update_size();
        break;
      default:
        break;
    }
  }

  HANDLE output_;
  bool mouse_available_;
  std::string restart_command_;
  DWORD program_mode_;
  bool commanding_ = false;
  bool leave_pending_ = false;  // a built-in command runs and has shown nothing yet
  bool screen_given_ = false;   // the user's screen is shown for a command
  bool mouse_reporting_ = false;
  uint16_t buttons_ = 0;
  int columns_ = 0;
  int rows_ = 0;
  COORD origin_{0, 0};
  int view_top_ = 0;
  int view_rows_ = SCREEN_ROWS;
  std::vector<CHAR_INFO> shown_;  // what the window shows; empty: unknown
  bool cursor_known_ = false;
  bool cursor_visible_ = false;
  COORD cursor_at_{0, 0};
};

}  // namespace

std::unique_ptr<Host> make_terminal_host(bool mouse_wanted, std::string restart_command, std::string& error) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD input_mode = 0;
  DWORD output_mode = 0;
  if (!GetConsoleMode(input, &input_mode) || !GetConsoleMode(output, &output_mode)) {
    error = "standard input and output are not a console: run the program in a console window "
            "(Command Prompt, PowerShell or Windows Terminal), without redirecting its input or output";
    return nullptr;
  }
  CONSOLE_SCREEN_BUFFER_INFO user_info;
  if (!GetConsoleScreenBufferInfo(output, &user_info)) {
    error = "the console's screen cannot be read: run the program in a console window";
    return nullptr;
  }
  const HANDLE program_output = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                          CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (program_output == INVALID_HANDLE_VALUE) {
    error = "the console gives no screen buffer of the program's own: run the program in a console window";
    return nullptr;
  }
  const bool mouse = mouse_wanted && console_passes_clicks();
  // Keys, clicks and size changes as records; no quick-edit (a click would
  // select text instead), no Ctrl-C signal, no line editing or echo.
  const DWORD program_mode = ENABLE_EXTENDED_FLAGS | ENABLE_WINDOW_INPUT | (mouse ? ENABLE_MOUSE_INPUT : 0);

  saved.input = input;
  saved.user_output = output;
  saved.program_output = program_output;
  saved.input_mode = input_mode;
  saved.output_mode = output_mode;
  SetConsoleCtrlHandler(on_console_event, TRUE);
  // The window keeps the user's size; the program's buffer is that size.
  const COORD size{static_cast<SHORT>(user_info.srWindow.Right - user_info.srWindow.Left + 1),
                   static_cast<SHORT>(user_info.srWindow.Bottom - user_info.srWindow.Top + 1)};
  SetConsoleScreenBufferSize(program_output, size);
  // The console starts as 2000 spaces in light grey on black; so does the
  // program's buffer, whatever colours the user's console has.
  DWORD written = 0;
  FillConsoleOutputAttribute(program_output, 0x07, static_cast<DWORD>(size.X) * size.Y, COORD{0, 0}, &written);
  FillConsoleOutputCharacterW(program_output, L' ', static_cast<DWORD>(size.X) * size.Y, COORD{0, 0}, &written);
  SetConsoleMode(input, program_mode);
  saved.program_modes = true;
  SetConsoleActiveScreenBuffer(program_output);
  saved.program_screen = true;
  FlushConsoleInputBuffer(input);

  return std::make_unique<ConsoleHost>(program_output, mouse, std::move(restart_command), program_mode);
}
