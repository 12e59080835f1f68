// The FAT reader on boot sectors that lie and layouts the tools disagree
// on: a crafted count of clusters is refused in one line without a large
// allocation, and a root directory that ends inside a sector (where mtools
// places the data one sector away from DOS and fsck.fat) is refused before
// anything is written.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/image/fat_image.h"
#include "platform/testing/image_fixture.h"

namespace {

using namespace image_test;
using fat::ImageSetting;
using fat::Volume;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

void patch_le(const fs::path& image, uint64_t at, uint64_t value, int size) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  for (int i = 0; i < size; ++i) f.put(static_cast<char>(value >> (8 * i)));
}

class FatReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_IMAGE_TOOLS(); }

  // Volume::open in a child whose address space is bounded: its error line,
  // or how the child ended when it could not say one.
  std::string open_bounded(const fs::path& image, uint16_t partition) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "<no pipe>";
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      if (!ADDRESS_SANITIZER) {
        const rlimit limit{1u << 30, 1u << 30};  // 1 GiB: far below the tables it claims
        setrlimit(RLIMIT_AS, &limit);
      }
      const Volume::Opened opened = Volume::open(ImageSetting{image.string(), partition});
      const std::string said = opened.volume ? "<opened>" : opened.why;
      (void)!write(pipe_fds[1], said.data(), said.size());
      _exit(0);
    }
    close(pipe_fds[1]);
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "<child ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + ">";
    return said;
  }

  TempDir dir;
};

TEST_F(FatReaderTest, ACraftedCountOfClustersIsRefusedWithoutALargeAllocation) {
  // FAT32 made by mkfs.fat, then its boot sector patched: 0xFFFFFFFF
  // sectors of one sector a cluster and FATs of 16 GB each, in a sparse file
  // as long as it says; once as the whole image, once in a partition.
  struct Case {
    const char* what;
    uint64_t fs_at;  // sectors
    uint16_t partition;
  } cases[] = {
      {"the whole image", 0, 0},
      {"a partition", 2048, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir / "crafted.img";
    fs::remove(image);
    { std::ofstream(image, std::ios::binary); }
    fs::resize_file(image, (c.fs_at << 9) + (64u << 20));
    ASSERT_EQ(shell("mkfs.fat -F 32 -s 1 " +
                    (c.fs_at != 0 ? "--offset " + std::to_string(c.fs_at) + " " : std::string()) +
                    quoted(image) + " >/dev/null; echo $?"),
              "0\n");
    const uint64_t boot = c.fs_at * 512;
    patch_le(image, boot + 32, 0xFFFFFFFFu, 4);
    patch_le(image, boot + 36, (16ull << 30) / 512, 4);
    fs::resize_file(image, boot + 0xFFFFFFFFull * 512);
    if (c.partition != 0) write_partition_entry(image, 0, 0, 0x0C, 2048, 0xFFFFFFFFu - 2048, 0x80);

    fat::ImageLayout layout;
    const fat::Fault fault = fat::read_layout({image.string(), c.partition}, layout);
    EXPECT_EQ(fault.failure, dos::Failure::invalid_drive);
    EXPECT_NE(fault.detail.find("more than a FAT can address"), std::string::npos) << fault.detail;
    const std::string said = open_bounded(image, c.partition);
    EXPECT_NE(said.find("clusters, more than a FAT can address"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    fs::remove(image);
  }
}

TEST_F(FatReaderTest, ARootThatEndsInsideASectorIsRefusedAndOthersAreReadAsTheToolsLayThemOut) {
  // 224 entries are 7168 bytes: whole sectors of 512 and 1024 bytes, three
  // and a half of 2048. mtools puts the first cluster after three of them,
  // DOS and fsck.fat after four.
  struct Case {
    uint32_t sector;
    uint32_t root_entries;
    bool usable;
  } cases[] = {
      {2048, 224, false},
      {4096, 224, false},
      {2048, 256, true},
      {1024, 224, true},
      {4096, 512, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sector) + " bytes a sector, " + std::to_string(c.root_entries) +
                 " root entries");
    const fs::path image = dir / "odd.img";
    fs::remove(image);
    int status = 0;
    const std::string made = shell("mkfs.fat -C -S " + std::to_string(c.sector) + " -r " +
                                       std::to_string(c.root_entries) + " " + quoted(image) + " 2880",
                                   &status);
    ASSERT_EQ(status, 0) << made;
    mtools("mmd", image, 0, "::/QAV");
    write_host(dir / "upload", "@ECHO RUNQAV ran\r\n");
    mtools("mcopy", image, 0, quoted(dir / "upload") + " ::/QAV/RUNQAV.BAT");
    const std::string before = read_host(image);

    Volume::Opened opened = Volume::open(ImageSetting{image.string(), 0});
    const std::string& error = opened.why;
    auto& drive = opened.volume;
    if (!c.usable) {
      EXPECT_EQ(drive, nullptr);
      EXPECT_NE(error.find("ends inside a sector of " + std::to_string(c.sector) + " bytes"),
                std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      EXPECT_EQ(read_host(image), before);
      continue;
    }
    ASSERT_NE(drive, nullptr) << error;
    std::string data;
    ASSERT_TRUE(drive->read_file({"QAV", "RUNQAV.BAT"}, data));
    EXPECT_EQ(data, "@ECHO RUNQAV ran\r\n");
    ASSERT_TRUE(drive->write_file({"QAV", "HOME.DIR"}, "C:\\QAV\r\n"));
    drive.reset();
    EXPECT_EQ(mtools("mtype", image, 0, "::/QAV/HOME.DIR"), "C:\\QAV\r\n");
    EXPECT_EQ(fsck_report(image), "");
  }
}

}  // namespace
