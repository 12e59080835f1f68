// The home directory step: asks for the home drive and path (offering the
// ones current when the step begins), checks that RUNQAV.BAT is there and
// writes HOME.DIR into that directory: the drive change and the "cd" that make
// the home directory current.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "install/install.h"

namespace {

// The field buffer of the step: the drive field first, then the path field.
uint8_t step_field[80];

constexpr size_t PATH_FIELD_CLEARED = 74;
constexpr uint8_t PATH_FIELD_WIDTH = 69;
// With a mouse the field ends before the " ENTER " marker.
constexpr uint8_t PATH_FIELD_WIDTH_MOUSE = 60;
constexpr size_t HOME_PATH_LIMIT = sizeof home_path - 1;

// Written first beside HOME.DIR, so that a disk that cannot take the new file
// is found out before the old one is emptied.
constexpr const char* HOME_DIR_TRIAL = "HOME.$$$";

char* field_text(EditField* field) { return reinterpret_cast<char*>(field + 2); }

// Copies as much of text as fits in size bytes, NUL included.
void copy_text(char* destination, size_t size, const char* text) {
  const size_t length = std::min(std::strlen(text), size - 1);
  std::memcpy(destination, text, length);
  destination[length] = '\0';
}

// Shows the " ENTER " marker at the end of the input bar and binds the bar, so
// that a click on the marker acts as the Enter key.
void offer_enter_marker() {
  set_text_colour(11);
  set_text_background(0);
  show_at(62, 1, " ENTER ");
  activate_window(input_bar_window, draw_flags);
  if (input_bar_window != 0)
    bind_window(BindRequest{input_bar_window, EVENT_HOT_SPOT, 0}, installer_client);
}

void release_enter_marker() {
  if (mouse_present && input_bar_window != 0) unbind_window(input_bar_window);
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
void enter_home_path() {
  const char* offered = current_directory_path;
  char refused[sizeof step_field] = "";
  for (;;) {
    std::memset(step_field, 0, PATH_FIELD_CLEARED);
    step_field[0] = PATH_FIELD_WIDTH;

    activate_and_clear(message_window);
    show_at(14, 4, "...And now QAV needs the full pathname to the Home");
    show_at(14, 6, "directory.  Again, if the QAV files are in this");
    show_at(14, 8, "directory, just press ENTER.");

    activate_and_clear(input_bar_window);
    if (mouse_present) {
      offer_enter_marker();
      step_field[0] = PATH_FIELD_WIDTH_MOUSE;
    }
    copy_text(field_text(step_field), sizeof step_field - 2, offered);

    move_cursor(1, 1);
    show_cursor();
    const char* entry = edit_line(step_field, 0, EDIT_SHOW_TEXT + EDIT_PRINTABLE, 1, 0, 1);
    hide_cursor();
    release_enter_marker();
    if (entry == nullptr) return;

    char new_home_path[sizeof home_path];
    if (!home_path_from_entry(entry, new_home_path, sizeof new_home_path)) {
      copy_text(refused, sizeof refused, entry);
      offered = refused;
      message_box("The Home path can be at most 54 characters long.");
      continue;
    }
    create_directory(entry);
    std::memcpy(home_path, new_home_path, sizeof home_path);
    return;
  }
}

// Builds in the path buffer: the home drive, the home path, a backslash and
// the file name.
void build_home_name(const char* file_name) {
  std::snprintf(path_buffer, sizeof path_buffer, "%s%s\\%s", home_drive, home_path, file_name);
}

// Writes HOME.DIR into the home directory: the home drive, then "cd " and
// the home path, each line ending in a line break.
//
// The lines go to a trial file beside HOME.DIR first: when the disk cannot
// take them, HOME.DIR is not touched and an earlier one stays as it was. Should
// HOME.DIR itself still fail half-way, the earlier text is put back, or the
// broken file removed when there was none, so that no half-written HOME.DIR
// is ever left behind.
bool write_home_dir() {
  std::string lines = home_drive;
  lines += "\ncd ";
  lines += home_path;
  lines += "\n";

  char trial_name[sizeof path_buffer];
  build_home_name(HOME_DIR_TRIAL);
  std::memcpy(trial_name, path_buffer, sizeof trial_name);
  // A file of the trial's name that is already there is the user's: it is
  // neither overwritten nor deleted, and the trial is left out.
  if (!file_exists(trial_name)) {
    const WriteResult trial = write_text_file(trial_name, lines);
    if (trial != WriteResult::not_created) delete_file(trial_name);
    if (trial != WriteResult::written) return false;
  }

  build_home_name("HOME.DIR");
  std::string earlier;
  const bool had_earlier = read_text_file(path_buffer, earlier);
  switch (write_text_file(path_buffer, lines)) {
    case WriteResult::written:
      return true;
    case WriteResult::not_created:
      return false;
    case WriteResult::failed:
      put_back_text_file(path_buffer, had_earlier, earlier);
      return false;
  }
  return false;
}

}  // namespace

void save_current_directory() {
  current_drive_number = current_drive();
  current_directory(current_directory_path);
}

char* enter_drive_letter(EditField* field, char offered_letter) {
  for (;;) {
    std::memset(field, 0, 13);
    field[0] = 1;

    activate_and_clear(input_bar_window);
    show_at(5, 1, "Enter Drive Letter > ");
    field[2] = static_cast<uint8_t>(offered_letter);
    show_at(26, 1, field_text(field));
    if (mouse_present) offer_enter_marker();

    move_cursor(26, 1);
    show_cursor();
    char* text = edit_line(field, 0, EDIT_SHOW_TEXT + EDIT_FILE_NAME, 26, 0, 1);
    hide_cursor();
    release_enter_marker();
    if (text == nullptr) return nullptr;

    if (text[0] >= 'A' && text[0] <= 'Z') {
      drive_buffer[0] = text[0];
      drive_buffer[1] = ':';
      drive_buffer[2] = '\0';
      return text;
    }
    // A digit, a punctuation character or an empty entry: ask again.
  }
}

bool establish_home_directory() {
  save_current_directory();
  // Without its drive letter and colon the path begins with a backslash.
  const size_t length = std::strlen(current_directory_path);
  if (length >= 2)
    std::memmove(current_directory_path, current_directory_path + 2, length - 1);

  activate_and_clear(input_bar_window);

  for (;;) {
    activate_and_clear(message_window);
    show_at(15, 3, "To operate properly, QAV must establish a 'Home'");
    show_at(15, 5, "directory, i.e. the directory where RUNQAV.BAT is");
    show_at(15, 7, "located.  If the current directory holds the QAV");
    show_at(15, 9, "files, press ENTER.  Otherwise, enter the letter");
    show_at(15, 11, "of the Home DRIVE.  (Most Hard Drives are 'C'.)");

    const char offered = static_cast<char>('A' + current_drive_number);
    if (enter_drive_letter(step_field, offered) != nullptr) {
      std::memcpy(home_drive, drive_buffer, sizeof home_drive);
      enter_home_path();
    }

    // An empty home path stands for the root directory of the home drive.
    if (home_path[0] == '\0') std::strcpy(home_path, "\\");

    build_home_name("RUNQAV.BAT");
    if (!file_exists(path_buffer)) {
      if (yes_no_box("Cannot find RUNQAV.BAT in directory.  Try Again?")) continue;
      return false;
    }

    if (!write_home_dir()) {
      message_box("Cannot create 'HOME.DIR'.  Manual Installation REQUIRED.");
      return false;
    }
    activate_and_clear(message_window);
    show_at(15, 7, "Home Directory has been established...");
    wait_seconds(2);
    return true;
  }
}
