// The mtools programs' host on Linux: posix_spawn, pipes and poll for the
// output, unnamed files in the temporary directory at /proc/self/fd/N for
// the data and the configuration, flock for the lock, inotify and /proc for other programs
// that open the image.
#include "platform/image/tool_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/dos/dos.h"
#include "platform/image/fat_image.h"
#include "platform/startup/outcome.h"

namespace fat {

bool LockedImage::touched() const {
  if (!watch) return true;
  bool any = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
  }
}

LockedImage::Stamp LockedImage::stamp() const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Stamp{};
  return Stamp{.device = static_cast<uint64_t>(st.st_dev),
               .inode = static_cast<uint64_t>(st.st_ino),
               .size = static_cast<uint64_t>(st.st_size),
               .modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
               .changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

bool LockedImage::is(const std::string& other) const {
  struct stat named;
  struct stat held;
  return ::stat(other.c_str(), &named) == 0 && fstat(fd.get(), &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool LockedImage::room_on_host(uint64_t bytes) const {
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return true;  // the write finds out
  if (static_cast<uint64_t>(st.st_blocks) * 512 >= static_cast<uint64_t>(st.st_size)) return true;
  struct statvfs fs;
  if (fstatvfs(fd.get(), &fs) != 0) return true;
  const uint64_t free_bytes =
      static_cast<uint64_t>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
  return free_bytes >= bytes;
}

namespace {

// The file descriptors a program finds its input data and its configuration at.
constexpr int DATA_FD = 3;
constexpr int CONFIG_FD = 4;

// The program an image drive is running, for the way out on a signal, and
// the line that says the run waits for it (made before it starts, for the
// signal handler to write).
std::atomic<pid_t> running_tool{0};
char waiting_line[4096];
std::atomic<size_t> waiting_length{0};

void prepare_waiting_line(const std::string& program, const std::string& image) {
  std::string line = outcome_program_name() + ": waiting for " + program + " to finish its change of " +
                     image + " (a program ended in the middle of one leaves the image damaged)\n";
  if (line.size() > sizeof waiting_line) line.replace(sizeof waiting_line - 1, std::string::npos, "\n");
  std::memcpy(waiting_line, line.data(), line.size());
  waiting_length.store(line.size());
}

// The descriptors a program of the tools is given: its output and error
// output, the file it copies (-1: none) and its configuration.
struct ToolFiles {
  int out;
  int err;
  int data;
  int config;
};

// Starts the program: its environment is its own, not the user's (only the
// time zone comes along, for the times of the entries it writes); it has no
// standard input and a session of its own, without a controlling terminal to
// open, so that it never waits for an answer. posix_spawnp's result.
int spawn_tool(std::vector<std::string> argv_text, const ToolFiles& files, pid_t& pid) {
  std::vector<std::string> env_text(std::begin(TOOL_SETTINGS), std::end(TOOL_SETTINGS));
  // No home directory to find a .mtoolsrc in.
  env_text.emplace_back("HOME=/dev/null");
  // mtools converts names between the locale's characters and code page 437.
  env_text.emplace_back("LC_ALL=C.UTF-8");
  env_text.emplace_back("MTOOLSRC=/proc/self/fd/" + std::to_string(CONFIG_FD));
  if (const char* tz = std::getenv("TZ")) env_text.emplace_back(std::string("TZ=") + tz);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, files.out, 1);
  posix_spawn_file_actions_adddup2(&actions, files.err, 2);
  if (files.data >= 0) posix_spawn_file_actions_adddup2(&actions, files.data, DATA_FD);
  posix_spawn_file_actions_adddup2(&actions, files.config, CONFIG_FD);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

// Everything the program writes on its output and error output, to the end
// of both.
void collect_output(int out, int err, std::string& out_text, std::string& err_text) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[2] = {&out_text, &err_text};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
}

using Fd = os::Descriptor;

}  // namespace

std::vector<std::string> other_writers(const std::string& path) {
  std::vector<std::string> writers;
  struct stat image;
  if (stat(path.c_str(), &image) != 0) return writers;
  const std::string self = std::to_string(getpid());
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  if (!proc) return writers;
  while (dirent* p = readdir(proc.get())) {
    const std::string pid = p->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid == self)
      continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fd_dir.c_str()), &closedir);
    if (!fds) continue;  // gone, or not ours to look at
    bool writing = false;
    while (dirent* f = readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      if (stat((fd_dir + "/" + f->d_name).c_str(), &st) != 0 || st.st_dev != image.st_dev ||
          st.st_ino != image.st_ino)
        continue;
      // fdinfo's "flags:" are the open flags in octal: the access mode says
      // whether the file is open for writing.
      std::ifstream info("/proc/" + pid + "/fdinfo/" + f->d_name);
      std::string key;
      std::string value;
      while (info >> key >> value) {
        if (key != "flags:") continue;
        const unsigned long flags = std::strtoul(value.c_str(), nullptr, 8);
        if ((flags & O_ACCMODE) != O_RDONLY) writing = true;
        break;
      }
      if (writing) break;
    }
    if (!writing) continue;
    std::string name;
    std::ifstream("/proc/" + pid + "/comm") >> name;
    writers.push_back(pid + (name.empty() ? "" : " (" + name + ")"));
  }
  return writers;
}

ImageLock lock_image(const std::string& path) {
  ImageLock lock;
  auto image = std::make_shared<LockedImage>();
  image->path = path;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    lock.read_only = true;
  }
  if (fd < 0) {
    lock.why = std::string("it cannot be opened (") + std::strerror(errno) + ")";
    return lock;
  }
  image->fd.reset(fd);
  struct stat st;
  // Without its owner-write bit the image is read-only, also for root.
  if (fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0) lock.read_only = true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    lock.why = "it is locked by another program (another run of the installer?); end that one "
            "first";
    return lock;
  }
  // Watched before the look, so that no open falls between the two.
  image->watch.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (image->watch &&
      inotify_add_watch(image->watch.get(), path.c_str(),
                        IN_OPEN | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                            IN_DELETE_SELF) < 0)
    image->watch.reset();
  const std::vector<std::string> writers = other_writers(path);
  if (!writers.empty()) {
    lock.why = "it is open for writing in another program (process " + writers.front() +
            ", an emulator running?); end that program first";
    return lock;
  }
  image->last = image->stamp();
  lock.image = std::move(image);
  return lock;
}

ToolOutput run_tool(const std::vector<std::string>& args, const std::string_view* data,
                    const os::Descriptor& config) {
  ToolOutput output;
  Fd data_fd(data != nullptr ? data_file(*data) : -1);
  if (data != nullptr && data_fd.get() < 0) {
    output.why = std::string("the file's bytes cannot be handed to ") + args.front() + " (" + std::strerror(errno) + ")";
    return output;
  }
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    output.why = args.front() + " cannot be started (" + std::strerror(errno) + ")";
    return output;
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    output.why = args.front() + " cannot be started (" + std::strerror(errno) + ")";
    return output;
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> argv_text = args;
  for (std::string& a : argv_text)
    if (a == TOOL_DATA) a = "/proc/self/fd/" + std::to_string(DATA_FD);
  pid_t pid = 0;
  prepare_waiting_line(args.front(), args.size() > 2 ? args[2] : std::string());
  const int spawned = spawn_tool(argv_text, {.out = out_write.get(), .err = err_write.get(),
                                             .data = data_fd.get(), .config = config.get()},
                                 pid);
  out_write.reset();
  err_write.reset();
  if (spawned != 0) {
    output.why = spawned == ENOENT
                ? args.front() + " is not installed (Debian package mtools); install it"
                : args.front() + " cannot be started (" + std::strerror(spawned) + ")";
    return output;
  }
  running_tool.store(pid);

  collect_output(out_read.get(), err_read.get(), output.out, output.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  running_tool.store(0);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  output.started = true;
  return output;
}

void end_running_tool() {
  // Never ended: the run waits for it to finish its change.
  const pid_t pid = running_tool.load();
  if (pid > 0) waitpid(pid, nullptr, 0);
}

bool defer_ending(int signal_number) {
  if (changes_under_way.load() == 0 && running_tool.load() == 0) return false;
  int none = 0;
  noted_signal.compare_exchange_strong(none, signal_number);
  return true;
}

void say_ending_waits() {
  if (running_tool.load() == 0) return;
  const size_t length = waiting_length.load();
  for (size_t done = 0; done < length;) {
    const ssize_t n = ::write(STDERR_FILENO, waiting_line + done, length - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void end_after_change() {
  const int signal_number = noted_signal.load();
  dos::end_run(signal_number);
  say_outcome_after_signal(signal_number);
  _exit(128 + signal_number);
}

int data_file(std::string_view data) {
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || *directory == '\0') directory = "/tmp";
  os::Descriptor fd(::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) {
    // A file system without unnamed files: a named one, removed at once.
    std::string name = std::string(directory) + "/qav-data-XXXXXX";
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return -1;
    ::unlink(name.c_str());
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return -1;
  return fd.release();
}

}  // namespace fat
