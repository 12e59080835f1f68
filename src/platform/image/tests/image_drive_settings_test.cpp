// Drive settings that name images: two partitions of one disk are two
// drives, the same partition twice (also through a link) is refused with one
// line, and so is a damaged image.
#include <gtest/gtest.h>

#include <map>

#include "platform/image/fat_image.h"
#include "platform/machine.h"
#include "platform/startup/settings.h"
#include "platform/testing/image_fixture.h"

namespace {

using namespace image_test;

// Each test fills environment, calls read() to turn it into settings, and then checks either the
// volumes opened there or the one-line error. The disk and its link are built anew in a temporary
// directory for each test, and the results are compared with what the mtools programs or the raw
// bytes show.
class ImageDriveSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IMAGE_TOOLS();
    // Two FAT16 partitions of one disk.
    { std::ofstream(disk, std::ios::binary); }
    fs::resize_file(disk, 64u << 20);
    // The offset counts 512-byte sectors and the size 1 KiB blocks, so 30000 blocks are the 60000
    // sectors of the partition entries below. The first partition ends before sector 60063 and the
    // second before 125536, so they neither overlap nor pass the disk's 131072 sectors.
    for (uint64_t first : {63u, 65536u})
      ASSERT_EQ(shell("mkfs.fat --offset " + std::to_string(first) + " -F 16 " + quoted(disk) +
                      " 30000 >/dev/null; echo $?"),
                "0\n");
    write_partition_entry(disk, 0, 0, 0x06, 63, 60000);
    write_partition_entry(disk, 0, 1, 0x06, 65536, 60000);
    fs::create_symlink(disk, dir / "link.img");
  }

  bool read() {
    settings = ProgramSettings{};  // drops (and unlocks) the images of the last read
    return read_program_settings(
        [this](const char* name) -> const char* {
          auto it = environment.find(name);
          // Null stands for an unset variable, so settings of the process running the tests don't
          // leak in.
          return it == environment.end() ? nullptr : it->second.c_str();
        },
        dir.path(), settings, error);
  }

  // Declared first, so it is destroyed last, after settings has let go of the images inside it.
  TempDir dir;
  fs::path disk = dir / "disk.img";
  std::map<std::string, std::string> environment;
  ProgramSettings settings;
  std::string error;
};

TEST_F(ImageDriveSettings, TwoPartitionsOfOneDiskAreTwoDrives) {
  environment = {{"QAV_DRIVE_C", "disk.img@1"}, {"QAV_DRIVE_D", "link.img@2"},
                 {"QAV_START", "C:\\"}};
  ASSERT_TRUE(read()) << error;
  // Drives are indexed from A = 0, so C is 2 and D is 3.
  fat::Volume* c = settings.dos.drives[2].image.get();
  fat::Volume* d = settings.dos.drives[3].image.get();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(c->layout().offset, 63u * 512);
  EXPECT_EQ(d->layout().offset, 65536u * 512);
  ASSERT_TRUE(c->write_file({"C.TXT"}, "c"));
  ASSERT_TRUE(d->write_file({"D.TXT"}, "d"));
  // D has changed the shared image file since C's first write; C must not take that for another
  // program's change.
  ASSERT_TRUE(c->write_file({"C.TXT"}, "c, twice"));
  EXPECT_EQ(mtools("mtype", disk, 63 * 512, "::/C.TXT"), "c, twice");
  EXPECT_EQ(mtools("mtype", disk, 65536 * 512, "::/D.TXT"), "d");
}

TEST_F(ImageDriveSettings, ThePartitionOfAnotherDriveIsRefused) {
  struct Case {
    const char* c;
    const char* d;
  } cases[] = {
      {"disk.img@1", "disk.img@1"},
      {"disk.img", "disk.img@1"},  // the first FAT partition
      {"disk.img@2", "link.img@2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.c) + " and " + k.d);
    environment = {{"QAV_DRIVE_C", k.c}, {"QAV_DRIVE_D", k.d}, {"QAV_START", "C:\\"}};
    EXPECT_FALSE(read());
    // The later drive is blamed, with its value as the user wrote it, so a link keeps its own
    // name.
    EXPECT_EQ(error, std::string("QAV_DRIVE_D=") + k.d +
                         " names the same partition as QAV_DRIVE_C; give each partition to one "
                         "drive only");
  }
}

TEST_F(ImageDriveSettings, ADamagedImageIsOneLineNamingTheCheck) {
  const fs::path floppy = dir / "floppy.img";
  make_floppy(floppy);
  write_host(dir / "upload", "PATH C:\\DOS\r\n");
  mtools("mcopy", floppy, 0, quoted(dir / "upload") + " ::/AUTOEXEC.BAT");
  // Its cluster (2) marked free, in both FATs.
  std::string bytes = read_host(floppy);
  // A FAT12 entry takes 12 bits: cluster 2 starts at byte 2 + 2 / 2 = 3 and ends in the low half
  // of byte 4, whose high half belongs to cluster 3 and is kept.
  for (size_t table : {512u, 512u + 9 * 512u}) {
    bytes[table + 3] = '\0';
    bytes[table + 4] = static_cast<char>(bytes[table + 4] & 0xF0);
  }
  write_host(floppy, bytes);
  const std::string before = read_host(floppy);
  environment = {{"QAV_DRIVE_A", "floppy.img"}, {"QAV_START", "A:\\"}};
  EXPECT_FALSE(read());
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(error.rfind("QAV_DRIVE_A=floppy.img is no FAT disk image that can be used: its file "
                        "system is damaged (",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("fsck.fat -n"), std::string::npos) << error;
  EXPECT_EQ(read_host(floppy), before);
}

}  // namespace
