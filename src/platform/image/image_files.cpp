// A drive that is a FAT disk image.
//
// The same operations as a directory drive's, done through the image's
// mtools programs (fat::Volume): a file is read whole into memory, and
// written whole into the image when it is closed (or its replacement
// committed), under a temporary name first and then renamed into place, so
// that the image never holds a half-written file. The contents move through
// a memory file descriptor, so the streams and the command processor read
// and write it as any other. Entries get status records of their own: a
// number for each path, and a modification count for each directory that
// every change here raises, so that the resolver's listings of the image are
// never taken for current after a change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "platform/dos/dos.h"
#include "platform/image/fat_image.h"

namespace {

using dos::DriveFile;
using dos::EntryKind;
using dos::EntryStatus;
using dos::Failure;
using dos::Resolved;
using dos::WriteOpen;
using fat::Volume;
using os::Descriptor;
using Problem = Volume::Problem;

// Device numbers of the status records: no host device is numbered this high.
constexpr dev_t image_device = static_cast<dev_t>(0x7FA70000);
// Tries at a free temporary name before giving up.
constexpr int temporary_attempts = 10000;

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

std::string directory_of(const std::string& physical) {
  std::string directory;
  std::string name;
  os::split_path(physical, directory, name);
  return directory;
}

Failure failure_of(Problem problem) {
  switch (problem) {
    case Problem::not_found:
      return Failure::path_not_found;
    case Problem::read_only:
    case Problem::exists:
      return Failure::access_denied;
    case Problem::bad_name:
      return Failure::bad_name;
    case Problem::full:
      return Failure::disk_full;
    default:
      return Failure::io_error;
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

class ImageDrive final : public dos::Drive {
 public:
  ImageDrive(dos::DriveNumber number, std::shared_ptr<Volume> image)
      : Drive(number), image_(std::move(image)) {}

  void begin_operation() override { image_->forget_if_changed(); }

  bool stat_entry(const std::string& physical, EntryStatus& status) override;
  bool list_directory(const std::string& physical, std::vector<std::string>& names,
                      EntryStatus& status, bool& local) override;
  bool read_link(const std::string&, std::string&) override { return false; }  // no links
  bool strip_root(std::string_view&) const override { return false; }
  std::string host_path(const std::string&) const override { return {}; }
  std::string location(const Resolved& name) const override {
    return name.drive.prefix() + dos::dos_display(name.components) + " in " + image_->image_path();
  }
  Descriptor open_host_directory(const std::string&) override { return Descriptor(); }
  uint64_t free_bytes() override { return image_->free_bytes(); }

  bool open_for_reading(const Resolved& name, DriveFile& file, Failure& failure) override;
  bool open_for_writing(const Resolved& name, WriteOpen how, DriveFile& file,
                        Failure& failure) override;
  bool begin_replacement(const Resolved& name, DriveFile& file, Failure& failure) override;
  bool commit_replacement(DriveFile& file, Failure& failure) override;
  bool close_file(DriveFile& file) override;
  void abandon_file(DriveFile& file) override;
  // An image's file has no mark to give: its times say nothing of its content.
  bool mark_of(const DriveFile&, FileMark& mark) override {
    mark = FileMark{};
    return false;
  }
  // The replacement lies in memory: nothing to write back.
  void note_written(DriveFile&, size_t) override {}

  bool delete_entry(const Resolved& name, Failure& failure) override;
  bool make_directory(const Resolved& name, Failure& failure) override;
  bool rename_entry(const Resolved& from, const Resolved& to, bool replace,
                    Failure& failure) override;

  void remove_leftover_temporaries(const std::string& physical) override;
  bool new_temporary_name(const Resolved& beside, Resolved& temporary, Failure& failure) override;
  void release_temporary_name(const std::string& physical) override { live_.erase(dos::upper(physical)); }
  void remove_own_temporaries() override;
  // Nothing of an image is removed by an ending signal.
  void keep_on_ending(const std::string&) override {}

  int tool_runs() const override { return image_->tool_calls(); }

 private:
  ino_t inode_of(const std::string& physical) {
    auto [it, added] = inodes_.try_emplace(dos::upper(physical), inodes_.size() + 1);
    return it->second;
  }
  int64_t version_of(const std::string& directory) { return versions_[dos::upper(directory)]; }
  void changed(const std::string& directory) { ++versions_[dos::upper(directory)]; }
  bool live(const std::string& physical) const { return live_.count(dos::upper(physical)) != 0; }
  const fat::Entry* entry_of(const fat::Path& path) {
    if (path.empty()) return nullptr;
    return image_->find(fat::Path(path.begin(), path.end() - 1), path.back());
  }
  // An existing entry that may be written: a file without the read-only
  // attribute. Missing is allowed here; the caller decides.
  bool writable(const fat::Path& path, const fat::Entry* entry, Failure& failure);
  void directory_status(const std::string& physical, EntryStatus& status);

  std::shared_ptr<Volume> image_;
  dos::TemporaryNames names_{static_cast<unsigned>(getpid()) + number().index()};
  // Keyed by upper-cased physical path: a number for each entry, a
  // modification count for each directory, and the live temporary names.
  std::map<std::string, ino_t> inodes_;
  std::map<std::string, int64_t> versions_;
  std::set<std::string> live_;
  // The files this run wrote into the image under temporary names, by
  // physical path as written.
  std::set<std::string> made_temporaries_;
};

void ImageDrive::remove_own_temporaries() {
  for (const std::string& physical : made_temporaries_) {
    const fat::Path path = path_of(physical);
    if (entry_of(path) != nullptr && image_->remove_file(path)) changed(directory_of(physical));
    live_.erase(dos::upper(physical));
  }
  made_temporaries_.clear();
}

bool ImageDrive::writable(const fat::Path& path, const fat::Entry* entry, Failure& failure) {
  if (image_->read_only_image()) {
    failure = Failure::access_denied;
    return false;
  }
  if (entry == nullptr) return true;
  if (entry->directory) {
    failure = Failure::not_a_file;
    return false;
  }
  bool read_only = false;
  if (!image_->attributes(path, read_only) || read_only) {
    failure = Failure::access_denied;
    return false;
  }
  return true;
}

void ImageDrive::directory_status(const std::string& physical, EntryStatus& status) {
  status.kind = EntryKind::directory;
  status.mode = S_IFDIR | 0755;
  status.modify_ns = version_of(physical);
}

bool ImageDrive::stat_entry(const std::string& physical, EntryStatus& status) {
  status = EntryStatus{};
  status.device = image_device + number().index();
  status.links = 1;
  if (physical.empty()) {
    directory_status(physical, status);
  } else {
    const fat::Path path = path_of(physical);
    const fat::Entry* entry = entry_of(path);
    if (entry == nullptr) return true;  // missing is an answer
    if (entry->directory) {
      directory_status(physical, status);
    } else {
      bool read_only = false;
      if (!image_->attributes(path, read_only)) return false;
      status.kind = EntryKind::file;
      status.mode = S_IFREG | (read_only ? 0444 : 0644);
    }
  }
  status.inode = inode_of(physical);
  return true;
}

bool ImageDrive::list_directory(const std::string& physical, std::vector<std::string>& names,
                                EntryStatus& status, bool& local) {
  local = false;
  names.clear();
  const std::vector<fat::Entry>* entries = image_->list(path_of(physical));
  if (entries == nullptr) return false;
  for (const fat::Entry& entry : *entries) names.push_back(dos::dos_to_host_name(entry.name));
  status = EntryStatus{};
  directory_status(physical, status);
  status.device = image_device + number().index();
  status.inode = inode_of(physical);
  status.links = 1;
  return true;
}

bool ImageDrive::open_for_reading(const Resolved& name, DriveFile& file, Failure& failure) {
  file = DriveFile{};
  file.drive = name.drive;
  const fat::Path path = path_of(name.physical);
  const fat::Entry* entry = entry_of(path);
  if (entry == nullptr || entry->directory) {
    failure = entry == nullptr ? Failure::file_not_found : Failure::not_a_file;
    return false;
  }
  std::string data;
  if (!image_->read_file(path, data)) {
    // A file the image cannot give whole opens, and its reads fail, as
    // those of a file on a failing disk do.
    if (image_->problem() == Problem::short_read) {
      file.fd.reset(fat::failing_file());
      if (file.fd) return true;
    }
    failure = Failure::io_error;
    return false;
  }
  file.fd.reset(fat::memory_file(data));
  if (!file.fd) {
    failure = Failure::io_error;
    return false;
  }
  return true;
}

bool ImageDrive::open_for_writing(const Resolved& name, WriteOpen how, DriveFile& file,
                                  Failure& failure) {
  file = DriveFile{};
  file.drive = name.drive;
  const fat::Path path = path_of(name.physical);
  const fat::Entry* entry = entry_of(path);
  if (!writable(path, entry, failure)) return false;
  if (entry == nullptr && (how == WriteOpen::existing || path.empty())) {
    failure = Failure::file_not_found;
    return false;
  }
  if (entry == nullptr && !fat::valid_short_name(path.back())) {
    failure = Failure::bad_name;
    return false;
  }
  std::string data;
  if (entry != nullptr && how != WriteOpen::truncate && !image_->read_file(path, data)) {
    // Its reads and writes fail, and nothing of it goes into the image.
    if (image_->problem() == Problem::short_read) {
      file.fd.reset(fat::failing_file());
      file.writing = true;
      if (file.fd) return true;
    }
    failure = Failure::io_error;
    return false;
  }
  file.fd.reset(fat::memory_file(data));
  if (!file.fd) {
    failure = Failure::io_error;
    return false;
  }
  // Appends land at the end, whatever was read before them.
  if (how == WriteOpen::append) fcntl(file.fd.get(), F_SETFL, fcntl(file.fd.get(), F_GETFL) | O_APPEND);
  file.writing = true;
  file.image_file = name.physical;
  return true;
}

bool ImageDrive::begin_replacement(const Resolved& name, DriveFile& file, Failure& failure) {
  file = DriveFile{};
  file.drive = name.drive;
  std::string directory;
  std::string target;
  os::split_path(name.physical, directory, target);
  const fat::Path path = path_of(name.physical);
  if (target.empty() || path.empty()) {
    failure = Failure::not_a_file;
    return false;
  }
  const fat::Entry* entry = entry_of(path);
  if (!writable(path, entry, failure)) return false;
  if (entry == nullptr && !fat::valid_short_name(path.back())) {
    failure = Failure::bad_name;
    return false;
  }
  remove_leftover_temporaries(directory);
  file.fd.reset(fat::memory_file({}));
  if (!file.fd) {
    failure = Failure::io_error;
    return false;
  }
  file.writing = true;
  file.replacement = true;
  file.directory = std::move(directory);
  file.target = std::move(target);
  return true;
}

bool ImageDrive::commit_replacement(DriveFile& file, Failure& failure) {
  failure = Failure::none;
  const std::string physical = os::join_path(file.directory, file.target);
  std::string data;
  if (!file.replacement || !file.fd || file.target.empty() || !contents_of(file.fd.get(), data))
    failure = Failure::io_error;
  if (failure == Failure::none) {
    if (!image_->write_file(path_of(physical), data)) failure = failure_of(image_->problem());
    changed(file.directory);
  }
  abandon_file(file);
  return failure == Failure::none;
}

bool ImageDrive::close_file(DriveFile& file) {
  bool ok = true;
  if (file.fd && file.writing && !file.image_file.empty()) {
    // The close is where the file goes into the image.
    std::string data;
    if (!contents_of(file.fd.get(), data)) {
      ok = false;
    } else {
      ok = image_->write_file(path_of(file.image_file), data);
      changed(directory_of(file.image_file));
      std::string directory;
      std::string name;
      os::split_path(file.image_file, directory, name);
      if (ok && dos::is_temporary_name(name)) made_temporaries_.insert(file.image_file);
    }
  }
  // A replacement never committed is abandoned: nothing reached the image.
  if (file.replacement) ok = false;
  abandon_file(file);
  return ok;
}

void ImageDrive::abandon_file(DriveFile& file) {
  file.fd.reset();
  file.replacement = false;
  file.target.clear();
  file.image_file.clear();
}

bool ImageDrive::delete_entry(const Resolved& name, Failure& failure) {
  const fat::Path path = path_of(name.entry);
  const fat::Entry* entry = entry_of(path);
  if (entry == nullptr) {
    failure = Failure::file_not_found;
    return false;
  }
  if (entry->directory || !writable(path, entry, failure)) {
    failure = Failure::access_denied;
    return false;
  }
  const bool ok = image_->remove_file(path);
  changed(directory_of(name.entry));
  if (!ok) {
    failure = failure_of(image_->problem());
    return false;
  }
  made_temporaries_.erase(name.entry);
  release_temporary_name(name.entry);
  return true;
}

bool ImageDrive::make_directory(const Resolved& name, Failure& failure) {
  if (name.device != dos::Device::none) {
    failure = Failure::access_denied;
    return false;
  }
  const bool ok = image_->make_directory(path_of(name.physical));
  changed(directory_of(name.physical));
  if (!ok) failure = failure_of(image_->problem());
  return ok;
}

bool ImageDrive::rename_entry(const Resolved& from, const Resolved& to, bool replace,
                              Failure& failure) {
  if (from.drive != to.drive) {
    failure = Failure::access_denied;
    return false;
  }
  const fat::Path source = path_of(from.entry);
  if (entry_of(source) == nullptr) {
    failure = Failure::file_not_found;
    return false;
  }
  const bool ok = image_->rename_file(source, path_of(to.physical), replace);
  changed(directory_of(from.entry));
  changed(directory_of(to.physical));
  if (!ok) {
    failure = failure_of(image_->problem());
    return false;
  }
  if (live_.erase(dos::upper(from.entry)) != 0) live_.insert(dos::upper(to.physical));
  made_temporaries_.erase(from.entry);
  return true;
}

void ImageDrive::remove_leftover_temporaries(const std::string& physical) {
  if (image_->read_only_image()) return;
  const fat::Path directory = path_of(physical);
  const std::vector<fat::Entry>* entries = image_->list(directory);
  if (entries == nullptr) return;
  std::vector<std::string> leftovers;
  for (const fat::Entry& entry : *entries) {
    const std::string host_name = dos::dos_to_host_name(entry.name);
    if (!entry.directory && dos::is_temporary_name(host_name) && !live(os::join_path(physical, host_name)))
      leftovers.push_back(entry.name);
  }
  for (const std::string& name : leftovers) {
    fat::Path path = directory;
    path.push_back(name);
    image_->remove_file(path);
  }
  if (!leftovers.empty()) changed(physical);
}

bool ImageDrive::new_temporary_name(const Resolved& beside, Resolved& temporary, Failure& failure) {
  temporary = Resolved{};
  const size_t n = beside.components.size();
  if (n == 0) {
    failure = Failure::bad_name;
    return false;
  }
  const std::string directory = n >= 2 ? beside.step_physical[n - 2] : std::string();
  remove_leftover_temporaries(directory);
  const fat::Path dir_path = path_of(directory);
  for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
    const std::string name = names_.next();
    const std::string physical = os::join_path(directory, name);
    if (live(physical) || image_->find(dir_path, name) != nullptr) continue;
    if (image_->list(dir_path) == nullptr) {
      failure = Failure::path_not_found;
      return false;
    }
    live_.insert(dos::upper(physical));
    temporary = dos::temporary_beside(beside, name, physical);
    return true;
  }
  failure = Failure::access_denied;
  return false;
}

}  // namespace

namespace dos {

std::unique_ptr<Drive> make_image_drive(DriveNumber number, std::shared_ptr<fat::Volume> image) {
  if (!image) return nullptr;
  return std::make_unique<ImageDrive>(number, std::move(image));
}

}  // namespace dos
