// Included first in every source of the platform's Windows build: the few
// POSIX names that the platform's shared sources use and that the MinGW-w64
// C runtime lacks or spells otherwise. Descriptors are the C runtime's own
// (io.h), always opened in binary mode, so that bytes pass unchanged.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

using nlink_t = unsigned int;

// The ending signals' numbers, for the lines that name them: a closed
// console window ends the run as a hang-up does.
#ifndef SIGHUP
#define SIGHUP 1
#endif

// A descriptor the C runtime opens is never inherited by a child and never
// translates line ends.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif

inline struct tm* localtime_r(const time_t* time, struct tm* result) {
  return localtime_s(result, time) == 0 ? result : nullptr;
}

// Reads at an offset; the descriptor's position moves (nothing here shares
// one between threads).
inline ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _read(fd, buffer, static_cast<unsigned>(count));
}

// A path of std::filesystem is wide on Windows. Only whether the file is
// there can be asked: Windows has no execute permission to check.
inline int access(const wchar_t* path, int) { return _waccess(path, F_OK); }

// Permissions on Windows are the read-only attribute alone, which is what
// the owner-write bit stands for: without it the file is read-only.
inline int chmod(const wchar_t* path, mode_t mode) {
  return _wchmod(path, (mode & S_IWUSR) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}

// A new directory of a unique name from a template ending in XXXXXX.
char* mkdtemp(char* path_template);

// Of fcntl, the status flags alone, and of those O_APPEND alone: setting it
// gives the descriptor a twin of its handle opened for appending (the C
// runtime then writes each time at the end).
#ifndef F_GETFL
#define F_GETFL 3
#define F_SETFL 4
#endif
int fcntl(int fd, int command, int flags = 0);
