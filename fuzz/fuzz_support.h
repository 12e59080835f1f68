// What the fuzz targets share: one test machine for the whole fuzzing
// process (making one per input would cost more than the input's run), every
// subsystem's state put back between inputs, and the drive emptied.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "install/install.h"
#include "install/tests/subsystems.h"
#include "platform/machine.h"
#include "platform/testing/test_machine.h"

namespace fuzz {

// The directory that holds the machine's drives, private to this process,
// so that a file created outside a drive's root is seen at once.
inline std::filesystem::path& private_temp() {
  static std::filesystem::path dir;
  return dir;
}

inline TestMachine*& m_holder() {
  static TestMachine* held = nullptr;
  return held;
}

inline TestMachine& machine() {
  static TestMachine* m = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qav-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("fuzz: mkdtemp");
      std::abort();
    }
    private_temp() = pattern;
    setenv("TMPDIR", pattern.c_str(), 1);
    auto* made = new TestMachine;
    made->drive('D');
    // The drives go away with the process: libFuzzer ends with exit().
    std::atexit([] {
      delete m_holder();
      std::error_code ec;
      std::filesystem::remove_all(private_temp(), ec);
    });
    m_holder() = made;
    return made;
  }();
  return *m;
}


// Removes everything below a drive's root (read-only files too).
inline void empty_drive(char letter) {
  namespace fs = std::filesystem;
  const fs::path root = machine().drive(letter);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(entry.path(), ec);
  }
}

// Aborts (a finding) when anything but the drive directories appeared in
// the private temporary directory: a name resolved outside its drive.
inline void expect_nothing_outside_drives() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(private_temp(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("qav-drive-", 0) != 0) {
      std::fprintf(stderr, "fuzz: file outside the drives: %s\n", entry.path().c_str());
      std::abort();
    }
  }
}

}  // namespace fuzz

#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)
