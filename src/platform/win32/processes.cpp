#include "platform/win32/processes.h"

#include <windows.h>

#include <atomic>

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

}  // namespace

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
