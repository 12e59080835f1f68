// A drive that is a host directory.
//
// Every routine works below the descriptor held open on the drive's root and
// follows no symbolic link (os::open_beneath): resolution has already
// followed the links it checked, so the physical path it gives holds none,
// and a link found there now was swapped in since. Files are opened without
// blocking and anything but a regular file is refused, so a FIFO or a device
// in a file's place neither hangs the program nor is written to.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/dos/dos.h"
#include "platform/host/run_files.h"

namespace {

using dos::DriveFile;
using dos::OpenFile;
using dos::EntryKind;
using dos::EntryStatus;
using dos::Failure;
using dos::Resolved;
using dos::WriteOpen;
using os::Descriptor;

dos::Failure::Kind kind_of(int error) {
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

// The failure of a call that set errno to error.
dos::Failure failure_of(int error) { return {kind_of(error), error}; }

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

mode_t default_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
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

// The file systems stamp changes from the coarse clock; a change made later
// than a few of its ticks after the last one cannot carry the same time.
constexpr int64_t SETTLED_NS = 50'000'000;
// A directory stamped with a time no later than this before a moment shows,
// at that moment, every change made since it was stamped: the stamps come
// from a clock at most a tick behind. A stamp without a fraction of a second
// may come from a file system that keeps whole seconds (or two).
int64_t stamp_margin_ns(int64_t stamp) { return stamp % 1'000'000'000 == 0 ? 2'050'000'000 : SETTLED_NS; }

int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ns_of(ts);
}

// --- Kept listings ---------------------------------------------------------
//
// A directory's names are read from the host once and kept for the run, by
// directory (device and inode) with the directory's change and modification
// times: another program's create, delete or rename changes them, and the
// names are read again. A listing read when the times were settled (see
// stamp_margin_ns) on a local file system stays current for as long as they
// stay the same. The drive's own creates, renames and deletes are applied to
// the kept names, with the directory's times taken just before the change
// (they must still be the kept ones) and just after it. A change within the
// same tick of the clock as the drive's own would leave the times it took
// after its change, so such a listing serves only until its times have
// settled; then the directory is read once more, which shows any such change.
// A listing read while the times were not settled, or on a file system that
// is not local, is not kept.
struct KeptListing {
  int64_t change_ns = 0;
  int64_t modify_ns = 0;
  // Current while the times stay the same and, after a change of the drive's
  // own, until the monotonic clock reaches settles_at.
  bool own_changes = false;
  int64_t settles_at = 0;
  std::unordered_set<std::string> names;
};

struct DirectoryKey {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryKey&) const = default;
};

struct DirectoryKeyHash {
  size_t operator()(const DirectoryKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.inode) * 1000003u ^ static_cast<uint64_t>(k.device));
  }
};

// More names than this and the kept listings start afresh: memory stays
// bounded whatever the drive holds.
constexpr size_t MAX_KEPT_NAMES = 256 * 1024;

// A replacement's bytes are handed to the write-back in steps this long.
constexpr uint64_t WRITE_BACK_STEP = 4 * 1024 * 1024;
// An open file of a directory drive: its descriptor and, of a replacement,
// a descriptor on the directory that holds it, so that the rename happens
// where the file was made.
struct DirectoryFile final : dos::DescriptorFile {
  using DescriptorFile::DescriptorFile;
  Descriptor directory_fd;
  // Of a replacement: how many of the bytes written have been handed to the
  // disk's write-back.
  uint64_t written_back = 0;
};

DirectoryFile& own(DriveFile& file) { return static_cast<DirectoryFile&>(file); }
const DirectoryFile& own(const DriveFile& file) { return static_cast<const DirectoryFile&>(file); }

class DirectoryDrive final : public dos::Drive {
 public:
  DirectoryDrive(dos::DriveNumber number, std::string root, Descriptor root_fd, std::string real_root)
      : Drive(number),
        root_(std::move(root)),
        real_root_(std::move(real_root)),
        root_fd_(std::move(root_fd)) {}

  bool stat_entry(const std::string& physical, EntryStatus& status) override;
  bool list_directory(const std::string& physical, std::vector<std::string>& names,
                      EntryStatus& status, bool& local) override;
  bool read_link(const std::string& physical, std::string& target) override;
  bool strip_root(std::string_view& absolute) const override;
  std::string host_path(const std::string& physical) const override;
  Descriptor open_host_directory(const std::string& physical) override {
    return os::open_beneath(root_fd_.get(), physical, O_PATH | O_DIRECTORY);
  }
  uint64_t free_bytes() override;

  bool open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) override;
  bool open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file,
                        Failure& failure) override;
  bool begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) override;
  bool mark_of(const DriveFile& file, FileMark& mark) override;
  void note_written(DriveFile& file, size_t bytes) override;

  bool delete_entry(const Resolved& name, Failure& failure) override;
  bool make_directory(const Resolved& name, Failure& failure) override;
  bool rename_entry(const Resolved& from, const Resolved& to, bool replace,
                    Failure& failure) override;

  void remove_leftover_temporaries(const std::string& physical) override;

  int directory_reads() const override { return directory_reads_; }

 protected:
  Failure temporary_free(const std::string& physical, bool& free) override;
  Failure put_in_place(DriveFile& file) override;
  void delete_temporary(DriveFile& file) override;
  bool register_made(const std::string& physical, int& slot) override;
  void unregister_made(int slot) override { os::run_files().forget(slot); }
  void remove_made(const std::string&, int slot) override { os::run_files().remove(slot); }

 private:
  // The names of the directory open as dir (status st): the kept listing
  // when it is current, else read from the host (through readable when given,
  // which the reading takes over) and kept when it may be. Null when it
  // cannot be read; names that are not kept go to scratch.
  const std::unordered_set<std::string>* names_in(int dir, Descriptor readable, const struct stat& st, bool local,
                                                   std::unordered_set<std::string>& scratch);
  // Whether the directory open as dir (status st) is on a local file system.
  bool is_local(int dir, const struct stat& st) {
    auto device = local_devices_.find(st.st_dev);
    if (device == local_devices_.end()) device = local_devices_.emplace(st.st_dev, local_filesystem(dir)).first;
    return device->second;
  }
  // The names of the directory at physical, its status and whether it is on
  // a local file system, as names_in gives them.
  const std::unordered_set<std::string>* names_at(const std::string& physical, struct stat& st, bool& local,
                                                   std::unordered_set<std::string>& scratch);
  // The kept listing of the directory of status st, when it is current;
  // one that is not is dropped.
  KeptListing* current_listing(const struct stat& st);
  // Around a change of the drive's own to the directory open as dir: before
  // it, the kept listing, when current; after it, that listing with name
  // added or removed (either may be empty) and the directory's new times.
  KeptListing* before_change(int dir);
  void after_change(int dir, KeptListing* kept, const std::string& added, const std::string& removed);
  void forget_listing(std::unordered_map<DirectoryKey, KeptListing, DirectoryKeyHash>::iterator it);

  Descriptor open_beneath(const std::string& physical, int flags, mode_t mode = 0) const {
    return os::open_beneath(root_fd_.get(), physical, flags, mode);
  }
  // Creates a new temporary file in the directory open as dir (physical
  // path directory), readable and writable by the owner only while it is
  // written.
  Descriptor create_temporary(int dir, const std::string& directory, std::string& name, Failure& failure);
  // Gives the replacement the owner, group and mode of the file it replaces
  // (a new file the default mode).
  Failure take_owner_and_mode(DirectoryFile& file);
  // The target's name, resolved again just before the rename: a second host
  // name that folds to the same DOS name (made by another program since the
  // replacement began) makes it ambiguous.
  Failure check_target_plain(const DirectoryFile& file);

  std::string root_;       // the host directory as configured
  std::string real_root_;  // its canonical form, for absolute links
  Descriptor root_fd_;     // the root, held open while mapped
  std::unordered_map<DirectoryKey, KeptListing, DirectoryKeyHash> kept_;
  size_t kept_names_ = 0;
  // Whether each device seen holds a local file system.
  std::unordered_map<dev_t, bool> local_devices_;
  int directory_reads_ = 0;  // listings read from the host
};

KeptListing* DirectoryDrive::current_listing(const struct stat& st) {
  auto it = kept_.find({st.st_dev, st.st_ino});
  if (it == kept_.end()) return nullptr;
  KeptListing& kept = it->second;
  if (kept.change_ns == ns_of(st.st_ctim) && kept.modify_ns == ns_of(st.st_mtim) &&
      (!kept.own_changes || clock_ns(CLOCK_MONOTONIC) < kept.settles_at))
    return &kept;
  forget_listing(it);
  return nullptr;
}

void DirectoryDrive::forget_listing(std::unordered_map<DirectoryKey, KeptListing, DirectoryKeyHash>::iterator it) {
  kept_names_ -= std::min(kept_names_, it->second.names.size());
  kept_.erase(it);
}

const std::unordered_set<std::string>* DirectoryDrive::names_in(int dir, Descriptor readable, const struct stat& st,
                                                                bool local, std::unordered_set<std::string>& scratch) {
  if (local) {
    if (const KeptListing* kept = current_listing(st)) return &kept->names;
  }
  const int64_t started = clock_ns(CLOCK_REALTIME);
  if (!readable) readable = Descriptor(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return nullptr;
  std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(readable.get()), &closedir);
  if (!d) return nullptr;
  readable.release();  // the listing owns it now
  ++directory_reads_;
  scratch.clear();
  while (dirent* entry = readdir(d.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    scratch.emplace(name);
  }
  const int64_t change = ns_of(st.st_ctim);
  const int64_t modify = ns_of(st.st_mtim);
  const bool settled =
      change < started - stamp_margin_ns(change) && modify < started - stamp_margin_ns(modify);
  if (!local || !settled) return &scratch;
  if (kept_names_ + scratch.size() > MAX_KEPT_NAMES) {
    kept_.clear();
    kept_names_ = 0;
  }
  KeptListing& kept = kept_[{st.st_dev, st.st_ino}];
  kept = KeptListing{.change_ns = change, .modify_ns = modify, .own_changes = false, .settles_at = 0,
                     .names = std::move(scratch)};
  kept_names_ += kept.names.size();
  scratch.clear();
  return &kept.names;
}

KeptListing* DirectoryDrive::before_change(int dir) {
  struct stat st;
  if (fstat(dir, &st) != 0) return nullptr;
  return current_listing(st);
}

void DirectoryDrive::after_change(int dir, KeptListing* kept, const std::string& added,
                                  const std::string& removed) {
  if (kept == nullptr) return;
  struct stat st;
  if (fstat(dir, &st) != 0) {
    // Its times are unknown now: the listing cannot be shown current.
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (&it->second != kept) continue;
      forget_listing(it);
      break;
    }
    return;
  }
  auto it = kept_.find({st.st_dev, st.st_ino});
  if (it == kept_.end() || &it->second != kept) return;
  if (!removed.empty() && kept->names.erase(removed) != 0) --kept_names_;
  if (!added.empty() && kept->names.insert(added).second) ++kept_names_;
  kept->change_ns = ns_of(st.st_ctim);
  kept->modify_ns = ns_of(st.st_mtim);
  kept->own_changes = true;
  kept->settles_at = clock_ns(CLOCK_MONOTONIC) +
                     std::max(stamp_margin_ns(kept->change_ns), stamp_margin_ns(kept->modify_ns));
}

bool DirectoryDrive::register_made(const std::string& physical, int& slot) {
  std::string name;
  const Descriptor dir = os::open_directory_of(root_fd_.get(), physical, name);
  slot = dir ? os::run_files().add(dir.get(), name) : -1;
  return slot >= 0;
}

bool DirectoryDrive::stat_entry(const std::string& physical, EntryStatus& status) {
  status = EntryStatus{};
  struct stat st;
  const int r = physical.empty() ? fstat(root_fd_.get(), &st)
                                 : fstatat(root_fd_.get(), physical.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return errno == ENOENT;  // missing is an answer; other errors are not
  fill_status(st, status);
  return true;
}

const std::unordered_set<std::string>* DirectoryDrive::names_at(const std::string& physical, struct stat& st,
                                                                bool& local, std::unordered_set<std::string>& scratch) {
  // A kept listing is found by the directory's status alone. (A link
  // swapped in on the way leads to a directory of no kept listing: it is
  // opened below, where links are refused.)
  const int r = physical.empty() ? fstat(root_fd_.get(), &st)
                                 : fstatat(root_fd_.get(), physical.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r == 0 && S_ISDIR(st.st_mode)) {
    auto device = local_devices_.find(st.st_dev);
    if (device != local_devices_.end() && device->second) {
      if (const KeptListing* kept = current_listing(st)) {
        local = true;
        return &kept->names;
      }
    }
  }
  Descriptor fd = open_beneath(physical, O_RDONLY | O_DIRECTORY);
  if (!fd || fstat(fd.get(), &st) != 0) return nullptr;
  local = is_local(fd.get(), st);
  const int dir = fd.get();
  return names_in(dir, std::move(fd), st, local, scratch);
}

bool DirectoryDrive::list_directory(const std::string& physical, std::vector<std::string>& names,
                                    EntryStatus& status, bool& local) {
  names.clear();
  struct stat st;
  std::unordered_set<std::string> scratch;
  const std::unordered_set<std::string>* found = names_at(physical, st, local, scratch);
  if (found == nullptr) return false;
  fill_status(st, status);
  names.assign(found->begin(), found->end());
  return true;
}

bool DirectoryDrive::read_link(const std::string& physical, std::string& target) {
  std::string name;
  Descriptor dir = os::open_directory_of(root_fd_.get(), physical, name);
  if (!dir) return false;
  char buffer[4096];
  const ssize_t n = readlinkat(dir.get(), name.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

bool DirectoryDrive::strip_root(std::string_view& rest) const {
  auto below = [&](const std::string& root) {
    if (root == "/") return true;
    return rest.substr(0, root.size()) == root && (rest.size() == root.size() || rest[root.size()] == '/');
  };
  for (const std::string* root : {&real_root_, &root_}) {
    if (!below(*root)) continue;
    rest.remove_prefix(*root == "/" ? 0 : root->size());
    return true;
  }
  return false;
}

std::string DirectoryDrive::host_path(const std::string& physical) const {
  if (physical.empty()) return root_;
  return root_ == "/" ? "/" + physical : root_ + "/" + physical;
}

uint64_t DirectoryDrive::free_bytes() {
  struct statvfs fs;
  if (fstatvfs(root_fd_.get(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool DirectoryDrive::open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) {
  file.reset();
  Descriptor fd = open_beneath(name.physical, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    failure = failure_of(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    failure = Failure::not_a_file;
    return false;
  }
  fcntl(fd.get(), F_SETFL, 0);  // blocking again
  file = std::make_unique<DirectoryFile>(name.drive, std::move(fd));
  return true;
}

bool DirectoryDrive::open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file,
                                      Failure& failure) {
  file.reset();
  const int append = how == WriteOpen::append ? O_APPEND : 0;
  // Never O_TRUNC at open: the file is checked first.
  Descriptor fd = open_beneath(name.physical, O_RDWR | O_NONBLOCK | O_NOCTTY | append);
  bool created = false;
  if (!fd && errno == ENOENT && how != WriteOpen::existing) {
    std::string leaf;
    Descriptor dir = os::open_directory_of(root_fd_.get(), name.physical, leaf);
    KeptListing* kept = dir ? before_change(dir.get()) : nullptr;
    fd = open_beneath(name.physical, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | append, 0666);
    const int error = errno;
    created = static_cast<bool>(fd);
    if (created) {
      after_change(dir.get(), kept, leaf, {});
      if (dir) made(name.physical);
    }
    errno = error;
  }
  if (!fd) {
    failure = failure_of(errno);
    return false;
  }
  struct stat st;
  failure = Failure::none;
  if (fstat(fd.get(), &st) != 0) failure = Failure::io_error;
  else if (!S_ISREG(st.st_mode)) failure = Failure::not_a_file;
  // DOS read-only; checked here because root may write anything.
  else if ((st.st_mode & S_IWUSR) == 0) failure = Failure::access_denied;
  // Its other names may lie outside the drive: writing into the shared file
  // would change them too.
  else if (st.st_nlink > 1) failure = Failure::access_denied;
  else if (how == WriteOpen::truncate && st.st_size > 0 && ftruncate(fd.get(), 0) != 0) failure = failure_of(errno);
  if (failure != Failure::none) return false;
  fcntl(fd.get(), F_SETFL, append);  // blocking again
  file = std::make_unique<DirectoryFile>(name.drive, std::move(fd));
  file->writing = true;
  return true;
}

Descriptor DirectoryDrive::create_temporary(int dir, const std::string& directory, std::string& name,
                                            Failure& failure) {
  Descriptor fd;
  failure = pick_temporary(directory, name, [&](const std::string& physical, bool& free) -> Failure {
    std::string leaf;
    std::string ignored;
    os::split_path(physical, ignored, leaf);
    KeptListing* kept = before_change(dir);
    fd.reset(::openat(dir, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    free = static_cast<bool>(fd);
    if (free) after_change(dir, kept, leaf, {});
    else if (errno != EEXIST) return failure_of(errno);
    return {};
  });
  return fd;
}

bool DirectoryDrive::begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) {
  file.reset();
  std::string directory;
  std::string target;
  os::split_path(name.physical, directory, target);
  if (target.empty()) {
    failure = Failure::not_a_file;
    return false;
  }
  EntryStatus now;
  if (name.exists && stat_entry(name.physical, now)) {
    if (now.kind != EntryKind::missing && now.kind != EntryKind::file) {
      failure = now.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
      return false;
    }
    if (now.kind == EntryKind::file && (now.mode & S_IWUSR) == 0) {
      failure = Failure::access_denied;
      return false;
    }
  }
  remove_leftover_temporaries(directory);
  Descriptor dir = open_beneath(directory, O_PATH | O_DIRECTORY);
  if (!dir) {
    failure = failure_of(errno);
    return false;
  }
  std::string temporary;
  Descriptor fd = create_temporary(dir.get(), directory, temporary, failure);
  if (!fd) return false;
  made(os::join_path(directory, temporary));
  auto own = std::make_unique<DirectoryFile>(name.drive, std::move(fd));
  own->directory_fd = std::move(dir);
  own->writing = true;
  own->replacement = true;
  own->directory = directory;
  own->temporary = std::move(temporary);
  own->target = std::move(target);
  file = std::move(own);
  return true;
}

void DirectoryDrive::delete_temporary(DriveFile& file) {
  const int dir = own(file).directory_fd.get();
  KeptListing* kept = before_change(dir);
  if (unlinkat(dir, file.temporary.c_str(), 0) == 0) after_change(dir, kept, {}, file.temporary);
}

bool DirectoryDrive::mark_of(const DriveFile& any, FileMark& mark) {
  mark = FileMark{};
  const DirectoryFile& file = own(any);
  if (!file.fd) return false;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  struct stat st;
  if (fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mark.device = st.st_dev;
  mark.inode = st.st_ino;
  mark.size = static_cast<uint64_t>(st.st_size);
  mark.change_ns = ns_of(st.st_ctim);
  mark.modify_ns = ns_of(st.st_mtim);
  const int64_t latest = std::max(mark.change_ns, mark.modify_ns);
  mark.settled = ns_of(now) - latest >= SETTLED_NS;
  return true;
}

void DirectoryDrive::note_written(DriveFile& any, size_t bytes) {
  DirectoryFile& file = own(any);
  if (!file.replacement || !file.fd) return;
  file.written += bytes;
  if (file.written - file.written_back < WRITE_BACK_STEP) return;
  // Only a start: errors (a file system without it) leave it to the flush.
  sync_file_range(file.fd.get(), static_cast<off64_t>(file.written_back),
                  static_cast<off64_t>(file.written - file.written_back), SYNC_FILE_RANGE_WRITE);
  file.written_back = file.written;
}

Failure DirectoryDrive::take_owner_and_mode(DirectoryFile& file) {
  struct stat st;
  if (fstatat(file.directory_fd.get(), file.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failure_of(errno);
    return fchmod(file.fd.get(), default_file_mode()) == 0 ? Failure::none : Failure::io_error;
  }
  if (!S_ISREG(st.st_mode)) return S_ISLNK(st.st_mode) ? Failure::outside : Failure::not_a_file;
  if ((st.st_mode & S_IWUSR) == 0) return Failure::access_denied;
  struct stat own;
  if (fstat(file.fd.get(), &own) == 0 && (own.st_uid != st.st_uid || own.st_gid != st.st_gid)) {
    // Only root may give a file away; a user keeps the group if a member.
    if (fchown(file.fd.get(), st.st_uid, st.st_gid) != 0) {
      const int ignored = fchown(file.fd.get(), static_cast<uid_t>(-1), st.st_gid);
      (void)ignored;
    }
  }
  return fchmod(file.fd.get(), st.st_mode & 07777) == 0 ? Failure::none : Failure::io_error;
}

Failure DirectoryDrive::check_target_plain(const DirectoryFile& file) {
  std::string target;
  if (!dos::host_to_dos_name(file.target, target)) return Failure::none;
  target = dos::upper(target);
  const int dir = file.directory_fd.get();
  struct stat st;
  if (fstat(dir, &st) != 0) return failure_of(errno);
  std::unordered_set<std::string> scratch;
  const std::unordered_set<std::string>* names = names_in(dir, Descriptor(), st, is_local(dir, st), scratch);
  if (names == nullptr) return failure_of(errno);
  std::string as_dos;
  for (const std::string& name : *names) {
    if (name == file.target || name == file.temporary || name.size() != file.target.size()) continue;
    if (dos::host_to_dos_name(name, as_dos) && dos::iequal(as_dos, target)) return Failure::ambiguous;
  }
  return Failure::none;
}

Failure DirectoryDrive::put_in_place(DriveFile& any) {
  DirectoryFile& file = own(any);
  if (!file.directory_fd) return Failure::io_error;
  Failure failure;
  if (fsync(file.fd.get()) != 0 && errno != EINVAL) failure = failure_of(errno);
  if (failure == Failure::none) failure = take_owner_and_mode(file);
  // A close that fails is a write that did not reach the disk.
  if (!file.fd.close() && failure == Failure::none) failure = {Failure::disk_full, errno};
  if (failure == Failure::none) failure = check_target_plain(file);
  const int dir = file.directory_fd.get();
  if (failure == Failure::none) {
    KeptListing* kept = before_change(dir);
    if (renameat(dir, file.temporary.c_str(), dir, file.target.c_str()) != 0) failure = failure_of(errno);
    else after_change(dir, kept, file.target, file.temporary);
  }
  return failure;
}

bool DirectoryDrive::delete_entry(const Resolved& name, Failure& failure) {
  EntryStatus status;
  if (!stat_entry(name.entry, status) || status.kind == EntryKind::missing) {
    failure = Failure::file_not_found;
    return false;
  }
  if (status.kind == EntryKind::directory ||
      (status.kind == EntryKind::file && (status.mode & S_IWUSR) == 0)) {
    failure = Failure::access_denied;
    return false;
  }
  std::string leaf;
  Descriptor dir = os::open_directory_of(root_fd_.get(), name.entry, leaf);
  KeptListing* kept = dir ? before_change(dir.get()) : nullptr;
  if (!dir || unlinkat(dir.get(), leaf.c_str(), 0) != 0) {
    failure = failure_of(errno);
    return false;
  }
  after_change(dir.get(), kept, {}, leaf);
  forget_made(name.entry);
  release_temporary_name(name.entry);
  return true;
}

bool DirectoryDrive::make_directory(const Resolved& name, Failure& failure) {
  if (name.device != dos::Device::none) {
    failure = Failure::access_denied;
    return false;
  }
  std::string leaf;
  Descriptor dir = os::open_directory_of(root_fd_.get(), name.physical, leaf);
  KeptListing* kept = dir ? before_change(dir.get()) : nullptr;
  if (!dir || mkdirat(dir.get(), leaf.c_str(), 0777) != 0) {
    failure = failure_of(errno);
    return false;
  }
  after_change(dir.get(), kept, leaf, {});
  return true;
}

bool DirectoryDrive::rename_entry(const Resolved& from, const Resolved& to, bool replace,
                                  Failure& failure) {
  if (from.drive != to.drive) {
    failure = Failure::access_denied;
    return false;
  }
  EntryStatus source;
  if (!stat_entry(from.entry, source) || source.kind == EntryKind::missing) {
    failure = Failure::file_not_found;
    return false;
  }
  if (source.kind == EntryKind::file && (source.mode & S_IWUSR) == 0) {
    failure = Failure::access_denied;
    return false;
  }
  EntryStatus target;
  if (to.exists && stat_entry(to.physical, target) && target.kind != EntryKind::missing) {
    if (!replace || target.kind != EntryKind::file || (target.mode & S_IWUSR) == 0) {
      failure = Failure::access_denied;
      return false;
    }
  }
  std::string from_leaf;
  std::string to_leaf;
  Descriptor from_dir = os::open_directory_of(root_fd_.get(), from.entry, from_leaf);
  Descriptor to_dir = os::open_directory_of(root_fd_.get(), to.physical, to_leaf);
  if (!from_dir || !to_dir) {
    failure = failure_of(errno);
    return false;
  }
  struct stat from_st;
  struct stat to_st;
  const bool one_directory = fstat(from_dir.get(), &from_st) == 0 && fstat(to_dir.get(), &to_st) == 0 &&
                             from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino;
  KeptListing* kept_from = before_change(from_dir.get());
  KeptListing* kept_to = one_directory ? nullptr : before_change(to_dir.get());
  const int r = static_cast<int>(syscall(SYS_renameat2, from_dir.get(), from_leaf.c_str(), to_dir.get(),
                                         to_leaf.c_str(), replace ? 0u : static_cast<unsigned>(RENAME_NOREPLACE)));
  if (r != 0) {
    failure = failure_of(errno);
    return false;
  }
  if (one_directory) {
    after_change(from_dir.get(), kept_from, to_leaf, from_leaf);
  } else {
    after_change(from_dir.get(), kept_from, {}, from_leaf);
    after_change(to_dir.get(), kept_to, to_leaf, {});
  }
  // A name of the program's own stays its own under the new name; the old one is gone.
  renamed(from.entry, to.physical);
  return true;
}

void DirectoryDrive::remove_leftover_temporaries(const std::string& physical) {
  struct stat dir_st;
  bool local = false;
  std::unordered_set<std::string> scratch;
  const std::unordered_set<std::string>* names = names_at(physical, dir_st, local, scratch);
  if (names == nullptr) return;
  std::vector<std::string> leftovers;
  for (const std::string& name : *names) {
    if (dos::is_temporary_name(name) && !live(os::join_path(physical, name))) leftovers.push_back(name);
  }
  if (leftovers.empty()) return;
  Descriptor fd = open_beneath(physical, O_PATH | O_DIRECTORY);
  if (!fd) return;
  for (const std::string& name : leftovers) {
    struct stat st;
    if (fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    KeptListing* kept = before_change(fd.get());
    if (unlinkat(fd.get(), name.c_str(), 0) == 0) after_change(fd.get(), kept, {}, name);
  }
}

Failure DirectoryDrive::temporary_free(const std::string& physical, bool& free) {
  struct stat st;
  free = fstatat(root_fd_.get(), physical.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
  if (free && errno != ENOENT) return failure_of(errno);
  return {};
}

}  // namespace

namespace dos {

std::unique_ptr<Drive> make_directory_drive(DriveNumber number, const std::string& configured) {
  std::string root = configured;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  Descriptor fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  std::unique_ptr<char, decltype(&std::free)> real(realpath(root.c_str(), nullptr), &std::free);
  std::string real_root = real ? std::string(real.get()) : root;
  return std::make_unique<DirectoryDrive>(number, std::move(root), std::move(fd), std::move(real_root));
}

}  // namespace dos
