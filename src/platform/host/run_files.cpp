// The files a run made, removed when it is ended.
#include "platform/host/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/host/host.h"

namespace os {

// Gives -1 for a name over 255 bytes, since the slot's fixed buffer also holds the ending zero. A
// symbolic link or a directory is refused too, as only a regular file may be registered.
int RunFiles::add(int directory, std::string_view name) {
  if (directory < 0 || name.empty() || name.size() >= sizeof(Slot::name)) return -1;
  struct stat st;
  if (fstatat(directory, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return -1;
  for (int i = 0; i < CAPACITY; ++i) {
    Slot& slot = slots_[i];
    if (slot.used) continue;
    // The duplicate lets the caller close its own descriptor while the slot can still reach the
    // directory.
    const int own = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return -1;
    slot.directory = own;
    slot.device = st.st_dev;
    slot.inode = st.st_ino;
    std::memcpy(slot.name, name.data(), name.size());
    slot.name[name.size()] = '\0';
    // A signal landing before this store sees a free slot, not a half-filled one.
    slot.used = 1;
    return i;
  }
  return -1;
}

void RunFiles::forget(int index) {
  if (index < 0 || index >= CAPACITY || !slots_[index].used) return;
  Slot& slot = slots_[index];
  // Cleared before the close, so that a handler running in between does not use a closed
  // descriptor.
  slot.used = 0;
  Descriptor(std::exchange(slot.directory, -1)).reset();
}

void RunFiles::remove(int index) {
  if (index < 0 || index >= CAPACITY || !slots_[index].used) return;
  Slot& slot = slots_[index];
  struct stat st;
  if (fstatat(slot.directory, slot.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == slot.device &&
      st.st_ino == slot.inode)
    unlinkat(slot.directory, slot.name, 0);
  forget(index);
}

// Repeats the check of remove without calling it: the slots stay filled and their descriptors
// open.
void RunFiles::remove_now() {
  for (Slot& slot : slots_) {
    if (!slot.used) continue;
    struct stat st;
    if (fstatat(slot.directory, slot.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == slot.device &&
        st.st_ino == slot.inode)
      unlinkat(slot.directory, slot.name, 0);
  }
}

void RunFiles::reset() {
  for (int i = 0; i < CAPACITY; ++i) forget(i);
}

RunFiles& run_files() {
  static RunFiles files;
  return files;
}

}  // namespace os
