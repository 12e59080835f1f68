// What every drive shares: a file held as a host descriptor (its calls the
// native-file seam's), the program's
// temporary names and the files a run made, the tails of a commit and of a
// close, the resolution of a temporary name, and the making of a drive from
// its description.
#include "platform/dos/dos.h"
#include "platform/host/native_files.h"

namespace dos {

namespace {

// Tries at a free temporary name before giving up.
constexpr int TEMPORARY_ATTEMPTS = 10000;

// A drive without an index of its own keeps its listings, by directory,
// with the directory's change and modification times: any entry added,
// removed or renamed changes them, so a listing whose times still match is
// the directory as it is, and a lookup costs one status call per component.
// A listing is trusted across operations only where the times can tell (a
// local file system, and the directory unchanged for longer than the
// clock's granularity when it was read); otherwise it serves only the
// operation that read it.

// More names than this and a drive's listings start afresh: memory stays
// bounded whatever the drives hold.
constexpr size_t MAX_CACHED_NAMES = 256 * 1024;

// A time stamp written at or after `since` differs from `stamp`: stamps come
// from a clock at most a tick behind; a stamp without a fraction of a second
// may come from a file system that keeps whole seconds (or two).
bool stamp_settled(int64_t stamp, int64_t since) {
  const int64_t margin = stamp % 1000000000 == 0 ? 2050000000 : 50000000;
  return stamp < since - margin;
}

}  // namespace

Failure DescriptorFile::read(void* buffer, size_t count, size_t& got) { return os::read(fd, buffer, count, got); }

Failure DescriptorFile::write(const void* buffer, size_t count, size_t& put) {
  return os::write(fd, buffer, count, put);
}

Failure DescriptorFile::seek(int64_t offset, SeekFrom from) { return os::seek(fd, offset, from); }

Failure DescriptorFile::copy_to(DriveFile& out, size_t count, size_t& moved) {
  moved = 0;
  auto* to = dynamic_cast<DescriptorFile*>(&out);
  if (to == nullptr) return Failure::unsupported;
  return os::copy_range(fd, to->fd, count, moved);
}

Failure DescriptorFile::flush() { return os::flush(fd); }

Failure DescriptorFile::close() { return os::close(fd); }

Drive::Drive(DriveNumber number) : number_(number), names_(os::process_id() + number.index()) {}

bool Drive::accepts_write() { return true; }

NameMatch Drive::find_name(const std::string& physical, const EntryStatus& dir, std::string_view dos_name,
                           std::string& host_name) {
  DirectoryListings& c = listings_;
  auto it = c.listings.find({dir.device, dir.inode});
  const bool fresh = it != c.listings.end() && it->second.change_ns == dir.change_ns &&
                     it->second.modify_ns == dir.modify_ns &&
                     (it->second.trusted || it->second.generation == operation_);
  DirectoryListings::Listing* listing = fresh ? &it->second : nullptr;
  if (listing == nullptr) {
    if (it != c.listings.end()) {
      c.total_names -= std::min(c.total_names, it->second.names.size());
      c.listings.erase(it);
    }
    const int64_t started = os::realtime_ns();
    std::vector<std::string> names;
    EntryStatus listed;
    bool local = false;
    if (!list_directory(physical, names, listed, local)) return NameMatch::failed;
    if (c.total_names + names.size() > MAX_CACHED_NAMES) {
      c.listings.clear();
      c.total_names = 0;
    }
    DirectoryListings::Listing fill;
    fill.change_ns = listed.change_ns;
    fill.modify_ns = listed.modify_ns;
    fill.trusted =
        local && stamp_settled(listed.change_ns, started) && stamp_settled(listed.modify_ns, started);
    fill.generation = operation_;
    std::string as_dos;
    for (std::string& name : names) {
      if (!host_to_dos_name(name, as_dos)) continue;  // DOS cannot name it
      fill.names[upper(as_dos)].push_back(std::move(name));
    }
    c.total_names += fill.names.size();
    listing = &(c.listings[{listed.device, listed.inode}] = std::move(fill));
  }
  auto match = listing->names.find(std::string(dos_name));
  if (match == listing->names.end()) return NameMatch::none;
  if (match->second.size() > 1) return NameMatch::ambiguous;
  host_name = match->second.front();
  return NameMatch::found;
}

Failure Drive::pick_temporary(const std::string& directory, std::string& name,
                              const std::function<Failure(const std::string& physical, bool& free)>& free_here) {
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    std::string candidate = names_.next();
    const std::string physical = os::join_path(directory, candidate);
    if (live(physical)) continue;
    bool free = false;
    if (const Failure failure = free_here(physical, free)) return failure;
    if (!free) continue;
    make_live(physical);
    name = std::move(candidate);
    return {};
  }
  return Failure::access_denied;
}

bool Drive::new_temporary_name(const Resolved& beside, Resolved& temporary, Failure& failure) {
  temporary = Resolved{};
  const size_t n = beside.components.size();
  if (n == 0) {
    failure = Failure::bad_name;
    return false;
  }
  // In the directory that holds the name as DOS sees it.
  const std::string directory = n >= 2 ? beside.step_physical[n - 2] : std::string();
  remove_leftover_temporaries(directory);
  std::string name;
  failure = pick_temporary(directory, name, [this](const std::string& physical, bool& free) {
    return temporary_free(physical, free);
  });
  if (failure) return false;
  temporary = temporary_beside(beside, name, os::join_path(directory, name));
  return true;
}

void Drive::made(const std::string& physical) {
  forget_made(physical);
  int slot = -1;
  if (register_made(physical, slot)) made_[physical] = slot;
}

void Drive::forget_made(const std::string& physical) {
  auto it = made_.find(physical);
  if (it == made_.end()) return;
  unregister_made(it->second);
  made_.erase(it);
}

void Drive::renamed(const std::string& from, const std::string& to) {
  if (live_.erase(key_of(from)) != 0) live_.insert(key_of(to));
  if (made_.count(from) != 0) {
    forget_made(from);
    made(to);
  }
}

void Drive::remove_own_temporaries() {
  for (auto it = made_.begin(); it != made_.end();) {
    std::string directory;
    std::string name;
    os::split_path(it->first, directory, name);
    if (!is_temporary_name(name)) {
      ++it;
      continue;
    }
    remove_made(it->first, it->second);
    live_.erase(key_of(it->first));
    it = made_.erase(it);
  }
}

void Drive::remove_temporary(DriveFile& file) {
  const std::string physical = os::join_path(file.directory, file.temporary);
  delete_temporary(file);
  forget_made(physical);
  live_.erase(key_of(physical));
  file.temporary.clear();
}

bool Drive::finish_replacement(DriveFile& file, Failure failure) {
  if (failure) {
    remove_temporary(file);
  } else {
    const std::string physical = os::join_path(file.directory, file.temporary);
    forget_made(physical);
    live_.erase(key_of(physical));
    file.temporary.clear();
  }
  file.replacement = false;
  return !failure;
}

bool Drive::commit_replacement(DriveFile& file, Failure& failure) {
  if (!file.replacement || file.temporary.empty() || !file.is_open()) {
    failure = Failure::io_error;
    close_file(file);
    return false;
  }
  failure = put_in_place(file);
  return finish_replacement(file, failure);
}

bool Drive::close_file(DriveFile& file) {
  bool ok = !file.close();
  if (!file.temporary.empty()) {
    remove_temporary(file);
    ok = false;
  }
  file.replacement = false;
  return ok;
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

std::unique_ptr<Drive> make_drive(DriveNumber number, const DriveDescription& description) {
  if (description.image) return make_image_drive(number, description.image);
  if (!description.root.empty()) return make_directory_drive(number, description.root);
  return nullptr;
}

}  // namespace dos
