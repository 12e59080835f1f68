// The outcome line as the program's end says it on standard error (after a
// run, a restart and an ending signal), and where a DOS name lies on the host.
#include "platform/startup/outcome.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/testing/image_fixture.h"
#include "platform/testing/test_machine.h"

namespace {

namespace fs = std::filesystem;

// What an action writes on standard error.
std::string standard_error_of(const std::function<void()>& action) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  EXPECT_NE(capture, nullptr);
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  action();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  std::rewind(capture);
  for (int ch = std::fgetc(capture); ch != EOF; ch = std::fgetc(capture)) text += static_cast<char>(ch);
  std::fclose(capture);
  return text;
}

class OutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override { set_outcome_program_name("qav-install"); }
  void TearDown() override {
    set_outcome_line("");
    set_outcome_program_name("install");
  }
};

TEST_F(OutcomeTest, IsOneLineAfterTheProgramsName) {
  struct Case {
    const char* line;
    const char* notice;  // a restart's
    const char* said;
  } cases[] = {
      {"installed: HOME.DIR written to /srv/c/QAV/HOME.DIR.",
       "The DOS machine must be restarted for the new AUTOEXEC.BAT to take effect.",
       "qav-install: installed: HOME.DIR written to /srv/c/QAV/HOME.DIR. The DOS machine must be "
       "restarted for the new AUTOEXEC.BAT to take effect.\n"},
      {"not installed: /srv/c/AUTOEXEC.BAT is read-only.", "",
       "qav-install: not installed: /srv/c/AUTOEXEC.BAT is read-only.\n"},
      // A restart without a line says its notice alone; no line and no
      // notice say nothing.
      {"", "The DOS machine must be restarted.", "qav-install: The DOS machine must be restarted.\n"},
      {"", "", ""},
      // A host path with a line break in it cannot break the line.
      {"written to /srv/a\nb/HOME.DIR", "", "qav-install: written to /srv/a?b/HOME.DIR\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    set_outcome_line(c.line);
    EXPECT_EQ(standard_error_of([&] { say_outcome(c.notice); }), c.said);
  }
}

TEST_F(OutcomeTest, AnEndingSignalSaysTheLineThatHoldsThen) {
  set_outcome_line("nothing was written.");
  set_outcome_line("HOME.DIR written to /srv/c/QAV/HOME.DIR.");
  EXPECT_EQ(standard_error_of([] { say_outcome_after_signal(SIGINT); }),
            "qav-install: ended by Ctrl-C (SIGINT); HOME.DIR written to /srv/c/QAV/HOME.DIR.\n");
  set_outcome_line("");
  EXPECT_EQ(standard_error_of([] { say_outcome_after_signal(SIGTERM); }),
            "qav-install: ended by SIGTERM\n");
  // A line too long for the signal's slot is cut, its line break kept.
  set_outcome_line(std::string(40000, 'x').c_str());
  const std::string said = standard_error_of([] { say_outcome_after_signal(SIGHUP); });
  EXPECT_LT(said.size(), 40000u);
  EXPECT_TRUE(said.ends_with("xxx\n")) << said.substr(0, 80);
}

TEST(HostLocation, NamesTheHostFileOrTheImageAndTheDosName) {
  TestMachine machine;
  const fs::path c = machine.drive('C');
  machine.write_file('C', "QAV/RUNQAV.BAT", "");
  machine.start_in("C:\\QAV");
  machine.run([&] {
    EXPECT_EQ(host_location("RUNQAV.BAT"), (c / "QAV/RUNQAV.BAT").string());
    // A name to be created, and a directory.
    EXPECT_EQ(host_location("C:\\QAV\\HOME.DIR"), (c / "QAV/HOME.DIR").string());
    EXPECT_EQ(host_location("C:\\"), c.string());
    // Nowhere: an unmapped drive, a missing directory on the way, a name
    // that stands for two files.
    EXPECT_EQ(host_location("Q:\\FILE"), "");
    EXPECT_EQ(host_location("C:\\NONE\\FILE"), "");
  });
  machine.write_file('C', "TWIN.TXT", "");
  machine.write_file('C', "twin.txt", "");
  machine.run([] { EXPECT_EQ(host_location("C:\\TWIN.TXT"), ""); });
}

TEST(HostLocation, OnAnImageIsTheDosNameInTheImageFile) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  image_test::TempDir dir;
  const fs::path image = dir.path() / "dos.img";
  image_test::make_floppy(image);
  TestMachine machine;
  std::string error;
  ASSERT_TRUE(machine.map_image('C', image, 0, error)) << error;
  machine.run([&] {
    EXPECT_EQ(host_location("C:\\autoexec.bat"), "C:\\AUTOEXEC.BAT in " + image.string());
  });
}

TEST(FindOnPath, SaysWhereItMeetsTwoFilesNamedAlike) {
  TestMachine machine;
  machine.start_in("C:\\QAV");
  machine.set_dos_path("D:\\;C:\\");
  machine.drive('D');
  machine.write_file('C', "AUTOEXEC.BAT", "");
  machine.write_file('C', "autoexec.bat", "");
  machine.write_file('D', "ONLY.TXT", "");
  machine.run([] {
    char found[128] = "";
    bool twins = false;
    EXPECT_TRUE(find_on_path("AUTOEXEC.BAT", found, sizeof found, twins));
    EXPECT_TRUE(twins);
    EXPECT_STREQ(found, "C:");
    // The plain search finds nothing there, as before.
    EXPECT_FALSE(find_on_path("AUTOEXEC.BAT", found, sizeof found));
    // A single file is found as find_on_path finds it.
    EXPECT_TRUE(find_on_path("ONLY.TXT", found, sizeof found, twins));
    EXPECT_FALSE(twins);
    EXPECT_STREQ(found, "D:\\ONLY.TXT");
  });
}

}  // namespace
