// Helpers of bench/run that need the installer itself, run headless on the
// test machine:
//
//   qav_bench first-screen SAMPLE_DRIVE
//     The first screen (the drive prompt, with a mouse, started in C:\QAV of a
//     copy of SAMPLE_DRIVE) as the console holds it: 25 lines of text, then
//     25 lines of attributes in hexadecimal. bench/run compares the picture
//     that the terminal shows with it.
//
//   qav_bench autoexec MEGABYTES ROUNDS
//     The AUTOEXEC.BAT step on a generated file of about MEGABYTES, beside the
//     least I/O that gives the same files, in rounds. Each round runs eight jobs,
//     in an order that turns by one place from round to round, each on fresh
//     files with the disk flushed before it starts:
//       step, step_old         update_autoexec as the main sequence runs it
//                              (consent, no start-up line, the last box), without
//                              and with an earlier AUTOEXEC.OLD of the same size;
//       minimal, minimal_old   in-process: one read of AUTOEXEC.BAT, one write of
//                              AUTOEXEC.OLD, one write of the new file beside
//                              AUTOEXEC.BAT, a flush to disk and a rename over it
//                              (the new file's bytes are made before the clock
//                              starts: this is the I/O alone);
//       cp, cp_old             two `cp` processes (to AUTOEXEC.OLD and to the new
//                              file), then the same flush and rename;
//       durable, durable_old   the minimal I/O with AUTOEXEC.OLD flushed to disk
//                              too before the rename. The minimal I/O flushes
//                              only the new file, so a power cut just after its
//                              rename can leave AUTOEXEC.OLD empty while
//                              AUTOEXEC.BAT is already new: the user's old file
//                              is then nowhere. The step flushes both, and this
//                              is the least I/O with that guarantee.
//     Every step job's files are checked byte for byte afterwards. Prints one
//     line per round: each job's name and seconds, then "bytes N". With
//     QAV_BENCH_ONLY=JOB in the environment, only that job runs, once a round
//     (for a system call trace or a profile of it alone).
//
//   qav_bench lookup ENTRIES FILES ROUNDS
//     Name lookup: a root of FILES files and ENTRIES directories, a DOS PATH
//     naming each directory, AUTOEXEC.BAT in the last one only. Each round
//     times find_on_path for AUTOEXEC.BAT, then the opening (and closing) of
//     README.TXT in every directory, a path of two components present in
//     their exact case. Prints "find_on_path SECONDS opens SECONDS" per round.
//     Before and after each part it asks for the access rights of
//     /qav-bench-mark/NAME, so that a system call trace can be cut there.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "install/install.h"
#include "install/tests/subsystems.h"
#include "platform/platform.h"
#include "platform/dos/dos.h"
#include "platform/testing/test_machine.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_host_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_host_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void mark(const char* name) {
  const std::string path = std::string("/qav-bench-mark/") + name;
  (void)access(path.c_str(), F_OK);
}

// ---------------------------------------------------------------------------

int first_screen(const char* sample) {
  TestMachine machine;
  reset_all_subsystems();
  fs::copy(sample, machine.drive('C'),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  machine.start_in("C:\\QAV");
  machine.set_dos_path("C:\\;C:\\DOS");
  machine.set_mouse(true);
  const TestRunResult result = machine.run(installer_main);
  if (!result.script_exhausted) {
    std::fprintf(stderr, "qav_bench: the installer did not wait at its first screen\n");
    return 1;
  }
  std::printf("%s%s", machine.screen_text().c_str(), machine.screen_attributes().c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// The AUTOEXEC.BAT step

// An AUTOEXEC.BAT of about the size given: an echo-off line, a PATH line,
// then SET, REM, program and PATH lines, no IF or GOTO (no placement question).
std::string generated_autoexec(size_t bytes) {
  std::string text = "@ECHO OFF\r\nPATH C:\\DOS;C:\\WINDOWS\r\n";
  text.reserve(bytes + 128);
  for (size_t n = 0; text.size() < bytes; ++n) {
    const std::string number = std::to_string(n);
    switch (n % 4) {
      case 0: text += "SET VAR" + number + "=C:\\SOME\\DIRECTORY\\" + number + "\r\n"; break;
      case 1: text += "REM A comment line of the kind AUTOEXEC.BAT files collect " + number + "\r\n"; break;
      case 2: text += "LH C:\\UTIL\\TSR" + std::to_string(n % 100) + ".COM /X\r\n"; break;
      case 3: text += "set PATH=%PATH%;C:\\TOOLS" + std::to_string(n % 10) + "\r\n"; break;
    }
  }
  return text;
}

// The file the step makes of it, home C:\QAV, no start-up line: every PATH
// line extended, a QAVPATH line added at the end.
std::string rewritten_autoexec(std::string_view text) {
  constexpr std::string_view home = "C:\\QAV";
  const auto begins = [](std::string_view line, std::string_view word) {
    if (line.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(line[i])) != std::toupper(static_cast<unsigned char>(word[i])))
        return false;
    return true;
  };
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 64);
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find("\r\n", from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(from, end - from);
    out += line;
    if ((begins(line, "PATH") || begins(line, "set PATH")) && line.find(home) == std::string_view::npos) {
      if (line.empty() || line.back() != ';') out += ';';
      out += home;
    }
    out += "\r\n";
    from = end + 2;
  }
  out += "\r\nSET QAVPATH=";
  out += home;
  out += "\r\n";
  return out;
}

int step_entry() {
  reset_all_subsystems();
  Installer installer;
  set_up_installer(installer);
  HomeDirectory home;
  std::strcpy(home.home_path, "\\QAV");
  std::strcpy(installer.drive_buffer, "C:");
  activate_window(installer.input_bar_window, installer.draw_flags);
  clear_text_window();
  update_autoexec(installer, home);
  return 0;
}

struct StepFiles {
  fs::path root;
  const std::string& content;
  const std::string& rewritten;
  bool earlier_backup;

  fs::path bat() const { return root / "AUTOEXEC.BAT"; }
  fs::path old() const { return root / "AUTOEXEC.OLD"; }
  fs::path fresh() const { return root / "AUTOEXEC.NEW"; }

  // The files as a job finds them, on disk.
  void prepare() const {
    for (const char* name : {"AUTOEXEC.OLD", "AUTOEXEC.NEW", "AUTOEXEC.QAV", "NULL"})
      fs::remove(root / name);
    write_host_file(bat(), content);
    if (earlier_backup) write_host_file(old(), content);
    sync();
  }
};

double run_step(TestMachine& machine, const StepFiles& files) {
  files.prepare();
  machine.keys("yn ");  // consent, no start-up line, the last box
  const auto start = Clock::now();
  const TestRunResult result = machine.run(step_entry);
  const double seconds = seconds_since(start);
  if (!result.restarted || result.script_exhausted) {
    std::fprintf(stderr, "qav_bench: the AUTOEXEC.BAT step did not reach the restart\n");
    std::exit(1);
  }
  if (read_host_file(files.bat()) != files.rewritten ||
      read_host_file(files.old()) != files.content) {
    std::fprintf(stderr, "qav_bench: the step did not leave the files expected\n");
    std::exit(1);
  }
  return seconds;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The new file gets its flush and its rename; the backup is written only.
bool flush_and_rename(const StepFiles& files) {
  const int fd = open(files.fresh().c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed && rename(files.fresh().c_str(), files.bat().c_str()) == 0;
}

double run_minimal(const StepFiles& files, bool flush_backup = false) {
  files.prepare();
  const auto start = Clock::now();
  const int in = open(files.bat().c_str(), O_RDONLY);
  std::string buffer(files.content.size(), '\0');
  size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = read(in, buffer.data() + got, buffer.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(in);
  const int old = open(files.old().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool backup_written =
      write_all(old, std::string_view(buffer.data(), got)) && (!flush_backup || fsync(old) == 0);
  close(old);
  const int fresh = open(files.fresh().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool fresh_written = write_all(fresh, files.rewritten);
  const bool flushed = fsync(fresh) == 0;
  close(fresh);
  const bool renamed = rename(files.fresh().c_str(), files.bat().c_str()) == 0;
  const double seconds = seconds_since(start);
  if (got != files.content.size() || !backup_written || !fresh_written || !flushed || !renamed) {
    std::fprintf(stderr, "qav_bench: the minimal I/O failed\n");
    std::exit(1);
  }
  return seconds;
}

bool run_process(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double run_cp(const StepFiles& files) {
  files.prepare();
  const auto start = Clock::now();
  const bool copied = run_process({"cp", files.bat().string(), files.old().string()}) &&
                      run_process({"cp", files.bat().string(), files.fresh().string()});
  const bool replaced = copied && flush_and_rename(files);
  const double seconds = seconds_since(start);
  if (!replaced) {
    std::fprintf(stderr, "qav_bench: cp failed\n");
    std::exit(1);
  }
  return seconds;
}

int autoexec(double megabytes, int rounds) {
  const std::string content = generated_autoexec(static_cast<size_t>(megabytes * 1024 * 1024));
  TestMachine machine;
  const fs::path root = machine.drive('C');
  machine.start_in("C:\\QAV");
  machine.set_dos_path("C:\\;C:\\DOS");
  const std::string rewritten = rewritten_autoexec(content);
  const StepFiles fresh{root, content, rewritten, false};
  const StepFiles with_old{root, content, rewritten, true};
  struct Job {
    const char* name;
    std::function<double()> run;
  };
  const std::array<Job, 8> jobs{{
      {"step", [&] { return run_step(machine, fresh); }},
      {"minimal", [&] { return run_minimal(fresh); }},
      {"cp", [&] { return run_cp(fresh); }},
      {"step_old", [&] { return run_step(machine, with_old); }},
      {"minimal_old", [&] { return run_minimal(with_old); }},
      {"cp_old", [&] { return run_cp(with_old); }},
      {"durable", [&] { return run_minimal(fresh, true); }},
      {"durable_old", [&] { return run_minimal(with_old, true); }},
  }};
  if (const char* only = std::getenv("QAV_BENCH_ONLY"); only != nullptr) {
    for (int round = 0; round < rounds; ++round)
      for (const Job& job : jobs)
        if (std::string_view(job.name) == only) std::printf("%s %.6f\n", job.name, job.run());
    return 0;
  }
  for (int round = 0; round < rounds; ++round) {
    std::array<double, jobs.size()> seconds{};
    for (size_t i = 0; i < jobs.size(); ++i) {
      const size_t job = (i + static_cast<size_t>(round)) % jobs.size();
      seconds[job] = jobs[job].run();
    }
    for (size_t job = 0; job < jobs.size(); ++job)
      std::printf("%s %.6f ", jobs[job].name, seconds[job]);
    std::printf("bytes %zu\n", content.size());
    std::fflush(stdout);
  }
  for (const char* name : {"AUTOEXEC.BAT", "AUTOEXEC.OLD", "AUTOEXEC.NEW"}) fs::remove(root / name);
  return 0;
}

// ---------------------------------------------------------------------------
// Name lookup

int lookup_entries = 0;
int lookup_rounds = 0;
std::string lookup_found;
std::vector<std::pair<double, double>> lookup_seconds;

std::string numbered(const char* prefix, int n) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%04d", prefix, n);
  return name;
}

int lookup_entry() {
  for (int round = 0; round < lookup_rounds; ++round) {
    char full_name[128] = {};
    mark("find-start");
    auto start = Clock::now();
    const bool found = find_on_path("AUTOEXEC.BAT", full_name, sizeof full_name);
    const double find_seconds = seconds_since(start);
    mark("find-end");
    lookup_found = found ? full_name : "";
    mark("open-start");
    start = Clock::now();
    for (int n = 0; n < lookup_entries; ++n) {
      const std::string name = "C:\\" + numbered("P", n) + "\\README.TXT";
      Stream* stream = open_stream(name.c_str(), "r");
      if (stream == nullptr) return 1;
      close_stream(stream);
    }
    const double open_seconds = seconds_since(start);
    mark("open-end");
    lookup_seconds.emplace_back(find_seconds, open_seconds);
  }
  return 0;
}

int lookup(int entries, int files, int rounds) {
  TestMachine machine;
  reset_all_subsystems();
  const fs::path root = machine.drive('C');
  std::string dos_path;
  for (int n = 0; n < files; ++n) write_host_file(root / (numbered("F", n) + ".DAT"), "");
  for (int n = 0; n < entries; ++n) {
    const fs::path dir = root / numbered("P", n);
    fs::create_directory(dir);
    write_host_file(dir / "README.TXT", "");
    if (!dos_path.empty()) dos_path += ';';
    dos_path += "C:\\" + numbered("P", n);
  }
  write_host_file(root / numbered("P", entries - 1) / "AUTOEXEC.BAT", "");
  machine.start_in("C:\\QAV");
  machine.set_dos_path(dos_path);
  lookup_entries = entries;
  lookup_rounds = rounds;
  const TestRunResult result = machine.run(lookup_entry);
  const std::string expected = "C:\\" + numbered("P", entries - 1) + "\\AUTOEXEC.BAT";
  if (result.status != 0 || lookup_found != expected) {
    std::fprintf(stderr, "qav_bench: the lookup found '%s', not '%s'\n", lookup_found.c_str(),
                 expected.c_str());
    return 1;
  }
  for (const auto& [find_seconds, open_seconds] : lookup_seconds)
    std::printf("find_on_path %.6f opens %.6f\n", find_seconds, open_seconds);
  return 0;
}

// ---------------------------------------------------------------------------
// A whole first installation (keys as a user types them) on a directory drive
// and in disk images made by mkfs.fat (a floppy, a partitioned FAT16 disk):
// the time of each, and the mtools programs an image installation runs.

bool shell_quiet(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

int image_install(int rounds) {
  if (!shell_quiet("command -v mkfs.fat && command -v mcopy")) {
    std::fprintf(stderr, "qav_bench: image-install needs mkfs.fat and mtools\n");
    return 2;
  }
  const fs::path scratch = fs::temp_directory_path() / ("qav-bench-image-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  write_host_file(scratch / "autoexec", "@ECHO OFF\r\nPATH C:\\DOS\r\nPROMPT $P$G\r\n");
  write_host_file(scratch / "runqav", "@ECHO RUNQAV ran\r\n");
  struct Kind {
    const char* name;
    const char* make;  // the shell line that makes the image, or null for a directory
    uint64_t offset;
  } kinds[] = {
      {"directory drive", nullptr, 0},
      {"1.44 MB floppy image", "mkfs.fat -C -F 12 '%s' 1440", 0},
      {"32 MB FAT16 disk image", "truncate -s 32M '%s' && mkfs.fat --offset 63 -F 16 '%s' && "
                                 "printf '\\200\\001\\001\\000\\006\\376\\377\\377\\077\\000\\000\\000\\301\\377\\000\\000' | "
                                 "dd of='%s' bs=1 seek=446 conv=notrunc && "
                                 "printf '\\125\\252' | dd of='%s' bs=1 seek=510 conv=notrunc",
       63 * 512},
  };
  for (const Kind& kind : kinds) {
    double total = 0;
    int calls = 0;
    for (int round = 0; round < rounds; ++round) {
      reset_all_subsystems();
      TestMachine machine;
      const fs::path image = scratch / "drive.img";
      if (kind.make != nullptr) {
        fs::remove(image);
        char line[1024];
        std::snprintf(line, sizeof line, kind.make, image.c_str(), image.c_str(), image.c_str(), image.c_str());
        const std::string target = image.string() + (kind.offset ? "@@" + std::to_string(kind.offset) : "");
        if (!shell_quiet(line) ||
            !shell_quiet("MTOOLS_SKIP_CHECK=1 mmd -i '" + target + "' ::/QAV") ||
            !shell_quiet("MTOOLS_SKIP_CHECK=1 mcopy -i '" + target + "' '" + (scratch / "autoexec").string() + "' ::/AUTOEXEC.BAT") ||
            !shell_quiet("MTOOLS_SKIP_CHECK=1 mcopy -i '" + target + "' '" + (scratch / "runqav").string() + "' ::/QAV/RUNQAV.BAT")) {
          std::fprintf(stderr, "qav_bench: cannot make the %s\n", kind.name);
          return 1;
        }
        std::string error;
        if (!machine.map_image('C', image, 0, error)) {
          std::fprintf(stderr, "qav_bench: %s\n", error.c_str());
          return 1;
        }
      } else {
        machine.write_file('C', "AUTOEXEC.BAT", read_host_file(scratch / "autoexec"));
        machine.write_file('C', "QAV/RUNQAV.BAT", read_host_file(scratch / "runqav"));
      }
      machine.start_in("C:\\QAV");
      machine.set_dos_path("C:\\");
      machine.keys("\r\rYY      ");
      dos::Drive* drive = dos::drive_of(dos::drive_c);
      const int before = drive != nullptr ? drive->tool_runs() : 0;
      const auto start = Clock::now();
      const TestRunResult result = machine.run(installer_main);
      total += seconds_since(start);
      if (drive != nullptr) calls = drive->tool_runs() - before;
      if (!result.restarted) {
        std::fprintf(stderr, "qav_bench: the installation on the %s did not finish\n", kind.name);
        return 1;
      }
    }
    std::printf("%-24s %8.2f ms per installation", kind.name, total / rounds * 1000);
    if (kind.make != nullptr) std::printf(", %d mtools runs", calls);
    std::printf("\n");
  }
  reset_all_subsystems();
  fs::remove_all(scratch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "first-screen" && argc == 3) return first_screen(argv[2]);
  if (command == "autoexec" && argc == 4) return autoexec(std::atof(argv[2]), std::atoi(argv[3]));
  if (command == "lookup" && argc == 5)
    return lookup(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (command == "image-install" && argc == 3) return image_install(std::atoi(argv[2]));
  std::fprintf(stderr,
               "usage: qav_bench first-screen SAMPLE_DRIVE\n"
               "       qav_bench autoexec MEGABYTES ROUNDS\n"
               "       qav_bench lookup ENTRIES FILES ROUNDS\n"
               "       qav_bench image-install ROUNDS\n");
  return 2;
}
