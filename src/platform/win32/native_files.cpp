// The native-file seam on Windows.
//
// Every name is opened as a UTF-16 path below the drive's root, in the
// "\\?\" form (no name is reinterpreted on the way), with
// FILE_FLAG_OPEN_REPARSE_POINT, so that a link or junction at the end is
// the link itself; and each handle's final path must be the root's final
// path followed by exactly the components asked for, so that a link or
// junction on the way (which Windows would follow) makes the call fail
// instead of leading elsewhere: what openat2 with RESOLVE_BENEATH gives on
// Linux. A reparse point is never followed: the drive sees it as a link
// that cannot be read. DOS device names, and any character Windows keeps
// for itself, never reach CreateFileW: Windows would open its own NUL, CON,
// AUX ... or a stream of a file. The calls that take a path (moves,
// deletions, new directories, listings) check first that the directory
// holding the name is where it should be.
//
// A file with the read-only attribute is DOS read-only. A replacement is
// given what Windows keeps of the file it replaces (its attributes, creation
// time, access list and named streams: see take_metadata) and moved over it
// in one step (MoveFileExW, MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). ReplaceFileW would merge the same, but not in one
// step: where it fails to move the new file in, the old one may be gone
// already (ERROR_UNABLE_TO_MOVE_REPLACEMENT), and wine's moves the old file
// away and deletes it before moving the new one in.
//
// A file another program holds open without sharing what is asked (an
// editor, or a virus scanner or indexer looking at it for a moment) is
// in_use. Opens, moves and deletions refused so are tried again for a few
// seconds before that failure stands.
// Descriptors are the C runtime's, in binary mode; their bytes move by the
// runtime's own calls, which keep its appending mode.
#include "platform/host/native_files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/win32/win32_files.h"
#include "platform/win32/win_text.h"

#include <windows.h>

#include <aclapi.h>

namespace os {

namespace {

using dos::EntryKind;
using dos::EntryStatus;
using dos::Failure;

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
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Failure::in_use;
    case ERROR_ACCESS_DENIED:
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
  const std::wstring path = win32::final_path(handle);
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

// Whether error says that another program holds the file open without
// sharing what the call asked.
bool held_elsewhere(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// How long a call refused for a file held elsewhere is tried again. A virus
// scanner or an indexer lets go of a file within a moment; an editor that
// holds it does not, and the call then fails.
constexpr ULONGLONG HELD_PATIENCE_MS = 3000;

// Makes attempt (a call on the name physical below the root, that sets the
// last error when it returns false) until it succeeds, fails otherwise than
// for a file held elsewhere, or the patience has run out; the last error is
// the last attempt's. A name whose wait ran out once is tried once after
// that (root.held): the step that meets it again ends sooner.
template <typename Attempt>
bool patiently(const Root& root, const std::string& physical, Attempt attempt) {
  const ULONGLONG start = GetTickCount64();
  const bool waited_before = root.held.count(physical) != 0;
  DWORD pause = 10;
  for (;;) {
    if (attempt()) {
      if (waited_before) root.held.erase(physical);
      return true;
    }
    const DWORD error = GetLastError();
    const bool held = held_elsewhere(error);
    if (!held || waited_before || GetTickCount64() - start >= HELD_PATIENCE_MS) {
      if (held) root.held.insert(physical);
      SetLastError(error);
      return false;
    }
    Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 200);
  }
}

// Whether another program holds the file at path open without sharing its
// deletion: what a move over it or of it needs.
bool held_against_moves(const std::wstring& path) {
  const HANDLE probe = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return false;
  }
  return held_elsewhere(GetLastError());
}

// A move in one step. Windows refuses to move a file over one that another
// program holds open with a plain access error: a file found held so is
// said to be (and waited for, as any file held elsewhere). Another access
// error may pass too (a file whose deletion is pending): the move is tried
// a few times before it stands.
bool move_file(const Root& root, const std::string& physical, const std::wstring& from, const std::wstring& to,
               DWORD flags) {
  int denied = 0;
  return patiently(root, physical, [&] {
    for (;;) {
      if (MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return true;
      if (GetLastError() != ERROR_ACCESS_DENIED) return false;
      if (held_against_moves(from) || ((flags & MOVEFILE_REPLACE_EXISTING) != 0 && held_against_moves(to))) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
      }
      if (++denied > 4) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      Sleep(20);
    }
  });
}

// A descriptor of the C runtime's on the handle, which it then owns.
Descriptor descriptor_of(HANDLE handle, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) CloseHandle(handle);
  return Descriptor(fd);
}

HANDLE handle_of(const Descriptor& fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd.get())); }

// The C runtime's errno of a descriptor call, as a failure; a range another
// program has locked (EACCES from ERROR_LOCK_VIOLATION) is in_use.
Failure failure_of_errno(int error) {
  const auto windows_error = static_cast<DWORD>(_doserrno);
  if (error == EACCES && held_elsewhere(windows_error)) return {Failure::in_use, static_cast<int>(windows_error)};
  switch (error) {
    case ENOSPC:
      return {Failure::disk_full, error};
    case EACCES:
    case EPERM:
    case EROFS:
      return {Failure::access_denied, error};
    default:
      return {Failure::io_error, error};
  }
}

std::wstring open_path_of(const Root& root) {
  const std::wstring final_path = win32::widen(root.canonical);
  return final_path.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + final_path.substr(2) : L"\\\\?\\" + final_path;
}

// Opens physical below the root; the handle's final path must be the one
// asked for. The last component is never followed if it is a reparse
// point. INVALID_HANDLE_VALUE with the last error set.
HANDLE open_handle(const Root& root, const std::string& physical, DWORD access, DWORD disposition,
                   DWORD flags = 0) {
  std::wstring relative;
  if (!below_root(physical, relative)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const std::wstring path = open_path_of(root) + L"\\" + relative;
  Handle handle(INVALID_HANDLE_VALUE);
  const auto attempt = [&] {
    handle.h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, flags | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return static_cast<bool>(handle);
  };
  // Only an open for the data waits for a file held elsewhere: one for the
  // attributes is refused so only by a file Windows itself holds for good
  // (its paging file).
  if ((access & ~(FILE_READ_ATTRIBUTES | READ_CONTROL)) != 0) patiently(root, physical, attempt);
  else attempt();
  if (!handle) return INVALID_HANDLE_VALUE;
  const std::wstring final_path = win32::widen(root.canonical);
  const std::wstring expected = relative.empty() ? final_path : final_path + L"\\" + relative;
  if (!same_path(final_path_of(handle.h), expected)) {
    SetLastError(ERROR_CANT_RESOLVE_FILENAME);  // a link or junction on the way
    return INVALID_HANDLE_VALUE;
  }
  return handle.release();
}

// The "\\?\" path of physical, for the calls that take a path once its
// directory has been checked.
std::wstring open_path(const Root& root, const std::string& physical) {
  std::wstring relative;
  below_root(physical, relative);
  return relative.empty() ? open_path_of(root) : open_path_of(root) + L"\\" + relative;
}

// Checks that the directory holding physical is where it should be.
bool directory_in_place(const Root& root, const std::string& physical) {
  std::string directory;
  std::string name;
  split_path(physical, directory, name);
  if (name.empty() || !win32::name_is_plain(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  Handle dir(open_handle(root, directory, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!dir) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(dir.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

Failure last_failure() { return failure_of(GetLastError()); }

}  // namespace

bool open_root(const std::string& configured, Root& root) {
  const std::wstring path = win32::widen(configured);
  // A relative root is taken from the working directory, once.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // Opened in the long form, so that a root deeper than MAX_PATH opens too.
  if (full.rfind(L"\\\\?\\", 0) != 0)
    full = full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  Handle handle(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return false;
  BY_HANDLE_FILE_INFORMATION info;
  std::wstring final_path = final_path_of(handle.h);
  if (!GetFileInformationByHandle(handle.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      final_path.empty())
    return false;
  while (final_path.size() > 3 && final_path.back() == L'\\') final_path.pop_back();
  if (final_path.size() == 3 && final_path.back() == L'\\') final_path.pop_back();  // "C:\" is "C:" below
  Descriptor fd = descriptor_of(handle.release(), _O_RDONLY);
  if (!fd) return false;
  root.path = configured;
  root.canonical = win32::narrow(final_path);
  root.fd = std::move(fd);
  return true;
}

Failure open_below(const Root& root, const std::string& physical, Open how, Descriptor& out) {
  out.reset();
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = 0;
  int mode = _O_RDWR;
  switch (how) {
    case Open::read:
      access = GENERIC_READ;
      mode = _O_RDONLY;
      break;
    // A read-only file refuses the write access itself.
    case Open::write:
      break;
    case Open::append:
      mode |= _O_APPEND;
      break;
    case Open::create:
      disposition = CREATE_NEW;
      break;
    case Open::create_append:
      disposition = CREATE_NEW;
      mode |= _O_APPEND;
      break;
    case Open::temporary:
      disposition = CREATE_NEW;
      flags = FILE_ATTRIBUTE_NORMAL;
      break;
    case Open::directory:
    case Open::listing:
      access = FILE_READ_ATTRIBUTES;
      mode = _O_RDONLY;
      break;
  }
  HANDLE handle = open_handle(root, physical, access, disposition, flags);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  out = descriptor_of(handle, mode);
  if (!out) {
    if (how == Open::temporary) DeleteFileW(open_path(root, physical).c_str());
    return Failure::io_error;
  }
  return {};
}

void opened(const Descriptor&, Open) {}

Failure status_of(const Descriptor& entry, EntryStatus& status, uint64_t* size) {
  status = EntryStatus{};
  const HANDLE handle = handle_of(entry);
  if (!fill_status(handle, status)) return Failure::io_error;
  if (size != nullptr) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handle, &length)) return Failure::io_error;
    *size = static_cast<uint64_t>(length.QuadPart);
  }
  return {};
}

Failure status_at(const Root& root, const std::string& physical, EntryStatus& status) {
  status = EntryStatus{};
  Handle handle(open_handle(root, physical, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!handle) {
    const DWORD error = GetLastError();
    // Missing is an answer; other errors are not. A name Windows keeps for
    // itself names nothing a DOS program could have made.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) return {};
    return failure_of(error);
  }
  return fill_status(handle.h, status) ? Failure() : Failure(Failure::io_error);
}

// Windows lists a directory by its path: no descriptor is needed.
Failure open_for_listing(const Descriptor&, Descriptor& listing) {
  listing.reset();
  return {};
}

Failure list(const Root& root, const std::string& physical, Descriptor, std::vector<std::string>& names) {
  names.clear();
  const std::wstring pattern = open_path(root, physical) + L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? Failure() : last_failure();
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    names.push_back(win32::narrow(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return {};
}

// File indexes do not fit the status's inode: a listing serves only the
// operation that read it.
bool local_filesystem(const Descriptor&) { return false; }

bool read_link(const Root&, const std::string&, std::string&) { return false; }  // never followed

bool plain_name(std::string_view component) { return win32::name_is_plain(component); }

bool missing(const Failure& failure) { return failure.host_code == ERROR_FILE_NOT_FOUND; }

bool already_exists(const Failure& failure) {
  return failure.host_code == ERROR_FILE_EXISTS || failure.host_code == ERROR_ALREADY_EXISTS;
}

Failure truncate(const Descriptor& file) { return SetEndOfFile(handle_of(file)) ? Failure() : last_failure(); }

Failure read(const Descriptor& file, void* buffer, size_t count, size_t& got) {
  got = 0;
  _doserrno = 0;
  const int n = _read(file.get(), buffer, static_cast<unsigned>(std::min<size_t>(count, 1u << 30)));
  if (n < 0) return failure_of_errno(errno);
  got = static_cast<size_t>(n);
  return {};
}

Failure write(const Descriptor& file, const void* buffer, size_t count, size_t& put) {
  put = 0;
  _doserrno = 0;
  const int n = _write(file.get(), buffer, static_cast<unsigned>(std::min<size_t>(count, 1u << 30)));
  if (n < 0) return failure_of_errno(errno);
  if (n == 0 && count > 0) return Failure::disk_full;
  put = static_cast<size_t>(n);
  return {};
}

Failure seek(const Descriptor& file, int64_t offset, dos::SeekFrom from) {
  const int whence = from == dos::SeekFrom::start ? SEEK_SET : from == dos::SeekFrom::here ? SEEK_CUR : SEEK_END;
  return _lseeki64(file.get(), offset, whence) < 0 ? failure_of_errno(errno) : Failure();
}

Failure flush(const Descriptor& file) { return FlushFileBuffers(handle_of(file)) ? Failure() : last_failure(); }

// No copying inside the kernel: the caller moves the bytes through a buffer.
Failure copy_range(const Descriptor&, const Descriptor&, size_t, size_t& moved) {
  moved = 0;
  return Failure::unsupported;
}

Failure close(Descriptor& file) { return file.close() ? Failure() : failure_of_errno(errno); }

// Windows writes back on its own; the flush before the move waits for it.
void start_write_back(const Descriptor&, uint64_t, uint64_t) {}

bool mark(const Descriptor& file, FileMark& mark) {
  mark = FileMark{};
  if (!file) return false;
  const HANDLE handle = handle_of(file);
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

// The names of the named data streams of the file open as file ("NAME" of
// ":NAME:$DATA"; the unnamed one is the file's own data).
std::vector<std::wstring> named_streams(HANDLE file) {
  std::vector<std::wstring> names;
  std::vector<LONGLONG> buffer(512);  // aligned as FILE_STREAM_INFO needs
  while (!GetFileInformationByHandleEx(file, FileStreamInfo, buffer.data(),
                                       static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
    if (GetLastError() != ERROR_MORE_DATA || buffer.size() >= (1u << 20)) return names;  // none, or too many
    buffer.resize(buffer.size() * 2);
  }
  const auto* bytes = reinterpret_cast<const BYTE*>(buffer.data());
  for (;;) {
    const auto* entry = reinterpret_cast<const FILE_STREAM_INFO*>(bytes);
    const std::wstring_view name(entry->StreamName, entry->StreamNameLength / sizeof(WCHAR));
    constexpr std::wstring_view data_suffix = L":$DATA";
    if (name.size() > data_suffix.size() + 1 && name.front() == L':' &&
        name.substr(name.size() - data_suffix.size()) == data_suffix)
      names.emplace_back(name.substr(1, name.size() - data_suffix.size() - 1));
    if (entry->NextEntryOffset == 0) return names;
    bytes += entry->NextEntryOffset;
  }
}

// Copies the stream name of the file at from to the file at to, unless
// that one has a stream of the name already; a copy that fails midway is
// removed.
void copy_stream(const std::wstring& from, const std::wstring& to, const std::wstring& name) {
  Handle in(CreateFileW((from + L":" + name).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!in) return;
  const std::wstring out_path = to + L":" + name;
  Handle out(CreateFileW(out_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!out) return;
  std::vector<char> chunk(64 * 1024);
  DWORD got = 0;
  bool copied = true;
  while ((copied = ReadFile(in.h, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) != 0) && got > 0) {
    DWORD put = 0;
    if (!WriteFile(out.h, chunk.data(), got, &put, nullptr) || put != got) {
      copied = false;
      break;
    }
  }
  if (copied) return;
  CloseHandle(out.release());
  DeleteFileW(out_path.c_str());
}

// Whether this program may still move (or delete) the file at path.
bool may_move(const std::wstring& path) {
  Handle probe(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return static_cast<bool>(probe);
}

// The DACL of a security descriptor with what keeps it: whether it is
// protected from what its directory passes on.
SECURITY_INFORMATION dacl_information(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  return DACL_SECURITY_INFORMATION |
         ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
}

// Gives the new file open as file (at path) the owner and group of the file
// open as from where Windows lets this user give them (the same owner, or
// the privilege to restore files), and its access list, unless that list
// would keep this program from moving the new file in place (then the
// old file could not be replaced either, and the new one must still be
// removable).
void take_security(HANDLE from, HANDLE file, const std::wstring& path) {
  PSECURITY_DESCRIPTOR theirs = nullptr;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  if (GetSecurityInfo(from, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                      DACL_SECURITY_INFORMATION, &owner, &group, &dacl, nullptr, &theirs) != ERROR_SUCCESS)
    return;
  // Opened before the owner changes: as the owner, this user may write the
  // access list whatever it says.
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  Handle writable(ReOpenFile(file, READ_CONTROL | WRITE_DAC, share, 0));
  if (Handle owning(ReOpenFile(file, WRITE_OWNER, share, 0)); owning)
    SetSecurityInfo(owning.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, owner, group,
                    nullptr, nullptr);
  PSECURITY_DESCRIPTOR ours = nullptr;
  PACL own_dacl = nullptr;
  if (writable && GetSecurityInfo(writable.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &own_dacl,
                                  nullptr, &ours) == ERROR_SUCCESS) {
    if (SetSecurityInfo(writable.h, SE_FILE_OBJECT, dacl_information(theirs), nullptr, nullptr, dacl, nullptr) ==
            ERROR_SUCCESS &&
        !may_move(path))
      SetSecurityInfo(writable.h, SE_FILE_OBJECT, dacl_information(ours), nullptr, nullptr, own_dacl, nullptr);
    LocalFree(ours);
  }
  LocalFree(theirs);
}

// Gives the new file what Windows keeps of a file it replaces: its
// attributes (hidden, system, archive, not content-indexed) and creation
// time, and, where the file system has them, its access list (owner and
// group where Windows lets them be given: see take_security) and named
// streams. A new name keeps what it was made with. The attributes must take;
// the rest is kept where it can be, as ReplaceFileW does when told to pass
// over what it cannot merge.
Failure take_metadata(const Root& root, const Descriptor&, const std::string& target, const Descriptor& file) {
  Handle existing(open_handle(root, target, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING));
  // A file whose access list this user may not read keeps the rest.
  if (!existing && GetLastError() == ERROR_ACCESS_DENIED)
    existing.h = open_handle(root, target, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  EntryStatus status;
  BY_HANDLE_FILE_INFORMATION info;
  if (!existing) return GetLastError() == ERROR_FILE_NOT_FOUND ? Failure() : last_failure();
  if (!fill_status(existing.h, status) || !GetFileInformationByHandle(existing.h, &info)) return Failure::io_error;
  if (status.kind != EntryKind::file) return status.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
  if (read_only(status)) return Failure::access_denied;
  FILE_BASIC_INFO basic{};
  basic.CreationTime.LowPart = info.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(info.ftCreationTime.dwHighDateTime);
  basic.FileAttributes = info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  const HANDLE own = handle_of(file);
  if (!SetFileInformationByHandle(own, FileBasicInfo, &basic, sizeof basic)) return Failure::io_error;
  DWORD volume = 0;
  if (!GetVolumeInformationByHandleW(existing.h, nullptr, 0, nullptr, nullptr, &volume, nullptr, 0)) return {};
  const std::wstring own_path = win32::final_path(own);
  if (own_path.empty()) return {};
  if (volume & FILE_NAMED_STREAMS) {
    const std::wstring target_path = open_path(root, target);
    for (const std::wstring& name : named_streams(existing.h)) copy_stream(target_path, own_path, name);
  }
  if (volume & FILE_PERSISTENT_ACLS) take_security(existing.h, own, own_path);
  return {};
}

Failure rename(const Root& root, const Descriptor&, const std::string& from, const Descriptor&, const std::string& to,
               bool replace) {
  if (!directory_in_place(root, from) || !directory_in_place(root, to) ||
      !move_file(root, to, open_path(root, from), open_path(root, to), replace ? MOVEFILE_REPLACE_EXISTING : 0))
    return last_failure();
  return {};
}

Failure remove(const Root& root, const Descriptor&, const std::string& physical) {
  const std::wstring path = open_path(root, physical);
  if (!directory_in_place(root, physical) || !patiently(root, physical, [&] { return DeleteFileW(path.c_str()) != 0; }))
    return last_failure();
  return {};
}

Failure make_directory(const Root& root, const Descriptor&, const std::string& physical) {
  if (!directory_in_place(root, physical) || !CreateDirectoryW(open_path(root, physical).c_str(), nullptr))
    return last_failure();
  return {};
}

uint64_t free_bytes(const Root& root) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW((open_path_of(root) + L"\\").c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

std::string host_path(const Root& root, const std::string& physical) {
  std::string path = root.path;
  if (physical.empty()) return path;
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
  for (const char c : physical) path += c == '/' ? '\\' : c;
  return path;
}

int64_t realtime_ns() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return ns_of(now);
}

int64_t monotonic_ns() {
  LARGE_INTEGER count{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<int64_t>(static_cast<double>(count.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart));
}

}  // namespace os

// ---------------------------------------------------------------------------
// A host file named by its own path (a disk image), read at offsets by
// ReadFile with the offset in an OVERLAPPED record: no read relies on the
// file's position.

#include <cstring>

namespace os {

namespace {

// The C runtime's errno for the error a call met, as the runtime maps it,
// so that a message says it in the runtime's words.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EINVAL;
  }
}

}  // namespace

Failure open_read_only(const std::string& path, Descriptor& out) {
  out.reset();
  const HANDLE handle = CreateFileW(win32::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  out = descriptor_of(handle, _O_RDONLY);
  return out ? Failure() : Failure(Failure::io_error);
}

Failure read_at(const Descriptor& file, uint64_t offset, void* buffer, size_t count, size_t& got) {
  got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!ReadFile(handle_of(file), buffer, static_cast<DWORD>(std::min<size_t>(count, 1u << 30)), &n, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? Failure() : last_failure();
  got = n;
  return {};
}

std::string describe(const Failure& failure) {
  return std::strerror(errno_of(static_cast<DWORD>(failure.host_code)));
}

}  // namespace os
