// run_command and the built-in command processor.
//
// The built-in processor understands what a run of the installer needs: COPY
// (replacing the destination in one step), output redirection, and batch
// files with ECHO, REM, SET, PATH, CD/CHDIR, drive changes, CALL, CLS and
// PAUSE. Its messages are DOS's own. Each run_command starts a fresh
// processor with the installer's environment, as COMMAND /C does; drive and
// directory changes stay in force afterwards, since DOS keeps them for the
// whole machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/host/run_files.h"

namespace {

constexpr size_t MAX_COMMAND_LINE = 123;
// CALL nesting and chained batch files; a batch that starts itself stops here.
constexpr int MAX_BATCH_DEPTH = 16;
constexpr const char* files_copied = "        1 file(s) copied";
constexpr const char* no_files_copied = "        0 file(s) copied";

struct StreamCloser {
  void operator()(Stream* s) const { close_stream(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamCloser>;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// Splits command arguments the way DOS does: blanks, commas, semicolons and
// equals signs separate them.
std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto separator = [](char c) { return is_blank(c) || c == ',' || c == ';' || c == '='; };
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The message for a name that two host files answer to.
std::string ambiguous_message(std::string_view name) {
  return "Ambiguous name (two files differ only in case) - " + std::string(name);
}

struct Sink {
  Stream* file = nullptr;  // null with discard false: the console
  bool discard = false;
};

class Processor {
 public:
  explicit Processor(dos::Environment env) : env_(std::move(env)) {}

  int execute(std::string_view line, bool in_batch);
  // The lines of a batch file's text, started by command (%0 and the
  // parameters come from it).
  int run_batch_text(const std::string& text, std::string_view command);

 private:
  struct Batch {
    std::vector<std::string> params;  // %0 .. %9
  };

  void print(std::string_view text);
  void print_line(std::string_view text) {
    print(text);
    print("\n");
  }
  std::string get(std::string_view name) const;
  void set(std::string_view name, std::string_view value);

  int dispatch(std::string_view command, bool in_batch);
  int run_external(std::string_view command, bool in_batch, bool via_call);
  int run_batch(const dos::Resolved& file, std::string_view command);
  std::string expand(std::string_view line, const Batch& batch) const;

  int do_echo(std::string_view args, char delimiter);
  int do_set(std::string_view args);
  int do_path(std::string_view args);
  int do_cd(std::string_view args);
  int do_copy(std::string_view args);
  int copy_file(const std::string& source, const std::string& destination);
  int copy_failed(const std::string& message);
  bool copy_source(const std::string& source, dos::Resolved& src, std::string& message);
  bool copy_destination(const std::string& destination, const dos::Resolved& src, dos::Resolved& dst,
                        std::string& message);
  bool copy_bytes(dos::DriveFile* in, dos::DriveFile* out, std::string& message);

  dos::Environment env_;
  bool echo_on_ = true;
  std::vector<Sink> sinks_;
  int depth_ = 0;
  bool chained_ = false;  // a batch started without CALL: the caller's batch ends
};

void Processor::print(std::string_view text) {
  if (!sinks_.empty()) {
    const Sink& sink = sinks_.back();
    if (sink.discard) return;
    if (sink.file != nullptr) {
      write_bytes(sink.file, text.data(), text.size());
      return;
    }
  }
  dos::settle_drives();
  host().command_output(text);
}

std::string Processor::get(std::string_view name) const {
  std::string key = dos::upper(name);
  for (const auto& [n, v] : env_)
    if (n == key) return v;
  return {};
}

void Processor::set(std::string_view name, std::string_view value) {
  std::string key = dos::upper(name);
  for (auto it = env_.begin(); it != env_.end(); ++it) {
    if (it->first == key) {
      if (value.empty()) {
        env_.erase(it);
      } else {
        it->second = std::string(value);
      }
      return;
    }
  }
  if (!value.empty()) env_.emplace_back(key, std::string(value));
}

// Output redirection: the last > or >> wins; < is taken out (nothing here
// reads standard input). Quoted text is left alone. The command without
// them, and whether the output goes to target (appended with >>).
bool split_redirection(std::string_view line, std::string& command, std::string& target, bool& append) {
  bool redirected = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '>' || c == '<')) {
      const bool output = c == '>';
      const bool twice = output && i + 1 < line.size() && line[i + 1] == '>';
      i += twice ? 2 : 1;
      while (i < line.size() && is_blank(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !is_blank(line[i]) && line[i] != '>' && line[i] != '<' && line[i] != '|') ++i;
      if (output) {
        target = std::string(line.substr(start, i - start));
        append = twice;
        redirected = true;
      }
      continue;
    }
    command += c;
    ++i;
  }
  return redirected;
}

int Processor::execute(std::string_view line, bool in_batch) {
  line = trim_left(line);
  while (!line.empty() && line.front() == '@') line = trim_left(line.substr(1));
  if (line.empty() || line.front() == ':') return 0;  // empty line or label

  std::string command;
  std::string target;
  bool append = false;
  if (!split_redirection(line, command, target, append)) return dispatch(command, in_batch);

  if (target.empty()) {
    print_line("Syntax error");
    return 1;
  }
  Sink sink;
  StreamPtr file;
  dos::Resolved r;
  bool trailing = false;
  dos::Failure failure = dos::Failure::none;
  if (dos::resolve(target, dos::Want::may_create, r, &trailing) && !trailing) {
    if (r.device == dos::Device::nul) {
      sink.discard = true;
    } else if (r.device != dos::Device::con) {
      file.reset(open_resolved_stream(r, append ? "a+t" : "w+t", failure));
      // What a command writes to a file of the user's choosing is the
      // user's; a temporary of the program's own stays the run's.
      if (file && !r.components.empty() && !dos::is_temporary_name(r.components.back()))
        dos::drive_for(r).keep_on_ending(r.physical);
    }
  } else {
    failure = r.failure;
  }
  if (!sink.discard && r.device != dos::Device::con) {
    if (!file) {
      print_line(failure == dos::Failure::ambiguous ? ambiguous_message(target) : "File creation error");
      return 1;
    }
    sink.file = file.get();
  }
  sinks_.push_back(sink);
  int result = dispatch(command, in_batch);
  sinks_.pop_back();
  if (file && !close_stream(file.release())) {
    // The command's output did not all reach the file.
    print_line("Insufficient disk space");
    if (result == 0) result = 1;
  }
  return result;
}

int Processor::dispatch(std::string_view command, bool in_batch) {
  command = trim(command);
  if (command.empty()) return 0;

  // X: changes the current drive.
  if (command.size() == 2 && command[1] == ':') {
    if (const dos::DriveNumber drive = dos::DriveNumber::of_letter(command[0]); drive.valid()) {
      set_drive(drive.index());
      if (current_drive() != drive.index()) {
        print_line("Invalid drive");
        return 1;
      }
      return 0;
    }
  }

  // Internal commands: the name may be followed directly by a delimiter, as
  // in ECHO. or CD\ or PATH=.
  static constexpr const char* internal_commands[] = {"CHDIR", "PAUSE", "ECHO", "CALL", "COPY", "PATH",
                                              "CLS",   "REM",   "SET",  "CD"};
  std::string head = dos::upper(command.substr(0, 6));
  for (const char* name : internal_commands) {
    std::string_view n(name);
    if (head.compare(0, n.size(), n) != 0) continue;
    if (command.size() > n.size() && std::strchr(" \t.\\/=,;+", command[n.size()]) == nullptr)
      continue;
    char delimiter = command.size() > n.size() ? command[n.size()] : '\0';
    std::string_view args = command.substr(n.size());
    if (n == "ECHO") return do_echo(args, delimiter);
    if (n == "REM") return 0;
    if (n == "SET") return do_set(trim_left(args));
    if (n == "PATH") return do_path(args);
    if (n == "CD" || n == "CHDIR") return do_cd(trim(args));
    if (n == "CALL") return run_external(trim(args), in_batch, true);
    if (n == "CLS") {
      if (sinks_.empty() || (!sinks_.back().discard && sinks_.back().file == nullptr))
        print("\x1b[H\x1b[2J");
      return 0;
    }
    if (n == "PAUSE") {
      print("Press any key to continue . . .");
      host().command_wait_key();
      print("\n");
      return 0;
    }
    if (n == "COPY") return do_copy(args);
  }
  return run_external(command, in_batch, false);
}

int Processor::do_echo(std::string_view args, char delimiter) {
  if (delimiter == '\0' || ((delimiter == ' ' || delimiter == '\t') && trim(args).empty())) {
    print_line(echo_on_ ? "ECHO is on" : "ECHO is off");
    return 0;
  }
  std::string_view text = args.substr(1);  // the delimiter itself is not shown
  if (delimiter == ' ' || delimiter == '\t') {
    std::string_view word = trim(text);
    if (dos::iequal(word, "ON")) {
      echo_on_ = true;
      return 0;
    }
    if (dos::iequal(word, "OFF")) {
      echo_on_ = false;
      return 0;
    }
  }
  print_line(text);
  return 0;
}

int Processor::do_set(std::string_view args) {
  if (trim(args).empty()) {
    for (const auto& [name, value] : env_) print_line(name + "=" + value);
    return 0;
  }
  size_t eq = args.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    print_line("Syntax error");
    return 1;
  }
  set(args.substr(0, eq), args.substr(eq + 1));
  return 0;
}

int Processor::do_path(std::string_view args) {
  std::string_view value;
  if (!args.empty() && args.front() == '=') {
    value = trim(args.substr(1));
  } else {
    value = trim(args);
    if (value.empty()) {
      std::string path = get("PATH");
      print_line(path.empty() ? "No Path" : "PATH=" + path);
      return 0;
    }
  }
  if (value == ";") value = {};
  set("PATH", dos::upper(value));
  return 0;
}

int Processor::do_cd(std::string_view args) {
  if (args.empty()) {
    print_line(dos::drive_directory(dos::DriveNumber(current_drive())));
    return 0;
  }
  if (args.size() == 2 && args[1] == ':') {
    const std::string dir = dos::drive_directory(dos::DriveNumber::of_letter(args[0]));
    if (dir.empty()) {
      print_line("Invalid drive");
      return 1;
    }
    print_line(dir);
    return 0;
  }
  if (enter_directory(std::string(args).c_str()) != 0) {
    dos::Resolved r;
    bool ambiguous = !dos::resolve(args, dos::Want::existing, r) && r.failure == dos::Failure::ambiguous;
    print_line(ambiguous ? ambiguous_message(args) : "Invalid directory");
    return 1;
  }
  return 0;
}

int Processor::do_copy(std::string_view args) {
  std::vector<std::string> names;
  for (std::string& a : split_arguments(args))
    if (a.front() != '/') names.push_back(std::move(a));  // /A /B /V /Y change nothing here
  if (names.empty() || names.size() > 2) {
    print_line(names.empty() ? "Required parameter missing" : "Too many parameters");
    return 1;
  }
  return copy_file(names[0], names.size() > 1 ? names[1] : std::string());
}

int Processor::copy_failed(const std::string& message) {
  print_line(message);
  print_line(no_files_copied);
  return 1;
}

// The source of a copy: an existing file (or the NUL device, which reads as
// an empty file).
bool Processor::copy_source(const std::string& source, dos::Resolved& src, std::string& message) {
  message = "File not found - " + source;
  if (source.find_first_of("*?") != std::string::npos) return false;
  bool trailing = false;
  if (!dos::resolve(source, dos::Want::existing, src, &trailing)) {
    if (src.failure == dos::Failure::ambiguous) message = ambiguous_message(source);
    return false;
  }
  if (src.device == dos::Device::nul) return true;
  return !trailing && src.device == dos::Device::none && !src.is_directory && !src.components.empty();
}

// The destination of a copy: a file, or a directory (then the source's name
// in it); none given, the source's name in the current directory.
bool Processor::copy_destination(const std::string& destination, const dos::Resolved& src,
                                 dos::Resolved& dst, std::string& message) {
  std::string source_name;
  if (!src.components.empty()) dos::host_to_dos_name(src.components.back(), source_name);
  std::string dest = destination;
  bool trailing = false;
  message = "File creation error";
  if (destination.find_first_of("*?") != std::string::npos) {
    message = "File not found - " + src.components.back();
    return false;
  }
  if (dest.empty()) {
    dest = source_name;
  } else if (dos::resolve(dest, dos::Want::may_create, dst, &trailing) && dst.exists && dst.is_directory) {
    dest += (dest.back() == '\\' || dest.back() == '/' || dest.back() == ':') ? "" : "\\";
    dest += source_name;
  } else if (dst.failure == dos::Failure::ambiguous) {
    message = ambiguous_message(dest);
    return false;
  } else if (trailing) {
    message = "Invalid directory";
    return false;
  }
  if (!dos::resolve(dest, dos::Want::may_create, dst)) {
    if (dst.failure == dos::Failure::ambiguous) message = ambiguous_message(dest);
    return false;
  }
  if (dst.device == dos::Device::nul) return true;
  if (dst.device != dos::Device::none || dst.components.empty() || (dst.exists && !dst.is_file)) return false;
  if (!dst.exists || src.device != dos::Device::none) return true;
  // The same file under two names (a link, or the same name in another case).
  dos::EntryStatus a;
  dos::EntryStatus b;
  if (dos::drive_for(src).stat_entry(src.physical, a) && dos::drive_for(dst).stat_entry(dst.physical, b) &&
      a.device == b.device && a.inode == b.inode) {
    message = "File cannot be copied onto itself";
    return false;
  }
  if (dos::drive_for(dst).stat_entry(dst.physical, b) && (b.mode & S_IWUSR) == 0) {
    message = "Access denied";
    return false;
  }
  return true;
}

// Copies every byte of in to out (null: the NUL device, bytes dropped).
// Between two files the kernel moves the bytes (copy_range), with no copy
// through the program; where it cannot (two file systems, a file in memory,
// an older kernel) the rest goes through a buffer. Both ways move the same
// blocks, so that a failure strikes at the same place whichever way is
// taken. A read that fails is a read fault; a write that fails a full disk
// or a write fault.
bool Processor::copy_bytes(dos::DriveFile* in, dos::DriveFile* out, std::string& message) {
  if (in == nullptr) return true;  // NUL: nothing to copy
  constexpr size_t block = 64 * 1024;
  const auto write_failed = [&](dos::Failure failure) {
    message = failure == dos::Failure::disk_full ? "Insufficient disk space" : "Write fault error writing file";
    return false;
  };
  const auto read_failed = [&] {
    message = "Read fault error reading file";
    return false;
  };
  dos::Drive& source = *dos::drive_of(in->drive);
  dos::Drive* destination = out != nullptr ? dos::drive_of(out->drive) : nullptr;
  bool in_kernel = destination != nullptr;
  while (in_kernel) {
    size_t n = 0;
    const dos::Failure failure = destination->copy_range(*in, *out, block, n);
    if (failure == dos::Failure::io_error) return read_failed();
    if (failure == dos::Failure::disk_full) return write_failed(failure);
    if (failure) {
      in_kernel = false;  // nothing moved: the buffer takes over where it stands
      break;
    }
    if (n == 0) return true;
    destination->note_written(*out, n);
  }
  std::vector<char> buffer(block);
  for (;;) {
    size_t n = 0;
    if (source.read(*in, buffer.data(), buffer.size(), n)) return read_failed();
    if (n == 0) return true;
    if (destination == nullptr) continue;
    size_t done = 0;
    while (done < n) {
      size_t put = 0;
      if (const dos::Failure failure = destination->write(*out, buffer.data() + done, n - done, put))
        return write_failed(failure);
      done += put;
    }
    destination->note_written(*out, done);
  }
}

// COPY source destination: the new content is written to a temporary file
// beside the destination and renamed over it, so the destination is always
// either whole old or whole new, whatever fails on the way.
int Processor::copy_file(const std::string& source, const std::string& destination) {
  dos::Operation operation;
  std::string message;
  dos::Resolved src;
  dos::Resolved dst;
  if (!copy_source(source, src, message)) return copy_failed(message);
  if (!copy_destination(destination, src, dst, message)) return copy_failed(message);

  dos::OpenFile in;
  dos::Failure failure = dos::Failure::none;
  // A failure of the drive is also kept for the caller's account of it
  // (note_failure): COPY's own messages are DOS's.
  if (src.device == dos::Device::none && !dos::drive_for(src).open_for_reading(src, in, failure)) {
    dos::note_failure(src.drive, &src, failure);
    return copy_failed(failure == dos::Failure::not_a_file ? "File not found - " + source : "Access denied");
  }
  dos::OpenFile out;
  const bool discard = dst.device == dos::Device::nul;
  if (!discard && !dos::drive_for(dst).begin_replacement(dst, out, failure)) {
    dos::note_failure(dst.drive, &dst, failure);
    if (in) dos::close_file(*in);
    return copy_failed(failure == dos::Failure::not_a_file ? "Access denied" : "File creation error");
  }
  bool ok = copy_bytes(in.get(), discard ? nullptr : out.get(), message);
  if (in) dos::close_file(*in);
  if (!discard) {
    if (ok && !dos::drive_for(dst).commit_replacement(*out, failure)) {
      dos::note_failure(dst.drive, &dst, failure);
      ok = false;
      message = failure == dos::Failure::disk_full   ? "Insufficient disk space"
                : failure == dos::Failure::io_error ? "Write fault error writing file"
                                                    : "Access denied";
    }
    dos::close_file(*out);  // an uncommitted replacement is abandoned
  }
  if (!ok) return copy_failed(message);
  print_line(files_copied);
  return 0;
}

int Processor::run_external(std::string_view command, bool in_batch, bool via_call) {
  command = trim(command);
  size_t end = 0;
  while (end < command.size() && !is_blank(command[end])) ++end;
  std::string word(command.substr(0, end));
  if (word.empty()) return 0;  // CALL with nothing
  // Only batch files run here: NAME.BAT, or NAME when NAME.BAT exists.
  size_t last = word.find_last_of("\\/:");
  std::string_view base = std::string_view(word).substr(last == std::string::npos ? 0 : last + 1);
  size_t dot = base.find('.');
  std::string name = word;
  bool bat = true;
  if (dot == std::string_view::npos) {
    name += ".BAT";
  } else if (!dos::iequal(base.substr(dot), ".BAT")) {
    bat = false;
  }
  std::string full;
  dos::Resolved found;
  if (!bat || !dos::search_path(name, get("PATH"), full, &found)) {
    print_line(found.failure == dos::Failure::ambiguous ? ambiguous_message(name) : "Bad command or file name");
    return 1;
  }
  int result = run_batch(found, command);
  // A batch started without CALL takes the place of the one that started it.
  if (in_batch && !via_call) chained_ = true;
  return result;
}

std::string Processor::expand(std::string_view line, const Batch& batch) const {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= line.size()) break;  // a lone % at the end is dropped
    char next = line[i + 1];
    if (next == '%') {
      out += '%';
      ++i;
    } else if (next >= '0' && next <= '9') {
      size_t k = static_cast<size_t>(next - '0');
      if (k < batch.params.size()) out += batch.params[k];
      ++i;
    } else {
      size_t close = line.find('%', i + 1);
      if (close == std::string_view::npos) continue;  // a lone % is dropped
      out += get(line.substr(i + 1, close - i - 1));
      i = close;
    }
  }
  return out;
}

int Processor::run_batch(const dos::Resolved& name, std::string_view command) {
  if (depth_ >= MAX_BATCH_DEPTH) {
    print_line("Batch file nesting too deep");
    return 1;
  }
  std::string text;
  {
    dos::Failure failure;
    StreamPtr file(open_resolved_stream(name, "r", failure));
    if (!file) {
      print_line("Batch file missing");
      return 1;
    }
    char chunk[4096];
    size_t n;
    while ((n = read_bytes(file.get(), chunk, sizeof chunk)) > 0) text.append(chunk, n);
    if (stream_error(file.get())) {
      print_line("Read fault error reading file");
      return 1;
    }
  }
  return run_batch_text(text, command);
}

int Processor::run_batch_text(const std::string& text, std::string_view command) {
  if (depth_ >= MAX_BATCH_DEPTH) {
    print_line("Batch file nesting too deep");
    return 1;
  }
  Batch batch;
  {
    size_t end = 0;
    while (end < command.size() && !is_blank(command[end])) ++end;
    batch.params.emplace_back(command.substr(0, end));
    for (std::string& a : split_arguments(command.substr(end))) batch.params.push_back(std::move(a));
  }

  ++depth_;
  int result = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = expand(std::string_view(text).substr(pos, nl - pos), batch);
    pos = nl + 1;
    std::string_view shown = trim_left(line);
    if (shown.empty() || shown.front() == ':') continue;
    if (echo_on_ && shown.front() != '@') {
      print(dos::drive_directory(dos::DriveNumber(current_drive())) + ">");
      print_line(shown);
    }
    result = execute(line, true);
    if (chained_) {
      chained_ = false;
      break;
    }
  }
  --depth_;
  return result;
}

}  // namespace

void dos::end_run(int signal_number) {
  end_command_group(signal_number);
  os::run_files().remove_now();
}

int dos::run_batch_text(std::string_view text, std::string_view command) {
  host().begin_command();
  int result;
  {
    Processor processor(initial_environment());
    result = processor.run_batch_text(std::string(text), command);
  }
  host().end_command();
  return result;
}

int run_command(const char* line) {
  if (line == nullptr || std::strlen(line) > MAX_COMMAND_LINE) return -1;
  const DosConfig& config = dos::config();
  switch (config.comspec) {
    case ComspecKind::unset:
      return -1;
    case ComspecKind::host_program: {
      dos::settle_drives();
      host().begin_command();
      int result = dos::run_host_program(config.comspec_program, line);
      host().end_command();
      return result;
    }
    case ComspecKind::built_in:
      break;
  }
  host().begin_command();
  int result;
  {
    Processor processor(dos::initial_environment());
    result = processor.execute(line, false);
  }
  host().end_command();
  return result;
}
