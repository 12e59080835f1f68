// Holds a file open as another program would (an editor, a virus scanner),
// for the wine runs that check what the installer does with a file in use:
//
//   hold_file.exe PATH SHARING READY
//
// opens PATH for reading, sharing with other programs what SHARING says
// ("read-write": reading and writing but not deleting; "none": nothing),
// then makes the file READY (the sign that it holds PATH) and holds PATH
// until it is ended. Exit status 1 when PATH cannot be opened, 2 on wrong
// arguments.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 || (std::wcscmp(argv[2], L"read-write") != 0 && std::wcscmp(argv[2], L"none") != 0)) {
    std::fprintf(stderr, "usage: hold_file.exe PATH read-write|none READY\n");
    return 2;
  }
  const DWORD sharing = std::wcscmp(argv[2], L"none") == 0 ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  const HANDLE held = CreateFileW(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open the file (error %lu)\n", GetLastError());
    return 1;
  }
  const HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  Sleep(INFINITE);
  return 0;
}
