// Processes on Windows: command lines that split back into the arguments
// given, and programs run in the installer's job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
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
