// The mtools programs' host on Windows: the files that hand a program its
// data, and the image's opening (the mtools
// programs asked for, another holder refused, the read-only attribute).
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/image/fat_image.h"
#include "platform/image/tool_host.h"
#include "platform/win32/win_text.h"

#include <windows.h>

namespace {

namespace fs = std::filesystem;

std::string contents(int fd) {
  std::string out;
  char buffer[256];
  _lseeki64(fd, 0, SEEK_SET);
  for (int n; (n = _read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(WindowsImageFiles, AProgramsDataFileHoldsTheBytesFromItsStart) {
  const std::string data("line\r\n\x1a\0end", 11);
  os::Descriptor file(fat::data_file(data));
  ASSERT_TRUE(file);
  EXPECT_EQ(contents(file.get()), data);  // bytes unchanged, from the start
  os::Descriptor empty(fat::data_file({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(contents(empty.get()), "");
}

class WindowsImageOpen : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qav-tool-host-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_ / "tools");
    for (const char* tool : {"mcopy", "mren", "mdel", "mmd", "mattrib"})
      std::ofstream(dir_ / "tools" / (std::string(tool) + ".exe")) << "MZ";
    std::ofstream(dir_ / "disk.img", std::ios::binary) << std::string(1024, '\0');
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    path_.resize(size);
    path_.resize(GetEnvironmentVariableW(L"PATH", path_.data(), size));
    SetEnvironmentVariableW(L"PATH", (dir_ / "tools").wstring().c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"PATH", path_.c_str());
    std::error_code ignored;
    fs::permissions(dir_ / "disk.img", fs::perms::owner_write, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string image() const { return win32::narrow((dir_ / "disk.img").wstring()); }
  fs::path dir_;
  std::wstring path_;
};

TEST_F(WindowsImageOpen, AnImageIsLockedForTheRunAndASecondHolderRefused) {
  const fat::ImageLock lock = fat::lock_image(image());
  const std::shared_ptr<fat::LockedImage>& held = lock.image;
  ASSERT_TRUE(held) << lock.why;
  EXPECT_FALSE(lock.read_only);
  EXPECT_TRUE(held->is(image()));
  EXPECT_FALSE(held->stamp() == fat::LockedImage::Stamp{});
  // Another run (here a second opening) meets the first's write access.
  const fat::ImageLock second = fat::lock_image(image());
  EXPECT_FALSE(second.image);
  EXPECT_NE(second.why.find("open for writing in another program"), std::string::npos) << second.why;
}

TEST_F(WindowsImageOpen, TheReadOnlyAttributeMakesAReadOnlyImage) {
  fs::permissions(dir_ / "disk.img", fs::perms::owner_write, fs::perm_options::remove);
  const fat::ImageLock lock = fat::lock_image(image());
  ASSERT_TRUE(lock.image) << lock.why;
  EXPECT_TRUE(lock.read_only);
}

TEST_F(WindowsImageOpen, WithoutTheMtoolsProgramsOnPathNoImageIsOpened) {
  fs::remove(dir_ / "tools" / "mren.exe");
  const fat::ImageLock lock = fat::lock_image(image());
  EXPECT_FALSE(lock.image);
  EXPECT_NE(lock.why.find("mtools programs (mcopy.exe"), std::string::npos) << lock.why;
  EXPECT_NE(lock.why.find("on PATH"), std::string::npos) << lock.why;
}

}  // namespace
