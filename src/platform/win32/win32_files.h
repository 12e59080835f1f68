// The pure parts of the Windows file routines, kept apart so that tests can
// check them as tables.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

// A component (UTF-8) that Windows takes as the name it is: not empty, not
// "." or "..", without the characters Windows keeps for itself (control
// characters, < > : " / \ | ? *; a colon would name a stream of a file),
// without the trailing dot or space that Windows drops, and not a device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, CLOCK$), with
// or without an extension, which Windows would open as its own device.
bool name_is_plain(std::string_view component);

// The final path of an open handle (a HANDLE) in its long form ("\\?\..."),
// of whatever length; empty on failure.
std::wstring final_path(void* handle);

}  // namespace win32
