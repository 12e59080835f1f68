// Whatever the disk or the user does, a run keeps the user's files whole:
// - every single file operation of a whole installation fails in turn;
// - the disk is full (a small tmpfs, filled nearly to the brim);
// - the process is killed (SIGKILL) before each of its file system calls;
// - long random key and click storms run the installer again and again.
// In each case AUTOEXEC.BAT is exactly the old or the new file, success is
// never announced for a file that was not replaced, and nothing is written
// outside the drives.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "install/tests/install_fixture.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The crash hook: while armed (only ever in a forked child), the process kills
// itself just before its n-th call of a file system operation that changes
// the disk. Everywhere else the calls go straight through.

namespace {

struct CrashHook {
  bool armed = false;
  long target = 0;  // 0: count only
  long count = 0;
};
CrashHook crash_hook;

// While set, fsync fails as a disk that reports its I/O error only when the
// data is forced out does.
bool fail_fsync = false;

void before_disk_call() {
  if (!crash_hook.armed) return;
  if (++crash_hook.count == crash_hook.target) raise(SIGKILL);
}

template <typename F>
F real_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  static auto real = real_function<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd > 2) before_disk_call();
  return real(fd, buffer, count);
}

int close(int fd) {
  static auto real = real_function<int (*)(int)>("close");
  if (fd > 2) before_disk_call();
  return real(fd);
}

int rename(const char* from, const char* to) {
  static auto real = real_function<int (*)(const char*, const char*)>("rename");
  before_disk_call();
  return real(from, to);
}

int unlink(const char* path) {
  static auto real = real_function<int (*)(const char*)>("unlink");
  before_disk_call();
  return real(path);
}

int fsync(int fd) {
  static auto real = real_function<int (*)(int)>("fsync");
  before_disk_call();
  if (fail_fsync) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int open(const char* path, int flags, ...) {
  static auto real = real_function<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) before_disk_call();
  return real(path, flags, mode);
}

}  // extern "C"

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(QAV_SOURCE_DIR) / "src/install/tests/fixtures" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string read_host_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// TMPDIR points at dir while the object lives, so that the test machine's
// drives are made there.
class TempDirScope {
 public:
  explicit TempDirScope(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirScope() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TempDirScope(const TempDirScope&) = delete;
  TempDirScope& operator=(const TempDirScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// A fresh directory that is removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A first installation from C:\QAV as the whole program runs it: Enter at
// both prompts, Yes to the change and to the start-up question; the script
// ends at the last box (tests add keys to go on). AUTOEXEC.BAT lies on the
// DOS PATH.
struct Installation {
  static constexpr const char* KEYS = "\r\rYY";
  static constexpr const char* HOME_DIR = "C:\r\ncd \\QAV\r\n";
  std::string original = fixture("case_b.bat");
  std::string expected_new = fixture("case_b.new");

  void prepare(TestMachine& machine) const {
    machine.start_in("C:\\QAV");
    machine.set_dos_path("C:\\");
    machine.write_file('C', "QAV/RUNQAV.BAT", "@ECHO RUNQAV ran\r\n");
    machine.write_file('C', "AUTOEXEC.BAT", original);
  }
};

bool shows(const TestMachine& machine, const char* text) {
  return machine.screen_text().find(text) != std::string::npos;
}

// What every run, whatever failed, must leave: AUTOEXEC.BAT old or new, the
// new one only with AUTOEXEC.OLD holding the old lines and HOME.DIR written,
// HOME.DIR whole or absent, and a restart only with AUTOEXEC.BAT replaced. An
// AUTOEXEC.BAT that is new without the restart keeps AUTOEXEC.QAV beside it.
void expect_consistent(const TestMachine& machine, const Installation& setup,
                       const TestRunResult& result) {
  const std::string now = machine.read_file('C', "AUTOEXEC.BAT");
  const bool is_new = now == setup.expected_new;
  EXPECT_TRUE(now == setup.original || is_new) << "AUTOEXEC.BAT is neither old nor new:\n" << now;
  if (machine.file_exists('C', "QAV/HOME.DIR")) {
    EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), Installation::HOME_DIR);
  } else {
    EXPECT_EQ(now, setup.original) << "AUTOEXEC.BAT changed without HOME.DIR";
  }
  if (result.restarted) {
    EXPECT_TRUE(is_new) << "restarted, but AUTOEXEC.BAT was not replaced";
  }
  if (is_new) {
    EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), setup.original);
    if (!result.restarted && !shows(machine, "now Installed")) {
      EXPECT_EQ(machine.read_file('C', "AUTOEXEC.QAV"), setup.expected_new);
    }
  }
}

// ---------------------------------------------------------------------------
// One failing file operation at a time, over a whole installation.

// Each operation of the run fails in turn. The run is made twice: once with
// the script ending at the last box, so that the screen shows what the run
// announced, and once with keys to spare, so that it goes on to its end.
TEST(ReliabilityFaults, EveryFailingOperationOfAWholeInstallationIsReportedNeverCalledSuccess) {
  const Installation setup;
  int operations = 0;
  std::map<std::string, int> outcomes;
  for (int n = 0; n == 0 || n <= operations; ++n) {
    SCOPED_TRACE("failing file operation " + std::to_string(n));
    for (bool to_the_end : {false, true}) {
      reset_all_subsystems();
      TestMachine machine;
      setup.prepare(machine);
      machine.keys(Installation::KEYS);
      if (to_the_end) machine.keys("      ");
      set_file_fault(FileOp::any, n);
      const TestRunResult result = machine.run(installer_main);
      if (n == 0 && !to_the_end) operations = file_operation_count(FileOp::any);
      set_file_fault(FileOp::any, 0);
      expect_consistent(machine, setup, result);

      const std::string now = machine.read_file('C', "AUTOEXEC.BAT");
      if (!to_the_end && !result.script_exhausted) {
        // A failure's message box took a key meant for a later question, and
        // the run ended there: nothing may have changed.
        EXPECT_FALSE(result.restarted);
        EXPECT_EQ(now, setup.original);
        outcomes["ended early"]++;
      } else if (!to_the_end) {
        // Stopped at the last box of the run: success, or a failure named.
        const bool success = shows(machine, "   The QAV Menu System is now Installed.");
        bool asked_again = false;
        if (success) {
          EXPECT_EQ(now, setup.expected_new);
          EXPECT_EQ(machine.read_file('C', "QAV/HOME.DIR"), Installation::HOME_DIR);
          outcomes["announced"]++;
        } else if (shows(machine, "Manual Installation REQUIRED") ||
                   shows(machine, "Not Found or Unable to Open")) {
          outcomes["reported"]++;
        } else {
          // A failure that sent the run back to a question (RUNQAV.BAT not
          // found: try again?) has changed nothing yet.
          EXPECT_EQ(now, setup.original) << machine.screen_text();
          asked_again = true;
          outcomes["asked again"]++;
        }
        // A HOME.DIR that could not be written is named as such.
        if (!machine.file_exists('C', "QAV/HOME.DIR") && !asked_again) {
          EXPECT_TRUE(shows(machine, "Cannot create 'HOME.DIR'")) << machine.screen_text();
        }
        if (shows(machine, "AUTOEXEC.BAT was NOT changed")) {
          EXPECT_EQ(now, setup.original);
          EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.QAV"));
        }
        if (n == 0) {
          EXPECT_TRUE(success) << machine.screen_text();
        }
      } else if (n == 0) {
        EXPECT_TRUE(result.restarted);
      }
    }
  }
  EXPECT_GT(operations, 20);
  EXPECT_GT(outcomes["reported"], 0);
  reset_all_subsystems();
}

// ---------------------------------------------------------------------------
// A full disk: a small tmpfs, filled to leave 0, 1, 2 ... pages free.

class ReliabilityFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (!mount_point_.path().empty() &&
        mount("tmpfs", mount_point_.path().c_str(), "tmpfs", 0, "size=512k,mode=0700") == 0) {
      mounted_ = true;
      return;
    }
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  }
  void TearDown() override {
    if (mounted_) umount2(mount_point_.path().c_str(), MNT_DETACH);
  }

  const fs::path& disk() const { return mount_point_.path(); }

  // Fills the disk, then frees pages until free_bytes are left.
  static bool fill_leaving(const fs::path& filler, size_t free_bytes) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(4096, 'f');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    const off_t keep = size > static_cast<off_t>(free_bytes) ? size - static_cast<off_t>(free_bytes) : 0;
    const bool ok = ftruncate(fd, keep) == 0;
    ::close(fd);
    return ok;
  }

 private:
  ScratchDir mount_point_{"qav-full-disk"};
  bool mounted_ = false;
};

TEST_F(ReliabilityFullDisk, NoRunLeavesAHalfWrittenFileAndOnlyAWholeReplacementSucceeds) {
  // A long AUTOEXEC.BAT, so that AUTOEXEC.OLD, AUTOEXEC.QAV and the copy's
  // new file each need several pages.
  Installation setup;
  std::string body = "@ECHO OFF\r\nPATH C:\\DOS;C:\\WINDOWS\r\n";
  for (int i = 0; i < 400; ++i) body += "REM line " + std::to_string(i) + " of a long file\r\n";
  setup.original = body;
  setup.expected_new = "@ECHO OFF\r\nPATH C:\\DOS;C:\\WINDOWS;C:\\QAV\r\n" +
                       body.substr(std::strlen("@ECHO OFF\r\nPATH C:\\DOS;C:\\WINDOWS\r\n")) +
                       "\r\nSET QAVPATH=C:\\QAV\r\n\r\nRUNQAV\r\n";
  const size_t page = 4096;
  int refused = 0;
  int succeeded = 0;
  for (size_t pages = 0; pages <= 16 && succeeded < 2; ++pages) {
    SCOPED_TRACE(std::to_string(pages) + " pages free");
    reset_all_subsystems();
    TempDirScope tmp(disk());
    std::optional<TestMachine> machine;
    machine.emplace();
    setup.prepare(*machine);
    ASSERT_TRUE(fill_leaving(disk() / "filler", pages * page));
    machine->keys(Installation::KEYS);
    machine->keys("      ");
    const TestRunResult result = machine->run(installer_main);
    expect_consistent(*machine, setup, result);
    if (result.restarted) {
      ++succeeded;
      EXPECT_EQ(machine->read_file('C', "AUTOEXEC.OLD"), setup.original);
    } else {
      ++refused;
      EXPECT_EQ(machine->read_file('C', "AUTOEXEC.BAT"), setup.original);
    }
    // No temporary file of the copy is left on the drive.
    for (const auto& entry : fs::directory_iterator(machine->drive('C'))) {
      EXPECT_NE(entry.path().filename().string().rfind("~COPY.", 0), 0u) << entry.path();
    }
    machine.reset();
    fs::remove(disk() / "filler");
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(succeeded, 0) << "not even 16 free pages were enough";
  reset_all_subsystems();
}

// ---------------------------------------------------------------------------
// Killed at any moment: a child runs the installer and kills itself before
// its n-th call that changes the disk; the parent looks at what is left.

struct ChildEnd {
  bool killed = false;
  bool finished = false;
  long calls = 0;  // disk calls the child made (when it finished)
};

ChildEnd run_child(const fs::path& temp, const Installation& setup, long kill_at) {
  int report[2];
  if (pipe(report) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(report[0]);
    setenv("TMPDIR", temp.c_str(), 1);
    reset_all_subsystems();
    // Kept alive on purpose: its destructor would remove the drives.
    auto* machine = new TestMachine;
    setup.prepare(*machine);
    machine->keys(Installation::KEYS);
    machine->keys("      ");
    crash_hook = CrashHook{true, kill_at, 0};
    machine->run(installer_main);
    crash_hook.armed = false;
    const long calls = crash_hook.count;
    ssize_t ignored = ::write(report[1], &calls, sizeof calls);
    (void)ignored;
    _exit(0);
  }
  ::close(report[1]);
  ChildEnd end;
  long calls = 0;
  if (::read(report[0], &calls, sizeof calls) == static_cast<ssize_t>(sizeof calls)) end.calls = calls;
  ::close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return end;
}

fs::path drive_root(const fs::path& temp, char letter) {
  const std::string prefix = std::string("qav-drive-") + letter + "-";
  for (const auto& entry : fs::directory_iterator(temp))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
  return {};
}

TEST(ReliabilityCrash, KilledBeforeAnyDiskCallAutoexecIsWholeOldOrNew) {
  const Installation setup;
  ScratchDir scratch("qav-crash");
  ASSERT_FALSE(scratch.path().empty());

  // A run to its end counts the calls.
  const fs::path counting = scratch.path() / "count";
  fs::create_directory(counting);
  const ChildEnd whole = run_child(counting, setup, 0);
  ASSERT_TRUE(whole.finished);
  ASSERT_GT(whole.calls, 10);
  EXPECT_EQ(read_host_file(drive_root(counting, 'C') / "AUTOEXEC.BAT"), setup.expected_new);

  int old_seen = 0;
  int new_seen = 0;
  for (long n = 1; n <= whole.calls; ++n) {
    SCOPED_TRACE("killed before disk call " + std::to_string(n));
    const fs::path temp = scratch.path() / std::to_string(n);
    fs::create_directory(temp);
    const ChildEnd end = run_child(temp, setup, n);
    ASSERT_TRUE(end.killed);
    const fs::path root = drive_root(temp, 'C');
    ASSERT_FALSE(root.empty());
    const std::string now = read_host_file(root / "AUTOEXEC.BAT");
    if (now == setup.original) {
      ++old_seen;
    } else if (now == setup.expected_new) {
      ++new_seen;
      // The old lines were kept before AUTOEXEC.BAT could change.
      EXPECT_EQ(read_host_file(root / "AUTOEXEC.OLD"), setup.original);
    } else {
      ADD_FAILURE() << "AUTOEXEC.BAT is neither old nor new:\n" << now;
    }
    std::error_code ec;
    fs::remove_all(temp, ec);
  }
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

// ---------------------------------------------------------------------------
// Storms: long seeded random scripts of keys and clicks, the installer run
// again and again on one machine until the script is used up.

// Every file below dir except those below the drive roots, with its size.
std::map<std::string, uintmax_t> tree_outside(const fs::path& dir, const std::vector<fs::path>& roots) {
  std::map<std::string, uintmax_t> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    bool in_drive = false;
    for (const fs::path& root : roots)
      if (p == root) in_drive = true;
    if (in_drive) {
      it.disable_recursion_pending();
      continue;
    }
    files[p.string()] = it->is_regular_file(ec) ? it->file_size(ec) : 0;
  }
  return files;
}

void script_storm(TestMachine& machine, uint32_t seed, int events) {
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  static constexpr char keys[] = "YNynTBtb  CcDdQq\\.:;*?ab01";
  static constexpr uint8_t extended[] = {SCAN_HOME, SCAN_END, SCAN_LEFT, SCAN_RIGHT, SCAN_INS,
                                         SCAN_DEL,  SCAN_UP,  SCAN_DOWN, SCAN_F1,    SCAN_ALT_C,
                                         SCAN_ALT_Q, SCAN_PGDN};
  // Cells where the installer has labels and markers: the choice bars, the
  // boxes' buttons, the close marker, the input bar.
  static constexpr int16_t targets[][2] = {{19, 18}, {44, 18}, {19, 15}, {44, 15}, {19, 16},
                                           {44, 16}, {3, 1},   {40, 13}, {30, 20}, {50, 20},
                                           {26, 22}, {60, 22}};
  for (int i = 0; i < events; ++i) {
    const int kind = pick(100);
    if (kind < 30) {
      machine.key(13);
    } else if (kind < 60) {
      machine.key(static_cast<uint8_t>(keys[pick(sizeof keys - 1)]));
    } else if (kind < 63) {
      machine.key(27);
    } else if (kind < 66) {
      machine.key(8);
    } else if (kind < 70) {
      machine.key(static_cast<uint8_t>(1 + pick(255)));
    } else if (kind < 78) {
      machine.extended(extended[pick(sizeof extended)]);
    } else if (kind < 88) {
      const auto& t = targets[pick(sizeof targets / sizeof targets[0])];
      machine.click(t[0], t[1]);
    } else if (kind < 94) {
      machine.click(static_cast<int16_t>(1 + pick(80)), static_cast<int16_t>(1 + pick(25)));
    } else if (kind < 96) {
      machine.press(static_cast<int16_t>(1 + pick(80)), static_cast<int16_t>(1 + pick(25)));
    } else {
      machine.advance_ms(static_cast<uint32_t>(pick(2000)));
    }
  }
}

TEST(ReliabilityStorm, RandomKeysAndClicksNeverCorruptAFileOrWriteOutsideTheDrives) {
  // The drives lie two levels below the watched directory, so that a name
  // that climbed out of a drive by any number of levels lands where it is seen.
  ScratchDir watched("qav-storm");
  ASSERT_FALSE(watched.path().empty());
  const fs::path temp = watched.path() / "a" / "b";
  fs::create_directories(temp);
  std::ofstream(watched.path() / "a" / "AUTOEXEC.BAT") << "outside\r\n";
  std::ofstream(watched.path() / "RUNQAV.BAT") << "outside\r\n";

  int restarts = 0;
  int runs = 0;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    reset_all_subsystems();
    TempDirScope tmp(temp);
    TestMachine machine;
    const Installation setup;
    setup.prepare(machine);
    machine.write_file('C', "AUTOEXEC.BAT", fixture("case_b2.bat"));
    machine.drive('D');
    machine.write_file('D', "QAV/RUNQAV.BAT", "@ECHO RUNQAV on D\r\n");
    machine.set_mouse(seed % 4 != 0);
    const std::vector<fs::path> roots{machine.drive('C'), machine.drive('D')};
    const auto before = tree_outside(watched.path(), roots);

    script_storm(machine, seed, 1500);
    for (int round = 0; round < 200 && machine.script_left() > 0; ++round) {
      reset_all_subsystems();
      const std::string was = machine.read_file('C', "AUTOEXEC.BAT");
      const TestRunResult result = machine.run(installer_main);
      ++runs;
      const std::string now = machine.read_file('C', "AUTOEXEC.BAT");
      if (result.restarted) ++restarts;
      // AUTOEXEC.BAT changes only in a run that restarts, and then its old
      // lines are in AUTOEXEC.OLD.
      if (now != was) {
        EXPECT_TRUE(result.restarted) << "changed without the restart";
        EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), was);
      }
      EXPECT_FALSE(machine.file_exists('C', "AUTOEXEC.QAV"));
      if (result.script_exhausted) break;
    }
    EXPECT_EQ(tree_outside(watched.path(), roots), before) << "a file outside the drives changed";
  }
  // The storms went the whole way often enough to mean something.
  EXPECT_GT(restarts, 0);
  EXPECT_GT(runs, 24);
  reset_all_subsystems();
}

}  // namespace

// COPY forces its new file out before it renames it over the destination: a
// flush that fails is a failed copy, said as such, and the destination keeps
// its old bytes with no temporary file left beside it.
TEST(ReliabilityFlush, AFailedFlushInCopyIsAFailureAndLeavesTheDestinationOld) {
  TestMachine machine;
  machine.write_file('C', "AUTOEXEC.QAV", "new\r\n");
  machine.write_file('C', "AUTOEXEC.BAT", "old\r\n");
  int result = 0;
  machine.run([&] {
    fail_fsync = true;
    result = run_command("copy autoexec.qav autoexec.bat");
    fail_fsync = false;
  });
  EXPECT_NE(result, 0);
  EXPECT_EQ(machine.command_output().find("1 file(s) copied"), std::string::npos) << machine.command_output();
  EXPECT_NE(machine.command_output().find("0 file(s) copied"), std::string::npos) << machine.command_output();
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), "old\r\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(machine.drive('C'))) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"AUTOEXEC.BAT", "AUTOEXEC.QAV"}));
}
