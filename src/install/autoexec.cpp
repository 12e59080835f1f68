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

namespace {

constexpr const char* COPY_COMMAND = "copy autoexec.qav autoexec.bat >>null";

// An open stream that is closed however the step ends; closed explicitly
// where the result of the close matters.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const char* name, const char* mode) : stream_(open_stream(name, mode)) {}
  ~OpenFile() {
    if (stream_ != nullptr) close_stream(stream_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  explicit operator bool() const { return stream_ != nullptr; }
  Stream* get() const { return stream_; }
  // Opens the file; false when it cannot be opened.
  bool open(const char* name, const char* mode) {
    stream_ = open_stream(name, mode);
    return stream_ != nullptr;
  }
  // False when any write of the stream failed.
  bool close() {
    Stream* stream = stream_;
    stream_ = nullptr;
    return close_stream(stream);
  }

 private:
  Stream* stream_ = nullptr;
};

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

// Whole lines of a text stream, however long. The stream drops CR bytes and
// ends at Ctrl-Z; the reader takes it in blocks and splits them at the line
// breaks, so a line is never cut into pieces (as read_line's limit would) and
// a large file costs one stream call per block, not per byte. next() is false
// when the stream ended before a single character or line break, like a
// read_line that returns 0 at the end of the file.
class LineReader {
 public:
  void attach(Stream* stream) { stream_ = stream; }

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
  Stream* stream_ = nullptr;
  std::array<char, 16 * 1024> block_{};
  size_t pos_ = 0;
  size_t end_ = 0;
};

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


// The evaluation state: what the evaluation pass found and what the rewrite
// pass has written. Every field is a 16-bit word, as the step keeps it.
struct AutoexecScan {
  uint16_t line_number = 0;    // the line last read, counting from 1
  uint16_t insert_after = 0;   // top insertion after this line; 0: before the first
  uint16_t drdosend_line = 0;  // the line of a DR DOS end marker; 0: none
  uint16_t if_goto_seen = 0;   // a line beginning with IF or GOTO
  uint16_t non_blank_seen = 0; // a line holding more than spaces
  uint16_t path_seen = 0;      // a PATH line is in the file, or has been written
  uint16_t qavpath_seen = 0;   // a QAVPATH line likewise
  uint16_t runqav_seen = 0;    // a start-up line likewise
  uint16_t insert_at_top = 0;  // the answer of the top-or-bottom question
};

// One line of a question's text in the message window.
struct QuestionLine {
  int16_t row;
  const char* text;
};

// One run of the step, from the consent question to the restart.
class AutoexecStep {
 public:
  AutoexecStep(Installer& installer, const HomeDirectory& home)
      : installer_(installer), home_(home) {}

  void run();

 private:
  bool ask_autoexec_consent();
  bool ask_top_or_bottom();
  bool ask_auto_start(Stream* stream);
  template <size_t N>
  bool ask_question(int16_t column, const std::array<QuestionLine, N>& lines, int16_t bar_row,
                    const char* first_label, int16_t second_column, const char* second_label,
                    bool (*read_answer)());

  bool find_boot_drive();
  bool open_files();
  void give_up(const char* message);
  void evaluation_pass();
  bool finish_backup();
  void rewrite_pass();
  void replace_and_restart();

  void report(const char* message);
  void put(Stream* stream, std::string_view bytes);
  void write_line(Stream* stream, std::string& line);
  void write_home_directory(Stream* stream);
  void write_path_line(Stream* stream);
  void write_qavpath_line(Stream* stream);
  void write_missing_lines(Stream* stream);
  void rewrite_path_lines(std::string& line);

  Installer& installer_;
  const HomeDirectory& home_;
  AutoexecScan scan_;
  // The directory where HOME.DIR was written, as the lines of AUTOEXEC.BAT
  // name it: the home drive and the home path ("C:\" for the root). Fixed for
  // both passes.
  std::string home_directory_;
  // Set by any write to AUTOEXEC.QAV or AUTOEXEC.OLD that did not take all
  // its bytes; close_stream reports the rest.
  bool write_failed_ = false;
  // AUTOEXEC.BAT was in the root before the step opened it (the open creates
  // a missing one, which a failed run takes away again).
  bool existed_ = false;
  OpenFile autoexec_file_;
  OpenFile new_file_;
  OpenFile old_file_;
  // An earlier AUTOEXEC.OLD, put back when the backup cannot be written whole.
  std::string earlier_backup_;
  bool had_earlier_backup_ = false;
  LineReader reader_;
};

void AutoexecStep::report(const char* message) {
  activate_and_clear(installer_, installer_.message_window);
  message_box(installer_, message);
}

void AutoexecStep::put(Stream* stream, std::string_view bytes) {
  if (bytes.empty()) return;
  if (write_bytes(stream, bytes.data(), bytes.size()) != bytes.size()) write_failed_ = true;
}

// The line and its line break, handed to the stream in one call.
void AutoexecStep::write_line(Stream* stream, std::string& line) {
  line.push_back('\n');
  put(stream, line);
  line.pop_back();
}

void AutoexecStep::write_home_directory(Stream* stream) {
  // Built at the moment of writing from the directory that holds HOME.DIR.
  put(stream, home_.home_drive);
  put(stream, home_.home_path[0] != '\0' ? home_.home_path : "\\");
  put(stream, "\n");
}

void AutoexecStep::write_path_line(Stream* stream) {
  put(stream, "\nPATH=");
  write_home_directory(stream);
}

void AutoexecStep::write_qavpath_line(Stream* stream) {
  put(stream, "\nSET QAVPATH=");
  write_home_directory(stream);
}

// Writes the PATH and QAVPATH lines that the file lacks (and marks them seen).
void AutoexecStep::write_missing_lines(Stream* stream) {
  if (!scan_.path_seen) {
    write_path_line(stream);
    scan_.path_seen = 1;
  }
  if (!scan_.qavpath_seen) {
    write_qavpath_line(stream);
    scan_.qavpath_seen = 1;
  }
}

// Extends a PATH line with the home directory and replaces a QAVPATH line.
void AutoexecStep::rewrite_path_lines(std::string& line) {
  if (is_path_line(line)) {
    scan_.path_seen = 1;
    if (!names_home_directory(line, home_directory_)) {
      if (line.empty() || line.back() != ';') line += ';';
      line += home_directory_;
    }
  } else if (is_qavpath_line(line)) {
    scan_.qavpath_seen = 1;
    line = "SET QAVPATH=" + home_directory_;
  }
}

// ---------------------------------------------------------------------------
// The questions

// The shared frame of the three questions: the text in the message window,
// the two labels in a choice bar at the given row, the answer read by the
// given reader, and the choice bar removed again.
template <size_t N>
bool AutoexecStep::ask_question(int16_t column, const std::array<QuestionLine, N>& lines,
                                int16_t bar_row, const char* first_label, int16_t second_column,
                                const char* second_label, bool (*read_answer)()) {
  activate_and_clear(installer_, installer_.message_window);
  for (const QuestionLine& line : lines) show_at(column, line.row, line.text);
  WindowTemplate bar_template = choice_bar_template;
  bar_template.top = bar_row;
  bar_template.bottom = bar_row;
  const WindowHandle bar = create_window(bar_template);
  activate_window(bar, installer_.draw_flags);
  set_text_colour(LIGHT_CYAN);
  set_text_background(BLACK);
  show_at(4, 1, first_label);
  show_at(second_column, 1, second_label);
  if (installer_.mouse_present) {
    bind_window(BindRequest{.window = bar, .mask = EVENT_HOT_SPOT}, installer_.installer_client);
  }
  const bool answer = read_answer();
  if (installer_.mouse_present) unbind_window(installer_, bar);
  destroy_window(bar);
  return answer;
}

bool AutoexecStep::ask_autoexec_consent() {
  static constexpr std::array<QuestionLine, 5> lines{{
      {2, "Now the AUTOEXEC.BAT file on your Boot-Up Drive must be"},
      {4, "modified.  The current contents of AUTOEXEC.BAT will be"},
      {6, "copied to AUTOEXEC.OLD first.  If AUTOEXEC is write-   "},
      {8, "protected OR you wish to make the changes manually, you"},
      {10, "may quit now."},
  }};
  return ask_question(11, lines, 18, " (Y)es, Continue ", 33, " (N)o, Quit Now ", ask_yes_no);
}

bool AutoexecStep::ask_top_or_bottom() {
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

bool AutoexecStep::ask_auto_start(Stream* stream) {
  static constexpr std::array<QuestionLine, 2> lines{{
      {4, " Would you like the program started automatically"},
      {6, "    when the computer is started or rebooted?"},
  }};
  if (!ask_question(14, lines, 15, " (Y)es, Display ", 27, " (N)o, Manual Start ", ask_yes_no)) {
    return false;
  }
  put(stream, "\nRUNQAV\n");
  if (scan_.if_goto_seen || scan_.drdosend_line != 0) {
    activate_and_clear(installer_, installer_.message_window);
    show_at(15, 4, " Added startup command to AUTOEXEC.BAT.  Since");
    show_at(15, 6, scan_.drdosend_line != 0
                       ? "'DRDOSEND:' was found, you may need to move it."
                       : "IF or GOTO was found, you may need to move it.");
    press_any_key_box(installer_);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The boot drive

// The drive where AUTOEXEC.BAT is found, else the one the user names, its
// root directory made current. False (reported) when the user gave up.
bool AutoexecStep::find_boot_drive() {
  char boot_letter = 0;
  std::array<char, 128> found{};
  if (find_on_path("AUTOEXEC.BAT", found.data(), found.size())) {
    boot_letter = found[0];
  } else {
    activate_and_clear(installer_, installer_.message_window);
    show_at(16, 4, "     Unable to locate file, AUTOEXEC.BAT.");
    show_at(16, 6, "Please enter the LETTER of your Boot-Up Drive.");
    std::array<EditField, 80> field{};
    // The letter last accepted is offered; none when every drive prompt of
    // the home directory step was abandoned.
    if (enter_drive_letter(installer_, field.data(), installer_.drive_buffer[0]) == nullptr) {
      report(" AUTOEXEC.BAT Not Found or Unable to Open.");
      return false;
    }
    boot_letter = installer_.drive_buffer[0];
  }

  // A drive that cannot be selected leaves the current one, which then
  // serves as the boot drive; the files are named relative to it.
  set_drive(static_cast<uint16_t>(boot_letter - 'A'));
  enter_directory("\\");
  return true;
}

// ---------------------------------------------------------------------------
// Opening the files

// AUTOEXEC.BAT for reading, AUTOEXEC.QAV and AUTOEXEC.OLD new. False
// (reported, and whatever was made taken away) when one cannot be opened.
bool AutoexecStep::open_files() {
  // An AUTOEXEC.BAT missing in the root is created empty by the open;
  // remember that, so that a failed run can take it away again.
  existed_ = file_exists("AUTOEXEC.BAT");
  if (!autoexec_file_.open("AUTOEXEC.BAT", "a+t")) {
    report(" AUTOEXEC.BAT Not Found or Unable to Open.");
    return false;
  }
  reader_.attach(autoexec_file_.get());
  reader_.rewind();
  write_failed_ = false;
  if (!new_file_.open("AUTOEXEC.QAV", "w+t")) {
    give_up("Cannot create 'AUTOEXEC.QAV'.  Manual Installation REQUIRED.");
    return false;
  }
  // An earlier AUTOEXEC.OLD is kept, so that a backup that cannot be written
  // whole puts the earlier one back instead of leaving it emptied or
  // half-written.
  had_earlier_backup_ = read_text_file("AUTOEXEC.OLD", earlier_backup_);
  if (!old_file_.open("AUTOEXEC.OLD", "w+t")) {
    new_file_.close();
    delete_file("AUTOEXEC.QAV");
    give_up("Cannot create 'AUTOEXEC.OLD'.  Manual Installation REQUIRED.");
    return false;
  }
  return true;
}

// AUTOEXEC.BAT closed, and taken away when the step's open created it, and
// the message shown.
void AutoexecStep::give_up(const char* message) {
  autoexec_file_.close();
  remove_created_autoexec(existed_);
  report(message);
}

// ---------------------------------------------------------------------------
// The evaluation pass

// Every line into AUTOEXEC.OLD, and what the file holds.
void AutoexecStep::evaluation_pass() {
  activate_and_clear(installer_, installer_.message_window);
  show_at(18, 5, "Found AUTOEXEC.BAT....");
  show_at(18, 7, "Copying to AUTOEXEC.OLD and Evaluating...");
  home_directory_ = home_.home_drive;
  home_directory_ += home_.home_path[0] != '\0' ? home_.home_path : "\\";
  scan_.line_number = 0;
  scan_.insert_after = 0;

  AutoexecScan& scan = scan_;
  std::string line;
  while (reader_.next(line)) {
    ++scan.line_number;
    write_line(old_file_.get(), line);
    // An echo-off line counts only among the blank lines at the top.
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
}

// The backup must be whole before anything else is written. False (reported,
// the earlier backup put back) when it is not.
bool AutoexecStep::finish_backup() {
  const bool old_written = old_file_.close() && !write_failed_;
  if (!old_written) {
    new_file_.close();
    delete_file("AUTOEXEC.QAV");
    put_back_text_file("AUTOEXEC.OLD", had_earlier_backup_, earlier_backup_);
    give_up("Cannot write 'AUTOEXEC.OLD'.  Manual Installation REQUIRED.");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The rewrite pass

// AUTOEXEC.QAV: the lines of AUTOEXEC.BAT with PATH and QAVPATH lines
// rewritten, the missing lines at the top, before a DR DOS end marker or at
// the end, and the start-up line when the user wants it.
void AutoexecStep::rewrite_pass() {
  AutoexecScan& scan = scan_;
  Stream* const new_file = new_file_.get();

  // Where the missing lines go when IF or GOTO lines may jump over them.
  if (scan.if_goto_seen && (!scan.path_seen || !scan.qavpath_seen)) {
    scan.insert_at_top = ask_top_or_bottom() ? 1 : 0;
  }

  // Second reading, from the start.
  scan.line_number = 0;
  reader_.rewind();

  // Top insertion: the lines up to the insertion point, then the missing
  // lines. PATH and QAVPATH lines among the first ones are rewritten too.
  std::string line;
  if (scan.insert_at_top) {
    while (scan.line_number != scan.insert_after && reader_.next(line)) {
      rewrite_path_lines(line);
      write_line(new_file, line);
      ++scan.line_number;
    }
    write_missing_lines(new_file);
  }

  // Missing lines go before a DR DOS end marker.
  while (reader_.next(line)) {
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
    activate_and_clear(installer_, installer_.message_window);
  }
}

// ---------------------------------------------------------------------------
// Replacing and verifying

// AUTOEXEC.QAV copied over AUTOEXEC.BAT through the command processor, the
// result checked, and the machine restarted; returns (reported) only when
// the replacement cannot be shown to have happened.
void AutoexecStep::replace_and_restart() {
  const bool new_written = new_file_.close() && !write_failed_;
  autoexec_file_.close();
  if (!new_written) {
    delete_file("AUTOEXEC.QAV");
    remove_created_autoexec(existed_);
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
      remove_created_autoexec(existed_);
      report("AUTOEXEC.BAT was NOT changed.  Manual Installation REQUIRED.");
      return;
    case Replacement::unknown:
      report("Cannot check AUTOEXEC.BAT.  Manual Installation REQUIRED.");
      return;
  }
  delete_file("autoexec.qav");
  activate_and_clear(installer_, installer_.message_window);
  show_at(17, 4, "   The QAV Menu System is now Installed.");
  show_at(17, 6, "Your computer will now be re-started so that");
  show_at(17, 8, "the changes to AUTOEXEC.BAT may take effect.");
  press_any_key_box(installer_);
  activate_window(installer_.background_window, installer_.draw_flags);
  clear_text_window();
  show_cursor();
  restart_machine();
}

void AutoexecStep::run() {
  // Leave to change the file.
  if (!ask_autoexec_consent()) {
    activate_and_clear(installer_, installer_.message_window);
    show_at(17, 4, "    AUTOEXEC.BAT has NOT been Updated.");
    show_at(17, 6, "     Manual Installation is Required.");
    press_any_key_box(installer_);
    return;
  }
  if (!find_boot_drive()) return;
  if (!open_files()) return;
  evaluation_pass();
  if (!finish_backup()) return;
  wait_seconds(1);
  rewrite_pass();
  replace_and_restart();
}

}  // namespace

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

void update_autoexec(Installer& installer, const HomeDirectory& home) {
  AutoexecStep(installer, home).run();
}
