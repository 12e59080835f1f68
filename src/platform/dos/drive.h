// A DOS drive: one interface for every kind of drive, what the DOS side
// (names, streams, the command processor) calls for each file operation on a
// name already resolved. A directory drive is a host directory held open
// (drive_files.cpp); an image drive is a FAT disk image reached through
// mtools (image/image_files.cpp). Each kind owns its root and its listing
// cache and hands out open files of its own kind (DriveFile); the base owns
// what every kind shares: the program's temporary names, the files a run
// made, and the tails of a commit and a close. Every fault comes back as a
// Failure. The DOS side never asks which kind it holds, apart from
// make_drive, which makes a drive from its description.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/failure.h"
#include "platform/dos/temporary_names.h"
#include "platform/host/host.h"
#include "platform/platform.h"

namespace fat {
class Volume;
}

namespace dos {

// A drive's number, 0 for A: to 25 for Z:; it names its own letter.
class DriveNumber {
 public:
  static constexpr uint16_t COUNT = 26;
  constexpr DriveNumber() = default;
  constexpr explicit DriveNumber(uint16_t index) : index_(index) {}
  // The drive of a letter, either case; an invalid number for anything else
  // (as is a number made without one: a file of no drive).
  static constexpr DriveNumber of_letter(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    return DriveNumber(letter >= 'A' && letter <= 'Z' ? static_cast<uint16_t>(letter - 'A') : COUNT);
  }
  constexpr uint16_t index() const { return index_; }
  constexpr bool valid() const { return index_ < COUNT; }
  // "C", and "C:" as DOS writes a drive before a path.
  constexpr char letter() const { return static_cast<char>('A' + index_ % COUNT); }
  std::string prefix() const { return std::string(1, letter()) + ":"; }
  constexpr bool operator==(const DriveNumber&) const = default;

 private:
  uint16_t index_ = COUNT;
};

inline constexpr DriveNumber DRIVE_C{2};

// The DOS devices. Their names, with or without an extension, name the
// device in every directory and are never files or directories on the host.
enum class Device : uint8_t { none, nul, con, prn, aux, com, lpt, clock };

// A DOS name resolved below a drive's root.
struct Resolved {
  DriveNumber drive;
  // Host names of the components as the name reached them, from the drive
  // root (existing entries keep their case; a new last component is
  // upper-cased). This is the name DOS shows.
  std::vector<std::string> components;
  // Where the entry really is below the root, with every symbolic link on the
  // way followed: "" for the root, else "DIR/NAME". The file routines open
  // this path and refuse any link in it, so a link swapped in after
  // resolution makes them fail instead of leading elsewhere.
  std::string physical;
  // The entry the last component names in its directory: the same as
  // physical, except for a symbolic link, where it is the link itself.
  // Deleting and renaming a name act on this entry; writing acts on physical.
  std::string entry;
  // physical for each component in turn (a current directory keeps them).
  std::vector<std::string> step_physical;
  std::string host_path;  // the host file, for messages and tests only ("" on an image)
  bool exists = false;    // the last component names an existing entry
  bool is_directory = false;
  bool is_file = false;  // an existing regular file
  Device device = Device::none;
  Failure failure = Failure::none;
};

// What a directory listing and a status report give of an entry.
enum class EntryKind : uint8_t { missing, file, directory, link, other };
struct EntryStatus {
  EntryKind kind = EntryKind::missing;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t change_ns = 0;  // the inode's last change (a directory's changes with every entry)
  int64_t modify_ns = 0;
  mode_t mode = 0;
  uint64_t links = 0;
};

enum class WriteOpen : uint8_t {
  existing,  // read and write an existing file in place
  truncate,  // create, or empty an existing file
  append,    // create, or append to an existing file
};

// Where a file's position moves from.
enum class SeekFrom : uint8_t { start, here, end };

// An open file of a drive: an object of the drive's kind, handed out by the
// drive that opened it and ended through it (Drive::close_file,
// Drive::commit_replacement). Its bytes move by its own read, write and
// seek; every fault comes back as a Failure. The fields here are what every
// kind's files share; a kind keeps whatever else it needs in its own class.
class DriveFile {
 public:
  explicit DriveFile(DriveNumber drive) : drive(drive) {}
  virtual ~DriveFile() = default;
  DriveFile(const DriveFile&) = delete;
  DriveFile& operator=(const DriveFile&) = delete;

  // One read of up to count bytes: got is 0 at the end of the file.
  virtual Failure read(void* buffer, size_t count, size_t& got) = 0;
  // One write of up to count bytes: put may be fewer (never 0 on success).
  virtual Failure write(const void* buffer, size_t count, size_t& put) = 0;
  // Moves the position by offset from the start, from where it stands or
  // from the end.
  virtual Failure seek(int64_t offset, SeekFrom from) = 0;
  // Moves up to count bytes of this file from its position to out's, in the
  // kernel; moved is 0 at the end. Failure::unsupported where it cannot
  // (then the caller moves them through a buffer); Failure::io_error is
  // this file's read failing, Failure::disk_full out's write.
  virtual Failure copy_to(DriveFile& out, size_t count, size_t& moved) {
    (void)out;
    (void)count;
    moved = 0;
    return Failure::unsupported;
  }
  // Hands what was written to the disk.
  virtual Failure flush() { return {}; }
  // Ends the file: a close that fails is a write that did not reach the disk.
  // Closing twice is closing once.
  virtual Failure close() = 0;
  // Whether it is open (not closed yet).
  virtual bool is_open() const = 0;

  DriveNumber drive;
  bool writing = false;      // opened for writing: a failing close loses data
  bool replacement = false;  // begun by begin_replacement, not yet committed
  // Of a replacement: the directory holding both names, the program's
  // temporary file being written ("" where the content lies in memory) and
  // the name it will replace.
  std::string directory;
  std::string temporary;
  std::string target;
  uint64_t written = 0;  // of a replacement: the bytes written so far
};

using OpenFile = std::unique_ptr<DriveFile>;

// A file held as a host descriptor: its bytes move by the host's read,
// write and seek, each fault mapped to a Failure as the call returns.
class DescriptorFile : public DriveFile {
 public:
  DescriptorFile(DriveNumber drive, os::Descriptor fd) : DriveFile(drive), fd(std::move(fd)) {}
  Failure read(void* buffer, size_t count, size_t& got) override;
  Failure write(const void* buffer, size_t count, size_t& put) override;
  Failure seek(int64_t offset, SeekFrom from) override;
  Failure copy_to(DriveFile& out, size_t count, size_t& moved) override;
  Failure flush() override;
  Failure close() override;
  bool is_open() const override { return static_cast<bool>(fd); }

  os::Descriptor fd;
};

// What a DOS name (upper case, trimmed) names in a directory: no entry, one
// host entry, two or more host names that fold to it (it names neither), or
// the directory could not be read.
enum class NameMatch : uint8_t { none, found, ambiguous, failed };

// The interface of a drive, and what every kind shares: the program's
// temporary names (picked by one loop, with the check the kind gives), the
// names handed out and the files made by this run, their removal at the end
// of the run, and the tail of a replacement's commit and of a close. Physical
// paths are below the drive's root, "/" separated, as Resolved gives them.
class Drive {
 public:
  explicit Drive(DriveNumber number);
  virtual ~Drive() = default;
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  DriveNumber number() const { return number_; }

  // An outermost DOS operation begins: counted (a listing that cannot be
  // trusted across operations serves the one that read it), then
  // begin_operation.
  void operation_begins() {
    ++operation_;
    begin_operation();
  }
  // An outermost DOS operation begins: an image drive forgets what it kept
  // when another program has changed the image since.
  virtual void begin_operation() {}

  // --- Entries ---
  // The status of an entry, without following a last link; missing is an
  // answer (true), a failure to look is not.
  virtual bool stat_entry(const std::string& physical, EntryStatus& status) = 0;
  // The host name that a DOS name (upper case, trimmed) names in the
  // directory at physical, whose status dir the caller has just taken; each
  // kind answers from what it keeps of its directories (a directory drive
  // from an index of their names, an image drive from its listings).
  virtual NameMatch find_name(const std::string& physical, const EntryStatus& dir, std::string_view dos_name,
                              std::string& host_name) = 0;
  // The names of a directory ("." and ".." left out), the directory's own
  // status as it was when the listing began, and whether its times can be
  // trusted to show every change (a local file system).
  virtual bool list_directory(const std::string& physical, std::vector<std::string>& names,
                              EntryStatus& status, bool& local_filesystem) = 0;
  // The target of a symbolic link (no drive but a directory has links).
  virtual bool read_link(const std::string& physical, std::string& target) = 0;
  // An absolute link target made relative to the drive's root, when it names
  // a place on the drive.
  virtual bool strip_root(std::string_view& absolute) const = 0;
  // The host directory of physical, "" on a drive with none (an image).
  virtual std::string host_path(const std::string& physical) const = 0;
  // Where a resolved name lies, as the program's last line names it: its
  // host path on a directory drive; on an image, the DOS name and the image.
  virtual std::string location(const Resolved& name) const { return name.host_path; }
  // A descriptor on the host directory of physical, for a host program's
  // working directory; empty on a drive with none.
  virtual os::Descriptor open_host_directory(const std::string& physical) = 0;
  // Bytes free on the drive.
  virtual uint64_t free_bytes() = 0;

  // --- Files ---
  // Opens an existing regular file for reading. Opening never blocks (a
  // FIFO is opened without waiting for a writer) and anything but a regular
  // file is refused with Failure::not_a_file.
  virtual bool open_for_reading(const Resolved& name, OpenFile& file, Failure& failure) = 0;
  // Opens a file for writing in place. A read-only file, a file with more
  // than one hard link (its other names may lie outside the drive) and
  // anything but a regular file are refused.
  virtual bool open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file,
                                Failure& failure) = 0;
  // Starts replacing a file: a new file of the program's own, written through
  // file, that commit_replacement puts in the name's place. The name is
  // untouched until then. A read-only destination is refused.
  virtual bool begin_replacement(const Resolved& name, OpenFile& file, Failure& failure) = 0;
  // Flushes the new file to the disk, gives it the owner, group and mode of
  // the file it replaces (a new file the default mode) and puts it in the
  // name's place (put_in_place), then closes it. False, with the destination
  // as it was and the new file gone, when any of that fails.
  virtual bool commit_replacement(DriveFile& file, Failure& failure);
  // Closes the file; an uncommitted replacement is abandoned (its new file
  // removed, the destination untouched). False when the close failed.
  virtual bool close_file(DriveFile& file);
  // Closes the file as a failed close would: nothing written at the close
  // reaches the drive, a replacement is abandoned.
  virtual void abandon_file(DriveFile& file) { close_file(file); }
  // The mark of an open file; false where the drive has none to give.
  virtual bool mark_of(const DriveFile& file, FileMark& mark) = 0;

  // --- Content (the file's own read, write and copy, passed through the
  // drive that holds it, where the fault drive counts them) ---
  virtual Failure read(DriveFile& file, void* buffer, size_t count, size_t& got) {
    return file.read(buffer, count, got);
  }
  // (A stream's write comes as a file of the stream's own, whose write
  // takes the bytes into the stream's buffer: a drive hands it on.)
  virtual Failure write(DriveFile& file, const void* buffer, size_t count, size_t& put) {
    return file.write(buffer, count, put);
  }
  virtual Failure copy_range(DriveFile& in, DriveFile& out, size_t count, size_t& moved) {
    return in.copy_to(out, count, moved);
  }
  // Counts bytes just written to a replacement at its end; a directory drive
  // starts their write-back every few megabytes, so that the flush before
  // the rename finds most of the file already written.
  virtual void note_written(DriveFile& file, size_t bytes) {
    if (file.replacement) file.written += bytes;
  }

  // --- Names ---
  // Deletes a file (not a directory, not a read-only file).
  virtual bool delete_entry(const Resolved& name, Failure& failure) = 0;
  // Of the host names in the directory at physical that fold to dos_name
  // (upper case, trimmed), the one file this run made there (or emptied and
  // wrote anew): a name another program has since given a case twin names
  // neither, yet the run's own file is still the run's to delete (never the
  // twin). False where the run made none of them.
  virtual bool made_among_twins(const std::string& physical, std::string_view dos_name, std::string& made) {
    (void)physical;
    (void)dos_name;
    (void)made;
    return false;
  }
  virtual bool make_directory(const Resolved& name, Failure& failure) = 0;
  // Renames from to to, on this drive; to must not exist unless replace is
  // set (then it is replaced in one step, and must not be read-only).
  virtual bool rename_entry(const Resolved& from, const Resolved& to, bool replace,
                            Failure& failure) = 0;

  // --- Temporaries ---
  // Removes the leftover temporary files of a directory: those of the
  // program's form that this drive does not hold.
  virtual void remove_leftover_temporaries(const std::string& physical) = 0;
  // A new name of the program's own beside name (same directory), free when
  // asked and kept from the clean-up until release_temporary_name.
  virtual bool new_temporary_name(const Resolved& beside, Resolved& temporary, Failure& failure);
  virtual void release_temporary_name(const std::string& physical) { live_.erase(key_of(physical)); }
  // A file made at physical is not the run's to take away when it is ended
  // (a batch file's output: the user's).
  virtual void keep_on_ending(const std::string& physical) { forget_made(physical); }
  // The run ends: the files this run made under temporary names that are
  // still there are removed (a report never deleted, a replacement never
  // committed), and a file kept in memory is put in place (settle).
  // Nothing else is touched.
  virtual void remove_own_temporaries();
  // A drive that keeps files this run created in memory (an image drive)
  // puts them where other programs see them: called before the screen shows
  // anything, which may report them, and before a host program runs.
  virtual void settle() {}

  // The drive's own account of why an operation just failed as failure
  // says (name: what it was done to, null for a close or a commit): its
  // words in one phrase, and whether another program changed the drive
  // under the run. Empty where the kind is all the drive knows, as on a
  // directory drive. Asked right after the failure.
  struct Account {
    std::string words;
    bool changed_meanwhile = false;
    // The failure as the drive met it, where the operation's result cannot
    // say it (a close): none otherwise.
    Failure failure;
  };
  virtual Account account_of(const Resolved* name, Failure failure) {
    (void)name;
    (void)failure;
    return {};
  }

  // What the drive has done so far, counted by its kind; the test machine
  // and the benchmarks read it (machine_access.h).
  struct Counts {
    int directory_reads = 0;  // directories read from the host (a directory drive's listings)
    int tool_runs = 0;        // programs run for the drive (an image drive's mtools runs)
  };
  Counts counts;

 protected:
  // --- What the kind gives to the shared parts ---
  // Whether a temporary name is free in its directory (physical: the
  // directory joined with the name): the kind's check, asked by the loop
  // that picks the name.
  virtual Failure temporary_free(const std::string& physical, bool& free) = 0;
  // The replacement's new file, flushed and closed, given the replaced
  // file's owner and mode and renamed over it: the kind's part of a commit.
  virtual Failure put_in_place(DriveFile& file) { (void)file; return Failure::io_error; }
  // Deletes the replacement's new file (file.temporary in file.directory).
  virtual void delete_temporary(DriveFile& file) { (void)file; }
  // Registers a file this run made so that an ending signal removes it
  // (slot -1 where the kind has nothing to register); false when it cannot,
  // and then the file is not the run's to remove.
  virtual bool register_made(const std::string& physical, int& slot) {
    (void)physical;
    slot = -1;
    return true;
  }
  virtual void unregister_made(int slot) { (void)slot; }
  // Removes a temporary file this run made (slot as register_made gave it).
  virtual void remove_made(const std::string& physical, int slot) { (void)physical; (void)slot; }
  // The key of a physical path among the live names (an image folds case).
  virtual std::string key_of(const std::string& physical) const { return physical; }
  // The outermost DOS operations begun so far.
  uint64_t operation() const { return operation_; }

  // --- The shared bookkeeping, for the kinds ---
  // Picks a free temporary name in directory: the next name of the
  // program's form that is not live and that free_here finds free (it may
  // create the file there, then its answer is that it did), made live.
  // Failure::access_denied when none is found.
  Failure pick_temporary(const std::string& directory, std::string& name,
                         const std::function<Failure(const std::string& physical, bool& free)>& free_here);
  bool live(const std::string& physical) const { return live_.count(key_of(physical)) != 0; }
  void make_live(const std::string& physical) { live_.insert(key_of(physical)); }
  // The file at physical is one this run made: the end of the run removes
  // it if it is a temporary, an ending signal (where registered) in any
  // case, until forget_made.
  void made(const std::string& physical);
  void forget_made(const std::string& physical);
  bool was_made(const std::string& physical) const { return made_.count(physical) != 0; }
  // A name of the program's own, or a file this run made, renamed: it stays
  // the run's under its new name.
  void renamed(const std::string& from, const std::string& to);
  // The replacement's new file removed and forgotten.
  void remove_temporary(DriveFile& file);
  // The tail of a commit: the new file, now in place or failed, forgotten
  // (a failed one removed).
  bool finish_replacement(DriveFile& file, Failure failure);

 private:
  DriveNumber number_;
  uint64_t operation_ = 1;
  TemporaryNames names_;
  // The temporary names handed out and not yet given back, by key_of: the
  // clean-up of a directory leaves them alone.
  std::set<std::string> live_;
  // The files this run made, by physical path: their slots (register_made).
  std::map<std::string, int> made_;
};

// What a drive is made from: a host directory, or a FAT image already
// opened (and locked) for the run; neither for a drive without a mapping.
struct DriveDescription {
  std::string root;
  std::shared_ptr<fat::Volume> image;
  bool mapped() const { return !root.empty() || image != nullptr; }
};

// The one place that asks which kind a drive is: null for an unmapped one,
// or a directory that cannot be opened.
std::unique_ptr<Drive> make_drive(DriveNumber number, const DriveDescription& description);
std::unique_ptr<Drive> make_directory_drive(DriveNumber number, const std::string& root);
std::unique_ptr<Drive> make_image_drive(DriveNumber number, std::shared_ptr<fat::Volume> image);

// The resolution of a temporary name beside beside, in its directory
// (physical: that directory's physical path joined with name).
Resolved temporary_beside(const Resolved& beside, const std::string& name,
                          const std::string& physical);

// Wraps each drive as it is made (the test machine's fault injection); a
// wrapper keeps the drive's number.
using DriveWrapper = std::function<std::unique_ptr<Drive>(std::unique_ptr<Drive>)>;

}  // namespace dos
