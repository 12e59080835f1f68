// The real boot check from a disk image: the installer writes into a FAT
// image, DOSBox mounts the image (a partitioned hard disk as C:, a floppy as
// A:), runs the rewritten AUTOEXEC.BAT and records its environment into the
// image, which is then read back with mtools.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "install/tests/install_fixture.h"
#include "platform/testing/image_fixture.h"

namespace {

using namespace image_test;

// Tries the PATH directories in order and returns the first executable dosbox. An unset PATH or no
// match gives an empty path, which the test takes as a reason to skip. Empty PATH entries are
// passed over, not read as the current directory.
fs::path find_dosbox() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((fs::path(dir) / "dosbox").c_str(), X_OK) == 0) return fs::path(dir) / "dosbox";
  }
  return {};
}

// Splits at each LF and drops one CR before it, so "A\r\nB" gives "A" and "B". A final line end
// adds no empty line.
std::vector<std::string> dos_text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class ImageDosboxBoot : public ::testing::Test {};

// A failed ASSERT leaves the whole test, so a failure with the hard disk also keeps the floppy
// from being tried.
TEST_F(ImageDosboxBoot, TheRewrittenAutoexecSetsUpTheMenuSystemWhenBootedFromTheImage) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  const fs::path dosbox = find_dosbox();
  if (dosbox.empty()) GTEST_SKIP() << "dosbox is not installed (Debian package dosbox); the boot check is skipped";

  struct Case {
    const char* name;
    char letter;
    bool floppy;
  } cases[] = {{"FAT16 hard disk as C:", 'C', false}, {"floppy as A:", 'A', true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path image = dir / "drive.img";
    uint64_t offset = 0;
    if (k.floppy) {
      make_floppy(image);
    } else {
      make_hard_disk(image, 32, 16, 0x06);
      // The partition begins at sector 63, byte 32256. The mtools calls and fsck_report need this
      // offset; the floppy has no partition table and keeps 0.
      offset = 63 * 512;
    }
    // The sample drive, with a RUNQAV.BAT that leaves a marker holding QAVPATH.
    mtools("mcopy", image, offset, "-s '" + std::string(QAV_SOURCE_DIR) + "/sample/C/QAV' '" +
                                       std::string(QAV_SOURCE_DIR) + "/sample/C/DOS' ::/");
    const std::string letter(1, k.letter);
    // No space before the redirection: ECHO would write it into the marker, and the exact
    // comparison at the end would fail. QAVPATH is expanded when the batch file runs, so the
    // marker also shows that it was set by then.
    write_host(dir / "runqav", "@ECHO OFF\r\nECHO %QAVPATH%> " + letter + ":\\QAVRAN.TXT\r\n");
    mtools("mcopy", image, offset, "-o " + quoted(dir / "runqav") + " ::/QAV/RUNQAV.BAT");

    reset_all_subsystems();
    {
      TestMachine image_machine;
      std::string error;
      ASSERT_TRUE(image_machine.map_image(k.letter, image, 0, error)) << error;
      // Of A: and C:, only the letter that holds the image stays mapped.
      image_machine.unmap_drive(k.letter == 'C' ? 'A' : 'C');
      image_machine.start_in(letter + ":\\QAV");
      // Enter at both prompts, Yes to the change, the boot drive, Bottom for
      // the IF line, Yes to the start at boot, then the notice and the last box.
      image_machine.keys("\r\rY" + letter + "\rBY  ");
      const TestRunResult run = image_machine.run(installer_main);
      ASSERT_TRUE(run.restarted) << image_machine.screen_text();
    }
    reset_all_subsystems();
    ASSERT_EQ(fsck_report(image, offset), "");
    const std::string autoexec = mtools("mtype", image, offset, "::/AUTOEXEC.BAT");
    // The CR LF in the searched text rules out a longer value, such as one ending in \QAV\BIN.
    ASSERT_NE(autoexec.find("SET QAVPATH=" + letter + ":\\QAV\r\n"), std::string::npos) << autoexec;

    const fs::path home = dir / "home";
    fs::create_directories(home);
    const fs::path conf = dir / "dosbox.conf";
    {
      std::ofstream out(conf);
      out << "[sdl]\noutput=surface\nfullscreen=false\n"
             "[cpu]\ncycles=max\n"
             "[mixer]\nnosound=true\n"
             "[sblaster]\nsbtype=none\noplmode=none\n"
             "[gus]\ngus=false\n"
             "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
             "[midi]\nmpu401=none\nmididevice=none\n"
             "[joystick]\njoysticktype=none\n"
             "[serial]\nserial1=disabled\nserial2=disabled\nserial3=disabled\nserial4=disabled\n"
             "[ipx]\nipx=false\n"
             "[autoexec]\n";
      if (k.floppy) {
        out << "imgmount a \"" << image.string() << "\" -t floppy\n";
      } else {
        // Sectors divided by the 1008 in a cylinder (63 per track, 16 heads), rounded down: 65536
        // sectors would give 65 cylinders.
        const uint64_t cylinders = fs::file_size(image) / 512 / (63 * 16);
        out << "imgmount c \"" << image.string() << "\" -t hdd -fs fat -size 512,63,16," << cylinders << "\n";
      }
      // Without CALL the batch file would never come back.
      out << letter << ":\ncall " << letter << ":\\autoexec.bat\nset > " << letter << ":\\env.txt\nexit\n";
    }
    const fs::path log = dir / "dosbox.log";
    int status = 0;
    // The dummy drivers let DOSBox run without a display or sound device. If the batch file hangs,
    // timeout ends it after 60 seconds with a nonzero status.
    shell("HOME='" + home.string() + "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 '" +
              dosbox.string() + "' -conf '" + conf.string() + "' >'" + log.string() + "'",
          &status);
    ASSERT_EQ(status, 0) << "dosbox did not end cleanly:\n" << read_host(log);

    int found = 0;
    // Despite its name, found receives the exit status, so 0 means that the file was read.
    const std::string env = mtools("mtype", image, offset, "::/ENV.TXT", &found);
    ASSERT_EQ(found, 0) << "no ENV.TXT; dosbox said:\n" << read_host(log);
    // Compares whole lines, so QAVPATH=C:\QAV2 would not pass for QAVPATH=C:\QAV.
    auto has = [&](const std::string& line) {
      for (const std::string& l : dos_text_lines(env))
        if (l == line) return true;
      return false;
    };
    EXPECT_TRUE(has("QAVPATH=" + letter + ":\\QAV")) << env;
    bool path_has_home = false;
    // PATH= must stand at the start of the line, or QAVPATH=C:\QAV would match too. The directory
    // may stand anywhere in the value.
    for (const std::string& l : dos_text_lines(env))
      if (l.rfind("PATH=", 0) == 0 && l.find(letter + ":\\QAV") != std::string::npos) path_has_home = true;
    EXPECT_TRUE(path_has_home) << env;
    const std::string marker = mtools("mtype", image, offset, "::/QAVRAN.TXT", &found);
    ASSERT_EQ(found, 0) << "RUNQAV.BAT did not run at boot";
    EXPECT_EQ(dos_text_lines(marker), std::vector<std::string>{letter + ":\\QAV"});
    // Checked again because DOSBox has since written ENV.TXT and QAVRAN.TXT into the image.
    EXPECT_EQ(fsck_report(image, offset), "");
  }
}

}  // namespace
