// Whole installations into FAT disk images (a floppy, partitioned FAT16 and
// FAT32 hard disks), made at test time with mkfs.fat: byte for byte what the
// same installation leaves on a directory drive, with every file operation
// failing in turn, checked by fsck.fat after every run, and booted in DOSBox
// from the image.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install/tests/install_fixture.h"
#include "platform/testing/image_fixture.h"

// The crash hook: while armed (only ever in a forked child), the process
// kills itself before it starts its n-th program, so that every mtools run
// before it has ended and none after it has begun; or, with after, as soon
// as its n-th program has ended (the last one's end has no later start).
namespace {
struct SpawnHook {
  bool armed = false;
  long target = 0;
  long count = 0;
  bool after = false;
  pid_t last = 0;
} spawn_hook;
}  // namespace

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[],
                            char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);
  static const auto real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawnp"));
  if (spawn_hook.armed && ++spawn_hook.count == spawn_hook.target && !spawn_hook.after) raise(SIGKILL);
  const int result = real(pid, file, actions, attributes, argv, envp);
  if (result == 0 && pid != nullptr) spawn_hook.last = *pid;
  return result;
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
  using Wait = pid_t (*)(pid_t, int*, int);
  static const auto real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "waitpid"));
  const pid_t result = real(pid, status, options);
  if (spawn_hook.armed && spawn_hook.after && result > 0 && result == spawn_hook.last &&
      spawn_hook.count == spawn_hook.target)
    raise(SIGKILL);
  return result;
}

namespace {

using namespace image_test;

std::string fixture(const std::string& name) {
  return read_host(fs::path(QAV_SOURCE_DIR) / "src/install/tests/fixtures" / name);
}

enum class Kind { floppy, fat16, fat32 };

struct ImageKind {
  const char* name;
  Kind kind;
};
constexpr ImageKind IMAGE_KINDS[] = {{"floppy", Kind::floppy}, {"fat16", Kind::fat16}, {"fat32", Kind::fat32}};

// Makes the image and gives the offset of its file system.
uint64_t make_image(Kind kind, const fs::path& image) {
  switch (kind) {
    case Kind::floppy:
      make_floppy(image);
      return 0;
    case Kind::fat16:
      make_hard_disk(image, 32, 16, 0x06);
      return 63 * 512;
    case Kind::fat32:
      make_hard_disk(image, 40, 32, 0x0C);
      return 63 * 512;
  }
  return 0;
}

// The files a drive starts with: DOS path (with "/") to bytes.
using Files = std::map<std::string, std::string>;

Files starting_files(const std::string& autoexec) {
  return {{"AUTOEXEC.BAT", autoexec},
          {"QAV/RUNQAV.BAT", "@ECHO RUNQAV ran\r\n"},
          {"DOS/README.TXT", "a file of another directory\r\n"}};
}

void put_into_image(const fs::path& image, uint64_t offset, const Files& files, const fs::path& scratch) {
  std::set<std::string> made;
  for (const auto& [path, bytes] : files) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string dir = path.substr(0, slash);
      if (made.insert(dir).second) mtools("mmd", image, offset, "'::/" + dir + "'");
    }
    const fs::path host = scratch / "upload";
    write_host(host, bytes);
    int status = 0;
    const std::string out = mtools("mcopy", image, offset, quoted(host) + " '::/" + path + "'", &status);
    ASSERT_EQ(status, 0) << out;
  }
}

// Every file of the image, by its DOS path ("/" separated), with its bytes.
Files files_of_image(const fs::path& image, uint64_t offset) {
  Files files;
  std::istringstream listing(mtools("mdir", image, offset, "-/ -a -b ::/"));
  std::string line;
  while (std::getline(listing, line)) {
    if (line.rfind("::/", 0) != 0 || line.back() == '/') continue;
    const std::string path = line.substr(3);
    files[path] = mtools("mtype", image, offset, "'::/" + path + "'");
  }
  return files;
}

// Every file below a directory drive's root, by its upper-cased DOS path.
Files files_of_directory(const fs::path& root) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string path = fs::relative(entry.path(), root).string();
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::toupper(c); });
    files[path] = read_host(entry.path());
  }
  return files;
}

struct Outcome {
  Files files;
  bool restarted = false;
  std::string command_output;
  std::string screen;
};

class ImageInstall : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_IMAGE_TOOLS(); }

  // The installation by keys on a directory drive.
  static Outcome on_directory(const Files& start, const std::string& keys) {
    reset_all_subsystems();
    TestMachine machine;
    for (const auto& [path, bytes] : start) machine.write_file('C', path, bytes);
    machine.start_in("C:\\QAV");
    machine.set_dos_path("C:\\");
    machine.keys(keys);
    const TestRunResult result = machine.run(installer_main);
    Outcome outcome{files_of_directory(machine.drive('C')), result.restarted, machine.command_output(),
                    machine.screen_text()};
    reset_all_subsystems();
    return outcome;
  }

  // The same on an image as drive C:; the image is checked by fsck.fat.
  static Outcome on_image(const fs::path& image, uint64_t offset, const std::string& keys) {
    reset_all_subsystems();
    Outcome outcome;
    {
      TestMachine machine;
      std::string error;
      EXPECT_TRUE(machine.map_image('C', image, 0, error)) << error;
      machine.start_in("C:\\QAV");
      machine.set_dos_path("C:\\");
      machine.keys(keys);
      const TestRunResult result = machine.run(installer_main);
      outcome.restarted = result.restarted;
      outcome.command_output = machine.command_output();
      outcome.screen = machine.screen_text();
    }
    reset_all_subsystems();
    outcome.files = files_of_image(image, offset);
    EXPECT_EQ(fsck_report(image, offset), "");
    return outcome;
  }

  TempDir dir;
};

TEST_F(ImageInstall, AnImageGetsTheSameBytesAsADirectoryDrive) {
  // Keys: a first installation with the start at boot (a restart), the same
  // without it (RUNQAV.BAT then runs from the image), and a refusal.
  const char* key_runs[] = {"\r\rYY      ", "\r\rYN      ", "\r\rN      "};
  const char* autoexecs[] = {"case_a.bat", "case_b.bat", "case_c.bat", "drdos_block.bat",
                             "goto_ctrlz.bat", "path_zoo.bat"};
  for (const ImageKind& kind : IMAGE_KINDS) {
    for (const char* autoexec : autoexecs) {
      for (const char* keys : key_runs) {
        // Every case on the floppy; the hard disks take the main two.
        const bool main_case = std::string(autoexec) == "case_b.bat" || std::string(autoexec) == "drdos_block.bat";
        if (kind.kind != Kind::floppy && (!main_case || keys == key_runs[2])) continue;
        SCOPED_TRACE(std::string(kind.name) + ", " + autoexec + ", keys " + keys);
        const Files start = starting_files(fixture(autoexec));
        const Outcome expected = on_directory(start, keys);
        const fs::path image = dir / "drive.img";
        const uint64_t offset = make_image(kind.kind, image);
        put_into_image(image, offset, start, dir.path());
        const Outcome got = on_image(image, offset, keys);
        EXPECT_EQ(got.files, expected.files);
        EXPECT_EQ(got.restarted, expected.restarted);
        EXPECT_EQ(got.command_output, expected.command_output);
        EXPECT_EQ(got.screen, expected.screen);
        if (std::string(autoexec) == "case_b.bat" && keys == key_runs[0]) {
          EXPECT_EQ(got.files.at("AUTOEXEC.BAT"), fixture("case_b.new"));
        }
      }
    }
  }
}

// Each file operation of a whole installation into an image (a floppy, and
// a partition of a hard disk) fails in turn:
// AUTOEXEC.BAT stays whole old or whole new, HOME.DIR whole or absent, and
// the image is never left damaged or holding a temporary of a write.
TEST_F(ImageInstall, EveryFailingOperationLeavesTheImageWholeAndClean) {
  const std::string original = fixture("case_b.bat");
  const std::string expected_new = fixture("case_b.new");
  for (const Kind kind : {Kind::floppy, Kind::fat16}) {
    const fs::path clean = dir / "clean.img";
    const uint64_t offset = make_image(kind, clean);
    put_into_image(clean, offset, starting_files(original), dir.path());
    int operations = 0;
    int failures_seen = 0;
    for (int n = 0; n == 0 || n <= operations; ++n) {
      SCOPED_TRACE(std::string(kind == Kind::floppy ? "floppy" : "fat16") +
                   ", failing file operation " + std::to_string(n));
      const fs::path image = dir / "walk.img";
      fs::copy_file(clean, image, fs::copy_options::overwrite_existing);
      reset_all_subsystems();
      TestRunResult result;
      {
        TestMachine machine;
        std::string error;
        ASSERT_TRUE(machine.map_image('C', image, 0, error)) << error;
        machine.start_in("C:\\QAV");
        machine.set_dos_path("C:\\");
        machine.keys("\r\rYY      ");
        set_file_fault(FileOp::any, n);
        result = machine.run(installer_main);
        if (n == 0) operations = file_operation_count(FileOp::any);
        set_file_fault(FileOp::any, 0);
      }
      reset_all_subsystems();
      const Files files = files_of_image(image, offset);
      const std::string now = files.count("AUTOEXEC.BAT") ? files.at("AUTOEXEC.BAT") : "<missing>";
      EXPECT_TRUE(now == original || now == expected_new) << now;
      if (files.count("QAV/HOME.DIR")) {
        EXPECT_EQ(files.at("QAV/HOME.DIR"), "C:\r\ncd \\QAV\r\n");
      }
      if (result.restarted) {
        EXPECT_EQ(now, expected_new);
      }
      if (now == expected_new) {
        EXPECT_EQ(files.at("AUTOEXEC.OLD"), original);
      }
      if (n == 0) {
        EXPECT_TRUE(result.restarted);
      }
      if (!result.restarted) ++failures_seen;
      for (const auto& [path, bytes] : files) {
        const std::string leaf = path.substr(path.find_last_of('/') + 1);
        EXPECT_FALSE(is_program_temporary_name(leaf)) << path;
      }
      EXPECT_EQ(fsck_report(image, offset), "");
    }
    EXPECT_GT(operations, 10);
    EXPECT_GT(failures_seen, 0);
  }
}

// A file the run creates is kept in memory after its close: read back,
// appended to and removed there without a program run, and written into the
// image once (a write and its rename) when it is renamed, before the screen
// next shows anything, or when the run ends; a file made and removed
// meanwhile never reaches the image.
TEST_F(ImageInstall, AFileTheRunCreatesReachesTheImageOnlyWhenSomethingNeedsIt) {
  for (const Kind kind : {Kind::floppy, Kind::fat16}) {
    SCOPED_TRACE(kind == Kind::floppy ? "floppy" : "fat16");
    const fs::path image = dir / "kept.img";
    const uint64_t offset = make_image(kind, image);
    const Files start = starting_files("@ECHO OFF\r\n");
    put_into_image(image, offset, start, dir.path());
    auto write = [](const char* name, const char* mode, const std::string& bytes) {
      Stream* stream = open_stream(name, mode);
      if (stream == nullptr) return false;
      const bool written = write_bytes(stream, bytes.data(), bytes.size()) == bytes.size();
      return close_stream(stream) && written;
    };
    auto read = [](const char* name) {
      std::string bytes;
      if (Stream* stream = open_stream(name, "rb")) {
        char buffer[256];
        for (size_t n; (n = read_bytes(stream, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
        close_stream(stream);
      }
      return bytes;
    };
    struct Seen {
      bool written = false, read_back = false, taken = false, gone = false, replaced = false;
      long runs_in_memory = -1, runs_at_rename = -1, runs_at_screen = -1;
    } seen;
    reset_all_subsystems();
    {
      TestMachine machine;
      std::string error;
      ASSERT_TRUE(machine.map_image('C', image, 0, error)) << error;
      machine.start_in("C:\\");
      machine.keys("x");
      spawn_hook = SpawnHook{.armed = true, .target = -1};
      machine.run([&] {
        seen.written = write("SCRATCH.TXT", "wb", "made and removed") &&
                       write("KEPT.TXT", "wb", "kept ") && write("KEPT.TXT", "a", "and appended");
        seen.read_back = read("KEPT.TXT") == "kept and appended" && read("SCRATCH.TXT") == "made and removed";
        // A kept name is taken: a rename to it without replacing is refused.
        seen.taken = rename_file("SCRATCH.TXT", "KEPT.TXT", RenameMode::keep_existing) != 0;
        seen.gone = delete_file("SCRATCH.TXT") == 0 && read("SCRATCH.TXT").empty();
        seen.runs_in_memory = spawn_hook.count;
        // A rename puts a kept file into the image, in place of the file
        // there in one step: its write and its rename.
        seen.replaced = write("NEW.BAT", "wb", "@ECHO new\r\n") &&
                        rename_file("NEW.BAT", "QAV\\RUNQAV.BAT", RenameMode::replace_existing) == 0;
        seen.runs_at_rename = spawn_hook.count;
        next_key();  // the screen is shown: the kept files go in first
        seen.runs_at_screen = spawn_hook.count;
        return write("LAST.TXT", "wb", "written at the end") ? 0 : 1;
      });
      spawn_hook.armed = false;
    }
    reset_all_subsystems();
    EXPECT_TRUE(seen.written);
    EXPECT_TRUE(seen.read_back);
    EXPECT_TRUE(seen.taken);
    EXPECT_TRUE(seen.gone);
    EXPECT_TRUE(seen.replaced);
    EXPECT_EQ(seen.runs_in_memory, 0);
    EXPECT_EQ(seen.runs_at_rename, 2);
    EXPECT_EQ(seen.runs_at_screen, 4);  // and KEPT.TXT: a write and its rename
    Files files = files_of_image(image, offset);
    EXPECT_EQ(files.count("SCRATCH.TXT"), 0u);
    EXPECT_EQ(files["KEPT.TXT"], "kept and appended");
    EXPECT_EQ(files["LAST.TXT"], "written at the end");
    EXPECT_EQ(files["QAV/RUNQAV.BAT"], "@ECHO new\r\n");
    EXPECT_EQ(files.count("NEW.BAT"), 0u);
    files.erase("KEPT.TXT");
    files.erase("LAST.TXT");
    files["QAV/RUNQAV.BAT"] = start.at("QAV/RUNQAV.BAT");
    EXPECT_EQ(files, start);
    EXPECT_EQ(fsck_report(image, offset), "");
  }
}

// ---------------------------------------------------------------------------
// Hostile runs: killed at any moment, a full floppy, a read-only image.

const char* const KEYS = "\r\rYY      ";

// Runs the installation into the image in a child that kills itself before
// its kill_at-th program (0: never); the programs it started when it ends.
struct ChildEnd {
  bool killed = false;
  bool finished = false;
  long programs = 0;
  int status = 0;  // as waitpid gave it, for the message of a failed check
};

ChildEnd run_child(const fs::path& image, const fs::path& temp, long kill_at, bool after = false) {
  int report[2];
  if (pipe(report) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(report[0]);
    setenv("TMPDIR", temp.c_str(), 1);
    reset_all_subsystems();
    // Kept alive on purpose: a killed run ends no destructor either.
    auto* machine = new TestMachine;
    std::string error;
    spawn_hook = SpawnHook{.armed = true, .target = kill_at, .after = after};
    if (!machine->map_image('C', image, 0, error)) _exit(3);
    machine->start_in("C:\\QAV");
    machine->set_dos_path("C:\\");
    machine->keys(KEYS);
    machine->run(installer_main);
    spawn_hook.armed = false;
    const long programs = spawn_hook.count;
    ssize_t ignored = ::write(report[1], &programs, sizeof programs);
    (void)ignored;
    _exit(0);
  }
  ::close(report[1]);
  ChildEnd end;
  long programs = 0;
  if (::read(report[0], &programs, sizeof programs) == static_cast<ssize_t>(sizeof programs))
    end.programs = programs;
  ::close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.status = status;
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return end;
}

bool temporary_of_ours(const std::string& path) {
  const std::string leaf = path.substr(path.find_last_of('/') + 1);
  if (is_program_temporary_name(leaf)) return true;
  // The DOS side's temporaries: ~QAVnnnn.TMP.
  return leaf.size() == 12 && leaf.rfind("~QAV", 0) == 0 && leaf.substr(8) == ".TMP" &&
         std::all_of(leaf.begin() + 4, leaf.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

TEST_F(ImageInstall, KilledBeforeOrAfterAnyProgramRunTheImageIsWholeOldOrNewAndCleanedNext) {
  const std::string original = fixture("case_b.bat");
  const std::string expected_new = fixture("case_b.new");
  const Files start = starting_files(original);
  for (const Kind kind : {Kind::floppy, Kind::fat16}) {
    SCOPED_TRACE(kind == Kind::floppy ? "floppy" : "fat16");
    const fs::path clean = dir / "clean.img";
    const uint64_t offset = make_image(kind, clean);
    put_into_image(clean, offset, start, dir.path());
    const fs::path image = dir / "crash.img";
    const fs::path temp = dir / "temp";
    fs::create_directories(temp);

    fs::copy_file(clean, image, fs::copy_options::overwrite_existing);
    const ChildEnd whole = run_child(image, temp, 0);
    ASSERT_TRUE(whole.finished);
    // At least a program for each of the three files it writes.
    ASSERT_GE(whole.programs, 3);
    ASSERT_EQ(files_of_image(image, offset).at("AUTOEXEC.BAT"), expected_new);

    int old_seen = 0;
    int new_seen = 0;
    for (long step = 2; step <= 2 * whole.programs + 1; ++step) {
      const long n = step / 2;
      const bool after = step % 2 == 1;
      SCOPED_TRACE(std::string(after ? "killed after program run " : "killed before program run ") +
                   std::to_string(n));
      fs::copy_file(clean, image, fs::copy_options::overwrite_existing);
      const ChildEnd end = run_child(image, temp, n, after);
      ASSERT_TRUE(end.killed) << "the run ended with wait status " << end.status << " after "
                              << end.programs << " of " << whole.programs << " programs";
      EXPECT_EQ(fsck_report(image, offset), "");
      const Files files = files_of_image(image, offset);
      const std::string now = files.count("AUTOEXEC.BAT") ? files.at("AUTOEXEC.BAT") : "<missing>";
      if (now == original) {
        ++old_seen;
      } else if (now == expected_new) {
        ++new_seen;
        EXPECT_EQ(files.count("AUTOEXEC.OLD") ? files.at("AUTOEXEC.OLD") : "<missing>", original);
      } else {
        ADD_FAILURE() << "AUTOEXEC.BAT is neither old nor new:\n" << now;
      }
      // Nothing but the starting files, the installation's own files whole,
      // and temporaries of the program's own.
      for (const auto& [path, bytes] : files) {
        if (temporary_of_ours(path)) continue;
        if (start.count(path)) {
          if (path != "AUTOEXEC.BAT") {
            EXPECT_EQ(bytes, start.at(path)) << path;
          }
        } else if (path == "QAV/HOME.DIR") {
          EXPECT_EQ(bytes, "C:\r\ncd \\QAV\r\n");
        } else if (path == "AUTOEXEC.OLD") {
          EXPECT_EQ(bytes, original);
        } else if (path == "AUTOEXEC.QAV") {
          EXPECT_EQ(bytes, expected_new);
        } else if (path == "NULL") {
          // The copy's report, killed before it was deleted: a directory
          // drive keeps it too.
          EXPECT_NE(bytes.find("file(s) copied"), std::string::npos) << bytes;
        } else {
          ADD_FAILURE() << "left behind: " << path << " (" << bytes.size() << " bytes)";
        }
      }

      // The next run removes what the killed one left.
      ASSERT_TRUE(run_child(image, temp, 0).finished);
      for (const auto& [path, bytes] : files_of_image(image, offset))
        EXPECT_FALSE(temporary_of_ours(path)) << "still left after the next run: " << path;
      EXPECT_EQ(fsck_report(image, offset), "");
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
  }
}

// A nearly full floppy, a cluster more free each time: the installation
// either stops with a message and leaves AUTOEXEC.BAT and the user's files as
// they were (and at most its own files whole: HOME.DIR, the backup of
// AUTOEXEC.BAT, the new text beside it), or succeeds whole.
TEST_F(ImageInstall, ANearlyFullFloppyStopsWithAMessageAndKeepsTheUsersFiles) {
  const std::string original = fixture("case_b.bat");
  const std::string expected_new = fixture("case_b.new");
  const Files start = starting_files(original);
  const fs::path clean = dir / "clean.img";
  make_image(Kind::floppy, clean);
  put_into_image(clean, 0, start, dir.path());
  const std::string listing = mtools("mdir", clean, 0, "::/");
  const size_t at = listing.find(" bytes free");
  ASSERT_NE(at, std::string::npos) << listing;
  uint64_t free_bytes = 0;
  for (char c : listing.substr(listing.rfind('\n', at) + 1, at - listing.rfind('\n', at) - 1))
    if (c >= '0' && c <= '9') free_bytes = free_bytes * 10 + static_cast<uint64_t>(c - '0');
  constexpr uint64_t CLUSTER_BYTES = 512;

  int refused = 0;
  int succeeded = 0;
  for (uint64_t clusters = 0; clusters <= 24 && succeeded < 2; ++clusters) {
    SCOPED_TRACE(std::to_string(clusters) + " clusters free");
    // The keys end at the box that says how the step ended: at the box of
    // the home directory, then at the last one.
    Outcome got;
    for (const char* keys : {"\r\r", "\r\rYY"}) {
      const fs::path image = dir / "full.img";
      fs::copy_file(clean, image, fs::copy_options::overwrite_existing);
      write_host(dir / "filler", std::string(free_bytes - clusters * CLUSTER_BYTES, 'f'));
      mtools("mcopy", image, 0, quoted(dir / "filler") + " ::/FILLER.BIN");
      got = on_image(image, 0, keys);
      if (got.screen.find("Manual Installation REQUIRED") != std::string::npos) break;
    }
    Files files = got.files;
    ASSERT_EQ(files.erase("FILLER.BIN"), 1u);
    for (const auto& [path, bytes] : files) EXPECT_FALSE(temporary_of_ours(path)) << path;
    if (files.at("AUTOEXEC.BAT") == expected_new) {
      ++succeeded;
      EXPECT_EQ(files.at("AUTOEXEC.OLD"), original);
      EXPECT_EQ(got.screen.find("Manual Installation REQUIRED"), std::string::npos) << got.screen;
      continue;
    }
    ++refused;
    EXPECT_NE(got.screen.find("Manual Installation REQUIRED"), std::string::npos) << got.screen;
    const std::pair<const char*, std::string> own[] = {
        {"QAV/HOME.DIR", "C:\r\ncd \\QAV\r\n"}, {"AUTOEXEC.OLD", original}, {"AUTOEXEC.QAV", expected_new}};
    for (const auto& [path, bytes] : own) {
      if (files.count(path) == 0) continue;
      EXPECT_EQ(files.at(path), bytes) << path;
      files.erase(path);
    }
    EXPECT_EQ(files, start);
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(succeeded, 0) << "not even 24 free clusters were enough";
}

// A read-only image file: the installation says it cannot write, and the
// image keeps every byte.
TEST_F(ImageInstall, AReadOnlyImageFileIsNeverWritten) {
  const fs::path image = dir / "drive.img";
  const uint64_t offset = make_image(Kind::fat16, image);
  put_into_image(image, offset, starting_files(fixture("case_b.bat")), dir.path());
  const std::string before = read_host(image);
  ASSERT_EQ(chmod(image.c_str(), 0444), 0);
  for (const char* keys : {"\r\r", KEYS}) {
    SCOPED_TRACE(std::string("keys ") + keys);
    const Outcome got = on_image(image, offset, keys);
    EXPECT_FALSE(got.restarted);
    if (std::string(keys) == "\r\r") {
      EXPECT_NE(got.screen.find("Cannot create 'HOME.DIR'"), std::string::npos) << got.screen;
    }
    EXPECT_EQ(read_host(image), before);
  }
}

// An ending signal while a program changes the image (a slow drive: the
// program takes seconds): the program finishes its change, the run removes
// its own temporaries, ends with the signal's status, and its last line names
// every file the image holds of the installation, as the image shows it.
TEST_F(ImageInstall, AnEndingSignalDuringAProgramRunEndsWithTheImageCleanAndALineThatIsTrue) {
  const std::string original = fixture("case_b.bat");
  const std::string expected_new = fixture("case_b.new");
  struct Case {
    const char* what;
    const char* tool;     // the slow program
    const char* pattern;  // its arguments, as a sh case pattern
  } cases[] = {
      {"the first copy of a temporary (HOME.DIR's)", "mcopy", "*"},
      {"the rename onto HOME.DIR", "mren", "*::/QAV/HOME.DIR"},
      {"the rename onto AUTOEXEC.OLD", "mren", "*::/AUTOEXEC.OLD"},
      {"the rename onto AUTOEXEC.BAT", "mren", "*::/AUTOEXEC.BAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir / "drive.img";
    make_image(Kind::floppy, image);
    put_into_image(image, 0, starting_files(original), dir.path());
    const fs::path tools = dir / "tools";
    const fs::path started = dir / "started";
    fs::remove(started);
    fs::create_directories(tools);
    const std::string real = shell(std::string("command -v ") + c.tool);
    write_host(tools / c.tool, "#!/bin/sh\ncase \"$*\" in " + std::string(c.pattern) + ") if [ ! -e " +
                                   quoted(started) + " ]; then touch " + quoted(started) +
                                   "; sleep 3; fi;; esac\nexec " + real.substr(0, real.find('\n')) +
                                   " \"$@\"\n");
    chmod((tools / c.tool).c_str(), 0755);
    const fs::path err = dir / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      setenv("PATH", (tools.string() + ":" + std::getenv("PATH")).c_str(), 1);
      handle_ending_signals();
      reset_all_subsystems();
      // A run ended by a signal ends no destructor either: the machine's own
      // scratch directories go into the test's, which the test removes.
      setenv("TMPDIR", dir.path().c_str(), 1);
      auto* machine = new TestMachine;
      std::string error;
      if (!machine->map_image('C', image, 0, error)) _exit(3);
      machine->start_in("C:\\QAV");
      machine->set_dos_path("C:\\");
      machine->keys(KEYS);
      machine->run(installer_main);
      _exit(0);
    }
    for (int i = 0; i < 1000 && !fs::exists(started); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(started));
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "wait status " << status;
    EXPECT_EQ(fsck_report(image, 0), "");
    const Files files = files_of_image(image, 0);
    for (const auto& [path, bytes] : files) EXPECT_FALSE(temporary_of_ours(path)) << path;
    const std::string said = read_host(err);
    EXPECT_NE(said.find(std::string(": waiting for ") + c.tool + " to finish its change of " + image.string()),
              std::string::npos)
        << said;
    const size_t ended = said.find(": ended by SIGTERM");
    ASSERT_NE(ended, std::string::npos) << said;
    const std::string line = said.substr(ended, said.find('\n', ended) - ended);
    // Each of the installation's files is named where it is now, and only then.
    const bool autoexec_new = files.at("AUTOEXEC.BAT") == expected_new;
    const std::pair<std::string, bool> named[] = {
        {"C:\\QAV\\HOME.DIR in " + image.string(), files.count("QAV/HOME.DIR") != 0},
        {"C:\\AUTOEXEC.OLD in " + image.string(), files.count("AUTOEXEC.OLD") != 0},
        {"C:\\AUTOEXEC.BAT in " + image.string(), autoexec_new},
    };
    for (const auto& [where, held] : named) EXPECT_EQ(line.find(where) != std::string::npos, held) << where << "\n" << line;
    if (files.count("QAV/HOME.DIR")) {
      EXPECT_EQ(files.at("QAV/HOME.DIR"), "C:\r\ncd \\QAV\r\n");
    }
    if (autoexec_new) {
      EXPECT_EQ(files.at("AUTOEXEC.OLD"), original);
    } else {
      EXPECT_EQ(files.at("AUTOEXEC.BAT"), original);
    }
    if (std::string(c.pattern) == "*::/AUTOEXEC.BAT") {
      EXPECT_TRUE(autoexec_new);
    }
    fs::remove_all(tools);
  }
}

}  // namespace
