// The AUTOEXEC.BAT step: keeps AUTOEXEC.BAT in AUTOEXEC.OLD, writes a
// rewritten copy AUTOEXEC.QAV in which every PATH line names the home
// directory and a SET QAVPATH= line names it too, copies the new file over
// AUTOEXEC.BAT through the command processor and restarts the machine. What
// the new file holds is for the rules (autoexec_rules.h); the step keeps the
// files, their digests, the replacement, the messages and the screens, and
// shows the rules' questions when they ask them.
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
#include <optional>
#include <string>
#include <string_view>

#include "install/autoexec_rules.h"
#include "install/install.h"
#include "install/messages.h"

namespace {

// The copy command; its report goes to a file "null" the step makes for it,
// or, when the user has a file of that name, to a temporary file of the
// program's own, so that the user's file is neither appended to nor deleted.
constexpr const char* COPY_COMMAND = "copy autoexec.qav autoexec.bat >>";
constexpr const char* COPY_REPORT = "null";

// An open stream that is closed however the step ends; closed explicitly
// where the result of the close matters. A replacement that is not committed
// is abandoned by the close: its name stays as it was.
class OwnedStream {
 public:
  OwnedStream() = default;
  ~OwnedStream() {
    if (stream_ != nullptr) close_stream(stream_);
  }
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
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
  // Puts a replacement in place; false (the name as it was) on any failure,
  // with *twin set when a case twin of the name was made meanwhile.
  bool commit(bool* twin = nullptr) {
    Stream* stream = stream_;
    stream_ = nullptr;
    return commit_replacement(stream, twin);
  }

 private:
  Stream* stream_ = nullptr;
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

  uint64_t size() const { return size_; }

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

// Reads a file's bytes as they are in blocks of AUTOEXEC_BLOCK_SIZE, handing
// each to on_block. failed when a read failed before the end.
template <typename OnBlock>
ReadResult read_blocks(Stream* stream, std::string& block, OnBlock&& on_block) {
  // No stream: the file a run that writes nothing would have created, empty.
  if (stream == nullptr) return ReadResult::whole;
  block.resize(AUTOEXEC_BLOCK_SIZE);
  for (;;) {
    const size_t got = read_bytes(stream, block.data(), block.size());
    if (got == 0) return stream_error(stream) ? ReadResult::failed : ReadResult::whole;
    on_block(block.data(), got);
  }
}

// The digest of a file as it is now.
ReadResult digest_of(const char* name, std::string& block, FileDigest& digest) {
  OwnedStream file;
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
// Where another program has made a case twin of it since, the name names
// neither: the step's own file, which its stream showed empty when it was
// closed (own_empty), is deleted by the drive's memory of it, never the twin.
void remove_created_autoexec(bool existed, bool own_empty = false) {
  if (existed) return;
  bool empty = false;
  if (OwnedStream file; file.open("AUTOEXEC.BAT", "rb")) {
    char first = 0;
    empty = read_bytes(file.get(), &first, 1) == 0 && !stream_error(file.get());
  } else {
    empty = own_empty && name_ambiguous("AUTOEXEC.BAT");
  }
  if (empty) delete_file("AUTOEXEC.BAT");
}

// One line of a question's text in the message window.
struct QuestionLine {
  int16_t row;
  const char* text;
};

// What the user does after most stops.
constexpr const char* RUN_AGAIN = "Run the installer again";
constexpr const char* MAKE_WRITABLE = "Make it writable and run the installer again";

// How the step stops: the text of its box, and for the line said when the
// program ends, why (naming the host path concerned) and what to do next.
struct Stop {
  const char* message;
  std::string why;
  std::string what_to_do;
};

// One run of the step, from the consent question to the restart.
class AutoexecStep final : AutoexecQuestions, AutoexecOutput {
 public:
  AutoexecStep(Installer& installer, const HomeDirectory& home)
      : installer_(installer), home_directory_(home_directory_of(home)), rules_(home_directory_) {}

  void run();

 private:
  bool ask_autoexec_consent();
  // The rules' questions, on the screen.
  bool place_at_top() override;
  bool start_automatically(StartupAt at, StartupCaveat caveat) override;
  template <size_t N>
  bool ask_question(int16_t column, const std::array<QuestionLine, N>& lines, int16_t bar_row,
                    const char* first_label, int16_t second_column, const char* second_label,
                    bool (*read_answer)());
  // The rules' new bytes, into AUTOEXEC.QAV.
  void write(std::string_view bytes) override;

  bool find_boot_drive();
  bool names_are_plain();
  bool open_files();
  bool open_to_read();
  void give_up(const Stop& stop);
  void close_autoexec();
  bool evaluation_pass();
  bool rewrite_pass();
  bool autoexec_unchanged();
  bool copy_new_file();
  void replace_and_restart();

  void report(const Stop& stop);
  // The run writes nothing (a dry run, an unattended run's check): the new
  // file's bytes are kept for it instead.
  bool dry() const { return writes_nothing(installer_); }
  // The stops the step meets in more than one place. Names are those of the
  // boot drive's root, the current directory then.
  Stop cannot_read() const;
  Stop changed_meanwhile() const;
  Stop not_created(const char* message, const char* name) const;
  Stop not_whole(const char* message, const char* name) const;
  std::optional<Stop> as_the_drive_says(const FileFailure& failure, const char* message, const char* name,
                                        const std::string& failed) const;
  // A file of the step written, for the line said at the end.
  void note_written(const char* name, const char* what);

  // The directory where HOME.DIR was written, as the lines of AUTOEXEC.BAT
  // name it: the home drive and the home path ("C:\" for the root).
  static std::string home_directory_of(const HomeDirectory& home) {
    return std::string(home.home_drive) + (home.home_path[0] != '\0' ? home.home_path : "\\");
  }

  Installer& installer_;
  const std::string home_directory_;
  // The evaluation and rewrite of the lines, fixed to the home directory for
  // both passes.
  AutoexecRules rules_;
  // AUTOEXEC.BAT was in the root before the step opened it (the open creates
  // a missing one, which a failed run takes away again).
  bool existed_ = false;
  // AUTOEXEC.BAT as the evaluation pass read it, and AUTOEXEC.QAV as written.
  FileDigest read_digest_;
  FileDigest new_digest_;
  // AUTOEXEC.BAT's mark when it was opened, and whether it was settled then.
  FileMark read_mark_;
  bool marked_ = false;
  OwnedStream autoexec_file_;  // AUTOEXEC.BAT, its bytes as they are
  // An AUTOEXEC.BAT the step created was still empty when its stream closed.
  bool created_empty_ = false;
  OwnedStream new_file_;       // AUTOEXEC.QAV, the bytes as given
  bool new_file_made_ = false;  // the step opened (created or emptied) it
  OwnedStream backup_file_;    // the replacement that becomes AUTOEXEC.OLD
  // Set by any write to AUTOEXEC.QAV or AUTOEXEC.OLD that did not take all
  // its bytes; the commit reports the rest.
  bool write_failed_ = false;
  std::string block_;  // the block last read
};

void AutoexecStep::report(const Stop& stop) {
  note_stop(installer_, stop.why, stop.what_to_do);
  activate_and_clear(installer_, installer_.message_window);
  message_box(installer_, stop.message);
}

Stop AutoexecStep::cannot_read() const {
  return {AUTOEXEC_NOT_READ, where_on_host("AUTOEXEC.BAT") + " cannot be read (an I/O error?)",
          "Check the disk and run the installer again"};
}

Stop AutoexecStep::changed_meanwhile() const {
  return {AUTOEXEC_CHANGED_MEANWHILE,
          where_on_host("AUTOEXEC.BAT") + " was changed by another program meanwhile", RUN_AGAIN};
}

// The stop that the drive's own account of a failure (failure, taken right
// after it) gives: another program changed the drive meanwhile or holds the
// file, or the drive's words on why failed. None where the drive said no
// more than the failure's kind (a directory drive): the caller's words then.
std::optional<Stop> AutoexecStep::as_the_drive_says(const FileFailure& failure, const char* message,
                                                    const char* name, const std::string& failed) const {
  if (failure.kind == FileFailure::Kind::changed) return changed_meanwhile();
  FileStop said = file_stop(failure, name, failed);
  if (said.why.empty()) return std::nullopt;
  return Stop{message, std::move(said.why), std::move(said.what_to_do)};
}

Stop AutoexecStep::not_created(const char* message, const char* name) const {
  // Taken before the look below, which is a file operation too.
  if (std::optional<Stop> said = as_the_drive_says(
          last_file_failure(), message, name, std::string(name) + " cannot be created in " + where_on_host("\\")))
    return *std::move(said);
  if (file_exists(name)) return {message, where_on_host(name) + " is read-only", MAKE_WRITABLE};
  return {message,
          std::string(name) + " cannot be created in " + where_on_host("\\") + " (read-only?)",
          MAKE_WRITABLE};
}

Stop AutoexecStep::not_whole(const char* message, const char* name) const {
  if (std::optional<Stop> said = as_the_drive_says(
          last_file_failure(), message, name, std::string(name) + " could not be written in " + where_on_host("\\")))
    return *std::move(said);
  return {message,
          std::string(name) + " could not be written whole in " + where_on_host("\\") +
              " (a full disk?)",
          "Make room there and run the installer again"};
}

void AutoexecStep::note_written(const char* name, const char* what) {
  note_file(installer_, name, std::string(what) + " " + where_on_host(name));
}

void AutoexecStep::write(std::string_view bytes) {
  if (dry())
    installer_.unattended->autoexec_new += bytes;
  else if (write_bytes(new_file_.get(), bytes.data(), bytes.size()) != bytes.size())
    write_failed_ = true;
  new_digest_.add(bytes.data(), bytes.size());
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

bool AutoexecStep::place_at_top() {
  if (unattended(installer_)) return answer_place_at_top(installer_);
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

// After a Yes where the file jumps or has a DR DOS block, a notice that the
// added line may need moving; after the question at the end of the file, the
// message window cleared.
bool AutoexecStep::start_automatically(StartupAt at, StartupCaveat caveat) {
  static constexpr std::array<QuestionLine, 2> lines{{
      {4, " Would you like the program started automatically"},
      {6, "    when the computer is started or rebooted?"},
  }};
  const bool start =
      unattended(installer_)
          ? answer_start_at_boot(installer_)
          : ask_question(14, lines, 15, " (Y)es, Display ", 27, " (N)o, Manual Start ", ask_yes_no);
  if (start && caveat != StartupCaveat::none) {
    activate_and_clear(installer_, installer_.message_window);
    show_at(15, 4, " Added startup command to AUTOEXEC.BAT.  Since");
    show_at(15, 6, caveat == StartupCaveat::drdos_end
                       ? "'DRDOSEND:' was found, you may need to move it."
                       : "IF or GOTO was found, you may need to move it.");
    press_any_key_box(installer_);
  }
  if (at == StartupAt::file_end) activate_and_clear(installer_, installer_.message_window);
  return start;
}

// ---------------------------------------------------------------------------
// The boot drive

// The drive where AUTOEXEC.BAT is found, else the one the user names, its
// root directory made current. False (reported) when the user gave up.
bool AutoexecStep::find_boot_drive() {
  char boot_letter = 0;
  bool asked = false;
  std::array<char, 128> found{};
  // Two files named alike where the search looks are found too: the drive's
  // root then holds the name the step says.
  bool twins = false;
  if (find_on_path("AUTOEXEC.BAT", found.data(), found.size(), twins)) {
    boot_letter = found[0];
  } else {
    asked = true;
    activate_and_clear(installer_, installer_.message_window);
    show_at(16, 4, "     Unable to locate file, AUTOEXEC.BAT.");
    show_at(16, 6, "Please enter the LETTER of your Boot-Up Drive.");
    std::array<EditField, 80> field{};
    // The letter last accepted is offered; none when every drive prompt of
    // the home directory step was abandoned.
    if (unattended(installer_)) {
      installer_.drive_buffer[0] =
          answer_boot_drive(installer_, static_cast<char>('A' + installer_.current_drive_number));
      installer_.drive_buffer[1] = ':';
      installer_.drive_buffer[2] = '\0';
    } else if (enter_drive_letter(installer_, field.data(), installer_.drive_buffer[0]) == nullptr) {
      report({AUTOEXEC_NOT_OPENED,
              "AUTOEXEC.BAT is neither in the start directory nor along QAV_DOS_PATH, and no boot "
              "drive was named",
              "Set QAV_DOS_PATH to its directory, or name the boot drive, and run the installer "
              "again"});
      return false;
    }
    boot_letter = installer_.drive_buffer[0];
  }

  // A drive that cannot be selected leaves the current one, which then
  // serves as the boot drive; the files are named relative to it.
  set_drive(static_cast<uint16_t>(boot_letter - 'A'));
  enter_directory("\\");
  check_boot_drive(installer_, boot_letter, asked);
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
    report({step_name.twins,
            "two files in " + where_on_host("\\") + " are named " + step_name.name,
            "Remove or rename one of them and run the installer again"});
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
  // Writing nothing, a missing file is not created: it reads as the empty
  // file the open would have made.
  if (dry()) return existed_ ? open_to_read() : true;
  {
    OwnedStream probe;
    if (!probe.open("AUTOEXEC.BAT", "a+t")) {
      report(not_created(AUTOEXEC_NOT_OPENED, "AUTOEXEC.BAT"));
      return false;
    }
  }
  // Taken away again by a stop or an ending signal, where the drive can.
  if (!existed_)
    note_autoexec(installer_, "there was no AUTOEXEC.BAT (an empty one may be left at " +
                                  where_on_host("AUTOEXEC.BAT") + ")");
  if (!open_to_read()) return false;
  if (!new_file_.open("AUTOEXEC.QAV", "w+b")) {
    give_up(not_created(AUTOEXEC_QAV_NOT_CREATED, "AUTOEXEC.QAV"));
    return false;
  }
  new_file_made_ = true;
  // The earlier AUTOEXEC.OLD stays in place until the new one is whole.
  if (!backup_file_.open_replacement_of("AUTOEXEC.OLD")) {
    give_up(not_created(AUTOEXEC_OLD_NOT_CREATED, "AUTOEXEC.OLD"));
    return false;
  }
  return true;
}

// AUTOEXEC.BAT opened for reading its bytes, and its mark taken. False
// (reported) when it cannot be.
bool AutoexecStep::open_to_read() {
  if (!autoexec_file_.open("AUTOEXEC.BAT", "rb")) {
    const FileFailure failure = last_file_failure();
    const std::string autoexec = where_on_host("AUTOEXEC.BAT");
    remove_created_autoexec(existed_);
    report(as_the_drive_says(failure, AUTOEXEC_NOT_OPENED, "AUTOEXEC.BAT", autoexec + " cannot be read")
               .value_or(Stop{AUTOEXEC_NOT_OPENED, autoexec + " cannot be read",
                              "Check the disk and run the installer again"}));
    return false;
  }
  // Taken before the first byte is read: a settled mark that is the same
  // again at the end shows the file unchanged without reading it again.
  marked_ = stream_mark(autoexec_file_.get(), read_mark_) && read_mark_.settled;
  write_failed_ = false;
  return true;
}

// Every file of the step closed (the replacements abandoned, their names as
// they were), AUTOEXEC.BAT taken away when the step's open created it, and
// the message shown.
void AutoexecStep::give_up(const Stop& stop) {
  new_file_.close();
  if (new_file_made_) delete_file("AUTOEXEC.QAV");
  new_file_made_ = false;
  backup_file_.close();
  close_autoexec();
  remove_created_autoexec(existed_, created_empty_);
  report(stop);
}

// AUTOEXEC.BAT's stream closed. Of a file the step created, whether it is
// still empty is taken from the stream first: a case twin made meanwhile
// leaves no name that reaches it.
void AutoexecStep::close_autoexec() {
  FileMark mark;
  if (autoexec_file_ && !existed_)
    created_empty_ = stream_mark(autoexec_file_.get(), mark) && mark.size == 0;
  autoexec_file_.close();
}

// ---------------------------------------------------------------------------
// The evaluation pass

// Every block of AUTOEXEC.BAT into AUTOEXEC.OLD as it is, and what its lines
// hold. False (reported) when the file could not be read to its end.
bool AutoexecStep::evaluation_pass() {
  activate_and_clear(installer_, installer_.message_window);
  show_at(18, 5, "Found AUTOEXEC.BAT....");
  show_at(18, 7, "Copying to AUTOEXEC.OLD and Evaluating...");

  rules_.begin_evaluation();
  read_digest_ = FileDigest{};
  const ReadResult read = read_blocks(autoexec_file_.get(), block_, [&](const char* data, size_t size) {
    read_digest_.add(data, size);
    if (dry())
      installer_.unattended->autoexec_old.append(data, size);
    else if (write_bytes(backup_file_.get(), data, size) != size)
      write_failed_ = true;
    rules_.evaluate(data, size);
  });
  if (read == ReadResult::failed) {
    give_up(cannot_read());
    return false;
  }
  if (!existed_ && read_digest_.size() != 0) {
    // The first look did not find it (it could not be opened then), but it
    // holds bytes: AUTOEXEC.BAT was there, and it is the user's.
    existed_ = true;
    note_autoexec(installer_, {});
  }
  rules_.end_evaluation();
  if (write_failed_) {
    give_up(not_whole(AUTOEXEC_OLD_NOT_WRITTEN, "AUTOEXEC.OLD"));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The rewrite pass

// AUTOEXEC.QAV: AUTOEXEC.BAT as the rules rewrite it, the questions asked as
// they come. False (reported) when AUTOEXEC.BAT could not be read again, or is
// no longer what the evaluation pass read.
bool AutoexecStep::rewrite_pass() {
  rules_.begin_rewrite(*this, *this);
  rewind_stream(autoexec_file_.get());
  FileDigest digest;
  const ReadResult read = read_blocks(autoexec_file_.get(), block_, [&](const char* data, size_t size) {
    digest.add(data, size);
    rules_.rewrite(data, size);
  });
  if (read == ReadResult::failed) {
    give_up(cannot_read());
    return false;
  }
  if (!digest.same_as(read_digest_)) {
    give_up(changed_meanwhile());
    return false;
  }
  rules_.end_rewrite();
  return true;
}

// ---------------------------------------------------------------------------
// Replacing and verifying

// The stop where one of the step's names has come to name two files: a case
// twin made by another program while a question was on the screen.
Stop twins_stop(const char* message, const char* name) {
  return {message, "two files in " + where_on_host("\\") + " are named " + name,
          "Remove or rename one of them and run the installer again"};
}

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
      // Held open by another program, it is there all the same.
      if (const FileFailure failure = last_file_failure(); failure.kind == FileFailure::Kind::in_use) {
        FileStop said = file_stop(failure, "AUTOEXEC.BAT", {});
        give_up({AUTOEXEC_NOT_READ, std::move(said.why), std::move(said.what_to_do)});
        return false;
      }
      // A case twin made meanwhile: the name names neither file.
      if (name_ambiguous("AUTOEXEC.BAT")) {
        give_up(twins_stop(AUTOEXEC_BAT_TWINS, "AUTOEXEC.BAT"));
        return false;
      }
      break;
    case ReadResult::failed:
      give_up(cannot_read());
      return false;
  }
  give_up(changed_meanwhile());
  return false;
}

// AUTOEXEC.QAV copied over AUTOEXEC.BAT through the command processor, and
// the result checked. False (reported) when AUTOEXEC.BAT cannot be shown to
// hold the new file.
bool AutoexecStep::copy_new_file() {
  // The copy's report goes to a temporary name of the program's own beside
  // "null": a user's own file of that name is left out of it, and a report
  // left by a run that was killed is removed by the next one.
  std::array<char, 128> report_file{};
  if (!temporary_name(COPY_REPORT, report_file.data(), report_file.size())) {
    delete_file("AUTOEXEC.QAV");
    report({AUTOEXEC_NOT_CHANGED,
            "AUTOEXEC.BAT was NOT changed: no name was free in " + where_on_host("\\") +
                " for the copy's report",
            RUN_AGAIN});
    return false;
  }
  const std::string command = std::string(COPY_COMMAND) + report_file.data();
  note_autoexec(installer_, "the new AUTOEXEC.BAT was being copied over " +
                                where_on_host("AUTOEXEC.BAT") + ": check what it holds");
  run_command(command.c_str());
  delete_file(report_file.data());

  // The copy's result is not trusted: AUTOEXEC.BAT must now hold the new
  // file. If it does not, AUTOEXEC.QAV stays for a manual installation and
  // nothing is announced.
  FileDigest now;
  const std::string autoexec = where_on_host("AUTOEXEC.BAT");
  if (digest_of("AUTOEXEC.BAT", block_, now) != ReadResult::whole) {
    note_written("AUTOEXEC.QAV", "the new AUTOEXEC.BAT kept as");
    report({AUTOEXEC_NOT_CHECKED, autoexec + " cannot be read back after the copy",
            "Check that it holds what AUTOEXEC.QAV holds"});
    return false;
  }
  if (!now.same_as(new_digest_)) {
    if (now.same_as(read_digest_)) {
      // The copy's own failure, where the drive gave one (a file held open
      // by another program, an image's words), taken before anything else
      // can fail.
      const FileFailure failure = last_file_failure();
      remove_created_autoexec(existed_);
      // A case twin of the new file made during the copy: COPY could not
      // name it. The step's own is deleted all the same, never the twin.
      const bool twin = name_ambiguous("AUTOEXEC.QAV");
      delete_file("AUTOEXEC.QAV");
      const std::string not_taken = "AUTOEXEC.BAT was NOT changed: the copy over " + autoexec + " did not take";
      FileStop said = file_stop(failure, "AUTOEXEC.BAT", not_taken);
      if (failure.kind == FileFailure::Kind::in_use) said.why = "AUTOEXEC.BAT was NOT changed: " + said.why;
      if (twin)
        report(twins_stop(AUTOEXEC_QAV_TWINS, "AUTOEXEC.QAV"));
      else if (!said.why.empty())
        report({AUTOEXEC_NOT_CHANGED, std::move(said.why), std::move(said.what_to_do)});
      else
        report({AUTOEXEC_NOT_CHANGED, not_taken, RUN_AGAIN});
    } else {
      note_written("AUTOEXEC.QAV", "the new AUTOEXEC.BAT kept as");
      report({AUTOEXEC_CHANGED_MEANWHILE,
              autoexec + " was changed by another program during the copy",
              "Compare it with AUTOEXEC.QAV, which holds the new file"});
    }
    return false;
  }
  return true;
}

// AUTOEXEC.QAV and AUTOEXEC.OLD put in place, AUTOEXEC.QAV copied over
// AUTOEXEC.BAT, and the machine restarted; returns (reported) only when the
// replacement cannot be shown to have happened.
void AutoexecStep::replace_and_restart() {
  close_autoexec();
  // A file that writing nothing did not create stays missing.
  if ((existed_ || !dry()) && !autoexec_unchanged()) return;
  if (dry()) {
    installer_.unattended->autoexec_name =
        std::string(1, static_cast<char>('A' + current_drive())) + ":\\AUTOEXEC.BAT";
    installer_.unattended->would_install = true;
    return;
  }
  if (!new_file_.close() || write_failed_) {
    give_up(not_whole(AUTOEXEC_QAV_NOT_WRITTEN, "AUTOEXEC.QAV"));
    return;
  }
  // A case twin of the new file made meanwhile: the copy could not name it,
  // and the step stops before AUTOEXEC.OLD is replaced.
  if (name_ambiguous("AUTOEXEC.QAV")) {
    give_up(twins_stop(AUTOEXEC_QAV_TWINS, "AUTOEXEC.QAV"));
    return;
  }
  new_file_made_ = false;  // kept from here on when the copy is not shown to work
  bool twin = false;
  if (!backup_file_.commit(&twin)) {
    delete_file("AUTOEXEC.QAV");
    // A twin made meanwhile stops the replacement at its rename.
    give_up(twin ? twins_stop(AUTOEXEC_OLD_TWINS, "AUTOEXEC.OLD")
                 : not_whole(AUTOEXEC_OLD_NOT_WRITTEN, "AUTOEXEC.OLD"));
    return;
  }
  note_written("AUTOEXEC.OLD", existed_ ? "AUTOEXEC.OLD (the old AUTOEXEC.BAT) written to"
                                        : "AUTOEXEC.OLD (empty: there was no AUTOEXEC.BAT) written to");
  if (!copy_new_file()) return;

  delete_file("autoexec.qav");
  if (existed_) {
    note_written("AUTOEXEC.BAT", "AUTOEXEC.BAT rewritten at");
  } else {
    // No AUTOEXEC.BAT where one was looked for: often a sign that the drive
    // is not the DOS machine's (drive C: is the start directory when no
    // drive is set).
    note_written("AUTOEXEC.BAT", "AUTOEXEC.BAT created at");
    const char letter = static_cast<char>('A' + current_drive());
    note_caveat(installer_, std::string("There was no AUTOEXEC.BAT in ") + letter + ":\\ (" +
                                where_on_host("\\") + "): if that is not the drive the DOS machine " +
                                "starts from, set QAV_DRIVE_" + letter +
                                " to that drive's root directory or image and run the installer again");
  }
  note_ending(installer_, RunEnding::completed);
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
  // Leave to change the file; an unattended run is the consent.
  if (!unattended(installer_) && !ask_autoexec_consent()) {
    note_stop(installer_, "AUTOEXEC.BAT has NOT been updated (No to the question)",
              "Add " + home_directory_ +
                  " to the PATH line of the boot drive's AUTOEXEC.BAT and a line SET QAVPATH=" +
                  home_directory_ + " yourself, or run the installer again");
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
  try {
    if (!rewrite_pass()) return;
  } catch (const UnattendedRefusal&) {
    // The unattended run's check found the questions answered; a question
    // asked now means the file is not what the check read.
    if (dry()) throw;
    give_up(changed_meanwhile());
    return;
  }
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
