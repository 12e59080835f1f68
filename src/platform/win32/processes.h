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

// The program a command name stands for, looked for as the Windows shell
// looks for a command: a name with a directory or a drive in it only there
// (relative to directory), a bare name in directory first (unless the
// environment sets NoDefaultCurrentDirectoryInExePath) and then in each
// directory of path (';'-separated, quotes dropped). In each directory a
// name with an extension is looked for as it stands, one without with each
// of pathext's extensions in turn (empty pathext: .COM;.EXE;.BAT;.CMD),
// before the next directory. The full path of the file found, or empty.
std::wstring find_program(std::wstring_view name, std::wstring_view directory, std::wstring_view path,
                          std::wstring_view pathext);

// find_program with this process's PATH and PATHEXT.
std::wstring find_program(std::wstring_view name, std::wstring_view directory);

// Whether CreateProcessW starts the program itself: an .exe or .com, not a
// batch file or a script that needs another program to run it.
bool starts_directly(std::wstring_view program);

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
