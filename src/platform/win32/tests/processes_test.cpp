// Processes on Windows: command lines that split back into the arguments
// given, programs found by name as the Windows shell finds them, and
// programs run in the installer's job.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/startup/settings.h"
#include "platform/testing/test_machine.h"
#include "platform/win32/processes.h"
#include "platform/win32/win_text.h"

#include <windows.h>
#include <shellapi.h>

namespace {

// What CommandLineToArgvW makes of a command line: the split the C runtime
// of the started program does too.
std::vector<std::wstring> split(const std::wstring& line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(argv, argv + count);
  LocalFree(argv);
  return out;
}

TEST(CommandLines, EachArgumentSplitsBackAsItWas) {
  const std::vector<std::vector<std::wstring>> cases = {
      {L"C:\\QAV\\TOOL.EXE", L"/c", L"RUNQAV"},
      {L"C:\\Program Files\\Tool\\tool.exe", L"/c", L"COPY A.TXT B.TXT"},
      {L"prog", L"/c", L"ECHO \"quoted\" text"},
      {L"prog", L"/c", L"C:\\DIR\\"},
      {L"prog", L"/c", L"ends with \\\\\" quote"},
      {L"prog", L"/c", L"tab\there"},
  };
  for (const std::vector<std::wstring>& arguments : cases) {
    const std::wstring line = win32::command_line(arguments);
    EXPECT_EQ(split(line), arguments) << std::string(line.begin(), line.end());
  }
  EXPECT_EQ(win32::quote_argument(L"plain"), L"plain");
  EXPECT_EQ(win32::quote_argument(L""), L"\"\"");
}

// A scratch directory tree of empty files, removed at the end.
class ProgramSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = std::wstring(temp) + L"qav-search-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    made_.push_back(root_);
  }
  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (!DeleteFileW(it->c_str())) RemoveDirectoryW(it->c_str());
  }
  std::wstring path(std::wstring_view relative) const { return root_ + L"\\" + std::wstring(relative); }
  void directory(std::wstring_view relative) {
    ASSERT_TRUE(CreateDirectoryW(path(relative).c_str(), nullptr));
    made_.push_back(path(relative));
  }
  void file(std::wstring_view relative) {
    const HANDLE h = CreateFileW(path(relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    made_.push_back(path(relative));
  }

  std::wstring root_;
  std::vector<std::wstring> made_;
};

TEST_F(ProgramSearch, ANameIsFoundAsTheWindowsShellFindsIt) {
  for (const wchar_t* dir : {L"work", L"work\\sub", L"bin", L"tools dir", L"bin\\odd.exe"}) directory(dir);
  for (const wchar_t* name : {L"work\\tool.exe", L"bin\\tool.com", L"bin\\both.bat", L"tools dir\\both.exe",
                              L"tools dir\\later.exe", L"bin\\plain", L"work\\sub\\deep.exe", L"bin\\deep.exe",
                              L"tools dir\\odd.exe"})
    file(name);
  const std::wstring search_path = path(L"bin") + L";;\"" + path(L"tools dir") + L"\"";
  struct Case {
    const wchar_t* name;
    const wchar_t* found;  // below the scratch root; empty: nothing
  } cases[] = {
      {L"tool", L"work\\tool.exe"},          // the working directory before PATH
      {L"TOOL.EXE", L"work\\TOOL.EXE"},      // an extension given: the name as it stands
      {L"later", L"tools dir\\later.exe"},   // PATH in order, a quoted directory with a blank
      {L"both", L"bin\\both.bat"},           // every extension in a directory before the next
      {L"plain", L""},                       // no extension of PATHEXT fits
      {L"odd.exe", L"tools dir\\odd.exe"},   // a directory is no program
      {L"sub\\deep", L"work\\sub\\deep.exe"}, // a directory in the name: only there
      {L"sub\\tool", L""},
      {L"missing", L""},
      {L"", L""},
  };
  for (const Case& c : cases) {
    const std::wstring found = win32::find_program(c.name, path(L"work"), search_path, L".COM;.exe;.Bat");
    const std::wstring expected = *c.found ? path(c.found) : L"";
    EXPECT_TRUE(CompareStringOrdinal(found.c_str(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL)
        << win32::narrow(c.name) << " found " << win32::narrow(found) << ", not " << win32::narrow(expected);
  }
  // Without PATHEXT the shell's own list: .COM;.EXE;.BAT;.CMD.
  const std::wstring both = win32::find_program(L"both", path(L"work"), search_path, L"");
  EXPECT_TRUE(CompareStringOrdinal(both.c_str(), -1, path(L"bin\\both.bat").c_str(), -1, TRUE) == CSTR_EQUAL)
      << win32::narrow(both);
  EXPECT_TRUE(win32::starts_directly(L"C:\\x\\cmd.EXE"));
  EXPECT_TRUE(win32::starts_directly(L"C:\\x\\old.com"));
  EXPECT_FALSE(win32::starts_directly(path(L"bin\\both.bat")));
  EXPECT_FALSE(win32::starts_directly(L"C:\\x.exe\\script"));
}

TEST_F(ProgramSearch, QavComspecNamesAProgramOnPath) {
  // cmd and cmd.exe as the shell finds them: System32 is on wine's and
  // Windows' PATH; a batch file found is refused with its path.
  directory(L"work");
  file(L"work\\proc.bat");
  const std::wstring system_cmd = win32::system_command_processor();
  for (const char* setting : {"cmd", "cmd.exe", "proc", "proc.bat", "nothing-of-that-name"}) {
    ProgramSettings settings;
    std::string error;
    const auto lookup = [&](const char* name) -> const char* {
      return std::string_view(name) == "QAV_COMSPEC" ? setting : nullptr;
    };
    const bool read = read_program_settings(lookup, std::filesystem::path(path(L"work")), settings, error);
    const std::string_view name = setting;
    if (name.starts_with("cmd")) {
      ASSERT_TRUE(read) << setting << ": " << error;
      EXPECT_EQ(settings.dos.comspec, ComspecKind::host_program);
      const std::wstring found = win32::widen(settings.dos.comspec_program);
      EXPECT_TRUE(CompareStringOrdinal(found.c_str(), -1, system_cmd.c_str(), -1, TRUE) == CSTR_EQUAL)
          << setting << " is " << settings.dos.comspec_program;
    } else if (name.starts_with("proc")) {
      EXPECT_FALSE(read) << setting;
      EXPECT_NE(error.find("proc.bat, which Windows does not start by itself"), std::string::npos) << error;
    } else {
      EXPECT_FALSE(read) << setting;
      EXPECT_NE(error.find("is not an executable program"), std::string::npos) << error;
    }
  }
}

TEST(Processes, ACommandLineRunsThroughCmdAndGivesItsStatus) {
  EXPECT_EQ(win32::run_through_cmd("exit 7"), 7);
  EXPECT_EQ(win32::run_through_cmd("exit 0"), 0);
}

TEST(Processes, AProgramThatCannotStartGivesMinusOne) {
  EXPECT_EQ(win32::run_in_job(L"Z:\\no\\such\\program.exe", L"program.exe", L""), -1);
}

TEST(Processes, AComspecProgramRunsInTheCurrentDosDirectoryAndGivesItsStatus) {
  // cmd.exe as QAV_COMSPEC: "/c" and the line are its two arguments.
  TestMachine machine;
  machine.write_file('C', "QAV\\README.TXT", "x");
  machine.set_comspec(win32::narrow(win32::system_command_processor()));
  ASSERT_EQ(enter_directory("\\QAV"), 0);
  EXPECT_EQ(run_command("exit 5"), 5);
  EXPECT_EQ(run_command("echo made> MADE.TXT"), 0);
  EXPECT_EQ(machine.read_file('C', "QAV\\MADE.TXT"), "made\r\n");
}

}  // namespace
