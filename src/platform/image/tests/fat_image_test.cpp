// Disk images as drives: finding the file system in an image, and the
// drive's files through mtools, checked with the tools of the field.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/image/fat_image.h"
#include "platform/testing/image_fixture.h"

namespace {

using namespace image_test;
using fat::Volume;
using fat::ImageLayout;
using fat::ImageSetting;

// Each test gets a fresh fixture: an empty directory for its images and a run counter at zero.
// Drives opened in a test body are locals, so they are gone before the counter and the directory
// they use.
class FatImageTest : public ::testing::Test {
 protected:
  // Runs before the body of every TEST_F here. The plain TEST for short names below does not use
  // this fixture, so it needs no image tools.
  void SetUp() override { SKIP_WITHOUT_IMAGE_TOOLS(); }

  // The volume, its mtools runs counted in tool_runs, those of its opening
  // included.
  std::unique_ptr<Volume> open(const fs::path& image, uint16_t partition = 0) {
    // A failed opening is reported but not fatal here, and a null pointer comes back, so callers
    // assert on it before using the drive.
    Volume::Opened opened = Volume::open(ImageSetting{image.string(), partition});
    EXPECT_NE(opened.volume, nullptr) << opened.why;
    tool_runs = 0;
    // The drive is given the counter's address, so the count goes on rising after this returns. A
    // second open() in the same test starts the shared counter at zero again.
    if (opened.volume) opened.volume->count_runs_in(&tool_runs);
    // The explicit move is needed because a member of a local struct is not moved implicitly on
    // return, and a unique_ptr cannot be copied.
    return std::move(opened.volume);
  }

  // Gives the reason for a refusal, or the marker "<opened>" if the image opened after all. The
  // volume is a local, so any lock it took is released again before the caller looks at the text.
  std::string open_error(const fs::path& image, uint16_t partition = 0) {
    const Volume::Opened opened = Volume::open(ImageSetting{image.string(), partition});
    return opened.volume ? "<opened>" : opened.why;
  }

  TempDir dir;
  int tool_runs = 0;
};

TEST_F(FatImageTest, FindsTheFileSystemOfFloppiesAndPartitionedDisks) {
  make_floppy(dir / "floppy.img");
  make_hard_disk(dir / "fat16.img", 32, 16, 0x06);
  make_hard_disk(dir / "fat32.img", 40, 32, 0x0C);
  // A Linux partition first, the FAT one second: the first FAT one is the drive.
  make_hard_disk(dir / "second.img", 32, 16, 0x0E, 1);
  // Sectors 1 to 62 go to the Linux partition, so it ends right before the FAT partition at sector
  // 63 (1 + 62 = 63).
  write_partition_entry(dir / "second.img", 0, 0, 0x83, 1, 62);
  // A partition of 0 asks for the first FAT file system; another value asks for that partition
  // number. The number found is 0 for a floppy without a table and counts from 1 on a disk, so
  // second.img asked with 0 reports 2. The offset is in bytes: 63 * 512 = 32256.
  struct Case {
    const char* image;
    uint16_t partition;
    uint64_t offset;
    fat::FatType type;
    uint16_t found;
  } cases[] = {
      {"floppy.img", 0, 0, fat::FatType::fat12, 0},
      {"fat16.img", 0, 63 * 512, fat::FatType::fat16, 1},
      {"fat16.img", 1, 63 * 512, fat::FatType::fat16, 1},
      {"fat32.img", 0, 63 * 512, fat::FatType::fat32, 1},
      {"second.img", 0, 63 * 512, fat::FatType::fat16, 2},
      {"second.img", 2, 63 * 512, fat::FatType::fat16, 2},
  };
  for (const Case& k : cases) {
    ImageLayout layout;
    const fat::Fault fault = fat::read_layout({(dir / k.image).string(), k.partition}, layout);
    ASSERT_FALSE(fault) << k.image << ": " << fault.detail;
    EXPECT_EQ(layout.offset, k.offset) << k.image;
    EXPECT_EQ(layout.type, k.type) << k.image;
    EXPECT_EQ(layout.partition, k.found) << k.image;
    EXPECT_GT(layout.size, 1000000u) << k.image;
  }
}

TEST_F(FatImageTest, ReadsLogicalPartitionsOfAnExtendedChain) {
  // Extended partition from sector 2048; its first logical partition at
  // 2048 + 63, the second EBR at 2048 + 30000, its partition 63 further on.
  const fs::path image = dir / "extended.img";
  { std::ofstream(image, std::ios::binary); }
  // Grows the empty file to 67108864 bytes, which is 131072 sectors of 512, the total that the
  // partition lengths below are worked out from.
  fs::resize_file(image, 64u << 20);
  // 32111, counted in sectors from the start of the image. mkfs.fat takes its offset in sectors as
  // well, while the layout and mtools use bytes, hence the factor of 512 further down.
  const uint64_t second_fs = 2048 + 30000 + 63;
  // The output of mkfs.fat is thrown away and its exit status echoed, so "0\n" is the text of a
  // successful format.
  ASSERT_EQ(shell("mkfs.fat --offset " + std::to_string(second_fs) + " -F 16 " + quoted(image) +
                  " >/dev/null; echo $?"),
            "0\n");
  write_partition_entry(image, 0, 0, 0x05, 2048, 131072 - 2048);
  write_partition_entry(image, 2048, 0, 0x83, 63, 20000);   // logical 5: Linux
  // The two entries of an EBR count from different places. A logical partition starts relative to
  // its own EBR, but the link to the next EBR is relative to the start of the extended partition:
  // 2048 + 30000 = 32048 here, and the file system follows at 32048 + 63 = 32111.
  write_partition_entry(image, 2048, 1, 0x05, 30000, 100000);
  write_partition_entry(image, 2048 + 30000, 0, 0x06, 63, 131072 - second_fs);  // logical 6

  // Logical partitions are numbered from 5, after the four primary slots. Asking for 0 has to pass
  // over the Linux partition 5 and arrive at 6, the same one that is asked for by number.
  for (uint16_t wanted : {uint16_t{0}, uint16_t{6}}) {
    ImageLayout layout;
    const fat::Fault fault = fat::read_layout({image.string(), wanted}, layout);
    ASSERT_FALSE(fault) << fault.detail;
    EXPECT_EQ(layout.partition, 6);
    EXPECT_EQ(layout.offset, second_fs * 512);
  }
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  ASSERT_TRUE(drive->write_file({"LOGICAL.TXT"}, "in partition 6"));
  EXPECT_EQ(mtools("mtype", image, second_fs * 512, "::/LOGICAL.TXT"), "in partition 6");

  // The chain pointing back at itself, and past the image's end.
  write_partition_entry(image, 2048 + 30000, 1, 0x05, 30000, 100);
  ImageLayout layout;
  fat::Fault fault = fat::read_layout({image.string(), 0}, layout);
  EXPECT_EQ(fault.failure, dos::Failure::invalid_drive);
  EXPECT_NE(fault.detail.find("loops"), std::string::npos) << fault.detail;
  // 2048 + 900000 = 902048 lies far beyond the 131072 sectors of the image, so this is a failed
  // read and not a bad table, and the failure code differs accordingly.
  write_partition_entry(image, 2048 + 30000, 1, 0x05, 900000, 100);
  fault = fat::read_layout({image.string(), 0}, layout);
  EXPECT_EQ(fault.failure, dos::Failure::io_error);
  EXPECT_NE(fault.detail.find("cannot be read"), std::string::npos) << fault.detail;
}

TEST_F(FatImageTest, AnythingElseIsOneClearReason) {
  make_floppy(dir / "floppy.img");
  make_hard_disk(dir / "disk.img", 32, 16, 0x06);
  // GPT: a protective MBR with one partition of type EEh.
  write_host(dir / "gpt.img", std::string(1 << 20, '\0'));
  write_partition_entry(dir / "gpt.img", 0, 0, 0xEE, 1, 2047);
  write_host(dir / "zeros.img", std::string(1 << 20, '\0'));
  write_host(dir / "short.img", "tiny");
  // A floppy cut short, and a disk whose partition runs past the end.
  write_host(dir / "cut.img", read_host(dir / "floppy.img").substr(0, 200 * 1024));
  write_host(dir / "cutdisk.img", read_host(dir / "disk.img").substr(0, 4 << 20));
  // A FAT type byte on a partition nobody formatted.
  write_host(dir / "blank.img", std::string(4 << 20, '\0'));
  // The 4 MiB image has 8192 sectors and the partition ends at 63 + 8000 = 8063, so it fits. That
  // leaves its contents as the only thing to complain about, not its length.
  write_partition_entry(dir / "blank.img", 0, 0, 0x06, 63, 8000);
  // A Linux partition only.
  write_host(dir / "linux.img", std::string(4 << 20, '\0'));
  write_partition_entry(dir / "linux.img", 0, 0, 0x83, 63, 8000);
  // Only a telling part of each message is compared. linux.img appears twice because the reason
  // depends on the request: with 0 no partition qualifies, with 1 the chosen one has the wrong
  // type. missing.img is never created.
  struct Case {
    const char* image;
    uint16_t partition;
    const char* says;
  } cases[] = {
      {"gpt.img", 0, "GPT"},
      {"zeros.img", 0, "neither a FAT file system nor a disk with an MBR"},
      {"short.img", 0, "too short"},
      {"cut.img", 0, "truncated"},
      {"cutdisk.img", 0, "truncated"},
      {"blank.img", 0, "holds no FAT file system"},
      {"linux.img", 0, "no FAT partition"},
      {"linux.img", 1, "type 83h, not a FAT partition"},
      {"disk.img", 3, "no partition 3"},
      {"floppy.img", 1, "without a partition table"},
      {"missing.img", 0, "cannot be read"},
  };
  for (const Case& k : cases) {
    const std::string error = open_error(dir / k.image, k.partition);
    EXPECT_NE(error.find(k.says), std::string::npos) << k.image << ": " << error;
    // A reason has to stay on one line, whatever it quotes.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(FatImageTest, ASettingPicksAPartitionOnlyWhenTheWholeNameIsNoFile) {
  // The files hold a single byte and are no images at all: only whether a file of that name exists
  // matters for reading a setting.
  write_host(dir / "disk.img", "x");
  write_host(dir / "odd@2", "x");
  // disk.img@2 is no file, so the suffix is a partition number. odd@2 exists, so the whole value
  // is the path. A suffix that is no number, or is 0, which already means "no partition chosen",
  // stays part of the path.
  struct Case {
    std::string value;
    std::string path;
    uint16_t partition;
  } cases[] = {
      {(dir / "disk.img@2").string(), (dir / "disk.img").string(), 2},
      {(dir / "disk.img@12").string(), (dir / "disk.img").string(), 12},
      {(dir / "odd@2").string(), (dir / "odd@2").string(), 0},
      {(dir / "disk.img@x").string(), (dir / "disk.img@x").string(), 0},
      {(dir / "disk.img@0").string(), (dir / "disk.img@0").string(), 0},
  };
  for (const Case& k : cases) {
    const ImageSetting s = fat::parse_image_setting(k.value);
    EXPECT_EQ(s.path, k.path) << k.value;
    EXPECT_EQ(s.partition, k.partition) << k.value;
  }
}

TEST(FatShortNames, OnlyNamesThatFitEightDotThree) {
  // Lower case is accepted, since names are folded when stored. 12345678.123 fills both parts to
  // their limits of eight and three, and bytes above 7Fh are allowed as code page characters.
  for (const char* name : {"A", "AUTOEXEC.BAT", "home.dir", "X.Y", "12345678.123", "~QAV0001.$$$",
                           "!#$%&()-.@^_", "`{}~", "\x9B.TXT", "README"})
    EXPECT_TRUE(fat::valid_short_name(name)) << name;
  // Refused are empty bases or extensions, parts that are too long, a second dot, spaces, and
  // characters that DOS or a long name would treat differently.
  for (const char* name : {"", ".", "..", ".TXT", "NAME.", "TOOLONGNAME.TXT", "A.TOOL", "A.B.C",
                           "A B.TXT", "A+B", "A,B", "A;B", "A=B", "A[B]", "IT'S", "A\"B", "A*",
                           "A?", "A/B", "A\\B"})
    EXPECT_FALSE(fat::valid_short_name(name)) << name;
}

TEST_F(FatImageTest, WholeFilesGoInAndOutByteForByte) {
  // The three kinds differ where it matters: FAT12 and FAT16 keep the root directory in a fixed
  // area, FAT32 in a cluster chain, and the hard disks start their file system at an offset that
  // is not zero.
  for (const char* kind : {"floppy", "fat16", "fat32"}) {
    SCOPED_TRACE(kind);
    const fs::path image = dir / (std::string(kind) + ".img");
    if (std::string(kind) == "floppy") make_floppy(image);
    else if (std::string(kind) == "fat16") make_hard_disk(image, 32, 16, 0x06);
    else make_hard_disk(image, 40, 32, 0x0C);
    auto drive = open(image);
    ASSERT_NE(drive, nullptr);
    const uint64_t offset = drive->layout().offset;

    std::string binary;
    // As 7 and 256 share no factor, the bytes run through all 256 values, including zero, CR, LF
    // and 1Ah, which a text-mode copy would change or stop at.
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7 % 256);
    ASSERT_TRUE(drive->make_directory({"qav"}));
    ASSERT_TRUE(drive->write_file({"QAV", "data.bin"}, binary));
    // 14 bytes with the CR, the LF and the closing 1Ah, the size looked for in the listing below.
    ASSERT_TRUE(drive->write_file({"AUTOEXEC.BAT"}, "PATH C:\\DOS\r\n\x1a"));
    ASSERT_TRUE(drive->write_file({"EMPTY.TXT"}, ""));
    // Drops what the drive remembers from its own writes, so that the later answers have to come
    // from the image.
    drive->forget_listings();

    // New names are stored upper-case; mtools sees the same bytes.
    EXPECT_EQ(mtools("mtype", image, offset, "::/QAV/DATA.BIN"), binary);
    const std::string listing = mtools("mdir", image, offset, "-a ::/");
    EXPECT_NE(listing.find("QAV          <DIR>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("AUTOEXEC BAT        14"), std::string::npos) << listing;

    // Replacing keeps the existing entry's name and leaves no temporary.
    ASSERT_TRUE(drive->write_file({"autoexec.bat"}, "PATH C:\\QAV\r\n"));
    std::string back;
    ASSERT_TRUE(drive->read_file({"QAV", "DATA.BIN"}, back));
    EXPECT_EQ(back, binary);
    ASSERT_TRUE(drive->read_file({"AUTOEXEC.BAT"}, back));
    EXPECT_EQ(back, "PATH C:\\QAV\r\n");
    // Recursive and brief, with hidden files shown, so a temporary left in any directory would
    // appear. A lower-case "autoexec" would mean that the replacement took the spelling of the
    // request.
    const std::string after = mtools("mdir", image, offset, "-/ -a -b ::/");
    EXPECT_EQ(after.find("~QAV"), std::string::npos) << after;
    EXPECT_EQ(after.find("autoexec"), std::string::npos) << after;

    const fat::Entry* entry = drive->find({"qav"}, "DATA.bin");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "DATA.BIN");
    EXPECT_EQ(entry->size, binary.size());
    EXPECT_FALSE(entry->directory);
    EXPECT_TRUE(drive->find({}, "QAV")->directory);
    // A missing directory gives null, which tells it apart from an empty one.
    EXPECT_EQ(drive->list({"NOWHERE"}), nullptr);
    EXPECT_EQ(fsck_report(image, offset), "");
  }
}

TEST_F(FatImageTest, ReadOnlyFilesLongNamesAndDirectoriesAreRefused) {
  const fs::path image = dir / "floppy.img";
  make_floppy(image);
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  ASSERT_TRUE(drive->write_file({"LOCKED.TXT"}, "old"));
  ASSERT_TRUE(drive->set_read_only({"LOCKED.TXT"}, true));
  ASSERT_TRUE(drive->make_directory({"DIR"}));
  // Without this the attribute could be answered from memory and would not prove that it reached
  // the image.
  drive->forget_listings();
  bool read_only = false;
  ASSERT_TRUE(drive->attributes({"locked.txt"}, read_only));
  EXPECT_TRUE(read_only);

  EXPECT_FALSE(drive->write_file({"LOCKED.TXT"}, "new"));
  EXPECT_FALSE(drive->remove_file({"LOCKED.TXT"}));
  EXPECT_FALSE(drive->write_file({"DIR"}, "a file over a directory"));
  EXPECT_FALSE(drive->remove_file({"DIR"}));
  EXPECT_FALSE(drive->write_file({"Long File Name.txt"}, "x"));
  EXPECT_FALSE(drive->write_file({"TOOLONGNAME.TXT"}, "x"));
  EXPECT_FALSE(drive->make_directory({"LONG DIRECTORY"}));
  EXPECT_FALSE(drive->make_directory({"dir"}));  // exists
  EXPECT_FALSE(drive->write_file({"NOWHERE", "FILE.TXT"}, "x"));

  std::string back;
  ASSERT_TRUE(drive->read_file({"LOCKED.TXT"}, back));
  EXPECT_EQ(back, "old");
  const std::string listing = mtools("mdir", image, 0, "-/ -a -b ::/");
  // None of the refused names may leave an entry. "TOOLON" would also catch a shortened alias such
  // as TOOLON~1.TXT.
  EXPECT_EQ(listing.find("Long"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("TOOLON"), std::string::npos) << listing;

  // Removal was refused while the attribute was set, so it is cleared before the file is moved and
  // deleted.
  ASSERT_TRUE(drive->set_read_only({"LOCKED.TXT"}, false));
  EXPECT_TRUE(drive->rename_file({"LOCKED.TXT"}, {"DIR", "moved.txt"}));
  EXPECT_TRUE(drive->remove_file({"DIR", "MOVED.TXT"}));
  EXPECT_EQ(drive->find({}, "LOCKED.TXT"), nullptr);
  EXPECT_EQ(fsck_report(image), "");
}

TEST_F(FatImageTest, CodePage437NamesAreStoredAsTheirBytes) {
  const fs::path image = dir / "floppy.img";
  make_floppy(image);
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  // 9Bh is the cent sign in code page 437 (and another letter in mtools'
  // default code page 850).
  ASSERT_TRUE(drive->write_file({"\x9B\x81.TXT"}, "cents"));
  drive->forget_listings();
  ASSERT_NE(drive->find({}, "\x9B\x9A.txt"), nullptr);  // 81h u-umlaut, 9Ah its capital
  // Looks at the raw directory entry: the base is padded with spaces to eight bytes, here two
  // letters and six spaces, and the extension follows without a dot.
  EXPECT_NE(read_host(image).find("\x9B\x9A      TXT"), std::string::npos);
  std::string back;
  ASSERT_TRUE(drive->read_file({"\x9B\x9A.TXT"}, back));
  EXPECT_EQ(back, "cents");
}

TEST_F(FatImageTest, AFullImageFailsAndKeepsTheOldFile) {
  const fs::path image = dir / "floppy.img";
  make_floppy(image);
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  ASSERT_TRUE(drive->write_file({"KEEP.TXT"}, "old content"));
  // Takes up so much of the floppy that the 100 KiB replacement below cannot fit, while the small
  // file already there stays.
  const std::string filler(1400 * 1024, 'x');
  ASSERT_TRUE(drive->write_file({"FILLER.BIN"}, filler));
  drive->forget_listings();
  // New content goes to a temporary first and takes the old name only once it is complete, so
  // running out of space leaves the old file as it was. The temporary must be gone as well, which
  // the listing below checks.
  EXPECT_FALSE(drive->write_file({"KEEP.TXT"}, std::string(100 * 1024, 'n')));
  EXPECT_NE(drive->last_error().find("full"), std::string::npos) << drive->last_error();
  drive->forget_listings();
  std::string back;
  ASSERT_TRUE(drive->read_file({"KEEP.TXT"}, back));
  EXPECT_EQ(back, "old content");
  EXPECT_EQ(mtools("mdir", image, 0, "-a -b ::/").find("~QAV"), std::string::npos);
  EXPECT_EQ(fsck_report(image), "");
}

TEST_F(FatImageTest, AReadOnlyImageIsReadButNeverWritten) {
  const fs::path image = dir / "floppy.img";
  make_floppy(image);
  mtools("mmd", image, 0, "::/QAV");
  // Taken after the directory is made, so any later difference would come from the drive itself.
  const std::string before = read_host(image);
  // Must come before the opening, since the drive finds out there whether it may write.
  ASSERT_EQ(chmod(image.c_str(), 0444), 0);
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  EXPECT_TRUE(drive->read_only_image());
  EXPECT_NE(drive->find({}, "QAV"), nullptr);
  EXPECT_FALSE(drive->write_file({"NEW.TXT"}, "x"));
  EXPECT_FALSE(drive->make_directory({"NEW"}));
  EXPECT_FALSE(drive->remove_file({"QAV"}));
  EXPECT_EQ(read_host(image), before);
}

TEST_F(FatImageTest, TheNextRunRemovesTemporariesOfAnInterruptedWrite) {
  const fs::path image = dir / "floppy.img";
  make_floppy(image);
  write_host(dir / "part", "half");
  mtools("mmd", image, 0, "::/QAV");
  // The leftovers are planted with mtools before any drive exists, one in a subdirectory and one
  // in lower case in the root. Four digits after ~QAV mark a temporary; ~QAVNOTA has letters there
  // and must survive.
  mtools("mcopy", image, 0, quoted(dir / "part") + " '::/QAV/~QAV1234.TMP'");
  mtools("mcopy", image, 0, quoted(dir / "part") + " '::/~qav0042.tmp'");
  mtools("mcopy", image, 0, quoted(dir / "part") + " '::/~QAVNOTA.TMP'");  // no temporary of ours
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  // No call was made on the drive yet, so the removal has to be part of the opening.
  const std::string listing = mtools("mdir", image, 0, "-/ -a -b ::/");
  EXPECT_EQ(listing.find("~QAV1234"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("~QAV0042"), std::string::npos) << listing;
  EXPECT_NE(listing.find("~QAVNOTA"), std::string::npos) << listing;
  EXPECT_EQ(fsck_report(image), "");
}

TEST_F(FatImageTest, AnImageInUseIsRefused) {
  const fs::path image = dir / "floppy.img";
  make_floppy(image);
  {
    // The inner scope keeps the first drive alive while the second opening is tried, even within
    // one process.
    auto first = open(image);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(open_error(image).find("locked"), std::string::npos);
  }
  EXPECT_NE(open(image), nullptr);  // the lock ends with the drive

  // Another process holding the image open: for reading it may, for writing not.
  for (int mode : {O_RDONLY, O_RDWR}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child opens the image, reports through the pipe and then sleeps with the file open.
    // Without the report, the parent could try its opening before the child holds the file.
    const pid_t child = fork();
    if (child == 0) {
      const int fd = ::open(image.c_str(), mode);
      (void)!write(ready[1], "x", 1);
      pause();
      // _exit skips the cleanup of the copied test process, which would otherwise run the parent's
      // destructors and could remove its files.
      _exit(fd >= 0 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Asked while the child still lives. It is killed and waited for afterwards, so its descriptor
    // is closed before the next mode is tried.
    const std::string error = open_error(image);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    if (mode == O_RDONLY) {
      EXPECT_EQ(error, "<opened>");
    } else {
      EXPECT_NE(error.find("open for writing in another program (process " +
                           std::to_string(child)),
                std::string::npos)
          << error;
    }
  }
}

TEST_F(FatImageTest, ReadingCostsNoProgramRunAndAWriteTwo) {
  const fs::path image = dir / "floppy.img";
  make_floppy(image);
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(tool_runs, 0);
  std::string big;
  // The pattern repeats every 251 bytes, which does not divide a 512-byte sector, so sectors read
  // in the wrong order would not go unnoticed.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 13 % 251);
  ASSERT_TRUE(drive->write_file({"BIG.TXT"}, big));
  EXPECT_EQ(tool_runs, 2);  // the temporary, the rename
  std::string back;
  ASSERT_TRUE(drive->read_file({"BIG.TXT"}, back));
  EXPECT_EQ(back, big);
  drive->forget_listings();
  // The listing has to be built again after being forgotten, and even that may not start a
  // program, as the unchanged count below shows.
  for (int i = 0; i < 5; ++i) ASSERT_NE(drive->find({}, "big.txt"), nullptr);
  // The same bytes again are no write at all.
  ASSERT_TRUE(drive->write_file({"big.txt"}, big));
  EXPECT_EQ(tool_runs, 2);
  // This run is the test's own and does not go through the drive, so it is not counted.
  EXPECT_EQ(mtools("mtype", image, 0, "::/BIG.TXT"), big);
}

}  // namespace

namespace {

// What the drive knows against what mtools shows: every entry's name, kind
// and size, directory by directory.
std::string known_entries(Volume& drive, const std::vector<fat::Path>& directories) {
  std::string out;
  for (const fat::Path& directory : directories) {
    const std::vector<fat::Entry>* entries = drive.list(directory);
    // A marker instead of a crash: it can never equal a real listing, as those end in "--".
    if (entries == nullptr) return "<no listing>";
    std::vector<std::string> lines;
    for (const fat::Entry& e : *entries)
      lines.push_back(e.name + (e.directory ? " <DIR>" : " " + std::to_string(e.size)));
    // The order of entries in a directory depends on which slots were free, so it is taken out of
    // the comparison.
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) out += line + "\n";
    // Closes each directory, so an entry that turns up in the wrong one changes the text.
    out += "--\n";
  }
  return out;
}

TEST_F(FatImageTest, ListingsKeptForTheRunFollowEveryChangeOfTheDrive) {
  for (const char* kind : {"floppy", "fat16", "fat32"}) {
    SCOPED_TRACE(kind);
    const fs::path image = dir / (std::string(kind) + ".img");
    if (std::string(kind) == "floppy") make_floppy(image);
    else if (std::string(kind) == "fat16") make_hard_disk(image, 32, 16, 0x06);
    else make_hard_disk(image, 40, 32, 0x0C);
    auto drive = open(image);
    ASSERT_NE(drive, nullptr);
    const uint64_t offset = drive->layout().offset;
    write_host(dir / "seed", "seed");
    ASSERT_TRUE(drive->make_directory({"QAV"}));
    ASSERT_TRUE(drive->make_directory({"QAV", "SUB"}));
    ASSERT_TRUE(drive->write_file({"QAV", "A.TXT"}, "aaaa"));
    ASSERT_TRUE(drive->write_file({"B.TXT"}, std::string(5000, 'b')));
    ASSERT_TRUE(drive->write_file({"b.txt"}, "shorter"));  // replaced in place
    ASSERT_TRUE(drive->write_file({"C.TXT"}, "c"));
    ASSERT_TRUE(drive->rename_file({"C.TXT"}, {"QAV", "SUB", "D.TXT"}));
    ASSERT_TRUE(drive->write_file({"E.TXT"}, "e"));
    // The last argument allows the target to be replaced. B.TXT has gone from 5000 bytes to 7 and
    // now holds the single byte of E.TXT, still under its own upper-case name.
    ASSERT_TRUE(drive->rename_file({"E.TXT"}, {"b.txt"}, true));
    ASSERT_TRUE(drive->remove_file({"QAV", "A.TXT"}));
    ASSERT_TRUE(drive->set_read_only({"B.TXT"}, true));
    // Enough files for a directory's chain (and the FAT32 root's) to grow by
    // a cluster, and their temporaries to come and go.
    for (int i = 0; i < 40; ++i) {
      const std::string name = "F" + std::to_string(i) + ".TXT";
      ASSERT_TRUE(drive->write_file({"QAV", "SUB", name}, std::string(700, 'f')));
    }
    const std::vector<fat::Path> dirs{{}, {"QAV"}, {"QAV", "SUB"}};

    // Kept and updated: no program runs to answer, and the answer is what a
    // fresh listing says.
    const int before = tool_runs;
    const std::string kept = known_entries(*drive, dirs);
    bool read_only = false;
    ASSERT_TRUE(drive->attributes({"B.TXT"}, read_only));
    EXPECT_TRUE(read_only);
    const uint64_t free_kept = drive->free_bytes();
    EXPECT_EQ(tool_runs, before);
    std::vector<std::string> sub_lines{"D.TXT 1"};
    for (int i = 0; i < 40; ++i) sub_lines.push_back("F" + std::to_string(i) + ".TXT 700");
    // Sorted as text like the listing itself, so F10.TXT comes between F1.TXT and F2.TXT.
    std::sort(sub_lines.begin(), sub_lines.end());
    std::string sub;
    for (const std::string& line : sub_lines) sub += line + "\n";
    EXPECT_EQ(kept, "B.TXT 1\nQAV <DIR>\n--\nSUB <DIR>\n--\n" + sub + "--\n");
    // The same questions are now answered from the image; a difference would mean that the kept
    // listings or the free space had drifted during the changes above.
    drive->forget_listings();
    EXPECT_EQ(known_entries(*drive, dirs), kept);
    EXPECT_EQ(drive->free_bytes(), free_kept);

    // A new drive on the same image lists it whole, attributes and all, in
    // its opening.
    drive.reset();
    drive = open(image);
    ASSERT_NE(drive, nullptr);
    const int opened = tool_runs;
    EXPECT_EQ(known_entries(*drive, dirs), kept);
    EXPECT_EQ(drive->free_bytes(), free_kept);
    for (const auto& [file, expected] : {std::pair<fat::Path, bool>{{"b.txt"}, true},
                                         {{"QAV", "SUB", "D.TXT"}, false},
                                         {{"QAV", "SUB"}, false}}) {
      // Preset to the wrong answer, so a call that succeeds without filling in the result is
      // caught.
      read_only = !expected;
      EXPECT_TRUE(drive->attributes(file, read_only));
      EXPECT_EQ(read_only, expected) << file.back();
    }
    EXPECT_EQ(tool_runs, opened);

    // Files are read from the image's bytes, a written one too.
    std::string back;
    ASSERT_TRUE(drive->read_file({"qav", "sub", "d.txt"}, back));
    ASSERT_TRUE(drive->read_file({"QAV", "SUB", "D.TXT"}, back));
    EXPECT_EQ(back, "c");
    EXPECT_EQ(tool_runs, opened);
    ASSERT_TRUE(drive->write_file({"QAV", "SUB", "D.TXT"}, "new"));
    // The write itself may run programs; the count is taken after it so that only the read is
    // measured.
    const int written = tool_runs;
    ASSERT_TRUE(drive->read_file({"QAV", "SUB", "D.TXT"}, back));
    EXPECT_EQ(back, "new");
    EXPECT_EQ(tool_runs, written);
    ASSERT_TRUE(drive->rename_file({"QAV", "SUB"}, {"QAV", "MOVED"}));
    // Moving a directory must also drop what was known under its old path, or this read would
    // still find the file.
    EXPECT_FALSE(drive->read_file({"QAV", "SUB", "D.TXT"}, back));

    // Another program's change to the image file is seen.
    mtools("mcopy", image, offset, quoted(dir / "seed") + " ::/QAV/OUTSIDE.TXT");
    // The drive is told to look for outside changes; its kept listing of QAV was made before the
    // copy and lacks the new file.
    drive->forget_if_changed();
    const fat::Entry* outside = drive->find({"QAV"}, "OUTSIDE.TXT");
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(outside->size, 4u);
    EXPECT_EQ(fsck_report(image, offset), "");
  }
}

}  // namespace
