// A drive that is a FAT disk image.
//
// The same operations as a directory drive's, done through the image's
// mtools programs (fat::Volume): a file is read whole into memory, and
// written whole into the image when it is closed (or its replacement
// committed), under a temporary name first and then renamed into place, so
// that the image never holds a half-written file. A file this run creates
// is kept in memory after its close until something needs it in the image:
// the screen (which may report it), a host program, a rename, the end of
// the run. A file made and removed meanwhile (a command's report, a step's
// own working file) never costs a program run, and a run killed before
// leaves the image as if the file had never been made. An open file is its
// bytes in memory (ImageFile), read and written by the streams and the
// command processor as any drive's file. Entries get status records of their own: a
// number for each path, and a modification count for each directory that
// every change here raises, so that the resolver's listings of the image are
// never taken for current after a change.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "platform/dos/dos.h"
#include "platform/image/fat_image.h"
#include "platform/image/tool_host.h"
#include "platform/startup/outcome.h"

namespace {

using dos::DriveFile;
using dos::OpenFile;
using dos::EntryKind;
using dos::EntryStatus;
using dos::Failure;
using dos::Resolved;
using dos::WriteOpen;
using fat::ChangeUnderWay;
using fat::Volume;
using os::Descriptor;
using Problem = Volume::Problem;

// Device numbers of the status records: no host device is numbered this high.
constexpr dev_t IMAGE_DEVICE = static_cast<dev_t>(0x7FA70000);
// More names than this and the drive's listings start afresh: memory stays
// bounded whatever the image holds.
constexpr size_t MAX_LISTED_NAMES = 256 * 1024;
// An open file of the image: its bytes in memory, read whole from the image
// at the opening (or taken from the file kept in memory), with a position;
// of a file opened for writing, the physical path it goes into the image
// under at its close. A file the image cannot give whole fails its every
// read and write with an I/O error, as a file on a failing disk does.
class ImageFile final : public DriveFile {
 public:
  ImageFile(dos::DriveNumber drive, std::string bytes) : DriveFile(drive), data(std::move(bytes)) {}

  Failure read(void* buffer, size_t count, size_t& got) override {
    got = 0;
    if (!open_ || failing) return {Failure::io_error, EIO};
    if (position < data.size()) {
      got = std::min(count, data.size() - position);
      std::memcpy(buffer, data.data() + position, got);
      position += got;
    }
    return {};
  }
  Failure write(const void* buffer, size_t count, size_t& put) override {
    put = 0;
    if (!open_ || failing) return {Failure::io_error, EIO};
    if (append) position = data.size();
    if (position > data.size()) data.resize(position, '\0');  // a seek past the end
    data.replace(position, std::min(count, data.size() - position), static_cast<const char*>(buffer), count);
    position += count;
    put = count;
    return {};
  }
  Failure seek(int64_t offset, dos::SeekFrom from) override {
    if (!open_) return {Failure::io_error, EBADF};
    const int64_t base = from == dos::SeekFrom::start  ? 0
                         : from == dos::SeekFrom::here ? static_cast<int64_t>(position)
                                                       : static_cast<int64_t>(data.size());
    if (offset < -base) return {Failure::io_error, EINVAL};
    position = static_cast<size_t>(base + offset);
    return {};
  }
  Failure close() override {
    open_ = false;
    return {};
  }
  bool is_open() const override { return open_; }
  // Nothing of it is kept: its bytes go.
  void drop() {
    open_ = false;
    data.clear();
    data.shrink_to_fit();
  }

  std::string data;
  size_t position = 0;
  bool append = false;   // every write lands at the end
  bool failing = false;  // the image could not give it whole
  std::string image_file;

 private:
  bool open_ = true;
};

ImageFile& own(DriveFile& file) { return static_cast<ImageFile&>(file); }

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

class ImageDrive final : public dos::Drive {
 public:
  ImageDrive(dos::DriveNumber number, std::shared_ptr<Volume> image) : Drive(number), image_(std::move(image)) {
    image_->count_runs_in(&counts.tool_runs);
  }
  ~ImageDrive() override { image_->count_runs_in(nullptr); }

  void begin_operation() override {
    account_ = {};
    image_->forget_if_changed();
  }

  bool stat_entry(const std::string& physical, EntryStatus& status) override;
  dos::NameMatch find_name(const std::string& physical, const EntryStatus& dir, std::string_view dos_name,
                           std::string& host_name) override;
  bool list_directory(const std::string& physical, std::vector<std::string>& names,
                      EntryStatus& status, bool& local) override;
  bool read_link(const std::string&, std::string&) override { return false; }  // no links
  bool strip_root(std::string_view&) const override { return false; }
  std::string host_path(const std::string&) const override { return {}; }
  std::string location(const Resolved& name) const override {
    return name.drive.prefix() + dos::dos_display(name.components) + " in " + image_->image_path();
  }
  Descriptor open_host_directory(const std::string&) override { return Descriptor(); }
  uint64_t free_bytes() override {
    const uint64_t held = held_bytes();
    return image_->free_bytes() > held ? image_->free_bytes() - held : 0;
  }

  bool open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) override;
  bool open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file,
                        Failure& failure) override;
  bool begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) override;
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
  void remove_own_temporaries() override;
  void settle() override;
  // Nothing of an image is removed by an ending signal; a file that is the
  // user's goes into the image at its close instead of being kept.
  void keep_on_ending(const std::string& physical) override { users_.insert(dos::upper(physical)); }

  Account account_of(const Resolved* name, Failure failure) override;

 protected:
  Failure temporary_free(const std::string& physical, bool& free) override;
  void remove_made(const std::string& physical, int slot) override;
  std::string key_of(const std::string& physical) const override { return dos::upper(physical); }

 private:
  ino_t inode_of(const std::string& physical) {
    auto [it, added] = inodes_.try_emplace(dos::upper(physical), inodes_.size() + 1);
    return it->second;
  }
  int64_t version_of(const std::string& directory) { return versions_[dos::upper(directory)]; }
  void changed(const std::string& directory) { ++versions_[dos::upper(directory)]; }
  const fat::Entry* entry_of(const fat::Path& path) {
    if (path.empty()) return nullptr;
    return image_->find(fat::Path(path.begin(), path.end() - 1), path.back());
  }
  // An existing entry that may be written: a file without the read-only
  // attribute. Missing is allowed here; the caller decides.
  bool writable(const fat::Path& path, const fat::Entry* entry, Failure& failure);
  void directory_status(const std::string& physical, EntryStatus& status);

  // A file created by this run, closed and kept in memory.
  struct Held {
    std::string physical;  // as written
    std::string data;
  };
  Held* held(const std::string& physical) {
    const auto it = held_.find(dos::upper(physical));
    return it == held_.end() ? nullptr : &it->second;
  }
  // Bytes the kept files will take in the image, but for the one at except.
  uint64_t held_bytes(const std::string& except = {}) const;
  // A new file's bytes kept at its close: false (nothing kept) when the
  // image could not take it now.
  bool hold(const std::string& physical, std::string data);
  // The file written into the image, leaving room for the kept files but
  // the one at physical, which this write replaces.
  bool write_into_image(const std::string& physical, std::string_view data);
  // A kept file written into the image under its name.
  bool put_kept_in_place(const std::string& key);
  // A kept file renamed: in memory when only the letters' case changes,
  // otherwise written into the image under its new name (in place of a file
  // there, in one rename).
  bool rename_kept(const std::string& from, const std::string& to);

  // The failure the drive meets now, as the image says it (its words, and
  // whether another program changed it under the run), for account_of.
  Failure image_failure(Failure kind) {
    account_ = {image_->last_error(), image_->problem() == Problem::changed, kind};
    return kind;
  }
  // A failure of the drive's own check, in its own words.
  bool refuse(Failure& failure, Failure kind, std::string words) {
    failure = kind;
    account_ = {std::move(words), false, kind};
    return false;
  }

  // A change of the image under way: a signal meanwhile ends the run when
  // it is over, after the run's own clean-up (end_cleanup).
  ChangeUnderWay change() {
    return ChangeUnderWay([this] { end_cleanup(); });
  }
  // The run ends on a signal: the kept files never reach the image, and the
  // temporaries this run wrote into it are removed.
  void end_cleanup();
  // The outcome line names a file as soon as a replacement put it in place:
  // a signal that ends the run before the run's own line names it says so.
  void note_in_outcome(const std::string& physical);

  std::shared_ptr<Volume> image_;
  // Keyed by upper-cased physical path: a number for each entry, and a
  // modification count for each directory.
  std::map<std::string, ino_t> inodes_;
  std::map<std::string, int64_t> versions_;
  // Keyed by upper-cased physical path: the files kept in memory, and those
  // open that are the user's.
  std::map<std::string, Held> held_;
  std::set<std::string> users_;
  // The listings the resolver's lookups are answered from, by directory
  // (its number here), each with the directory's modification count when
  // it was read: it serves the outermost DOS operation that read it, while
  // that count stays (another program may change the image between two).
  struct Listing {
    int64_t modify_ns = 0;
    uint64_t operation = 0;
    // Folded DOS name (upper case) to the names that fold to it.
    std::unordered_map<std::string, std::vector<std::string>> names;
  };
  std::unordered_map<ino_t, Listing> listings_;
  size_t listed_names_ = 0;
  // Why the last operation failed, from its failure until the next one
  // begins (or the next close or commit).
  Account account_;
};

dos::Drive::Account ImageDrive::account_of(const Resolved* name, Failure failure) {
  // A directory where a file is wanted is refused before the drive is asked.
  if (account_.words.empty() && name != nullptr && failure == Failure::not_a_file && name->is_directory &&
      !name->components.empty())
    return {dos::upper(name->components.back()) + " is a directory", false, {}};
  return account_;
}

uint64_t ImageDrive::held_bytes(const std::string& except) const {
  uint64_t total = 0;
  const std::string skip = dos::upper(except);
  for (const auto& [key, file] : held_)
    if (key != skip) total += image_->allocated(file.data.size());
  return total;
}

bool ImageDrive::hold(const std::string& physical, std::string data) {
  const fat::Path path = path_of(physical);
  // What the write into the image would refuse is refused now: a changed
  // or damaged image, a name on the way that two entries answer to, a
  // file the disk has no room for beside the others kept.
  bool read_only = false;
  if (path.empty()) return false;
  if (!image_->may_write() ||
      (!image_->attributes(path, read_only) && image_->problem() == Problem::ambiguous)) {
    image_failure(failure_of(image_->problem()));
    return false;
  }
  if (image_->list(fat::Path(path.begin(), path.end() - 1)) == nullptr) return false;
  if (image_->allocated(data.size()) + held_bytes(physical) > image_->free_bytes()) {
    Failure full;
    return refuse(full, Failure::disk_full, "the disk image is full");
  }
  held_[dos::upper(physical)] = Held{physical, std::move(data)};
  return true;
}

bool ImageDrive::write_into_image(const std::string& physical, std::string_view data) {
  image_->reserve(held_bytes(physical));
  const bool ok = image_->write_file(path_of(physical), data);
  image_->reserve(0);
  return ok;
}

bool ImageDrive::put_kept_in_place(const std::string& key) {
  const auto it = held_.find(key);
  if (it == held_.end()) return true;
  const std::string physical = it->second.physical;
  if (!write_into_image(physical, it->second.data)) return false;
  held_.erase(key);
  changed(directory_of(physical));
  std::string directory;
  std::string name;
  os::split_path(physical, directory, name);
  if (dos::is_temporary_name(name)) made(physical);
  return true;
}

void ImageDrive::end_cleanup() {
  held_.clear();
  Drive::remove_own_temporaries();
}

void ImageDrive::note_in_outcome(const std::string& physical) {
  std::string directory;
  std::string name;
  os::split_path(physical, directory, name);
  if (dos::is_temporary_name(name)) return;
  const fat::Path path = path_of(physical);
  const std::string where = number().prefix() + dos::dos_display(path) + " in " + image_->image_path();
  std::string line = outcome_line();
  if (line.find(where) != std::string::npos) return;  // named already
  const std::string note = path.back() + " written to " + where;
  constexpr std::string_view NOTHING = "nothing was written";
  if (const size_t at = line.find(NOTHING); at != std::string::npos) {
    line.replace(at, NOTHING.size(), note);
  } else {
    if (!line.empty()) line += ' ';
    line += note + ".";
  }
  set_outcome_line(line.c_str());
}

void ImageDrive::settle() {
  const ChangeUnderWay under_way = change();
  std::vector<std::string> keys;
  for (const auto& [key, file] : held_) keys.push_back(key);
  // One that cannot go in now stays kept: the run still sees it, and the
  // next look tries again.
  for (const std::string& key : keys) put_kept_in_place(key);
}

void ImageDrive::remove_own_temporaries() {
  const ChangeUnderWay under_way = change();
  // A kept temporary never reaches the image; every other kept file does.
  for (auto it = held_.begin(); it != held_.end();) {
    std::string directory;
    std::string name;
    os::split_path(it->second.physical, directory, name);
    if (dos::is_temporary_name(name)) {
      release_temporary_name(it->second.physical);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  settle();
  Drive::remove_own_temporaries();
}

void ImageDrive::remove_made(const std::string& physical, int) {
  const fat::Path path = path_of(physical);
  if (entry_of(path) != nullptr && image_->remove_file(path)) changed(directory_of(physical));
}

bool ImageDrive::writable(const fat::Path& path, const fat::Entry* entry, Failure& failure) {
  if (image_->read_only_image())
    return refuse(failure, Failure::access_denied, "the image file is read-only");
  if (entry == nullptr) return true;
  if (entry->directory) return refuse(failure, Failure::not_a_file, entry->name + " is a directory");
  bool read_only = false;
  if (!image_->attributes(path, read_only)) {
    failure = image_failure(Failure::access_denied);
    return false;
  }
  // A read-only file is said by its kind.
  if (read_only) return refuse(failure, Failure::access_denied, {});
  return true;
}

void ImageDrive::directory_status(const std::string& physical, EntryStatus& status) {
  status.kind = EntryKind::directory;
  status.mode = S_IFDIR | 0755;
  status.modify_ns = version_of(physical);
}

bool ImageDrive::stat_entry(const std::string& physical, EntryStatus& status) {
  status = EntryStatus{};
  status.device = IMAGE_DEVICE + number().index();
  status.links = 1;
  if (physical.empty()) {
    directory_status(physical, status);
  } else {
    const fat::Path path = path_of(physical);
    const fat::Entry* entry = entry_of(path);
    if (entry == nullptr && held(physical) == nullptr) return true;  // missing is an answer
    if (entry == nullptr) {
      status.kind = EntryKind::file;
      status.mode = S_IFREG | 0644;
    } else if (entry->directory) {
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

dos::NameMatch ImageDrive::find_name(const std::string& physical, const EntryStatus& dir,
                                    std::string_view dos_name, std::string& host_name) {
  auto it = listings_.find(dir.inode);
  Listing* listing = it != listings_.end() && it->second.modify_ns == dir.modify_ns &&
                             it->second.operation == operation()
                         ? &it->second
                         : nullptr;
  if (listing == nullptr) {
    if (it != listings_.end()) {
      listed_names_ -= std::min(listed_names_, it->second.names.size());
      listings_.erase(it);
    }
    std::vector<std::string> names;
    EntryStatus listed;
    bool local = false;
    if (!list_directory(physical, names, listed, local)) return dos::NameMatch::failed;
    if (listed_names_ + names.size() > MAX_LISTED_NAMES) {
      listings_.clear();
      listed_names_ = 0;
    }
    Listing fill{.modify_ns = listed.modify_ns, .operation = operation(), .names = {}};
    std::string as_dos;
    for (std::string& name : names) {
      if (!dos::host_to_dos_name(name, as_dos)) continue;  // DOS cannot name it
      fill.names[dos::upper(as_dos)].push_back(std::move(name));
    }
    listed_names_ += fill.names.size();
    listing = &(listings_[listed.inode] = std::move(fill));
  }
  const auto match = listing->names.find(std::string(dos_name));
  if (match == listing->names.end()) return dos::NameMatch::none;
  if (match->second.size() > 1) return dos::NameMatch::ambiguous;
  host_name = match->second.front();
  return dos::NameMatch::found;
}

bool ImageDrive::list_directory(const std::string& physical, std::vector<std::string>& names,
                                EntryStatus& status, bool& local) {
  local = false;
  names.clear();
  const std::vector<fat::Entry>* entries = image_->list(path_of(physical));
  if (entries == nullptr) return false;
  for (const fat::Entry& entry : *entries) names.push_back(dos::dos_to_host_name(entry.name));
  const std::string here = dos::upper(physical);
  for (const auto& [key, file] : held_) {
    std::string directory;
    std::string name;
    os::split_path(file.physical, directory, name);
    if (dos::upper(directory) == here) names.push_back(name);
  }
  status = EntryStatus{};
  directory_status(physical, status);
  status.device = IMAGE_DEVICE + number().index();
  status.inode = inode_of(physical);
  status.links = 1;
  return true;
}

bool ImageDrive::open_for_reading(const Resolved& name, OpenFile& opened, Failure& failure) {
  opened.reset();
  const fat::Path path = path_of(name.physical);
  const fat::Entry* entry = entry_of(path);
  if (const Held* kept = entry == nullptr ? held(name.physical) : nullptr) {
    opened = std::make_unique<ImageFile>(name.drive, kept->data);
    return true;
  }
  if (entry == nullptr || entry->directory) {
    failure = entry == nullptr ? Failure::file_not_found : Failure::not_a_file;
    return false;
  }
  std::string data;
  if (!image_->read_file(path, data)) {
    // A file the image cannot give whole opens, and its reads fail, as
    // those of a file on a failing disk do.
    if (image_->problem() != Problem::short_read) {
      failure = image_failure(Failure::io_error);
      return false;
    }
    auto file = std::make_unique<ImageFile>(name.drive, std::string());
    file->failing = true;
    opened = std::move(file);
    return true;
  }
  opened = std::make_unique<ImageFile>(name.drive, std::move(data));
  return true;
}

bool ImageDrive::open_for_writing(const Resolved& name, WriteOpen how, OpenFile& opened,
                                  Failure& failure) {
  opened.reset();
  const fat::Path path = path_of(name.physical);
  const fat::Entry* entry = entry_of(path);
  if (!writable(path, entry, failure)) return false;
  const Held* kept = entry == nullptr ? held(name.physical) : nullptr;
  if (entry == nullptr && kept == nullptr && (how == WriteOpen::existing || path.empty())) {
    failure = Failure::file_not_found;
    return false;
  }
  if (entry == nullptr && kept == nullptr && !fat::valid_short_name(path.back())) {
    failure = Failure::bad_name;
    return false;
  }
  auto file = std::make_unique<ImageFile>(name.drive, std::string());
  file->writing = true;
  if (kept != nullptr && how != WriteOpen::truncate) file->data = kept->data;
  if (entry != nullptr && how != WriteOpen::truncate && !image_->read_file(path, file->data)) {
    // Its reads and writes fail, and nothing of it goes into the image.
    if (image_->problem() != Problem::short_read) {
      failure = image_failure(Failure::io_error);
      return false;
    }
    file->data.clear();
    file->failing = true;
    opened = std::move(file);
    return true;
  }
  // Appends land at the end, whatever was read before them.
  file->append = how == WriteOpen::append;
  file->image_file = name.physical;
  opened = std::move(file);
  return true;
}

bool ImageDrive::begin_replacement(const Resolved& name, OpenFile& opened, Failure& failure) {
  const ChangeUnderWay under_way = change();
  opened.reset();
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
  auto file = std::make_unique<ImageFile>(name.drive, std::string());
  file->writing = true;
  file->replacement = true;
  file->directory = std::move(directory);
  file->target = std::move(target);
  opened = std::move(file);
  return true;
}

bool ImageDrive::commit_replacement(DriveFile& any, Failure& failure) {
  const ChangeUnderWay under_way = change();
  ImageFile& file = own(any);
  failure = Failure::none;
  account_ = {};
  const std::string physical = os::join_path(file.directory, file.target);
  if (!file.replacement || !file.is_open() || file.failing || file.target.empty())
    failure = Failure::io_error;
  if (failure == Failure::none) {
    if (write_into_image(physical, file.data)) {
      held_.erase(dos::upper(physical));
      note_in_outcome(physical);
    } else {
      failure = image_failure(failure_of(image_->problem()));
    }
    changed(file.directory);
  }
  abandon_file(file);
  return failure == Failure::none;
}

bool ImageDrive::close_file(DriveFile& any) {
  const ChangeUnderWay under_way = change();
  ImageFile& file = own(any);
  bool ok = true;
  account_ = {};
  if (file.is_open() && file.writing && !file.image_file.empty()) {
    // The close is where the file goes into the image.
    std::string data = std::move(file.data);
    const std::string key = dos::upper(file.image_file);
    if (file.failing) {
      ok = false;
    } else if (entry_of(path_of(file.image_file)) == nullptr && users_.count(key) == 0) {
      // Created by this run: kept until something needs it in the image.
      ok = hold(file.image_file, std::move(data));
      changed(directory_of(file.image_file));
    } else {
      ok = write_into_image(file.image_file, data);
      if (!ok) image_failure(failure_of(image_->problem()));
      changed(directory_of(file.image_file));
      std::string directory;
      std::string name;
      os::split_path(file.image_file, directory, name);
      if (ok && dos::is_temporary_name(name)) made(file.image_file);
    }
    users_.erase(key);
  }
  // A replacement never committed is abandoned: nothing reached the image.
  if (file.replacement) ok = false;
  abandon_file(file);
  return ok;
}

void ImageDrive::abandon_file(DriveFile& any) {
  ImageFile& file = own(any);
  file.drop();
  file.replacement = false;
  file.target.clear();
  file.image_file.clear();
}

bool ImageDrive::delete_entry(const Resolved& name, Failure& failure) {
  const ChangeUnderWay under_way = change();
  const fat::Path path = path_of(name.entry);
  const fat::Entry* entry = entry_of(path);
  if (entry == nullptr && held(name.entry) != nullptr) {
    // Never in the image: nothing to run.
    held_.erase(dos::upper(name.entry));
    changed(directory_of(name.entry));
    release_temporary_name(name.entry);
    return true;
  }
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
    failure = image_failure(failure_of(image_->problem()));
    return false;
  }
  forget_made(name.entry);
  release_temporary_name(name.entry);
  return true;
}

bool ImageDrive::make_directory(const Resolved& name, Failure& failure) {
  const ChangeUnderWay under_way = change();
  if (name.device != dos::Device::none) {
    failure = Failure::access_denied;
    return false;
  }
  if (held(name.physical) != nullptr) {
    failure = Failure::access_denied;  // a file of that name is kept
    return false;
  }
  const bool ok = image_->make_directory(path_of(name.physical));
  changed(directory_of(name.physical));
  if (!ok) failure = image_failure(failure_of(image_->problem()));
  return ok;
}

bool ImageDrive::rename_entry(const Resolved& from, const Resolved& to, bool replace,
                              Failure& failure) {
  const ChangeUnderWay under_way = change();
  if (from.drive != to.drive) {
    failure = Failure::access_denied;
    return false;
  }
  const fat::Path source = path_of(from.entry);
  const fat::Path target = path_of(to.physical);
  const Held* kept_source = entry_of(source) == nullptr ? held(from.entry) : nullptr;
  const Held* kept_target = entry_of(target) == nullptr ? held(to.physical) : nullptr;
  if (entry_of(source) == nullptr && kept_source == nullptr) {
    failure = Failure::file_not_found;
    return false;
  }
  // A name taken, by a kept file or one in the image, is kept unless the
  // rename replaces it.
  if (!replace && ((kept_target != nullptr && kept_target != kept_source) ||
                   (kept_source != nullptr && entry_of(target) != nullptr))) {
    failure = Failure::access_denied;
    return false;
  }
  bool ok = false;
  if (kept_source != nullptr) {
    ok = rename_kept(from.entry, to.physical);
  } else {
    // A kept file that the rename replaces is dropped once the name is
    // the renamed file's.
    ok = image_->rename_file(source, target, replace && kept_target == nullptr);
    if (ok) held_.erase(dos::upper(to.physical));
  }
  changed(directory_of(from.entry));
  changed(directory_of(to.physical));
  if (!ok) {
    failure = image_failure(failure_of(image_->problem()));
    return false;
  }
  if (live(from.entry)) {
    release_temporary_name(from.entry);
    make_live(to.physical);
  }
  forget_made(from.entry);
  return true;
}

bool ImageDrive::rename_kept(const std::string& from, const std::string& to) {
  const std::string from_key = dos::upper(from);
  const std::string to_key = dos::upper(to);
  if (from_key == to_key) {
    held_[from_key].physical = to;  // only the letters' case
    return true;
  }
  const std::string data = held_[from_key].data;
  image_->reserve(held_bytes(from));
  const bool ok = image_->write_file(path_of(to), data);
  image_->reserve(0);
  if (ok) {
    held_.erase(from_key);
    held_.erase(to_key);
  }
  return ok;
}

void ImageDrive::remove_leftover_temporaries(const std::string& physical) {
  const ChangeUnderWay under_way = change();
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

Failure ImageDrive::temporary_free(const std::string& physical, bool& free) {
  std::string directory;
  std::string name;
  os::split_path(physical, directory, name);
  const fat::Path dir_path = path_of(directory);
  free = false;
  if (held(physical) != nullptr || image_->find(dir_path, name) != nullptr) return {};
  if (image_->list(dir_path) == nullptr) return Failure::path_not_found;
  free = true;
  return {};
}

}  // namespace

namespace dos {

std::unique_ptr<Drive> make_image_drive(DriveNumber number, std::shared_ptr<fat::Volume> image) {
  if (!image) return nullptr;
  return std::make_unique<ImageDrive>(number, std::move(image));
}

}  // namespace dos
