// The platform services the installer is written against: the PC text
// console (80 x 25 cells, page 0) and the DOS, BIOS and mouse-driver services.
// Everything above src/platform/ calls only what this header declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Text console
//
// Positions are 1-based. Unless called screen positions they are relative to
// the current text window. A cell is a code page 437 character and an
// attribute byte: bits 0-3 foreground, 4-6 background, 7 blink.

inline constexpr int16_t SCREEN_COLUMNS = 80;
inline constexpr int16_t SCREEN_ROWS = 25;

// Ignored when off the screen or inverted; otherwise sets the text window
// (screen positions) and puts the cursor at its top-left cell.
void set_text_window(int16_t left, int16_t top, int16_t right, int16_t bottom);
// Ignored outside the text window.
void move_cursor(int16_t column, int16_t row);
int16_t cursor_column();
int16_t cursor_row();
// attribute = (attribute AND 70h) OR (colour AND 8Fh)
void set_text_colour(uint16_t colour);
// attribute = (attribute AND 8Fh) OR ((colour x 16) AND 70h)
void set_text_background(uint16_t colour);
// The current attribute byte.
uint8_t text_attribute();
// The wrap switch: on, output past the right edge continues on the next row
// (scrolling at the bottom); off, it continues at the left edge of the same row.
void set_wrap(bool on);
// BEL beeps, BS moves left (not past the left edge), LF moves down, CR to the
// left edge; any other byte is stored under the cursor, which moves right.
void write_char(uint8_t ch);
void write_text(const char* text);
// Every cell of the text window becomes a space in the current attribute; the
// cursor goes to (1, 1).
void clear_text_window();
// Copy a rectangle (screen positions) row by row, two bytes a cell (character,
// attribute), to or from buffer. Both return false and copy nothing for a
// rectangle that is inverted or not wholly on the screen.
bool save_cells(int16_t left, int16_t top, int16_t right, int16_t bottom, uint8_t* buffer);
bool restore_cells(int16_t left, int16_t top, int16_t right, int16_t bottom, const uint8_t* buffer);
// Rows of the text window from the cursor row down move down one (the bottom
// row is lost); delete_row moves the rows below the cursor row up one (the
// cursor row is lost). The freed row is blank: spaces in the attribute its
// leftmost cell had.
void insert_row();
void delete_row();

enum class CursorShape : uint8_t { none, normal };
void cursor_style(CursorShape shape);

// BIOS video 08h: character (low byte) and attribute (high byte) at the cursor.
uint16_t read_cell_at_cursor();
// BIOS video 09h: count cells from the cursor along the row; cursor unmoved.
// Cells past the right edge of the screen are not written.
void write_cells_at_cursor(uint8_t ch, uint8_t attribute, uint16_t count);

// ---------------------------------------------------------------------------
// DOS services

// Drive numbers count from 0 = A.
uint16_t current_drive();
// An unmapped drive leaves the current drive unchanged; callers read it back.
void set_drive(uint16_t drive);
// 0 on success.
int enter_directory(const char* path);
// 0 on success; callers of the installer do not examine it.
int create_directory(const char* path);
// Letter, ":", "\" and the current directory of the current drive, upper case,
// NUL-terminated; at most 80 bytes with the NUL.
void current_directory(char buffer[80]);
// The full name (upper-case letter, ":", absolute directory, name) of the
// first match in the current directory, then in each directory of the DOS
// PATH in order. False when there is none or it does not fit in size bytes.
bool find_on_path(const char* name, char* full_name, size_t size);

// Buffered text-mode streams. Modes: "r" read; "r+t" read and write, the file
// must exist; "w+t" create or empty; "a+t" read and append, created if missing.
struct Stream;
Stream* open_stream(const char* name, const char* mode);
// Reading drops CR bytes and stops at Ctrl-Z; a read that finds no data, or
// fails, sets the end-of-file state. Returns the bytes stored.
size_t read_bytes(Stream* stream, void* buffer, size_t count);
// Each LF written becomes CR LF. Returns the bytes accepted.
size_t write_bytes(Stream* stream, const void* buffer, size_t count);
// Mode "rb" reads the bytes as they are (no CR dropped, no end at Ctrl-Z);
// "w+b" creates or empties a file and writes the bytes as they are.
bool stream_eof(const Stream* stream);
// True after a read or a write of the stream failed (an I/O error, a full
// disk): unlike the end of the file, the data is not all there. A reader
// checks it when it meets the end, before it rewinds.
bool stream_error(const Stream* stream);
// Back to the start; end-of-file and error states cleared.
void rewind_stream(Stream* stream);
// Flushes and closes; false when any write of the stream failed (disk full,
// I/O error), so that no caller can take a half-written file for a whole one.
bool close_stream(Stream* stream);

// What tells a file's changes apart without reading it: which file it is,
// its size and the times of its last change. settled is set when that last
// change lies far enough back that any later one is sure to show in the
// times (a change within the clock's last tick might not).
struct FileMark {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t change_ns = 0;
  int64_t modify_ns = 0;
  bool settled = false;
  bool same_as(const FileMark& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           change_ns == other.change_ns && modify_ns == other.modify_ns;
  }
};
// The mark of an open stream's file, or of the file a name names now. False
// where there is none to take (a device, a disk-image drive, no such file).
bool stream_mark(Stream* stream, FileMark& mark);
bool file_mark(const char* name, FileMark& mark);

// Writing a file whole or not at all: the stream writes a new file of the
// program's own beside name, and name is untouched until the replacement is
// committed. Modes: "wt" text (each LF written as CR LF), "wb" bytes as they
// are. Null when name cannot be written (read-only, a directory, no such
// directory, ambiguous).
Stream* open_replacement(const char* name, const char* mode);
// Closes the stream and puts the new file in name's place in one step (a
// replaced file keeps its owner, group and mode). False when anything failed
// on the way: then name is as it was. close_stream instead abandons it. The
// name is resolved again at the rename: when another program has made a
// second host name of it meanwhile (a case twin), the commit fails with
// *twin set.
bool commit_replacement(Stream* stream, bool* twin = nullptr);

// 0 on success. A file this run made (or emptied and wrote anew) whose name
// another program has since given a case twin (so that the name names
// neither) is still deleted: the run's own file, never the twin.
int delete_file(const char* name);
// Renames a file or directory on one drive (DOS 56h): 0 on success. With
// keep_existing the new name must not exist; with replace_existing an
// existing file of that name is replaced in one step.
enum class RenameMode : uint8_t { keep_existing, replace_existing };
int rename_file(const char* from, const char* to, RenameMode mode);
// True when two host files (or directories on the way) fold to this DOS
// name, so that it names neither and every operation on it fails.
bool name_ambiguous(const char* name);
// A free name of the program's own (an 8.3 name beginning "~QAV") in the
// directory of beside, as a full DOS name. Such names left behind by a run
// that was ended are removed by a later run.
bool temporary_name(const char* beside, char* name, size_t size);
// As find_on_path, except that where the search meets a name that two host
// files fold to (so that it names neither), it ends there too: true, with
// twins set and full_name holding only that place's drive ("C:").
bool find_on_path(const char* name, char* full_name, size_t size, bool& twins);
// Runs the line through the command processor named by COMSPEC and returns its
// result; -1 when COMSPEC is unset or the line is over 123 characters.
int run_command(const char* line);

// The critical-error handler: given the error code (0-12), returns the action
// (3 = fail).
using CriticalErrorHandler = uint16_t (*)(uint16_t error_code);
void install_vector(uint8_t vector, CriticalErrorHandler handler);

// ---------------------------------------------------------------------------
// BIOS, timer and speaker

// BIOS bootstrap. On the host the program ends here (see the host notes); the
// call does not come back.
[[noreturn]] void restart_machine();

struct DosTime {
  uint8_t hours;
  uint8_t minutes;
  uint8_t seconds;
  uint8_t hundredths;
};
DosTime time_of_day();
// BIOS ticks (about 18.2 a second) since local midnight.
uint32_t timer_ticks();
// Returns after count changes of the clock's seconds (the screen is shown first).
void wait_seconds(uint16_t count);
void delay_ms(uint16_t milliseconds);
// Frequencies below 19 Hz are ignored.
void tone_on(uint16_t frequency);
void tone_off();

// ---------------------------------------------------------------------------
// Keyboard

// Non-zero when a key waits; answers at once.
bool key_ready();
// The next key without echo; an extended key gives 0, then its scan code on
// the next call. Blocks until a key arrives.
uint8_t next_key();
// Shows the screen and blocks until terminal input, a resize or a signal
// arrives. The key wait loop calls it when a pass found neither a key nor a
// mouse key, so that waiting costs no processor time.
void wait_for_input();

// ---------------------------------------------------------------------------
// Mouse driver (Microsoft-compatible interface)

// Condition bits (what happened, also the event mask of a handler) and
// button bits (which buttons are down) of the driver's reports.
inline constexpr uint16_t MOUSE_MOVED = 0x01;
inline constexpr uint16_t MOUSE_LEFT_PRESSED = 0x02;
inline constexpr uint16_t MOUSE_LEFT_RELEASED = 0x04;
inline constexpr uint16_t MOUSE_RIGHT_PRESSED = 0x08;
inline constexpr uint16_t MOUSE_RIGHT_RELEASED = 0x10;
inline constexpr uint16_t MOUSE_MIDDLE_PRESSED = 0x20;
inline constexpr uint16_t MOUSE_MIDDLE_RELEASED = 0x40;
inline constexpr uint16_t MOUSE_BUTTON_LEFT = 0x01;
inline constexpr uint16_t MOUSE_BUTTON_RIGHT = 0x02;
inline constexpr uint16_t MOUSE_BUTTON_MIDDLE = 0x04;

// Resets the driver: 0 when there is none. A reset drops the handler.
uint16_t mouse_detect();
void mouse_cursor_on();
void mouse_cursor_off();
// The driver calls the handler from inside input reading with the condition
// bits, the button state, pixel x and y (8 pixels a cell) and the motion counts.
using MouseHandler = void (*)(uint16_t conditions, uint16_t buttons, uint16_t x, uint16_t y,
                              uint16_t horizontal_mickeys, uint16_t vertical_mickeys);
void mouse_install_handler(uint16_t event_mask, MouseHandler handler);
void mouse_speed(uint16_t horizontal, uint16_t vertical);

// ---------------------------------------------------------------------------
// The run's outcome, for the host's user

// The line the program says on standard error when it ends, once the
// terminal is given back: what happened to the files and what to do next.
// The program keeps it true as it goes (each call replaces the line before),
// so that a signal ending the run finds the line that holds at that moment.
// A restart adds that the DOS machine must be restarted.
void set_outcome_line(const char* line);
// Why the last file operation that failed did, so that the line can say it:
// an open, a replacement begun or committed, a close that lost what was
// written, a delete, a rename or a directory made. The kind is what the
// user acts on; the words are the drive's own ("mcopy is not installed
// (Debian package mtools)"), empty where the drive has none beyond the kind
// (a directory drive). Kept until the next failure: read it right after the
// operation that failed.
struct FileFailure {
  enum class Kind : uint8_t {
    none,
    denied,   // read-only, or refused
    full,     // no room left
    in_use,   // another program holds the file open without the sharing asked
    changed,  // another program changed the drive meanwhile (an image file)
    other,
  };
  Kind kind = Kind::none;
  std::string words;
};
FileFailure last_file_failure();
// Where a DOS name lies on the host, said so that the user can find it: the
// host path of the file (or directory) it names or would create, or on a
// disk image the full DOS name and the image file ("C:\AUTOEXEC.BAT in
// /srv/dos.img"). Empty when the name resolves nowhere.
std::string host_location(const char* name);
