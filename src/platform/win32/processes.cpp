#include "platform/win32/processes.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/win32/win_text.h"

namespace win32 {

namespace {

// The job of the run: made at the first start, closed only by the end of
// the process, which ends what is left in it.
HANDLE job() {
  static const HANDLE handle = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return made;
  }();
  return handle;
}

std::atomic<bool> job_running{false};

std::wstring environment_value(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

bool environment_has(const wchar_t* name) {
  return GetEnvironmentVariableW(name, nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// The ';'-separated parts of a list such as PATH, each without its quotes;
// empty parts dropped.
std::vector<std::wstring> list_parts(std::wstring_view list) {
  std::vector<std::wstring> parts;
  std::wstring part;
  bool quoted = false;
  const auto flush = [&] {
    if (!part.empty()) parts.push_back(part);
    part.clear();
  };
  for (const wchar_t c : list) {
    if (c == L'"') quoted = !quoted;
    else if (c == L';' && !quoted) flush();
    else part += c;
  }
  flush();
  return parts;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring joined(std::wstring_view directory, std::wstring_view name) {
  std::wstring out(directory);
  if (!out.empty() && !is_separator(out.back()) && out.back() != L':') out += L'\\';
  out += name;
  return out;
}

// The full form of a path (relative to directory where it is relative), or
// empty.
std::wstring full_path(std::wstring_view path, std::wstring_view directory) {
  const bool absolute = (path.size() >= 2 && path[1] == L':') || (!path.empty() && is_separator(path[0]));
  const std::wstring whole = absolute || directory.empty() ? std::wstring(path) : joined(directory, path);
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(whole.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);
  }
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// The extension of a name's last component (".exe"), or empty.
std::wstring_view extension(std::wstring_view name) {
  const size_t start = name.find_last_of(L"\\/:");
  const std::wstring_view last = start == std::wstring_view::npos ? name : name.substr(start + 1);
  const size_t dot = last.rfind(L'.');
  return dot == std::wstring_view::npos || dot == 0 ? std::wstring_view() : last.substr(dot);
}

}  // namespace

std::wstring find_program(std::wstring_view name, std::wstring_view directory, std::wstring_view path,
                          std::wstring_view pathext) {
  if (name.empty()) return {};
  std::vector<std::wstring> places;
  if (name.find_first_of(L"\\/:") != std::wstring_view::npos) {
    places.emplace_back();  // the name says where
  } else {
    if (!environment_has(L"NoDefaultCurrentDirectoryInExePath")) places.emplace_back(directory);
    for (std::wstring& part : list_parts(path)) places.push_back(std::move(part));
  }
  std::vector<std::wstring> extensions = list_parts(pathext.empty() ? L".COM;.EXE;.BAT;.CMD" : pathext);
  const bool has_extension = !extension(name).empty();
  for (const std::wstring& place : places) {
    const std::wstring base = place.empty() ? full_path(name, directory) : full_path(joined(place, name), directory);
    if (base.empty()) continue;
    if (has_extension) {
      if (is_file(base)) return base;
      continue;
    }
    for (const std::wstring& ext : extensions)
      if (const std::wstring candidate = base + ext; is_file(candidate)) return candidate;
  }
  return {};
}

std::wstring find_program(std::wstring_view name, std::wstring_view directory) {
  return find_program(name, directory, environment_value(L"PATH"), environment_value(L"PATHEXT"));
}

bool starts_directly(std::wstring_view program) {
  const std::wstring_view ext = extension(program);
  return equal_ignoring_case(ext, L".exe") || equal_ignoring_case(ext, L".com");
}

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    if (!line.empty()) line += L' ';
    line += quote_argument(argument);
  }
  return line;
}

int run_in_job(const std::wstring& program, const std::wstring& line, const std::wstring& directory) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring writable = line;
  if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      directory.empty() ? nullptr : directory.c_str(), &startup, &process))
    return -1;
  // In the job before it runs a single instruction, so that nothing it
  // starts escapes it.
  const HANDLE run_job = job();
  if (run_job == nullptr || !AssignProcessToJobObject(run_job, process.hProcess)) {
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return -1;
  }
  job_running = true;
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  const bool known = GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  job_running = false;
  return known ? static_cast<int>(status) : -1;
}

bool join_job(void* process) {
  const HANDLE run_job = job();
  if (run_job == nullptr || !AssignProcessToJobObject(run_job, process)) return false;
  job_running = true;
  return true;
}

std::wstring system_command_processor() {
  wchar_t directory[MAX_PATH];
  const UINT n = GetSystemDirectoryW(directory, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(directory, n) + L"\\cmd.exe";
}

int run_through_cmd(std::string_view command) {
  const std::wstring cmd = system_command_processor();
  // /s: cmd takes what lies between the outer quotes as the command, as it
  // stands; /d: no AutoRun commands of the registry first.
  const std::wstring line = quote_argument(cmd) + L" /d /s /c \"" + widen(command) + L"\"";
  return run_in_job(cmd, line, L"");
}

void end_job_processes(unsigned exit_code) {
  if (job_running) TerminateJobObject(job(), exit_code);
}

}  // namespace win32
