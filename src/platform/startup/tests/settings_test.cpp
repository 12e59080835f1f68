// The program's settings: drives and the start directory, QAV_START, the
// command processor, the mouse and the restart, misspelt setting names, and
// what run_program does with its arguments and with a setting it cannot
// honour.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/startup/run_program.h"
#include "platform/startup/settings.h"

// Checks the settings at two levels. The fixture's tests call read_program_settings directly, with
// a map for the environment and a temporary directory tree for the host, and compare the resulting
// settings or error line; check_setting_names is fed lists of names. The last tests fork a child
// that calls run_program and compare its exit status and what it wrote to its two output pipes.
// The child walks environ to drop inherited QAV_ variables, so that only a case's own settings
// count.
extern char** environ;

namespace fs = std::filesystem;

namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string of its
    // own.
    std::string pattern = (fs::temp_directory_path() / "qav-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself be reached through a symbolic link. The tests compare
    // drive roots with top as exact strings, so top must already be the resolved path.
    top = fs::canonical(pattern);
    fs::create_directories(top / "c" / "qav" / "menus");
    fs::create_directories(top / "d");
    fs::create_directories(top / "elsewhere");
  }
  // remove_all deletes symbolic links without following them, so the links some tests make do no
  // harm here.
  void TearDown() override { fs::remove_all(top); }

  // The same settings object goes into every read of a test. A second read must therefore replace
  // what the first one left, as when comspec goes from built_in to unset to host_program.
  bool read(const fs::path& cwd) {
    return read_program_settings(
        [this](const char* name) -> const char* {
          // Null and "" mean different things to the reader: without QAV_COMSPEC the command
          // processor is built_in, with an empty one it is unset.
          auto it = environment.find(name);
          return it == environment.end() ? nullptr : it->second.c_str();
        },
        cwd, settings, error);
  }

  fs::path top;
  std::map<std::string, std::string> environment;
  ProgramSettings settings;
  std::string error;
};

TEST_F(Settings, NoDriveMakesTheStartDirectoryDriveC) {
  ASSERT_TRUE(read(top / "c" / "qav")) << error;
  EXPECT_EQ(settings.dos.drives[2].root, (top / "c" / "qav").string());
  EXPECT_EQ(settings.dos.start_drive.index(), 2);
  // The working directory became the root of C: itself, so the start is "\" and not \QAV.
  EXPECT_EQ(settings.dos.start_directory, "\\");
  // Index 0 is A: and 25 is Z:; every letter but C: has to stay unmapped.
  for (int drive = 0; drive < 26; ++drive)
    if (drive != 2) {
      EXPECT_TRUE(settings.dos.drives[drive].root.empty());
    }
  EXPECT_EQ(settings.dos.comspec, ComspecKind::built_in);
  EXPECT_TRUE(settings.dos.dos_path.empty());
  EXPECT_TRUE(settings.mouse_wanted);
  EXPECT_TRUE(settings.restart_command.empty());
}

TEST_F(Settings, MappedDrivesAndTheStartDirectory) {
  environment["QAV_DRIVE_C"] = (top / "c").string();
  // The slash at the end is there to be dropped: the root expected below has none.
  environment["QAV_DRIVE_D"] = (top / "d").string() + "/";
  environment["QAV_DOS_PATH"] = "C:\\DOS;D:\\UTIL";
  environment["QAV_MOUSE"] = "off";
  environment["QAV_RESTART"] = "echo restart";
  ASSERT_TRUE(read(top / "c" / "qav" / "menus")) << error;
  EXPECT_EQ(settings.dos.drives[2].root, (top / "c").string());
  EXPECT_EQ(settings.dos.drives[3].root, (top / "d").string());
  EXPECT_EQ(settings.dos.start_drive.index(), 2);
  // The part of the host path below the drive's root, qav/menus, turned into upper case with
  // backslashes.
  EXPECT_EQ(settings.dos.start_directory, "\\QAV\\MENUS");
  EXPECT_EQ(settings.dos.dos_path, "C:\\DOS;D:\\UTIL");
  EXPECT_FALSE(settings.mouse_wanted);
  EXPECT_EQ(settings.restart_command, "echo restart");

  // The innermost of nested mappings is the start drive; a symbolic link to
  // the start directory names the same place.
  environment["QAV_DRIVE_Q"] = (top / "c" / "qav").string();
  // The link lies beside c, outside every mapped drive, so the start directory can be placed only
  // after the link is resolved.
  fs::create_directory_symlink(top / "c" / "qav", top / "link");
  ASSERT_TRUE(read(top / "link" / "menus")) << error;
  // The resolved directory c/qav/menus lies in both C: and Q:. Q: has the deeper root, so the
  // start is Q: (index 16) with \MENUS, not C: with \QAV\MENUS.
  EXPECT_EQ(settings.dos.start_drive.index(), 16);
  EXPECT_EQ(settings.dos.start_directory, "\\MENUS");
}

TEST_F(Settings, CommandProcessorChoices) {
  // No drive is mapped in this test, so top serves as C: and the start directory cannot be the
  // cause of a failure.
  ASSERT_TRUE(read(top));
  EXPECT_EQ(settings.dos.comspec, ComspecKind::built_in);
  environment["QAV_COMSPEC"] = "";
  ASSERT_TRUE(read(top));
  EXPECT_EQ(settings.dos.comspec, ComspecKind::unset);
  environment["QAV_COMSPEC"] = "/bin/sh";
  ASSERT_TRUE(read(top)) << error;
  EXPECT_EQ(settings.dos.comspec, ComspecKind::host_program);
  EXPECT_EQ(settings.dos.comspec_program, "/bin/sh");
}

TEST_F(Settings, StartDirectoryOnNoDriveIsTheRootOfC) {
  environment["QAV_DRIVE_C"] = (top / "c").string();
  environment["QAV_DRIVE_D"] = (top / "d").string();
  // This fallback needs a mapped C:. With D: alone the same working directory is refused, as a
  // case of SettingsThatCannotBeHonoured shows.
  ASSERT_TRUE(read(top / "elsewhere")) << error;
  EXPECT_EQ(settings.dos.start_drive.index(), 2);
  EXPECT_EQ(settings.dos.start_directory, "\\");
}

// QAV_START names the start directory in DOS terms and overrides the host
// working directory (here always top/d, on drive D: when it is mapped).
TEST_F(Settings, StartSettingNamesTheStartDirectory) {
  // Mixed case on the host: the setting is matched without regard to case, and the start directory
  // comes back in upper case.
  fs::create_directories(top / "c" / "Mixed" / "Case");
  // A link that stays inside C: is followed, and the start is reported under its target's name:
  // C:\ALIAS\MENUS becomes \QAV\MENUS.
  fs::create_directory_symlink(top / "c" / "qav", top / "c" / "alias");
  // A ".." at the root stays at the root. In C:\..\QAV\.\..\..\QAV the first changes nothing, QAV
  // is entered and left again, the next ".." changes nothing, and the last QAV gives \QAV. A path
  // with no backslash after the colon, as in C:mixed\CASE, also counts from the root.
  struct Case {
    const char* start;
    bool map_drives;  // C: and D: mapped, Q: nested inside C:; else C: is the working directory
    uint16_t drive;
    const char* directory;
  } cases[] = {
      {"C:\\QAV", true, 2, "\\QAV"},
      {"c:/qav/MENUS/", true, 2, "\\QAV\\MENUS"},
      {"C:", true, 2, "\\"},
      {"C:\\..\\QAV\\.\\..\\..\\QAV", true, 2, "\\QAV"},
      {"C:mixed\\CASE", true, 2, "\\MIXED\\CASE"},
      {"C:\\ALIAS\\MENUS", true, 2, "\\QAV\\MENUS"},
      {"D:\\", true, 3, "\\"},
      // The drive it names is the start drive, even when another drive
      // nested inside holds the directory.
      {"C:\\QAV\\MENUS", true, 2, "\\QAV\\MENUS"},
      {"Q:\\MENUS", true, 16, "\\MENUS"},
      {"C:\\", false, 2, "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Drops the drives of the case before; otherwise the last case, which maps none, would not get
    // top/d as its C:.
    environment.clear();
    if (c.map_drives) {
      environment["QAV_DRIVE_C"] = (top / "c").string();
      environment["QAV_DRIVE_D"] = (top / "d").string();
      environment["QAV_DRIVE_Q"] = (top / "c" / "qav").string();
    }
    environment["QAV_START"] = c.start;
    // With the drives mapped, this working directory alone would give D:\, so a result on C: or Q:
    // shows that QAV_START was obeyed.
    ASSERT_TRUE(read(top / "d")) << error;
    EXPECT_EQ(settings.dos.start_drive.index(), c.drive);
    EXPECT_EQ(settings.dos.start_directory, c.directory);
  }
}

TEST_F(Settings, SettingsThatCannotBeHonoured) {
  // One file outside the drive stands in for a drive directory and for a program without execute
  // permission. The other, inside c/qav, is the last name of a QAV_START path.
  std::ofstream(top / "file") << "x";
  std::ofstream(top / "c" / "qav" / "file") << "x";
  // The name dd begins with the whole name of drive D:'s directory d. Comparing the paths as plain
  // text would place it on D:; they must be compared name by name.
  fs::create_directories(top / "dd");
  // This link leads from inside c to a directory beside it, so following it leaves the drive.
  fs::create_directory_symlink(top / "elsewhere", top / "c" / "out");
  // In the cases that map no drive, the working directory c becomes C:, which is why C:\QAV\GONE
  // is looked for in top/c/qav.
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    // May also climb out and come back: "../" and top's own name lead to top/dd again.
    std::string cwd;  // below top
    std::string names;  // the error line names this
  } cases[] = {
      {"missing drive directory", {{"QAV_DRIVE_D", "/nonexistent/qav-drive"}}, "c", "QAV_DRIVE_D"},
      {"line break in a value", {{"QAV_DRIVE_D", "/nonexistent\nqav-drive"}}, "c", "QAV_DRIVE_D"},
      {"drive is a file", {{"QAV_DRIVE_E", (top / "file").string()}}, "c", "QAV_DRIVE_E"},
      {"empty drive", {{"QAV_DRIVE_C", ""}}, "c", "QAV_DRIVE_C"},
      {"start directory on no drive, and no drive C:", {{"QAV_DRIVE_D", (top / "d").string()}},
       "elsewhere", "no drive"},
      {"start directory beside a drive with a common prefix",
       {{"QAV_DRIVE_D", (top / "d").string()}}, "../" + top.filename().string() + "/dd",
       "no drive"},
      {"empty start setting", {{"QAV_START", ""}}, "c", "QAV_START"},
      {"start setting without a drive", {{"QAV_START", "\\QAV"}}, "c", "drive letter"},
      {"start setting with a digit for a drive", {{"QAV_START", "1:\\QAV"}}, "c", "drive letter"},
      {"start setting on an unmapped drive", {{"QAV_START", "E:\\QAV"}}, "c", "QAV_DRIVE_E"},
      {"start setting names a missing directory", {{"QAV_START", "C:\\QAV\\GONE"}}, "c",
       "no directory GONE in C:\\QAV\\"},
      {"start setting names a file", {{"QAV_START", "C:\\QAV\\FILE"}}, "c", "no directory FILE"},
      {"start setting through a link out of the drive", {{"QAV_START", "C:\\OUT\\"}}, "c",
       "outside drive C:"},
      {"missing command processor", {{"QAV_COMSPEC", "/nonexistent/command.com"}}, "c",
       "QAV_COMSPEC"},
      {"command processor not executable", {{"QAV_COMSPEC", (top / "file").string()}}, "c",
       "QAV_COMSPEC"},
      {"mouse setting", {{"QAV_MOUSE", "maybe"}}, "c", "QAV_MOUSE"},
      {"cwd that no longer exists", {}, "gone", "start directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment = c.environment;
    // Without this, a read that set no message could pass on the text of the case before.
    error.clear();
    EXPECT_FALSE(read(top / c.cwd));
    EXPECT_NE(error.find(c.names), std::string::npos) << error;
    // Holds for the value with a line break too: quoting it must not split the message.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(Settings, DeepStartDirectoryIsRefused) {
  fs::path deep = top / "c";
  // Each name fits DOS by itself, but ten of them with their separators make 90 characters, so
  // only the total length can be the reason to refuse.
  for (int i = 0; i < 10; ++i) deep /= "abcdefgh";
  fs::create_directories(deep);
  environment["QAV_DRIVE_C"] = (top / "c").string();
  EXPECT_FALSE(read(deep));
  EXPECT_NE(error.find("too deep"), std::string::npos) << error;
}

TEST_F(Settings, NonAsciiNamesBecomeCodePage437) {
  fs::create_directories(top / "c" / "m\xC3\xA9nu");  // "ménu"
  environment["QAV_DRIVE_C"] = (top / "c").string();
  ASSERT_TRUE(read(top / "c" / "m\xC3\xA9nu")) << error;
  // The two UTF-8 bytes C3 A9 become the single byte 82, the code page's small e with acute
  // accent. The plain letters are raised to upper case, this one is not.
  EXPECT_EQ(settings.dos.start_directory, "\\M\x82NU");
  fs::create_directories(top / "c" / "\xE2\x82\xAC");  // the euro sign is not in code page 437
  EXPECT_FALSE(read(top / "c" / "\xE2\x82\xAC"));
  // A separator inside a host name would split it into two DOS names; the
  // characters DOS refuses in a name, or a trailing blank, make it unreachable.
  for (const char* name : {"a\\b", "a:b", "what?", "x*", "p|q", "\"quoted\"", "trailing "}) {
    SCOPED_TRACE(name);
    error.clear();
    // The directory really exists, so the refusal can come only from its name.
    fs::create_directories(top / "c" / name);
    EXPECT_FALSE(read(top / "c" / name));
    EXPECT_NE(error.find("DOS cannot show"), std::string::npos) << error;
  }
}

TEST(SettingNames, AMisspeltSettingNamesTheClosestOne) {
  // Case matters: QAV_DRIVE_c is refused although it differs from a real setting in case alone,
  // and the prefix in lower case is caught as well. Where no drive letter can be guessed, as in
  // QAV_DRIVE_1, the suggestion stops at QAV_DRIVE_. QAVX lacks the underscore and so is none of
  // this check's business.
  struct Case {
    const char* name;
    const char* closest;  // null: the name is accepted
  } cases[] = {
      {"QAV_DRIVE_c", "QAV_DRIVE_C"},   {"QAV_DRIVE_AA", "QAV_DRIVE_A"},
      {"QAV_DRIVE_1", "QAV_DRIVE_"},    {"QAV_DRIVE", "QAV_DRIVE_"},
      {"QAV_MOUS", "QAV_MOUSE"},        {"QAV_DOSPATH", "QAV_DOS_PATH"},
      {"QAV_STRAT", "QAV_START"},       {"QAV_restart", "QAV_RESTART"},
      {"QAV_COMSPEC_X", "QAV_COMSPEC"}, {"QAV_", "QAV_"},
      {"QAV_DRIVE_Z", nullptr},         {"QAV_START", nullptr},
      {"QAV_DOS_PATH", nullptr},        {"QAV_COMSPEC", nullptr},
      {"QAV_MOUSE", nullptr},           {"QAV_RESTART", nullptr},
      {"qav_drive_c", "QAV_DRIVE_C"},   {"qav_start", "QAV_START"},
      {"Qav_Mouse", "QAV_MOUSE"},       {"QAVX", nullptr},
      {"qavx", nullptr},                {"PATH", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The name stands between two ordinary variables, so the check has to get past HOME to find
    // it.
    const bool accepted = check_setting_names({"HOME", c.name, "TERM"}, error);
    EXPECT_EQ(accepted, c.closest == nullptr) << error;
    if (accepted) continue;
    // The message quotes the name just as it was written, in its own case.
    EXPECT_TRUE(error.starts_with(std::string(c.name) + " is not a setting")) << error;
    EXPECT_NE(error.find(std::string("did you mean ") + c.closest), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// ---------------------------------------------------------------------------
// run_program, started in a child process: its arguments, its messages and
// its status. Without a terminal a run that went on to the screen would end
// with status 2 and a line naming TERM or the terminal.

int never_called() { return 99; }

// A status of -1 stays when a pipe or the fork fails or when a signal ends the child. No test
// expects it, so each of these shows up as a failure.
struct ChildRun {
  int status = -1;
  std::string out, err;
};

// Reads until end of file, which comes only when every write end of the pipe is closed, and then
// closes fd, which the caller must not use again. A read error ends the loop just as the end of
// file does.
std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

// Runs run_program in a forked copy, so that its changes to the environment, working directory and
// descriptors never reach the test process. The arguments are taken by value because argv needs
// writable strings that belong to this call.
ChildRun run_child(const fs::path& cwd, std::vector<std::string> args,
                   const std::map<std::string, std::string>& environment) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // With the null device as input and pipes as output, none of the three standard streams is a
    // terminal.
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Only the case's settings: an inherited QAV_ variable (QAV_TEST_VERBOSE
    // of scripts/test, say) would be refused as a misspelt setting.
    std::vector<std::string> inherited;
    // The names are gathered first and removed afterwards, because unsetenv alters the very array
    // this loop walks. Each entry reads NAME=value; strcspn gives the length of the part before
    // the equals sign.
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::string_view(*entry).starts_with("QAV_"))
        inherited.emplace_back(*entry, std::strcspn(*entry, "="));
    for (const std::string& name : inherited) unsetenv(name.c_str());
    // Comes after the removal, or the case's own settings would be deleted with the inherited
    // ones.
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    // 98 differs from the 0 and 2 the tests expect and from the 99 of never_called, so a failed
    // chdir is not taken for an answer of run_program.
    if (chdir(cwd.c_str()) != 0) _exit(98);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    // The closing null is not counted in argc. With an empty args, argc is 0 and argv[0] is this
    // null, which the case "no name at all" relies on.
    argv.push_back(nullptr);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice. Output that run_program left unflushed would be lost as
    // well.
    _exit(run_program(static_cast<int>(args.size()), argv.data(),
                      {.entry = never_called, .version = "Test Program 2.0",
                       .purpose = "Tests the start of a program."}));
  }
  // The parent has to give up its own write ends before reading; while it held them, read_all
  // would wait for ever.
  close(out[1]);
  close(err[1]);
  ChildRun run;
  run.err = read_all(err[0]);  // the child writes little: one pipe cannot fill up
  run.out = read_all(out[0]);
  int status = 0;
  // Waits only after both pipes are drained, so the child cannot hang on a full pipe while the
  // parent hangs on the child.
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

TEST_F(Settings, HelpAndVersionAreAnsweredWithoutTheTerminal) {
  // Answered before any setting is looked at, even a wrong one.
  const std::map<std::string, std::string> wrong = {{"QAV_DRIVE_D", "/nonexistent/qav-drive"},
                                                    {"QAV_MOUS", "off"}};
  // The help option is found behind another argument and wins over the --version that follows it.
  // The usage line shows only the last part of the program's path.
  ChildRun help = run_child(top, {"/opt/qav/bin/qav-install", "C:", "--help", "--version"}, wrong);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: qav-install [--help | --version]\n")) << help.out;
  EXPECT_NE(help.out.find("Tests the start of a program."), std::string::npos) << help.out;
  for (const char* setting : {"QAV_DRIVE_A", "QAV_DRIVE_Z", "QAV_START", "QAV_DOS_PATH",
                              "QAV_COMSPEC", "QAV_MOUSE", "QAV_RESTART"})
    EXPECT_NE(help.out.find(setting), std::string::npos) << setting;
  EXPECT_EQ(help.err, "");

  ChildRun version = run_child(top, {"install", "--version"}, wrong);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Test Program 2.0\n");
  EXPECT_EQ(version.err, "");
}

TEST_F(Settings, RunProgramReportsABadSettingAndEndsWithStatus2) {
  // A message begins with the last part of argv[0], so /usr/local/bin/qav-install gives
  // "qav-install: "; with no argv[0] at all the name is "install". Options are matched whole:
  // --helpme is not --help, so that run goes on until it meets the missing terminal.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string message_start;
  } cases[] = {
      {"missing drive directory", {"install"}, {{"QAV_DRIVE_D", "/nonexistent/qav-drive"}},
       "install: QAV_DRIVE_D=/nonexistent/qav-drive is not a directory"},
      {"misspelt drive, started through a path", {"/usr/local/bin/qav-install", "-x"},
       {{"QAV_DRIVE_1", "/tmp"}}, "qav-install: QAV_DRIVE_1 is not a setting"},
      {"misspelt mouse setting", {"./qav-install"}, {{"QAV_MOUS", "off"}},
       "qav-install: QAV_MOUS is not a setting of this program; did you mean QAV_MOUSE?"},
      {"a setting in lower case", {"qav-install"}, {{"qav_start", "C:\\QAV"}},
       "qav-install: qav_start is not a setting of this program; did you mean QAV_START?"},
      {"start setting on an unmapped drive", {"install"}, {{"QAV_START", "E:\\QAV"}},
       "install: QAV_START=E:\\QAV names drive E:"},
      {"no name at all", {}, {{"QAV_START", "E:\\QAV"}}, "install: QAV_START"},
      {"no terminal", {"qav-install", "--helpme"}, {}, "qav-install: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = run_child(top, c.args, c.environment);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with(c.message_start)) << run.err;
    // Exactly one line break, and the next check puts it at the end: the whole report is one
    // finished line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
