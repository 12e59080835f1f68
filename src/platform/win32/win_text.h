// UTF-8 (the platform's host names and settings) to UTF-16 (the Windows
// calls) and back.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

// Invalid UTF-8 becomes U+FFFD, which names no file the program made.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace win32
