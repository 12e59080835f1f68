// The mtools programs' host on Windows: mcopy.exe and the rest found on
// PATH (never in the working directory), started with CreateProcessW in the
// run's job object, with no console and no input (standard input is NUL),
// their output and error output through pipes, inheriting those handles
// alone. The data a program copies and
// its configuration pass through files in a directory of this run's own in
// the temporary directory, removed after the program. The image is locked
// with LockFileEx on a byte far past its end (Windows' locks are mandatory:
// a lock on its bytes would keep the programs out too). Another program
// writing the image is told by an open that denies write sharing, made
// before the image is opened here; once it is open here for writing,
// Windows cannot tell another writer from this run, so that look is not made
// again (the image's stamp still shows every change another program makes).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <utility>
#include <thread>

#include "platform/image/fat_image.h"
#include "platform/image/tool_host.h"
#include "platform/win32/processes.h"
#include "platform/win32/win_text.h"

namespace fat {

namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (*this) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
  void reset() {
    if (*this) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

HANDLE handle_of(const os::Descriptor& fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd.get())); }

std::string last_error_text() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text != nullptr ? win32::narrow(text) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

bool identity(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(file, &info) != 0;
}

// The file as its name shows it, opened for its attributes alone.
Handle open_attributes(const std::string& path) {
  return Handle(CreateFileW(win32::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

int64_t nanoseconds(LARGE_INTEGER time) { return time.QuadPart * 100; }

std::wstring temporary_directory() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return n == 0 || n > MAX_PATH ? std::wstring() : std::wstring(buffer, n);
}

bool write_all(HANDLE file, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    if (!WriteFile(file, data.data() + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

// A directory of this run's own for one program's files, removed with them.
class RunDirectory {
 public:
  bool make() {
    const std::wstring base = temporary_directory();
    if (base.empty()) return false;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring name = base + L"qav-mtools-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(counter++);
      if (CreateDirectoryW(name.c_str(), nullptr)) {
        path_ = std::move(name);
        return true;
      }
      if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
  }
  // A new file in it holding data; its path, empty when it cannot be written.
  std::wstring file(const wchar_t* name, std::string_view data) {
    std::wstring path = path_ + L"\\" + name;
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY,
                            nullptr));
    if (!file) return std::wstring();
    files_.push_back(path);
    if (!write_all(file.h, data)) return std::wstring();
    return path;
  }
  ~RunDirectory() {
    for (const std::wstring& f : files_) DeleteFileW(f.c_str());
    if (!path_.empty()) RemoveDirectoryW(path_.c_str());
  }

 private:
  std::wstring path_;
  std::vector<std::wstring> files_;
};

// The program's full path, looked for in PATH's directories alone.
std::wstring find_on_path(const std::string& program) {
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return std::wstring();
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  wchar_t found[MAX_PATH];
  const DWORD n = SearchPathW(path.c_str(), win32::widen(program).c_str(), L".exe", MAX_PATH, found, nullptr);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(found, n);
}

std::wstring variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::wstring();
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// The program's environment: the settings, its configuration, and of the
// user's only what Windows programs need to start (the system's directory,
// PATH for their libraries) and the time zone.
std::wstring environment(const std::wstring& config) {
  std::vector<std::wstring> entries;
  for (const char* setting : TOOL_SETTINGS) entries.push_back(win32::widen(setting));
  entries.push_back(L"HOME=NUL");
  entries.push_back(L"LC_ALL=C.UTF-8");
  entries.push_back(L"MTOOLSRC=" + config);
  for (const wchar_t* name : {L"SystemRoot", L"PATH", L"TZ"}) {
    const std::wstring value = variable(name);
    if (!value.empty()) entries.push_back(std::wstring(name) + L"=" + value);
  }
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

void read_all(HANDLE pipe, std::string& sink) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

// The program an image drive is running, for the way out on Ctrl-C or a
// closed window.
std::atomic<HANDLE> running_tool{nullptr};
// The program's name, for the line that says the run waits for it.
std::string running_name;

// Set when the change under way is over and the run's clean-up done: the
// ending handler, on a thread of its own, waits for it.
HANDLE change_settled() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

}  // namespace

bool LockedImage::touched() const { return true; }

LockedImage::Stamp LockedImage::stamp() const {
  const Handle file = open_attributes(path);
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!file || !identity(file.h, info) ||
      !GetFileInformationByHandleEx(file.h, FileBasicInfo, &basic, sizeof basic))
    return Stamp{};
  return Stamp{.device = info.dwVolumeSerialNumber,
               .inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
               .size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
               .modified_ns = nanoseconds(basic.LastWriteTime),
               .changed_ns = nanoseconds(basic.ChangeTime)};
}

bool LockedImage::is(const std::string& other) const {
  const Handle named = open_attributes(other);
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  return named && identity(named.h, a) && identity(handle_of(fd), b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Windows cannot tell another program's write access from this run's own
// once the image is open here: none are named.
std::vector<std::string> other_writers(const std::string&) { return {}; }

ImageLock lock_image(const std::string& path) {
  ImageLock lock;
  // Without the programs no image is used at all, rather than one whose
  // first change fails.
  for (const char* program : {"mcopy", "mren", "mdel", "mmd", "mattrib"})
    if (find_on_path(program).empty()) {
      lock.why = "disk images need the mtools programs (mcopy.exe, mdir.exe ...) on PATH; install "
              "mtools for Windows, or set the drive to a directory";
      return lock;
    }
  const std::wstring name = win32::widen(path);
  {
    // An open that shares reading alone fails while another program has the
    // file open for writing.
    const Handle look(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!look && GetLastError() == ERROR_SHARING_VIOLATION) {
      lock.why = "it is open for writing in another program (an emulator running?); end that program "
              "first";
      return lock;
    }
  }
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  Handle file(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file && GetLastError() == ERROR_ACCESS_DENIED) {
    file.h = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    lock.read_only = true;
  }
  if (!file) {
    lock.why = "it cannot be opened (" + last_error_text() + ")";
    return lock;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (identity(file.h, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) lock.read_only = true;
  // One byte far past the end: a lock there keeps another run out and
  // leaves the file's own bytes to the programs.
  OVERLAPPED past_end{};
  past_end.Offset = 0xFFFFFFFFu;
  past_end.OffsetHigh = 0x7FFFFFFFu;
  if (!LockFileEx(file.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &past_end)) {
    lock.why = "it is locked by another program (another run of the installer?); end that one "
            "first";
    return lock;
  }
  auto image = std::make_shared<LockedImage>();
  image->path = path;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.h),
                                 (lock.read_only ? _O_RDONLY : _O_RDWR) | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    lock.why = "it cannot be opened (no descriptor for it)";
    return lock;
  }
  file.release();
  image->fd.reset(fd);
  image->last = image->stamp();
  lock.image = std::move(image);
  return lock;
}

ToolOutput run_tool(const std::vector<std::string>& args, const std::string_view* data,
                    const os::Descriptor&) {
  ToolOutput output;
  const std::wstring program = find_on_path(args.front());
  if (program.empty()) {
    output.why = args.front() + ".exe is not on PATH; install mtools for Windows and put its directory "
                           "on PATH";
    return output;
  }
  RunDirectory files;
  if (!files.make()) {
    output.why = "no temporary directory for " + args.front() + " (" + last_error_text() + ")";
    return output;
  }
  const std::wstring config = files.file(L"mtoolsrc", TOOL_CONFIG);
  const std::wstring data_path = data != nullptr ? files.file(L"data", *data) : std::wstring();
  if (config.empty() || (data != nullptr && data_path.empty())) {
    output.why = "no room for the file (" + last_error_text() + ")";
    return output;
  }
  std::vector<std::wstring> argv;
  for (const std::string& a : args) argv.push_back(a == TOOL_DATA ? data_path : win32::widen(a));

  SECURITY_ATTRIBUTES inherited{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr,
                                .bInheritHandle = TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read.h, &out_write.h, &inherited, 0) ||
      !CreatePipe(&err_read.h, &err_write.h, &inherited, 0)) {
    output.why = args.front() + " cannot be started (" + last_error_text() + ")";
    return output;
  }
  SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  const Handle no_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                    OPEN_EXISTING, 0, nullptr));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = no_input.h;
  startup.StartupInfo.hStdOutput = out_write.h;
  startup.StartupInfo.hStdError = err_write.h;
  // The program inherits these three handles and no other.
  HANDLE inherit[] = {no_input.h, out_write.h, err_write.h};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list(list_size);
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &list_size) ||
      !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    output.why = args.front() + " cannot be started (" + last_error_text() + ")";
    return output;
  }
  PROCESS_INFORMATION process{};
  std::wstring line = win32::command_line(argv);
  std::wstring env = environment(config);
  const DWORD flags =
      CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  const bool started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                      nullptr, &startup.StartupInfo, &process);
  DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!started) {
    output.why = args.front() + " cannot be started (" + last_error_text() + ")";
    return output;
  }
  const Handle process_handle(process.hProcess);
  const Handle thread(process.hThread);
  // In the job before it runs, so that it ends with the installer.
  if (!win32::join_job(process.hProcess)) {
    TerminateProcess(process.hProcess, 1);
    output.why = args.front() + " cannot be started (no job object for it)";
    return output;
  }
  // Only the program holds the pipes' writing ends now: their end is its.
  out_write.reset();
  err_write.reset();
  running_name = args.front();
  change_settled();
  running_tool.store(process.hProcess);
  ResumeThread(process.hThread);

  std::thread errors([&] { read_all(err_read.h, output.err); });
  read_all(out_read.h, output.out);
  errors.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  running_tool.store(nullptr);
  DWORD status = 0;
  output.status = GetExitCodeProcess(process.hProcess, &status) ? static_cast<int>(status) : 255;
  output.started = true;
  return output;
}

// NTFS keeps a file's clusters unless it is made sparse, which no tool here
// does: a change never needs room on the host.
bool LockedImage::room_on_host(uint64_t) const { return true; }

bool defer_ending(int signal_number) {
  int none = 0;
  noted_signal.compare_exchange_strong(none, signal_number);
  return changes_under_way.load() != 0 || running_tool.load() != nullptr;
}

void say_ending_waits() {
  if (running_tool.load() == nullptr) return;
  const std::string line = "waiting for " + running_name +
                           " to finish its change of the image (a program ended in the middle of one "
                           "leaves the image damaged)\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// The ending handler runs on a thread of its own: it waits here until the
// change under way is over and the run's temporaries are gone, then ends the
// run. The program changing the image is never ended.
void end_running_tool() {
  if (!defer_ending(SIGTERM)) return;
  say_ending_waits();
  WaitForSingleObject(change_settled(), INFINITE);
}

void end_after_change() {
  SetEvent(change_settled());
  // The ending handler's thread ends the run.
  for (;;) Sleep(INFINITE);
}

int data_file(std::string_view data) {
  // A temporary file that goes with its last handle, kept in memory where
  // Windows can.
  const std::wstring base = temporary_directory();
  wchar_t name[MAX_PATH];
  if (base.empty() || GetTempFileNameW(base.c_str(), L"qav", 0, name) == 0) return -1;
  HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DeleteFileW(name);
    return -1;
  }
  if (!write_all(file, data) || SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    CloseHandle(file);
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) CloseHandle(file);
  return fd;
}

}  // namespace fat
