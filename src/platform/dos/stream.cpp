// Buffered text-mode streams.
//
// On disk a line break is CR LF: each LF written goes out as CR LF; reading
// drops every CR and ends at a Ctrl-Z byte ("rb" and "wb" move the bytes as
// they are). Reads and writes go through a buffer, so a file read byte by
// byte costs one system call per buffer, not per byte. A read error is told
// from the end of the file; a write error is remembered for the rest of the
// stream's life and reported by close_stream at the latest. A replacement
// stream writes a temporary file beside its destination, renamed over it
// when committed. The NUL device is a stream too: it reads as an empty file
// and takes every write.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/dos/dos.h"

namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;
constexpr unsigned char CTRL_Z = 26;

}  // namespace

struct Stream {
  dos::DriveNumber drive;  // the file's drive; none for a host file
  dos::OpenFile file;      // none for NUL
  bool can_write = false;
  bool append = false;
  bool binary = false;       // no line-break translation, no end at Ctrl-Z
  bool null_device = false;  // NUL: nothing to read, every write taken
  // Read side: in[in_pos, in_end) holds bytes read from the file, not yet taken.
  char in[BUFFER_SIZE];
  size_t in_pos = 0;
  size_t in_end = 0;
  // Write side: bytes waiting to go out.
  char out[BUFFER_SIZE];
  size_t out_len = 0;
  bool eof = false;
  bool error = false;         // a read or write failed; cleared by rewind_stream
  bool write_failed = false;  // sticky: close_stream reports it
  dos::Failure write_failure;  // why the first failed write did
  // The list of open streams, so that the end of a run can close them all.
  Stream* prev_open = nullptr;
  Stream* next_open = nullptr;
};

namespace {

// The streams open now, newest first, so that the end of a run can close
// them all: the streams' part of the platform's state.
struct OpenStreams {
  Stream* newest = nullptr;
};

OpenStreams& open_streams() {
  static OpenStreams streams;
  return streams;
}

// The drive of a stream's file; null for a host file or the NUL device.
dos::Drive* drive_of(Stream* s) { return s->null_device ? nullptr : dos::drive_of(s->drive); }

void link_open(Stream* s) {
  Stream*& newest = open_streams().newest;
  s->next_open = newest;
  if (newest != nullptr) newest->prev_open = s;
  newest = s;
}

void unlink_open(Stream* s) {
  if (s->prev_open != nullptr) s->prev_open->next_open = s->next_open;
  else open_streams().newest = s->next_open;
  if (s->next_open != nullptr) s->next_open->prev_open = s->prev_open;
}

// A write of the stream failed as failure says: the stream keeps the first
// failure (its close and commit report it), and the platform the last.
void write_failed(Stream* s, dos::Failure failure) {
  if (!s->write_failed) s->write_failure = failure;
  dos::note_failure(s->drive, nullptr, failure);
  s->error = true;
  s->write_failed = true;
}

bool flush_out(Stream* s) {
  if (s->null_device) {
    s->out_len = 0;
    return true;
  }
  size_t done = 0;
  while (done < s->out_len) {
    // The stream's writes passed through its drive as they were taken
    // (write_bytes): the buffer goes out as one file's bytes.
    size_t n = 0;
    if (const dos::Failure failure = s->file->write(s->out + done, s->out_len - done, n)) {
      write_failed(s, failure);
      s->out_len = 0;
      return false;
    }
    done += n;
  }
  if (dos::Drive* drive = drive_of(s)) drive->note_written(*s->file, done);
  s->out_len = 0;
  return true;
}

// Gives up read-ahead before writing, so that a write lands where the reader
// stands (for "r+t"; appends go to the end anyway).
void leave_reading(Stream* s) {
  if (s->in_pos < s->in_end && !s->append && !s->null_device)
    s->file->seek(-static_cast<int64_t>(s->in_end - s->in_pos), dos::SeekFrom::here);
  s->in_pos = s->in_end = 0;
}

// What a mode asks for.
struct ModeInfo {
  bool valid = false;
  bool writing = false;
  bool binary = false;
  bool must_exist = false;
  dos::WriteOpen how = dos::WriteOpen::existing;
};

ModeInfo parse_mode(std::string_view m) {
  ModeInfo info;
  info.valid = true;
  if (m == "r" || m == "rt") {
    info.must_exist = true;
  } else if (m == "rb") {
    info.must_exist = true;
    info.binary = true;
  } else if (m == "r+t" || m == "r+") {
    info.writing = info.must_exist = true;
  } else if (m == "w+t" || m == "w+" || m == "wt" || m == "w") {
    info.writing = true;
    info.how = dos::WriteOpen::truncate;
  } else if (m == "w+b" || m == "wb") {
    info.writing = info.binary = true;
    info.how = dos::WriteOpen::truncate;
  } else if (m == "a+t" || m == "a+" || m == "at" || m == "a") {
    info.writing = true;
    info.how = dos::WriteOpen::append;
  } else {
    info.valid = false;
  }
  return info;
}

Stream* new_stream(dos::DriveNumber drive, dos::OpenFile file, bool writing, bool append, bool binary) {
  auto* s = new Stream;
  s->drive = drive;
  s->file = std::move(file);
  s->can_write = writing;
  s->append = append;
  s->binary = binary;
  s->null_device = s->file == nullptr;
  if (append && s->file) s->file->seek(0, dos::SeekFrom::end);
  link_open(s);
  return s;
}

// An open of name that failed as failure says, kept for last_file_failure:
// no stream.
Stream* not_opened(const dos::Resolved& name, dos::Failure failure) {
  dos::note_failure(name.drive, &name, failure);
  return nullptr;
}

}  // namespace

Stream* open_file_stream(dos::DriveNumber drive, dos::OpenFile file, const char* mode) {
  if (mode == nullptr) return nullptr;
  const ModeInfo info = parse_mode(mode);
  if (!info.valid) return nullptr;
  return new_stream(drive, std::move(file), info.writing, info.how == dos::WriteOpen::append, info.binary);
}

Stream* open_resolved_stream(const dos::Resolved& name, const char* mode, dos::Failure& failure) {
  if (mode == nullptr) return nullptr;
  ModeInfo info = parse_mode(mode);
  if (!info.valid) {
    failure = dos::Failure::bad_name;
    return not_opened(name, failure);
  }
  if (name.device == dos::Device::nul) {
    // Of the name's drive: a write to it is a write the drive may refuse.
    return new_stream(name.drive, nullptr, info.writing, false, info.binary);
  }
  if (name.device != dos::Device::none) {
    // The program has no use for the console, printer or serial devices as
    // files; a DOS with none attached fails them the same way.
    failure = dos::Failure::not_a_file;
    return not_opened(name, failure);
  }
  if (name.components.empty() || name.is_directory) {
    failure = dos::Failure::not_a_file;
    return not_opened(name, failure);
  }
  if (info.must_exist && !name.exists) {
    failure = dos::Failure::file_not_found;
    return not_opened(name, failure);
  }
  dos::OpenFile file;
  dos::Drive& drive = dos::drive_for(name);
  const bool opened = info.writing ? drive.open_for_writing(name, info.how, file, failure)
                                   : drive.open_for_reading(name, file, failure);
  if (!opened) return not_opened(name, failure);
  return open_file_stream(name.drive, std::move(file), mode);
}

Stream* open_stream(const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  bool trailing = false;
  dos::Resolved r;
  bool create = mode[0] == 'w' || mode[0] == 'a';
  if (!dos::resolve(name, create ? dos::Want::may_create : dos::Want::existing, r, &trailing))
    return not_opened(r, r.failure);
  if (trailing) return not_opened(r, dos::Failure::not_a_file);
  dos::Failure failure;
  return open_resolved_stream(r, mode, failure);
}

Stream* open_replacement(const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  std::string_view m(mode);
  const bool binary = m == "wb";
  if (!binary && m != "wt" && m != "w+t" && m != "w") return nullptr;
  bool trailing = false;
  dos::Resolved r;
  if (!dos::resolve(name, dos::Want::may_create, r, &trailing)) return not_opened(r, r.failure);
  if (trailing) return not_opened(r, dos::Failure::not_a_file);
  dos::Failure failure;
  if (r.device == dos::Device::nul) return open_resolved_stream(r, "w", failure);
  if (r.device != dos::Device::none || r.components.empty() || r.is_directory)
    return not_opened(r, dos::Failure::not_a_file);
  dos::OpenFile file;
  if (!dos::drive_for(r).begin_replacement(r, file, failure)) return not_opened(r, failure);
  return new_stream(r.drive, std::move(file), true, false, binary);
}

bool stream_mark(Stream* stream, FileMark& mark) {
  mark = FileMark{};
  if (stream == nullptr) return false;
  dos::Drive* drive = drive_of(stream);
  return drive != nullptr && drive->mark_of(*stream->file, mark);
}

bool file_mark(const char* name, FileMark& mark) {
  mark = FileMark{};
  Stream* stream = open_stream(name, "rb");
  if (stream == nullptr) return false;
  const bool marked = stream_mark(stream, mark);
  close_stream(stream);
  return marked;
}

bool commit_replacement(Stream* stream, bool* twin) {
  if (twin != nullptr) *twin = false;
  if (stream == nullptr) return false;
  if (stream->null_device) return close_stream(stream);
  bool ok = !(stream->out_len > 0 && !flush_out(stream)) && !stream->write_failed &&
            stream->file->replacement;
  dos::Failure failure = ok ? dos::Failure::none : stream->write_failure;
  dos::Drive* drive = drive_of(stream);
  if (ok && drive != nullptr) {
    ok = drive->commit_replacement(*stream->file, failure);
    if (twin != nullptr) *twin = !ok && failure == dos::Failure::ambiguous;
  } else {
    ok = false;
    dos::close_file(*stream->file);
  }
  if (!ok) dos::note_failure(stream->drive, nullptr, failure ? failure : dos::Failure::io_error);
  unlink_open(stream);
  delete stream;
  return ok;
}

size_t read_bytes(Stream* stream, void* buffer, size_t count) {
  if (stream == nullptr || buffer == nullptr) return 0;
  if (stream->out_len > 0) flush_out(stream);
  auto* dest = static_cast<char*>(buffer);
  size_t stored = 0;
  while (stored < count) {
    if (stream->eof) break;
    if (stream->in_pos == stream->in_end) {
      size_t n = 0;
      dos::Failure failure;
      if (!stream->null_device) {
        if (dos::Drive* drive = drive_of(stream)) failure = drive->read(*stream->file, stream->in, BUFFER_SIZE, n);
        else failure = stream->file->read(stream->in, BUFFER_SIZE, n);
      }
      if (failure || n == 0) {
        // A failed read ends the data too, but the reader can tell it from
        // the end of the file.
        if (failure) stream->error = true;
        stream->eof = true;
        break;
      }
      stream->in_pos = 0;
      stream->in_end = n;
    }
    if (stream->binary) {
      const size_t run = std::min(stream->in_end - stream->in_pos, count - stored);
      std::memcpy(dest + stored, stream->in + stream->in_pos, run);
      stored += run;
      stream->in_pos += run;
      continue;
    }
    // Take the run of ordinary bytes at once, up to the next CR or Ctrl-Z.
    const char* in = stream->in + stream->in_pos;
    const size_t limit = std::min(stream->in_end - stream->in_pos, count - stored);
    size_t run = limit;
    if (limit < 16) {
      // A few bytes (read_line takes one at a time): a plain look is cheaper.
      run = 0;
      while (run < limit && in[run] != '\r' && static_cast<unsigned char>(in[run]) != CTRL_Z) ++run;
    } else {
      if (const void* cr = std::memchr(in, '\r', limit))
        run = static_cast<size_t>(static_cast<const char*>(cr) - in);
      if (const void* end_mark = std::memchr(in, CTRL_Z, run))
        run = static_cast<size_t>(static_cast<const char*>(end_mark) - in);
    }
    std::memcpy(dest + stored, in, run);
    stored += run;
    stream->in_pos += run;
    if (run == limit) continue;
    if (static_cast<unsigned char>(in[run]) == CTRL_Z) {
      // The rest of the file is not text. The reader stays on the Ctrl-Z.
      stream->eof = true;
      break;
    }
    ++stream->in_pos;  // a CR is dropped
  }
  return stored;
}

namespace {

// The bytes of one write taken into the stream's buffer, an LF as CR LF
// unless binary; the buffer goes out to the file whenever it is full. How
// many were taken: fewer than count when a flush failed.
size_t take_into_buffer(Stream* stream, const void* buffer, size_t count) {
  if (stream->write_failed) return 0;
  leave_reading(stream);
  const auto* src = static_cast<const char*>(buffer);
  size_t taken = 0;
  while (taken < count) {
    // Room for CR LF.
    if (stream->out_len + 2 > BUFFER_SIZE && !flush_out(stream)) return taken;
    // The run of bytes up to the next LF goes in at once; an LF becomes CR LF.
    const size_t room = BUFFER_SIZE - stream->out_len - 2;
    const size_t limit = std::min(count - taken, room + 1);
    const void* lf = stream->binary ? nullptr : std::memchr(src + taken, '\n', limit);
    const size_t run = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - (src + taken)) : limit;
    std::memcpy(stream->out + stream->out_len, src + taken, run);
    stream->out_len += run;
    taken += run;
    if (lf != nullptr) {
      stream->out[stream->out_len++] = '\r';
      stream->out[stream->out_len++] = '\n';
      ++taken;
    }
  }
  return count;
}

// A stream's write as the drive's write path meets it: a file of the
// stream's own whose write takes the bytes into the stream's buffer
// (take_into_buffer). So every write a stream takes passes through the
// drive of its file as it is taken, where the test machine's fault drive
// counts it and fails it as a full disk does; what the buffer holds goes
// out to the file itself when it is flushed.
class BufferedWrite final : public dos::DriveFile {
 public:
  explicit BufferedWrite(Stream* stream) : DriveFile(stream->drive), stream_(stream) {}
  dos::Failure read(void*, size_t, size_t& got) override {
    got = 0;
    return dos::Failure::unsupported;
  }
  // Always succeeds: a flush that failed on the way is the stream's to
  // remember (it is, by flush_out), and put says what was taken.
  dos::Failure write(const void* buffer, size_t count, size_t& put) override {
    put = take_into_buffer(stream_, buffer, count);
    return {};
  }
  dos::Failure seek(int64_t, dos::SeekFrom) override { return dos::Failure::unsupported; }
  dos::Failure close() override { return {}; }
  bool is_open() const override { return true; }

 private:
  Stream* stream_;
};

}  // namespace

size_t write_bytes(Stream* stream, const void* buffer, size_t count) {
  if (stream == nullptr || buffer == nullptr || !stream->can_write) return 0;
  if (count == 0) return 0;
  dos::Drive* drive = dos::drive_of(stream->drive);
  if (drive == nullptr) return take_into_buffer(stream, buffer, count);
  BufferedWrite pending(stream);
  size_t taken = 0;
  if (const dos::Failure failure = drive->write(pending, buffer, count, taken)) {
    // Failed at the drive, as on a full disk: nothing taken, and the
    // stream remembers it.
    write_failed(stream, failure);
    return 0;
  }
  return taken;
}

bool stream_eof(const Stream* stream) { return stream == nullptr || stream->eof; }

bool stream_error(const Stream* stream) { return stream == nullptr || stream->error; }

void rewind_stream(Stream* stream) {
  if (stream == nullptr) return;
  if (stream->out_len > 0) flush_out(stream);
  if (!stream->null_device) stream->file->seek(0, dos::SeekFrom::start);
  stream->in_pos = stream->in_end = 0;
  stream->eof = false;
  stream->error = false;
}

bool close_stream(Stream* stream) {
  if (stream == nullptr) return false;
  bool ok = true;
  if (stream->out_len > 0 && !flush_out(stream)) ok = false;
  if (stream->write_failed) ok = false;
  dos::Failure failure = ok ? dos::Failure::none : stream->write_failure;
  if (stream->file && !dos::close_file(*stream->file)) {
    ok = false;
    if (!failure) failure = dos::Failure::io_error;
  }
  if (!ok) dos::note_failure(stream->drive, nullptr, failure);
  unlink_open(stream);
  delete stream;
  return ok;
}

void close_all_streams() {
  while (open_streams().newest != nullptr) close_stream(open_streams().newest);
}
