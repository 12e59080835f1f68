// A drive that is a host directory, on Windows.
//
// Every name is opened as a UTF-16 path below the drive's root, in the
// "\\?\" form (no name is reinterpreted on the way), with
// FILE_FLAG_OPEN_REPARSE_POINT, so that a link or junction at the end is
// the link itself; and each handle's final path must be the root's final
// path followed by exactly the components asked for, so that a link or
// junction on the way (which Windows would follow) makes the routine fail
// instead of leading elsewhere: what openat2 with RESOLVE_BENEATH gives on
// Linux. A reparse point is never followed: the resolver sees it as a link
// that cannot be read. DOS device names, and any character Windows keeps
// for itself, never reach CreateFileW: Windows would open its own NUL, CON,
// AUX ... or a stream of a file.
//
// A file with the read-only attribute is DOS read-only. Replacements are
// written beside the file, flushed, given the replaced file's attributes and
// moved over it in one step (MoveFileExW, MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). Descriptors are the C runtime's, in binary mode.
#include <algorithm>
#include <cstdio>

#include "platform/dos/dos.h"
#include "platform/host/run_files.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win_text.h"

#include <windows.h>

namespace {

using dos::DriveFile;
using dos::OpenFile;
using dos::EntryKind;
using dos::EntryStatus;
using dos::Failure;
using dos::Resolved;
using dos::WriteOpen;
using os::Descriptor;

// NTFS stamps changes with the system clock's tick (up to 16 ms): a change
// made later than a few of its ticks after the last one cannot carry the
// same time.
constexpr int64_t SETTLED_NS = 50'000'000;

Failure::Kind kind_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      return Failure::path_not_found;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_CANNOT_MAKE:
    case ERROR_DIR_NOT_EMPTY:
      return Failure::access_denied;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return Failure::bad_name;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Failure::disk_full;
    case ERROR_CANT_RESOLVE_FILENAME:
      return Failure::outside;
    default:
      return Failure::io_error;
  }
}

// The failure of a call that failed with error.
Failure failure_of(DWORD error) { return {kind_of(error), static_cast<int>(error)}; }

// A handle owned until it is given to a descriptor.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// The final path of a handle, without the "\\?\" prefix; empty on failure.
std::wstring final_path_of(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// The same path, letters in either case, a volume's root with or without
// its backslash.
bool same_path(std::wstring_view a, std::wstring_view b) {
  while (!a.empty() && a.back() == L'\\') a.remove_suffix(1);
  while (!b.empty() && b.back() == L'\\') b.remove_suffix(1);
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// The path below the root, "\"-separated; false for a component Windows
// would not take as it stands.
bool below_root(const std::string& physical, std::wstring& relative) {
  relative.clear();
  if (physical.empty()) return true;
  size_t start = 0;
  while (start <= physical.size()) {
    size_t slash = physical.find('/', start);
    if (slash == std::string::npos) slash = physical.size();
    const std::string_view part(physical.data() + start, slash - start);
    if (!win32::name_is_plain(part)) return false;
    if (!relative.empty()) relative += L'\\';
    relative += win32::widen(part);
    start = slash + 1;
  }
  return true;
}

int64_t ns_of(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<int64_t>(ticks) * 100;
}
int64_t ns_of(const LARGE_INTEGER& time) { return time.QuadPart * 100; }

EntryKind kind_of(HANDLE handle, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
  return GetFileType(handle) == FILE_TYPE_DISK ? EntryKind::file : EntryKind::other;
}

bool fill_status(HANDLE handle, EntryStatus& status) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  FILE_BASIC_INFO basic{};
  const bool have_basic = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
  status.kind = kind_of(handle, info.dwFileAttributes);
  status.device = info.dwVolumeSerialNumber;
  // The file index folded into the status's inode: listings are not trusted
  // across operations (below), so a fold that meets another never matters
  // for long.
  const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  status.inode = static_cast<ino_t>(index ^ (index >> 16) ^ (index >> 32) ^ (index >> 48));
  status.modify_ns = ns_of(info.ftLastWriteTime);
  status.change_ns = have_basic ? ns_of(basic.ChangeTime) : status.modify_ns;
  const mode_t type = status.kind == EntryKind::directory ? S_IFDIR : S_IFREG;
  status.mode = static_cast<mode_t>(type | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666));
  status.links = info.nNumberOfLinks;
  return true;
}

bool read_only(const EntryStatus& status) { return (status.mode & S_IWUSR) == 0; }

// A move in one step. A file another program holds open for a moment (a
// virus scanner looking at the new file, an indexer) refuses the move with a
// sharing or access error that is gone a few milliseconds later: the move
// is tried a few times before that error stands.
bool move_file(const std::wstring& from, const std::wstring& to, DWORD flags) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    const bool passing = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                         error == ERROR_ACCESS_DENIED;
    if (!passing || attempt == 4) return false;
    Sleep(20);
    SetLastError(error);
  }
}

// A descriptor of the C runtime's on the handle, which it then owns.
Descriptor descriptor_of(HANDLE handle, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) CloseHandle(handle);
  return Descriptor(fd);
}

HANDLE handle_of(const Descriptor& fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd.get())); }

// An open file of the drive: a descriptor and, of a replacement, one on the
// directory that holds it.
struct WindowsFile final : dos::DescriptorFile {
  using DescriptorFile::DescriptorFile;
  Descriptor directory_fd;
};

WindowsFile& own(DriveFile& file) { return static_cast<WindowsFile&>(file); }
const WindowsFile& own(const DriveFile& file) { return static_cast<const WindowsFile&>(file); }

class WindowsDirectoryDrive final : public dos::Drive {
 public:
  WindowsDirectoryDrive(dos::DriveNumber number, std::string root, Descriptor root_fd, std::wstring final_path)
      : Drive(number),
        root_(std::move(root)),
        final_path_(std::move(final_path)),
        open_path_(final_path_.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + final_path_.substr(2)
                                                      : L"\\\\?\\" + final_path_),
        root_fd_(std::move(root_fd)) {}

  bool stat_entry(const std::string& physical, EntryStatus& status) override;
  bool list_directory(const std::string& physical, std::vector<std::string>& names, EntryStatus& status,
                      bool& local) override;
  bool read_link(const std::string&, std::string&) override { return false; }  // never followed
  bool strip_root(std::string_view&) const override { return false; }
  std::string host_path(const std::string& physical) const override;
  Descriptor open_host_directory(const std::string& physical) override;
  uint64_t free_bytes() override;

  bool open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) override;
  bool open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file, Failure& failure) override;
  bool begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) override;
  bool mark_of(const DriveFile& file, FileMark& mark) override;

  bool delete_entry(const Resolved& name, Failure& failure) override;
  bool make_directory(const Resolved& name, Failure& failure) override;
  bool rename_entry(const Resolved& from, const Resolved& to, bool replace, Failure& failure) override;

  void remove_leftover_temporaries(const std::string& physical) override;

 protected:
  Failure temporary_free(const std::string& physical, bool& free) override;
  Failure put_in_place(DriveFile& file) override;
  void delete_temporary(DriveFile& file) override {
    DeleteFileW(open_path(os::join_path(file.directory, file.temporary)).c_str());
  }
  bool register_made(const std::string& physical, int& slot) override;
  void unregister_made(int slot) override { os::run_files().forget(slot); }
  void remove_made(const std::string&, int slot) override { os::run_files().remove(slot); }

 private:
  // Opens physical below the root; the handle's final path must be the one
  // asked for. The last component is never followed if it is a reparse
  // point. INVALID_HANDLE_VALUE with the last error set.
  HANDLE open_below(const std::string& physical, DWORD access, DWORD disposition, DWORD flags = 0) const;
  // The "\\?\" path of physical, for the calls that take a path (moves,
  // deletions, listings) once its directory has been checked.
  std::wstring open_path(const std::string& physical) const;
  // Checks that the directory holding physical is where it should be.
  bool directory_in_place(const std::string& physical) const;
  bool names_in(const std::string& physical, std::vector<std::string>& names) const;

  std::string root_;          // the host directory as configured
  std::wstring final_path_;   // its final path, for the checks
  std::wstring open_path_;    // the "\\?\" form the routines open
  Descriptor root_fd_;        // the root, held open while mapped
};

bool WindowsDirectoryDrive::register_made(const std::string& physical, int& slot) {
  std::string directory;
  std::string name;
  os::split_path(physical, directory, name);
  slot = -1;
  Handle dir(open_below(directory, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!dir) return false;
  const Descriptor fd = descriptor_of(dir.release(), _O_RDONLY);
  slot = fd ? os::run_files().add(fd.get(), name) : -1;
  return slot >= 0;
}

HANDLE WindowsDirectoryDrive::open_below(const std::string& physical, DWORD access, DWORD disposition,
                                         DWORD flags) const {
  std::wstring relative;
  if (!below_root(physical, relative)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const std::wstring path = open_path_ + L"\\" + relative;
  Handle handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, disposition,
                            flags | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return INVALID_HANDLE_VALUE;
  const std::wstring expected = relative.empty() ? final_path_ : final_path_ + L"\\" + relative;
  if (!same_path(final_path_of(handle.h), expected)) {
    SetLastError(ERROR_CANT_RESOLVE_FILENAME);  // a link or junction on the way
    return INVALID_HANDLE_VALUE;
  }
  return handle.release();
}

std::wstring WindowsDirectoryDrive::open_path(const std::string& physical) const {
  std::wstring relative;
  below_root(physical, relative);
  return relative.empty() ? open_path_ : open_path_ + L"\\" + relative;
}

bool WindowsDirectoryDrive::directory_in_place(const std::string& physical) const {
  std::string directory;
  std::string name;
  os::split_path(physical, directory, name);
  if (name.empty() || !win32::name_is_plain(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  Handle dir(open_below(directory, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!dir) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(dir.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

bool WindowsDirectoryDrive::names_in(const std::string& physical, std::vector<std::string>& names) const {
  names.clear();
  const std::wstring pattern = open_path(physical) + L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    names.push_back(win32::narrow(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

bool WindowsDirectoryDrive::stat_entry(const std::string& physical, EntryStatus& status) {
  status = EntryStatus{};
  Handle handle(open_below(physical, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!handle) {
    const DWORD error = GetLastError();
    // Missing is an answer; other errors are not. A name Windows keeps for
    // itself names nothing a DOS program could have made.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
  }
  return fill_status(handle.h, status);
}

bool WindowsDirectoryDrive::list_directory(const std::string& physical, std::vector<std::string>& names,
                                           EntryStatus& status, bool& local) {
  names.clear();
  // File indexes do not fit the status's inode: a listing serves only the
  // operation that read it.
  local = false;
  Handle dir(open_below(physical, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!dir || !fill_status(dir.h, status) || status.kind != EntryKind::directory) return false;
  return names_in(physical, names);
}

std::string WindowsDirectoryDrive::host_path(const std::string& physical) const {
  std::string path = root_;
  if (physical.empty()) return path;
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
  for (const char c : physical) path += c == '/' ? '\\' : c;
  return path;
}

Descriptor WindowsDirectoryDrive::open_host_directory(const std::string& physical) {
  Handle dir(open_below(physical, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  EntryStatus status;
  if (!dir || !fill_status(dir.h, status) || status.kind != EntryKind::directory) return Descriptor();
  return descriptor_of(dir.release(), _O_RDONLY);
}

uint64_t WindowsDirectoryDrive::free_bytes() {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW((open_path_ + L"\\").c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

bool WindowsDirectoryDrive::open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) {
  file.reset();
  Handle handle(open_below(name.physical, GENERIC_READ, OPEN_EXISTING));
  if (!handle) {
    failure = failure_of(GetLastError());
    return false;
  }
  EntryStatus status;
  if (!fill_status(handle.h, status) || status.kind != EntryKind::file) {
    failure = status.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
    return false;
  }
  Descriptor fd = descriptor_of(handle.release(), _O_RDONLY);
  if (!fd) {
    failure = Failure::io_error;
    return false;
  }
  file = std::make_unique<WindowsFile>(name.drive, std::move(fd));
  return true;
}

bool WindowsDirectoryDrive::open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file,
                                             Failure& failure) {
  file.reset();
  // A read-only file refuses the write access itself; checked again below.
  Handle handle(open_below(name.physical, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
  bool created = false;
  if (!handle && GetLastError() == ERROR_FILE_NOT_FOUND && how != WriteOpen::existing) {
    handle.h = open_below(name.physical, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    created = static_cast<bool>(handle);
  }
  if (!handle) {
    failure = failure_of(GetLastError());
    return false;
  }
  if (created) made(name.physical);
  EntryStatus status;
  LARGE_INTEGER size{};
  failure = Failure::none;
  if (!fill_status(handle.h, status) || !GetFileSizeEx(handle.h, &size)) failure = Failure::io_error;
  else if (status.kind != EntryKind::file) failure = status.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
  else if (read_only(status)) failure = Failure::access_denied;
  // Its other names may lie outside the drive: writing into the shared file
  // would change them too.
  else if (status.links > 1) failure = Failure::access_denied;
  else if (how == WriteOpen::truncate && size.QuadPart > 0 && !SetEndOfFile(handle.h))
    failure = failure_of(GetLastError());
  if (failure != Failure::none) return false;
  Descriptor fd = descriptor_of(handle.release(), _O_RDWR | (how == WriteOpen::append ? _O_APPEND : 0));
  if (!fd) {
    failure = Failure::io_error;
    return false;
  }
  file = std::make_unique<WindowsFile>(name.drive, std::move(fd));
  file->writing = true;
  return true;
}

bool WindowsDirectoryDrive::begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) {
  file.reset();
  std::string directory;
  std::string target;
  os::split_path(name.physical, directory, target);
  if (target.empty() || !win32::name_is_plain(target)) {
    failure = target.empty() ? Failure::not_a_file : Failure::bad_name;
    return false;
  }
  EntryStatus now;
  if (name.exists && stat_entry(name.physical, now)) {
    if (now.kind != EntryKind::missing && now.kind != EntryKind::file) {
      failure = now.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
      return false;
    }
    if (now.kind == EntryKind::file && read_only(now)) {
      failure = Failure::access_denied;
      return false;
    }
  }
  remove_leftover_temporaries(directory);
  Handle dir(open_below(directory, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!dir) {
    failure = failure_of(GetLastError());
    return false;
  }
  Descriptor fd;
  std::string temporary;
  failure = pick_temporary(directory, temporary, [&](const std::string& physical, bool& free) -> Failure {
    HANDLE handle = open_below(physical, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    free = handle != INVALID_HANDLE_VALUE;
    if (!free) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) return {};
      return failure_of(GetLastError());
    }
    fd = descriptor_of(handle, _O_RDWR);
    if (!fd) {
      DeleteFileW(open_path(physical).c_str());
      return Failure::io_error;
    }
    return {};
  });
  if (failure) return false;
  made(os::join_path(directory, temporary));
  auto own = std::make_unique<WindowsFile>(name.drive, std::move(fd));
  own->directory_fd = descriptor_of(dir.release(), _O_RDONLY);
  own->writing = true;
  own->replacement = true;
  own->directory = directory;
  own->temporary = std::move(temporary);
  own->target = std::move(target);
  file = std::move(own);
  return true;
}

bool WindowsDirectoryDrive::mark_of(const DriveFile& any, FileMark& mark) {
  mark = FileMark{};
  const WindowsFile& file = own(any);
  if (!file.fd) return false;
  const HANDLE handle = handle_of(file.fd);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  FILE_BASIC_INFO basic{};
  const bool have_basic = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  mark.device = info.dwVolumeSerialNumber;
  mark.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  mark.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  mark.modify_ns = ns_of(info.ftLastWriteTime);
  mark.change_ns = have_basic ? ns_of(basic.ChangeTime) : mark.modify_ns;
  mark.settled = ns_of(now) - std::max(mark.change_ns, mark.modify_ns) >= SETTLED_NS;
  return true;
}


Failure WindowsDirectoryDrive::put_in_place(DriveFile& any) {
  WindowsFile& file = own(any);
  if (!file.directory_fd) return Failure::io_error;
  Failure failure;
  const HANDLE handle = handle_of(file.fd);
  if (!FlushFileBuffers(handle)) failure = failure_of(GetLastError());
  const std::string target = os::join_path(file.directory, file.target);
  // The replaced file's attributes (hidden, system, archive); a new file
  // keeps those it was made with.
  if (failure == Failure::none) {
    Handle existing(open_below(target, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    EntryStatus status;
    BY_HANDLE_FILE_INFORMATION info;
    if (!existing) {
      if (GetLastError() != ERROR_FILE_NOT_FOUND) failure = failure_of(GetLastError());
    } else if (!fill_status(existing.h, status) || !GetFileInformationByHandle(existing.h, &info)) {
      failure = Failure::io_error;
    } else if (status.kind != EntryKind::file) {
      failure = status.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
    } else if (read_only(status)) {
      failure = Failure::access_denied;
    } else {
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) failure = Failure::io_error;
    }
  }
  // A close that fails is a write that did not reach the disk.
  if (!file.fd.close() && failure == Failure::none) failure = Failure::disk_full;
  // The directory is checked again: nothing swapped in meanwhile leads the
  // move elsewhere.
  if (failure == Failure::none && !directory_in_place(target)) failure = failure_of(GetLastError());
  if (failure == Failure::none &&
      !move_file(open_path(os::join_path(file.directory, file.temporary)), open_path(target),
                 MOVEFILE_REPLACE_EXISTING))
    failure = failure_of(GetLastError());
  return failure;
}

bool WindowsDirectoryDrive::delete_entry(const Resolved& name, Failure& failure) {
  EntryStatus status;
  if (!stat_entry(name.entry, status) || status.kind == EntryKind::missing) {
    failure = Failure::file_not_found;
    return false;
  }
  if (status.kind == EntryKind::directory || (status.kind == EntryKind::file && read_only(status))) {
    failure = Failure::access_denied;
    return false;
  }
  if (!directory_in_place(name.entry) || !DeleteFileW(open_path(name.entry).c_str())) {
    failure = failure_of(GetLastError());
    return false;
  }
  forget_made(name.entry);
  release_temporary_name(name.entry);
  return true;
}

bool WindowsDirectoryDrive::make_directory(const Resolved& name, Failure& failure) {
  if (name.device != dos::Device::none) {
    failure = Failure::access_denied;
    return false;
  }
  if (!directory_in_place(name.physical) || !CreateDirectoryW(open_path(name.physical).c_str(), nullptr)) {
    failure = failure_of(GetLastError());
    return false;
  }
  return true;
}

bool WindowsDirectoryDrive::rename_entry(const Resolved& from, const Resolved& to, bool replace,
                                         Failure& failure) {
  if (from.drive != to.drive) {
    failure = Failure::access_denied;
    return false;
  }
  EntryStatus source;
  if (!stat_entry(from.entry, source) || source.kind == EntryKind::missing) {
    failure = Failure::file_not_found;
    return false;
  }
  if (source.kind == EntryKind::file && read_only(source)) {
    failure = Failure::access_denied;
    return false;
  }
  EntryStatus target;
  if (stat_entry(to.physical, target) && target.kind != EntryKind::missing) {
    if (!replace || target.kind != EntryKind::file || read_only(target)) {
      failure = Failure::access_denied;
      return false;
    }
  }
  if (!directory_in_place(from.entry) || !directory_in_place(to.physical) ||
      !move_file(open_path(from.entry), open_path(to.physical), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    failure = failure_of(GetLastError());
    return false;
  }
  // A name of the program's own stays its own under the new name.
  renamed(from.entry, to.physical);
  return true;
}

void WindowsDirectoryDrive::remove_leftover_temporaries(const std::string& physical) {
  Handle dir(open_below(physical, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  std::vector<std::string> names;
  if (!dir || !names_in(physical, names)) return;
  for (const std::string& name : names) {
    if (!dos::is_temporary_name(name)) continue;
    const std::string path = os::join_path(physical, name);
    if (live(path)) continue;
    EntryStatus status;
    if (stat_entry(path, status) && status.kind == EntryKind::file) DeleteFileW(open_path(path).c_str());
  }
}

Failure WindowsDirectoryDrive::temporary_free(const std::string& physical, bool& free) {
  EntryStatus status;
  free = false;
  if (!stat_entry(physical, status)) return failure_of(GetLastError());
  free = status.kind == EntryKind::missing;
  return {};
}

}  // namespace

namespace dos {

std::unique_ptr<Drive> make_directory_drive(DriveNumber number, const std::string& root) {
  const std::wstring path = win32::widen(root);
  // A relative root is taken from the working directory, once.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return nullptr;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  Handle handle(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  std::wstring final_path = final_path_of(handle.h);
  if (!GetFileInformationByHandle(handle.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      final_path.empty())
    return nullptr;
  while (final_path.size() > 3 && final_path.back() == L'\\') final_path.pop_back();
  if (final_path.size() == 3 && final_path.back() == L'\\') final_path.pop_back();  // "C:\" is "C:" below
  Descriptor fd = descriptor_of(handle.release(), _O_RDONLY);
  if (!fd) return nullptr;
  return std::make_unique<WindowsDirectoryDrive>(number, root, std::move(fd), std::move(final_path));
}

}  // namespace dos
