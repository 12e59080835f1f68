// The POSIX stand-ins of posix_compat.h.
#include "platform/win32/posix_compat.h"

#include <windows.h>

#include <cstring>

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
