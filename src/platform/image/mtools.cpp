// An image drive's files: read from the image's own bytes (fat_image.cpp),
// changed through the mtools programs (mcopy, mren, mdel, mmd, mattrib).
// Each runs as a program with an argument vector, never through a shell, on
// "-i IMAGE@@OFFSET", in a session of its own without a terminal and with no
// standard input, and with a clash option wherever a name could clash, so
// that none can ever ask a question; what it writes on its error output
// becomes the failure's message. Its environment is made here whole: it
// reads no configuration of the user's, and every setting it depends on
// (code page 437 names, no long names, no geometry checks, which images of
// odd sizes fail) is given after the system's configuration, so that it wins.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "platform/cp437.h"
#include "platform/host/host.h"
#include "platform/image/fat_image.h"
#include "platform/image/tool_host.h"

namespace fat {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool same_path(const Path& a, const Path& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), iequal);
}

std::string to_utf8(std::string_view dos) {
  std::string out;
  for (char c : dos) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 128) out += c;
    else append_utf8(out, cp437_to_unicode(b));
  }
  return out;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return line;
}

}  // namespace

// Bytes of the host's disk a change may take beyond its clusters: sectors of
// the tables and of a directory.
constexpr uint64_t HOST_MARGIN = 64 * 1024;

std::atomic<int> changes_under_way{0};
std::atomic<int> noted_signal{0};

ChangeUnderWay::ChangeUnderWay(std::function<void()> on_end) : on_end_(std::move(on_end)) {
  changes_under_way.fetch_add(1);
}

ChangeUnderWay::~ChangeUnderWay() {
  if (changes_under_way.fetch_sub(1) != 1 || noted_signal.load() == 0) return;
  // The clean-up is a change too: a signal meanwhile waits for it.
  changes_under_way.fetch_add(1);
  if (on_end_) on_end_();
  end_after_change();
}

int noted_ending() { return noted_signal.load(); }

Volume::Opened Volume::open(const ImageSetting& setting, const Volume* same_file) {
  Opened opened;
  std::unique_ptr<Volume> drive(new Volume);
  if (setting.path.find("@@") != std::string::npos) {
    opened.why = "its name holds \"@@\", which mtools reads as an offset; rename the image";
    return opened;
  }
  if (const Fault fault = read_layout(setting, drive->layout_)) {
    opened.why = fault.detail;
    return opened;
  }
  drive->path_ = setting.path;
  drive->setting_ = setting;
  drive->temporary_names_ = dos::TemporaryNames(static_cast<unsigned>(getpid()) ^ 0x5A5Au);

  if (same_file != nullptr && same_file->same_file(setting)) {
    // One lock for the image file: the drives of its partitions share it.
    drive->image_ = same_file->image_;
    drive->read_only_image_ = same_file->read_only_image_;
  } else {
    ImageLock lock = lock_image(setting.path);
    if (!lock.image) {
      opened.why = lock.why;
      return opened;
    }
    drive->image_ = std::move(lock.image);
    drive->read_only_image_ = lock.read_only;
  }
  if (!drive->read_image()) {
    opened.why = drive->last_error_;
    return opened;
  }
  std::string damage = drive->reader_.damage();
  if (damage.empty() && !drive->tables_agree()) damage = "the FATs differ";
  if (!damage.empty()) {
    opened.why = "its file system is damaged (" + damage +
                 "), so nothing is written to it; check it with fsck.fat -n";
    return opened;
  }
  drive->config_fd_.reset(data_file(TOOL_CONFIG));
  if (!drive->config_fd_) {
    opened.why = std::string("mtools cannot be set up (") + std::strerror(errno) + ")";
    return opened;
  }
  if (!drive->remove_stale_temporaries()) {
    opened.why = drive->last_error_;
    return opened;
  }
  opened.volume = std::move(drive);
  return opened;
}

Volume::~Volume() = default;

bool Volume::same_file(const ImageSetting& setting) const {
  return image_ && image_->is(setting.path);
}

bool Volume::run(const std::vector<std::string>& args, ToolResult& result,
                 const std::string_view* data, bool mending) {
  result = ToolResult{};
  // Once an ending signal is noted the change in progress is over: only the
  // run's clean-up (and the mending of a rename that failed half-way) goes on.
  if (noted_ending() != 0 && args.front() != "mdel" && !mending) {
    problem_ = Problem::io;
    last_error_ = "the run was ended by a signal";
    return false;
  }
  ++*runs_;
  std::vector<Path> named = std::move(named_);
  named_.clear();
  std::string image = path_;
  if (layout_.offset != 0) image += "@@" + std::to_string(layout_.offset);
  std::vector<std::string> argv_text{args.front(), "-i", image};
  argv_text.insert(argv_text.end(), args.begin() + 1, args.end());
  const LockedImage::Stamp before = image_->stamp();
  ToolOutput output = run_tool(argv_text, data, config_fd_);
  if (!output.started) {
    last_error_ = output.why;
    return false;
  }
  result.status = output.status;
  result.out = std::move(output.out);
  result.err = std::move(output.err);
  // What the program did is this run's own change, as far as the image
  // shows it; what it left in the directories it was given is read again.
  const LockedImage::Stamp after = image_->stamp();
  image_->last = after;
  image_->touched();
  for (Path& path : named) {
    if (!path.empty()) path.pop_back();
    changed_.push_back(std::move(path));
  }
  read_ = false;
  // An mtools program changes neither the file's size nor the layout.
  if (after.device != before.device || after.inode != before.inode || after.size != before.size)
    image_->last = before;
  if (!still_own()) return false;
  if (result.status != 0) {
    last_error_ = result.err.empty() ? args.front() + " failed (status " +
                                           std::to_string(result.status) + ")"
                                     : first_line(result.err);
    return false;
  }
  return true;
}

bool Volume::tables_agree() const { return !reader_.mirrors_differ(); }

bool Volume::changed_across() {
  if (!image_->changed) return false;
  problem_ = Problem::changed;
  last_error_ = "the image file changed meanwhile (another program wrote to it)";
  return true;
}

bool Volume::still_own() {
  ImageLayout now;
  const LockedImage::Stamp stamp = image_->stamp();
  if (stamp == image_->last && !read_layout(setting_, now) && now.offset == layout_.offset &&
      now.size == layout_.size && now.cluster_bytes == layout_.cluster_bytes && now.type == layout_.type &&
      now.partition == layout_.partition)
    return true;
  image_->changed = true;
  read_ = false;
  problem_ = Problem::changed;
  last_error_ = "the image file changed meanwhile (another program wrote to it)";
  return false;
}

std::string Volume::target(const Path& path) const {
  named_.push_back(path);
  std::string out = "::";
  for (const std::string& component : path) {
    out += '/';
    out += to_utf8(component);
  }
  if (path.empty()) out += "/";
  return out;
}

bool Volume::read_image() {
  if (read_) return true;
  const Fault fault = rescan_ ? reader_.scan(image_->fd, layout_) : reader_.update(changed_);
  changed_.clear();
  rescan_ = static_cast<bool>(fault);
  if (fault) {
    problem_ = Problem::io;
    last_error_ = fault.detail;
    return false;
  }
  // The reader's directories are the listings (a temporary of the
  // program's, an unfinished write's or a name the DOS side holds, is
  // listed as any file: the drive tells its own).
  free_bytes_ = reader_.free_bytes();
  read_ = true;
  return true;
}

const FatReader::Directory* Volume::cached(const Path& directory) {
  if (!read_image()) return nullptr;
  for (const FatReader::Directory& l : reader_.directories())
    if (same_path(l.path, directory)) return &l;
  return nullptr;
}

void Volume::forget_listings() { read_ = false; rescan_ = true; }

void Volume::forget_if_changed() {
  const LockedImage::Stamp now = image_->stamp();
  if (now == LockedImage::Stamp{} || !(now == image_->last)) {
    image_->changed = true;
    image_->last = now;
    read_ = false;
    rescan_ = true;
  }
}

bool Volume::may_write() {
  if (read_only_image_) {
    problem_ = Problem::read_only;
    last_error_ = "the image file is read-only";
    return false;
  }
  if (!unchanged()) return false;
  if (!read_image()) return false;
  // Copies of the table that no longer agree (a program of the run's that
  // wrote one of them) are damage too, as at the opening.
  if (const std::string damage = !reader_.damage().empty() ? reader_.damage()
                                 : tables_agree()         ? std::string()
                                                          : std::string("the FATs differ");
      !damage.empty()) {
    problem_ = Problem::damaged;
    last_error_ = "its file system is damaged (" + damage + "); check it with fsck.fat -n";
    return false;
  }
  problem_ = Problem::none;
  return true;
}

bool Volume::unchanged() {
  problem_ = Problem::changed;
  if (image_->changed || !(image_->stamp() == image_->last)) {
    image_->changed = true;
    read_ = false;
    rescan_ = true;
    last_error_ = "the image file changed meanwhile (another program wrote to it)";
    return false;
  }
  const std::vector<std::string> writers =
      image_->touched() ? other_writers(path_) : std::vector<std::string>{};
  if (!writers.empty()) {
    image_->changed = true;
    last_error_ = "the image file changed meanwhile: it is open for writing in another program "
                  "(process " + writers.front() + ")";
    return false;
  }
  problem_ = Problem::none;
  return true;
}

uint64_t Volume::allocated(uint64_t size) const {
  const uint64_t cluster = std::max<uint32_t>(layout_.cluster_bytes, 1);
  return (size + cluster - 1) / cluster * cluster;
}

const std::vector<Entry>* Volume::list(const Path& directory) {
  if (const FatReader::Directory* l = cached(directory)) return &l->entries;
  return nullptr;
}

const Entry* Volume::find(const Path& directory, std::string_view name) {
  const std::vector<Entry>* entries = list(directory);
  if (entries == nullptr) return nullptr;
  for (const Entry& e : *entries)
    if (iequal(e.name, name)) return &e;
  return nullptr;
}

namespace {

// The entry a program stored under name: the tools may store its letters
// in another case than given.
const Entry* stored_entry(const std::vector<Entry>* entries, std::string_view name) {
  if (entries == nullptr) return nullptr;
  for (const Entry& e : *entries)
    if (names_match(e.name, name)) return &e;
  return nullptr;
}

}  // namespace

// The entry a path names, with problem set when there is none to use.
const Entry* Volume::entry_of(const Path& file) {
  problem_ = Problem::not_found;
  if (file.empty()) return nullptr;
  // Every directory on the way names one entry too: the tools follow a
  // path by the same matching.
  for (size_t i = 0; i + 1 < file.size(); ++i) {
    const Entry* step = find(Path(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(i)), file[i]);
    if (step == nullptr || !step->directory) return nullptr;
    if (step->ambiguous) {
      problem_ = Problem::ambiguous;
      last_error_ = "two entries of the image answer to the name " + file[i];
      return nullptr;
    }
  }
  const Entry* entry = find(Path(file.begin(), file.end() - 1), file.back());
  if (entry != nullptr && entry->ambiguous) {
    problem_ = Problem::ambiguous;
    last_error_ = "two entries of the image answer to the name " + file.back();
    return nullptr;
  }
  return entry;
}

bool Volume::attributes(const Path& file, bool& read_only) {
  const Entry* entry = entry_of(file);
  if (entry == nullptr) return false;
  read_only = entry->read_only;
  return true;
}

bool Volume::set_read_only(const Path& file, bool read_only) {
  const ChangeUnderWay change;
  last_error_.clear();
  if (!may_write()) return false;
  const Entry* entry = entry_of(file);
  if (entry == nullptr) return false;
  ToolResult r;
  problem_ = Problem::io;
  if (!run({"mattrib", read_only ? "+r" : "-r", target(file)}, r)) return false;
  const Entry* now = entry_of(file);
  if (now == nullptr || now->read_only != read_only) return false;
  problem_ = Problem::none;
  return true;
}

bool Volume::read_file(const Path& file, std::string& data) {
  data.clear();
  last_error_.clear();
  // What another program is changing is no file to go by.
  if (!unchanged()) return false;
  const Entry* entry = entry_of(file);
  if (entry == nullptr) return false;
  if (entry->directory) return false;
  if (!entry->whole || !reader_.read(*entry, data)) {
    data.clear();
    problem_ = Problem::short_read;
    last_error_ = "the image holds less of the file than its size says";
    return false;
  }
  problem_ = Problem::none;
  return true;
}

bool Volume::holds(const Entry* entry, std::string_view data) const {
  std::string now;
  return entry != nullptr && !entry->directory && entry->size == data.size() && entry->whole &&
         reader_.read(*entry, now) && now == data;
}

bool Volume::plan_write(const Path& file, Write& write) {
  problem_ = Problem::not_found;
  if (file.empty()) return false;
  write.directory.assign(file.begin(), file.end() - 1);
  if (!may_write()) return false;
  problem_ = Problem::not_found;
  if (list(write.directory) == nullptr) return false;
  write.name = file.back();
  write.replacing = false;
  if (const Entry* existing = entry_of(file)) {
    problem_ = Problem::read_only;
    if (existing->directory) {
      last_error_ = existing->name + " is a directory";
      return false;
    }
    if (existing->read_only) {
      last_error_ = "the file is read-only";
      return false;
    }
    write.name = existing->name;  // keeps its stored form
    write.replacing = true;
    write.hidden = existing->hidden;
    write.system = existing->system;
    // A file that holds the bytes already is not written again.
    if (holds(existing, write.data)) {
      problem_ = Problem::none;
      write.already = true;
      return false;
    }
  } else {
    if (problem_ == Problem::ambiguous) return false;
    if (!valid_short_name(write.name)) {
      problem_ = Problem::bad_name;
      last_error_ = "the name is no DOS short name";
      return false;
    }
    for (char& c : write.name) c = upper(c);
  }
  // Room for the whole new file beside the old one (and the files kept in
  // memory); mtools fills the disk without noticing when it cannot know the
  // size in advance.
  if (allocated(write.data.size()) + reserved_ > free_bytes_) {
    problem_ = Problem::full;
    last_error_ = "the disk image is full";
    return false;
  }
  // Nor may the host's disk fill up half-way: a program that meets a full
  // disk leaves clusters allocated to nothing.
  if (!image_->room_on_host(allocated(write.data.size()) + HOST_MARGIN)) {
    problem_ = Problem::full;
    last_error_ = "the disk that holds the image file is full";
    return false;
  }
  do {
    write.temporary = temporary_names_.next();
  } while (find(write.directory, write.temporary) != nullptr);
  return true;
}

void Volume::remove_temporary(const Write& write) {
  // An image another program changed is not written at all: the next run
  // removes the temporary.
  if (image_->changed) return;
  const std::string reason = last_error_;
  const Problem problem = problem_;
  ToolResult r;
  if (find(write.directory, write.temporary) != nullptr)
    run({"mdel", target(write.path(write.temporary))}, r);
  last_error_ = reason;
  problem_ = problem;
}

bool Volume::write_temporary(const Write& write) {
  problem_ = Problem::io;
  ToolResult r;
  const bool copied = run({"mcopy", "-D", "sS", std::string(TOOL_DATA),
                           target(write.path(write.temporary))},
                          r, &write.data);
  if (changed_across()) return false;
  // The check: the temporary is there, whole, as the image's bytes show it.
  if (!holds(find(write.directory, write.temporary), write.data)) {
    if (copied) {
      problem_ = Problem::full;
      last_error_ = "the file was not written whole (the disk image is full?)";
    }
    remove_temporary(write);
    return false;
  }
  // The final name once more, as the image holds it now: a twin made
  // meanwhile stops the write.
  const Entry* target_now = entry_of(write.path(write.name));
  if ((target_now == nullptr && problem_ == Problem::ambiguous) ||
      (target_now != nullptr && (target_now->directory || target_now->read_only)) ||
      (target_now != nullptr) != write.replacing || !may_write()) {
    if (problem_ == Problem::none || problem_ == Problem::not_found) problem_ = Problem::io;
    // An image another program changed is not written at all: the next run
    // removes the temporary.
    if (problem_ != Problem::changed) remove_temporary(write);
    return false;
  }
  // The replaced file's hidden and system attributes go to its replacement.
  if (write.hidden || write.system) {
    std::vector<std::string> args{"mattrib"};
    if (write.hidden) args.emplace_back("+h");
    if (write.system) args.emplace_back("+s");
    args.push_back(target(write.path(write.temporary)));
    problem_ = Problem::io;
    run(args, r);
    if (changed_across()) return false;
    const Entry* temporary = find(write.directory, write.temporary);
    if (temporary == nullptr || temporary->hidden != write.hidden || temporary->system != write.system) {
      if (last_error_.empty()) last_error_ = "the file's attributes could not be kept";
      remove_temporary(write);
      return false;
    }
  }
  return true;
}

bool Volume::put_in_place(const Write& write) {
  if (noted_ending() != 0) {
    // The run ends: the new file is not put in place.
    remove_temporary(write);
    problem_ = Problem::io;
    last_error_ = "the run was ended by a signal";
    return false;
  }
  // Whether the new file stands under its name, and the temporary is gone.
  auto in_place = [&] {
    return holds(stored_entry(list(write.directory), write.name), write.data) &&
           find(write.directory, write.temporary) == nullptr;
  };
  // One rename puts the new file in place of the old one ("-D oO" lets it
  // replace the old entry instead of asking; a new name clashes with nothing).
  ToolResult r;
  const bool renamed = run({"mren", "-D", write.replacing ? "oO" : "sS",
                            target(write.path(write.temporary)), target(write.path(write.name))},
                           r);
  if (changed_across()) return false;
  if (in_place()) {
    // Read back whole: the image as the rename left it.
    if (!still_own()) return false;
    problem_ = Problem::none;
    return true;
  }
  const std::string reason = renamed ? std::string("the file could not be put in place") : last_error_;
  // A rename that failed on the way: the old file is kept, or, when it is
  // gone, the new one takes its name.
  const bool temporary_left = find(write.directory, write.temporary) != nullptr;
  if (temporary_left && entry_of(write.path(write.name)) == nullptr && problem_ == Problem::not_found) {
    run({"mren", "-D", "sS", target(write.path(write.temporary)), target(write.path(write.name))}, r,
        nullptr, true);
    if (changed_across()) return false;
    if (in_place()) {
      problem_ = Problem::none;
      return true;
    }
  } else if (temporary_left && entry_of(write.path(write.name)) != nullptr) {
    remove_temporary(write);
  }
  problem_ = Problem::io;
  last_error_ = reason;
  return false;
}

bool Volume::write_file(const Path& file, std::string_view data) {
  const ChangeUnderWay change;
  last_error_.clear();
  Write write;
  write.data = data;
  if (!plan_write(file, write)) return write.already;
  return write_temporary(write) && put_in_place(write);
}

bool Volume::make_directory(const Path& directory) {
  const ChangeUnderWay change;
  last_error_.clear();
  problem_ = Problem::read_only;
  if (directory.empty() || !may_write()) return false;
  const Path parent(directory.begin(), directory.end() - 1);
  problem_ = Problem::full;
  if (!image_->room_on_host(layout_.cluster_bytes + HOST_MARGIN)) {
    last_error_ = "the disk that holds the image file is full";
    return false;
  }
  problem_ = Problem::not_found;
  if (list(parent) == nullptr) return false;
  if (entry_of(directory) != nullptr) {
    problem_ = Problem::exists;
    return false;
  }
  if (problem_ == Problem::ambiguous) return false;
  problem_ = Problem::bad_name;
  if (!valid_short_name(directory.back())) return false;
  Path made = parent;
  std::string name = directory.back();
  for (char& c : name) c = upper(c);
  made.push_back(name);
  ToolResult r;
  problem_ = Problem::io;
  run({"mmd", "-D", "sS", target(made)}, r);
  if (changed_across()) return false;
  const Entry* entry = stored_entry(list(parent), name);
  if (entry == nullptr || !entry->directory) {
    problem_ = Problem::io;
    return false;
  }
  problem_ = Problem::none;
  return true;
}

bool Volume::remove_file(const Path& file) {
  const ChangeUnderWay change;
  last_error_.clear();
  problem_ = Problem::read_only;
  if (file.empty() || !may_write()) return false;
  const Entry* entry = entry_of(file);
  if (entry == nullptr) return false;
  problem_ = Problem::read_only;
  if (entry->directory || entry->read_only) return false;
  const Path name_path(file.begin(), file.end() - 1);
  Path stored = name_path;
  stored.push_back(entry->name);
  ToolResult r;
  problem_ = Problem::io;
  run({"mdel", target(stored)}, r);
  if (changed_across()) return false;
  if (find(name_path, stored.back()) != nullptr) return false;
  problem_ = Problem::none;
  return true;
}

bool Volume::rename_file(const Path& from, const Path& to, bool replace) {
  const ChangeUnderWay change;
  last_error_.clear();
  problem_ = Problem::read_only;
  if (from.empty() || to.empty() || !may_write()) return false;
  const Path from_dir(from.begin(), from.end() - 1);
  const Path to_dir(to.begin(), to.end() - 1);
  const Entry* entry = entry_of(from);
  if (entry == nullptr) return false;
  problem_ = Problem::not_found;
  if (list(to_dir) == nullptr) return false;
  const Entry moved = *entry;
  problem_ = Problem::read_only;
  if (!moved.directory && moved.read_only) return false;
  std::string name = to.back();
  if (const Entry* existing = entry_of(to)) {
    problem_ = Problem::exists;
    if (!replace || existing->directory) return false;
    name = existing->name;
    problem_ = Problem::read_only;
    if (existing->read_only) return false;
  } else {
    if (problem_ == Problem::ambiguous) return false;
    problem_ = Problem::bad_name;
    if (!valid_short_name(name)) return false;
    for (char& c : name) c = upper(c);
    replace = false;
  }
  Path source = from_dir;
  source.push_back(moved.name);
  Path target_path = to_dir;
  target_path.push_back(name);
  ToolResult r;
  problem_ = Problem::io;
  run({"mren", "-D", replace ? "oO" : "sS", target(source), target(target_path)}, r);
  if (changed_across()) return false;
  const Entry* now = stored_entry(list(to_dir), name);
  const bool gone = same_path(from_dir, to_dir) && iequal(moved.name, name)
                        ? true
                        : find(from_dir, moved.name) == nullptr;
  if (now == nullptr || now->directory != moved.directory || now->size != moved.size || !gone)
    return false;
  problem_ = Problem::none;
  return true;
}

bool Volume::remove_stale_temporaries() {
  const ChangeUnderWay change;
  if (!read_image()) return false;
  std::vector<std::string> stale{"mdel"};
  // At the opening no temporary is this run's own: all are an earlier run's.
  for (const FatReader::Directory& l : reader_.directories())
    for (const Entry& e : l.entries) {
      if (e.directory || e.ambiguous || !dos::is_temporary_name(e.name)) continue;
      Path path = l.path;
      path.push_back(e.name);
      stale.push_back(target(path));
    }
  if (stale.size() == 1 || read_only_image_) return true;
  if (!may_write()) return false;
  ToolResult r;
  if (!run(stale, r)) {
    last_error_ = "the temporary files of an earlier run cannot be removed (" + last_error_ + ")";
    return false;
  }
  return true;
}

}  // namespace fat
