// A drive that is a host directory: the directory drive's policy, written
// once over the native-file seam (host/native_files.h), whose POSIX and
// Windows sources make the calls.
//
// Every routine works below the root held open and follows no symbolic link
// (the seam's open_below): resolution has already followed the links it
// checked, so the physical path it gives holds none, and a link found there
// now was swapped in since. Files are opened without blocking and anything
// but a regular file is refused, so a FIFO or a device in a file's place
// neither hangs the program nor is written to. A file that may not be
// written (its owner-write bit clear: DOS read-only) is refused by every
// routine that would change it, and so is a file with more than one name.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/dos/dos.h"
#include "platform/host/native_files.h"
#include "platform/host/run_files.h"

namespace {

using dos::DriveFile;
using dos::EntryKind;
using dos::EntryStatus;
using dos::Failure;
using dos::OpenFile;
using dos::Resolved;
using dos::WriteOpen;
using os::Descriptor;
using os::Open;

bool read_only(const EntryStatus& status) { return (status.mode & S_IWUSR) == 0; }

// What a file of the wrong kind is: a link leads out of the drive, anything
// else is no file.
Failure not_a_file(const EntryStatus& status) {
  return status.kind == EntryKind::link ? Failure::outside : Failure::not_a_file;
}

// The file systems stamp changes from the coarse clock; a change made later
// than a few of its ticks after the last one cannot carry the same time.
constexpr int64_t SETTLED_NS = 50'000'000;
// A directory stamped with a time no later than this before a moment shows,
// at that moment, every change made since it was stamped: the stamps come
// from a clock at most a tick behind. A stamp without a fraction of a second
// may come from a file system that keeps whole seconds (or two).
int64_t stamp_margin_ns(int64_t stamp) { return stamp % 1'000'000'000 == 0 ? 2'050'000'000 : SETTLED_NS; }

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
// is not local (the seam says which), is not kept.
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
  uint64_t device;
  uint64_t inode;
  bool operator==(const DirectoryKey&) const = default;
};

struct DirectoryKeyHash {
  size_t operator()(const DirectoryKey& k) const { return std::hash<uint64_t>()(k.inode * 1000003u ^ k.device); }
};

DirectoryKey key_of_status(const EntryStatus& st) {
  return {static_cast<uint64_t>(st.device), static_cast<uint64_t>(st.inode)};
}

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
  DirectoryDrive(dos::DriveNumber number, os::Root root) : Drive(number), root_(std::move(root)) {}

  bool stat_entry(const std::string& physical, EntryStatus& status) override {
    return !os::status_at(root_, physical, status);
  }
  bool list_directory(const std::string& physical, std::vector<std::string>& names,
                      EntryStatus& status, bool& local) override;
  bool read_link(const std::string& physical, std::string& target) override {
    return os::read_link(root_, physical, target);
  }
  bool strip_root(std::string_view& absolute) const override;
  std::string host_path(const std::string& physical) const override { return os::host_path(root_, physical); }
  Descriptor open_host_directory(const std::string& physical) override;
  uint64_t free_bytes() override { return os::free_bytes(root_); }

  bool open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) override;
  bool open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file,
                        Failure& failure) override;
  bool begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) override;
  bool mark_of(const DriveFile& file, FileMark& mark) override { return os::mark(own(file).fd, mark); }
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
  using Names = std::unordered_set<std::string>;
  // The names of the directory at physical, open as dir (status st): the
  // kept listing when it is current, else read from the host and kept when
  // it may be. Null when it cannot be read; names that are not kept go to
  // scratch.
  const Names* names_in(const std::string& physical, const Descriptor& dir, const EntryStatus& st, bool local,
                        Names& scratch);
  // Whether the directory open as dir (status st) is on a local file system.
  bool is_local(const Descriptor& dir, const EntryStatus& st) {
    auto device = local_devices_.find(st.device);
    if (device == local_devices_.end()) device = local_devices_.emplace(st.device, os::local_filesystem(dir)).first;
    return device->second;
  }
  // The names of the directory at physical, its status and whether it is on
  // a local file system, as names_in gives them.
  const Names* names_at(const std::string& physical, EntryStatus& st, bool& local, Names& scratch);
  // The kept listing of the directory of status st, when it is current;
  // one that is not is dropped.
  KeptListing* current_listing(const EntryStatus& st);
  // Around a change of the drive's own to the directory open as dir: before
  // it, the kept listing, when current; after it, that listing with name
  // added or removed (either may be empty) and the directory's new times.
  KeptListing* before_change(const Descriptor& dir);
  void after_change(const Descriptor& dir, KeptListing* kept, const std::string& added, const std::string& removed);
  void forget_listing(std::unordered_map<DirectoryKey, KeptListing, DirectoryKeyHash>::iterator it);

  // The directory holding physical, opened, and the name in it.
  Failure open_directory_of(const std::string& physical, Descriptor& dir, std::string& name) const;
  // The target's name, resolved again just before the rename: a second host
  // name that folds to the same DOS name (made by another program since the
  // replacement began) makes it ambiguous.
  Failure check_target_plain(const DirectoryFile& file);

  os::Root root_;
  std::unordered_map<DirectoryKey, KeptListing, DirectoryKeyHash> kept_;
  size_t kept_names_ = 0;
  // Whether each device seen holds a local file system.
  std::unordered_map<uint64_t, bool> local_devices_;
  int directory_reads_ = 0;  // listings read from the host
};

KeptListing* DirectoryDrive::current_listing(const EntryStatus& st) {
  auto it = kept_.find(key_of_status(st));
  if (it == kept_.end()) return nullptr;
  KeptListing& kept = it->second;
  if (kept.change_ns == st.change_ns && kept.modify_ns == st.modify_ns &&
      (!kept.own_changes || os::monotonic_ns() < kept.settles_at))
    return &kept;
  forget_listing(it);
  return nullptr;
}

void DirectoryDrive::forget_listing(std::unordered_map<DirectoryKey, KeptListing, DirectoryKeyHash>::iterator it) {
  kept_names_ -= std::min(kept_names_, it->second.names.size());
  kept_.erase(it);
}

const DirectoryDrive::Names* DirectoryDrive::names_in(const std::string& physical, const Descriptor& dir,
                                                      const EntryStatus& st, bool local, Names& scratch) {
  if (local) {
    if (const KeptListing* kept = current_listing(st)) return &kept->names;
  }
  const int64_t started = os::realtime_ns();
  std::vector<std::string> listed;
  if (os::list(root_, physical, dir, listed)) return nullptr;
  ++directory_reads_;
  scratch.clear();
  for (std::string& name : listed) scratch.insert(std::move(name));
  const bool settled = st.change_ns < started - stamp_margin_ns(st.change_ns) &&
                       st.modify_ns < started - stamp_margin_ns(st.modify_ns);
  if (!local || !settled) return &scratch;
  if (kept_names_ + scratch.size() > MAX_KEPT_NAMES) {
    kept_.clear();
    kept_names_ = 0;
  }
  KeptListing& kept = kept_[key_of_status(st)];
  kept = KeptListing{.change_ns = st.change_ns, .modify_ns = st.modify_ns, .own_changes = false, .settles_at = 0,
                     .names = std::move(scratch)};
  kept_names_ += kept.names.size();
  scratch.clear();
  return &kept.names;
}

KeptListing* DirectoryDrive::before_change(const Descriptor& dir) {
  EntryStatus st;
  if (!dir || os::status_of(dir, st)) return nullptr;
  return current_listing(st);
}

void DirectoryDrive::after_change(const Descriptor& dir, KeptListing* kept, const std::string& added,
                                  const std::string& removed) {
  if (kept == nullptr) return;
  EntryStatus st;
  if (os::status_of(dir, st)) {
    // Its times are unknown now: the listing cannot be shown current.
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (&it->second != kept) continue;
      forget_listing(it);
      break;
    }
    return;
  }
  auto it = kept_.find(key_of_status(st));
  if (it == kept_.end() || &it->second != kept) return;
  if (!removed.empty() && kept->names.erase(removed) != 0) --kept_names_;
  if (!added.empty() && kept->names.insert(added).second) ++kept_names_;
  kept->change_ns = st.change_ns;
  kept->modify_ns = st.modify_ns;
  kept->own_changes = true;
  kept->settles_at = os::monotonic_ns() + std::max(stamp_margin_ns(kept->change_ns), stamp_margin_ns(kept->modify_ns));
}

Failure DirectoryDrive::open_directory_of(const std::string& physical, Descriptor& dir, std::string& name) const {
  std::string directory;
  os::split_path(physical, directory, name);
  if (name.empty()) return Failure::path_not_found;
  return os::open_below(root_, directory, Open::directory, dir);
}

bool DirectoryDrive::register_made(const std::string& physical, int& slot) {
  std::string name;
  Descriptor dir;
  slot = open_directory_of(physical, dir, name) ? -1 : os::run_files().add(dir.get(), name);
  return slot >= 0;
}

const DirectoryDrive::Names* DirectoryDrive::names_at(const std::string& physical, EntryStatus& st, bool& local,
                                                      Names& scratch) {
  // A kept listing is found by the directory's status alone. (A link
  // swapped in on the way leads to a directory of no kept listing: it is
  // opened below, where links are refused.)
  if (!os::status_at(root_, physical, st) && st.kind == EntryKind::directory) {
    auto device = local_devices_.find(st.device);
    if (device != local_devices_.end() && device->second) {
      if (const KeptListing* kept = current_listing(st)) {
        local = true;
        return &kept->names;
      }
    }
  }
  Descriptor dir;
  if (os::open_below(root_, physical, Open::directory, dir) || os::status_of(dir, st) ||
      st.kind != EntryKind::directory)
    return nullptr;
  local = is_local(dir, st);
  return names_in(physical, dir, st, local, scratch);
}

bool DirectoryDrive::list_directory(const std::string& physical, std::vector<std::string>& names,
                                    EntryStatus& status, bool& local) {
  names.clear();
  local = false;
  Names scratch;
  const Names* found = names_at(physical, status, local, scratch);
  if (found == nullptr) return false;
  names.assign(found->begin(), found->end());
  return true;
}

bool DirectoryDrive::strip_root(std::string_view& rest) const {
  auto below = [&](const std::string& root) {
    if (root == "/") return true;
    return rest.substr(0, root.size()) == root && (rest.size() == root.size() || rest[root.size()] == '/');
  };
  for (const std::string* root : {&root_.canonical, &root_.path}) {
    if (!below(*root)) continue;
    rest.remove_prefix(*root == "/" ? 0 : root->size());
    return true;
  }
  return false;
}

Descriptor DirectoryDrive::open_host_directory(const std::string& physical) {
  Descriptor dir;
  EntryStatus status;
  if (os::open_below(root_, physical, Open::directory, dir) || os::status_of(dir, status) ||
      status.kind != EntryKind::directory)
    return Descriptor();
  return dir;
}

bool DirectoryDrive::open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) {
  file.reset();
  Descriptor fd;
  failure = os::open_below(root_, name.physical, Open::read, fd);
  if (failure) return false;
  EntryStatus status;
  if (os::status_of(fd, status) || status.kind != EntryKind::file) {
    failure = not_a_file(status);
    return false;
  }
  os::opened(fd, Open::read);
  file = std::make_unique<DirectoryFile>(name.drive, std::move(fd));
  return true;
}

bool DirectoryDrive::open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file,
                                      Failure& failure) {
  file.reset();
  const bool append = how == WriteOpen::append;
  const Open as = append ? Open::append : Open::write;
  Descriptor fd;
  failure = os::open_below(root_, name.physical, as, fd);
  if (failure && os::missing(failure) && how != WriteOpen::existing) {
    std::string leaf;
    Descriptor dir;
    const bool have_dir = !open_directory_of(name.physical, dir, leaf);
    KeptListing* kept = have_dir ? before_change(dir) : nullptr;
    failure = os::open_below(root_, name.physical, append ? Open::create_append : Open::create, fd);
    if (!failure) {
      after_change(dir, kept, leaf, {});
      if (have_dir) made(name.physical);
    }
  }
  if (failure) return false;
  EntryStatus status;
  uint64_t size = 0;
  if (os::status_of(fd, status, &size)) failure = Failure::io_error;
  else if (status.kind != EntryKind::file) failure = not_a_file(status);
  // DOS read-only; checked here because root may write anything.
  else if (read_only(status)) failure = Failure::access_denied;
  // Its other names may lie outside the drive: writing into the shared file
  // would change them too.
  else if (status.links > 1) failure = Failure::access_denied;
  else if (how == WriteOpen::truncate && size > 0) failure = os::truncate(fd);
  if (failure) return false;
  os::opened(fd, as);
  file = std::make_unique<DirectoryFile>(name.drive, std::move(fd));
  file->writing = true;
  return true;
}

bool DirectoryDrive::begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) {
  file.reset();
  std::string directory;
  std::string target;
  os::split_path(name.physical, directory, target);
  if (target.empty() || !os::plain_name(target)) {
    failure = target.empty() ? Failure::not_a_file : Failure::bad_name;
    return false;
  }
  EntryStatus now;
  if (name.exists && stat_entry(name.physical, now)) {
    if (now.kind != EntryKind::missing && now.kind != EntryKind::file) {
      failure = not_a_file(now);
      return false;
    }
    if (now.kind == EntryKind::file && read_only(now)) {
      failure = Failure::access_denied;
      return false;
    }
  }
  remove_leftover_temporaries(directory);
  Descriptor dir;
  failure = os::open_below(root_, directory, Open::directory, dir);
  if (failure) return false;
  // A new file of the program's own, readable and writable by the owner
  // only while it is written.
  Descriptor fd;
  std::string temporary;
  failure = pick_temporary(directory, temporary, [&](const std::string& physical, bool& free) {
    KeptListing* kept = before_change(dir);
    const Failure made_it = os::open_below(root_, physical, Open::temporary, fd);
    free = !made_it;
    if (free) {
      std::string ignored;
      std::string leaf;
      os::split_path(physical, ignored, leaf);
      after_change(dir, kept, leaf, {});
    }
    return free || os::already_exists(made_it) ? Failure() : made_it;
  });
  if (failure) return false;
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
  const Descriptor& dir = own(file).directory_fd;
  KeptListing* kept = before_change(dir);
  if (!os::remove(root_, dir, os::join_path(file.directory, file.temporary)))
    after_change(dir, kept, {}, file.temporary);
}

void DirectoryDrive::note_written(DriveFile& any, size_t bytes) {
  DirectoryFile& file = own(any);
  if (!file.replacement || !file.fd) return;
  file.written += bytes;
  if (file.written - file.written_back < WRITE_BACK_STEP) return;
  os::start_write_back(file.fd, file.written_back, file.written - file.written_back);
  file.written_back = file.written;
}

Failure DirectoryDrive::check_target_plain(const DirectoryFile& file) {
  std::string target;
  if (!dos::host_to_dos_name(file.target, target)) return Failure::none;
  target = dos::upper(target);
  const Descriptor& dir = file.directory_fd;
  EntryStatus st;
  if (const Failure failure = os::status_of(dir, st)) return failure;
  Names scratch;
  const Names* names = names_in(file.directory, dir, st, is_local(dir, st), scratch);
  if (names == nullptr) return Failure::io_error;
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
  const std::string target = os::join_path(file.directory, file.target);
  Failure failure = file.flush();
  if (!failure) failure = os::take_metadata(root_, file.directory_fd, target, file.fd);
  // A close that fails is a write that did not reach the disk.
  if (const Failure closed = file.close(); closed && !failure) failure = {Failure::disk_full, closed.host_code};
  if (!failure) failure = check_target_plain(file);
  if (!failure) {
    const Descriptor& dir = file.directory_fd;
    KeptListing* kept = before_change(dir);
    failure = os::rename(root_, dir, os::join_path(file.directory, file.temporary), dir, target, true);
    if (!failure) after_change(dir, kept, file.target, file.temporary);
  }
  return failure;
}

bool DirectoryDrive::delete_entry(const Resolved& name, Failure& failure) {
  EntryStatus status;
  if (!stat_entry(name.entry, status) || status.kind == EntryKind::missing) {
    failure = Failure::file_not_found;
    return false;
  }
  if (status.kind == EntryKind::directory || (status.kind == EntryKind::file && read_only(status))) {
    failure = Failure::access_denied;
    return false;
  }
  std::string leaf;
  Descriptor dir;
  failure = open_directory_of(name.entry, dir, leaf);
  KeptListing* kept = failure ? nullptr : before_change(dir);
  if (!failure) failure = os::remove(root_, dir, name.entry);
  if (failure) return false;
  after_change(dir, kept, {}, leaf);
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
  Descriptor dir;
  failure = open_directory_of(name.physical, dir, leaf);
  KeptListing* kept = failure ? nullptr : before_change(dir);
  if (!failure) failure = os::make_directory(root_, dir, name.physical);
  if (failure) return false;
  after_change(dir, kept, leaf, {});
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
  if (source.kind == EntryKind::file && read_only(source)) {
    failure = Failure::access_denied;
    return false;
  }
  EntryStatus target;
  if (stat_entry(to.physical, target) && target.kind != EntryKind::missing) {
    if (!replace || target.kind != EntryKind::file || read_only(target)) {
      failure = Failure::access_denied;
      return false;
    }
  }
  std::string from_leaf;
  std::string to_leaf;
  Descriptor from_dir;
  Descriptor to_dir;
  failure = open_directory_of(from.entry, from_dir, from_leaf);
  if (!failure) failure = open_directory_of(to.physical, to_dir, to_leaf);
  if (failure) return false;
  EntryStatus from_st;
  EntryStatus to_st;
  const bool one_directory = !os::status_of(from_dir, from_st) && !os::status_of(to_dir, to_st) &&
                             from_st.device == to_st.device && from_st.inode == to_st.inode;
  KeptListing* kept_from = before_change(from_dir);
  KeptListing* kept_to = one_directory ? nullptr : before_change(to_dir);
  failure = os::rename(root_, from_dir, from.entry, to_dir, to.physical, replace);
  if (failure) return false;
  if (one_directory) {
    after_change(from_dir, kept_from, to_leaf, from_leaf);
  } else {
    after_change(from_dir, kept_from, {}, from_leaf);
    after_change(to_dir, kept_to, to_leaf, {});
  }
  // A name of the program's own stays its own under the new name; the old one is gone.
  renamed(from.entry, to.physical);
  return true;
}

void DirectoryDrive::remove_leftover_temporaries(const std::string& physical) {
  EntryStatus dir_st;
  bool local = false;
  Names scratch;
  const Names* names = names_at(physical, dir_st, local, scratch);
  if (names == nullptr) return;
  std::vector<std::string> leftovers;
  for (const std::string& name : *names) {
    if (dos::is_temporary_name(name) && !live(os::join_path(physical, name))) leftovers.push_back(name);
  }
  if (leftovers.empty()) return;
  Descriptor dir;
  if (os::open_below(root_, physical, Open::directory, dir)) return;
  for (const std::string& name : leftovers) {
    const std::string path = os::join_path(physical, name);
    EntryStatus st;
    if (os::status_at(root_, path, st) || st.kind != EntryKind::file) continue;
    KeptListing* kept = before_change(dir);
    if (!os::remove(root_, dir, path)) after_change(dir, kept, {}, name);
  }
}

Failure DirectoryDrive::temporary_free(const std::string& physical, bool& free) {
  EntryStatus status;
  const Failure failure = os::status_at(root_, physical, status);
  free = !failure && status.kind == EntryKind::missing;
  return failure;
}

}  // namespace

namespace dos {

std::unique_ptr<Drive> make_directory_drive(DriveNumber number, const std::string& configured) {
  os::Root root;
  if (!os::open_root(configured, root)) return nullptr;
  return std::make_unique<DirectoryDrive>(number, std::move(root));
}

}  // namespace dos
