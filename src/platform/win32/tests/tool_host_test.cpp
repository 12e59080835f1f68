// The mtools programs' host on Windows: the files that hand a program its
// data, and the image's opening (the mtools
// programs asked for, another holder refused, the read-only attribute).
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/native_files.h"
#include "platform/image/fat_image.h"
#include "platform/image/tool_host.h"
#include "platform/win32/win_text.h"

#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Rewinds first, so the result is the whole file wherever the position stood, and leaves the
// position at the end. A read error ends the loop just as the end of the file does, so a failure
// shows up as missing data.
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
    // Two bytes make no runnable program, so these serve only to be found by name.
    for (const char* tool : {"mcopy", "mren", "mdel", "mmd", "mattrib"})
      std::ofstream(dir_ / "tools" / (std::string(tool) + ".exe")) << "MZ";
    std::ofstream(dir_ / "disk.img", std::ios::binary) << std::string(1024, '\0');
    // The first call returns the length with the closing zero, the second without it, so the
    // second resize trims the string to the bare value.
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    path_.resize(size);
    path_.resize(GetEnvironmentVariableW(L"PATH", path_.data(), size));
    // PATH is replaced, not extended, so that mtools installed on the machine cannot stand in for
    // a file a test removes.
    SetEnvironmentVariableW(L"PATH", (dir_ / "tools").wstring().c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"PATH", path_.c_str());
    std::error_code ignored;
    // The read-only attribute a test may have set can block deletion, so it is cleared before the
    // directory goes.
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

// A 1.44 MB FAT12 floppy made byte by byte (Windows has no mkfs.fat): the
// boot sector, both tables with one file's chain of clusters 2 and 3, its
// root directory entry and its data, so that the FAT reader reads it through
// the Windows native-file calls (CreateFileW, ReadFile at offsets).
void make_floppy(const fs::path& path, const std::string& data) {
  std::string image(1474560, '\0');
  auto put16 = [&](size_t at, unsigned v) {
    image[at] = static_cast<char>(v & 0xFF);
    image[at + 1] = static_cast<char>(v >> 8);
  };
  image[0] = '\xEB';
  put16(11, 512);  // bytes a sector
  image[13] = 1;   // sectors a cluster
  put16(14, 1);    // reserved sectors
  image[16] = 2;   // tables
  put16(17, 224);  // root entries
  put16(19, 2880);
  image[21] = '\xF0';
  put16(22, 9);  // sectors a table
  put16(510, 0xAA55);
  for (size_t table : {512u, 512u + 9 * 512}) {
    // Entries 0 and 1 (the media), 2 -> 3, 3 the chain's end.
    const char entries[] = "\xF0\xFF\xFF\x03\xF0\xFF";
    image.replace(table, 6, entries, 6);
  }
  const size_t root = 19 * 512;
  image.replace(root, 11, "HELLO   TXT");
  image[root + 11] = 0x20;
  put16(root + 26, 2);
  put16(root + 28, static_cast<unsigned>(data.size()));
  image.replace(33 * 512, data.size(), data);  // cluster 2, and 3 after it
  std::ofstream(path, std::ios::binary) << image;
}

TEST_F(WindowsImageOpen, TheFatReaderReadsAnImageThroughTheNativeCalls) {
  std::string data;
  for (int i = 0; i < 700; ++i) data += static_cast<char>('a' + i % 26);
  const std::string image = win32::narrow((dir_ / "floppy.img").wstring());
  make_floppy(dir_ / "floppy.img", data);

  fat::ImageLayout layout;
  const fat::Fault fault = fat::read_layout({image, 0}, layout);
  EXPECT_FALSE(fault) << fault.detail;
  EXPECT_EQ(layout.offset, 0u);
  EXPECT_EQ(layout.type, fat::FatType::fat12);
  {
    os::Descriptor file;
    ASSERT_FALSE(os::open_read_only(image, file));
    fat::FatReader reader;
    const fat::Fault scanned = reader.scan(file, layout);
    ASSERT_FALSE(scanned) << scanned.detail;
    EXPECT_EQ(reader.damage(), "");
    ASSERT_EQ(reader.directories().size(), 1u);
    const std::vector<fat::Entry>& root = reader.directories().front().entries;
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root.front().name, "HELLO.TXT");
    std::string back;
    ASSERT_TRUE(reader.read(root.front(), back));
    EXPECT_EQ(back, data);
    // A read past the end is the end, not a failure.
    char byte = 0;
    size_t got = 1;
    EXPECT_FALSE(os::read_at(file, 1474560, &byte, 1, got));
    EXPECT_EQ(got, 0u);
  }

  // A missing image says so as the C runtime words it.
  const fat::Fault missing = fat::read_layout({image + ".none", 0}, layout);
  EXPECT_EQ(missing.failure, dos::Failure::path_not_found);
  EXPECT_EQ(missing.detail, "it cannot be read (No such file or directory)");
}

}  // namespace
