// FAT disk images as DOS drives: where the file system lies in an image file
// (fat_image.cpp), and the drive's files reached through the mtools programs
// (mtools.cpp). Names here are DOS names: code page 437 bytes, "NAME.EXT".
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dos/failure.h"
#include "platform/dos/temporary_names.h"
#include "platform/host/host.h"

namespace fat {

// What made a reading of an image fail: the kind every fault of a drive
// travels by (with the host's code where a native call failed, mapped where
// it returned), and one phrase that says what is wrong, for messages. No
// fault: kind none and no phrase.
struct Fault {
  dos::Failure failure;
  std::string detail;
  explicit operator bool() const { return static_cast<bool>(failure); }
};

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
// the file. A fault whose phrase says what is wrong otherwise (no FAT file
// system, a GPT disk, an unreadable extended partition chain, a truncated
// image, a missing partition): the image file's opening or reading failing
// (the host's failure), an image too short for what it declares
// (Failure::io_error), or bytes that hold no file system to use
// (Failure::invalid_drive).
Fault read_layout(const ImageSetting& setting, ImageLayout& layout);
// ---------------------------------------------------------------------------
// DOS names on a FAT drive

// A short name as FAT stores it: a base of 1-8 characters, optionally a dot
// and an extension of 1-3; letters, digits, bytes 128-255 and ! # $ % & ( ) -
// @ ^ _ ` { } ~. A name that does not fit is refused, never stored as a long
// name. Letters are compared and stored upper-case.
bool valid_short_name(std::string_view name);
// Whether the tools take two DOS names for one: letters compared without
// their case, those of code page 437 as Unicode folds them.
bool names_match(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// The drive

struct Entry {
  std::string name;  // as stored (code page 437): "NAME.EXT"
  bool directory = false;
  uint32_t size = 0;
  bool read_only = false;
  bool hidden = false;
  bool system = false;
  // Another entry's long name reads as this name, so the mtools programs
  // cannot tell which entry it names: it names neither. Such a name is
  // listed twice, as a directory drive lists two host names that fold to
  // one DOS name.
  bool ambiguous = false;
  uint32_t cluster = 0;  // the first cluster; 0 for none
  bool whole = true;     // the cluster chain holds the size
  uint32_t clusters = 0;  // a file's chain as read: its length in clusters
};

// Path components below the drive's root, DOS names.
using Path = std::vector<std::string>;

// The file system of an image read from its own bytes: the allocation table
// and every directory, with the checks that keep a write from spreading
// damage. The mtools programs make the changes; what the image holds is read
// here, so that only 8.3 names are ever seen and a file is never taken for
// more or less than its directory entry says.
//
// The active table is read once, a block of entries at a time, and only the
// blocks a chain needs are kept (up to a bound): memory follows the table
// the image really has, never a size its boot sector declares. After the
// run's own programs have changed some directories, update reads only those
// again, with the chains of their new entries.
class FatReader {
 public:
  // Reads the table and walks every directory from the root, from the
  // image file open as image (which outlives the reader's use of it). A
  // fault when the image cannot be read; damage() tells a file system that
  // can be read but must not be written.
  Fault scan(const os::Descriptor& image, const ImageLayout& layout);
  // After the run's own mtools programs changed the entries of these
  // directories (and nothing else): reads them again, the directories their
  // new entries lead to, and the table blocks of the chains on the way; the
  // free space follows from the chains that came and went. The boot sector
  // is read again too: another one means another file system, read whole.
  Fault update(const std::vector<Path>& changed);
  struct Directory {
    Path path;  // the short names of the way there
    std::vector<Entry> entries;
    uint32_t cluster = 0;   // its first cluster; 0 for a fixed root
    uint32_t clusters = 0;  // the length of its chain
    size_t stored = 0;      // entries as stored; the names listed twice follow
  };
  const std::vector<Directory>& directories() const { return directories_; }
  uint64_t free_bytes() const { return free_clusters_ * cluster_bytes_; }
  // One line on what is wrong (a chain that loops, leaves the file system,
  // meets a cluster marked free or bad, shares a cluster with another, or
  // cannot hold its file's size); empty for a sound file system.
  const std::string& damage() const { return damage_; }
  // Whether a copy of the allocation table that should mirror the active
  // one held other bytes in a block read so far.
  bool mirrors_differ() const { return mirrors_differ_; }
  // A file's bytes, following its chain; false when the chain cannot give
  // the size its entry says, or the image cannot be read.
  bool read(const Entry& file, std::string& data) const;

 private:
  struct Chains;
  struct Pending;
  // The steps of scan: the boot sector's numbers (where the active table
  // lies), one pass over the table (the free clusters), and every directory
  // from the root.
  Fault read_boot();
  Fault count_free();
  Fault read_tree(std::vector<Pending> pending, Chains& chains);
  // One directory of update read again; its entries' chains that came and
  // went change the free count.
  Fault reread(const Path& path, Chains& chains);
  // The value of cluster c's table entry; false when the table cannot be read.
  bool next_of(uint32_t c, uint32_t& value) const;
  // The table's block of entries index, read when it is not kept from this
  // generation; null when it cannot be read.
  struct TableBlock;
  const TableBlock* table_block(uint32_t index) const;
  // A chain followed from first, each cluster checked (inside the file
  // system, in use, not bad, held by no other chain, at most limit clusters
  // long when limit is given); false with damage set, or unreadable_ set.
  bool walk(uint32_t first, const Path& directory, const std::string* name, Chains& chains,
            std::vector<uint32_t>& chain, uint64_t limit = 0);
  dos::Failure read_chain(const std::vector<uint32_t>& chain, std::string& bytes) const;
  // The bytes of the directory at path (first cluster cluster; the fixed
  // root of FAT12 and FAT16 for the root), the length of its chain; readable
  // false when its chain is damage (then nothing more is written), a fault
  // when the image cannot be read.
  Fault read_directory(const Path& path, uint32_t cluster, Chains& chains, std::string& bytes,
                       uint32_t& clusters, bool& readable);
  // The fault of a table block that could not be read (unreadable_).
  Fault table_unread() const;
  // Whether a file's chain holds its size (whole); a chain that cannot is
  // damage, unless an earlier one is already said.
  void check_file(const Path& directory, Entry& e, Chains& chains);
  bool read_clusters(uint32_t first, uint64_t bytes, std::string& data) const;
  void note_damage(std::string what);
  const os::Descriptor* image_ = nullptr;  // the image file, once scanned
  uint64_t offset_ = 0;        // of the file system in the image
  std::array<uint8_t, 512> boot_{};  // the boot sector as the scan read it
  uint32_t sector_bytes_ = 512;
  uint32_t cluster_bytes_ = 0;
  uint64_t table_at_ = 0;      // the active table, bytes from the file system's start
  // The other copies of the table that mirror the active one, checked
  // block by block as the active table is read (up to MIRRORS_CHECKED of
  // table); whether any block of them held other bytes.
  std::vector<uint64_t> mirrors_at_;
  mutable bool mirrors_differ_ = false;
  uint64_t table_bytes_ = 0;   // of it that entries of clusters use
  uint64_t root_start_ = 0;    // FAT12/16: the fixed root directory
  uint32_t root_entries_ = 0;
  uint32_t root_cluster_ = 0;  // FAT32
  uint64_t data_start_ = 0;
  uint32_t max_cluster_ = 0;
  FatType type_ = FatType::fat12;
  struct TableBlock {
    uint32_t generation = 0;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> bytes;  // read over, never cleared first
  };
  mutable std::unordered_map<uint32_t, TableBlock> blocks_;
  mutable uint64_t kept_bytes_ = 0;
  mutable dos::Failure unreadable_;  // why a table block could not be read
  uint32_t generation_ = 0;          // blocks of an older one are read again
  std::vector<Directory> directories_;
  uint64_t free_clusters_ = 0;
  std::string damage_;
};

// The image file of one or more drives of the run: its descriptor, which
// holds the run's one lock on it, and the file as this run's last program
// left it.
struct LockedImage;

// The FAT volume of an image file: read from its bytes, changed through the
// mtools programs; one for each image drive of the run. Opening it locks the
// image file (flock) until the last drive on it is closed, refuses an image
// that another program holds open for writing or whose file system is
// damaged, and removes the temporaries that an earlier run left behind.
class Volume {
 public:
  // The drive, or (volume null) why the image cannot be used, in one
  // phrase. same_file: a drive of this run already open on the same image
  // file (a second partition of one disk), whose lock the new drive shares.
  struct Opened {
    std::unique_ptr<Volume> volume;
    std::string why;
  };
  static Opened open(const ImageSetting& setting, const Volume* same_file = nullptr);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  const ImageLayout& layout() const { return layout_; }
  const std::string& image_path() const { return path_; }
  // Whether the setting names this drive's image file (through any name).
  bool same_file(const ImageSetting& setting) const;
  // The image file cannot be written (its permission, or a read-only file
  // system): every change fails.
  bool read_only_image() const { return read_only_image_; }

  // The entries of a directory (without "." and ".."); null when it is not
  // a directory of the drive. The whole drive is read from the image's bytes
  // in one walk and kept; after this run's own program only the directories
  // it was given are read again, after another program's change all of it.
  const std::vector<Entry>* list(const Path& directory);
  // The entry that the name matches in directory, ignoring the case of ASCII
  // letters; null when none does.
  const Entry* find(const Path& directory, std::string_view name);
  // Bytes free on the drive.
  uint64_t free_bytes() const { return free_bytes_; }
  // Drops what was read: the next look reads the image again.
  void forget_listings();
  // Keeps what was read while the image file is as this run's last program
  // left it (the same file, modification and change times and size); when
  // another program has changed it, forgets all of it, and every later
  // change of this run is refused.
  void forget_if_changed();

  // FAT read-only attribute of an existing file or directory; false on
  // failure.
  bool attributes(const Path& file, bool& read_only);
  bool set_read_only(const Path& file, bool read_only);

  // The whole file, read from the image's bytes: false (problem short_read)
  // when its cluster chain cannot give the size its entry says, or (problem
  // changed) when another program has changed the image file since this run
  // looked at it or holds it open for writing.
  bool read_file(const Path& file, std::string& data);
  // Writes the whole file under a temporary name in its directory, checks
  // the temporary, then puts it in place of the old file in one rename; a
  // crash leaves the old file whole, or the new one beside a temporary that
  // the next run removes, and a failed rename leaves the old file or the
  // new one. A file that already holds exactly data is left as it is.
  // Refuses a read-only file, a directory, an ambiguous name and a name that
  // is not a short name; a new file's name is stored upper-case.
  bool write_file(const Path& file, std::string_view data);
  bool make_directory(const Path& directory);
  bool remove_file(const Path& file);
  // The new name must be free, unless replace is set (then a file of that
  // name that is not read-only is replaced in the same step).
  bool rename_file(const Path& from, const Path& to, bool replace = false);

  // Bytes a file of size bytes takes on the drive: whole clusters.
  uint64_t allocated(uint64_t size) const;
  // Bytes every write must leave free: those of the files the drive keeps
  // in memory until they go into the image.
  void reserve(uint64_t bytes) { reserved_ = bytes; }
  // The checks before every change: the image file as this run left it, no
  // other program writing it, its file system sound. False with problem set;
  // no program runs for them.
  bool may_write();

  // What made the last operation fail. changed: another program changed the
  // image file or holds it open for writing since this run looked at it;
  // damaged: its file system must not be written (see last_error).
  enum class Problem : uint8_t {
    none, not_found, read_only, bad_name, full, exists, io, ambiguous, short_read, changed, damaged
  };
  Problem problem() const { return problem_; }

  // Where the mtools programs this volume runs are counted from now on (the
  // counts of the drive it serves, dos::Drive::Counts), starting from the
  // runs made so far (those of its opening); null: in the volume again.
  void count_runs_in(int* runs) {
    const int so_far = *runs_;
    runs_ = runs != nullptr ? runs : &own_runs_;
    *runs_ = so_far;
  }
  // The last failure's reason in one phrase, for messages.
  const std::string& last_error() const { return last_error_; }

 private:
  Volume() = default;
  struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
  };
  // Runs an mtools program on this image; data, when given, is where
  // TOOL_DATA stands. After an ending signal only mdel starts, and a
  // mending run.
  bool run(const std::vector<std::string>& args, ToolResult& result,
           const std::string_view* data = nullptr, bool mending = false);
  std::string target(const Path& path) const;
  // Reads the image when what was read is gone; false (problem io) when it
  // cannot be read.
  bool read_image();
  // The directory as read; null when it is none. Valid until the next read.
  const FatReader::Directory* cached(const Path& directory);
  // The image file as this run left it, and no other program writing it;
  // false (problem changed) when another program changed it since.
  bool unchanged();
  const Entry* entry_of(const Path& file);
  bool remove_stale_temporaries();

  // The steps of write_file: the names, the temporary written and checked,
  // the rename into place.
  struct Write {
    Path directory;
    std::string name;       // the file's, as it will be stored
    std::string temporary;  // a free name beside it
    std::string_view data;
    bool replacing = false;  // a file of that name is there
    bool already = false;    // and holds data: nothing to write
    bool hidden = false;     // the attributes of the file replaced
    bool system = false;
    Path path(const std::string& leaf) const {
      Path p = directory;
      p.push_back(leaf);
      return p;
    }
  };
  // Whether the entry is a whole file that holds exactly data.
  bool holds(const Entry* entry, std::string_view data) const;
  // The names and the room; false with problem set when the file may not be
  // written, or with already set.
  bool plan_write(const Path& file, Write& write);
  // The temporary written and checked, and the final name still as planned;
  // false with problem set (and the temporary removed, unless another
  // program changed the image).
  bool write_temporary(const Write& write);
  // The temporary renamed into place and the result checked; a rename that
  // failed on the way is mended where it can be.
  bool put_in_place(const Write& write);
  void remove_temporary(const Write& write);

  // Whether the run's own program left the image file as only it changes
  // it: the same file, size and layout; false (problem changed) when
  // another program changed it across the run.
  bool still_own();
  // Whether every copy of the allocation table holds what the first holds
  // (where the file system keeps them mirrored).
  bool tables_agree() const;
  // Whether another program changed the image file since this run looked
  // (problem changed then).
  bool changed_across();

  std::string path_;
  ImageSetting setting_;
  ImageLayout layout_;
  std::shared_ptr<LockedImage> image_;
  os::Descriptor config_fd_;
  bool read_only_image_ = false;
  FatReader reader_;
  bool read_ = false;            // reader_'s directories hold what the image holds
  bool rescan_ = true;           // the next read is a whole one, not an update
  std::vector<Path> changed_;    // directories the run's own programs changed since
  mutable std::vector<Path> named_;  // paths named to the program about to run
  uint64_t free_bytes_ = 0;
  uint64_t reserved_ = 0;
  int own_runs_ = 0;
  int* runs_ = &own_runs_;
  dos::TemporaryNames temporary_names_{0};  // of unfinished writes, seeded at the opening
  std::string last_error_;
  Problem problem_ = Problem::none;
};

// Ends the mtools program an image drive is running, if any: called on the
// way out of a run ended by a signal, so that no program outlives the run.
// It is given a moment to finish its change of the image (a program killed
// in the middle of one could leave the file system damaged). Async-signal-safe.
void end_running_tool();

// Other processes that hold the image file open for writing: "pid (name)"
// for each, as /proc shows them.
std::vector<std::string> other_writers(const std::string& path);

}  // namespace fat
