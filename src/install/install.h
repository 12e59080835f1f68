// The installation flow: the main sequence, the home directory step, the
// AUTOEXEC.BAT step, the whole-file helpers they share, the dialog boxes and
// the installer's window templates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/input.h"
#include "platform/platform.h"
#include "window/window.h"

// The installer's name and version, as the title window shows it and
// --version prints it.
inline constexpr const char* INSTALLER_TITLE = "QAV Menu System Installation Utility 1.5";

// ---------------------------------------------------------------------------
// The installer's state (installer_main.cpp makes one for each run)

// The draw flags with a mouse: close markers and titles are drawn only when a
// click on them can do something.
inline constexpr uint16_t INSTALLER_DRAW_FLAGS_MOUSE = DRAW_CLOSE_MARKER | DRAW_TITLE;

// How a run ends, as the line said at its end tells it.
enum class RunEnding : uint8_t {
  going_on,      // not yet ended: the files written so far
  completed,     // AUTOEXEC.BAT rewritten (the machine is restarted)
  earlier_kept,  // No to the reinstall question
  stopped,       // ended without completing the installation
};

// What the run has done to the user's files and how it ends (outcome.cpp).
struct RunOutcome {
  // Each file written or removed, by its role ("HOME.DIR"), with what is
  // said of it ("HOME.DIR written to /srv/dos/QAV/HOME.DIR"), in order.
  std::vector<std::pair<std::string, std::string>> files;
  RunEnding ending = RunEnding::going_on;
  // Of a stopped run: why, naming the host path that caused it, and what
  // the user does next.
  std::string why;
  std::string what_to_do;
  // What AUTOEXEC.BAT holds should the run end before the installation
  // completes, once the step has touched it (made an empty one, begun the
  // copy over it); empty: it is as it was.
  std::string autoexec;
  // Of a completed run: what the user may have to check, with its remedy
  // (an AUTOEXEC.BAT created where there was none); empty when nothing.
  std::string caveat;
};

struct UnattendedRun;

// What the steps of one run share. The main sequence fills it in as it goes
// and hands it to every step; a run starts from a new one.
struct Installer {
  // An unattended run's answers and what it has found (unattended.cpp); null
  // when the keys answer the questions.
  UnattendedRun* unattended = nullptr;
  // The draw flags of every activate_window call of the installer: 0, or
  // INSTALLER_DRAW_FLAGS_MOUSE once the mouse client exists. A 16-bit word,
  // as activate_window takes it.
  uint16_t draw_flags = 0;
  // A mouse driver answered and installer_client exists: every binding,
  // unbinding and hot-spot set-up of the steps is done only then.
  bool mouse_present = false;
  // The one mouse client of the installer; every binding names it. Owned by
  // the mouse layer.
  MouseClient* installer_client = nullptr;

  // The installer's windows (roles and templates in templates.cpp); 0 until
  // created, and for a window that could not be created (the window
  // operations then do nothing).
  WindowHandle screen_save_window = 0;
  WindowHandle background_window = 0;
  WindowHandle main_frame_window = 0;
  WindowHandle title_window = 0;
  WindowHandle message_window = 0;
  WindowHandle input_bar_window = 0;
  // The markers of the message box that is up, placed for its text: No and
  // Yes, or Continue alone. Kept here, not in the box's function, because the
  // box's window refers to them for as long as it exists.
  std::array<HotSpot, 2> box_hot_spots{};

  // Letter and colon of the drive last accepted by enter_drive_letter
  // ("D:"); the boot-drive prompt offers its letter. 5 bytes: the two
  // characters and the NUL, with the spare bytes DOS drive buffers keep.
  char drive_buffer[5] = "";
  // The directory current when the home directory step began, without its
  // drive ("\" for a root): offered as the home path, shown in the input bar
  // afterwards. 80 bytes: the longest current directory DOS reports.
  char current_directory_path[80] = "";
  // The drive current when the home directory step began, 0 = A; its letter
  // is offered at the drive prompt. 16 bits, as current_drive reports it.
  uint16_t current_drive_number = 0;
  // Full names built from the home drive, the home path, a backslash and a
  // file name. 90 bytes: drive (2), path (54), backslash and an 8.3 name,
  // with room to spare.
  char path_buffer[90] = "";
  // What the run has done and how it ends, for the line said at its end.
  RunOutcome outcome;
};

// The home directory the home directory step settles on and the AUTOEXEC.BAT
// step writes into AUTOEXEC.BAT.
struct HomeDirectory {
  // Letter and colon of the home directory's drive; "C:" until a letter is
  // accepted. 5 bytes, as the drive buffer it is copied from.
  char home_drive[5] = "C:";
  // The home directory's path without drive, as settled by the last accepted
  // path entry; begins with a backslash once set. 55 bytes: at most 54
  // characters, so that drive, path and a file name fit in a DOS name.
  char home_path[55] = "";
};

// ---------------------------------------------------------------------------
// Screen and mouse (screen_and_mouse.cpp), at the bottom of the flow: every
// other file of it uses them, and they use none of it

void show_cursor();
void hide_cursor();
// Writes text at column and row of the active window.
void show_at(int16_t column, int16_t row, const char* text);
// Makes the window the active one and clears its client area.
void activate_and_clear(const Installer& installer, WindowHandle window);
// Removes the window's binding to the installer's client.
void unbind_window(const Installer& installer, WindowHandle window);
// With a mouse, binds the window to the installer's client for the events of
// mask, and takes the binding away again. Without a mouse, and for a window
// that could not be created (nothing a click could hit), they do nothing.
void bind_if_mouse(const Installer& installer, WindowHandle window, uint16_t mask);
void unbind_if_mouse(const Installer& installer, WindowHandle window);

// ---------------------------------------------------------------------------
// The run's outcome (outcome.cpp), at the bottom of the flow beside the
// screen and mouse operations: each note says the outcome line again
// (set_outcome_line), so that it holds whenever the run ends.

// Where a DOS name lies on the host (host_location), or the name itself when
// it resolves nowhere.
std::string where_on_host(const char* name);
// A file of the run written (or removed), by its role; a note of the same
// role replaces the one before.
void note_file(Installer& installer, const char* role, std::string text);
// The run ends without completing the installation: why, naming the host
// path that caused it, and what the user does next.
void note_stop(Installer& installer, std::string why, std::string what_to_do);
// Why the file name could not be made or written, as its drive said it
// (failure: last_file_failure, taken right after the operation that failed):
// the file is in use by another program, or failed (such as "HOME.DIR could
// not be written in C:\QAV") with the drive's own words as the cause; what
// to do next. Empty where the drive said no more than its kind, as a
// directory drive does: the caller's own words then.
struct FileStop {
  std::string why;
  std::string what_to_do;
};
FileStop file_stop(const FileFailure& failure, const char* name, const std::string& failed);
void note_ending(Installer& installer, RunEnding ending);
// What AUTOEXEC.BAT holds from now on, should the run end before the
// installation completes ("the new AUTOEXEC.BAT was being copied over ...").
void note_autoexec(Installer& installer, std::string what_it_holds);
// A caveat of the installation, said after its files once it completes.
void note_caveat(Installer& installer, std::string caveat);

// ---------------------------------------------------------------------------
// Main sequence (installer_main.cpp)

// The installer's entry: a run on a new Installer, every step from hiding the
// cursor to the end of the run. Returns the exit status when the run does
// not end in the restart: 0 when an earlier installation was kept, 3 when the
// run ended without completing the installation (RUNQAV.BAT's result, after
// a first installation, does not change it).
int installer_main();
// The same run on a given Installer, which keeps what the run set up.
int run_installer(Installer& installer);
uint16_t critical_error_handler(uint16_t error_code);

// The main sequence's set-up, also for tests that run a step on its own.
// Detects the mouse driver and sets up the installer's client and draw flags.
// Returns whether a driver answered (it is then reset at the end of the run,
// also when the client could not be made).
bool set_up_mouse(Installer& installer);
// The installer's windows: the background (not shown), the main frame with
// its notice, the title, and the message and input bar windows (shown by the
// steps); the main frame's close marker bound as Esc.
void create_installer_windows(Installer& installer);

// ---------------------------------------------------------------------------
// Unattended runs (unattended.cpp): the same steps, their questions answered
// from the command line instead of the keys, nothing waited for

// The answers, as the options give them; an empty one was not given.
struct InstallAnswers {
  // The home directory: its drive letter (upper case) and its path as typed
  // at the path prompt. Not given: the start directory.
  std::optional<char> home_drive{};
  std::optional<std::string> home_path{};
  // The boot drive's letter, for when AUTOEXEC.BAT is not found. Not given:
  // the start directory's drive.
  std::optional<char> boot_drive{};
  std::optional<bool> place_at_top{};
  std::optional<bool> start_at_boot{};
  std::optional<bool> reinstall{};
  // The steps go through with nothing written: the new files are shown.
  bool dry_run = false;
};

// One pass of an unattended run through the steps.
struct UnattendedRun {
  InstallAnswers answers;
  // Nothing is written in this pass: what would be written is kept below.
  bool writes_nothing = false;
  // The pass came to where the real one replaces AUTOEXEC.BAT.
  bool would_install = false;
  // HOME.DIR's DOS name and the bytes it would hold.
  std::string home_dir_name{};
  std::string home_dir_bytes{};
  // The boot drive's AUTOEXEC.BAT: its DOS name, its bytes now and the new
  // file's.
  std::string autoexec_name{};
  std::string autoexec_old{};
  std::string autoexec_new{};
};

// Thrown where a question of the steps finds no answer that fits: the run
// ends with status 2, its line saying why (naming the option) and what to
// give instead.
struct UnattendedRefusal {
  std::string why;
  std::string what_to_do;
};

// An unattended run: the steps once with nothing written, so that a question
// the answers leave open ends the run before anything is, then (unless
// answers.dry_run) once more for real. Returns the exit status, as
// installer_main does; a dry run puts what it would write into preview.
int unattended_main(const InstallAnswers& answers, std::string& preview);
// The question points of the steps: whether the run is unattended, and
// whether it writes nothing.
inline bool unattended(const Installer& installer) { return installer.unattended != nullptr; }
bool writes_nothing(const Installer& installer);
// In an unattended run, where the screens would ask again or ask a question
// the answers do not settle: ends it (UnattendedRefusal), why naming the
// option. Does nothing in a run on the keys.
void refuse_unattended(const Installer& installer, std::string why, std::string what_to_do);
// The answers to the steps' questions, each refused when it is needed and
// was not given.
bool answer_reinstall(const Installer& installer);
char answer_home_drive(const Installer& installer, char offered);
const char* answer_home_path(const Installer& installer, const char* offered);
char answer_boot_drive(const Installer& installer, char start_letter);
bool answer_place_at_top(const Installer& installer);
bool answer_start_at_boot(const Installer& installer);
// After the boot drive is made current: refused when the drive asked for is
// not mapped (asked: AUTOEXEC.BAT was not found, so the drive was asked for),
// or when --boot names another drive than the one AUTOEXEC.BAT was found on.
void check_boot_drive(const Installer& installer, char boot_letter, bool asked);

// A unified diff from old_bytes to new_bytes, both split into lines after
// each LF (a line keeps its bytes, CR included, so that the diff applied to
// the old bytes gives the new ones exactly); name heads both sides. Empty
// when they are equal. (unified_diff.cpp)
std::string unified_diff(std::string_view name, std::string_view old_bytes,
                         std::string_view new_bytes);

// ---------------------------------------------------------------------------
// Home directory step (home_directory.cpp)

// Settles the home directory in home and writes HOME.DIR there. True when
// HOME.DIR was written; home holds the last accepted values either way.
bool establish_home_directory(Installer& installer, HomeDirectory& home);
// The drive-letter prompt in the input bar, offering offered_letter; the
// accepted letter goes into the drive buffer. Null when abandoned with Esc.
char* enter_drive_letter(Installer& installer, EditField* field, char offered_letter);

// ---------------------------------------------------------------------------
// AUTOEXEC.BAT step (autoexec.cpp)

// Asks for consent, rewrites AUTOEXEC.BAT on the boot drive so that it names
// home, and restarts the machine; returns only when it does not restart.
void update_autoexec(Installer& installer, const HomeDirectory& home);
// Reads at most limit characters of a line into buffer (CR dropped, the line
// break taken but not stored) and returns how many. Nothing in the program
// calls it now: the AUTOEXEC.BAT step reads whole lines of any length in
// blocks. It stays, with its contract tested, for a caller that reads a short
// text file line by line into a fixed buffer (HOME.DIR's two lines, say).
uint16_t read_line(uint16_t limit, char* buffer, Stream* stream);

// ---------------------------------------------------------------------------
// Whole text files (text_files.cpp), shared by the home directory and
// AUTOEXEC.BAT steps

enum class WriteResult { written, not_created, failed };

// Whether a file of that name can be opened for reading.
bool file_exists(const char* name);
// Makes text (written through a text-mode stream) the whole content of the
// file: it is written beside it and renamed over it once whole. Unless the
// result is written, the file is as it was.
WriteResult replace_text_file(const char* name, std::string_view text);

// ---------------------------------------------------------------------------
// Dialog boxes and prompts (dialogs.cpp)

bool ask_yes_no();
void message_box(Installer& installer, const char* message);
void press_any_key_box(const Installer& installer);
bool yes_no_box(Installer& installer, const char* question);
bool ask_reinstall(const Installer& installer);

// ---------------------------------------------------------------------------
// Window templates and hot spots (templates.cpp)

extern const WindowTemplate screen_save_template;
extern const WindowTemplate background_template;
extern const WindowTemplate main_frame_template;
extern const WindowTemplate title_window_template;
extern const WindowTemplate message_window_template;
extern const WindowTemplate input_bar_template;
extern const WindowTemplate choice_bar_template;
extern const WindowTemplate reinstall_box_template;
extern const WindowTemplate press_key_box_template;
extern const WindowTemplate message_box_template;

extern HotSpot enter_hot_spot;
extern HotSpot choice_yes_hot_spot;
extern HotSpot choice_no_hot_spot;
extern HotSpot reinstall_yes_hot_spot;
extern HotSpot reinstall_no_hot_spot;
extern HotSpot press_key_hot_spot;
extern const HotSpot continue_hot_spot;
extern const HotSpot box_no_hot_spot;
extern const HotSpot box_yes_hot_spot;
