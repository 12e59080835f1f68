// The file routines of a drive that is a host directory (those of a drive
// that is a disk image are in image_files.cpp; each routine hands over to
// them).
//
// Every routine works below the descriptor held open on the drive's root and
// follows no symbolic link: resolution has already followed the links it
// checked, so the physical path it gives holds none, and a link found there
// now was swapped in since. openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS refuses it in one call; without openat2 (an older
// kernel, a sandbox that filters it) the path is opened one component at a
// time with O_NOFOLLOW. Files are opened without blocking and anything but
// a regular file is refused, so a FIFO or a device in a file's place neither
// hangs the program nor is written to.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/dos/dos.h"

namespace {

bool component_walk_only = false;

long call_openat2(int dir, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// Whether the kernel has openat2 with these resolve flags, and lets the
// program call it (a sandbox may filter it with any error).
bool openat2_usable() {
  static const bool usable = [] {
    long fd = call_openat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return usable;
}

// Splits a physical path into its directory and its last name.
void split(const std::string& physical, std::string& directory, std::string& name) {
  size_t slash = physical.find_last_of('/');
  if (slash == std::string::npos) {
    directory.clear();
    name = physical;
  } else {
    directory = physical.substr(0, slash);
    name = physical.substr(slash + 1);
  }
}

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  explicit operator bool() const { return fd >= 0; }
};

dos::Failure failure_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return dos::Failure::path_not_found;
    case ELOOP:
    case EXDEV:
      return dos::Failure::outside;
    case EACCES:
    case EPERM:
    case EROFS:
    case EEXIST:
    case EBUSY:
    case ETXTBSY:
      return dos::Failure::access_denied;
    case ENXIO:
    case ENODEV:
    case EISDIR:
      return dos::Failure::not_a_file;
    case ENOSPC:
    case EDQUOT:
      return dos::Failure::disk_full;
    default:
      return dos::Failure::io_error;
  }
}

int64_t ns_of(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

void fill_status(const struct stat& st, dos::EntryStatus& status) {
  if (S_ISREG(st.st_mode)) status.kind = dos::EntryKind::file;
  else if (S_ISDIR(st.st_mode)) status.kind = dos::EntryKind::directory;
  else if (S_ISLNK(st.st_mode)) status.kind = dos::EntryKind::link;
  else status.kind = dos::EntryKind::other;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.change_ns = ns_of(st.st_ctim);
  status.modify_ns = ns_of(st.st_mtim);
  status.mode = st.st_mode;
  status.links = st.st_nlink;
}

// Opens the directory of physical and gives its last name.
int open_directory_of(uint16_t drive, const std::string& physical, std::string& name) {
  std::string directory;
  split(physical, directory, name);
  if (name.empty()) {
    errno = ENOENT;
    return -1;
  }
  return dos::open_beneath(drive, directory, O_PATH | O_DIRECTORY);
}

// The temporary names handed out and not yet given back: the clean-up of a
// directory leaves them alone.
std::set<std::string>& live_temporaries() {
  static std::set<std::string> names;
  return names;
}

std::string temporary_key(uint16_t drive, const std::string& physical) {
  return std::string(1, static_cast<char>('A' + drive)) + ":" + physical;
}

// Leftovers of the program's earlier versions: COPY's "~COPY." and six characters.
bool is_old_temporary_name(std::string_view name) {
  return name.size() == 12 && name.substr(0, 6) == "~COPY.";
}

// Creates a new temporary file of the program's own in the directory open
// as dir (physical path directory), readable and writable by the owner only
// while it is written.
int create_temporary(uint16_t drive, int dir, const std::string& directory, std::string& name) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = dos::next_temporary_host_name();
    const std::string key = temporary_key(drive, directory.empty() ? candidate : directory + "/" + candidate);
    if (live_temporaries().count(key) != 0) continue;
    int fd = ::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      live_temporaries().insert(key);
      name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

mode_t default_file_mode() {
  static const mode_t mode = [] {
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

bool local_filesystem(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x01021994:  // tmpfs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace dos {

using fat::Volume;

void use_component_walk(bool on) { component_walk_only = on; }

int open_drive_root(const std::string& root, std::string& real_root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<char, decltype(&std::free)> real(realpath(root.c_str(), nullptr), &std::free);
  real_root = real ? std::string(real.get()) : root;
  return fd;
}

int open_beneath(uint16_t drive, const std::string& physical, int flags, mode_t mode) {
  const int root = drive_root_fd(drive);
  if (root < 0) {
    errno = ENOENT;
    return -1;
  }
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (physical.empty()) return ::openat(root, ".", flags, mode);
  if (!component_walk_only && openat2_usable()) {
    long fd = call_openat2(root, physical.c_str(), flags, mode);
    return fd >= 0 ? static_cast<int>(fd) : -1;
  }
  // One component at a time, each a directory that is no link.
  int dir = ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t pos = 0;
  while (dir >= 0) {
    size_t slash = physical.find('/', pos);
    if (slash == std::string::npos) break;
    std::string part = physical.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == "." || part == "..") {
      ::close(dir);
      errno = ENOENT;
      return -1;
    }
    int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  if (dir < 0) return -1;
  std::string last = physical.substr(pos);
  if (last.empty() || last == "." || last == "..") {
    ::close(dir);
    errno = ENOENT;
    return -1;
  }
  int fd = ::openat(dir, last.c_str(), flags, mode);
  int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

bool stat_entry(uint16_t drive, const std::string& physical, EntryStatus& status) {
  if (Volume* image = drive_image(drive)) return image::stat_entry(*image, drive, physical, status);
  status = EntryStatus{};
  const int root = drive_root_fd(drive);
  if (root < 0) return false;
  struct stat st;
  int r = physical.empty() ? fstat(root, &st) : fstatat(root, physical.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return errno == ENOENT;  // missing is an answer; other errors are not
  fill_status(st, status);
  return true;
}

bool list_directory(uint16_t drive, const std::string& physical, std::vector<std::string>& names,
                    EntryStatus& status, bool& local) {
  if (Volume* image = drive_image(drive)) {
    local = false;
    return image::list_directory(*image, drive, physical, names, status);
  }
  names.clear();
  int fd = open_beneath(drive, physical, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  fill_status(st, status);
  local = local_filesystem(fd);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  while (dirent* entry = readdir(d)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  closedir(d);
  return true;
}

bool read_link(uint16_t drive, const std::string& physical, std::string& target) {
  if (drive_image(drive) != nullptr) return false;  // an image holds no links
  std::string name;
  Descriptor dir(open_directory_of(drive, physical, name));
  if (!dir) return false;
  char buffer[4096];
  ssize_t n = readlinkat(dir.fd, name.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

bool open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) {
  if (Volume* image = drive_image(name.drive)) return image::open_for_reading(*image, name, file, failure);
  file = OpenFile{};
  file.drive = name.drive;
  if (fault_hits(FileOp::open)) {
    failure = Failure::access_denied;
    return false;
  }
  int fd = open_beneath(name.drive, name.physical, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    failure = failure_of(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    failure = Failure::not_a_file;
    return false;
  }
  fcntl(fd, F_SETFL, 0);  // blocking again
  file.fd = fd;
  return true;
}

bool open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file, Failure& failure) {
  if (Volume* image = drive_image(name.drive))
    return image::open_for_writing(*image, name, how, file, failure);
  file = OpenFile{};
  file.drive = name.drive;
  if (fault_hits(FileOp::open)) {
    failure = Failure::access_denied;
    return false;
  }
  const int append = how == WriteOpen::append ? O_APPEND : 0;
  // Never O_TRUNC at open: the file is checked first.
  int fd = open_beneath(name.drive, name.physical, O_RDWR | O_NONBLOCK | O_NOCTTY | append);
  if (fd < 0 && errno == ENOENT && how != WriteOpen::existing)
    fd = open_beneath(name.drive, name.physical, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | append, 0666);
  if (fd < 0) {
    failure = failure_of(errno);
    return false;
  }
  struct stat st;
  failure = Failure::none;
  if (fstat(fd, &st) != 0) failure = Failure::io_error;
  else if (!S_ISREG(st.st_mode)) failure = Failure::not_a_file;
  // DOS read-only; checked here because root may write anything.
  else if ((st.st_mode & S_IWUSR) == 0) failure = Failure::access_denied;
  // Its other names may lie outside the drive: writing into the shared file
  // would change them too.
  else if (st.st_nlink > 1) failure = Failure::access_denied;
  else if (how == WriteOpen::truncate && st.st_size > 0 && ftruncate(fd, 0) != 0) failure = failure_of(errno);
  if (failure != Failure::none) {
    ::close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, append);  // blocking again
  file.fd = fd;
  file.writing = true;
  return true;
}

bool begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) {
  if (Volume* image = drive_image(name.drive)) return image::begin_replacement(*image, name, file, failure);
  file = OpenFile{};
  file.drive = name.drive;
  std::string directory;
  std::string target;
  split(name.physical, directory, target);
  if (target.empty()) {
    failure = Failure::not_a_file;
    return false;
  }
  EntryStatus now;
  if (name.exists && stat_entry(name.drive, name.physical, now)) {
    if (now.kind != EntryKind::missing && now.kind != EntryKind::file) {
      failure = now.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
      return false;
    }
    if (now.kind == EntryKind::file && (now.mode & S_IWUSR) == 0) {
      failure = Failure::access_denied;
      return false;
    }
  }
  remove_leftover_temporaries(name.drive, directory);
  if (fault_hits(FileOp::open)) {
    failure = Failure::access_denied;
    return false;
  }
  Descriptor dir(open_beneath(name.drive, directory, O_PATH | O_DIRECTORY));
  if (!dir) {
    failure = failure_of(errno);
    return false;
  }
  std::string temporary;
  int fd = create_temporary(name.drive, dir.fd, directory, temporary);
  if (fd < 0) {
    failure = failure_of(errno);
    return false;
  }
  file.fd = fd;
  file.directory_fd = dir.fd;
  dir.fd = -1;
  file.writing = true;
  file.directory = directory;
  file.temporary = std::move(temporary);
  file.target = std::move(target);
  return true;
}

namespace {

void forget_temporary(const OpenFile& file) {
  live_temporaries().erase(
      temporary_key(file.drive, file.directory.empty() ? file.temporary : file.directory + "/" + file.temporary));
}

void remove_temporary(OpenFile& file) {
  unlinkat(file.directory_fd, file.temporary.c_str(), 0);
  forget_temporary(file);
  file.temporary.clear();
}

void close_directory(OpenFile& file) {
  if (file.directory_fd >= 0) ::close(file.directory_fd);
  file.directory_fd = -1;
}

}  // namespace

bool mark_of(const OpenFile& file, FileMark& mark) {
  mark = FileMark{};
  if (drive_image(file.drive) != nullptr || file.fd < 0) return false;
  // The file systems stamp changes from the coarse clock; a change made later
  // than a few of its ticks after the last one cannot carry the same time.
  constexpr int64_t kSettledNs = 50'000'000;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  struct stat st;
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mark.device = st.st_dev;
  mark.inode = st.st_ino;
  mark.size = static_cast<uint64_t>(st.st_size);
  mark.change_ns = ns_of(st.st_ctim);
  mark.modify_ns = ns_of(st.st_mtim);
  const int64_t latest = std::max(mark.change_ns, mark.modify_ns);
  mark.settled = ns_of(now) - latest >= kSettledNs;
  return true;
}

void note_written(OpenFile& file, size_t bytes) {
  // An image drive's replacement lies in memory: nothing to write back.
  if (file.temporary.empty() || file.fd < 0) return;
  constexpr uint64_t kWriteBackStep = 4 * 1024 * 1024;
  file.written += bytes;
  if (file.written - file.written_back < kWriteBackStep) return;
  // Only a start: errors (a file system without it) leave it to the flush.
  sync_file_range(file.fd, static_cast<off64_t>(file.written_back),
                  static_cast<off64_t>(file.written - file.written_back), SYNC_FILE_RANGE_WRITE);
  file.written_back = file.written;
}

bool commit_replacement(OpenFile& file, Failure& failure) {
  if (Volume* image = drive_image(file.drive)) return image::commit_replacement(*image, file, failure);
  failure = Failure::none;
  if (file.temporary.empty() || file.directory_fd < 0) {
    failure = Failure::io_error;
    close_file(file);
    return false;
  }
  const int dir = file.directory_fd;
  if (failure == Failure::none && fsync(file.fd) != 0 && errno != EINVAL) failure = failure_of(errno);
  // The replaced file's owner, group and mode; a new file the default mode.
  struct stat st;
  if (failure == Failure::none) {
    if (fstatat(dir, file.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) {
        failure = S_ISLNK(st.st_mode) ? Failure::outside : Failure::not_a_file;
      } else if ((st.st_mode & S_IWUSR) == 0) {
        failure = Failure::access_denied;
      } else {
        struct stat own;
        if (fstat(file.fd, &own) == 0 && (own.st_uid != st.st_uid || own.st_gid != st.st_gid)) {
          // Only root may give a file away; a user keeps the group if a member.
          if (fchown(file.fd, st.st_uid, st.st_gid) != 0) {
            int ignored = fchown(file.fd, static_cast<uid_t>(-1), st.st_gid);
            (void)ignored;
          }
        }
        if (fchmod(file.fd, st.st_mode & 07777) != 0) failure = Failure::io_error;
      }
    } else if (errno == ENOENT) {
      if (fchmod(file.fd, default_file_mode()) != 0) failure = Failure::io_error;
    } else {
      failure = failure_of(errno);
    }
  }
  bool close_failed = fault_hits(FileOp::close);
  if (::close(file.fd) != 0) close_failed = true;
  file.fd = -1;
  // A close that fails is a write that did not reach the disk.
  if (failure == Failure::none && close_failed) failure = Failure::disk_full;
  if (failure == Failure::none && fault_hits(FileOp::rename)) failure = Failure::access_denied;
  if (failure == Failure::none &&
      renameat(dir, file.temporary.c_str(), dir, file.target.c_str()) != 0)
    failure = failure_of(errno);
  if (failure != Failure::none) {
    remove_temporary(file);
    close_directory(file);
    return false;
  }
  forget_temporary(file);
  file.temporary.clear();
  close_directory(file);
  return true;
}

bool close_file(OpenFile& file) {
  if (Volume* image = drive_image(file.drive)) return image::close_file(*image, file);
  bool ok = true;
  if (file.fd >= 0) {
    // A close that fails loses what was written; one of a file only read loses nothing.
    if (file.writing && fault_hits(FileOp::close)) ok = false;
    if (::close(file.fd) != 0) ok = false;
    file.fd = -1;
  }
  if (!file.temporary.empty()) {
    remove_temporary(file);
    ok = false;
  }
  close_directory(file);
  return ok;
}

bool delete_entry(const Resolved& name, Failure& failure) {
  if (Volume* image = drive_image(name.drive)) return image::delete_entry(*image, name, failure);
  EntryStatus status;
  if (!stat_entry(name.drive, name.entry, status) || status.kind == EntryKind::missing) {
    failure = Failure::file_not_found;
    return false;
  }
  if (status.kind == EntryKind::directory) {
    failure = Failure::access_denied;
    return false;
  }
  if (status.kind == EntryKind::file && (status.mode & S_IWUSR) == 0) {
    failure = Failure::access_denied;
    return false;
  }
  if (fault_hits(FileOp::remove)) {
    failure = Failure::access_denied;
    return false;
  }
  std::string leaf;
  Descriptor dir(open_directory_of(name.drive, name.entry, leaf));
  if (!dir || unlinkat(dir.fd, leaf.c_str(), 0) != 0) {
    failure = failure_of(errno);
    return false;
  }
  release_temporary_name(name.drive, name.entry);
  return true;
}

bool make_directory(const Resolved& name, Failure& failure) {
  if (Volume* image = drive_image(name.drive)) return image::make_directory(*image, name, failure);
  if (name.device != Device::none) {
    failure = Failure::access_denied;
    return false;
  }
  std::string leaf;
  Descriptor dir(open_directory_of(name.drive, name.physical, leaf));
  if (!dir || mkdirat(dir.fd, leaf.c_str(), 0777) != 0) {
    failure = failure_of(errno);
    return false;
  }
  return true;
}

bool rename_entry(const Resolved& from, const Resolved& to, bool replace, Failure& failure) {
  if (Volume* image = drive_image(from.drive)) return image::rename_entry(*image, from, to, replace, failure);
  if (from.drive != to.drive) {
    failure = Failure::access_denied;
    return false;
  }
  EntryStatus source;
  if (!stat_entry(from.drive, from.entry, source) || source.kind == EntryKind::missing) {
    failure = Failure::file_not_found;
    return false;
  }
  if (source.kind == EntryKind::file && (source.mode & S_IWUSR) == 0) {
    failure = Failure::access_denied;
    return false;
  }
  EntryStatus target;
  if (to.exists && stat_entry(to.drive, to.physical, target) && target.kind != EntryKind::missing) {
    if (!replace || target.kind != EntryKind::file || (target.mode & S_IWUSR) == 0) {
      failure = Failure::access_denied;
      return false;
    }
  }
  if (fault_hits(FileOp::rename)) {
    failure = Failure::access_denied;
    return false;
  }
  std::string from_leaf;
  std::string to_leaf;
  Descriptor from_dir(open_directory_of(from.drive, from.entry, from_leaf));
  Descriptor to_dir(open_directory_of(to.drive, to.physical, to_leaf));
  if (!from_dir || !to_dir) {
    failure = failure_of(errno);
    return false;
  }
  int r = static_cast<int>(syscall(SYS_renameat2, from_dir.fd, from_leaf.c_str(), to_dir.fd, to_leaf.c_str(),
                                   replace ? 0u : static_cast<unsigned>(RENAME_NOREPLACE)));
  if (r != 0) {
    failure = failure_of(errno);
    return false;
  }
  // A name of the program's own stays its own under the new name; the old one is gone.
  if (live_temporaries().erase(temporary_key(from.drive, from.entry)) != 0)
    live_temporaries().insert(temporary_key(to.drive, to.physical));
  return true;
}

std::string next_temporary_host_name() {
  static unsigned number = static_cast<unsigned>(getpid()) * 7919u;
  char name[16];
  std::snprintf(name, sizeof name, "~QAV%04u.TMP", number++ % 10000);
  return name;
}

Resolved temporary_beside(const Resolved& beside, const std::string& name,
                          const std::string& physical) {
  Resolved temporary;
  temporary.drive = beside.drive;
  temporary.components.assign(beside.components.begin(), beside.components.end() - 1);
  temporary.components.push_back(name);
  temporary.step_physical.assign(beside.step_physical.begin(), beside.step_physical.end() - 1);
  temporary.step_physical.push_back(physical);
  temporary.physical = physical;
  temporary.entry = physical;
  return temporary;
}

bool is_temporary_name(std::string_view name) {
  if (name.size() != 12 || name.substr(0, 4) != "~QAV" || name.substr(8) != ".TMP") return false;
  for (char c : name.substr(4, 4))
    if (c < '0' || c > '9') return false;
  return true;
}

void remove_leftover_temporaries(uint16_t drive, const std::string& physical) {
  if (Volume* image = drive_image(drive)) return image::remove_leftover_temporaries(*image, drive, physical);
  int fd = open_beneath(drive, physical, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (dirent* entry = readdir(d)) {
    std::string_view name(entry->d_name);
    if (!is_temporary_name(name) && !is_old_temporary_name(name)) continue;
    std::string key = temporary_key(drive, physical.empty() ? std::string(name) : physical + "/" + std::string(name));
    if (live_temporaries().count(key) == 0) leftovers.emplace_back(name);
  }
  for (const std::string& name : leftovers) {
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(dirfd(d), name.c_str(), 0);
  }
  closedir(d);
}

bool new_temporary_name(const Resolved& beside, Resolved& temporary, Failure& failure) {
  if (Volume* image = drive_image(beside.drive)) return image::new_temporary_name(*image, beside, temporary, failure);
  temporary = Resolved{};
  const size_t n = beside.components.size();
  if (n == 0) {
    failure = Failure::bad_name;
    return false;
  }
  // In the directory that holds the name as DOS sees it.
  const std::string directory = n >= 2 ? beside.step_physical[n - 2] : std::string();
  remove_leftover_temporaries(beside.drive, directory);
  const int root = drive_root_fd(beside.drive);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string name = next_temporary_host_name();
    const std::string physical = directory.empty() ? name : directory + "/" + name;
    const std::string key = temporary_key(beside.drive, physical);
    if (live_temporaries().count(key) != 0) continue;
    struct stat st;
    if (fstatat(root, physical.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) {
      failure = failure_of(errno);
      return false;
    }
    live_temporaries().insert(key);
    temporary = temporary_beside(beside, name, physical);
    return true;
  }
  failure = Failure::access_denied;
  return false;
}

void release_temporary_name(uint16_t drive, const std::string& physical) {
  image::release_temporary_name(drive, physical);
  live_temporaries().erase(temporary_key(drive, physical));
}

}  // namespace dos
