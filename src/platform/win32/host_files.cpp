// The host part's calls on Windows: the descriptor owner over the C
// runtime's descriptors, and the process's id. Opening beneath a descriptor,
// as POSIX's openat does, has no Windows call: the native-file seam keeps
// the root as a path and checks each handle's final path instead
// (native_files.cpp).
#include <cerrno>

#include "platform/host/host.h"
#include <io.h>

#include <windows.h>

namespace os {

void Descriptor::reset(int fd) {
  if (fd_ >= 0) {
    const int saved = errno;
    _close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

bool Descriptor::close() {
  if (fd_ < 0) return true;
  return _close(release()) == 0;
}

unsigned process_id() { return static_cast<unsigned>(GetCurrentProcessId()); }

}  // namespace os
