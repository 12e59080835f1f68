// The installation flow: the main sequence, the home directory step, the
// AUTOEXEC.BAT step, the whole-file helpers they share, the dialog boxes and
// the installer's window templates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "input/input.h"
#include "platform/platform.h"
#include "window/window.h"

// ---------------------------------------------------------------------------
// Installer-wide state (state.cpp)

inline constexpr uint16_t INSTALLER_DRAW_FLAGS_MOUSE = DRAW_CLOSE_MARKER + DRAW_TITLE;

extern uint16_t draw_flags;
extern uint16_t mouse_present;
extern MouseClient* installer_client;

extern WindowHandle screen_save_window;
extern WindowHandle background_window;
extern WindowHandle main_frame_window;
extern WindowHandle title_window;
extern WindowHandle message_window;
extern WindowHandle input_bar_window;

void show_cursor();
void hide_cursor();

// Buffers shared by the home directory and AUTOEXEC.BAT steps.
extern char drive_buffer[5];
extern char home_drive[5];
extern char home_path[55];
extern char current_directory_path[80];
extern uint16_t current_drive_number;
extern char path_buffer[90];

// Back to the state at program start. For tests that run the installer more
// than once in a process.
void reset_installer_state();

// ---------------------------------------------------------------------------
// Main sequence (main.cpp)

// The installer's entry: every step from hiding the cursor to the end of the
// run. Returns the exit status (the command processor's result after a first
// installation that did not restart).
int installer_main();
uint16_t critical_error_handler(uint16_t error_code);

// ---------------------------------------------------------------------------
// Home directory step (home_directory.cpp)

bool establish_home_directory();
char* enter_drive_letter(EditField* field, char offered_letter);
void save_current_directory();

// ---------------------------------------------------------------------------
// AUTOEXEC.BAT step (autoexec.cpp)

struct AutoexecScan {
  uint16_t line_number;
  uint16_t insert_after;
  uint16_t drdosend_line;
  uint16_t if_goto_seen;
  uint16_t non_blank_seen;
  uint16_t path_seen;
  uint16_t qavpath_seen;
  uint16_t runqav_seen;
  uint16_t insert_at_top;
};

extern AutoexecScan autoexec_scan;

void update_autoexec();
uint16_t read_line(uint16_t limit, char* buffer, Stream* stream);
void write_home_directory(Stream* stream);
void write_path_line(Stream* stream);
void write_qavpath_line(Stream* stream);
bool ask_autoexec_consent();
bool ask_top_or_bottom();
bool ask_auto_start(Stream* stream);
// Back to the state at program start (the scan, the home directory string).
// For tests that run the installer more than once in a process.
void reset_autoexec_step();

// ---------------------------------------------------------------------------
// Whole text files (text_files.cpp), shared by the home directory and
// AUTOEXEC.BAT steps

enum class WriteResult { written, not_created, failed };

// Whether a file of that name can be opened for reading.
bool file_exists(const char* name);
// The text of an existing file, appended to text; false when it cannot be read.
bool read_text_file(const char* name, std::string& text);
// Writes text into a new (or emptied) file through a text-mode stream.
WriteResult write_text_file(const char* name, std::string_view text);
// After a failed write of a file: its earlier text put back, or the file
// removed when there was none (or the earlier text cannot be put back whole).
void put_back_text_file(const char* name, bool had_earlier, const std::string& earlier);

// ---------------------------------------------------------------------------
// Dialog boxes and prompts (dialogs.cpp)

// Writes text at column and row of the active window.
void show_at(int16_t column, int16_t row, const char* text);
// Makes the window the active one and clears its client area.
void activate_and_clear(WindowHandle window);
bool ask_yes_no();
void beep(uint16_t frequency);
void message_box(const char* message);
void press_any_key_box();
bool yes_no_box(const char* question);
bool ask_reinstall();
void unbind_window(WindowHandle window);

// ---------------------------------------------------------------------------
// Window templates and hot spots (templates.cpp)

extern WindowTemplate screen_save_template;
extern WindowTemplate background_template;
extern WindowTemplate main_frame_template;
extern WindowTemplate title_window_template;
extern WindowTemplate message_window_template;
extern WindowTemplate input_bar_template;
extern WindowTemplate choice_bar_template;
extern WindowTemplate reinstall_box_template;
extern WindowTemplate press_key_box_template;
extern WindowTemplate message_box_template;

extern HotSpot enter_hot_spot;
extern HotSpot choice_yes_hot_spot;
extern HotSpot choice_no_hot_spot;
extern HotSpot reinstall_yes_hot_spot;
extern HotSpot reinstall_no_hot_spot;
extern HotSpot press_key_hot_spot;
extern HotSpot continue_hot_spot;
extern HotSpot box_no_hot_spot;
extern HotSpot box_yes_hot_spot;

// Puts the templates and hot spots that the run changes back to their
// values at program start.
void reset_templates();
