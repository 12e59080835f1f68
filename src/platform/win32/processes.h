// Processes on Windows: a program started with CreateProcessW inside a job
// object that ends with the installer, so that nothing it starts outlives
// the run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace win32 {

// One argument quoted the way the C runtime (and CommandLineToArgvW) splits
// a command line again: as it stands when it has no blank or quote, else in
// quotes with the backslashes before a quote doubled.
std::wstring quote_argument(std::wstring_view argument);

// The command line of a program and its arguments, each quoted.
std::wstring command_line(const std::vector<std::wstring>& arguments);

// Runs the program (a full path) with that command line in directory (empty:
// the installer's), in the installer's console; waits for it. Its exit
// status, or -1 when it could not be started.
int run_in_job(const std::wstring& program, const std::wstring& line, const std::wstring& directory);

// The command processor of Windows (System32\cmd.exe; never one found on
// PATH or in the working directory).
std::wstring system_command_processor();

// Runs a command line through cmd.exe /c; its exit status, or -1.
int run_through_cmd(std::string_view command);

// Puts a process started suspended into the job; false when it cannot be.
bool join_job(void* process);

// Ends whatever runs in the job (from Ctrl-C and window-close handlers).
void end_job_processes(unsigned exit_code);

}  // namespace win32
