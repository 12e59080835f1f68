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
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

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

// The names of one directory, indexed by the DOS name each folds to (upper
// case): a lookup is one probe, and two host names that fold to one DOS name
// (twins) meet in one entry. A host name DOS cannot name is left out. The
// names of the program's temporary form are also kept apart, so that the
// clean-up of a directory finds them without walking it.
class NameIndex {
 public:
  void add(const std::string& host);
  void remove(const std::string& host);
  // What the DOS name (upper case) names: none, one host name (host), twins.
  dos::NameMatch find(const std::string& key, std::string& host) const;
  // Whether a host name other than those given folds to key.
  bool has_other(const std::string& key, const std::string& one, const std::string& two) const;
  // Every host name, in no order.
  void each(const std::function<void(const std::string&)>& visit) const;
  // Every host name that folds to key.
  void each_of(const std::string& key, const std::function<void(const std::string&)>& visit) const;
  const std::set<std::string>& temporaries() const { return temporaries_; }
  size_t size() const { return count_; }

 private:
  // The host names of one DOS name; first is "" where it is the DOS name
  // itself (a name already in upper case costs no second copy).
  struct Hosts {
    std::string first;
    std::vector<std::string> more;
  };
  static const std::string& host_of(const std::string& key, const std::string& stored) {
    return stored.empty() ? key : stored;
  }
  static bool key_of(const std::string& host, std::string& key) {
    if (!dos::host_to_dos_name(host, key)) return false;  // DOS cannot name it
    for (char& c : key) c = dos::upper(c);
    return true;
  }
  std::unordered_map<std::string, Hosts> by_dos_;
  std::set<std::string> temporaries_;
  size_t count_ = 0;
};

void NameIndex::add(const std::string& host) {
  std::string key;
  if (!key_of(host, key)) return;
  if (dos::is_temporary_name(host)) temporaries_.insert(host);
  auto [it, inserted] = by_dos_.try_emplace(key);
  Hosts& hosts = it->second;
  if (inserted) {
    if (host != it->first) hosts.first = host;
    ++count_;
    return;
  }
  if (host_of(it->first, hosts.first) == host) return;
  for (const std::string& other : hosts.more)
    if (other == host) return;
  hosts.more.push_back(host);
  ++count_;
}

void NameIndex::remove(const std::string& host) {
  std::string key;
  if (!key_of(host, key)) return;
  temporaries_.erase(host);
  auto it = by_dos_.find(key);
  if (it == by_dos_.end()) return;
  Hosts& hosts = it->second;
  if (host_of(it->first, hosts.first) == host) {
    --count_;
    if (hosts.more.empty()) {
      by_dos_.erase(it);
      return;
    }
    hosts.first = hosts.more.back() == it->first ? std::string() : std::move(hosts.more.back());
    hosts.more.pop_back();
    return;
  }
  auto other = std::find(hosts.more.begin(), hosts.more.end(), host);
  if (other == hosts.more.end()) return;
  hosts.more.erase(other);
  --count_;
}

dos::NameMatch NameIndex::find(const std::string& key, std::string& host) const {
  auto it = by_dos_.find(key);
  if (it == by_dos_.end()) return dos::NameMatch::none;
  if (!it->second.more.empty()) return dos::NameMatch::ambiguous;
  host = host_of(it->first, it->second.first);
  return dos::NameMatch::found;
}

bool NameIndex::has_other(const std::string& key, const std::string& one, const std::string& two) const {
  auto it = by_dos_.find(key);
  if (it == by_dos_.end()) return false;
  auto other = [&](const std::string& host) { return host != one && host != two; };
  if (other(host_of(it->first, it->second.first))) return true;
  return std::any_of(it->second.more.begin(), it->second.more.end(), other);
}

void NameIndex::each(const std::function<void(const std::string&)>& visit) const {
  for (const auto& [key, hosts] : by_dos_) {
    visit(host_of(key, hosts.first));
    for (const std::string& host : hosts.more) visit(host);
  }
}

void NameIndex::each_of(const std::string& key, const std::function<void(const std::string&)>& visit) const {
  auto it = by_dos_.find(key);
  if (it == by_dos_.end()) return;
  visit(host_of(it->first, it->second.first));
  for (const std::string& host : it->second.more) visit(host);
}

// --- Kept listings ---------------------------------------------------------
//
// A directory's names are read from the host once and kept for the run, by
// directory (device and inode) with the directory's change and modification
// times, as an index of the DOS names they fold to (NameIndex): another
// program's create, delete or rename changes the times, and the names are
// read again. A listing read when the times were settled (see
// stamp_margin_ns) on a local file system is trusted for as long as they
// stay the same; any other listing serves only the operation that read it
// (while its times stay the same). The drive's own creates, renames and
// deletes are applied to the kept names, with the directory's times taken
// just before the change (they must still be the kept ones) and just after
// it, so that the drive's own changes never make it read a directory again.
//
// One case the times cannot show: another program's change within the same
// tick of the clock as the drive's own leaves the times the drive took after
// its change. Such a change would stay unseen for the rest of the run: a
// twin made there would be missed, and a file written under the DOS name
// would not be the one the user sees. So a listing with changes of the
// drive's own serves only until its times have settled, and the next
// lookup after that reads the directory once more, which shows any such
// change; changes made in one go (within the settling time of each other)
// share that one read. A run that changes a directory again and again, far
// apart, pays one read per burst: the price of never trusting what the
// times cannot tell.
struct KeptListing {
  int64_t change_ns = 0;
  int64_t modify_ns = 0;
  // Read with settled times on a local file system: current across
  // operations while the times stay the same and, after a change of the
  // drive's own, until the monotonic clock reaches settles_at. Otherwise
  // current only in the operation that read it.
  bool trusted = false;
  uint64_t operation = 0;
  bool own_changes = false;
  int64_t settles_at = 0;
  NameIndex names;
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
  dos::NameMatch find_name(const std::string& physical, const EntryStatus& dir, std::string_view dos_name,
                           std::string& host_name) override;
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
  bool made_among_twins(const std::string& physical, std::string_view dos_name, std::string& made) override;
  bool make_directory(const Resolved& name, Failure& failure) override;
  bool rename_entry(const Resolved& from, const Resolved& to, bool replace,
                    Failure& failure) override;

  void remove_leftover_temporaries(const std::string& physical) override;
  // A file given over to the user is not the run's to delete under a twin either.
  void keep_on_ending(const std::string& physical) override {
    Drive::keep_on_ending(physical);
    rewritten_.erase(physical);
  }

 protected:
  Failure temporary_free(const std::string& physical, bool& free) override;
  Failure put_in_place(DriveFile& file) override;
  void delete_temporary(DriveFile& file) override;
  bool register_made(const std::string& physical, int& slot) override;
  void unregister_made(int slot) override { os::run_files().forget(slot); }
  void remove_made(const std::string&, int slot) override { os::run_files().remove(slot); }

 private:
  using Names = NameIndex;
  // The names of the directory at physical, open as dir (status st): the
  // kept listing when it is current (trusted across operations, when
  // trusted_only), else read from the host (through readable when given,
  // which the reading takes over) and kept. Null when it cannot be read.
  const Names* names_in(const std::string& physical, const Descriptor& dir, Descriptor readable,
                        const EntryStatus& st, bool local, bool trusted_only = false);
  // Whether the directory open as dir (status st) is on a local file system.
  bool is_local(const Descriptor& dir, const EntryStatus& st) {
    auto device = local_devices_.find(st.device);
    if (device == local_devices_.end()) device = local_devices_.emplace(st.device, os::local_filesystem(dir)).first;
    return device->second;
  }
  // The names of the directory at physical, its status and whether it is on
  // a local file system, as names_in gives them.
  const Names* names_at(const std::string& physical, EntryStatus& st, bool& local);
  // The kept listing of the directory of status st, when it is current (and
  // trusted across operations, when trusted_only); one that is not is
  // dropped.
  KeptListing* current_listing(const EntryStatus& st, bool trusted_only = false);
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
  // The files this run emptied and wrote anew (opened to be truncated, no
  // link on the way), by physical path until they are deleted, renamed or
  // replaced: the run's own under a twin, as much as the files it made.
  std::set<std::string> rewritten_;
};

KeptListing* DirectoryDrive::current_listing(const EntryStatus& st, bool trusted_only) {
  auto it = kept_.find(key_of_status(st));
  if (it == kept_.end()) return nullptr;
  KeptListing& kept = it->second;
  if (kept.change_ns == st.change_ns && kept.modify_ns == st.modify_ns) {
    if (kept.trusted && (!kept.own_changes || os::monotonic_ns() < kept.settles_at)) return &kept;
    if (!kept.trusted) {
      if (kept.operation == operation() && !trusted_only) return &kept;
      if (kept.operation == operation()) return nullptr;  // read anew, this listing stays for its operation
    }
  }
  forget_listing(it);
  return nullptr;
}

void DirectoryDrive::forget_listing(std::unordered_map<DirectoryKey, KeptListing, DirectoryKeyHash>::iterator it) {
  kept_names_ -= std::min(kept_names_, it->second.names.size());
  kept_.erase(it);
}

const DirectoryDrive::Names* DirectoryDrive::names_in(const std::string& physical, const Descriptor& dir,
                                                      Descriptor readable, const EntryStatus& st, bool local,
                                                      bool trusted_only) {
  if (const KeptListing* kept = current_listing(st, trusted_only)) return &kept->names;
  const int64_t started = os::realtime_ns();
  if (!readable && os::open_for_listing(dir, readable)) return nullptr;
  std::vector<std::string> listed;
  if (os::list(root_, physical, std::move(readable), listed)) return nullptr;
  ++counts.directory_reads;
  const bool settled = st.change_ns < started - stamp_margin_ns(st.change_ns) &&
                       st.modify_ns < started - stamp_margin_ns(st.modify_ns);
  if (kept_names_ + listed.size() > MAX_KEPT_NAMES) {
    kept_.clear();
    kept_names_ = 0;
  }
  auto it = kept_.find(key_of_status(st));
  if (it != kept_.end()) forget_listing(it);
  KeptListing& kept = kept_[key_of_status(st)];
  kept = KeptListing{.change_ns = st.change_ns, .modify_ns = st.modify_ns, .trusted = local && settled,
                     .operation = operation(), .own_changes = false, .settles_at = 0, .names = {}};
  for (std::string& name : listed) {
    kept.names.add(name);
    std::string().swap(name);  // the listing's memory goes as the index grows
  }
  kept_names_ += kept.names.size();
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
  kept_names_ -= std::min(kept_names_, kept->names.size());
  if (!removed.empty()) kept->names.remove(removed);
  if (!added.empty()) kept->names.add(added);
  kept_names_ += kept->names.size();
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

const DirectoryDrive::Names* DirectoryDrive::names_at(const std::string& physical, EntryStatus& st, bool& local) {
  // A kept listing is found by the directory's status alone. (A link
  // swapped in on the way leads to a directory of no kept listing: it is
  // opened below, where links are refused.)
  if (!os::status_at(root_, physical, st) && st.kind == EntryKind::directory) {
    auto device = local_devices_.find(st.device);
    if (device != local_devices_.end()) {
      if (const KeptListing* kept = current_listing(st)) {
        local = device->second;
        return &kept->names;
      }
    }
  }
  Descriptor dir;
  if (os::open_below(root_, physical, Open::listing, dir) || os::status_of(dir, st) ||
      st.kind != EntryKind::directory)
    return nullptr;
  local = is_local(dir, st);
  const Descriptor none;
  return names_in(physical, none, std::move(dir), st, local);
}

dos::NameMatch DirectoryDrive::find_name(const std::string& physical, const EntryStatus& dir,
                                         std::string_view dos_name, std::string& host_name) {
  // The caller's status of the directory finds a kept listing; else it is
  // opened and read (names_at).
  const Names* names = nullptr;
  if (dir.kind == EntryKind::directory && local_devices_.count(dir.device) != 0) {
    if (const KeptListing* kept = current_listing(dir)) names = &kept->names;
  }
  EntryStatus st;
  bool local = false;
  if (names == nullptr) names = names_at(physical, st, local);
  if (names == nullptr) return dos::NameMatch::failed;
  return names->find(std::string(dos_name), host_name);
}

bool DirectoryDrive::list_directory(const std::string& physical, std::vector<std::string>& names,
                                    EntryStatus& status, bool& local) {
  names.clear();
  local = false;
  const Names* found = names_at(physical, status, local);
  if (found == nullptr) return false;
  found->each([&](const std::string& name) { names.push_back(name); });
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
  if (how == WriteOpen::truncate && name.entry == name.physical) rewritten_.insert(name.physical);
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
  // Only a listing trusted across operations: one read in this operation
  // may predate the twin.
  const Names* names = names_in(file.directory, dir, Descriptor(), st, is_local(dir, st), true);
  if (names == nullptr) return Failure::io_error;
  return names->has_other(target, file.target, file.temporary) ? Failure::ambiguous : Failure::none;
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
  if (!failure) rewritten_.erase(target);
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
  rewritten_.erase(name.entry);
  release_temporary_name(name.entry);
  return true;
}

bool DirectoryDrive::made_among_twins(const std::string& physical, std::string_view dos_name,
                                      std::string& made) {
  EntryStatus st;
  bool local = false;
  const Names* names = names_at(physical, st, local);
  if (names == nullptr) return false;
  int found = 0;
  names->each_of(std::string(dos_name), [&](const std::string& host) {
    const std::string path = os::join_path(physical, host);
    if (!was_made(path) && rewritten_.count(path) == 0) return;
    made = path;
    ++found;
  });
  return found == 1;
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
  rewritten_.erase(from.entry);
  rewritten_.erase(to.physical);
  return true;
}

void DirectoryDrive::remove_leftover_temporaries(const std::string& physical) {
  EntryStatus dir_st;
  bool local = false;
  const Names* names = names_at(physical, dir_st, local);
  if (names == nullptr) return;
  std::vector<std::string> leftovers;
  for (const std::string& name : names->temporaries()) {
    if (!live(os::join_path(physical, name))) leftovers.push_back(name);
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
