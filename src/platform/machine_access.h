// The parts of the machine that tests above the platform layer read and set
// directly: the screen's cells and cursor, the keyboard buffer, the mouse
// driver, the installed interrupt handlers and fault injection. The platform
// itself declares them here, so that the test machine's public header can
// offer them without exposing the platform's insides.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

// ---------------------------------------------------------------------------
// The screen: page 0 of the PC text screen.

struct Cell {
  uint8_t ch = ' ';
  uint8_t attribute = 0x07;
  bool operator==(const Cell&) const = default;
};

using ScreenCells = std::array<Cell, 80 * 25>;

// The cells, row by row; the cursor in screen positions (1-based) and its shape.
const ScreenCells& screen_cells();
int16_t screen_cursor_column();
int16_t screen_cursor_row();
bool screen_cursor_visible();
// Back to the state at power-on: 2000 spaces in light grey on black, the text
// window the whole screen, attribute 07h, wrap on, cursor normal at (1, 1).
void reset_console();

// The console's switches as set_wrap and cursor_style left them (the cursor
// style is the test machine's reading of screen_cursor_visible).
bool wrap_enabled();
CursorShape current_cursor_style();

// ---------------------------------------------------------------------------
// The keyboard buffer, filled by the front ends with DOS key codes: an ordinary
// key is its code page 437 code; an extended key is 0 followed by its scan code.

void push_key(uint8_t code);
void push_extended_key(uint8_t scan_code);
bool keyboard_buffer_empty();
void clear_keyboard_buffer();

// ---------------------------------------------------------------------------
// The mouse driver. Front ends hand over terminal clicks as driver reports;
// the driver turns the cell (1-based screen position) into pixels and calls
// the registered handler when the conditions meet its event mask.

// True between a reset that found a mouse and the next reset.
bool mouse_driver_active();
void deliver_mouse_report(uint16_t conditions, uint16_t buttons, int16_t column, int16_t row);
void reset_mouse_driver();

// The handler that install_vector stored for a vector, or null.
CriticalErrorHandler installed_vector(uint8_t vector);

// ---------------------------------------------------------------------------
// Faults

// Fault injection for tests: file operations of the DOS side (streams,
// delete_file, the command processor's COPY and redirections) are counted per
// kind; set_file_fault makes the n-th operation of that kind from now fail
// (any: the n-th of all kinds; 0: no fault). It restarts every count, so a
// test can count a whole run with n = 0 and then walk n over all of them. A
// failed write fails as a full disk would; a failed read (one read of a
// stream's buffer, or of COPY's) as an I/O error. Reads are counted apart:
// any leaves them out, so that a walk over any meets the faults it did before.
// With FaultAs::in_use the faulted operation fails instead as on a file that
// another program holds open without the sharing asked, and so does every
// later one of its kind (the file stays held).
enum class FileOp : uint8_t { open, write, close, rename, remove, read, any };
enum class FaultAs : uint8_t { usual, in_use };
void set_file_fault(FileOp op, int n, FaultAs as = FaultAs::usual);
int file_operation_count(FileOp op);
// What the drive of a letter has done so far (0 for a drive not mapped):
// directories read from the host, programs run for it (an image's mtools).
int drive_directory_reads(char letter);
int drive_tool_runs(char letter);

// ---------------------------------------------------------------------------
// The host

// Directory drives open their files one path component at a time, as on a
// kernel without openat2, even where the kernel has it, so that both ways
// are exercised (POSIX; nothing on Windows); off, the kernel is asked again.
// A test machine starts and ends with it off.
void use_component_walk(bool on);

// A temporary file name of the program's own, as a later run removes it.
bool is_program_temporary_name(std::string_view host_name);
