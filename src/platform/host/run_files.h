// The files a run made that must not outlive it when it is ended by a
// signal: its temporaries, and the files it created by opening a new name
// for writing. An ending signal's handler removes them (remove_now is
// async-signal-safe); each is removed only while its name still holds the
// very file the run made, so a file put in its place since (a replacement
// renamed over it) stays.
#pragma once

#include <sys/types.h>

#include <array>
#include <csignal>
#include <string_view>

namespace os {

class RunFiles {
 public:
  static constexpr int CAPACITY = 64;
  // Registers name in the directory open as directory (the registry keeps a
  // descriptor of its own on it): the file there now, by device and inode.
  // The slot, or -1 when none is free or the file cannot be seen.
  int add(int directory, std::string_view name);
  // The file of a slot is the run's no longer (kept, renamed, deleted).
  void forget(int slot);
  // Removes the file of a slot if it is still there, and forgets it.
  void remove(int slot);
  // Removes every registered file still there; async-signal-safe (fstatat,
  // unlinkat), for the ending signals' handlers.
  void remove_now();
  // Forgets every slot without removing anything (a fresh machine).
  void reset();

 private:
  struct Slot {
    volatile sig_atomic_t used = 0;  // set last when filled, cleared first when forgotten
    int directory = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char name[256] = {};
  };
  std::array<Slot, CAPACITY> slots_{};
};

// The one registry of the process: a signal handler can reach nothing else.
RunFiles& run_files();

}  // namespace os
