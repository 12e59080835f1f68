// The native-file seam on POSIX: every name opened beneath the root's
// descriptor (open_beneath), directories changed through a descriptor held
// on them (unlinkat, renameat2, mkdirat), errno mapped to a Failure where
// each call returns.
#include "platform/host/native_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace os {

namespace {

using dos::EntryKind;
using dos::EntryStatus;
using dos::Failure;

// Several errno values share one kind, so callers that need the exact cause look at host_code, as
// missing() and already_exists() do: EEXIST and EACCES both come back as access_denied. A value
// not listed falls to io_error.
Failure::Kind kind_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return Failure::path_not_found;
    case ELOOP:
    case EXDEV:
      return Failure::outside;
    case EACCES:
    case EPERM:
    case EROFS:
    case EEXIST:
    case EBUSY:
    case ETXTBSY:
      return Failure::access_denied;
    case ENXIO:
    case ENODEV:
    case EISDIR:
      return Failure::not_a_file;
    case ENOSPC:
    case EDQUOT:
      return Failure::disk_full;
    default:
      return Failure::io_error;
  }
}

// The failure of a call that set errno.
Failure failure() { return {kind_of(errno), errno}; }

// The seconds are widened before the multiplication, which a 32-bit time_t would overflow; 2 s and
// 5 ns give 2000000005.
int64_t ns_of(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

void fill_status(const struct stat& st, EntryStatus& status) {
  if (S_ISREG(st.st_mode)) status.kind = EntryKind::file;
  else if (S_ISDIR(st.st_mode)) status.kind = EntryKind::directory;
  else if (S_ISLNK(st.st_mode)) status.kind = EntryKind::link;
  else status.kind = EntryKind::other;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.change_ns = ns_of(st.st_ctim);
  status.modify_ns = ns_of(st.st_mtim);
  status.mode = st.st_mode;
  status.links = st.st_nlink;
}

// umask can only be read by setting it, so the second call puts the old mask back at once. A mask
// of 022 gives 0644.
mode_t default_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ns_of(ts);
}

// The file systems stamp changes from the coarse clock; a change made later
// than a few of its ticks after the last one cannot carry the same time.
constexpr int64_t SETTLED_NS = 50'000'000;

// Keeps the last component alone ("A/B/C.TXT" gives "C.TXT"), since the callers already hold a
// descriptor on the directory it lies in.
std::string leaf_of(const std::string& physical) {
  std::string directory;
  std::string name;
  split_path(physical, directory, name);
  return name;
}

}  // namespace

// Fills root only once the directory is open, so a false return leaves it as it was. Trailing
// slashes go, but a lone "/" stays.
bool open_root(const std::string& configured, Root& root) {
  std::string path = configured;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // O_PATH needs no read permission on the directory and still serves as the base of the *at
  // calls; reading names takes another descriptor.
  Descriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  // Without a canonical form the configured path stands in; this must come before path is moved
  // from.
  root.canonical = real ? std::string(real.get()) : path;
  root.path = std::move(path);
  root.fd = std::move(fd);
  return true;
}

Failure open_below(const Root& root, const std::string& physical, Open how, Descriptor& out) {
  switch (how) {
    case Open::read:
      // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a
      // terminal from becoming the controlling one. opened() later takes the non-blocking mode
      // off.
      out = open_beneath(root.fd.get(), physical, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      break;
    // Never O_TRUNC at open: the file is checked first.
    case Open::write:
      out = open_beneath(root.fd.get(), physical, O_RDWR | O_NONBLOCK | O_NOCTTY);
      break;
    case Open::append:
      out = open_beneath(root.fd.get(), physical, O_RDWR | O_NONBLOCK | O_NOCTTY | O_APPEND);
      break;
    case Open::create:
      // O_EXCL makes the test for a free name and the creation one step; a name already taken,
      // even by a dangling link, fails with EEXIST.
      out = open_beneath(root.fd.get(), physical, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0666);
      break;
    case Open::create_append:
      out = open_beneath(root.fd.get(), physical, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_APPEND, 0666);
      break;
    case Open::temporary:
      // Mode 0600 holds only until take_metadata gives the file its final mode.
      out = open_beneath(root.fd.get(), physical, O_RDWR | O_CREAT | O_EXCL, 0600);
      break;
    case Open::directory:
      out = open_beneath(root.fd.get(), physical, O_PATH | O_DIRECTORY);
      break;
    case Open::listing:
      out = open_beneath(root.fd.get(), physical, O_RDONLY | O_DIRECTORY);
      break;
  }
  return out ? Failure() : failure();
}

// F_SETFL replaces the status flags as a whole, so O_APPEND has to be given again or the appending
// modes would lose it. The access mode is not changed by this call.
void opened(const Descriptor& file, Open how) {
  // Blocking again.
  fcntl(file.get(), F_SETFL, how == Open::append || how == Open::create_append ? O_APPEND : 0);
}

Failure status_of(const Descriptor& entry, EntryStatus& status, uint64_t* size) {
  status = EntryStatus{};
  struct stat st;
  if (fstat(entry.get(), &st) != 0) return failure();
  fill_status(st, status);
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return {};
}

// A missing entry returns success with status as the reset left it, so callers must look at the
// kind as well as at the failure. ENOTDIR is still a failure.
Failure status_at(const Root& root, const std::string& physical, EntryStatus& status) {
  status = EntryStatus{};
  struct stat st;
  // An empty path means the root itself; fstatat would answer it with ENOENT, which would then
  // pass for a missing entry.
  const int r = physical.empty() ? fstat(root.fd.get(), &st)
                                 : fstatat(root.fd.get(), physical.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return errno == ENOENT ? Failure() : failure();  // missing is an answer
  fill_status(st, status);
  return {};
}

// Opening "." gives a descriptor with a read position of its own, and works from an O_PATH
// descriptor, which cannot itself be read.
Failure open_for_listing(const Descriptor& dir, Descriptor& listing) {
  listing.reset(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return listing ? Failure() : failure();
}

Failure list(const Root&, const std::string&, Descriptor listing, std::vector<std::string>& names) {
  names.clear();
  // fdopendir takes the descriptor only when it succeeds; on failure listing still owns it and
  // closes it on return.
  std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(listing.get()), &closedir);
  if (!d) return failure();
  listing.release();  // the directory stream owns it now
  while (dirent* entry = readdir(d.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return {};
}

bool local_filesystem(const Descriptor& dir) {
  struct statfs fs;
  if (fstatfs(dir.get(), &fs) != 0) return false;
  // The cast lets a magic number with its top bit set, such as 9123683Eh, match where f_type is a
  // signed 32-bit type. An unlisted type or a failed call counts as not local.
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

bool read_link(const Root& root, const std::string& physical, std::string& target) {
  std::string name;
  Descriptor dir = open_directory_of(root.fd.get(), physical, name);
  if (!dir) return false;
  char buffer[4096];
  const ssize_t n = readlinkat(dir.get(), name.c_str(), buffer, sizeof buffer);
  // readlinkat cuts a long target without saying so and adds no terminator, so a full buffer is
  // refused: 4095 bytes is the longest target accepted.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

bool plain_name(std::string_view) { return true; }

// Asks the errno, not the kind: path_not_found also covers ENOTDIR.
bool missing(const Failure& failure) { return failure.host_code == ENOENT; }

bool already_exists(const Failure& failure) { return failure.host_code == EEXIST; }

// The file position stays where it was; ftruncate does not move it.
Failure truncate(const Descriptor& file) { return ftruncate(file.get(), 0) == 0 ? Failure() : failure(); }

// May return fewer bytes than asked. Success with got 0 means the end of the file when count is
// not 0.
Failure read(const Descriptor& file, void* buffer, size_t count, size_t& got) {
  got = 0;
  ssize_t n;
  do {
    n = ::read(file.get(), buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failure();
  got = static_cast<size_t>(n);
  return {};
}

// A short write is a success, and put tells the caller how much is left to write.
Failure write(const Descriptor& file, const void* buffer, size_t count, size_t& put) {
  put = 0;
  ssize_t n;
  do {
    n = ::write(file.get(), buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failure();
  // A write that takes nothing counts as a full disk, so a caller looping over the rest cannot
  // spin forever.
  if (n == 0 && count > 0) return Failure::disk_full;
  put = static_cast<size_t>(n);
  return {};
}

Failure seek(const Descriptor& file, int64_t offset, dos::SeekFrom from) {
  const int whence = from == dos::SeekFrom::start ? SEEK_SET : from == dos::SeekFrom::here ? SEEK_CUR : SEEK_END;
  return lseek(file.get(), static_cast<off_t>(offset), whence) < 0 ? failure() : Failure();
}

Failure flush(const Descriptor& file) {
  // EINVAL means the descriptor is of a kind that cannot be synced, which counts as flushed.
  return fsync(file.get()) != 0 && errno != EINVAL ? failure() : Failure();
}

Failure copy_range(const Descriptor& in, const Descriptor& out, size_t count, size_t& moved) {
  moved = 0;
  ssize_t n;
  do {
    // The null offsets make the kernel use and advance both files' own positions, as read and
    // write do. Success with moved 0 is the end of the input.
    n = copy_file_range(in.get(), nullptr, out.get(), nullptr, count, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    moved = static_cast<size_t>(n);
    return {};
  }
  // Nothing moved: a read that failed, a disk full; otherwise the kernel
  // cannot move these bytes (two file systems, an older kernel).
  if (errno == EIO) return {Failure::io_error, errno};
  if (errno == ENOSPC || errno == EDQUOT) return {Failure::disk_full, errno};
  return {Failure::unsupported, errno};
}

Failure close(Descriptor& file) { return file.close() ? Failure() : failure(); }

// This neither waits for the pages nor writes metadata, so flush is still needed to make data
// last. A count of 0 means up to the end of the file.
void start_write_back(const Descriptor& file, uint64_t offset, uint64_t count) {
  // Only a start: errors (a file system without it) leave it to the flush.
  sync_file_range(file.get(), static_cast<off64_t>(offset), static_cast<off64_t>(count), SYNC_FILE_RANGE_WRITE);
}

bool mark(const Descriptor& file, FileMark& mark) {
  mark = FileMark{};
  if (!file) return false;
  timespec now{};
  // The clock is read before fstat, so a change falling between the two looks recent and leaves
  // the mark unsettled.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mark.device = st.st_dev;
  mark.inode = st.st_ino;
  mark.size = static_cast<uint64_t>(st.st_size);
  mark.change_ns = ns_of(st.st_ctim);
  mark.modify_ns = ns_of(st.st_mtim);
  const int64_t latest = std::max(mark.change_ns, mark.modify_ns);
  // A file last changed 40 ms ago is not settled, since another change could still carry the same
  // time; at 50 ms it is.
  mark.settled = ns_of(now) - latest >= SETTLED_NS;
  return true;
}

Failure take_metadata(const Root&, const Descriptor& dir, const std::string& target, const Descriptor& file) {
  const std::string name = leaf_of(target);
  struct stat st;
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failure();
    // No file to copy from: the mode a plain creation would give replaces the temporary's 0600.
    return fchmod(file.get(), default_file_mode()) == 0 ? Failure() : Failure(Failure::io_error, errno);
  }
  if (!S_ISREG(st.st_mode)) return S_ISLNK(st.st_mode) ? Failure::outside : Failure::not_a_file;
  // The owner's write bit stands for the read-only attribute, so mode 0444 refuses even where the
  // process, run as root, could write.
  if ((st.st_mode & S_IWUSR) == 0) return Failure::access_denied;
  struct stat own;
  if (fstat(file.get(), &own) == 0 && (own.st_uid != st.st_uid || own.st_gid != st.st_gid)) {
    // Only root may give a file away; a user keeps the group if a member.
    if (fchown(file.get(), st.st_uid, st.st_gid) != 0) {
      // An owner of -1 leaves the owner alone and changes the group only; a refusal here is
      // accepted.
      const int ignored = fchown(file.get(), static_cast<uid_t>(-1), st.st_gid);
      (void)ignored;
    }
  }
  // The mode is set after the owner because a change of owner can clear the set-id bits. The mask
  // drops the file type: 0100644 becomes 0644.
  return fchmod(file.get(), st.st_mode & 07777) == 0 ? Failure() : Failure(Failure::io_error, errno);
}

Failure rename(const Root&, const Descriptor& from_dir, const std::string& from, const Descriptor& to_dir,
               const std::string& to, bool replace) {
  const std::string from_leaf = leaf_of(from);
  const std::string to_leaf = leaf_of(to);
  // With RENAME_NOREPLACE the kernel itself refuses a taken name with EEXIST, leaving no gap
  // between a check and the rename.
  const long r = syscall(SYS_renameat2, from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str(),
                         replace ? 0u : static_cast<unsigned>(RENAME_NOREPLACE));
  return r == 0 ? Failure() : failure();
}

Failure remove(const Root&, const Descriptor& dir, const std::string& physical) {
  // Flag 0 removes no directory, and a link is removed itself, not its target.
  return unlinkat(dir.get(), leaf_of(physical).c_str(), 0) == 0 ? Failure() : failure();
}

Failure make_directory(const Root&, const Descriptor& dir, const std::string& physical) {
  // The umask narrows 0777: with 022 the directory gets 0755.
  return mkdirat(dir.get(), leaf_of(physical).c_str(), 0777) == 0 ? Failure() : failure();
}

uint64_t free_bytes(const Root& root) {
  struct statvfs fs;
  if (fstatvfs(root.fd.get(), &fs) != 0) return 0;
  // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it counts in: 1000
  // blocks of 4096 are 4096000 bytes.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::string host_path(const Root& root, const std::string& physical) {
  if (physical.empty()) return root.path;
  // A root of "/" already ends in the separator: "A/B" gives "/A/B" there and "/srv/A/B" below
  // "/srv".
  return root.path == "/" ? "/" + physical : root.path + "/" + physical;
}

int64_t realtime_ns() { return clock_ns(CLOCK_REALTIME); }

// Unlike the realtime clock, this one is not set back or forward, so it suits elapsed times but
// cannot be compared with file times.
int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// Takes the path as the host resolves it, links followed, with no drive root involved.
Failure open_read_only(const std::string& path, Descriptor& out) {
  out.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return out ? Failure() : failure();
}

Failure read_at(const Descriptor& file, uint64_t offset, void* buffer, size_t count, size_t& got) {
  got = 0;
  ssize_t n;
  do {
    n = ::pread(file.get(), buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failure();
  got = static_cast<size_t>(n);
  return {};
}

// The words follow host_code and not the kind, so two access_denied failures can read differently.
std::string describe(const Failure& failure) { return std::strerror(failure.host_code); }

}  // namespace os
