// The AUTOEXEC.BAT step: keeps the file's lines in AUTOEXEC.OLD, writes a
// rewritten copy AUTOEXEC.QAV in which every PATH line names the home
// directory and a SET QAVPATH= line names it too, copies the new file over
// AUTOEXEC.BAT through the command processor and restarts the machine.
//
// Safety rules the step keeps:
// - Lines are read whole, whatever their length, so no line is ever split or
//   lost on its way into AUTOEXEC.OLD or the new file.
// - A file that cannot be created or written, or a copy that did not leave
//   AUTOEXEC.BAT holding exactly the new file, stops the step with a message;
//   AUTOEXEC.BAT is then left as it was and the machine is not restarted.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "install/install.h"

AutoexecScan autoexec_scan = {};

namespace {

// The directory where HOME.DIR was written, as the lines of AUTOEXEC.BAT name
// it: the home drive and the home path ("C:\" for the root).
char home_directory_string[92] = "";

// Set by any write to AUTOEXEC.QAV or AUTOEXEC.OLD that did not take all its
// bytes; close_stream reports the rest.
bool write_failed = false;

constexpr const char* COPY_COMMAND = "copy autoexec.qav autoexec.bat >>null";

// An open stream that is closed however the step ends; closed explicitly
// where the result of the close matters.
class OpenFile {
 public:
  OpenFile(const char* name, const char* mode) : stream_(open_stream(name, mode)) {}
  ~OpenFile() {
    if (stream_ != nullptr) close_stream(stream_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  explicit operator bool() const { return stream_ != nullptr; }
  Stream* get() const { return stream_; }
  // False when any write of the stream failed.
  bool close() {
    Stream* stream = stream_;
    stream_ = nullptr;
    return close_stream(stream);
  }

 private:
  Stream* stream_;
};

void put(Stream* stream, std::string_view bytes) {
  if (bytes.empty()) return;
  if (write_bytes(stream, bytes.data(), bytes.size()) != bytes.size()) write_failed = true;
}

// Compares the beginning of a line with a literal over the literal's whole
// length, with a-z equal to A-Z and no other folding.
bool begins_with(std::string_view line, std::string_view literal) {
  if (line.size() < literal.size()) return false;
  for (size_t i = 0; i < literal.size(); ++i) {
    auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(line[i]) != fold(literal[i])) return false;
  }
  return true;
}

bool is_path_line(std::string_view line) {
  return begins_with(line, "PATH") || begins_with(line, "set PATH");
}

bool is_qavpath_line(std::string_view line) {
  return begins_with(line, "QAVPATH") || begins_with(line, "set QAVPATH");
}

// True when the home directory string stands in the line as one whole entry:
// bounded on the left by the line's start, '=', ';' or a blank, and on the
// right by the line's end, ';' or a blank. Case-sensitive.
bool names_home_directory(std::string_view line, std::string_view home) {
  if (home.empty()) return true;
  for (size_t at = line.find(home); at != std::string_view::npos; at = line.find(home, at + 1)) {
    const size_t end = at + home.size();
    const bool left_ok = at == 0 || line[at - 1] == '=' || line[at - 1] == ';' || line[at - 1] == ' ';
    const bool right_ok = end == line.size() || line[end] == ';' || line[end] == ' ';
    if (left_ok && right_ok) return true;
  }
  return false;
}

void build_home_directory_string() {
  std::string text = home_drive;
  text += home_path[0] != '\0' ? home_path : "\\";
  std::memset(home_directory_string, 0, sizeof home_directory_string);
  std::memcpy(home_directory_string, text.data(),
              std::min(text.size(), sizeof home_directory_string - 1));
}

// Whole lines of a text stream, however long. The stream drops CR bytes and
// ends at Ctrl-Z; the reader takes it in blocks and splits them at the line
// breaks, so a line is never cut into pieces (as read_line's limit would) and
// a large file costs one stream call per block, not per byte. next() is false
// when the stream ended before a single character or line break, like a
// read_line that returns 0 at the end of the file.
class LineReader {
 public:
  explicit LineReader(Stream* stream) : stream_(stream) {}

  bool next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (pos_ == end_) {
        end_ = read_bytes(stream_, block_.data(), block_.size());
        pos_ = 0;
        if (end_ == 0) return any;
      }
      const char* start = block_.data() + pos_;
      const size_t left = end_ - pos_;
      if (const auto* lf = static_cast<const char*>(std::memchr(start, '\n', left))) {
        const auto length = static_cast<size_t>(lf - start);
        line.append(start, length);
        pos_ += length + 1;
        return true;
      }
      line.append(start, left);
      pos_ = end_;
      any = true;
    }
  }

  // Back to the start of the file.
  void rewind() {
    rewind_stream(stream_);
    pos_ = end_ = 0;
  }

 private:
  Stream* stream_;
  std::array<char, 16 * 1024> block_{};
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The line and its line break, handed to the stream in one call.
void write_line(Stream* stream, std::string& line) {
  line.push_back('\n');
  put(stream, line);
  line.pop_back();
}

// Extends a PATH line with the home directory and replaces a QAVPATH line.
void rewrite_path_lines(std::string& line) {
  if (is_path_line(line)) {
    autoexec_scan.path_seen = 1;
    if (!names_home_directory(line, home_directory_string)) {
      if (line.empty() || line.back() != ';') line += ';';
      line += home_directory_string;
    }
  } else if (is_qavpath_line(line)) {
    autoexec_scan.qavpath_seen = 1;
    line = std::string("SET QAVPATH=") + home_directory_string;
  }
}

// Writes the PATH and QAVPATH lines that the file lacks (and marks them seen).
void write_missing_lines(Stream* stream) {
  if (!autoexec_scan.path_seen) {
    write_path_line(stream);
    autoexec_scan.path_seen = 1;
  }
  if (!autoexec_scan.qavpath_seen) {
    write_qavpath_line(stream);
    autoexec_scan.qavpath_seen = 1;
  }
}

void report(const char* message) {
  activate_and_clear(message_window);
  message_box(message);
}

struct QuestionLine {
  int16_t row;
  const char* text;
};

// The shared frame of the three questions: the text in the message window,
// the two labels in a choice bar at the given row, the answer read by the
// given reader, and the choice bar removed again.
template <size_t N>
bool ask_question(int16_t column, const std::array<QuestionLine, N>& lines, int16_t bar_row,
                  const char* first_label, int16_t second_column, const char* second_label,
                  bool (*read_answer)()) {
  activate_and_clear(message_window);
  for (const QuestionLine& line : lines) show_at(column, line.row, line.text);
  choice_bar_template.top = bar_row;
  choice_bar_template.bottom = bar_row;
  const WindowHandle bar = create_window(choice_bar_template);
  activate_window(bar, draw_flags);
  set_text_colour(11);
  set_text_background(0);
  show_at(4, 1, first_label);
  show_at(second_column, 1, second_label);
  if (mouse_present) bind_window(BindRequest{bar, EVENT_HOT_SPOT, 0}, installer_client);
  const bool answer = read_answer();
  if (mouse_present) unbind_window(bar);
  destroy_window(bar);
  return answer;
}

bool read_top_or_bottom() {
  for (;;) {
    wait_key();
    if (key_result().extended != 0) continue;
    switch (key_result().key_code) {
      case 'T': case 't': case 'Y': case 'y': return true;
      case 'B': case 'b': case 'N': case 'n': return false;
      default: break;
    }
  }
}

enum class Replacement : uint8_t { done, not_done, unknown };

// Whether AUTOEXEC.BAT now holds exactly what was written to AUTOEXEC.QAV,
// compared block by block as text.
Replacement check_replacement() {
  OpenFile installed("AUTOEXEC.BAT", "r");
  OpenFile written("AUTOEXEC.QAV", "r");
  if (!installed || !written) return Replacement::unknown;
  std::array<char, 16 * 1024> a{};
  std::array<char, 16 * 1024> b{};
  for (;;) {
    const size_t got_a = read_bytes(installed.get(), a.data(), a.size());
    const size_t got_b = read_bytes(written.get(), b.data(), b.size());
    if (got_a != got_b || std::memcmp(a.data(), b.data(), got_a) != 0)
      return Replacement::not_done;
    if (got_a == 0) return Replacement::done;
  }
}

// Takes away an AUTOEXEC.BAT that the step's open created, so that a failed
// run leaves the drive as it found it. A file that holds anything stays.
void remove_created_autoexec(bool existed) {
  if (existed) return;
  bool empty = false;
  if (OpenFile file("AUTOEXEC.BAT", "r"); file) {
    char first = 0;
    empty = read_bytes(file.get(), &first, 1) == 0;
  }
  if (empty) delete_file("AUTOEXEC.BAT");
}

}  // namespace

void reset_autoexec_step() {
  autoexec_scan = {};
  std::memset(home_directory_string, 0, sizeof home_directory_string);
  write_failed = false;
}

uint16_t read_line(uint16_t limit, char* buffer, Stream* stream) {
  if (buffer != nullptr) std::memset(buffer, 0, limit);
  if (limit == 0 || buffer == nullptr) return 0;
  uint16_t count = 0;
  for (uint16_t i = 0; i < limit; ++i) {
    char byte = 0;
    if (read_bytes(stream, &byte, 1) != 1) break;
    if (byte == '\n') break;
    if (byte != '\r') buffer[count++] = byte;
  }
  return count;
}

void write_home_directory(Stream* stream) {
  // Built at the moment of writing from the directory that holds HOME.DIR.
  put(stream, home_drive);
  put(stream, home_path[0] != '\0' ? home_path : "\\");
  put(stream, "\n");
}

void write_path_line(Stream* stream) {
  put(stream, "\nPATH=");
  write_home_directory(stream);
}

void write_qavpath_line(Stream* stream) {
  put(stream, "\nSET QAVPATH=");
  write_home_directory(stream);
}

bool ask_autoexec_consent() {
  static constexpr std::array<QuestionLine, 5> lines{{
      {2, "Now the AUTOEXEC.BAT file on your Boot-Up Drive must be"},
      {4, "modified.  The current contents of AUTOEXEC.BAT will be"},
      {6, "copied to AUTOEXEC.OLD first.  If AUTOEXEC is write-   "},
      {8, "protected OR you wish to make the changes manually, you"},
      {10, "may quit now."},
  }};
  return ask_question(11, lines, 18, " (Y)es, Continue ", 33, " (N)o, Quit Now ", ask_yes_no);
}

bool ask_top_or_bottom() {
  static constexpr std::array<QuestionLine, 3> lines{{
      {4, "An \"IF\" or a \"GOTO\" statement has been found in"},
      {6, "AUTOEXEC.BAT.  Should the QAVPATH statement be"},
      {8, "placed at the top of the file or at the bottom?"},
  }};
  const bool top =
      ask_question(16, lines, 16, " (T)op of File ", 29, " (B)ottom of File ", read_top_or_bottom);
  flush_keys();
  return top;
}

bool ask_auto_start(Stream* stream) {
  static constexpr std::array<QuestionLine, 2> lines{{
      {4, " Would you like the program started automatically"},
      {6, "    when the computer is started or rebooted?"},
  }};
  if (!ask_question(14, lines, 15, " (Y)es, Display ", 27, " (N)o, Manual Start ", ask_yes_no)) {
    return false;
  }
  put(stream, "\nRUNQAV\n");
  if (autoexec_scan.if_goto_seen || autoexec_scan.drdosend_line != 0) {
    activate_and_clear(message_window);
    show_at(15, 4, " Added startup command to AUTOEXEC.BAT.  Since");
    show_at(15, 6, autoexec_scan.drdosend_line != 0
                       ? "'DRDOSEND:' was found, you may need to move it."
                       : "IF or GOTO was found, you may need to move it.");
    press_any_key_box();
  }
  return true;
}

void update_autoexec() {
  AutoexecScan& scan = autoexec_scan;

  // Leave to change the file.
  if (!ask_autoexec_consent()) {
    activate_and_clear(message_window);
    show_at(17, 4, "    AUTOEXEC.BAT has NOT been Updated.");
    show_at(17, 6, "     Manual Installation is Required.");
    press_any_key_box();
    return;
  }

  // The boot drive: the drive where AUTOEXEC.BAT is found, else the one the
  // user names. Only its root directory is worked on.
  char boot_letter = 0;
  std::array<char, 128> found{};
  if (find_on_path("AUTOEXEC.BAT", found.data(), found.size())) {
    boot_letter = found[0];
  } else {
    activate_and_clear(message_window);
    show_at(16, 4, "     Unable to locate file, AUTOEXEC.BAT.");
    show_at(16, 6, "Please enter the LETTER of your Boot-Up Drive.");
    std::array<EditField, 80> field{};
    // The letter last accepted is offered; none when every drive prompt of
    // the home directory step was abandoned.
    if (enter_drive_letter(field.data(), drive_buffer[0]) == nullptr) {
      report(" AUTOEXEC.BAT Not Found or Unable to Open.");
      return;
    }
    boot_letter = drive_buffer[0];
  }

  // The root of the boot drive becomes current. A drive that cannot be
  // selected leaves the current one, which then serves as the boot drive; the
  // files below are named relative to it.
  set_drive(static_cast<uint16_t>(boot_letter - 'A'));
  enter_directory("\\");

  // The three files. An AUTOEXEC.BAT missing in the root is created empty
  // by the open; remember that, so that a failed run can take it away again.
  const bool existed = file_exists("AUTOEXEC.BAT");
  OpenFile autoexec_file("AUTOEXEC.BAT", "a+t");
  Stream* const autoexec = autoexec_file.get();
  if (!autoexec_file) {
    report(" AUTOEXEC.BAT Not Found or Unable to Open.");
    return;
  }
  LineReader reader(autoexec);
  reader.rewind();
  auto give_up = [&](const char* message) {
    autoexec_file.close();
    remove_created_autoexec(existed);
    report(message);
  };
  write_failed = false;
  OpenFile new_owner("AUTOEXEC.QAV", "w+t");
  Stream* const new_file = new_owner.get();
  if (!new_owner) {
    give_up("Cannot create 'AUTOEXEC.QAV'.  Manual Installation REQUIRED.");
    return;
  }
  // An earlier AUTOEXEC.OLD is kept, so that a backup that cannot be written
  // whole puts the earlier one back instead of leaving it emptied or
  // half-written.
  std::string earlier_backup;
  const bool had_earlier_backup = read_text_file("AUTOEXEC.OLD", earlier_backup);
  OpenFile old_owner("AUTOEXEC.OLD", "w+t");
  Stream* const old_file = old_owner.get();
  if (!old_owner) {
    new_owner.close();
    delete_file("AUTOEXEC.QAV");
    give_up("Cannot create 'AUTOEXEC.OLD'.  Manual Installation REQUIRED.");
    return;
  }

  // The home directory string is fixed for both passes.
  activate_and_clear(message_window);
  show_at(18, 5, "Found AUTOEXEC.BAT....");
  show_at(18, 7, "Copying to AUTOEXEC.OLD and Evaluating...");
  build_home_directory_string();
  scan.line_number = 0;
  scan.insert_after = 0;

  // Evaluation pass: every line into AUTOEXEC.OLD, and what the file holds.
  std::string line;
  while (reader.next(line)) {
    ++scan.line_number;
    write_line(old_file, line);
    if (!scan.non_blank_seen && (begins_with(line, "@ECHO OFF") || begins_with(line, "ECHO OFF"))) {
      scan.insert_after = scan.line_number;
    }
    if (!scan.non_blank_seen && line.find_first_not_of(' ') != std::string::npos) {
      scan.non_blank_seen = 1;
    }
    if (begins_with(line, "DRDOSBG:")) scan.insert_after = scan.line_number;
    if (begins_with(line, "DRDOSEND:")) scan.drdosend_line = scan.line_number;
    if (begins_with(line, "IF") || begins_with(line, "GOTO")) scan.if_goto_seen = 1;
    if (is_path_line(line)) scan.path_seen = 1;
    if (is_qavpath_line(line)) scan.qavpath_seen = 1;
    if (begins_with(line, "RUNQAV")) scan.runqav_seen = 1;
  }

  // The backup must be whole before anything else is written.
  const bool old_written = old_owner.close() && !write_failed;
  if (!old_written) {
    new_owner.close();
    delete_file("AUTOEXEC.QAV");
    put_back_text_file("AUTOEXEC.OLD", had_earlier_backup, earlier_backup);
    give_up("Cannot write 'AUTOEXEC.OLD'.  Manual Installation REQUIRED.");
    return;
  }
  wait_seconds(1);

  // Where the missing lines go when IF or GOTO lines may jump over them.
  if (scan.if_goto_seen && (!scan.path_seen || !scan.qavpath_seen)) {
    scan.insert_at_top = ask_top_or_bottom() ? 1 : 0;
  }

  // Second reading, from the start.
  scan.line_number = 0;
  reader.rewind();

  // Top insertion: the lines up to the insertion point, then the missing
  // lines. PATH and QAVPATH lines among the first ones are rewritten too.
  if (scan.insert_at_top) {
    while (scan.line_number != scan.insert_after && reader.next(line)) {
      rewrite_path_lines(line);
      write_line(new_file, line);
      ++scan.line_number;
    }
    write_missing_lines(new_file);
  }

  // Rewrite pass: missing lines go before a DR DOS end marker.
  while (reader.next(line)) {
    ++scan.line_number;
    if (is_path_line(line) || is_qavpath_line(line)) {
      rewrite_path_lines(line);
    } else if (scan.drdosend_line != 0 && scan.line_number == scan.drdosend_line) {
      write_missing_lines(new_file);
      if (!scan.runqav_seen && ask_auto_start(new_file)) scan.runqav_seen = 1;
    }
    write_line(new_file, line);
  }

  // At the end of the file: whatever is still missing.
  write_missing_lines(new_file);
  if (!scan.runqav_seen) {
    ask_auto_start(new_file);
    activate_and_clear(message_window);
  }

  // Replace and restart.
  const bool new_written = new_owner.close() && !write_failed;
  autoexec_file.close();
  if (!new_written) {
    delete_file("AUTOEXEC.QAV");
    remove_created_autoexec(existed);
    report("Cannot write 'AUTOEXEC.QAV'.  Manual Installation REQUIRED.");
    return;
  }
  run_command(COPY_COMMAND);
  delete_file("null");
  // The copy's result is not trusted: AUTOEXEC.BAT must now hold the new
  // file. If it does not, AUTOEXEC.QAV stays for a manual installation and
  // nothing is announced.
  switch (check_replacement()) {
    case Replacement::done:
      break;
    case Replacement::not_done:
      remove_created_autoexec(existed);
      report("AUTOEXEC.BAT was NOT changed.  Manual Installation REQUIRED.");
      return;
    case Replacement::unknown:
      report("Cannot check AUTOEXEC.BAT.  Manual Installation REQUIRED.");
      return;
  }
  delete_file("autoexec.qav");
  activate_and_clear(message_window);
  show_at(17, 4, "   The QAV Menu System is now Installed.");
  show_at(17, 6, "Your computer will now be re-started so that");
  show_at(17, 8, "the changes to AUTOEXEC.BAT may take effect.");
  press_any_key_box();
  activate_window(background_window, draw_flags);
  clear_text_window();
  show_cursor();
  restart_machine();
}
