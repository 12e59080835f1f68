// Files beneath a held root, and the one descriptor owner.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/host.h"

namespace os {

namespace {

// Opens files below a directory descriptor without following symbolic links, and keeps each
// descriptor under one owner. open_beneath hands the whole path to openat2 when the cached probe
// says the kernel accepts it; otherwise it walks down from the root, holding one directory at a
// time. Failures come back as an empty Descriptor with the reason in errno, so closing a
// descriptor on the way must not disturb errno.
long call_openat2(int dir, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// Any error from the probe counts as unusable, and the answer is kept in beneath_mode() for later
// calls.
bool openat2_usable() {
  BeneathMode& mode = beneath_mode();
  if (!mode.openat2_checked) {
    Descriptor probe(static_cast<int>(call_openat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0)));
    mode.openat2_usable = static_cast<bool>(probe);
    mode.openat2_checked = true;
  }
  return mode.openat2_usable;
}

// Refuses "..", which would climb back up, and the empty parts that "A//B" or a trailing slash
// give.
bool walkable(const std::string& part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

BeneathMode& beneath_mode() {
  static BeneathMode mode;
  return mode;
}

void Descriptor::reset(int fd) {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

bool Descriptor::close() {
  if (fd_ < 0) return true;
  // Ownership goes first, so a failed close is not repeated by the destructor on a number that may
  // already be reused.
  const int fd = release();
  return ::close(fd) == 0;
}

unsigned process_id() { return static_cast<unsigned>(getpid()); }

Descriptor open_beneath(int root, const std::string& physical, int flags, mode_t mode) {
  if (root < 0) {
    errno = ENOENT;
    return Descriptor();
  }
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (physical.empty()) return Descriptor(::openat(root, ".", flags, mode));
  if (openat2_usable())
    return Descriptor(static_cast<int>(call_openat2(root, physical.c_str(), flags, mode)));
  // One component at a time, each a directory that is no link.
  Descriptor dir(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t pos = 0;
  while (dir) {
    const size_t slash = physical.find('/', pos);
    if (slash == std::string::npos) break;
    const std::string part = physical.substr(pos, slash - pos);
    pos = slash + 1;
    if (!walkable(part)) {
      errno = ENOENT;
      return Descriptor();
    }
    // The openat runs before reset closes the parent it starts from. For "A/B/C.TXT" dir becomes
    // A, then B, and C.TXT is left for the final open.
    dir.reset(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir) return Descriptor();
  const std::string last = physical.substr(pos);
  if (!walkable(last)) {
    errno = ENOENT;
    return Descriptor();
  }
  return Descriptor(::openat(dir.get(), last.c_str(), flags, mode));
}

Descriptor open_directory_of(int root, const std::string& physical, std::string& name) {
  std::string directory;
  split_path(physical, directory, name);
  if (name.empty()) {
    errno = ENOENT;
    return Descriptor();
  }
  return open_beneath(root, directory, O_PATH | O_DIRECTORY);
}

}  // namespace os
