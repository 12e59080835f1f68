// The run's files on Windows: each kept by its directory's descriptor, its
// name and the file it was (volume serial and file index), and removed only
// while its name still holds that file. The console's control handler calls
// remove_now from a thread of its own; a slot is filled before it is marked
// used and unmarked before it is emptied.
#include "platform/host/run_files.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/host/host.h"
#include <io.h>
#include "platform/win32/win_text.h"

#include <windows.h>

namespace os {

namespace {

// The file named name in the directory open as directory: its path, and its
// identity when it is a regular file (not a link).
bool identify(int directory, const char* name, std::wstring& path, dev_t& device, ino_t& inode) {
  const HANDLE dir = reinterpret_cast<HANDLE>(_get_osfhandle(directory));
  // The final path in its long form ("\\?\..."), of whatever length.
  path.assign(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(dir, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Wine says a buffer is too short with ERROR_MORE_DATA and no length.
    if (n == 0 && GetLastError() == ERROR_MORE_DATA && path.size() < 32768) {
      path.resize(path.size() * 2);
      continue;
    }
    if (n == 0) return false;
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += win32::widen(name);
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(file, &info) &&
                     (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  CloseHandle(file);
  if (!known) return false;
  device = info.dwVolumeSerialNumber;
  const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  inode = static_cast<ino_t>(index ^ (index >> 16) ^ (index >> 32) ^ (index >> 48));
  return true;
}

void remove_if_same(int directory, const char* name, dev_t device, ino_t inode) {
  std::wstring path;
  dev_t now_device = 0;
  ino_t now_inode = 0;
  if (identify(directory, name, path, now_device, now_inode) && now_device == device && now_inode == inode)
    DeleteFileW(path.c_str());
}

}  // namespace

int RunFiles::add(int directory, std::string_view name) {
  if (directory < 0 || name.empty() || name.size() >= sizeof(Slot::name)) return -1;
  const std::string own_name(name);
  std::wstring path;
  dev_t device = 0;
  ino_t inode = 0;
  if (!identify(directory, own_name.c_str(), path, device, inode)) return -1;
  for (int i = 0; i < CAPACITY; ++i) {
    Slot& slot = slots_[i];
    if (slot.used) continue;
    const int own = _dup(directory);
    if (own < 0) return -1;
    slot.directory = own;
    slot.device = device;
    slot.inode = inode;
    std::memcpy(slot.name, name.data(), name.size());
    slot.name[name.size()] = '\0';
    slot.used = 1;
    return i;
  }
  return -1;
}

void RunFiles::forget(int index) {
  if (index < 0 || index >= CAPACITY || !slots_[index].used) return;
  Slot& slot = slots_[index];
  slot.used = 0;
  Descriptor(std::exchange(slot.directory, -1)).reset();
}

void RunFiles::remove(int index) {
  if (index < 0 || index >= CAPACITY || !slots_[index].used) return;
  const Slot& slot = slots_[index];
  remove_if_same(slot.directory, slot.name, slot.device, slot.inode);
  forget(index);
}

void RunFiles::remove_now() {
  for (Slot& slot : slots_)
    if (slot.used) remove_if_same(slot.directory, slot.name, slot.device, slot.inode);
}

void RunFiles::reset() {
  for (int i = 0; i < CAPACITY; ++i) forget(i);
}

RunFiles& run_files() {
  static RunFiles files;
  return files;
}

}  // namespace os
