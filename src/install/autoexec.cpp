// The AUTOEXEC.BAT step: keeps AUTOEXEC.BAT in AUTOEXEC.OLD, writes a
// rewritten copy AUTOEXEC.QAV in which every PATH line names the home
// directory and a SET QAVPATH= line names it too, copies the new file over
// AUTOEXEC.BAT through the command processor and restarts the machine.
//
// Safety rules the step keeps:
// - AUTOEXEC.BAT is read in blocks of its bytes as they are: each block goes
//   unchanged into AUTOEXEC.OLD, and its lines (CR bytes dropped, the text
//   ended at a Ctrl-Z) are found in the same pass. Lines are taken whole,
//   whatever their length, and memory stays flat in the file's size.
// - AUTOEXEC.OLD is written beside its name and put in place whole, just
//   before the copy; the earlier AUTOEXEC.OLD stays untouched until then.
//   AUTOEXEC.QAV, the step's own file, is written in place and removed
//   whenever the step stops before the copy.
// - A read error, an ambiguous name, or an AUTOEXEC.BAT that changed while a
//   question was on the screen stops the step with a message before anything
//   is replaced.
// - A file that cannot be created or written, or a copy that did not leave
//   AUTOEXEC.BAT holding exactly the new file, stops the step with a message;
//   AUTOEXEC.BAT is then left as it was and the machine is not restarted.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "install/install.h"
#include "install/messages.h"

namespace {

// The copy command; its report goes to a file "null" the step makes for it,
// or, when the user has a file of that name, to a temporary file of the
// program's own, so that the user's file is neither appended to nor deleted.
constexpr const char* COPY_COMMAND = "copy autoexec.qav autoexec.bat >>";
constexpr const char* COPY_REPORT = "null";

// The size of the blocks the step reads and writes.
constexpr size_t BLOCK_SIZE = 64 * 1024;
constexpr char CTRL_Z = 26;

// An open stream that is closed however the step ends; closed explicitly
// where the result of the close matters. A replacement that is not committed
// is abandoned by the close: its name stays as it was.
class OpenFile {
 public:
  OpenFile() = default;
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
  // Starts writing a whole new file of that name, in the bytes as given.
  bool open_replacement_of(const char* name) {
    stream_ = ::open_replacement(name, "wb");
    return stream_ != nullptr;
  }
  // False when any write of the stream failed.
  bool close() {
    Stream* stream = stream_;
    stream_ = nullptr;
    return close_stream(stream);
  }
  // Puts a replacement in place; false (the name as it was) on any failure.
  bool commit() {
    Stream* stream = stream_;
    stream_ = nullptr;
    return commit_replacement(stream);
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
// right by the line's end, ';' or a blank. An entry written with a trailing
// backslash (C:\QAV\ for C:\QAV) names the same directory. Case-sensitive.
bool names_home_directory(std::string_view line, std::string_view home) {
  if (home.empty()) return true;
  auto is_right_bound = [&](size_t end) {
    return end == line.size() || line[end] == ';' || line[end] == ' ';
  };
  for (size_t at = line.find(home); at != std::string_view::npos; at = line.find(home, at + 1)) {
    size_t end = at + home.size();
    const bool left_ok = at == 0 || line[at - 1] == '=' || line[at - 1] == ';' || line[at - 1] == ' ';
    if (!left_ok) continue;
    if (is_right_bound(end)) return true;
    if (home.back() != '\\' && line[end] == '\\' && is_right_bound(end + 1)) return true;
  }
  return false;
}

// Splits the bytes of a DOS text file, handed over in blocks, into the lines a
// text-mode reading sees: CR bytes dropped, a Ctrl-Z ending the text, a line
// the text between two line breaks. A line that lies within one block is
// handed on where it stands; only one that spans blocks, or holds a CR
// before its end, is copied. Each line comes with its bytes in the block
// when they are exactly the line and CR LF (else empty), so that a writer
// can take a run of such lines as it stands. finish() hands on a last line
// without a line break.
class TextLines {
 public:
  void start() {
    pending_.clear();
    has_pending_ = false;
    ended_ = false;
  }

  template <typename OnLine>
  void feed(const char* data, size_t size, OnLine&& on_line) {
    if (ended_) return;
    if (const void* ctrl_z = std::memchr(data, CTRL_Z, size)) {
      size = static_cast<size_t>(static_cast<const char*>(ctrl_z) - data);
      ended_ = true;
    }
    const char* at = data;
    const char* const end = data + size;
    while (at < end) {
      const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      const char* const stop = lf != nullptr ? lf : end;
      if (lf == nullptr || has_pending_) {
        append_without_cr(at, stop);
        if (lf != nullptr) {
          on_line(std::string_view(pending_), std::string_view());
          pending_.clear();
          has_pending_ = false;
        }
      } else {
        const std::string_view line = without_cr(at, stop);
        const bool exact = line.data() == at && line.size() + 1 == static_cast<size_t>(stop - at);
        on_line(line, exact ? std::string_view(at, line.size() + 2) : std::string_view());
      }
      at = lf != nullptr ? lf + 1 : end;
    }
  }

  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (has_pending_) on_line(std::string_view(pending_), std::string_view());
    pending_.clear();
    has_pending_ = false;
  }

 private:
  // The text between two line breaks, its CR bytes dropped.
  std::string_view without_cr(const char* from, const char* to) {
    const size_t length = static_cast<size_t>(to - from);
    if (length == 0) return {};
    // Most lines end in CR LF and hold no other CR.
    const size_t body = to[-1] == '\r' ? length - 1 : length;
    if (std::memchr(from, '\r', body) == nullptr) return {from, body};
    scratch_.clear();
    for (const char* p = from; p < to; ++p)
      if (*p != '\r') scratch_.push_back(*p);
    return scratch_;
  }

  void append_without_cr(const char* from, const char* to) {
    for (const char* p = from; p < to; ++p) {
      if (*p == '\r') continue;
      pending_.push_back(*p);
      has_pending_ = true;
    }
  }

  std::string pending_;  // the text of a line not yet ended
  // Some text of the next line has been seen; a line break then ends it, and
  // so does the end of the file.
  bool has_pending_ = false;
  bool ended_ = false;  // a Ctrl-Z ended the text
  std::string scratch_;
};

// A digest of a file's bytes and its size, to tell whether a file holds the
// bytes the step read or wrote (an accidental or concurrent change, not a
// forgery). Four lanes of 64-bit words are mixed independently, so that the
// digest keeps pace with reading from the page cache; bytes are taken in
// stripes of 32 whatever the sizes they are handed over in, so that a file
// read in blocks and the same bytes written in other amounts digest alike.
class FileDigest {
 public:
  void add(const char* data, size_t length) {
    size_ += length;
    if (carry_length_ != 0) {
      const size_t take = std::min(length, STRIPE - carry_length_);
      std::memcpy(carry_.data() + carry_length_, data, take);
      carry_length_ += take;
      data += take;
      length -= take;
      if (carry_length_ < STRIPE) return;
      mix(carry_.data());
      carry_length_ = 0;
    }
    for (; length >= STRIPE; data += STRIPE, length -= STRIPE) mix(data);
    std::memcpy(carry_.data(), data, length);
    carry_length_ = length;
  }

  // Equal when the same bytes went in.
  bool same_as(const FileDigest& other) const {
    return size_ == other.size_ && lanes_ == other.lanes_ && carry_length_ == other.carry_length_ &&
           std::memcmp(carry_.data(), other.carry_.data(), carry_length_) == 0;
  }

 private:
  static constexpr size_t STRIPE = 32;

  void mix(const char* stripe) {
    for (size_t lane = 0; lane < lanes_.size(); ++lane) {
      uint64_t word = 0;
      std::memcpy(&word, stripe + lane * sizeof word, sizeof word);
      const uint64_t mixed = (lanes_[lane] ^ word) * 0x9e3779b97f4a7c15ULL;
      lanes_[lane] = (mixed << 31) | (mixed >> 33);
    }
  }

  uint64_t size_ = 0;
  std::array<uint64_t, 4> lanes_{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                                 0x082efa98ec4e6c89ULL};
  std::array<char, STRIPE> carry_{};  // the bytes of a stripe not yet complete
  size_t carry_length_ = 0;
};

enum class ReadResult : uint8_t { whole, missing, failed };

// Reads a file's bytes as they are in blocks of BLOCK_SIZE, handing each to
// on_block. failed when a read failed before the end.
template <typename OnBlock>
ReadResult read_blocks(Stream* stream, std::string& block, OnBlock&& on_block) {
  block.resize(BLOCK_SIZE);
  for (;;) {
    const size_t got = read_bytes(stream, block.data(), block.size());
    if (got == 0) return stream_error(stream) ? ReadResult::failed : ReadResult::whole;
    on_block(block.data(), got);
  }
}

// The digest of a file as it is now.
ReadResult digest_of(const char* name, std::string& block, FileDigest& digest) {
  OpenFile file;
  if (!file.open(name, "rb")) return ReadResult::missing;
  return read_blocks(file.get(), block,
                     [&](const char* data, size_t length) { digest.add(data, length); });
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

// Takes away an AUTOEXEC.BAT that the step's open created, so that a failed
// run leaves the drive as it found it. A file that holds anything stays.
void remove_created_autoexec(bool existed) {
  if (existed) return;
  bool empty = false;
  if (OpenFile file; file.open("AUTOEXEC.BAT", "rb")) {
    char first = 0;
    empty = read_bytes(file.get(), &first, 1) == 0 && !stream_error(file.get());
  }
  if (empty) delete_file("AUTOEXEC.BAT");
}

// The evaluation state: what the evaluation pass found and what the rewrite
// pass has written. The flags are 16-bit words, as the step keeps them; line
// numbers are counted wide enough for any file, so that a long file never
// meets its DR DOS end marker or insertion point a second time.
struct AutoexecScan {
  uint64_t line_number = 0;    // the line last read, counting from 1
  uint64_t insert_after = 0;   // top insertion after this line; 0: before the first
  uint64_t drdosend_line = 0;  // the line of a DR DOS end marker; 0: none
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
  bool ask_auto_start();
  template <size_t N>
  bool ask_question(int16_t column, const std::array<QuestionLine, N>& lines, int16_t bar_row,
                    const char* first_label, int16_t second_column, const char* second_label,
                    bool (*read_answer)());

  bool find_boot_drive();
  bool names_are_plain();
  bool open_files();
  void give_up(const char* message);
  bool evaluation_pass();
  void evaluate_line(std::string_view line);
  bool rewrite_pass();
  void rewrite_line(std::string_view line, std::string_view raw);
  void keep_line(std::string_view line, std::string_view raw);
  void take_run();
  bool autoexec_unchanged();
  void replace_and_restart();

  void report(const char* message);
  void put(std::string_view bytes);
  void flush_output();
  void write_home_directory();
  void write_path_line();
  void write_qavpath_line();
  void write_missing_lines();

  Installer& installer_;
  const HomeDirectory& home_;
  AutoexecScan scan_;
  // The directory where HOME.DIR was written, as the lines of AUTOEXEC.BAT
  // name it: the home drive and the home path ("C:\" for the root). Fixed for
  // both passes.
  std::string home_directory_;
  // AUTOEXEC.BAT was in the root before the step opened it (the open creates
  // a missing one, which a failed run takes away again).
  bool existed_ = false;
  // AUTOEXEC.BAT as the evaluation pass read it, and AUTOEXEC.QAV as written.
  FileDigest read_digest_;
  FileDigest new_digest_;
  // AUTOEXEC.BAT's mark when it was opened, and whether it was settled then.
  FileMark read_mark_;
  bool marked_ = false;
  OpenFile autoexec_file_;  // AUTOEXEC.BAT, its bytes as they are
  OpenFile new_file_;       // AUTOEXEC.QAV, the bytes as given
  bool new_file_made_ = false;  // the step opened (created or emptied) it
  OpenFile backup_file_;    // the replacement that becomes AUTOEXEC.OLD
  // Set by any write to AUTOEXEC.QAV or AUTOEXEC.OLD that did not take all
  // its bytes; the commit reports the rest.
  bool write_failed_ = false;
  // The new file's bytes waiting to go out: handed to the stream a block at a
  // time.
  std::string output_;
  // Lines that go out as they stand in the block read: the run's bytes there,
  // written before anything else goes into output_.
  const char* run_ = nullptr;
  size_t run_size_ = 0;
  std::string block_;
  // The top insertion of the rewrite pass has been written.
  bool top_written_ = false;
  TextLines lines_;
};

void AutoexecStep::report(const char* message) {
  activate_and_clear(installer_, installer_.message_window);
  message_box(installer_, message);
}

void AutoexecStep::take_run() {
  if (run_size_ == 0) return;
  output_.append(run_, run_size_);
  run_size_ = 0;
}

void AutoexecStep::put(std::string_view bytes) {
  take_run();
  output_.append(bytes);
  if (output_.size() >= BLOCK_SIZE) flush_output();
}

void AutoexecStep::flush_output() {
  take_run();
  if (output_.empty()) return;
  if (write_bytes(new_file_.get(), output_.data(), output_.size()) != output_.size())
    write_failed_ = true;
  new_digest_.add(output_.data(), output_.size());
  output_.clear();
}

void AutoexecStep::write_home_directory() {
  // Built at the moment of writing from the directory that holds HOME.DIR.
  put(home_.home_drive);
  put(home_.home_path[0] != '\0' ? home_.home_path : "\\");
  put("\r\n");
}

void AutoexecStep::write_path_line() {
  put("\r\nPATH=");
  write_home_directory();
}

void AutoexecStep::write_qavpath_line() {
  put("\r\nSET QAVPATH=");
  write_home_directory();
}

// Writes the PATH and QAVPATH lines that the file lacks (and marks them seen).
void AutoexecStep::write_missing_lines() {
  if (!scan_.path_seen) {
    write_path_line();
    scan_.path_seen = 1;
  }
  if (!scan_.qavpath_seen) {
    write_qavpath_line();
    scan_.qavpath_seen = 1;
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
  bind_if_mouse(installer_, bar, EVENT_HOT_SPOT);
  const bool answer = read_answer();
  unbind_if_mouse(installer_, bar);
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

bool AutoexecStep::ask_auto_start() {
  static constexpr std::array<QuestionLine, 2> lines{{
      {4, " Would you like the program started automatically"},
      {6, "    when the computer is started or rebooted?"},
  }};
  if (!ask_question(14, lines, 15, " (Y)es, Display ", 27, " (N)o, Manual Start ", ask_yes_no)) {
    return false;
  }
  put("\r\nRUNQAV\r\n");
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
      report(AUTOEXEC_NOT_OPENED);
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

// The step's names each name one file. Where two host files fold to one of
// them, any operation on it would fail or reach the other one: the step says
// so and changes nothing.
bool AutoexecStep::names_are_plain() {
  struct StepName {
    const char* name;
    const char* twins;  // the message when it names two files
  };
  for (const StepName& step_name : {StepName{"AUTOEXEC.BAT", AUTOEXEC_BAT_TWINS},
                                    StepName{"AUTOEXEC.QAV", AUTOEXEC_QAV_TWINS},
                                    StepName{"AUTOEXEC.OLD", AUTOEXEC_OLD_TWINS}}) {
    if (!name_ambiguous(step_name.name)) continue;
    report(step_name.twins);
    return false;
  }
  return true;
}

// AUTOEXEC.BAT for reading, the new AUTOEXEC.QAV and AUTOEXEC.OLD begun
// beside their names. False (reported, and whatever was made taken away)
// when one cannot be opened.
bool AutoexecStep::open_files() {
  if (!names_are_plain()) return false;
  // An AUTOEXEC.BAT missing in the root is created empty by the open, and a
  // file that cannot be opened for writing is refused; remember whether it
  // was there, so that a failed run can take a created one away again.
  existed_ = file_exists("AUTOEXEC.BAT");
  {
    OpenFile probe;
    if (!probe.open("AUTOEXEC.BAT", "a+t")) {
      report(AUTOEXEC_NOT_OPENED);
      return false;
    }
  }
  if (!autoexec_file_.open("AUTOEXEC.BAT", "rb")) {
    remove_created_autoexec(existed_);
    report(AUTOEXEC_NOT_OPENED);
    return false;
  }
  // Taken before the first byte is read: a settled mark that is the same
  // again at the end shows the file unchanged without reading it again.
  marked_ = stream_mark(autoexec_file_.get(), read_mark_) && read_mark_.settled;
  write_failed_ = false;
  if (!new_file_.open("AUTOEXEC.QAV", "w+b")) {
    give_up(AUTOEXEC_QAV_NOT_CREATED);
    return false;
  }
  new_file_made_ = true;
  // The earlier AUTOEXEC.OLD stays in place until the new one is whole.
  if (!backup_file_.open_replacement_of("AUTOEXEC.OLD")) {
    give_up(AUTOEXEC_OLD_NOT_CREATED);
    return false;
  }
  return true;
}

// Every file of the step closed (the replacements abandoned, their names as
// they were), AUTOEXEC.BAT taken away when the step's open created it, and
// the message shown.
void AutoexecStep::give_up(const char* message) {
  new_file_.close();
  if (new_file_made_) delete_file("AUTOEXEC.QAV");
  new_file_made_ = false;
  backup_file_.close();
  autoexec_file_.close();
  remove_created_autoexec(existed_);
  report(message);
}

// ---------------------------------------------------------------------------
// The evaluation pass

// Every block of AUTOEXEC.BAT into AUTOEXEC.OLD as it is, and what its lines
// hold. False (reported) when the file could not be read to its end.
bool AutoexecStep::evaluation_pass() {
  activate_and_clear(installer_, installer_.message_window);
  show_at(18, 5, "Found AUTOEXEC.BAT....");
  show_at(18, 7, "Copying to AUTOEXEC.OLD and Evaluating...");
  home_directory_ = home_.home_drive;
  home_directory_ += home_.home_path[0] != '\0' ? home_.home_path : "\\";
  scan_.line_number = 0;
  scan_.insert_after = 0;

  const auto on_line = [this](std::string_view line, std::string_view) { evaluate_line(line); };
  lines_.start();
  read_digest_ = FileDigest{};
  const ReadResult read = read_blocks(autoexec_file_.get(), block_, [&](const char* data, size_t size) {
    read_digest_.add(data, size);
    if (write_bytes(backup_file_.get(), data, size) != size) write_failed_ = true;
    lines_.feed(data, size, on_line);
  });
  if (read == ReadResult::failed) {
    give_up(AUTOEXEC_NOT_READ);
    return false;
  }
  lines_.finish(on_line);
  if (write_failed_) {
    give_up(AUTOEXEC_OLD_NOT_WRITTEN);
    return false;
  }
  return true;
}

void AutoexecStep::evaluate_line(std::string_view line) {
  AutoexecScan& scan = scan_;
  ++scan.line_number;
  // An echo-off line counts only among the blank lines at the top.
  if (!scan.non_blank_seen) {
    if (begins_with(line, "@ECHO OFF") || begins_with(line, "ECHO OFF")) scan.insert_after = scan.line_number;
    if (line.find_first_not_of(' ') != std::string_view::npos) scan.non_blank_seen = 1;
  }
  if (line.empty()) return;
  // Each keyword is told by its first letter first: most lines hold none.
  switch (line[0]) {
    case 'D': case 'd':
      if (begins_with(line, "DRDOSBG:")) scan.insert_after = scan.line_number;
      if (begins_with(line, "DRDOSEND:")) scan.drdosend_line = scan.line_number;
      break;
    case 'I': case 'i':
      if (begins_with(line, "IF")) scan.if_goto_seen = 1;
      break;
    case 'G': case 'g':
      if (begins_with(line, "GOTO")) scan.if_goto_seen = 1;
      break;
    case 'P': case 'p': case 'S': case 's':
      if (is_path_line(line)) scan.path_seen = 1;
      if (is_qavpath_line(line)) scan.qavpath_seen = 1;
      break;
    case 'Q': case 'q':
      if (is_qavpath_line(line)) scan.qavpath_seen = 1;
      break;
    case 'R': case 'r':
      if (begins_with(line, "RUNQAV")) scan.runqav_seen = 1;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// The rewrite pass

// AUTOEXEC.QAV: the lines of AUTOEXEC.BAT with PATH and QAVPATH lines
// rewritten, the missing lines at the top, before a DR DOS end marker or at
// the end, and the start-up line when the user wants it. False (reported)
// when AUTOEXEC.BAT could not be read again, or is no longer what the
// evaluation pass read.
bool AutoexecStep::rewrite_pass() {
  AutoexecScan& scan = scan_;

  // Where the missing lines go when IF or GOTO lines may jump over them.
  if (scan.if_goto_seen && (!scan.path_seen || !scan.qavpath_seen)) {
    scan.insert_at_top = ask_top_or_bottom() ? 1 : 0;
  }

  // Second reading, from the start.
  scan.line_number = 0;
  rewind_stream(autoexec_file_.get());
  top_written_ = false;
  // Top insertion before the first line.
  if (scan.insert_at_top && scan.insert_after == 0) {
    write_missing_lines();
    top_written_ = true;
  }

  const auto on_line = [this](std::string_view line, std::string_view raw) { rewrite_line(line, raw); };
  lines_.start();
  FileDigest digest;
  const ReadResult read = read_blocks(autoexec_file_.get(), block_, [&](const char* data, size_t size) {
    digest.add(data, size);
    lines_.feed(data, size, on_line);
    // The block is read over next: its run goes out now.
    take_run();
    if (output_.size() >= BLOCK_SIZE) flush_output();
  });
  if (read == ReadResult::failed) {
    give_up(AUTOEXEC_NOT_READ);
    return false;
  }
  if (!digest.same_as(read_digest_)) {
    give_up(AUTOEXEC_CHANGED_MEANWHILE);
    return false;
  }
  lines_.finish(on_line);

  // At the end of the file: whatever is still missing.
  write_missing_lines();
  if (!scan.runqav_seen) {
    ask_auto_start();
    activate_and_clear(installer_, installer_.message_window);
  }
  flush_output();
  return true;
}

void AutoexecStep::rewrite_line(std::string_view line, std::string_view raw) {
  AutoexecScan& scan = scan_;
  ++scan.line_number;
  const bool top_part = scan.insert_at_top && !top_written_;
  const char first = line.empty() ? '\0' : line[0];
  const bool may_be_keyword = first == 'P' || first == 'p' || first == 'S' || first == 's' ||
                              first == 'Q' || first == 'q';
  if (may_be_keyword && is_path_line(line)) {
    // Extended with the home directory, unless it names it already.
    scan.path_seen = 1;
    if (names_home_directory(line, home_directory_)) {
      keep_line(line, raw);
    } else {
      put(line);
      if (line.empty() || line.back() != ';') put(";");
      put(home_directory_);
      put("\r\n");
    }
  } else if (may_be_keyword && is_qavpath_line(line)) {
    scan.qavpath_seen = 1;
    put("SET QAVPATH=");
    put(home_directory_);
    put("\r\n");
  } else {
    if (!top_part && scan.drdosend_line != 0 && scan.line_number == scan.drdosend_line) {
      // Missing lines go before a DR DOS end marker.
      write_missing_lines();
      if (!scan.runqav_seen && ask_auto_start()) scan.runqav_seen = 1;
    }
    keep_line(line, raw);
  }
  if (top_part && scan.line_number == scan.insert_after) {
    write_missing_lines();
    top_written_ = true;
  }
}

// A line written as it was read: with its bytes in the block, it joins the
// run of such lines that goes out in one piece.
void AutoexecStep::keep_line(std::string_view line, std::string_view raw) {
  if (raw.empty()) {
    put(line);
    put("\r\n");
  } else if (run_size_ != 0 && run_ + run_size_ == raw.data()) {
    run_size_ += raw.size();
  } else {
    take_run();
    run_ = raw.data();
    run_size_ = raw.size();
  }
}

// ---------------------------------------------------------------------------
// Replacing and verifying

// Whether AUTOEXEC.BAT still holds what the evaluation pass read (another
// program may have replaced, edited or removed it while a question was on
// the screen). A file whose mark was settled when it was opened and is the
// same now has not been touched since; any other is read again and its bytes
// compared. False (reported) when it changed or cannot be read.
bool AutoexecStep::autoexec_unchanged() {
  if (marked_) {
    FileMark mark;
    if (file_mark("AUTOEXEC.BAT", mark) && mark.same_as(read_mark_)) return true;
  }
  // Marked otherwise, or not settled: the bytes decide.
  FileDigest now;
  switch (digest_of("AUTOEXEC.BAT", block_, now)) {
    case ReadResult::whole:
      if (now.same_as(read_digest_)) return true;
      break;
    case ReadResult::missing:
      break;
    case ReadResult::failed:
      give_up(AUTOEXEC_NOT_READ);
      return false;
  }
  give_up(AUTOEXEC_CHANGED_MEANWHILE);
  return false;
}

// AUTOEXEC.QAV and AUTOEXEC.OLD put in place, AUTOEXEC.QAV copied over
// AUTOEXEC.BAT through the command processor, the result checked, and the
// machine restarted; returns (reported) only when the replacement cannot be
// shown to have happened.
void AutoexecStep::replace_and_restart() {
  autoexec_file_.close();
  if (!autoexec_unchanged()) return;
  if (!new_file_.close() || write_failed_) {
    give_up(AUTOEXEC_QAV_NOT_WRITTEN);
    return;
  }
  new_file_made_ = false;  // kept from here on when the copy is not shown to work
  if (!backup_file_.commit()) {
    delete_file("AUTOEXEC.QAV");
    give_up(AUTOEXEC_OLD_NOT_WRITTEN);
    return;
  }

  // The copy's report goes to "null" only when the step makes that file;
  // a user's own file of that name is left out of it.
  std::array<char, 128> report_file{};
  const bool user_has_null = file_exists(COPY_REPORT) || name_ambiguous(COPY_REPORT);
  if (!user_has_null) {
    std::strcpy(report_file.data(), COPY_REPORT);
  } else if (!temporary_name(COPY_REPORT, report_file.data(), report_file.size())) {
    report(AUTOEXEC_NOT_CHANGED);
    return;
  }
  const std::string command = std::string(COPY_COMMAND) + report_file.data();
  run_command(command.c_str());
  delete_file(report_file.data());

  // The copy's result is not trusted: AUTOEXEC.BAT must now hold the new
  // file. If it does not, AUTOEXEC.QAV stays for a manual installation and
  // nothing is announced.
  FileDigest now;
  if (digest_of("AUTOEXEC.BAT", block_, now) != ReadResult::whole) {
    report(AUTOEXEC_NOT_CHECKED);
    return;
  }
  if (!now.same_as(new_digest_)) {
    if (now.same_as(read_digest_)) {
      remove_created_autoexec(existed_);
      report(AUTOEXEC_NOT_CHANGED);
    } else {
      report(AUTOEXEC_CHANGED_MEANWHILE);
    }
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
  if (!evaluation_pass()) return;
  wait_seconds(1);
  if (!rewrite_pass()) return;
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
