// The POSIX stand-ins of posix_compat.h.
#include "platform/win32/posix_compat.h"

#include <windows.h>

#include <cstring>

// Makes uniquely named directories by drawing names until one is free, and turns on appending by
// swapping the handle beneath an open descriptor, whose number callers keep.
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
      // The size counts the closing NUL, so the remainder runs from 0 to 35. The shift skips the
      // generator's low bits, which repeat soonest.
      path_template[i] = letters[(seed >> 16) % (sizeof letters - 1)];
    }
    if (CreateDirectoryA(path_template, nullptr)) return path_template;
    // Only a taken name is worth another draw.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  errno = EEXIST;
  return nullptr;
}

int fcntl(int fd, int command, int flags) {
  if (command == F_GETFL) return _O_RDWR;
  if (command != F_SETFL || (flags & _O_APPEND) == 0) return 0;
  HANDLE twin = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(fd)), GetCurrentProcess(),
                       &twin, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return -1;
  const int appending = _open_osfhandle(reinterpret_cast<intptr_t>(twin), _O_RDWR | _O_APPEND | _O_BINARY);
  // Until a descriptor owns the twin, it must be closed as a handle.
  if (appending < 0) {
    CloseHandle(twin);
    return -1;
  }
  // fd gets its own duplicate, so closing the temporary descriptor leaves it open.
  const int result = _dup2(appending, fd);
  _close(appending);
  return result;
}
