// A host program as COMSPEC on Windows: it runs with "/c" and the line as its
// two arguments, in the host directory of the current DOS directory (the
// directory's own final path, checked beneath the drive's root), in the
// installer's job: it ends with the installer.
#include <string>

#include "platform/dos/dos.h"
#include "platform/image/fat_image.h"
#include "platform/win32/processes.h"
#include "platform/win32/win_text.h"

#include <io.h>
#include <windows.h>

int dos::run_host_program(const std::string& program, const char* line) {
  const dos::DriveNumber current(current_drive());
  dos::Drive* drive = dos::drive_of(current);
  if (drive == nullptr) return -1;
  const os::Descriptor dir = drive->open_host_directory(dos::current_physical_directory(current));
  if (!dir) return -1;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(dir.get()));
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, directory.data(), static_cast<DWORD>(directory.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return -1;
    if (n < directory.size()) {
      directory.resize(n);
      break;
    }
    directory.resize(n + 1);
  }
  const std::wstring path = win32::widen(program);
  return win32::run_in_job(path, win32::command_line({path, L"/c", win32::widen(line)}), directory);
}

std::atomic<pid_t> dos::command_group{0};

void dos::end_command_group(int) {
  fat::end_running_tool();
  win32::end_job_processes(130);
}
