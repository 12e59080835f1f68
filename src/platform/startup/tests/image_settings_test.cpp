// Settings for disk-image drives and QAV_START: what the environment makes of
// them, and the one line that says why a setting cannot be honoured.
#include <gtest/gtest.h>

#include <map>

#include "platform/image/fat_image.h"
#include "platform/machine.h"
#include "platform/startup/settings.h"
#include "platform/testing/image_fixture.h"

namespace {

using namespace image_test;

// Runs read_program_settings on an environment held in a map and on a temporary tree of host
// directories and image files. A test fills environment, calls read with a host working directory,
// then looks at the drive table and start directory in settings, or at the line in error. Those
// members outlive a single read, so a test can change one variable and read again. The images are
// built by helper tools, which is why the tests begin with the skip macro.
class ImageSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "c" / "qav");
    fs::create_directories(dir / "d");
    fs::create_directories(dir / "elsewhere");
  }

  bool read(const fs::path& cwd) {
    settings = ProgramSettings{};  // drops (and unlocks) the images of the last read
    return read_program_settings(
        [this](const char* name) -> const char* {
          // The pointer handed out lies inside the map's own string, so environment must stay
          // unchanged while a read runs. An absent name gives null, a name with an empty value
          // gives "".
          auto it = environment.find(name);
          return it == environment.end() ? nullptr : it->second.c_str();
        },
        cwd, settings, error);
  }

  TempDir dir;
  std::map<std::string, std::string> environment;
  ProgramSettings settings;
  std::string error;
};

TEST_F(ImageSettings, AnImageFileIsADriveAndTheStartIsItsRoot) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  make_floppy(dir / "a.img");
  make_hard_disk(dir / "disk.img", 32, 16, 0x06);
  environment = {{"QAV_DRIVE_A", (dir / "a.img").string()},
                 {"QAV_DRIVE_C", "disk.img@1"},  // relative to the start directory
                 {"QAV_DRIVE_D", (dir / "d").string()}};
  ASSERT_TRUE(read(dir.path())) << error;
  ASSERT_NE(settings.dos.drives[0].image, nullptr);
  ASSERT_NE(settings.dos.drives[2].image, nullptr);
  // The suffix @1 picks the first partition, which begins after 63 sectors of 512 bytes, at byte
  // 32256.
  EXPECT_EQ(settings.dos.drives[2].image->layout().offset, 63u * 512);
  // An image drive has no host directory: image is set and root stays empty, while D: below
  // carries its directory in root.
  EXPECT_TRUE(settings.dos.drives[0].root.empty());
  EXPECT_TRUE(settings.dos.drives[2].root.empty());
  EXPECT_EQ(settings.dos.drives[3].root, (dir / "d").string());
  // Started on no directory drive: the root of C:.
  EXPECT_EQ(settings.dos.start_drive.index(), 2);
  EXPECT_EQ(settings.dos.start_directory, "\\");
  // Started inside the directory drive D:, that is the start.
  environment["QAV_DRIVE_C"] = (dir / "disk.img@1").string();
  // The start directory is now d, where a relative disk.img@1 would not be found; hence the full
  // path just set.
  ASSERT_TRUE(read(dir / "d")) << error;
  EXPECT_EQ(settings.dos.start_drive.index(), 3);
}

TEST_F(ImageSettings, QavStartNamesADirectoryInsideAnImage) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  make_hard_disk(dir / "disk.img", 32, 16, 0x06);
  // mmd works inside the partition, so it needs the same byte offset, 63 * 512. The parent QAV is
  // named before its child MENUS.
  mtools("mmd", dir / "disk.img", 63 * 512, "::/QAV ::/QAV/MENUS");
  environment = {{"QAV_DRIVE_C", (dir / "disk.img").string()}, {"QAV_DRIVE_D", (dir / "d").string()}};
  // A ".." at the root stays there. In the third case QAV is entered and left, the second ".."
  // changes nothing, and QAV, "." and MENUS then give \QAV\MENUS.
  struct Case {
    const char* value;
    const char* directory;  // empty: refused
  } cases[] = {
      {"C:\\QAV", "\\QAV"},
      {"c:/qav/menus/", "\\QAV\\MENUS"},
      {"C:\\QAV\\..\\..\\QAV\\.\\MENUS", "\\QAV\\MENUS"},
      {"C:", "\\"},
      {"C:\\MISSING", ""},
      {"C:\\QAV\\MENUS\\DEEPER", ""},
  };
  for (const Case& k : cases) {
    environment["QAV_START"] = k.value;
    // It overrides the host directory, even one on a directory drive.
    const bool ok = read(dir / "d");
    // A refused case ends here, since settings holds no start directory worth comparing.
    if (*k.directory == '\0') {
      EXPECT_FALSE(ok) << k.value;
      EXPECT_NE(error.find("QAV_START"), std::string::npos) << error;
      EXPECT_NE(error.find("no directory"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(ok) << k.value << ": " << error;
    EXPECT_EQ(settings.dos.start_drive.index(), 2) << k.value;
    EXPECT_EQ(settings.dos.start_directory, k.directory) << k.value;
  }
}

TEST_F(ImageSettings, SettingsThatCannotBeHonoured) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  // These 30 bytes are less than one 512-byte sector, so the refusal speaks of the file's length.
  write_host(dir / "text.img", "not an image at all, just text");
  make_hard_disk(dir / "disk.img", 32, 16, 0x06);
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string names;  // the error line names this
    std::string says;   // and says this
  } cases[] = {
      {"a file that is no image", {{"QAV_DRIVE_C", (dir / "text.img").string()}}, "QAV_DRIVE_C",
       "too short to be a disk image"},
      {"a missing partition", {{"QAV_DRIVE_C", (dir / "disk.img@3").string()}}, "QAV_DRIVE_C",
       "no partition 3"},
      {"an image named twice",
       {{"QAV_DRIVE_C", (dir / "disk.img").string()}, {"QAV_DRIVE_D", (dir / "disk.img").string()}},
       "QAV_DRIVE_D", "names the same partition as QAV_DRIVE_C"},
      {"neither directory nor file", {{"QAV_DRIVE_C", (dir / "missing").string()}}, "QAV_DRIVE_C",
       "not a directory or a FAT disk image"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    environment = k.environment;
    // Emptied so that the searches below cannot match the line of an earlier case.
    error.clear();
    EXPECT_FALSE(read(dir / "elsewhere"));
    EXPECT_NE(error.find(k.names), std::string::npos) << error;
    EXPECT_NE(error.find(k.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
