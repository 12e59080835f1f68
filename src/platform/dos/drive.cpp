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

}  // namespace

Failure DescriptorFile::read(void* buffer, size_t count, size_t& got) { return os::read(fd, buffer, count, got); }

Failure DescriptorFile::write(const void* buffer, size_t count, size_t& put) {
  return os::write(fd, buffer, count, put);
}

Failure DescriptorFile::seek(int64_t offset, SeekFrom from) { return os::seek(fd, offset, from); }

// Only another host descriptor can take the bytes directly. For any other kind of file the cast
// gives null and nothing moves, so the caller can still copy the same range through a buffer.
Failure DescriptorFile::copy_to(DriveFile& out, size_t count, size_t& moved) {
  moved = 0;
  auto* to = dynamic_cast<DescriptorFile*>(&out);
  if (to == nullptr) return Failure::unsupported;
  return os::copy_range(fd, to->fd, count, moved);
}

Failure DescriptorFile::flush() { return os::flush(fd); }

Failure DescriptorFile::close() { return os::close(fd); }

// The process id plus the drive's index gives each drive of one run a different number: with id
// 500, A: passes 500 and C: 502.
Drive::Drive(DriveNumber number) : number_(number), names_(os::process_id() + number.index()) {}

Failure Drive::pick_temporary(const std::string& directory, std::string& name,
                              const std::function<Failure(const std::string& physical, bool& free)>& free_here) {
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    std::string candidate = names_.next();
    const std::string physical = os::join_path(directory, candidate);
    // A name handed out earlier may have no file yet, so free_here alone could call it free; the
    // live names are checked first.
    if (live(physical)) continue;
    bool free = false;
    // A failed check ends the search, while a name merely taken moves on to the next candidate.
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
  // Drops an earlier registration of the same path first, or its slot would be overwritten and
  // never unregistered.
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
    // The slot was registered for the old path, so the file is registered again under the new one;
    // if that fails, the run no longer counts it as its own.
    forget_made(from);
    made(to);
  }
}

void Drive::remove_own_temporaries() {
  for (auto it = made_.begin(); it != made_.end();) {
    std::string directory;
    std::string name;
    os::split_path(it->first, directory, name);
    // Files made under ordinary names stay, and so do their records.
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
  // Built before file.temporary is cleared below, since the bookkeeping needs the full path.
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
    // The new file now bears the target's name, so only the records of its temporary name go.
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
    // Closing also abandons whatever replacement was begun.
    close_file(file);
    return false;
  }
  failure = put_in_place(file);
  return finish_replacement(file, failure);
}

bool Drive::close_file(DriveFile& file) {
  bool ok = !file.close();
  // A temporary name still set means no commit took place: the file is removed and the result is
  // false even if the close itself succeeded.
  if (!file.temporary.empty()) {
    remove_temporary(file);
    ok = false;
  }
  file.replacement = false;
  return ok;
}

// beside must have at least one component, since its last one is replaced: "QAV", "FILE.TXT"
// becomes "QAV", name. exists stays false.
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
  // An image takes precedence when a root is given too.
  if (description.image) return make_image_drive(number, description.image);
  if (!description.root.empty()) return make_directory_drive(number, description.root);
  return nullptr;
}

}  // namespace dos
