// A preloaded library that makes every read of one file fail with EIO, as a
// failing disk would: the file named by E2E_READ_FAULT_NAME (its last
// component, in any case), whatever descriptor it was opened on. Loaded with
// LD_PRELOAD, it stands in front of the C library's read calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The descriptor is open on the file whose reads fail.
bool failing(int fd) {
  const char* name = std::getenv("E2E_READ_FAULT_NAME");
  if (name == nullptr || *name == '\0') return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  return strcasecmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

template <typename F>
F next(const char* symbol) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

ssize_t readv(int fd, const iovec* vectors, int count) {
  static const auto real = next<ssize_t (*)(int, const iovec*, int)>("readv");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, vectors, count);
}

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t count,
                        unsigned flags) {
  static const auto real =
      next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  if (failing(in)) {
    errno = EIO;
    return -1;
  }
  return real(in, in_offset, out, out_offset, count, flags);
}

}  // extern "C"
