// FAT disk images made at test time with mkfs.fat, looked into with mtools
// and checked with fsck.fat, independently of the program's own image code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace image_test {

namespace fs = std::filesystem;

inline bool have_program(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// mkfs.fat, fsck.fat and mtools.
inline bool have_image_tools() {
  static const bool present = have_program("mkfs.fat") && have_program("fsck.fat") &&
                              have_program("mdir") && have_program("mcopy");
  return present;
}

#define SKIP_WITHOUT_IMAGE_TOOLS()                                          \
  do {                                                                      \
    if (!image_test::have_image_tools())                                    \
      GTEST_SKIP() << "mkfs.fat, fsck.fat or mtools missing (dosfstools, mtools)"; \
  } while (0)

// The output of a shell command line (test set-up only; the paths quoted
// are the test's own temporary ones); status in *status when given.
inline std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

inline std::string quoted(const fs::path& path) {
  std::string text(1, '\'');
  text += path.string();
  text += '\'';
  return text;
}

// mtools on the image (with an offset for a partition), as a user would run them.
inline std::string mtools(const std::string& tool, const fs::path& image, uint64_t offset,
                          const std::string& args, int* status = nullptr) {
  std::string target = image.string();
  if (offset != 0) target += "@@" + std::to_string(offset);
  return shell("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 " + tool + " -i '" + target + "' " + args +
                   " </dev/null",
               status);
}

inline std::string read_host(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_host(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Writes one 16-byte entry of the MBR partition table (index 0-3) at sector
// table_sector, and the boot signature.
inline void write_partition_entry(const fs::path& image, uint64_t table_sector, int index,
                                  uint8_t type, uint32_t first, uint32_t sectors,
                                  uint8_t status = 0x00) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t entry[16] = {status, 1, 1, 0, type, 0xFE, 0xFF, 0xFF};
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<uint8_t>(first >> (8 * i));
    entry[12 + i] = static_cast<uint8_t>(sectors >> (8 * i));
  }
  f.seekp(static_cast<std::streamoff>(table_sector * 512 + 0x1BE + 16 * index));
  f.write(reinterpret_cast<const char*>(entry), 16);
  f.seekp(static_cast<std::streamoff>(table_sector * 512 + 510));
  f.write("\x55\xAA", 2);
}

// A 1.44 MB floppy: FAT12, no partition table.
inline void make_floppy(const fs::path& image) {
  fs::remove(image);
  int status = 0;
  const std::string out = shell("mkfs.fat -C -F 12 -n QAVFLOPPY " + quoted(image) + " 1440", &status);
  ASSERT_EQ(status, 0) << out;
}

// A hard disk of megabytes with one primary partition (entry index, type)
// from sector 63 to the end, formatted with FAT of fat_bits.
inline void make_hard_disk(const fs::path& image, int megabytes, int fat_bits, uint8_t type,
                           int index = 0) {
  fs::remove(image);
  { std::ofstream(image, std::ios::binary); }
  fs::resize_file(image, static_cast<uintmax_t>(megabytes) << 20);
  const uint32_t sectors = static_cast<uint32_t>((static_cast<uint64_t>(megabytes) << 20) / 512);
  int status = 0;
  const std::string out = shell("mkfs.fat --offset 63 -h 63 -F " + std::to_string(fat_bits) +
                                    (fat_bits == 32 ? " -s 1" : "") + " " + quoted(image),
                                &status);
  ASSERT_EQ(status, 0) << out;
  write_partition_entry(image, 0, index, type, 63, sectors - 63, 0x80);
}

// fsck.fat -n on the file system at offset: empty when it finds nothing to
// repair, else its report.
inline std::string fsck_report(const fs::path& image, uint64_t offset = 0) {
  fs::path checked = image;
  const fs::path copy = image.string() + ".fsck";
  if (offset != 0) {
    // fsck.fat reads a whole device: the partition is copied out.
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
    checked = copy;
  }
  int status = 0;
  const std::string report = shell("fsck.fat -n " + quoted(checked), &status);
  if (offset != 0) fs::remove(copy);
  return status == 0 ? std::string() : report;
}

// A temporary directory for a test's images, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qav-image.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

}  // namespace image_test
