// Buffered text-mode streams.
//
// On disk a line break is CR LF: each LF written goes out as CR LF; reading
// drops every CR and ends at a Ctrl-Z byte. Reads and writes go through a
// buffer, so a file read byte by byte costs one system call per buffer, not
// per byte. A write error is remembered for the rest of the stream's life and
// reported by close_stream at the latest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/dos_internal.h"

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr unsigned char kCtrlZ = 26;

}  // namespace

struct Stream {
  int fd = -1;
  bool can_write = false;
  bool append = false;
  // Read side: in[in_pos, in_end) holds bytes read from the file, not yet taken.
  char in[kBufferSize];
  size_t in_pos = 0;
  size_t in_end = 0;
  // Write side: bytes waiting to go out.
  char out[kBufferSize];
  size_t out_len = 0;
  bool eof = false;
  bool error = false;         // cleared by rewind_stream
  bool write_failed = false;  // sticky: close_stream reports it
  // The list of open streams, so that the end of a run can close them all.
  Stream* prev_open = nullptr;
  Stream* next_open = nullptr;
};

namespace {

Stream* open_streams = nullptr;

void link_open(Stream* s) {
  s->next_open = open_streams;
  if (open_streams != nullptr) open_streams->prev_open = s;
  open_streams = s;
}

void unlink_open(Stream* s) {
  if (s->prev_open != nullptr) s->prev_open->next_open = s->next_open;
  else open_streams = s->next_open;
  if (s->next_open != nullptr) s->next_open->prev_open = s->prev_open;
}

bool flush_out(Stream* s) {
  size_t done = 0;
  while (done < s->out_len) {
    ssize_t n = ::write(s->fd, s->out + done, s->out_len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->out_len = 0;
      s->error = true;
      s->write_failed = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  s->out_len = 0;
  return true;
}

// Gives up read-ahead before writing, so that a write lands where the reader
// stands (for "r+t"; appends go to the end anyway).
void leave_reading(Stream* s) {
  if (s->in_pos < s->in_end && !s->append)
    lseek(s->fd, -static_cast<off_t>(s->in_end - s->in_pos), SEEK_CUR);
  s->in_pos = s->in_end = 0;
}

}  // namespace

Stream* open_host_stream(const std::string& host_path, bool exists, const char* mode) {
  if (mode == nullptr) return nullptr;
  std::string_view m(mode);
  int flags = 0;
  bool writing = true;
  bool append = false;
  if (m == "r" || m == "rt" || m == "rb") {
    flags = O_RDONLY;
    writing = false;
    if (!exists) return nullptr;
  } else if (m == "r+t" || m == "r+") {
    flags = O_RDWR;
    if (!exists) return nullptr;
  } else if (m == "w+t" || m == "w+" || m == "wt" || m == "w") {
    flags = O_RDWR | (exists ? O_TRUNC : O_CREAT | O_EXCL);
  } else if (m == "a+t" || m == "a+" || m == "at" || m == "a") {
    flags = O_RDWR | O_APPEND | (exists ? 0 : O_CREAT | O_EXCL);
    append = true;
  } else {
    return nullptr;
  }
  if (exists) {
    struct stat st;
    if (stat(host_path.c_str(), &st) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) return nullptr;
    // DOS read-only; checked here because root may write anything.
    if (writing && (st.st_mode & S_IWUSR) == 0) return nullptr;
  }
  if (dos::fault_hits(FileOp::open)) return nullptr;
  int fd = ::open(host_path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  auto* s = new Stream;
  s->fd = fd;
  s->can_write = writing;
  s->append = append;
  if (append) lseek(fd, 0, SEEK_END);
  link_open(s);
  return s;
}

Stream* open_stream(const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  bool trailing = false;
  dos::Resolved r;
  bool create = mode[0] == 'w' || mode[0] == 'a';
  if (!dos::resolve(name, create ? dos::Want::may_create : dos::Want::existing, r, &trailing))
    return nullptr;
  if (trailing || r.components.empty() || (r.exists && r.is_directory)) return nullptr;
  return open_host_stream(r.host_path, r.exists, mode);
}

size_t read_bytes(Stream* stream, void* buffer, size_t count) {
  if (stream == nullptr || buffer == nullptr) return 0;
  if (stream->out_len > 0) flush_out(stream);
  auto* dest = static_cast<char*>(buffer);
  size_t stored = 0;
  while (stored < count) {
    if (stream->eof) break;
    if (stream->in_pos == stream->in_end) {
      ssize_t n;
      do {
        n = ::read(stream->fd, stream->in, kBufferSize);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n < 0) stream->error = true;
        stream->eof = true;
        break;
      }
      stream->in_pos = 0;
      stream->in_end = static_cast<size_t>(n);
    }
    // Take the run of ordinary bytes at once, up to the next CR or Ctrl-Z.
    const char* in = stream->in + stream->in_pos;
    const size_t limit = std::min(stream->in_end - stream->in_pos, count - stored);
    size_t run = limit;
    if (limit < 16) {
      // A few bytes (read_line takes one at a time): a plain look is cheaper.
      run = 0;
      while (run < limit && in[run] != '\r' && static_cast<unsigned char>(in[run]) != kCtrlZ) ++run;
    } else {
      if (const void* cr = std::memchr(in, '\r', limit))
        run = static_cast<size_t>(static_cast<const char*>(cr) - in);
      if (const void* ctrl_z = std::memchr(in, kCtrlZ, run))
        run = static_cast<size_t>(static_cast<const char*>(ctrl_z) - in);
    }
    std::memcpy(dest + stored, in, run);
    stored += run;
    stream->in_pos += run;
    if (run == limit) continue;
    if (static_cast<unsigned char>(in[run]) == kCtrlZ) {
      // The rest of the file is not text. The reader stays on the Ctrl-Z.
      stream->eof = true;
      break;
    }
    ++stream->in_pos;  // a CR is dropped
  }
  return stored;
}

size_t write_bytes(Stream* stream, const void* buffer, size_t count) {
  if (stream == nullptr || buffer == nullptr || !stream->can_write) return 0;
  if (count == 0) return 0;
  if (dos::fault_hits(FileOp::write)) {
    // Fails as a full disk does: nothing taken, and the stream remembers it.
    stream->error = true;
    stream->write_failed = true;
    return 0;
  }
  if (stream->write_failed) return 0;
  leave_reading(stream);
  const auto* src = static_cast<const char*>(buffer);
  size_t taken = 0;
  while (taken < count) {
    // Room for CR LF.
    if (stream->out_len + 2 > kBufferSize && !flush_out(stream)) return taken;
    // The run of bytes up to the next LF goes in at once; an LF becomes CR LF.
    const size_t room = kBufferSize - stream->out_len - 2;
    const size_t limit = std::min(count - taken, room + 1);
    const void* lf = std::memchr(src + taken, '\n', limit);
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

bool stream_eof(const Stream* stream) { return stream == nullptr || stream->eof; }

void rewind_stream(Stream* stream) {
  if (stream == nullptr) return;
  if (stream->out_len > 0) flush_out(stream);
  lseek(stream->fd, 0, SEEK_SET);
  stream->in_pos = stream->in_end = 0;
  stream->eof = false;
  stream->error = false;
}

bool close_stream(Stream* stream) {
  if (stream == nullptr) return false;
  bool ok = true;
  if (stream->out_len > 0 && !flush_out(stream)) ok = false;
  if (stream->write_failed) ok = false;
  if (dos::fault_hits(FileOp::close)) ok = false;
  if (::close(stream->fd) != 0) ok = false;
  unlink_open(stream);
  delete stream;
  return ok;
}

void close_all_streams() {
  while (open_streams != nullptr) close_stream(open_streams);
}
