// What the console of the process says of itself, for the wine runs to
// check what the installer left behind or found: its output code page,
// whether it has a window, and the mouse buttons it reports.
//
//   console_probe.exe     ->  code page 437, window no, mouse buttons 2
#include <windows.h>

#include <cstdio>

int main() {
  DWORD buttons = 0;
  if (!GetNumberOfConsoleMouseButtons(&buttons)) buttons = 0;
  std::printf("code page %u, window %s, mouse buttons %lu\n", GetConsoleOutputCP(),
              GetConsoleWindow() != nullptr ? "yes" : "no", static_cast<unsigned long>(buttons));
  return 0;
}
