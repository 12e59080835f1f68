// What every drive shares: content moved through the file's descriptor,
// the resolution of a temporary name, and the making of a drive from its
// description.
#include <unistd.h>

#include <cerrno>

#include "platform/dos/dos.h"

namespace dos {

ssize_t Drive::read(DriveFile& file, void* buffer, size_t count) {
  ssize_t n;
  do {
    // A signal that interrupts the call before any byte has moved is retried, so -1 means a real
    // failure; 0 is the end of the file.
    n = ::read(file.fd.get(), buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t Drive::write(DriveFile& file, const void* buffer, size_t count) {
  return ::write(file.fd.get(), buffer, count);
}

ssize_t Drive::copy_range(DriveFile& in, DriveFile& out, size_t count) {
  // Null offsets make the kernel use and advance both descriptors' own positions, so a caller can
  // carry on with read and write from there.
  return copy_file_range(in.fd.get(), nullptr, out.fd.get(), nullptr, count, 0);
}

bool Drive::accepts_write(DriveFile&) { return true; }

Resolved temporary_beside(const Resolved& beside, const std::string& name,
                          const std::string& physical) {
  Resolved temporary;
  temporary.drive = beside.drive;
  // Needs at least one component in beside: DIR, A.TXT becomes DIR, name. step_physical is cut the
  // same way to stay parallel.
  temporary.components.assign(beside.components.begin(), beside.components.end() - 1);
  temporary.components.push_back(name);
  temporary.step_physical.assign(beside.step_physical.begin(), beside.step_physical.end() - 1);
  temporary.step_physical.push_back(physical);
  temporary.physical = physical;
  // No link is involved, so entry equals physical; exists stays false.
  temporary.entry = physical;
  return temporary;
}

std::unique_ptr<Drive> make_drive(DriveNumber number, const DriveDescription& description) {
  // An image wins when a root is given too.
  if (description.image) return make_image_drive(number, description.image);
  if (!description.root.empty()) return make_directory_drive(number, description.root);
  return nullptr;
}

}  // namespace dos
