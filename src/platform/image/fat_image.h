// FAT disk images as DOS drives: where the file system lies in an image file
// (fat_image.cpp), and the drive's files reached through the mtools programs
// (mtools.cpp). Names here are DOS names: code page 437 bytes, "NAME.EXT".
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/temporary_names.h"

namespace fat {

// ---------------------------------------------------------------------------
// The image file

enum class FatType : uint8_t { fat12, fat16, fat32 };

// A drive setting that names an image: "IMAGE", or "IMAGE@N" for partition N
// of a partitioned disk (1-4 the primary partitions, 5 on the logical ones of
// the extended partition, in chain order).
struct ImageSetting {
  std::string path;
  uint16_t partition = 0;  // 0: the first FAT partition, or the whole image without a table
};

// Splits "IMAGE@N" when IMAGE is a file and the whole value is not.
ImageSetting parse_image_setting(std::string_view value);
// Whether the setting names an existing regular file (after the split).
bool names_image_file(const ImageSetting& setting);

struct ImageLayout {
  uint64_t offset = 0;           // bytes from the image's start to the FAT boot sector
  uint64_t size = 0;             // bytes of the file system
  uint32_t cluster_bytes = 0;
  FatType type = FatType::fat12;
  uint16_t partition = 0;        // 0: no partition table
};

// Examines the image: a FAT boot sector at its start (a floppy, no partition
// table), or an MBR whose first FAT partition (types 01, 04, 06, 0B, 0C, 0E),
// or the one the setting picks, holds a FAT file system that lies wholly in
// the file. False with error set to one phrase saying what is wrong (no FAT
// file system, a GPT disk, an unreadable extended partition chain, a
// truncated image, a missing partition).
bool read_layout(const ImageSetting& setting, ImageLayout& layout, std::string& error);
// ---------------------------------------------------------------------------
// DOS names on a FAT drive

// A short name as FAT stores it: a base of 1-8 characters, optionally a dot
// and an extension of 1-3; letters, digits, bytes 128-255 and ! # $ % & ( ) -
// @ ^ _ ` { } ~. A name that does not fit is refused, never stored as a long
// name. Letters are compared and stored upper-case.
bool valid_short_name(std::string_view name);

// ---------------------------------------------------------------------------
// The drive

struct Entry {
  std::string name;  // as stored (code page 437): "NAME.EXT"
  bool directory = false;
  uint32_t size = 0;
};

// Path components below the drive's root, DOS names.
using Path = std::vector<std::string>;

// The FAT volume of an image file, reached through the mtools programs: one
// for each image drive of the run. Opening it locks the image file (flock) until
// the drive is closed, refuses an image that another program holds open for
// writing, and removes the temporaries that an earlier run left behind.
class Volume {
 public:
  static std::unique_ptr<Volume> open(const ImageSetting& setting, std::string& error);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  const ImageLayout& layout() const { return layout_; }
  const std::string& image_path() const { return path_; }
  // The image file cannot be written (its permission, or a read-only file
  // system): every change fails.
  bool read_only_image() const { return read_only_image_; }

  // The entries of a directory (without "." and ".."); false when it is not
  // a directory of the drive. Listings are kept for the run and brought up to
  // date by this drive's own changes; the drive's opening lists the whole
  // drive in one run.
  const std::vector<Entry>* list(const Path& directory);
  // The entry that the name matches in directory, ignoring the case of ASCII
  // letters; null when none does.
  const Entry* find(const Path& directory, std::string_view name);
  // Bytes free on the drive, as of the directory's last listing.
  uint64_t free_bytes() const { return free_bytes_; }
  // Drops every listing and the kept file: the next look lists again.
  void forget_listings();
  // Keeps what was listed and read while the image file is as this drive's
  // last program left it (the same file, modification and change times and
  // size); when another program has changed it, forgets all of it.
  void forget_if_changed();

  // FAT read-only attribute of an existing file or directory; false on
  // failure. The opening reads the whole drive's attributes in one call, and
  // a directory listed later has its own read in one call; they are kept
  // with the listings.
  bool attributes(const Path& file, bool& read_only);
  bool set_read_only(const Path& file, bool read_only);

  // The whole file in one call. The last file read (up to kKeptFileBytes) is
  // kept until it is changed, so that reading it again costs no run; a file
  // this drive wrote is always read from the image, never from memory.
  bool read_file(const Path& file, std::string& data);
  static constexpr size_t kKeptFileBytes = 4u << 20;
  // Writes the whole file under a temporary name in its directory, checks
  // the temporary's size, then puts it in place of the old file in one
  // rename; a crash leaves the old file whole, or the new one beside a
  // temporary that the next run removes. Refuses a read-only file, a
  // directory and a name that is not a short name; a new file's name is
  // stored upper-case.
  bool write_file(const Path& file, std::string_view data);
  bool make_directory(const Path& directory);
  bool remove_file(const Path& file);
  // The new name must be free, unless replace is set (then a file of that
  // name that is not read-only is replaced in the same step).
  bool rename_file(const Path& from, const Path& to, bool replace = false);

  // Bytes a file of size bytes takes on the drive: whole clusters.
  uint64_t allocated(uint64_t size) const;

  // What made the last change fail.
  enum class Problem : uint8_t { none, not_found, read_only, bad_name, full, exists, io };
  Problem problem() const { return problem_; }

  // mtools programs run by this drive since it was opened.
  int tool_calls() const { return tool_calls_; }
  // The last failing program's first line of error output, for messages.
  const std::string& last_error() const { return last_error_; }

 private:
  Volume() = default;
  struct Listing {
    Path directory;
    std::vector<Entry> entries;
    std::vector<std::string> temporaries;  // of unfinished writes: no files of DOS's
    bool attributes_read = false;
    std::vector<std::pair<std::string, bool>> read_only;  // name, read-only attribute
  };
  struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
  };
  // Runs an mtools program on this image; data, when given, is readable by
  // the program at /proc/self/fd/3.
  bool run(const std::vector<std::string>& args, ToolResult& result,
           const std::string_view* data = nullptr);
  std::string target(const Path& path) const;
  Listing* cached(const Path& directory);
  void forget(const Path& directory);
  // Forgets the listings of directory and of every directory below it, and
  // the kept file if it lies there.
  void forget_below(const Path& directory);
  void forget_kept_file(const Path& path);
  // Brings a kept listing up to date after a change of this drive's own:
  // the entry of name added or replaced (entry given), or removed (null).
  void update_entry(const Path& directory, const std::string& name, const Entry* entry,
                    bool read_only = false);
  bool remove_stale_temporaries();
  struct Stamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const;

  std::string path_;
  ImageLayout layout_;
  int lock_fd_ = -1;
  int config_fd_ = -1;
  bool read_only_image_ = false;
  std::list<Listing> listings_;  // a list: entries handed out stay where they are
  uint64_t free_bytes_ = 0;
  Stamp last_stamp_;  // the image file as the last program run left it
  bool kept_file_valid_ = false;
  Path kept_file_path_;
  std::string kept_file_;
  int tool_calls_ = 0;
  dos::TemporaryNames temporary_names_{0};  // of unfinished writes, seeded at the opening
  std::string last_error_;
  Problem problem_ = Problem::none;
};

// Other processes that hold the image file open for writing: "pid (name)"
// for each, as /proc shows them.
std::vector<std::string> other_writers(const std::string& path);

// A file in memory holding data, read from its start: how whole files pass
// to and from the mtools programs and how an image drive's open file is
// held. -1 when it cannot be made.
int memory_file(std::string_view data);

}  // namespace fat
