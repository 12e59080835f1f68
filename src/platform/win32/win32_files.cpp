/*
 * Decides whether a UTF-8 name component reaches the disk as written, and reads back the path
 * behind an open handle; the name check works on bytes alone and asks the system nothing.
 */
#include "platform/win32/win32_files.h"

#include <array>

#include <windows.h>

namespace win32 {

namespace {

// ASCII only and independent of the locale, so the bytes of multibyte UTF-8 characters pass
// unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

bool is_device_name(std::string_view base) {
  // Windows ignores spaces before the extension: "NUL .TXT" is NUL.
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  constexpr std::array<std::string_view, 7> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (std::string_view name : plain)
    if (iequal(base, name)) return true;
  if (base.size() < 4) return false;
  const std::string_view prefix = base.substr(0, 3);
  if (!iequal(prefix, "COM") && !iequal(prefix, "LPT")) return false;
  // "COM10" leaves "10", which matches neither test below, so it counts as an ordinary name.
  const std::string_view number = base.substr(3);
  // 1-9, and the superscript digits that Windows counts as numbers too.
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::wstring final_path(void* handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Wine says a buffer is too short with ERROR_MORE_DATA and no length.
    if (n == 0 && GetLastError() == ERROR_MORE_DATA && path.size() < 32768) {
      path.resize(path.size() * 2);
      continue;
    }
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // On a short buffer n counts the terminator, on success it does not: a 300-character path
    // returns 301, the buffer grows to 302, and the next call returns 300.
    path.resize(n + 1);
  }
}

bool name_is_plain(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  for (const char c : component) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail as control
    // characters without this cast.
    const auto code = static_cast<unsigned char>(c);
    if (code < 32) return false;
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  if (component.back() == '.' || component.back() == ' ') return false;
  // Cut at the first dot, so "nul.tar.gz" is tested as "nul"; with no dot, substr takes the whole
  // name.
  return !is_device_name(component.substr(0, component.find('.')));
}

}  // namespace win32
