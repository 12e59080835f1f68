// The host operating system's own calls that the drives and the command
// processor share: one owner for a file descriptor, physical paths, and (on
// POSIX, under the native-file seam) files opened beneath a directory held
// open, following no symbolic link. Windows stays below a root its own way
// (win32/native_files.cpp).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace os {

// Owns one file descriptor: closed when the owner ends or is given another.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (errno kept) and holds fd instead.
  void reset(int fd = -1);
  // Closes it now; false when the close failed (a write that did not reach
  // the disk).
  bool close();

 private:
  int fd_ = -1;
};

// POSIX: opens physical ("DIR/NAME", "" for the directory itself) below the
// directory open as root, following no symbolic link on the way or at its
// end; flags and mode as for openat. An empty descriptor with errno set.
// openat2 with RESOLVE_BENEATH refuses a link in one call where the kernel
// has it; elsewhere the path is opened one component at a time.
Descriptor open_beneath(int root, const std::string& physical, int flags, mode_t mode = 0);

// POSIX: opens the directory holding physical below root, and gives its
// last name.
Descriptor open_directory_of(int root, const std::string& physical, std::string& name);

// POSIX: how this process opens beneath a root, asked of the kernel once:
// whether it has openat2 with RESOLVE_BENEATH and lets the program call it
// (a sandbox may filter it with any error). Without it, open_beneath walks
// the path one component at a time. The one piece of state of the host
// part: a property of the kernel, the same for every machine a process
// makes (the test machine may set it as a kernel without openat2 would be).
struct BeneathMode {
  bool openat2_checked = false;
  bool openat2_usable = false;
};
BeneathMode& beneath_mode();

// This process's id (the seed of the program's temporary names).
unsigned process_id();

// Splits a physical path into its directory and its last name.
void split_path(const std::string& physical, std::string& directory, std::string& name);
// directory joined with name by "/" ("" for the root).
std::string join_path(const std::string& directory, const std::string& name);

}  // namespace os
