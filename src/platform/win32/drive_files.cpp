// The file routines of a directory drive on Windows.
//
// Every name is opened as a UTF-16 path below the drive's root, in the
// "\\?\" form (no name is reinterpreted on the way), with
// FILE_FLAG_OPEN_REPARSE_POINT, so that a link or junction at the end is
// the link itself; and each handle's final path must be the root's final
// path followed by exactly the components asked for, so that a link or
// junction on the way (which Windows would follow) makes the routine fail
// instead of leading elsewhere. A reparse point is never followed: the
// resolver sees it as a link that cannot be read. DOS device names, and any
// character Windows keeps for itself, never reach CreateFileW: Windows
// would open its own NUL, CON, AUX ... or a stream of a file.
//
// A file with the read-only attribute is DOS read-only. Replacements are
// written beside the file, flushed, given the replaced file's attributes and
// moved over it in one step (MoveFileExW, MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). Descriptors are the C runtime's, in binary mode.
#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "platform/dos/dos.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win_text.h"

#include <windows.h>

namespace {

using dos::EntryKind;
using dos::EntryStatus;
using dos::Failure;

bool component_walk_only = false;

// Each drive's root: its final path (without the "\\?\" prefix) and the
// form the routines open ("\\?\" and the final path).
struct Root {
  std::wstring final_path;
  std::wstring open_path;
};
std::array<Root, 26>& roots() {
  static std::array<Root, 26> table;
  return table;
}

void split(const std::string& physical, std::string& directory, std::string& name) {
  const size_t slash = physical.find_last_of('/');
  if (slash == std::string::npos) {
    directory.clear();
    name = physical;
  } else {
    directory = physical.substr(0, slash);
    name = physical.substr(slash + 1);
  }
}

Failure failure_of(DWORD error) {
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
    case ERROR_NOT_A_REPARSE_POINT:
      return Failure::outside;
    default:
      return Failure::io_error;
  }
}

// errno for the callers that read it (as on POSIX) after a failed open.
void set_errno_of(DWORD error) {
  switch (failure_of(error)) {
    case Failure::path_not_found: errno = ENOENT; break;
    case Failure::access_denied: errno = EACCES; break;
    case Failure::disk_full: errno = ENOSPC; break;
    default: errno = EIO; break;
  }
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE out = h;
    h = INVALID_HANDLE_VALUE;
    return out;
  }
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

bool same_path(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// The path below the root, "\"-separated, for the final-path check and the
// open; false for a component Windows would not take as it stands.
bool below_root(const std::string& physical, std::wstring& relative) {
  relative.clear();
  size_t start = 0;
  while (start <= physical.size() && !physical.empty()) {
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

struct Opened {
  HANDLE handle = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info{};
};

// Opens physical below the drive's root; the handle's final path must be
// the one asked for. The last component is never followed if it is a
// reparse point.
HANDLE open_below(uint16_t drive, const std::string& physical, DWORD access, DWORD disposition,
                  DWORD flags = 0) {
  const Root& root = roots()[drive % 26];
  std::wstring relative;
  if (root.open_path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!below_root(physical, relative)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const std::wstring path = relative.empty() ? root.open_path : root.open_path + L"\\" + relative;
  Handle handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, disposition,
                            flags | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return INVALID_HANDLE_VALUE;
  const std::wstring expected = relative.empty() ? root.final_path : root.final_path + L"\\" + relative;
  if (!same_path(final_path_of(handle.h), expected)) {
    SetLastError(ERROR_CANT_RESOLVE_FILENAME);  // a link or junction on the way
    return INVALID_HANDLE_VALUE;
  }
  return handle.release();
}

std::wstring open_path_of(uint16_t drive, const std::string& physical) {
  std::wstring relative;
  below_root(physical, relative);
  const Root& root = roots()[drive % 26];
  return relative.empty() ? root.open_path : root.open_path + L"\\" + relative;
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
  const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  status.inode = static_cast<ino_t>(index ^ (index >> 16) ^ (index >> 32) ^ (index >> 48));
  status.modify_ns = ns_of(info.ftLastWriteTime);
  status.change_ns = have_basic ? ns_of(basic.ChangeTime) : status.modify_ns;
  const mode_t type = status.kind == EntryKind::directory ? S_IFDIR : S_IFREG;
  status.mode = static_cast<mode_t>(
      type | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666));
  status.links = info.nNumberOfLinks;
  return true;
}

bool read_only(const EntryStatus& status) { return (status.mode & S_IWUSR) == 0; }

int descriptor_of(HANDLE handle, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::set<std::string>& live_temporaries() {
  static std::set<std::string> names;
  return names;
}

std::string temporary_key(uint16_t drive, const std::string& physical) {
  return std::string(1, static_cast<char>('A' + drive)) + ":" + physical;
}

bool is_old_temporary_name(std::string_view name) {
  return name.size() == 12 && name.substr(0, 6) == "~COPY.";
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

// The names of a directory (not "." and ".."); false when it cannot be listed.
bool names_in(uint16_t drive, const std::string& physical, std::vector<std::string>& names) {
  names.clear();
  const std::wstring pattern = open_path_of(drive, physical) + L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    names.push_back(win32::narrow(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

// Checks that the directory of physical is where it should be; its last name.
bool directory_in_place(uint16_t drive, const std::string& physical, std::string& name) {
  std::string directory;
  split(physical, directory, name);
  if (name.empty() || !win32::name_is_plain(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  Handle dir(open_below(drive, directory, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!dir) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(dir.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

}  // namespace

namespace dos {

using fat::Volume;

void use_component_walk(bool on) { component_walk_only = on; }

int open_drive_root(const std::string& root, std::string& real_root) {
  real_root = root;
  std::wstring path = win32::widen(root);
  // A relative root is taken from the working directory, once.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return -1;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  HANDLE handle = CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  const std::wstring final_path = final_path_of(handle);
  if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      final_path.empty()) {
    CloseHandle(handle);
    return -1;
  }
  const int fd = descriptor_of(handle, _O_RDONLY);
  if (fd < 0) return -1;
  // The drive is known by its descriptor's number until configure_dos maps
  // it; the root is filed under each drive letter whose setting names it.
  Root entry{final_path, final_path.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + final_path.substr(2)
                                                            : L"\\\\?\\" + final_path};
  while (!entry.final_path.empty() && entry.final_path.back() == L'\\') {
    entry.final_path.pop_back();
    entry.open_path.pop_back();
  }
  const DosConfig& settings = config();
  for (size_t drive = 0; drive < 26; ++drive) {
    std::string setting = settings.drive_roots[drive];
    while (setting.size() > 1 && setting.back() == '/') setting.pop_back();
    if (setting == root) roots()[drive] = entry;
    else if (setting.empty()) roots()[drive] = Root{};
  }
  real_root = win32::narrow(entry.final_path);
  return fd;
}

int open_beneath(uint16_t drive, const std::string& physical, int flags, mode_t) {
  HANDLE handle = open_below(drive, physical, GENERIC_READ, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    set_errno_of(GetLastError());
    return -1;
  }
  return descriptor_of(handle, flags & (_O_RDONLY | _O_RDWR | _O_WRONLY));
}

bool stat_entry(uint16_t drive, const std::string& physical, EntryStatus& status) {
  if (Volume* image = drive_image(drive)) return image::stat_entry(*image, drive, physical, status);
  status = EntryStatus{};
  if (roots()[drive % 26].open_path.empty()) return false;
  Handle handle(open_below(drive, physical, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!handle) {
    const DWORD error = GetLastError();
    // Missing is an answer; other errors are not. A name Windows keeps for
    // itself names nothing a DOS program could have made.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
  }
  return fill_status(handle.h, status);
}

bool list_directory(uint16_t drive, const std::string& physical, std::vector<std::string>& names,
                    EntryStatus& status, bool& local) {
  if (Volume* image = drive_image(drive)) {
    local = false;
    return image::list_directory(*image, drive, physical, names, status);
  }
  names.clear();
  // File indexes do not fit the status's inode: a listing serves only the
  // operation that read it.
  local = false;
  Handle dir(open_below(drive, physical, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!dir || !fill_status(dir.h, status) || status.kind != EntryKind::directory) return false;
  return names_in(drive, physical, names);
}

bool read_link(uint16_t, const std::string&, std::string&) {
  return false;  // a reparse point is never followed
}

bool open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) {
  if (Volume* image = drive_image(name.drive)) return image::open_for_reading(*image, name, file, failure);
  file = OpenFile{};
  file.drive = name.drive;
  if (fault_hits(FileOp::open)) {
    failure = Failure::access_denied;
    return false;
  }
  Handle handle(open_below(name.drive, name.physical, GENERIC_READ, OPEN_EXISTING));
  if (!handle) {
    failure = failure_of(GetLastError());
    return false;
  }
  EntryStatus status;
  if (!fill_status(handle.h, status) || status.kind != EntryKind::file) {
    failure = status.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
    return false;
  }
  file.fd = descriptor_of(handle.release(), _O_RDONLY);
  if (file.fd < 0) {
    failure = Failure::io_error;
    return false;
  }
  return true;
}

bool open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file, Failure& failure) {
  if (Volume* image = drive_image(name.drive))
    return image::open_for_writing(*image, name, how, file, failure);
  file = OpenFile{};
  file.drive = name.drive;
  if (fault_hits(FileOp::open)) {
    failure = Failure::access_denied;
    return false;
  }
  // A read-only file refuses the write access itself; checked again below.
  Handle handle(open_below(name.drive, name.physical, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
  if (!handle && GetLastError() == ERROR_FILE_NOT_FOUND && how != WriteOpen::existing)
    handle.h = open_below(name.drive, name.physical, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (!handle) {
    failure = failure_of(GetLastError());
    return false;
  }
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
  file.fd = descriptor_of(handle.release(), _O_RDWR | (how == WriteOpen::append ? _O_APPEND : 0));
  if (file.fd < 0) {
    failure = Failure::io_error;
    return false;
  }
  file.writing = true;
  return true;
}

bool begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) {
  if (Volume* image = drive_image(name.drive)) return image::begin_replacement(*image, name, file, failure);
  file = OpenFile{};
  file.drive = name.drive;
  std::string directory;
  std::string target;
  split(name.physical, directory, target);
  if (target.empty() || !win32::name_is_plain(target)) {
    failure = target.empty() ? Failure::not_a_file : Failure::bad_name;
    return false;
  }
  EntryStatus now;
  if (name.exists && stat_entry(name.drive, name.physical, now)) {
    if (now.kind != EntryKind::missing && now.kind != EntryKind::file) {
      failure = now.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
      return false;
    }
    if (now.kind == EntryKind::file && read_only(now)) {
      failure = Failure::access_denied;
      return false;
    }
  }
  remove_leftover_temporaries(name.drive, directory);
  if (fault_hits(FileOp::open)) {
    failure = Failure::access_denied;
    return false;
  }
  Handle dir(open_below(name.drive, directory, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!dir) {
    failure = failure_of(GetLastError());
    return false;
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = next_temporary_host_name();
    const std::string key = temporary_key(name.drive, joined(directory, candidate));
    if (live_temporaries().count(key) != 0) continue;
    HANDLE handle = open_below(name.drive, joined(directory, candidate), GENERIC_READ | GENERIC_WRITE,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      failure = failure_of(GetLastError());
      return false;
    }
    file.fd = descriptor_of(handle, _O_RDWR);
    if (file.fd < 0) {
      DeleteFileW(open_path_of(name.drive, joined(directory, candidate)).c_str());
      failure = Failure::io_error;
      return false;
    }
    live_temporaries().insert(key);
    file.directory_fd = descriptor_of(dir.release(), _O_RDONLY);
    file.writing = true;
    file.directory = directory;
    file.temporary = std::move(candidate);
    file.target = std::move(target);
    return true;
  }
  failure = Failure::access_denied;
  return false;
}

namespace {

void forget_temporary(const OpenFile& file) {
  live_temporaries().erase(temporary_key(file.drive, joined(file.directory, file.temporary)));
}

void remove_temporary(OpenFile& file) {
  DeleteFileW(open_path_of(file.drive, joined(file.directory, file.temporary)).c_str());
  forget_temporary(file);
  file.temporary.clear();
}

void close_directory(OpenFile& file) {
  if (file.directory_fd >= 0) _close(file.directory_fd);
  file.directory_fd = -1;
}

}  // namespace

bool mark_of(const OpenFile& file, FileMark& mark) {
  mark = FileMark{};
  if (drive_image(file.drive) != nullptr || file.fd < 0) return false;
  // NTFS stamps changes with the system clock's tick (up to 16 ms); a change
  // made later than a few of its ticks after the last one cannot carry the
  // same time.
  constexpr int64_t kSettledNs = 50'000'000;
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
  mark.settled = ns_of(now) - std::max(mark.change_ns, mark.modify_ns) >= kSettledNs;
  return true;
}

void note_written(OpenFile& file, size_t bytes) {
  // Windows writes back on its own; the flush before the move waits for it.
  if (!file.temporary.empty()) file.written += bytes;
}

bool commit_replacement(OpenFile& file, Failure& failure) {
  if (Volume* image = drive_image(file.drive)) return image::commit_replacement(*image, file, failure);
  failure = Failure::none;
  if (file.temporary.empty() || file.directory_fd < 0) {
    failure = Failure::io_error;
    close_file(file);
    return false;
  }
  const HANDLE handle = handle_of(file.fd);
  if (!FlushFileBuffers(handle)) failure = failure_of(GetLastError());
  const std::string target = joined(file.directory, file.target);
  // The replaced file's attributes (hidden, system, archive); a new file
  // keeps those it was made with.
  if (failure == Failure::none) {
    EntryStatus status;
    Handle existing(open_below(file.drive, target, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    if (existing) {
      BY_HANDLE_FILE_INFORMATION info;
      if (!fill_status(existing.h, status) || !GetFileInformationByHandle(existing.h, &info)) {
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
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      failure = failure_of(GetLastError());
    }
  }
  bool close_failed = fault_hits(FileOp::close);
  if (_close(file.fd) != 0) close_failed = true;
  file.fd = -1;
  if (failure == Failure::none && close_failed) failure = Failure::disk_full;
  if (failure == Failure::none && fault_hits(FileOp::rename)) failure = Failure::access_denied;
  std::string leaf;
  // The directory is checked again: nothing swapped in meanwhile leads the
  // move elsewhere.
  if (failure == Failure::none && !directory_in_place(file.drive, target, leaf))
    failure = failure_of(GetLastError());
  if (failure == Failure::none &&
      !MoveFileExW(open_path_of(file.drive, joined(file.directory, file.temporary)).c_str(),
                   open_path_of(file.drive, target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    failure = failure_of(GetLastError());
  if (failure != Failure::none) {
    remove_temporary(file);
    close_directory(file);
    return false;
  }
  forget_temporary(file);
  file.temporary.clear();
  close_directory(file);
  return true;
}

bool close_file(OpenFile& file) {
  if (Volume* image = drive_image(file.drive)) return image::close_file(*image, file);
  bool ok = true;
  if (file.fd >= 0) {
    if (file.writing && fault_hits(FileOp::close)) ok = false;
    if (_close(file.fd) != 0) ok = false;
    file.fd = -1;
  }
  if (!file.temporary.empty()) {
    remove_temporary(file);
    ok = false;
  }
  close_directory(file);
  return ok;
}

bool delete_entry(const Resolved& name, Failure& failure) {
  if (Volume* image = drive_image(name.drive)) return image::delete_entry(*image, name, failure);
  EntryStatus status;
  if (!stat_entry(name.drive, name.entry, status) || status.kind == EntryKind::missing) {
    failure = Failure::file_not_found;
    return false;
  }
  if (status.kind == EntryKind::directory || (status.kind == EntryKind::file && read_only(status))) {
    failure = Failure::access_denied;
    return false;
  }
  if (fault_hits(FileOp::remove)) {
    failure = Failure::access_denied;
    return false;
  }
  std::string leaf;
  if (!directory_in_place(name.drive, name.entry, leaf) ||
      !DeleteFileW(open_path_of(name.drive, name.entry).c_str())) {
    failure = failure_of(GetLastError());
    return false;
  }
  release_temporary_name(name.drive, name.entry);
  return true;
}

bool make_directory(const Resolved& name, Failure& failure) {
  if (Volume* image = drive_image(name.drive)) return image::make_directory(*image, name, failure);
  if (name.device != Device::none) {
    failure = Failure::access_denied;
    return false;
  }
  std::string leaf;
  if (!directory_in_place(name.drive, name.physical, leaf) ||
      !CreateDirectoryW(open_path_of(name.drive, name.physical).c_str(), nullptr)) {
    failure = failure_of(GetLastError());
    return false;
  }
  return true;
}

bool rename_entry(const Resolved& from, const Resolved& to, bool replace, Failure& failure) {
  if (Volume* image = drive_image(from.drive)) return image::rename_entry(*image, from, to, replace, failure);
  if (from.drive != to.drive) {
    failure = Failure::access_denied;
    return false;
  }
  EntryStatus source;
  if (!stat_entry(from.drive, from.entry, source) || source.kind == EntryKind::missing) {
    failure = Failure::file_not_found;
    return false;
  }
  if (source.kind == EntryKind::file && read_only(source)) {
    failure = Failure::access_denied;
    return false;
  }
  EntryStatus target;
  if (stat_entry(to.drive, to.physical, target) && target.kind != EntryKind::missing) {
    if (!replace || target.kind != EntryKind::file || read_only(target)) {
      failure = Failure::access_denied;
      return false;
    }
  }
  if (fault_hits(FileOp::rename)) {
    failure = Failure::access_denied;
    return false;
  }
  std::string from_leaf;
  std::string to_leaf;
  if (!directory_in_place(from.drive, from.entry, from_leaf) ||
      !directory_in_place(to.drive, to.physical, to_leaf) ||
      !MoveFileExW(open_path_of(from.drive, from.entry).c_str(), open_path_of(to.drive, to.physical).c_str(),
                   (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH)) {
    failure = failure_of(GetLastError());
    return false;
  }
  if (live_temporaries().erase(temporary_key(from.drive, from.entry)) != 0)
    live_temporaries().insert(temporary_key(to.drive, to.physical));
  return true;
}

std::string next_temporary_host_name() {
  static unsigned number = static_cast<unsigned>(GetCurrentProcessId()) * 7919u;
  char name[16];
  std::snprintf(name, sizeof name, "~QAV%04u.TMP", number++ % 10000);
  return name;
}

Resolved temporary_beside(const Resolved& beside, const std::string& name, const std::string& physical) {
  Resolved temporary;
  temporary.drive = beside.drive;
  temporary.components.assign(beside.components.begin(), beside.components.end() - 1);
  temporary.components.push_back(name);
  temporary.step_physical.assign(beside.step_physical.begin(), beside.step_physical.end() - 1);
  temporary.step_physical.push_back(physical);
  temporary.physical = physical;
  temporary.entry = physical;
  return temporary;
}

bool is_temporary_name(std::string_view name) {
  if (name.size() != 12 || name.substr(0, 4) != "~QAV" || name.substr(8) != ".TMP") return false;
  for (char c : name.substr(4, 4))
    if (c < '0' || c > '9') return false;
  return true;
}

void remove_leftover_temporaries(uint16_t drive, const std::string& physical) {
  if (Volume* image = drive_image(drive)) return image::remove_leftover_temporaries(*image, drive, physical);
  Handle dir(open_below(drive, physical, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  std::vector<std::string> names;
  if (!dir || !names_in(drive, physical, names)) return;
  for (const std::string& name : names) {
    if (!is_temporary_name(name) && !is_old_temporary_name(name)) continue;
    const std::string path = joined(physical, name);
    if (live_temporaries().count(temporary_key(drive, path)) != 0) continue;
    EntryStatus status;
    if (stat_entry(drive, path, status) && status.kind == EntryKind::file)
      DeleteFileW(open_path_of(drive, path).c_str());
  }
}

bool new_temporary_name(const Resolved& beside, Resolved& temporary, Failure& failure) {
  if (Volume* image = drive_image(beside.drive)) return image::new_temporary_name(*image, beside, temporary, failure);
  temporary = Resolved{};
  const size_t n = beside.components.size();
  if (n == 0) {
    failure = Failure::bad_name;
    return false;
  }
  const std::string directory = n >= 2 ? beside.step_physical[n - 2] : std::string();
  remove_leftover_temporaries(beside.drive, directory);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string name = next_temporary_host_name();
    const std::string physical = joined(directory, name);
    const std::string key = temporary_key(beside.drive, physical);
    if (live_temporaries().count(key) != 0) continue;
    EntryStatus status;
    if (!stat_entry(beside.drive, physical, status)) {
      failure = failure_of(GetLastError());
      return false;
    }
    if (status.kind != EntryKind::missing) continue;
    live_temporaries().insert(key);
    temporary = temporary_beside(beside, name, physical);
    return true;
  }
  failure = Failure::access_denied;
  return false;
}

void release_temporary_name(uint16_t drive, const std::string& physical) {
  image::release_temporary_name(drive, physical);
  live_temporaries().erase(temporary_key(drive, physical));
}

}  // namespace dos
