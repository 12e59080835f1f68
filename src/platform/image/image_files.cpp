// The file routines of a drive that is a FAT disk image.
//
// The same routines as a directory drive's, done through the image's mtools
// programs: a file is read whole into memory, and written whole into the
// image when it is closed (or its replacement committed), under a temporary
// name first and then renamed into place, so that the image never holds a
// half-written file. The contents move through a memory file descriptor, so
// the streams and the command processor read and write it as any other.
// Entries get status records of their own: a number for each path, and a
// modification count for each directory that every change here raises, so
// that the resolver's listings of the image are never taken for current
// after a change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "platform/dos/dos.h"

namespace {

using fat::Volume;
using Problem = Volume::Problem;

// Device numbers of the status records: no host device is numbered this high.
constexpr dev_t kImageDevice = static_cast<dev_t>(0x7FA70000);

struct Key {
  uint16_t drive;
  std::string physical;  // upper-cased
  bool operator<(const Key& other) const {
    return drive != other.drive ? drive < other.drive : physical < other.physical;
  }
};

Key key_of(uint16_t drive, const std::string& physical) { return {drive, dos::upper(physical)}; }

std::map<Key, ino_t>& inodes() {
  static std::map<Key, ino_t> map;
  return map;
}

std::map<Key, int64_t>& versions() {
  static std::map<Key, int64_t> map;
  return map;
}

std::set<Key>& live_temporaries() {
  static std::set<Key> set;
  return set;
}

ino_t inode_of(uint16_t drive, const std::string& physical) {
  auto [it, added] = inodes().try_emplace(key_of(drive, physical), inodes().size() + 1);
  return it->second;
}

void split(const std::string& physical, std::string& directory, std::string& name) {
  const size_t slash = physical.find_last_of('/');
  directory = slash == std::string::npos ? std::string() : physical.substr(0, slash);
  name = slash == std::string::npos ? physical : physical.substr(slash + 1);
}

void changed(uint16_t drive, const std::string& directory) { ++versions()[key_of(drive, directory)]; }

// The image's path of a physical path: the DOS names of its components.
fat::Path path_of(const std::string& physical) {
  fat::Path path;
  size_t pos = 0;
  while (pos < physical.size()) {
    size_t end = physical.find('/', pos);
    if (end == std::string::npos) end = physical.size();
    std::string dos_name;
    if (end > pos && dos::host_to_dos_name(physical.substr(pos, end - pos), dos_name))
      path.push_back(dos_name);
    pos = end + 1;
  }
  return path;
}

dos::Failure failure_of(Problem problem) {
  switch (problem) {
    case Problem::not_found:
      return dos::Failure::path_not_found;
    case Problem::read_only:
    case Problem::exists:
      return dos::Failure::access_denied;
    case Problem::bad_name:
      return dos::Failure::bad_name;
    case Problem::full:
      return dos::Failure::disk_full;
    default:
      return dos::Failure::io_error;
  }
}

bool contents_of(int fd, std::string& data) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  data.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// An existing entry that may be written: a file without the read-only
// attribute. Missing is allowed here; the caller decides.
bool writable(Volume& image, const fat::Path& path, const fat::Entry* entry,
              dos::Failure& failure) {
  if (image.read_only_image()) {
    failure = dos::Failure::access_denied;
    return false;
  }
  if (entry == nullptr) return true;
  if (entry->directory) {
    failure = dos::Failure::not_a_file;
    return false;
  }
  bool read_only = false;
  if (!image.attributes(path, read_only) || read_only) {
    failure = dos::Failure::access_denied;
    return false;
  }
  return true;
}

const fat::Entry* entry_of(Volume& image, const fat::Path& path) {
  if (path.empty()) return nullptr;
  return image.find(fat::Path(path.begin(), path.end() - 1), path.back());
}

}  // namespace

namespace dos::image {

bool stat_entry(Volume& image, uint16_t drive, const std::string& physical,
                EntryStatus& status) {
  status = EntryStatus{};
  status.device = kImageDevice + drive;
  status.links = 1;
  if (physical.empty()) {
    status.kind = EntryKind::directory;
  } else {
    const fat::Path path = path_of(physical);
    const fat::Entry* entry = entry_of(image, path);
    if (entry == nullptr) return true;  // missing is an answer
    status.kind = entry->directory ? EntryKind::directory : EntryKind::file;
    if (!entry->directory) {
      bool read_only = false;
      if (!image.attributes(path, read_only)) return false;
      status.mode = S_IFREG | (read_only ? 0444 : 0644);
    }
  }
  if (status.kind == EntryKind::directory) {
    status.mode = S_IFDIR | 0755;
    status.modify_ns = versions()[key_of(drive, physical)];
  }
  status.inode = inode_of(drive, physical);
  return true;
}

bool list_directory(Volume& image, uint16_t drive, const std::string& physical,
                    std::vector<std::string>& names, EntryStatus& status) {
  names.clear();
  const std::vector<fat::Entry>* entries = image.list(path_of(physical));
  if (entries == nullptr) return false;
  for (const fat::Entry& entry : *entries) names.push_back(dos_to_host_name(entry.name));
  status = EntryStatus{};
  status.kind = EntryKind::directory;
  status.device = kImageDevice + drive;
  status.inode = inode_of(drive, physical);
  status.mode = S_IFDIR | 0755;
  status.modify_ns = versions()[key_of(drive, physical)];
  status.links = 1;
  return true;
}

bool open_for_reading(Volume& image, const Resolved& name, OpenFile& file, Failure& failure) {
  file = OpenFile{};
  file.drive = name.drive;
  if (fault_hits(FileOp::open)) {
    failure = Failure::access_denied;
    return false;
  }
  const fat::Path path = path_of(name.physical);
  const fat::Entry* entry = entry_of(image, path);
  if (entry == nullptr || entry->directory) {
    failure = entry == nullptr ? Failure::file_not_found : Failure::not_a_file;
    return false;
  }
  std::string data;
  if (!image.read_file(path, data)) {
    // A file the image cannot give whole opens, and its reads fail, as
    // those of a file on a failing disk do.
    if (image.problem() == Problem::short_read && (file.fd = fat::failing_file()) >= 0) return true;
    failure = Failure::io_error;
    return false;
  }
  file.fd = fat::memory_file(data);
  if (file.fd < 0) {
    failure = Failure::io_error;
    return false;
  }
  return true;
}

bool open_for_writing(Volume& image, const Resolved& name, WriteOpen how, OpenFile& file,
                      Failure& failure) {
  file = OpenFile{};
  file.drive = name.drive;
  if (fault_hits(FileOp::open)) {
    failure = Failure::access_denied;
    return false;
  }
  const fat::Path path = path_of(name.physical);
  const fat::Entry* entry = entry_of(image, path);
  if (!writable(image, path, entry, failure)) return false;
  if (entry == nullptr && (how == WriteOpen::existing || path.empty())) {
    failure = Failure::file_not_found;
    return false;
  }
  if (entry == nullptr && !fat::valid_short_name(path.back())) {
    failure = Failure::bad_name;
    return false;
  }
  std::string data;
  if (entry != nullptr && how != WriteOpen::truncate && !image.read_file(path, data)) {
    // Its reads and writes fail, and nothing of it goes into the image.
    if (image.problem() == Problem::short_read && (file.fd = fat::failing_file()) >= 0) {
      file.writing = true;
      return true;
    }
    failure = Failure::io_error;
    return false;
  }
  file.fd = fat::memory_file(data);
  if (file.fd < 0) {
    failure = Failure::io_error;
    return false;
  }
  // Appends land at the end, whatever was read before them.
  if (how == WriteOpen::append) fcntl(file.fd, F_SETFL, fcntl(file.fd, F_GETFL) | O_APPEND);
  file.writing = true;
  file.image_file = name.physical;
  return true;
}

bool begin_replacement(Volume& image, const Resolved& name, OpenFile& file,
                       Failure& failure) {
  file = OpenFile{};
  file.drive = name.drive;
  std::string directory;
  std::string target;
  split(name.physical, directory, target);
  const fat::Path path = path_of(name.physical);
  if (target.empty() || path.empty()) {
    failure = Failure::not_a_file;
    return false;
  }
  const fat::Entry* entry = entry_of(image, path);
  if (!writable(image, path, entry, failure)) return false;
  if (entry == nullptr && !fat::valid_short_name(path.back())) {
    failure = Failure::bad_name;
    return false;
  }
  remove_leftover_temporaries(image, name.drive, directory);
  if (fault_hits(FileOp::open)) {
    failure = Failure::access_denied;
    return false;
  }
  file.fd = fat::memory_file({});
  if (file.fd < 0) {
    failure = Failure::io_error;
    return false;
  }
  file.writing = true;
  file.directory = std::move(directory);
  file.target = std::move(target);
  return true;
}

bool commit_replacement(Volume& image, OpenFile& file, Failure& failure) {
  failure = Failure::none;
  const std::string physical = file.directory.empty() ? file.target : file.directory + "/" + file.target;
  std::string data;
  if (file.fd < 0 || file.target.empty() || !contents_of(file.fd, data)) failure = Failure::io_error;
  // The points where a directory drive's replacement can fail: the close of
  // the written file, and the rename over the old one.
  const bool close_failed = fault_hits(FileOp::close);
  if (failure == Failure::none && close_failed) failure = Failure::disk_full;
  if (failure == Failure::none && fault_hits(FileOp::rename)) failure = Failure::access_denied;
  if (failure == Failure::none) {
    if (!image.write_file(path_of(physical), data)) failure = failure_of(image.problem());
    changed(file.drive, file.directory);
  }
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.target.clear();
  return failure == Failure::none;
}

bool close_file(Volume& image, OpenFile& file) {
  bool ok = true;
  if (file.fd >= 0) {
    if (file.writing && !file.image_file.empty()) {
      // The close is where the file goes into the image.
      std::string data;
      if (fault_hits(FileOp::close) || !contents_of(file.fd, data)) {
        ok = false;
      } else {
        ok = image.write_file(path_of(file.image_file), data);
        std::string directory;
        std::string name;
        split(file.image_file, directory, name);
        changed(file.drive, directory);
      }
    }
    ::close(file.fd);
    file.fd = -1;
  }
  // A replacement never committed is abandoned: nothing reached the image.
  if (!file.target.empty()) {
    file.target.clear();
    ok = false;
  }
  file.image_file.clear();
  return ok;
}

bool delete_entry(Volume& image, const Resolved& name, Failure& failure) {
  const fat::Path path = path_of(name.entry);
  const fat::Entry* entry = entry_of(image, path);
  if (entry == nullptr) {
    failure = Failure::file_not_found;
    return false;
  }
  if (entry->directory || !writable(image, path, entry, failure)) {
    failure = Failure::access_denied;
    return false;
  }
  if (fault_hits(FileOp::remove)) {
    failure = Failure::access_denied;
    return false;
  }
  const bool ok = image.remove_file(path);
  std::string directory;
  std::string leaf;
  split(name.entry, directory, leaf);
  changed(name.drive, directory);
  if (!ok) {
    failure = failure_of(image.problem());
    return false;
  }
  release_temporary_name(name.drive, name.entry);
  return true;
}

bool make_directory(Volume& image, const Resolved& name, Failure& failure) {
  if (name.device != Device::none) {
    failure = Failure::access_denied;
    return false;
  }
  const bool ok = image.make_directory(path_of(name.physical));
  std::string directory;
  std::string leaf;
  split(name.physical, directory, leaf);
  changed(name.drive, directory);
  if (!ok) failure = failure_of(image.problem());
  return ok;
}

bool rename_entry(Volume& image, const Resolved& from, const Resolved& to, bool replace,
                  Failure& failure) {
  if (from.drive != to.drive) {
    failure = Failure::access_denied;
    return false;
  }
  const fat::Path source = path_of(from.entry);
  if (entry_of(image, source) == nullptr) {
    failure = Failure::file_not_found;
    return false;
  }
  if (fault_hits(FileOp::rename)) {
    failure = Failure::access_denied;
    return false;
  }
  const bool ok = image.rename_file(source, path_of(to.physical), replace);
  std::string directory;
  std::string leaf;
  split(from.entry, directory, leaf);
  changed(from.drive, directory);
  split(to.physical, directory, leaf);
  changed(to.drive, directory);
  if (!ok) {
    failure = failure_of(image.problem());
    return false;
  }
  if (live_temporaries().erase(key_of(from.drive, from.entry)) != 0)
    live_temporaries().insert(key_of(to.drive, to.physical));
  return true;
}

void remove_leftover_temporaries(Volume& image, uint16_t drive, const std::string& physical) {
  if (image.read_only_image()) return;
  const fat::Path directory = path_of(physical);
  const std::vector<fat::Entry>* entries = image.list(directory);
  if (entries == nullptr) return;
  std::vector<std::string> leftovers;
  for (const fat::Entry& entry : *entries) {
    const std::string host_name = dos_to_host_name(entry.name);
    if (entry.directory || !is_temporary_name(host_name)) continue;
    if (live_temporaries().count(key_of(drive, physical.empty() ? host_name : physical + "/" + host_name)) == 0)
      leftovers.push_back(entry.name);
  }
  for (const std::string& name : leftovers) {
    fat::Path path = directory;
    path.push_back(name);
    image.remove_file(path);
  }
  if (!leftovers.empty()) changed(drive, physical);
}

bool new_temporary_name(Volume& image, const Resolved& beside, Resolved& temporary,
                        Failure& failure) {
  temporary = Resolved{};
  const size_t n = beside.components.size();
  if (n == 0) {
    failure = Failure::bad_name;
    return false;
  }
  const std::string directory = n >= 2 ? beside.step_physical[n - 2] : std::string();
  remove_leftover_temporaries(image, beside.drive, directory);
  const fat::Path dir_path = path_of(directory);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string name = next_temporary_host_name();
    const std::string physical = directory.empty() ? name : directory + "/" + name;
    const Key key = key_of(beside.drive, physical);
    if (live_temporaries().count(key) != 0 || image.find(dir_path, name) != nullptr) continue;
    if (image.list(dir_path) == nullptr) {
      failure = Failure::path_not_found;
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
  live_temporaries().erase(key_of(drive, physical));
}

}  // namespace dos::image
