// The host part's calls on Windows: the descriptor owner over the C
// runtime's descriptors, and paths below a root. Opening beneath a
// descriptor, as POSIX's openat does, has no Windows call: the Windows
// directory drive keeps its root as a path and checks each handle's final
// path instead (drive_files.cpp), so open_beneath refuses.
#include <cerrno>

#include "platform/host/host.h"
#include "platform/win32/posix_compat.h"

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

void use_component_walk(bool) {}

Descriptor open_beneath(int, const std::string&, int, mode_t) {
  errno = ENOSYS;
  return Descriptor();
}

Descriptor open_directory_of(int, const std::string&, std::string& name) {
  name.clear();
  errno = ENOSYS;
  return Descriptor();
}

void split_path(const std::string& physical, std::string& directory, std::string& name) {
  const size_t slash = physical.find_last_of('/');
  directory = slash == std::string::npos ? std::string() : physical.substr(0, slash);
  name = slash == std::string::npos ? physical : physical.substr(slash + 1);
}

std::string join_path(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

}  // namespace os
