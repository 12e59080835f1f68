// A test machine for the DOS side: drive C: in a temporary directory, no
// injected file fault, and short helpers for host files and listings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/testing/test_machine.h"

class DosTest : public ::testing::Test {
 protected:
  DosTest() { set_file_fault(FileOp::any, 0); }
  ~DosTest() override {
    set_file_fault(FileOp::any, 0);
    use_component_walk(false);
  }

  std::filesystem::path c() { return machine.drive('C'); }

  // The host names in a directory of drive C:, sorted.
  std::vector<std::string> listing(const std::string& relative = "") {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(c() / relative))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  void make_read_only(const std::string& relative) {
    std::error_code ec;
    std::filesystem::permissions(c() / relative, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::replace, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  std::string cwd() {
    char buffer[80];
    current_directory(buffer);
    return buffer;
  }

  // The whole content read through a text stream; "<null>" when it cannot be opened.
  std::string read_text(const char* name, const char* mode = "r") {
    Stream* s = open_stream(name, mode);
    if (s == nullptr) return "<null>";
    std::string out;
    char chunk[7];  // small, so reads cross the stream's buffer in odd steps
    size_t n;
    while ((n = read_bytes(s, chunk, sizeof chunk)) > 0) out.append(chunk, n);
    close_stream(s);
    return out;
  }

  TestMachine machine;
};
