// The home directory step: asks for the home drive and path (offering the
// ones current when the step begins), checks that RUNQAV.BAT is there and
// writes HOME.DIR into that directory: the drive change and the "cd" that make
// the home directory current.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "install/install.h"
#include "install/messages.h"

namespace {

// The field buffer of the step, the drive field first, then the path field:
// 80 bytes, of which the path field clears the first 74 before each use.
using StepField = std::array<EditField, 80>;

constexpr size_t PATH_FIELD_CLEARED = 74;
constexpr uint8_t PATH_FIELD_WIDTH = 69;
// With a mouse the field ends before the " ENTER " marker.
constexpr uint8_t PATH_FIELD_WIDTH_MOUSE = 60;
constexpr size_t HOME_PATH_LIMIT = sizeof HomeDirectory{}.home_path - 1;

// The drive field is one letter wide; the prompt clears the 13 bytes the
// caller's field holds at least.
constexpr size_t DRIVE_FIELD_CLEARED = 13;

char* field_text(EditField* field) { return reinterpret_cast<char*>(field + 2); }

// Copies as much of text as fits in size bytes, NUL included.
void copy_text(char* destination, size_t size, const char* text) {
  const size_t length = std::min(std::strlen(text), size - 1);
  std::memcpy(destination, text, length);
  destination[length] = '\0';
}

// With a mouse, shows the " ENTER " marker at the end of the input bar and
// binds the bar, so that a click on the marker acts as the Enter key. False
// without a mouse: there is no marker then.
bool offer_enter_marker(const Installer& installer) {
  if (!installer.mouse_present) return false;
  set_text_colour(LIGHT_CYAN);
  set_text_background(BLACK);
  show_at(62, 1, " ENTER ");
  activate_window(installer.input_bar_window, installer.draw_flags);
  bind_if_mouse(installer, installer.input_bar_window, EVENT_HOT_SPOT);
  return true;
}

void release_enter_marker(const Installer& installer) {
  unbind_if_mouse(installer, installer.input_bar_window);
}

// Reads the field in the input bar from column on, the cursor shown while
// the user types; the offered text is replaced by the first key typed.
char* edit_field(EditField* field, uint16_t accept, int16_t column) {
  const uint16_t options = EDIT_SHOW_TEXT | accept;
  move_cursor(column, 1);
  show_cursor();
  char* text = edit_line(field, {.options = options, .column = column, .first_key_replaces = true});
  hide_cursor();
  return text;
}

// The home path an entry stands for: the text itself when it starts with a
// backslash, else a backslash and the text. False when that would not fit in
// the home path buffer.
bool home_path_from_entry(const char* entry, char* result, size_t size) {
  const bool rooted = entry[0] == '\\';
  const size_t length = std::strlen(entry) + (rooted ? 0 : 1);
  if (length > HOME_PATH_LIMIT || length >= size) return false;
  std::snprintf(result, size, "%s%s", rooted ? "" : "\\", entry);
  return true;
}

// Asks for the home directory's path. On Enter the directory is created as
// typed (an existing one is left alone) and becomes the home path; on Esc the
// home path stays as it was. An entry too long for the home path is refused
// with a message, and the prompt comes back with that entry offered for
// editing.
void enter_home_path(Installer& installer, StepField& step_field, HomeDirectory& home) {
  const char* offered = installer.current_directory_path;
  char refused[sizeof step_field] = "";
  for (;;) {
    std::memset(step_field.data(), 0, PATH_FIELD_CLEARED);
    step_field[0] = PATH_FIELD_WIDTH;

    activate_and_clear(installer, installer.message_window);
    show_at(14, 4, "...And now QAV needs the full pathname to the Home");
    show_at(14, 6, "directory.  Again, if the QAV files are in this");
    show_at(14, 8, "directory, just press ENTER.");

    activate_and_clear(installer, installer.input_bar_window);
    if (offer_enter_marker(installer)) step_field[0] = PATH_FIELD_WIDTH_MOUSE;
    copy_text(field_text(step_field.data()), sizeof step_field - 2, offered);

    // An offered text longer than the field (a deep start directory) is
    // shown whole, running past the field over the marker.
    const char* entry = unattended(installer) ? answer_home_path(installer, offered)
                                              : edit_field(step_field.data(), EDIT_PRINTABLE, 1);
    release_enter_marker(installer);
    if (entry == nullptr) return;

    char new_home_path[sizeof home.home_path];
    if (!home_path_from_entry(entry, new_home_path, sizeof new_home_path)) {
      refuse_unattended(installer, "the home path of --home is longer than 54 characters",
                        "Give --home a shorter path");
      copy_text(refused, sizeof refused, entry);
      offered = refused;
      message_box(installer, HOME_PATH_TOO_LONG);
      continue;
    }
    const std::string directory = "the directory " + where_on_host(entry) + " created";
    if (!writes_nothing(installer) && create_directory(entry) == 0)
      note_file(installer, directory.c_str(), directory);
    std::memcpy(home.home_path, new_home_path, sizeof home.home_path);
    return;
  }
}

// Builds in the path buffer: the home drive, the home path, a backslash and
// the file name.
void build_home_name(Installer& installer, const HomeDirectory& home, const char* file_name) {
  std::snprintf(installer.path_buffer, sizeof installer.path_buffer, "%s%s\\%s", home.home_drive,
                home.home_path, file_name);
}

// Writes HOME.DIR into the home directory: the home drive, then "cd " and
// the home path, each line ending in a line break.
//
// The lines go to a new file beside HOME.DIR, which is put in its place only
// once it is whole: a disk that cannot take them leaves an earlier HOME.DIR
// as it was, and no half-written HOME.DIR is ever left behind.
WriteResult write_home_dir(Installer& installer, const HomeDirectory& home) {
  std::string lines = home.home_drive;
  lines += "\ncd ";
  lines += home.home_path;
  lines += "\n";
  build_home_name(installer, home, "HOME.DIR");
  if (writes_nothing(installer)) {
    // The bytes as the text-mode stream would write them.
    installer.unattended->home_dir_name = installer.path_buffer;
    for (const char byte : lines)
      installer.unattended->home_dir_bytes += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
    return WriteResult::written;
  }
  return replace_text_file(installer.path_buffer, lines);
}

// The home directory as a DOS name: drive and path.
std::string home_directory_name(const HomeDirectory& home) {
  return std::string(home.home_drive) + home.home_path;
}

// Another program changed the home drive while the step looked at it (an
// image file written meanwhile), for the outcome line.
void note_changed_meanwhile(Installer& installer, const HomeDirectory& home) {
  note_stop(installer,
            where_on_host(home_directory_name(home).c_str()) + " was changed by another program meanwhile",
            "Run the installer again");
}

// Why HOME.DIR (in the path buffer) was not written, for the outcome line.
void note_home_dir_not_written(Installer& installer, const HomeDirectory& home,
                               WriteResult result) {
  // Taken before the looks below, which are file operations too.
  const FileFailure failure = last_file_failure();
  const std::string directory = where_on_host(home_directory_name(home).c_str());
  const char* again = "Make it writable and run the installer again";
  FileStop said = file_stop(failure, installer.path_buffer,
                            (result == WriteResult::failed ? "HOME.DIR could not be written in "
                                                           : "HOME.DIR cannot be created in ") +
                                directory);
  if (name_ambiguous(installer.path_buffer)) {
    note_stop(installer, "two files in " + directory + " are named HOME.DIR",
              "Remove or rename one of them and run the installer again");
  } else if (failure.kind == FileFailure::Kind::changed) {
    note_changed_meanwhile(installer, home);
  } else if (!said.why.empty()) {
    note_stop(installer, std::move(said.why), std::move(said.what_to_do));
  } else if (result == WriteResult::failed) {
    note_stop(installer, "HOME.DIR could not be written whole in " + directory + " (a full disk?)",
              "Make room there and run the installer again");
  } else if (file_exists(installer.path_buffer)) {
    note_stop(installer, where_on_host(installer.path_buffer) + " is read-only", again);
  } else {
    note_stop(installer, "HOME.DIR cannot be created in " + directory + " (read-only?)", again);
  }
}

// Stores the current drive's number and the current directory with its
// drive letter.
void save_current_directory(Installer& installer) {
  installer.current_drive_number = current_drive();
  current_directory(installer.current_directory_path);
}

// The drive buffer holds the letter and its colon.
void accept_drive_letter(Installer& installer, char letter) {
  installer.drive_buffer[0] = letter;
  installer.drive_buffer[1] = ':';
  installer.drive_buffer[2] = '\0';
}

// Whether RUNQAV.BAT (in the path buffer), which the probe did not find,
// may be there all the same: another program holds it or changed the drive
// meanwhile. Then the step stops with that (reported).
bool runqav_unreadable(Installer& installer, const HomeDirectory& home) {
  const FileFailure failure = last_file_failure();
  if (failure.kind == FileFailure::Kind::changed) {
    note_changed_meanwhile(installer, home);
  } else if (failure.kind == FileFailure::Kind::in_use) {
    FileStop said = file_stop(failure, installer.path_buffer, {});
    note_stop(installer, std::move(said.why), std::move(said.what_to_do));
  } else {
    return false;
  }
  message_box(installer, HOME_DIR_NOT_CREATED);
  return true;
}

}  // namespace

char* enter_drive_letter(Installer& installer, EditField* field, char offered_letter) {
  for (;;) {
    std::memset(field, 0, DRIVE_FIELD_CLEARED);
    field[0] = 1;

    activate_and_clear(installer, installer.input_bar_window);
    show_at(5, 1, "Enter Drive Letter > ");
    field[2] = static_cast<uint8_t>(offered_letter);
    show_at(26, 1, field_text(field));
    offer_enter_marker(installer);

    char* text = edit_field(field, EDIT_FILE_NAME, 26);
    release_enter_marker(installer);
    if (text == nullptr) return nullptr;

    if (text[0] >= 'A' && text[0] <= 'Z') {
      accept_drive_letter(installer, text[0]);
      return text;
    }
    // A digit, a punctuation character or an empty entry: ask again.
  }
}

bool establish_home_directory(Installer& installer, HomeDirectory& home) {
  save_current_directory(installer);
  // Without its drive letter and colon the path begins with a backslash.
  char* const current_directory_path = installer.current_directory_path;
  const size_t length = std::strlen(current_directory_path);
  if (length >= 2)
    std::memmove(current_directory_path, current_directory_path + 2, length - 1);

  activate_and_clear(installer, installer.input_bar_window);

  StepField step_field{};
  for (;;) {
    activate_and_clear(installer, installer.message_window);
    show_at(15, 3, "To operate properly, QAV must establish a 'Home'");
    show_at(15, 5, "directory, i.e. the directory where RUNQAV.BAT is");
    show_at(15, 7, "located.  If the current directory holds the QAV");
    show_at(15, 9, "files, press ENTER.  Otherwise, enter the letter");
    show_at(15, 11, "of the Home DRIVE.  (Most Hard Drives are 'C'.)");

    const char offered = static_cast<char>('A' + installer.current_drive_number);
    if (unattended(installer)) accept_drive_letter(installer, answer_home_drive(installer, offered));
    if (unattended(installer) || enter_drive_letter(installer, step_field.data(), offered) != nullptr) {
      std::memcpy(home.home_drive, installer.drive_buffer, sizeof home.home_drive);
      enter_home_path(installer, step_field, home);
    }

    // An empty home path stands for the root directory of the home drive.
    if (home.home_path[0] == '\0') std::strcpy(home.home_path, "\\");

    build_home_name(installer, home, "RUNQAV.BAT");
    if (!file_exists(installer.path_buffer)) {
      if (runqav_unreadable(installer, home)) return false;
      refuse_unattended(installer,
                        "there is no RUNQAV.BAT in " +
                            where_on_host(home_directory_name(home).c_str()) + " (--home)",
                        "Give --home the menu system's directory, such as --home C:\\QAV");
      if (yes_no_box(installer, RUNQAV_NOT_FOUND_TRY_AGAIN)) continue;
      note_stop(installer,
                "there is no RUNQAV.BAT in " + where_on_host(home_directory_name(home).c_str()),
                "Run the installer again in the menu system's directory, or name it at the "
                "prompts");
      return false;
    }

    if (const WriteResult written = write_home_dir(installer, home);
        written != WriteResult::written) {
      note_home_dir_not_written(installer, home, written);
      message_box(installer, HOME_DIR_NOT_CREATED);
      return false;
    }
    if (!writes_nothing(installer))
      note_file(installer, "HOME.DIR", "HOME.DIR written to " + where_on_host(installer.path_buffer));
    activate_and_clear(installer, installer.message_window);
    show_at(15, 7, "Home Directory has been established...");
    wait_seconds(2);
    return true;
  }
}
