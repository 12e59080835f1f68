// An image drive's files, reached through the mtools programs (mdir, mtype,
// mcopy, mren, mdel, mmd, mattrib). Each runs as a program with an argument
// vector, never through a shell, on "-i IMAGE@@OFFSET"; what it writes on
// its error output becomes the failure's message. mtools is told to read and
// write code page 437 names without long names, and to skip its geometry
// checks, which images of odd sizes fail.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>

#include "platform/cp437.h"
#include "platform/image/fat_image.h"

extern char** environ;

namespace fat {

namespace {

// The file descriptors a program finds its input data and its configuration at.
constexpr int kDataFd = 3;
constexpr int kConfigFd = 4;

// Read after the system's and the user's own configuration, so it wins.
constexpr std::string_view kConfig =
    "default_codepage=437\n"
    "mtools_skip_check=1\n"
    "mtools_no_vfat=1\n"
    "mtools_lower_case=0\n";

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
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

// Decodes UTF-8 into characters; false for a malformed sequence.
bool decode_utf8(std::string_view text, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0
                      : (lead & 0xE0) == 0xC0 ? 1
                      : (lead & 0xF0) == 0xE0 ? 2
                      : (lead & 0xF8) == 0xF0 ? 3
                                              : -1;
    if (extra < 0 || text.size() - i <= static_cast<size_t>(extra)) return false;
    char32_t ch = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      ch = ch << 6 | (b & 0x3F);
    }
    out += ch;
    i += 1 + extra;
  }
  return true;
}

// Characters shown by mtools back to DOS bytes; false when one has no code.
bool to_dos(const std::u32string& text, std::string& out) {
  out.clear();
  for (char32_t ch : text) {
    const int code = ch == 0x2302 ? 127 : unicode_to_cp437(ch);
    if (code < 32) return false;
    out += static_cast<char>(code);
  }
  return true;
}

std::u32string trim(std::u32string text) {
  while (!text.empty() && text.back() == U' ') text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == U' ') ++start;
  return text.substr(start);
}

// One line of mdir's listing: the name in columns 1-8, the extension in 10-12,
// then the size or <DIR>. Other lines (the volume, the headings, the totals)
// are not entries.
bool parse_entry(std::string_view line, Entry& entry) {
  std::u32string cols;
  if (!decode_utf8(line, cols) || cols.size() < 13 || cols[0] == U' ' || cols[8] != U' ')
    return false;
  const std::u32string base = trim(cols.substr(0, 8));
  const std::u32string ext = trim(cols.substr(9, 3));
  std::u32string rest = trim(cols.substr(12));
  entry = Entry{};
  if (rest.rfind(U"<DIR>", 0) == 0) {
    entry.directory = true;
  } else {
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < rest.size() && rest[digits] >= U'0' && rest[digits] <= U'9') {
      size = size * 10 + (rest[digits] - U'0');
      ++digits;
    }
    if (digits == 0 || digits >= rest.size() || rest[digits] != U' ' || size > UINT32_MAX)
      return false;
    entry.size = static_cast<uint32_t>(size);
  }
  std::string base_dos;
  std::string ext_dos;
  if (!to_dos(base, base_dos) || !to_dos(ext, ext_dos)) return false;
  if (base_dos == "." || base_dos == "..") return false;
  entry.name = ext_dos.empty() ? base_dos : base_dos + "." + ext_dos;
  return true;
}

// "1 454 080 bytes free": the number, its groups separated by blanks.
bool parse_free(std::string_view line, uint64_t& free_bytes) {
  const size_t at = line.find(" bytes free");
  if (at == std::string_view::npos) return false;
  uint64_t value = 0;
  bool any = false;
  for (char c : line.substr(0, at)) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      any = true;
    } else if (c != ' ') {
      return false;
    }
  }
  if (any) free_bytes = value;
  return any;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return line;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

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

std::unique_ptr<Volume> Volume::open(const ImageSetting& setting, std::string& error) {
  std::unique_ptr<Volume> drive(new Volume);
  if (setting.path.find("@@") != std::string::npos) {
    error = "its name holds \"@@\", which mtools reads as an offset; rename the image";
    return nullptr;
  }
  if (!read_layout(setting, drive->layout_, error)) return nullptr;
  drive->path_ = setting.path;
  drive->temporary_names_ = dos::TemporaryNames(static_cast<unsigned>(getpid()) ^ 0x5A5Au);

  int fd = ::open(setting.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(setting.path.c_str(), O_RDONLY | O_CLOEXEC);
    drive->read_only_image_ = true;
  }
  if (fd < 0) {
    error = std::string("it cannot be opened (") + std::strerror(errno) + ")";
    return nullptr;
  }
  drive->lock_fd_ = fd;
  struct stat st;
  // Without its owner-write bit the image is read-only, also for root.
  if (fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0) drive->read_only_image_ = true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "it is locked by another program (another run of the installer?); end that one "
            "first";
    return nullptr;
  }
  const std::vector<std::string> writers = other_writers(setting.path);
  if (!writers.empty()) {
    error = "it is open for writing in another program (process " + writers.front() +
            ", an emulator running?); end that program first";
    return nullptr;
  }
  drive->config_fd_ = memory_file(kConfig);
  if (drive->config_fd_ < 0) {
    error = std::string("mtools cannot be set up (") + std::strerror(errno) + ")";
    return nullptr;
  }
  if (!drive->remove_stale_temporaries()) {
    error = drive->last_error_;
    return nullptr;
  }
  return drive;
}

Volume::~Volume() {
  if (config_fd_ >= 0) ::close(config_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // and with it the lock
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
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return false;
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("MTOOLS", 0) == 0 || entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0)
      continue;
    env_text.emplace_back(entry);
  }
  env_text.emplace_back("MTOOLS_SKIP_CHECK=1");
  env_text.emplace_back("MTOOLS_NO_VFAT=1");
  env_text.emplace_back("MTOOLSRC=/proc/self/fd/" + std::to_string(kConfigFd));
  // mtools converts names between the locale's characters and code page 437.
  env_text.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  std::string image = path_;
  if (layout_.offset != 0) image += "@@" + std::to_string(layout_.offset);
  std::vector<std::string> argv_text{args.front(), "-i", image};
  argv_text.insert(argv_text.end(), args.begin() + 1, args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No program ever waits for an answer: a question (a name clash) fails.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (data_fd.get() >= 0) posix_spawn_file_actions_adddup2(&actions, data_fd.get(), kDataFd);
  posix_spawn_file_actions_adddup2(&actions, config_fd_, kConfigFd);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (spawned != 0) {
    last_error_ = spawned == ENOENT
                      ? args.front() + " is not installed (Debian package mtools); install it"
                      : args.front() + " cannot be started (" + std::strerror(spawned) + ")";
    return false;
  }

  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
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
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  last_stamp_ = stamp();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.status != 0) {
    last_error_ = result.err.empty() ? args.front() + " failed (status " +
                                           std::to_string(result.status) + ")"
                                     : first_line(result.err);
    return false;
  }
  return true;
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

Volume::Listing* Volume::cached(const Path& directory) {
  for (Listing& l : listings_)
    if (l.directory.size() == directory.size() &&
        std::equal(l.directory.begin(), l.directory.end(), directory.begin(), iequal))
      return &l;
  return nullptr;
}

void Volume::forget(const Path& directory) {
  std::erase_if(listings_, [&](const Listing& l) {
    return l.directory.size() == directory.size() &&
           std::equal(l.directory.begin(), l.directory.end(), directory.begin(), iequal);
  });
}

void Volume::forget_below(const Path& directory) {
  std::erase_if(listings_, [&](const Listing& l) {
    return l.directory.size() >= directory.size() &&
           std::equal(directory.begin(), directory.end(), l.directory.begin(), iequal);
  });
  forget_kept_file(directory);
}

void Volume::forget_kept_file(const Path& path) {
  if (kept_file_valid_ && kept_file_path_.size() >= path.size() &&
      std::equal(path.begin(), path.end(), kept_file_path_.begin(), iequal)) {
    kept_file_valid_ = false;
    kept_file_path_.clear();
    kept_file_ = std::string();
  }
}

void Volume::forget_listings() {
  listings_.clear();
  forget_kept_file({});
}

Volume::Stamp Volume::stamp() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return Stamp{};
  return Stamp{.device = static_cast<uint64_t>(st.st_dev),
               .inode = static_cast<uint64_t>(st.st_ino),
               .size = static_cast<uint64_t>(st.st_size),
               .modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
               .changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

void Volume::forget_if_changed() {
  const Stamp now = stamp();
  if (now == Stamp{} || !(now == last_stamp_)) {
    forget_listings();
    last_stamp_ = now;
  }
}

uint64_t Volume::allocated(uint64_t size) const {
  const uint64_t cluster = std::max<uint32_t>(layout_.cluster_bytes, 1);
  return (size + cluster - 1) / cluster * cluster;
}

void Volume::update_entry(const Path& directory, const std::string& name, const Entry* entry,
                              bool read_only) {
  Listing* listing = cached(directory);
  if (listing == nullptr) return;
  std::erase_if(listing->entries, [&](const Entry& e) { return iequal(e.name, name); });
  std::erase_if(listing->read_only, [&](const auto& known) { return iequal(known.first, name); });
  if (entry == nullptr) return;
  listing->entries.push_back(*entry);
  // Known attributes stay complete: the entry's is known too.
  if (listing->attributes_read) listing->read_only.emplace_back(entry->name, read_only);
}

const std::vector<Entry>* Volume::list(const Path& directory) {
  if (Listing* l = cached(directory)) return &l->entries;
  ToolResult r;
  if (!run({"mdir", "-a", target(directory)}, r)) return nullptr;
  Listing listing{directory, {}, {}, false, {}};
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    if (end == std::string::npos) end = r.out.size();
    const std::string_view line(r.out.data() + pos, end - pos);
    Entry entry;
    if (parse_entry(line, entry)) {
      // A temporary of the program's (an unfinished write's, or a name the
      // DOS side holds) is listed as any file: the drive tells its own.
      listing.entries.push_back(std::move(entry));
    } else {
      parse_free(line, free_bytes_);
    }
    pos = end + 1;
  }
  listings_.push_back(std::move(listing));
  return &listings_.back().entries;
}

const Entry* Volume::find(const Path& directory, std::string_view name) {
  const std::vector<Entry>* entries = list(directory);
  if (entries == nullptr) return nullptr;
  for (const Entry& e : *entries)
    if (iequal(e.name, name)) return &e;
  return nullptr;
}

bool Volume::attributes(const Path& file, bool& read_only) {
  if (file.empty()) return false;
  const Path directory(file.begin(), file.end() - 1);
  const Entry* entry = find(directory, file.back());
  if (entry == nullptr) return false;
  const std::string name = entry->name;
  Listing* listing = cached(directory);
  // One line a file: the attribute letters, then the name.
  auto parse = [&](const std::string& out) {
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      const std::string_view line(out.data() + pos, end - pos);
      const size_t at = line.find("::");
      const size_t slash = line.rfind('/');
      std::u32string shown;
      std::string dos_name;
      if (at != std::string_view::npos && slash != std::string_view::npos && slash > at &&
          decode_utf8(line.substr(slash + 1), shown) && to_dos(shown, dos_name))
        listing->read_only.emplace_back(dos_name, line.substr(0, at).find('R') != std::string_view::npos);
      pos = end + 1;
    }
  };
  ToolResult r;
  if (!listing->attributes_read) {
    listing->attributes_read = true;
    Path all = directory;
    all.push_back("*");
    if (run({"mattrib", target(all)}, r)) parse(r.out);
  }
  for (const auto& [known, flag] : listing->read_only) {
    if (iequal(known, name)) {
      read_only = flag;
      return true;
    }
  }
  // Shown by a long name in the directory's listing: asked for alone.
  if (!run({"mattrib", target(file)}, r)) return false;
  const size_t at = r.out.find("::");
  if (at == std::string::npos) return false;
  read_only = r.out.substr(0, at).find('R') != std::string::npos;
  listing->read_only.emplace_back(name, read_only);
  return true;
}

bool Volume::set_read_only(const Path& file, bool read_only) {
  ToolResult r;
  if (read_only_image_ || file.empty()) return false;
  const Path directory(file.begin(), file.end() - 1);
  const bool ok = run({"mattrib", read_only ? "+r" : "-r", target(file)}, r);
  Listing* listing = cached(directory);
  if (!ok || listing == nullptr) {
    forget(directory);
    return ok;
  }
  for (auto& [known, flag] : listing->read_only)
    if (iequal(known, file.back())) flag = read_only;
  return true;
}

bool Volume::read_file(const Path& file, std::string& data) {
  if (file.empty()) return false;
  if (kept_file_valid_ && kept_file_path_.size() == file.size() &&
      std::equal(file.begin(), file.end(), kept_file_path_.begin(), iequal)) {
    data = kept_file_;
    return true;
  }
  ToolResult r;
  if (!run({"mtype", target(file)}, r)) return false;
  data = std::move(r.out);
  forget_kept_file({});
  if (data.size() <= kKeptFileBytes) {
    kept_file_valid_ = true;
    kept_file_path_ = file;
    kept_file_ = data;
  }
  return true;
}

bool Volume::write_file(const Path& file, std::string_view data) {
  if (file.empty()) return false;
  problem_ = Problem::read_only;
  if (read_only_image_) {
    last_error_ = "the image file is read-only";
    return false;
  }
  const Path directory(file.begin(), file.end() - 1);
  problem_ = Problem::not_found;
  const std::vector<Entry>* entries = list(directory);
  if (entries == nullptr) return false;
  std::string name = file.back();
  bool replacing = false;
  uint64_t old_size = 0;
  if (const Entry* existing = find(directory, name)) {
    problem_ = Problem::read_only;
    if (existing->directory) return false;
    name = existing->name;  // keeps its stored form
    replacing = true;
    old_size = existing->size;
    bool read_only = false;
    if (!attributes(file, read_only) || read_only) {
      last_error_ = "the file is read-only";
      return false;
    }
  } else {
    if (!valid_short_name(name)) {
      problem_ = Problem::bad_name;
      last_error_ = "the name is no DOS short name";
      return false;
    }
    for (char& c : name) c = upper(c);
  }
  // Room for the whole new file beside the old one; mtools fills the disk
  // without noticing when it cannot know the size in advance.
  if (allocated(data.size()) > free_bytes_) {
    problem_ = Problem::full;
    last_error_ = "the disk image is full";
    return false;
  }
  std::string temporary;
  do {
    temporary = temporary_names_.next();
  } while (find(directory, temporary) != nullptr ||
           std::any_of(cached(directory)->temporaries.begin(), cached(directory)->temporaries.end(),
                       [&](const std::string& t) { return iequal(t, temporary); }));
  Path temp_path = directory;
  temp_path.push_back(temporary);

  problem_ = Problem::io;
  ToolResult r;
  Path final_path = directory;
  final_path.push_back(name);
  forget_kept_file(final_path);
  const bool copied =
      run({"mcopy", "/proc/self/fd/" + std::to_string(kDataFd), target(temp_path)}, r, &data);
  // The check: the temporary is there, whole. mdir lists temporaries as
  // no entries, so it is looked for by its own listing line; the same
  // listing tells the space left with the temporary written.
  bool whole = false;
  uint64_t free_after = 0;
  bool free_known = false;
  if (copied && run({"mdir", "-a", target(temp_path)}, r)) {
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t end = r.out.find('\n', pos);
      if (end == std::string::npos) end = r.out.size();
      const std::string_view line = std::string_view(r.out).substr(pos, end - pos);
      Entry entry;
      if (parse_entry(line, entry)) {
        if (iequal(entry.name, temporary) && !entry.directory && entry.size == data.size())
          whole = true;
      } else if (parse_free(line, free_after)) {
        free_known = true;
      }
      pos = end + 1;
    }
    if (!whole) {
      problem_ = Problem::full;
      last_error_ = "the file was not written whole (the disk image is full?)";
    }
  }
  if (!whole) {
    const std::string reason = last_error_;
    run({"mdel", target(temp_path)}, r);
    forget(directory);
    last_error_ = reason;
    return false;
  }
  // One rename puts the new file in place of the old one ("-D o" lets it
  // replace the old entry instead of asking).
  if (!run({"mren", "-D", "o", target(temp_path), target(final_path)}, r)) {
    const std::string reason = last_error_;
    run({"mdel", target(temp_path)}, r);
    forget(directory);
    last_error_ = reason;
    return false;
  }
  // The listing kept follows: the new entry (a new file is not read-only;
  // a replaced one was not), and the old file's clusters freed.
  if (free_known) free_bytes_ = free_after + (replacing ? allocated(old_size) : 0);
  else forget(directory);
  const Entry written{.name = name, .directory = false, .size = static_cast<uint32_t>(data.size())};
  update_entry(directory, name, &written, false);
  problem_ = Problem::none;
  return true;
}

bool Volume::make_directory(const Path& directory) {
  problem_ = Problem::read_only;
  if (directory.empty() || read_only_image_) return false;
  const Path parent(directory.begin(), directory.end() - 1);
  problem_ = Problem::not_found;
  if (list(parent) == nullptr) return false;
  problem_ = Problem::exists;
  if (find(parent, directory.back()) != nullptr) return false;
  problem_ = Problem::bad_name;
  if (!valid_short_name(directory.back())) return false;
  Path made = parent;
  std::string name = directory.back();
  for (char& c : name) c = upper(c);
  made.push_back(name);
  ToolResult r;
  problem_ = Problem::io;
  if (!run({"mmd", target(made)}, r)) {
    forget(parent);
    return false;
  }
  // A new directory takes a cluster and holds nothing.
  const Entry entry{.name = name, .directory = true, .size = 0};
  update_entry(parent, name, &entry, false);
  free_bytes_ -= std::min(free_bytes_, allocated(1));
  forget_below(made);
  listings_.push_back(Listing{made, {}, {}, true, {}});
  problem_ = Problem::none;
  return true;
}

bool Volume::remove_file(const Path& file) {
  problem_ = Problem::read_only;
  if (file.empty() || read_only_image_) return false;
  const Path directory(file.begin(), file.end() - 1);
  const Entry* entry = find(directory, file.back());
  problem_ = entry == nullptr ? Problem::not_found : Problem::read_only;
  if (entry == nullptr || entry->directory) return false;
  const std::string name = entry->name;
  const uint64_t size = entry->size;
  bool read_only = false;
  if (!attributes(file, read_only) || read_only) return false;
  ToolResult r;
  problem_ = Problem::io;
  forget_kept_file(file);
  if (!run({"mdel", target(file)}, r)) {
    forget(directory);
    return false;
  }
  update_entry(directory, name, nullptr);
  free_bytes_ += allocated(size);
  problem_ = Problem::none;
  return true;
}

bool Volume::rename_file(const Path& from, const Path& to, bool replace) {
  problem_ = Problem::read_only;
  if (from.empty() || to.empty() || read_only_image_) return false;
  const Path from_dir(from.begin(), from.end() - 1);
  const Path to_dir(to.begin(), to.end() - 1);
  const Entry* entry = find(from_dir, from.back());
  problem_ = Problem::not_found;
  if (entry == nullptr || list(to_dir) == nullptr) return false;
  const Entry moved = *entry;
  bool read_only = false;
  problem_ = Problem::read_only;
  if (!moved.directory && (!attributes(from, read_only) || read_only)) return false;
  std::string name = to.back();
  uint64_t replaced_size = 0;
  if (const Entry* existing = find(to_dir, to.back())) {
    problem_ = Problem::exists;
    if (!replace || existing->directory) return false;
    name = existing->name;
    replaced_size = existing->size;
    problem_ = Problem::read_only;
    if (!attributes(to, read_only) || read_only) return false;
  } else {
    problem_ = Problem::bad_name;
    if (!valid_short_name(name)) return false;
    for (char& c : name) c = upper(c);
    replace = false;
  }
  Path target_path = to_dir;
  target_path.push_back(name);
  ToolResult r;
  problem_ = Problem::io;
  forget_kept_file(from);
  forget_kept_file(target_path);
  const bool ok = replace ? run({"mren", "-D", "o", target(from), target(target_path)}, r)
                          : run({"mren", target(from), target(target_path)}, r);
  if (!ok || moved.directory) {
    // A directory moved takes the listings below it along: they are listed again.
    forget(from_dir);
    forget(to_dir);
    forget_below(from);
    if (ok) problem_ = Problem::none;
    return ok;
  }
  update_entry(from_dir, moved.name, nullptr);
  Entry renamed = moved;
  renamed.name = name;
  update_entry(to_dir, name, &renamed, false);
  if (replace) free_bytes_ += allocated(replaced_size);
  problem_ = Problem::none;
  return true;
}

bool Volume::remove_stale_temporaries() {
  ToolResult r;
  // The whole drive in one listing: each directory's heading, then its
  // entries. The listings are kept: nothing else need list them again.
  if (!run({"mdir", "-/", "-a", "::/"}, r)) {
    // mdir fails on a drive without a single entry: an empty root has no
    // temporaries anywhere.
    const std::vector<Entry>* root = last_error_.find("not installed") == std::string::npos
                                         ? list({})
                                         : nullptr;
    if (root != nullptr && root->empty() && cached({})->temporaries.empty()) return true;
    if (last_error_.find("not installed") == std::string::npos)
      last_error_ = "mtools cannot read it (" + last_error_ + ")";
    return false;
  }
  constexpr std::string_view heading = "Directory for ::/";
  std::list<Listing> seen;
  std::vector<std::string> stale{"mdel"};
  uint64_t stale_bytes = 0;
  std::string directory;
  Listing* current = nullptr;
  uint64_t free_bytes = 0;
  bool free_known = false;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    if (end == std::string::npos) end = r.out.size();
    const std::string_view line(r.out.data() + pos, end - pos);
    pos = end + 1;
    Entry entry;
    if (line.rfind(heading, 0) == 0) {
      directory = "::/" + std::string(line.substr(heading.size()));
      if (directory.back() != '/') directory += '/';
      // A directory's listing is kept under the short names its parent's
      // listing shows; one shown otherwise is listed again when asked for.
      current = nullptr;
      Path path;
      bool known = true;
      std::string_view rest = line.substr(heading.size());
      while (known && !rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view shown = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        std::u32string chars;
        std::string dos_name;
        known = decode_utf8(shown, chars) && to_dos(chars, dos_name);
        if (!known) break;
        auto parent = std::find_if(seen.begin(), seen.end(), [&](const Listing& l) {
          return l.directory.size() == path.size() &&
                 std::equal(path.begin(), path.end(), l.directory.begin(), iequal);
        });
        known = parent != seen.end() &&
                std::any_of(parent->entries.begin(), parent->entries.end(), [&](const Entry& e) {
                  return e.directory && e.name == dos_name;
                });
        path.push_back(dos_name);
      }
      if (known) {
        seen.push_back(Listing{path, {}, {}, false, {}});
        current = &seen.back();
      }
    } else if (parse_entry(line, entry)) {
      if (!entry.directory && dos::is_temporary_name(entry.name) && !directory.empty()) {
        stale.push_back(directory + to_utf8(entry.name));
        stale_bytes += allocated(entry.size);
        if (current != nullptr) current->temporaries.push_back(entry.name);
      } else if (current != nullptr) {
        current->entries.push_back(std::move(entry));
      }
    } else if (parse_free(line, free_bytes)) {
      free_known = true;
    }
  }
  if (stale.size() > 1 && !read_only_image_) {
    if (!run(stale, r)) {
      last_error_ = "the temporary files of an earlier run cannot be removed (" + last_error_ + ")";
      return false;
    }
    // The temporaries are gone, and their clusters free.
    free_bytes += stale_bytes;
    for (Listing& l : seen) l.temporaries.clear();
  }
  if (!free_known) return true;
  free_bytes_ = free_bytes;
  listings_ = std::move(seen);
  // The attributes of the whole drive in one run too: one line a file or
  // directory, the attribute letters, then its path.
  if (!run({"mattrib", "-/", "::/"}, r)) return true;  // asked for when needed
  pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    if (end == std::string::npos) end = r.out.size();
    const std::string_view line(r.out.data() + pos, end - pos);
    pos = end + 1;
    const size_t at = line.find("::/");
    if (at == std::string_view::npos) continue;
    Path path;
    bool known = true;
    std::string_view rest = line.substr(at + 3);
    while (known && !rest.empty()) {
      const size_t slash = rest.find('/');
      std::u32string chars;
      std::string dos_name;
      known = decode_utf8(rest.substr(0, slash), chars) && to_dos(chars, dos_name);
      path.push_back(dos_name);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (!known || path.empty()) continue;
    const std::string name = path.back();
    path.pop_back();
    if (Listing* listing = cached(path))
      listing->read_only.emplace_back(name, line.substr(0, at).find('R') != std::string_view::npos);
  }
  // A name shown otherwise than the listing shows it is asked for alone.
  for (Listing& l : listings_) l.attributes_read = true;
  return true;
}

int memory_file(std::string_view data) {
  const int fd = memfd_create("qav-dos-file", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace fat
