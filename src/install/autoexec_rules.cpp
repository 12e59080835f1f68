// The AUTOEXEC.BAT rules: the evaluation and the rewrite of a file's lines
// (see autoexec_rules.h).
#include "install/autoexec_rules.h"

#include <cstring>

namespace {

constexpr char CTRL_Z = 26;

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

}  // namespace

// ---------------------------------------------------------------------------
// Lines

void TextLines::start() {
  pending_.clear();
  has_pending_ = false;
  ended_ = false;
}

template <typename OnLine>
void TextLines::feed(const char* data, size_t size, OnLine&& on_line) {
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
void TextLines::finish(OnLine&& on_line) {
  if (has_pending_) on_line(std::string_view(pending_), std::string_view());
  pending_.clear();
  has_pending_ = false;
}

// The text between two line breaks, its CR bytes dropped.
std::string_view TextLines::without_cr(const char* from, const char* to) {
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

void TextLines::append_without_cr(const char* from, const char* to) {
  for (const char* p = from; p < to; ++p) {
    if (*p == '\r') continue;
    pending_.push_back(*p);
    has_pending_ = true;
  }
}

// ---------------------------------------------------------------------------
// The evaluation

void AutoexecRules::begin_evaluation() {
  scan_.line_number = 0;
  scan_.insert_after = 0;
  lines_.start();
}

void AutoexecRules::evaluate(const char* data, size_t size) {
  lines_.feed(data, size, [this](std::string_view line, std::string_view) { evaluate_line(line); });
}

void AutoexecRules::end_evaluation() {
  lines_.finish([this](std::string_view line, std::string_view) { evaluate_line(line); });
}

void AutoexecRules::evaluate_line(std::string_view line) {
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
// The rewrite

void AutoexecRules::begin_rewrite(AutoexecQuestions& questions, AutoexecOutput& output) {
  questions_ = &questions;
  output_ = &output;
  AutoexecScan& scan = scan_;

  // Where the missing lines go when IF or GOTO lines may jump over them.
  if (scan.if_goto_seen && (!scan.path_seen || !scan.qavpath_seen)) {
    scan.insert_at_top = questions.place_at_top() ? 1 : 0;
  }

  // Second reading, from the start.
  scan.line_number = 0;
  top_written_ = false;
  // Top insertion before the first line.
  if (scan.insert_at_top && scan.insert_after == 0) {
    write_missing_lines();
    top_written_ = true;
  }
  lines_.start();
}

void AutoexecRules::rewrite(const char* data, size_t size) {
  lines_.feed(data, size, [this](std::string_view line, std::string_view raw) { rewrite_line(line, raw); });
  // The block is read over next: its run goes out now.
  take_run();
  if (pending_output_.size() >= AUTOEXEC_BLOCK_SIZE) flush();
}

void AutoexecRules::end_rewrite() {
  lines_.finish([this](std::string_view line, std::string_view raw) { rewrite_line(line, raw); });
  // At the end of the file: whatever is still missing.
  write_missing_lines();
  if (!scan_.runqav_seen) ask_start_up(StartupAt::file_end);
  flush();
}

void AutoexecRules::rewrite_line(std::string_view line, std::string_view raw) {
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
      if (!scan.runqav_seen && ask_start_up(StartupAt::drdos_end)) scan.runqav_seen = 1;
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
void AutoexecRules::keep_line(std::string_view line, std::string_view raw) {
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

// The start-up question; with a Yes, the start-up line.
bool AutoexecRules::ask_start_up(StartupAt at) {
  const StartupCaveat caveat = scan_.drdosend_line != 0 ? StartupCaveat::drdos_end
                               : scan_.if_goto_seen     ? StartupCaveat::if_or_goto
                                                        : StartupCaveat::none;
  if (!questions_->start_automatically(at, caveat)) return false;
  put("\r\nRUNQAV\r\n");
  return true;
}

// Writes the PATH and QAVPATH lines that the file lacks (and marks them seen).
void AutoexecRules::write_missing_lines() {
  if (!scan_.path_seen) {
    put("\r\nPATH=");
    put(home_directory_);
    put("\r\n");
    scan_.path_seen = 1;
  }
  if (!scan_.qavpath_seen) {
    put("\r\nSET QAVPATH=");
    put(home_directory_);
    put("\r\n");
    scan_.qavpath_seen = 1;
  }
}

// ---------------------------------------------------------------------------
// The new file's bytes

void AutoexecRules::take_run() {
  if (run_size_ == 0) return;
  pending_output_.append(run_, run_size_);
  run_size_ = 0;
}

void AutoexecRules::put(std::string_view bytes) {
  take_run();
  pending_output_.append(bytes);
  if (pending_output_.size() >= AUTOEXEC_BLOCK_SIZE) flush();
}

void AutoexecRules::flush() {
  take_run();
  if (pending_output_.empty()) return;
  output_->write(pending_output_);
  pending_output_.clear();
}
