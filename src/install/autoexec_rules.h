// The AUTOEXEC.BAT rules: what the lines of a file hold (the evaluation) and
// the file rewritten so that it names the home directory (the rewrite), from
// the file's bytes handed over in blocks to the new file's bytes handed on in
// blocks. The two questions a rewrite may need answered, where the missing
// lines go and whether the menu system starts at boot, are asked through
// AutoexecQuestions at the moment the rewrite comes to them. Nothing here
// touches a file or the screen: the AUTOEXEC.BAT step (autoexec.cpp) reads
// and writes the files and shows the questions.
//
// The new file: every PATH line extended with the home directory unless it
// names it already, every QAVPATH line replaced by SET QAVPATH= and the home
// directory, the lines the file lacks added (at the top, before a DR DOS end
// marker, or at the end) and the start-up line RUNQAV when the user wants it.
// Every other line goes out as it was read, ended by CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The size of the blocks the step reads and the rules hand on.
inline constexpr size_t AUTOEXEC_BLOCK_SIZE = 64 * 1024;

// Splits the bytes of a DOS text file, handed over in blocks, into the lines a
// text-mode reading sees: CR bytes dropped, a Ctrl-Z ending the text, a line
// the text between two line breaks. A line that lies within one block is
// handed on where it stands; only one that spans blocks, or holds a CR
// before its end, is copied. Each line comes with its bytes in the block
// when they are exactly the line and CR LF (else empty), so that a writer
// can take a run of such lines as it stands. finish() hands on a last line
// without a line break.
// (Its members are defined, and used, in autoexec_rules.cpp alone.)
class TextLines {
 public:
  void start();
  template <typename OnLine>
  void feed(const char* data, size_t size, OnLine&& on_line);
  template <typename OnLine>
  void finish(OnLine&& on_line);

 private:
  std::string_view without_cr(const char* from, const char* to);
  void append_without_cr(const char* from, const char* to);

  std::string pending_;  // the text of a line not yet ended
  // Some text of the next line has been seen; a line break then ends it, and
  // so does the end of the file.
  bool has_pending_ = false;
  bool ended_ = false;  // a Ctrl-Z ended the text
  std::string scratch_;
};

// What the evaluation found and what the rewrite has written. The flags are
// 16-bit words, as the step keeps them; line numbers are counted wide enough
// for any file, so that a long file never meets its DR DOS end marker or
// insertion point a second time.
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

// Where the start-up question is asked: at the DR DOS end marker, or after
// the file's last line.
enum class StartupAt : uint8_t { drdos_end, file_end };
// Why an added start-up line may have to be moved by hand: the file jumps
// (IF or GOTO) or has a DR DOS block; none when it does neither.
enum class StartupCaveat : uint8_t { none, if_or_goto, drdos_end };

// The answers a rewrite needs, asked when it needs them.
class AutoexecQuestions {
 public:
  // Whether the missing lines go at the top of the file rather than at the
  // bottom; asked before the rewrite's first line when IF or GOTO lines might
  // jump over lines added at the bottom.
  virtual bool place_at_top() = 0;
  // Whether the start-up line is added there; asked at the DR DOS end marker
  // and, while there is none yet, after the last line.
  virtual bool start_automatically(StartupAt at, StartupCaveat caveat) = 0;

 protected:
  ~AutoexecQuestions() = default;
};

// Where the new file's bytes go, a block at a time.
class AutoexecOutput {
 public:
  virtual void write(std::string_view bytes) = 0;

 protected:
  ~AutoexecOutput() = default;
};

// One evaluation and one rewrite of one file: the evaluation reads it all,
// then the rewrite reads it all again.
class AutoexecRules {
 public:
  // home_directory: as the lines name it, the home drive and the home path
  // ("C:\" for the root).
  explicit AutoexecRules(std::string home_directory) : home_directory_(std::move(home_directory)) {}

  // The evaluation: the file's bytes, block by block, then its end.
  void begin_evaluation();
  void evaluate(const char* data, size_t size);
  void end_evaluation();

  // The rewrite: begun with the placement question when it is needed, the
  // file's bytes again block by block (a block's bytes need stay only for its
  // call), then its end, which hands on every byte still held.
  void begin_rewrite(AutoexecQuestions& questions, AutoexecOutput& output);
  void rewrite(const char* data, size_t size);
  void end_rewrite();

  const AutoexecScan& scan() const { return scan_; }

 private:
  void evaluate_line(std::string_view line);
  void rewrite_line(std::string_view line, std::string_view raw);
  void keep_line(std::string_view line, std::string_view raw);
  bool ask_start_up(StartupAt at);
  void put(std::string_view bytes);
  void take_run();
  void flush();
  void write_missing_lines();

  const std::string home_directory_;
  AutoexecScan scan_;
  TextLines lines_;
  AutoexecQuestions* questions_ = nullptr;
  AutoexecOutput* output_ = nullptr;
  // The new file's bytes waiting to go out: handed on a block at a time.
  std::string pending_output_;
  // Lines that go out as they stand in the block read: the run's bytes there,
  // handed on before anything else goes into pending_output_.
  const char* run_ = nullptr;
  size_t run_size_ = 0;
  // The top insertion of the rewrite has been written.
  bool top_written_ = false;
};
