// Whole installations into floppy images made to mislead: long names that
// read as the names the installation uses, sizes the cluster chains cannot
// hold, and another program changing the image while a question waits. The
// user's files survive byte for byte and the screen says what happened.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/tests/install_fixture.h"
#include "platform/testing/image_fixture.h"

namespace {

using namespace image_test;

constexpr uint64_t ROOT_START = 19 * 512;  // a 1.44 MB floppy's root directory
// The keys of an installation up to its last message, which stays on the
// screen as the run ends there.
constexpr const char* KEYS = "\r\rYY";

void put(const fs::path& image, const std::string& dos_path, const std::string& bytes,
         const fs::path& scratch) {
  write_host(scratch / "upload", bytes);
  int status = 0;
  const std::string out =
      mtools("mcopy", image, 0, quoted(scratch / "upload") + " '::/" + dos_path + "'", &status);
  ASSERT_EQ(status, 0) << out;
}

void patch(const fs::path& image, uint64_t at, uint32_t value, int size) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  for (int i = 0; i < size; ++i) f.put(static_cast<char>(value >> (8 * i)));
}

// The file alias (a mixed-case name that mcopy writes with a long name),
// whose long name is then patched at one letter to read long_name.
void put_long_named(const fs::path& image, const std::string& alias, const std::string& long_name,
                    const std::string& bytes, const fs::path& scratch) {
  ASSERT_EQ(alias.size(), long_name.size());
  write_host(scratch / "upload", bytes);
  int status = 0;
  const std::string out = shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(image) + " " +
                                    quoted(scratch / "upload") + " '::/" + alias + "' </dev/null",
                                &status);
  ASSERT_EQ(status, 0) << out;
  const std::string leaf = alias.substr(alias.find('/') + 1);
  const std::string wanted = long_name.substr(long_name.find('/') + 1);
  std::string units;
  for (char c : leaf.substr(0, 5)) units += std::string{c, '\0'};
  const size_t slot = read_host(image).find(units) - 1;
  static constexpr int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t i = 0; i < leaf.size(); ++i)
    if (leaf[i] != wanted[i]) patch(image, slot + at[i], static_cast<uint8_t>(wanted[i]), 1);
}

struct Outcome {
  std::string screen;
  bool restarted = false;
  std::string line;  // the outcome line
};

class ImageInstallHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IMAGE_TOOLS();
    image = dir / "floppy.img";
    make_floppy(image);
    mtools("mmd", image, 0, "::/QAV");
    put(image, "QAV/RUNQAV.BAT", "@ECHO RUNQAV ran\r\n", dir.path());
  }

  Outcome install(const std::function<void()>& meanwhile = nullptr, const char* keys = KEYS) {
    // Another program's change while the last question (start at boot?) waits.
    if (meanwhile) return install_with("\r\rY", meanwhile, "Y");
    return install_with(keys, nullptr, "");
  }

  // The keys before, then another program's change (if any) while the run
  // waits there, then the keys after.
  Outcome install_with(const char* before, const std::function<void()>& meanwhile, const char* after) {
    reset_all_subsystems();
    Outcome outcome;
    {
      TestMachine machine;
      std::string error;
      EXPECT_TRUE(machine.map_image('C', image, 0, error)) << error;
      machine.start_in("C:\\QAV");
      machine.set_dos_path("C:\\");
      machine.keys(before);
      if (meanwhile) machine.meanwhile(meanwhile);
      machine.keys(after);
      const TestRunResult result = machine.run(installer_main);
      outcome.restarted = result.restarted;
      outcome.screen = machine.screen_text();
      outcome.line = result.outcome;
    }
    reset_all_subsystems();
    return outcome;
  }

  // The image the installations start from: RUNQAV.BAT in C:\QAV and an
  // AUTOEXEC.BAT.
  void make_starting_image(const std::string& autoexec = "PATH C:\\DOS\r\n") {
    make_floppy(image);
    mtools("mmd", image, 0, "::/QAV");
    put(image, "QAV/RUNQAV.BAT", "@ECHO RUNQAV ran\r\n", dir.path());
    put(image, "AUTOEXEC.BAT", autoexec, dir.path());
  }

  // The text with every {IMG} replaced by the image file's path.
  std::string with_image(std::string text) const {
    for (size_t at = text.find("{IMG}"); at != std::string::npos; at = text.find("{IMG}", at))
      text.replace(at, 5, image.string());
    return text;
  }

  std::string type(const std::string& dos_path) {
    return mtools("mtype", image, 0, "'::/" + dos_path + "'");
  }
  bool exists(const std::string& dos_path) {
    int status = 0;
    mtools("mdir", image, 0, "-b '::/" + dos_path + "'", &status);
    return status == 0;
  }

  TempDir dir;
  fs::path image;
};

// The directory entry (by its 11-byte stored name) and the bytes of a
// one-cluster file, as the image holds them.
std::string stored_file(const fs::path& image, const std::string& stored) {
  const std::string bytes = read_host(image);
  for (uint64_t at = ROOT_START; at + 32 <= bytes.size(); at += 32) {
    if (bytes.compare(at, 11, stored) != 0 || bytes[at + 11] == 0x0F) continue;
    const uint32_t cluster = static_cast<uint8_t>(bytes[at + 26]) | static_cast<uint8_t>(bytes[at + 27]) << 8;
    const uint32_t size = static_cast<uint8_t>(bytes[at + 28]) | static_cast<uint8_t>(bytes[at + 29]) << 8;
    return bytes.substr(at, 32) + bytes.substr(33 * 512 + (cluster - 2) * 512, std::min<uint32_t>(size, 512));
  }
  return "<missing>";
}

TEST_F(ImageInstallHostile, ALongNameThatReadsAsAnInstallationNameIsATwin) {
  // Each as on a directory drive where a second host name folds to the
  // same DOS name: the same screen, and the user's files as they were.
  struct Case {
    const char* what;
    const char* alias;      // the user's file as mcopy writes it, with a long name
    const char* long_name;  // what that long name is patched to
    const char* stored;     // the file's short name as stored
    const char* twin;       // the directory drive's second host name
    const char* keys;
    const char* message;
  } cases[] = {
      {"a twin of AUTOEXEC.BAT", "Autoexeq.Bat", "Autoexec.Bat", "AUTOEXEQBAT", "autoexec.bat",
       "\r\rY", "Two files are named 'AUTOEXEC.BAT'"},
      {"a file whose long name is AUTOEXEC.OLD", "Autoexeq.Old", "Autoexec.Old", "AUTOEXEQOLD",
       "autoexec.old", "\r\rY", "Two files are named 'AUTOEXEC.OLD'"},
      {"a file whose long name is AUTOEXEC.QAV", "Autoexeq.Qav", "Autoexec.Qav", "AUTOEXEQQAV",
       "autoexec.qav", "\r\rY", "Two files are named 'AUTOEXEC.QAV'"},
      {"a file whose long name is QAV\\HOME.DIR", "QAV/Homq.Dir", "QAV/Home.Dir", "HOMQ    DIR",
       "QAV/home.dir", "\r\r", "Cannot create 'HOME.DIR'"},
      // No name for the copy's report beside an ambiguous one: the step stops
      // before the copy.
      {"a file whose long name is NULL", "Nulq", "Null", "NULQ       ", "null", KEYS,
       "AUTOEXEC.BAT was NOT changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory drive.
    Outcome expected;
    {
      reset_all_subsystems();
      TestMachine machine;
      machine.write_file('C', "QAV/RUNQAV.BAT", "@ECHO RUNQAV ran\r\n");
      machine.write_file('C', "AUTOEXEC.BAT", "PATH C:\\DOS\r\n");
      const std::string upper_twin = [&] {
        std::string t = c.twin;
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return std::toupper(ch); });
        return t;
      }();
      if (upper_twin != "AUTOEXEC.BAT") machine.write_file('C', upper_twin, "the user's own\r\n");
      machine.write_file('C', c.twin, "the user's own\r\n");
      machine.start_in("C:\\QAV");
      machine.set_dos_path("C:\\");
      machine.keys(c.keys);
      expected.restarted = machine.run(installer_main).restarted;
      expected.screen = machine.screen_text();
      reset_all_subsystems();
    }
    make_floppy(image);
    mtools("mmd", image, 0, "::/QAV");
    put(image, "QAV/RUNQAV.BAT", "@ECHO RUNQAV ran\r\n", dir.path());
    put(image, "AUTOEXEC.BAT", "PATH C:\\DOS\r\n", dir.path());
    put_long_named(image, c.alias, c.long_name, "the user's own\r\n", dir.path());
    const std::string user_file = stored_file(image, c.stored);
    const std::string autoexec = stored_file(image, "AUTOEXECBAT");
    const Outcome outcome = install(nullptr, c.keys);
    EXPECT_NE(outcome.screen.find(c.message), std::string::npos) << outcome.screen;
    EXPECT_EQ(outcome.screen, expected.screen);
    EXPECT_EQ(outcome.restarted, expected.restarted);
    EXPECT_EQ(stored_file(image, c.stored), user_file);
    if (!outcome.restarted) {
      EXPECT_EQ(stored_file(image, "AUTOEXECBAT"), autoexec);
    }
    EXPECT_EQ(fsck_report(image), "");
  }
}

TEST_F(ImageInstallHostile, ASizeTheChainCannotHoldIsRefusedBeforeTheScreen) {
  struct Case {
    const char* what;
    uint32_t size;
    bool no_cluster;
  } cases[] = {
      {"136 bytes and no cluster", 136, true},
      {"1000 bytes on one cluster", 1000, false},
      {"1 GiB on one cluster", 1u << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_floppy(image);
    mtools("mmd", image, 0, "::/QAV");
    put(image, "QAV/RUNQAV.BAT", "@ECHO RUNQAV ran\r\n", dir.path());
    put(image, "AUTOEXEC.BAT", std::string(300, 'p'), dir.path());
    const std::string bytes = read_host(image);
    uint64_t at = ROOT_START;
    while (bytes.compare(at, 11, "AUTOEXECBAT") != 0) at += 32;
    if (c.no_cluster) {
      // The cluster freed in both tables, the entry pointing at none.
      const uint32_t cluster = static_cast<uint8_t>(bytes[at + 26]);
      for (uint64_t table : {512u, 512u + 9 * 512u}) {
        const uint64_t fat_at = table + cluster + cluster / 2;
        const uint32_t pair = static_cast<uint8_t>(bytes[fat_at]) | static_cast<uint8_t>(bytes[fat_at + 1]) << 8;
        patch(image, fat_at, (cluster & 1) ? pair & 0x000F : pair & 0xF000, 2);
      }
      patch(image, at + 26, 0, 2);
    }
    patch(image, at + 28, c.size, 4);
    // The drive is refused where it is mapped, before any screen, and the
    // image is not written at all.
    const std::string before = read_host(image);
    reset_all_subsystems();
    {
      TestMachine machine;
      std::string error;
      EXPECT_FALSE(machine.map_image('C', image, 0, error));
      EXPECT_NE(error.find("fsck.fat -n"), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    reset_all_subsystems();
    EXPECT_EQ(read_host(image), before);
  }
}

// What another program does to the image file while the run waits.
struct OtherChange {
  const char* what;
  std::function<void(const fs::path& image, const fs::path& scratch)> other;
  bool sound;  // the image holds a sound file system after it
};

const OtherChange OTHER_CHANGES[] = {
    {"cut short by a sector",
     [](const fs::path& image, const fs::path&) { fs::resize_file(image, 1474560 - 512); }, false},
    {"a file copied in",
     [](const fs::path& image, const fs::path& scratch) { put(image, "ELSE.TXT", "else", scratch); }, true},
    {"replaced by a copy of itself",
     [](const fs::path& image, const fs::path& scratch) {
       fs::copy_file(image, scratch / "copy.img", fs::copy_options::overwrite_existing);
       fs::rename(scratch / "copy.img", image);
     },
     true},
    {"its permissions changed",
     [](const fs::path& image, const fs::path&) {
       fs::permissions(image, fs::perms::owner_exec, fs::perm_options::add);
     },
     true},
    {"touched",
     [](const fs::path& image, const fs::path&) {
       fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(5));
     },
     true},
};

TEST_F(ImageInstallHostile, AnImageChangedWhileAQuestionWaitsIsNotWritten) {
  for (const OtherChange& c : OTHER_CHANGES) {
    SCOPED_TRACE(c.what);
    make_starting_image();
    std::string after_other;
    const Outcome outcome = install([&] {
      c.other(image, dir.path());
      after_other = read_host(image);
    });
    EXPECT_NE(outcome.screen.find("AUTOEXEC.BAT changed meanwhile"), std::string::npos)
        << outcome.screen;
    EXPECT_FALSE(outcome.restarted);
    EXPECT_EQ(read_host(image), after_other);
  }

  // A program that opens the image for writing and holds it (an emulator
  // started meanwhile), without a change yet.
  make_starting_image();
  pid_t other = -1;
  std::string before;
  const Outcome outcome = install([&] {
    before = read_host(image);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    other = fork();
    if (other == 0) {
      const int fd = ::open(image.c_str(), O_RDWR);
      (void)!write(ready[1], "x", 1);
      pause();
      _exit(fd >= 0 ? 0 : 1);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
  });
  ASSERT_GT(other, 0);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_NE(outcome.screen.find("AUTOEXEC.BAT changed meanwhile"), std::string::npos) << outcome.screen;
  EXPECT_FALSE(outcome.restarted);
  EXPECT_EQ(read_host(image), before);
}

// PATH with a program of the test's own first on it, or (body null) with no
// mtools program at all, for as long as it lives.
class ToolsOnPath {
 public:
  ToolsOnPath(const fs::path& directory, const char* tool, const char* body) {
    const char* path = std::getenv("PATH");
    saved_ = path != nullptr ? path : "";
    fs::create_directories(directory);
    if (body != nullptr) {
      const std::string real = shell(std::string("command -v ") + tool);
      write_host(directory / tool, "#!/bin/sh\nREAL=" + real.substr(0, real.find('\n')) + "\n" + body + "\n");
      fs::permissions(directory / tool, fs::perms::owner_all);
    }
    setenv("PATH", body != nullptr ? (directory.string() + ":" + saved_).c_str() : directory.c_str(), 1);
  }
  ~ToolsOnPath() { setenv("PATH", saved_.c_str(), 1); }
  ToolsOnPath(const ToolsOnPath&) = delete;
  ToolsOnPath& operator=(const ToolsOnPath&) = delete;

 private:
  std::string saved_;
};

// A write the image refuses says the image's own cause in the line, never a
// guess: the user acts on what really stopped the run.
TEST_F(ImageInstallHostile, ARefusedWriteSaysTheImagesOwnCause) {
  struct Case {
    const char* what;
    const char* mcopy;  // the test's mcopy (REAL: the real one), or null: no mtools at all
    bool fake;          // an mcopy of the test's is first on PATH
    std::function<void(const fs::path& image)> setup;
    const char* keys;
    const char* line;  // {IMG} for the image file
    bool sound;        // fsck.fat finds the image sound after the run
  } cases[] = {
      {"mtools not installed", nullptr, false, nullptr, KEYS,
       "not installed: HOME.DIR could not be written in C:\\QAV in {IMG} (mcopy is not installed "
       "(Debian package mtools); install it); nothing was written. Put that right and run the "
       "installer again.",
       true},
      {"mcopy failing with its own message",
       "echo 'init: no such device or address: sector 7' >&2; echo 'a second line' >&2; exit 1", true,
       nullptr, KEYS,
       "not installed: HOME.DIR could not be written in C:\\QAV in {IMG} (init: no such device or "
       "address: sector 7); nothing was written. Put that right and run the installer again.",
       true},
      // A program that writes one copy of the table only: what it left is
      // damage, and nothing more is written.
      {"the FATs come to differ", "\"$REAL\" \"$@\" || exit $?\nprintf Z | dd of=\"$2\" bs=1 seek=5220 "
       "conv=notrunc 2>/dev/null", true, nullptr, KEYS,
       "not installed: HOME.DIR could not be written in C:\\QAV in {IMG} (its file system is damaged "
       "(the FATs differ); check it with fsck.fat -n); nothing was written. Put that right and run "
       "the installer again.",
       false},
      {"a directory named AUTOEXEC.BAT", "exec \"$REAL\" \"$@\"", true,
       [](const fs::path& image) {
         mtools("mdel", image, 0, "::/AUTOEXEC.BAT");
         mtools("mmd", image, 0, "::/AUTOEXEC.BAT");
       },
       "\r\rYC\r ",
       "not installed: AUTOEXEC.BAT cannot be created in C:\\ in {IMG} (AUTOEXEC.BAT is a directory); "
       "HOME.DIR written to C:\\QAV\\HOME.DIR in {IMG}. Put that right and run the installer again.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_starting_image();
    if (c.setup) c.setup(image);
    const std::string autoexec = stored_file(image, "AUTOEXECBAT");
    Outcome outcome;
    {
      const ToolsOnPath tools(dir / "tools", "mcopy", c.fake ? c.mcopy : nullptr);
      outcome = install(nullptr, c.keys);
    }
    EXPECT_EQ(outcome.line, with_image(c.line));
    EXPECT_FALSE(outcome.restarted);
    EXPECT_EQ(stored_file(image, "AUTOEXECBAT"), autoexec);
    if (c.sound) {
      EXPECT_EQ(fsck_report(image), "");
    }
    fs::remove_all(dir / "tools");
  }
}

// Another program changes the image file while a prompt or a question
// waits, also before the step it holds up has read anything: the line says
// that the drive changed meanwhile (the drive cannot tell which file
// changed, nor whether any byte did when only the times moved), never a
// read-only drive or a missing RUNQAV.BAT, and nothing is written after it.
TEST_F(ImageInstallHostile, AnImageChangedWhileAPromptWaitsSaysChangedMeanwhile) {
  struct Wait {
    const char* what;
    const char* before;  // the keys up to the wait
    const char* after;   // the keys from there to the message that ends the run
    const char* message;
    const char* line;    // {IMG} for the image file
  } waits[] = {
      {"the first prompt", "", "\r\r", "Cannot create 'HOME.DIR'",
       "not installed: C:\\QAV in {IMG} was changed by another program meanwhile; nothing was "
       "written. Run the installer again."},
      {"the question before AUTOEXEC.BAT is changed", "\r\r", "Y", "AUTOEXEC.BAT changed meanwhile",
       "not installed: C:\\AUTOEXEC.BAT in {IMG} was changed by another program meanwhile; HOME.DIR "
       "written to C:\\QAV\\HOME.DIR in {IMG}. Run the installer again."},
      // Top, Yes to the start at boot, and the notice that the line may
      // need moving.
      {"the question top or bottom", "\r\rY", "TY ", "AUTOEXEC.BAT changed meanwhile",
       "not installed: C:\\AUTOEXEC.BAT in {IMG} was changed by another program meanwhile; HOME.DIR "
       "written to C:\\QAV\\HOME.DIR in {IMG}. Run the installer again."},
  };
  for (const Wait& w : waits) {
    for (const OtherChange& c : OTHER_CHANGES) {
      SCOPED_TRACE(std::string(c.what) + " at " + w.what);
      // Lines the rewrite can jump over: the question top or bottom is asked.
      make_starting_image("IF EXIST C:\\SKIP GOTO END\r\nPATH C:\\DOS\r\n:END\r\n");
      std::string after_other;
      const Outcome outcome = install_with(w.before, [&] {
        c.other(image, dir.path());
        after_other = read_host(image);
      }, w.after);
      EXPECT_EQ(outcome.line, with_image(w.line));
      EXPECT_NE(outcome.screen.find(w.message), std::string::npos) << outcome.screen;
      EXPECT_FALSE(outcome.restarted);
      EXPECT_EQ(read_host(image), after_other);
      if (c.sound) {
        EXPECT_EQ(fsck_report(image), "");
      }
    }
  }
}

}  // namespace
