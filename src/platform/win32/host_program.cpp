// A host program as COMSPEC on Windows: it runs with "/c" and the line as its
// two arguments, in the host directory of the current DOS directory, in the
// installer's job (it ends with the installer).
#include <string>

#include "platform/dos/dos.h"
#include "platform/win32/processes.h"
#include "platform/win32/win_text.h"

int dos::run_host_program(const std::string& program, const char* line) {
  if (!dos::drive_mapped(current_drive())) return -1;
  std::wstring directory = win32::widen(dos::current_host_directory(current_drive()));
  for (wchar_t& c : directory)
    if (c == L'/') c = L'\\';
  const std::wstring path = win32::widen(program);
  const int status =
      win32::run_in_job(path, win32::command_line({path, L"/c", win32::widen(line)}), directory);
  return status;
}

std::atomic<pid_t> dos::command_group{0};

void dos::end_command_group(int) { win32::end_job_processes(130); }
