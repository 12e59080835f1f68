// An image drive's files: read from the image's own bytes (fat_image.cpp),
// changed through the mtools programs (mcopy, mren, mdel, mmd, mattrib).
// Each runs as a program with an argument vector, never through a shell, on
// "-i IMAGE@@OFFSET", in a session of its own without a terminal and with no
// standard input, and with a clash option wherever a name could clash, so
// that none can ever ask a question; what it writes on its error output
// becomes the failure's message. Its environment is made here whole: it
// reads no configuration of the user's, and every setting it depends on
// (code page 437 names, no long names, no geometry checks, which images of
// odd sizes fail) is given after the system's configuration, so that it wins.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>

#include "platform/cp437.h"
#include "platform/host/host.h"
#include "platform/image/fat_image.h"

namespace fat {

// The image file, shared by the drives of its partitions.
struct LockedImage {
  struct Stamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  os::Descriptor fd;  // holds the lock
  std::string path;
  Stamp last;            // the image file as this run's last program left it
  bool changed = false;  // another program changed it since
  // Tells of every open and change of the file, so that the look for other
  // programs writing it (a walk through every process's files) is made
  // only after something opened it; none without one, and then it is made
  // every time. Closed before the image file (and with it the lock).
  os::Descriptor watch;
  // Whether anything opened or changed the file since the last call.
  bool touched() const {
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
  Stamp stamp() const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Stamp{};
    return Stamp{.device = static_cast<uint64_t>(st.st_dev),
                 .inode = static_cast<uint64_t>(st.st_ino),
                 .size = static_cast<uint64_t>(st.st_size),
                 .modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                 .changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  }
};

namespace {

// The file descriptors a program finds its input data and its configuration at.
constexpr int DATA_FD = 3;
constexpr int CONFIG_FD = 4;

// The configuration file the programs read last; the same settings go into
// their environment, which they read after every file.
constexpr std::string_view CONFIG =
    "default_codepage=437\n"
    "mtools_skip_check=1\n"
    "mtools_fat_compatibility=1\n"
    "mtools_no_vfat=1\n"
    "mtools_lower_case=0\n"
    "mtools_dotted_dir=0\n"
    "mtools_name_numeric_tail=1\n"
    "mtools_twenty_four_hour_clock=1\n"
    "mtools_lock_timeout=30\n";
constexpr const char* SETTINGS[] = {
    "MTOOLS_SKIP_CHECK=1",          "MTOOLS_FAT_COMPATIBILITY=1", "MTOOLS_NO_VFAT=1",
    "MTOOLS_LOWER_CASE=0",          "MTOOLS_DOTTED_DIR=0",
    "MTOOLS_NAME_NUMERIC_TAIL=1",   "MTOOLS_TWENTY_FOUR_HOUR_CLOCK=1",
    "MTOOLS_LOCK_TIMEOUT=30",       "MTOOLS_USE_XDF=0",
    "MTOOLS_DATE_STRING=yyyy-mm-dd",
    // No home directory to find a .mtoolsrc in.
    "HOME=/dev/null",
    // mtools converts names between the locale's characters and code page 437.
    "LC_ALL=C.UTF-8",
};

// The program an image drive is running, for the way out on a signal.
std::atomic<pid_t> running_tool{0};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool same_path(const Path& a, const Path& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), iequal);
}

std::string to_utf8(std::string_view dos) {
  std::string out;
  for (char c : dos) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 128) out += c;
    else append_utf8(out, cp437_to_unicode(b));
  }
  return out;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return line;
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
  std::vector<std::string> env_text(std::begin(SETTINGS), std::end(SETTINGS));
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

namespace {

// The image file opened (read-only when it cannot be written), locked,
// watched, and shown not to be open for writing in another program; null
// with error set otherwise.
std::shared_ptr<LockedImage> lock_image(const std::string& path, bool& read_only,
                                        std::string& error) {
  auto image = std::make_shared<LockedImage>();
  image->path = path;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    read_only = true;
  }
  if (fd < 0) {
    error = std::string("it cannot be opened (") + std::strerror(errno) + ")";
    return nullptr;
  }
  image->fd.reset(fd);
  struct stat st;
  // Without its owner-write bit the image is read-only, also for root.
  if (fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0) read_only = true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "it is locked by another program (another run of the installer?); end that one "
            "first";
    return nullptr;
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
    error = "it is open for writing in another program (process " + writers.front() +
            ", an emulator running?); end that program first";
    return nullptr;
  }
  image->last = image->stamp();
  return image;
}

}  // namespace

std::unique_ptr<Volume> Volume::open(const ImageSetting& setting, std::string& error,
                                     const Volume* same_file) {
  std::unique_ptr<Volume> drive(new Volume);
  if (setting.path.find("@@") != std::string::npos) {
    error = "its name holds \"@@\", which mtools reads as an offset; rename the image";
    return nullptr;
  }
  if (!read_layout(setting, drive->layout_, error)) return nullptr;
  drive->path_ = setting.path;
  drive->temporary_names_ = dos::TemporaryNames(static_cast<unsigned>(getpid()) ^ 0x5A5Au);

  if (same_file != nullptr && same_file->same_file(setting)) {
    // One lock for the image file: the drives of its partitions share it.
    drive->image_ = same_file->image_;
    drive->read_only_image_ = same_file->read_only_image_;
  } else {
    drive->image_ = lock_image(setting.path, drive->read_only_image_, error);
    if (!drive->image_) return nullptr;
  }
  if (!drive->read_image()) {
    error = drive->last_error_;
    return nullptr;
  }
  if (!drive->reader_.damage().empty()) {
    error = "its file system is damaged (" + drive->reader_.damage() +
            "), so nothing is written to it; check it with fsck.fat -n";
    return nullptr;
  }
  drive->config_fd_.reset(memory_file(CONFIG));
  if (!drive->config_fd_) {
    error = std::string("mtools cannot be set up (") + std::strerror(errno) + ")";
    return nullptr;
  }
  if (!drive->remove_stale_temporaries()) {
    error = drive->last_error_;
    return nullptr;
  }
  return drive;
}

Volume::~Volume() = default;

bool Volume::same_file(const ImageSetting& setting) const {
  struct stat named;
  struct stat held;
  return image_ && ::stat(setting.path.c_str(), &named) == 0 && fstat(image_->fd.get(), &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool Volume::run(const std::vector<std::string>& args, ToolResult& result,
                 const std::string_view* data) {
  result = ToolResult{};
  ++tool_calls_;
  Fd data_fd(data != nullptr ? memory_file(*data) : -1);
  if (data != nullptr && data_fd.get() < 0) {
    last_error_ = std::string("no memory for the file (") + std::strerror(errno) + ")";
    return false;
  }
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::string image = path_;
  if (layout_.offset != 0) image += "@@" + std::to_string(layout_.offset);
  std::vector<std::string> argv_text{args.front(), "-i", image};
  argv_text.insert(argv_text.end(), args.begin() + 1, args.end());
  pid_t pid = 0;
  const int spawned = spawn_tool(argv_text, {.out = out_write.get(), .err = err_write.get(),
                                             .data = data_fd.get(), .config = config_fd_.get()},
                                 pid);
  out_write.reset();
  err_write.reset();
  if (spawned != 0) {
    last_error_ = spawned == ENOENT
                      ? args.front() + " is not installed (Debian package mtools); install it"
                      : args.front() + " cannot be started (" + std::strerror(spawned) + ")";
    return false;
  }
  running_tool.store(pid);

  collect_output(out_read.get(), err_read.get(), result.out, result.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  running_tool.store(0);
  // What the program did is this run's own change; what it left is read again.
  image_->last = image_->stamp();
  image_->touched();
  read_ = false;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.status != 0) {
    last_error_ = result.err.empty() ? args.front() + " failed (status " +
                                           std::to_string(result.status) + ")"
                                     : first_line(result.err);
    return false;
  }
  return true;
}

void end_running_tool() {
  const pid_t pid = running_tool.load();
  if (pid <= 0) return;
  // A moment to finish its change, then it is ended.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    const timespec tick{0, 10'000'000};
    nanosleep(&tick, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string Volume::target(const Path& path) const {
  std::string out = "::";
  for (const std::string& component : path) {
    out += '/';
    out += to_utf8(component);
  }
  if (path.empty()) out += "/";
  return out;
}

bool Volume::read_image() {
  if (read_) return true;
  listings_.clear();
  std::string error;
  if (!reader_.scan(image_->fd.get(), layout_, error)) {
    problem_ = Problem::io;
    last_error_ = error;
    return false;
  }
  for (const FatReader::Directory& d : reader_.directories()) {
    // A temporary of the program's (an unfinished write's, or a name the
    // DOS side holds) is listed as any file: the drive tells its own.
    listings_.push_back(Listing{d.path, d.entries});
  }
  free_bytes_ = reader_.free_bytes();
  read_ = true;
  return true;
}

Volume::Listing* Volume::cached(const Path& directory) {
  if (!read_image()) return nullptr;
  for (Listing& l : listings_)
    if (same_path(l.directory, directory)) return &l;
  return nullptr;
}

void Volume::forget_listings() { read_ = false; }

void Volume::forget_if_changed() {
  const LockedImage::Stamp now = image_->stamp();
  if (now == LockedImage::Stamp{} || !(now == image_->last)) {
    image_->changed = true;
    image_->last = now;
    read_ = false;
  }
}

bool Volume::may_write() {
  if (read_only_image_) {
    problem_ = Problem::read_only;
    last_error_ = "the image file is read-only";
    return false;
  }
  if (!unchanged()) return false;
  if (!read_image()) return false;
  if (!reader_.damage().empty()) {
    problem_ = Problem::damaged;
    last_error_ = "its file system is damaged (" + reader_.damage() + "); check it with fsck.fat -n";
    return false;
  }
  problem_ = Problem::none;
  return true;
}

bool Volume::unchanged() {
  problem_ = Problem::changed;
  if (image_->changed || !(image_->stamp() == image_->last)) {
    image_->changed = true;
    read_ = false;
    last_error_ = "the image file changed meanwhile (another program wrote to it)";
    return false;
  }
  const std::vector<std::string> writers =
      image_->touched() ? other_writers(path_) : std::vector<std::string>{};
  if (!writers.empty()) {
    image_->changed = true;
    last_error_ = "the image file changed meanwhile: it is open for writing in another program "
                  "(process " + writers.front() + ")";
    return false;
  }
  problem_ = Problem::none;
  return true;
}

uint64_t Volume::allocated(uint64_t size) const {
  const uint64_t cluster = std::max<uint32_t>(layout_.cluster_bytes, 1);
  return (size + cluster - 1) / cluster * cluster;
}

const std::vector<Entry>* Volume::list(const Path& directory) {
  if (Listing* l = cached(directory)) return &l->entries;
  return nullptr;
}

const Entry* Volume::find(const Path& directory, std::string_view name) {
  const std::vector<Entry>* entries = list(directory);
  if (entries == nullptr) return nullptr;
  for (const Entry& e : *entries)
    if (iequal(e.name, name)) return &e;
  return nullptr;
}

namespace {

// The entry a program stored under name: the tools may store its letters
// in another case than given.
const Entry* stored_entry(const std::vector<Entry>* entries, std::string_view name) {
  if (entries == nullptr) return nullptr;
  for (const Entry& e : *entries)
    if (names_match(e.name, name)) return &e;
  return nullptr;
}

}  // namespace

// The entry a path names, with problem set when there is none to use.
const Entry* Volume::entry_of(const Path& file) {
  problem_ = Problem::not_found;
  if (file.empty()) return nullptr;
  // Every directory on the way names one entry too: the tools follow a
  // path by the same matching.
  for (size_t i = 0; i + 1 < file.size(); ++i) {
    const Entry* step = find(Path(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(i)), file[i]);
    if (step == nullptr || !step->directory) return nullptr;
    if (step->ambiguous) {
      problem_ = Problem::ambiguous;
      last_error_ = "two entries of the image answer to the name " + file[i];
      return nullptr;
    }
  }
  const Entry* entry = find(Path(file.begin(), file.end() - 1), file.back());
  if (entry != nullptr && entry->ambiguous) {
    problem_ = Problem::ambiguous;
    last_error_ = "two entries of the image answer to the name " + file.back();
    return nullptr;
  }
  return entry;
}

bool Volume::attributes(const Path& file, bool& read_only) {
  const Entry* entry = entry_of(file);
  if (entry == nullptr) return false;
  read_only = entry->read_only;
  return true;
}

bool Volume::set_read_only(const Path& file, bool read_only) {
  if (!may_write()) return false;
  const Entry* entry = entry_of(file);
  if (entry == nullptr) return false;
  ToolResult r;
  problem_ = Problem::io;
  if (!run({"mattrib", read_only ? "+r" : "-r", target(file)}, r)) return false;
  const Entry* now = entry_of(file);
  if (now == nullptr || now->read_only != read_only) return false;
  problem_ = Problem::none;
  return true;
}

bool Volume::read_file(const Path& file, std::string& data) {
  data.clear();
  // What another program is changing is no file to go by.
  if (!unchanged()) return false;
  const Entry* entry = entry_of(file);
  if (entry == nullptr) return false;
  if (entry->directory) return false;
  if (!entry->whole || !reader_.read(*entry, data)) {
    data.clear();
    problem_ = Problem::short_read;
    last_error_ = "the image holds less of the file than its size says";
    return false;
  }
  problem_ = Problem::none;
  return true;
}

bool Volume::holds(const Entry* entry, std::string_view data) const {
  std::string now;
  return entry != nullptr && !entry->directory && entry->size == data.size() && entry->whole &&
         reader_.read(*entry, now) && now == data;
}

bool Volume::plan_write(const Path& file, Write& write) {
  problem_ = Problem::not_found;
  if (file.empty()) return false;
  write.directory.assign(file.begin(), file.end() - 1);
  if (!may_write()) return false;
  problem_ = Problem::not_found;
  if (list(write.directory) == nullptr) return false;
  write.name = file.back();
  write.replacing = false;
  if (const Entry* existing = entry_of(file)) {
    problem_ = Problem::read_only;
    if (existing->directory) return false;
    if (existing->read_only) {
      last_error_ = "the file is read-only";
      return false;
    }
    write.name = existing->name;  // keeps its stored form
    write.replacing = true;
    // A file that holds the bytes already is not written again.
    if (holds(existing, write.data)) {
      problem_ = Problem::none;
      write.already = true;
      return false;
    }
  } else {
    if (problem_ == Problem::ambiguous) return false;
    if (!valid_short_name(write.name)) {
      problem_ = Problem::bad_name;
      last_error_ = "the name is no DOS short name";
      return false;
    }
    for (char& c : write.name) c = upper(c);
  }
  // Room for the whole new file beside the old one (and the files kept in
  // memory); mtools fills the disk without noticing when it cannot know the
  // size in advance.
  if (allocated(write.data.size()) + reserved_ > free_bytes_) {
    problem_ = Problem::full;
    last_error_ = "the disk image is full";
    return false;
  }
  do {
    write.temporary = temporary_names_.next();
  } while (find(write.directory, write.temporary) != nullptr);
  return true;
}

void Volume::remove_temporary(const Write& write) {
  const std::string reason = last_error_;
  const Problem problem = problem_;
  ToolResult r;
  if (find(write.directory, write.temporary) != nullptr)
    run({"mdel", target(write.path(write.temporary))}, r);
  last_error_ = reason;
  problem_ = problem;
}

bool Volume::write_temporary(const Write& write) {
  problem_ = Problem::io;
  ToolResult r;
  const bool copied = run({"mcopy", "-D", "sS", "/proc/self/fd/" + std::to_string(DATA_FD),
                           target(write.path(write.temporary))},
                          r, &write.data);
  // The check: the temporary is there, whole, as the image's bytes show it.
  if (!holds(find(write.directory, write.temporary), write.data)) {
    if (copied) {
      problem_ = Problem::full;
      last_error_ = "the file was not written whole (the disk image is full?)";
    }
    remove_temporary(write);
    return false;
  }
  // The final name once more, as the image holds it now: a twin made
  // meanwhile stops the write.
  const Entry* target_now = entry_of(write.path(write.name));
  if ((target_now == nullptr && problem_ == Problem::ambiguous) ||
      (target_now != nullptr && (target_now->directory || target_now->read_only)) ||
      (target_now != nullptr) != write.replacing || !may_write()) {
    if (problem_ == Problem::none || problem_ == Problem::not_found) problem_ = Problem::io;
    // An image another program changed is not written at all: the next run
    // removes the temporary.
    if (problem_ != Problem::changed) remove_temporary(write);
    return false;
  }
  return true;
}

bool Volume::put_in_place(const Write& write) {
  // Whether the new file stands under its name, and the temporary is gone.
  auto in_place = [&] {
    return holds(stored_entry(list(write.directory), write.name), write.data) &&
           find(write.directory, write.temporary) == nullptr;
  };
  // One rename puts the new file in place of the old one ("-D oO" lets it
  // replace the old entry instead of asking; a new name clashes with nothing).
  ToolResult r;
  const bool renamed = run({"mren", "-D", write.replacing ? "oO" : "sS",
                            target(write.path(write.temporary)), target(write.path(write.name))},
                           r);
  if (in_place()) {
    problem_ = Problem::none;
    return true;
  }
  const std::string reason = renamed ? std::string("the file could not be put in place") : last_error_;
  // A rename that failed on the way: the old file is kept, or, when it is
  // gone, the new one takes its name.
  const bool temporary_left = find(write.directory, write.temporary) != nullptr;
  if (temporary_left && entry_of(write.path(write.name)) == nullptr && problem_ == Problem::not_found) {
    run({"mren", "-D", "sS", target(write.path(write.temporary)), target(write.path(write.name))}, r);
    if (in_place()) {
      problem_ = Problem::none;
      return true;
    }
  } else if (temporary_left && entry_of(write.path(write.name)) != nullptr) {
    remove_temporary(write);
  }
  problem_ = Problem::io;
  last_error_ = reason;
  return false;
}

bool Volume::write_file(const Path& file, std::string_view data) {
  Write write;
  write.data = data;
  if (!plan_write(file, write)) return write.already;
  return write_temporary(write) && put_in_place(write);
}

bool Volume::make_directory(const Path& directory) {
  problem_ = Problem::read_only;
  if (directory.empty() || !may_write()) return false;
  const Path parent(directory.begin(), directory.end() - 1);
  problem_ = Problem::not_found;
  if (list(parent) == nullptr) return false;
  if (entry_of(directory) != nullptr) {
    problem_ = Problem::exists;
    return false;
  }
  if (problem_ == Problem::ambiguous) return false;
  problem_ = Problem::bad_name;
  if (!valid_short_name(directory.back())) return false;
  Path made = parent;
  std::string name = directory.back();
  for (char& c : name) c = upper(c);
  made.push_back(name);
  ToolResult r;
  problem_ = Problem::io;
  run({"mmd", "-D", "sS", target(made)}, r);
  const Entry* entry = stored_entry(list(parent), name);
  if (entry == nullptr || !entry->directory) {
    problem_ = Problem::io;
    return false;
  }
  problem_ = Problem::none;
  return true;
}

bool Volume::remove_file(const Path& file) {
  problem_ = Problem::read_only;
  if (file.empty() || !may_write()) return false;
  const Entry* entry = entry_of(file);
  if (entry == nullptr) return false;
  problem_ = Problem::read_only;
  if (entry->directory || entry->read_only) return false;
  const Path name_path(file.begin(), file.end() - 1);
  Path stored = name_path;
  stored.push_back(entry->name);
  ToolResult r;
  problem_ = Problem::io;
  run({"mdel", target(stored)}, r);
  if (find(name_path, stored.back()) != nullptr) return false;
  problem_ = Problem::none;
  return true;
}

bool Volume::rename_file(const Path& from, const Path& to, bool replace) {
  problem_ = Problem::read_only;
  if (from.empty() || to.empty() || !may_write()) return false;
  const Path from_dir(from.begin(), from.end() - 1);
  const Path to_dir(to.begin(), to.end() - 1);
  const Entry* entry = entry_of(from);
  if (entry == nullptr) return false;
  problem_ = Problem::not_found;
  if (list(to_dir) == nullptr) return false;
  const Entry moved = *entry;
  problem_ = Problem::read_only;
  if (!moved.directory && moved.read_only) return false;
  std::string name = to.back();
  if (const Entry* existing = entry_of(to)) {
    problem_ = Problem::exists;
    if (!replace || existing->directory) return false;
    name = existing->name;
    problem_ = Problem::read_only;
    if (existing->read_only) return false;
  } else {
    if (problem_ == Problem::ambiguous) return false;
    problem_ = Problem::bad_name;
    if (!valid_short_name(name)) return false;
    for (char& c : name) c = upper(c);
    replace = false;
  }
  Path source = from_dir;
  source.push_back(moved.name);
  Path target_path = to_dir;
  target_path.push_back(name);
  ToolResult r;
  problem_ = Problem::io;
  run({"mren", "-D", replace ? "oO" : "sS", target(source), target(target_path)}, r);
  const Entry* now = stored_entry(list(to_dir), name);
  const bool gone = same_path(from_dir, to_dir) && iequal(moved.name, name)
                        ? true
                        : find(from_dir, moved.name) == nullptr;
  if (now == nullptr || now->directory != moved.directory || now->size != moved.size || !gone)
    return false;
  problem_ = Problem::none;
  return true;
}

bool Volume::remove_stale_temporaries() {
  if (!read_image()) return false;
  std::vector<std::string> stale{"mdel"};
  // At the opening no temporary is this run's own: all are an earlier run's.
  for (const Listing& l : listings_)
    for (const Entry& e : l.entries) {
      if (e.directory || e.ambiguous || !dos::is_temporary_name(e.name)) continue;
      Path path = l.directory;
      path.push_back(e.name);
      stale.push_back(target(path));
    }
  if (stale.size() == 1 || read_only_image_) return true;
  if (!may_write()) return false;
  ToolResult r;
  if (!run(stale, r)) {
    last_error_ = "the temporary files of an earlier run cannot be removed (" + last_error_ + ")";
    return false;
  }
  return true;
}

int failing_file() { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }

int memory_file(std::string_view data) {
  os::Descriptor fd(memfd_create("qav-dos-file", MFD_CLOEXEC));
  if (!fd) return -1;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  lseek(fd.get(), 0, SEEK_SET);
  return fd.release();
}

}  // namespace fat
