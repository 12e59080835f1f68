// The settings on Windows: host paths in the environment are UTF-8, also
// outside ASCII, and a drive set to such a path is a drive the DOS side
// writes into.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/startup/settings.h"
#include "platform/testing/test_machine.h"
#include "platform/win32/win_text.h"

#include <windows.h>

namespace {

namespace fs = std::filesystem;

TEST(WindowsSettings, ADrivePathOutsideAsciiIsADrive) {
  TestMachine machine;
  // A directory named "José", made through the wide calls.
  const std::wstring root = machine.drive('D').wstring() + L"\\Jos\u00e9";
  ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
  const std::string setting = win32::narrow(root);
  ProgramSettings settings;
  std::string error;
  const auto lookup = [&](const char* name) -> const char* {
    return std::string_view(name) == "QAV_DRIVE_C" ? setting.c_str() : nullptr;
  };
  ASSERT_TRUE(read_program_settings(lookup, machine.drive('D'), settings, error)) << error;
  configure_dos(settings.dos);
  Stream* s = open_stream("C:\\NEW.TXT", "w+t");
  ASSERT_NE(s, nullptr);
  write_bytes(s, "made\n", 5);
  ASSERT_TRUE(close_stream(s));
  const HANDLE file = CreateFileW((root + L"\\NEW.TXT").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char bytes[16] = {};
  DWORD read = 0;
  ReadFile(file, bytes, sizeof bytes, &read, nullptr);
  CloseHandle(file);
  EXPECT_EQ(std::string(bytes, read), "made\r\n");
  DeleteFileW((root + L"\\NEW.TXT").c_str());
  RemoveDirectoryW(root.c_str());
}

}  // namespace
