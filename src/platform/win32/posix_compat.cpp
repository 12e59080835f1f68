// The POSIX stand-ins of posix_compat.h.
#include "platform/win32/posix_compat.h"

#include <windows.h>

#include <cstring>

int fcntl(int fd, int command, int flags) {
  if (command == F_GETFL) return 0;
  if (command != F_SETFL || (flags & O_APPEND) == 0) return 0;
  // The C runtime keeps the append mode per descriptor from its opening: a
  // descriptor opened in that mode on the same file takes this one's number.
  HANDLE duplicate = nullptr;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(_get_osfhandle(fd)), process, &duplicate, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    errno = EBADF;
    return -1;
  }
  const int appending = _open_osfhandle(reinterpret_cast<intptr_t>(duplicate), _O_APPEND | _O_BINARY);
  if (appending < 0) {
    CloseHandle(duplicate);
    return -1;
  }
  const int result = _dup2(appending, fd);
  _close(appending);
  return result;
}

char* mkdtemp(char* path_template) {
  const size_t length = std::strlen(path_template);
  if (length < 6 || std::strcmp(path_template + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    for (size_t i = length - 6; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      path_template[i] = letters[(seed >> 16) % (sizeof letters - 1)];
    }
    if (CreateDirectoryA(path_template, nullptr)) return path_template;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  errno = EEXIST;
  return nullptr;
}
