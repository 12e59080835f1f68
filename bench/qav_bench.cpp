// Helpers of bench/run that need the installer itself, run headless on the
// test machine:
//
//   qav_bench first-screen SAMPLE_DRIVE
//     The first screen (the drive prompt, with a mouse, started in C:\QAV of a
//     copy of SAMPLE_DRIVE) as the console holds it: 25 lines of text, then
//     25 lines of attributes in hexadecimal. bench/run compares the picture
//     that the terminal shows with it.
//
//   qav_bench autoexec SIZE ROUNDS
//     The AUTOEXEC.BAT step on a generated file of about SIZE bytes (a number
//     with K or M after it: 1K, 10M), beside the least I/O that leaves the
//     same files with the same safety, in rounds. Each round runs eight jobs,
//     in an order that turns by one place from round to round, each on fresh
//     files with the disk flushed before it starts:
//       step, step_old         update_autoexec as the main sequence runs it
//                              (consent, no start-up line, the last box), without
//                              and with an earlier AUTOEXEC.OLD of the same size;
//       floor, floor_old       in-process, the least I/O with the step's safety:
//                              one read of AUTOEXEC.BAT; AUTOEXEC.OLD made a hard
//                              link to it (beside its name, then renamed over an
//                              earlier one), so the backup's bytes are the ones
//                              already on the disk; one write of the new file
//                              beside AUTOEXEC.BAT (its bytes made before the
//                              clock starts: this is the I/O alone), one flush
//                              of it, which on a journalling file system also
//                              carries the link, and a rename over AUTOEXEC.BAT;
//       behind, behind_old     the floor with write-behind, as the drives write:
//                              each 4 MB of the new file is sent to the disk as
//                              soon as it is written, so the flush finds little
//                              left to write;
//       copies, copies_old     the floor with write-behind and AUTOEXEC.OLD a
//                              copy of its own, written and flushed before the
//                              new file (the least I/O of a backup that shares
//                              nothing with AUTOEXEC.BAT).
//     Before the rename, both the backup and the new file are on the disk in
//     every job: a power cut at any point leaves the user's old file either in
//     AUTOEXEC.BAT or in AUTOEXEC.OLD. Every job's files are checked byte for
//     byte afterwards. Prints one line per round: each job's name and seconds,
//     then "bytes N". With QAV_BENCH_ONLY=JOB in the environment, only that job
//     runs, once a round (for a system call trace or a profile of it alone).
//
//   qav_bench lookup ENTRIES FILES ROUNDS
//     Name lookup: a root of FILES files and ENTRIES directories, a DOS PATH
//     naming each directory, AUTOEXEC.BAT in the last one only. Each round
//     times find_on_path for AUTOEXEC.BAT, then the opening (and closing) of
//     README.TXT in every directory, a path of two components present in
//     their exact case. Prints "find_on_path SECONDS opens SECONDS" per round.
//     Before and after each part it asks for the access rights of
//     /qav-bench-mark/NAME, so that a system call trace can be cut there.
//
//   qav_bench root-install FILES ROUNDS
//     A whole first installation by keys on a directory drive whose root holds
//     FILES empty files beside AUTOEXEC.BAT (made 0.1 s before it starts), and
//     one listing of that root
//     (opendir and readdir to the end), in rounds on fresh drives, the order
//     of the two turning from round to round. Prints "listing SECONDS install
//     SECONDS entries N reads N" per round (reads: the directories the drive
//     read from the host during the installation); the installation lies
//     between the marks install-start and install-end.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    for (const char* name : {"AUTOEXEC.OLD", "AUTOEXEC.NEW", "AUTOEXEC.LNK", "AUTOEXEC.QAV", "NULL"})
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

// Writes every byte; with write_behind, asks the kernel to start writing each
// 4 MB back as soon as it is written (as the drives do), so that the flush at
// the end finds most of a large file on the disk already.
bool write_all(int fd, std::string_view bytes, bool write_behind) {
  constexpr size_t WRITE_BACK_STEP = 4 * 1024 * 1024;
  off64_t written = 0;
  off64_t written_back = 0;
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), std::min(bytes.size(), WRITE_BACK_STEP));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    written += n;
    if (write_behind && written - written_back >= static_cast<off64_t>(WRITE_BACK_STEP)) {
      sync_file_range(fd, written_back, written - written_back, SYNC_FILE_RANGE_WRITE);
      written_back = written;
    }
  }
  return true;
}

bool read_whole(const fs::path& path, std::string& buffer) {
  const int in = open(path.c_str(), O_RDONLY);
  if (in < 0) return false;
  size_t got = 0;
  for (;;) {
    if (got == buffer.size()) buffer.resize(buffer.size() + 64 * 1024);
    const ssize_t n = read(in, buffer.data() + got, buffer.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(in);
  buffer.resize(got);
  return true;
}

void check_files(const StepFiles& files, const char* job) {
  if (read_host_file(files.bat()) != files.rewritten || read_host_file(files.old()) != files.content) {
    std::fprintf(stderr, "qav_bench: the %s job did not leave the files expected\n", job);
    std::exit(1);
  }
}

// The least I/O with the step's safety: the backup a hard link, the new file
// written once and flushed once (with or without write-behind); or, for
// comparison, the backup a copy of its own, flushed before the new file.
enum class Floor { link, link_write_behind, copies };

double run_floor(const StepFiles& files, Floor floor) {
  files.prepare();
  std::string buffer(files.content.size(), '\0');
  const bool write_behind = floor != Floor::link;
  const auto start = Clock::now();
  bool ok = read_whole(files.bat(), buffer) && buffer.size() == files.content.size();
  const fs::path linked = files.root / "AUTOEXEC.LNK";
  if (floor != Floor::copies) {
    ok = ok && link(files.bat().c_str(), linked.c_str()) == 0;
  } else {
    const int old = open(linked.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ok = ok && old >= 0 && write_all(old, buffer, write_behind) && fsync(old) == 0;
    if (old >= 0) close(old);
  }
  ok = ok && rename(linked.c_str(), files.old().c_str()) == 0;
  const int fresh = open(files.fresh().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ok = ok && fresh >= 0 && write_all(fresh, files.rewritten, write_behind) && fsync(fresh) == 0;
  if (fresh >= 0) close(fresh);
  ok = ok && rename(files.fresh().c_str(), files.bat().c_str()) == 0;
  const double seconds = seconds_since(start);
  if (!ok) {
    std::fprintf(stderr, "qav_bench: the floor's I/O failed\n");
    std::exit(1);
  }
  check_files(files, "floor");
  return seconds;
}

int autoexec(size_t bytes, int rounds) {
  const std::string content = generated_autoexec(bytes);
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
      {"floor", [&] { return run_floor(fresh, Floor::link); }},
      {"behind", [&] { return run_floor(fresh, Floor::link_write_behind); }},
      {"copies", [&] { return run_floor(fresh, Floor::copies); }},
      {"step_old", [&] { return run_step(machine, with_old); }},
      {"floor_old", [&] { return run_floor(with_old, Floor::link); }},
      {"behind_old", [&] { return run_floor(with_old, Floor::link_write_behind); }},
      {"copies_old", [&] { return run_floor(with_old, Floor::copies); }},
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
  for (const char* name : {"AUTOEXEC.BAT", "AUTOEXEC.OLD", "AUTOEXEC.NEW", "AUTOEXEC.LNK"})
    fs::remove(root / name);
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
      const int before = drive_tool_runs('C');
      const auto start = Clock::now();
      const TestRunResult result = machine.run(installer_main);
      total += seconds_since(start);
      calls = drive_tool_runs('C') - before;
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

// ---------------------------------------------------------------------------
// A whole first installation by keys on a directory drive whose root holds
// FILES files beside AUTOEXEC.BAT, beside one listing of that root (the least
// any installation must read of it), in rounds that alternate which runs
// first.

double list_root(const fs::path& root, size_t& entries) {
  const auto start = Clock::now();
  entries = 0;
  if (DIR* d = opendir(root.c_str())) {
    while (readdir(d) != nullptr) ++entries;
    closedir(d);
  }
  return seconds_since(start);
}

int root_install(int files, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    reset_all_subsystems();
    TestMachine machine;
    const fs::path root = machine.drive('C');
    for (int n = 0; n < files; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "F%07d.DAT", n);
      write_host_file(root / name, "");
    }
    machine.write_file('C', "AUTOEXEC.BAT", "@ECHO OFF\r\nPATH C:\\DOS\r\nPROMPT $P$G\r\n");
    machine.write_file('C', "QAV/RUNQAV.BAT", "@ECHO RUNQAV ran\r\n");
    // The files were there before the installer started: a directory changed
    // within the last few ticks of the clock is read again at each operation.
    usleep(100 * 1000);
    machine.start_in("C:\\QAV");
    machine.set_dos_path("C:\\");
    machine.keys("\r\rYY      ");
    size_t entries = 0;
    double listing = 0;
    if (round % 2 == 0) listing = list_root(root, entries);
    mark("install-start");
    const auto start = Clock::now();
    const TestRunResult result = machine.run(installer_main);
    const double install = seconds_since(start);
    mark("install-end");
    // The run configures its drives afresh: its count is its own.
    const int reads = drive_directory_reads('C');
    if (round % 2 != 0) listing = list_root(root, entries);
    if (!result.restarted || machine.read_file('C', "QAV/HOME.DIR").empty()) {
      std::fprintf(stderr, "qav_bench: the installation over %d files did not finish\n", files);
      return 1;
    }
    std::printf("listing %.6f install %.6f entries %zu reads %d\n", listing, install, entries, reads);
    std::fflush(stdout);
  }
  reset_all_subsystems();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "first-screen" && argc == 3) return first_screen(argv[2]);
  if (command == "autoexec" && argc == 4) {
    // 1K, 10M: a number of kilobytes or megabytes.
    char* unit = nullptr;
    const double amount = std::strtod(argv[2], &unit);
    const double scale = *unit == 'K' ? 1024.0 : *unit == 'M' ? 1024.0 * 1024.0 : 1.0;
    return autoexec(static_cast<size_t>(amount * scale), std::atoi(argv[3]));
  }
  if (command == "lookup" && argc == 5)
    return lookup(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (command == "image-install" && argc == 3) return image_install(std::atoi(argv[2]));
  if (command == "root-install" && argc == 4) return root_install(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: qav_bench first-screen SAMPLE_DRIVE\n"
               "       qav_bench autoexec SIZE ROUNDS\n"
               "       qav_bench lookup ENTRIES FILES ROUNDS\n"
               "       qav_bench image-install ROUNDS\n"
               "       qav_bench root-install FILES ROUNDS\n");
  return 2;
}
