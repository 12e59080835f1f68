// Shared by the DOS services (dos.cpp), the drives' file routines
// (drive_files.cpp), the text streams (stream.cpp) and the command processor
// (command.cpp): resolving DOS names, the file routines every operation on a
// drive goes through, the read-only rule, fault injection and the DOS
// environment.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/image/fat_image.h"
#include "platform/machine.h"
#include "platform/platform.h"

namespace dos {

// Why a DOS name did not resolve, so that each caller can say it in its own words.
enum class Failure : uint8_t {
  none,
  invalid_drive,   // no such drive, or one without a mapping
  bad_name,        // a name no DOS call accepts
  path_not_found,  // a directory on the way is missing or is not a directory
  file_not_found,  // the last component is missing (Want::existing)
  ambiguous,       // two host names fold to this DOS name: it names neither
  outside,         // a symbolic link leads out of the drive (or nowhere)
  not_a_file,      // a FIFO, device node or socket where a file is wanted
  access_denied,   // read-only, or the host refused
  disk_full,       // no room left (or over quota)
  io_error,        // the host failed otherwise (an I/O error)
};

// The DOS devices. Their names, with or without an extension, name the
// device in every directory and are never files or directories on the host.
enum class Device : uint8_t { none, nul, con, prn, aux, com, lpt };

// A DOS name resolved below a drive's root.
struct Resolved {
  uint16_t drive = 0;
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
  std::string host_path;  // root + "/" + physical; for messages and tests only
  bool exists = false;    // the last component names an existing entry
  bool is_directory = false;
  bool is_file = false;  // an existing regular file
  Device device = Device::none;
  Failure failure = Failure::none;
};

enum class Want : uint8_t {
  existing,    // the whole name must exist
  may_create,  // the last component may be new (a file or directory to create)
};

// Resolves a DOS path (optional "X:", "\" or "/" separated, relative to the
// drive's current directory unless it starts with a separator). False, with
// out.failure saying why, for an unmapped drive, a refused name, a missing
// intermediate directory, an ambiguous component, a symbolic link leading
// out of the drive, or (Want::existing) a missing last component. A name
// ending in a separator names a directory: file operations refuse it. A last
// component that is a device name resolves with out.device set and nothing
// on the host.
bool resolve(std::string_view dos_path, Want want, Resolved& out, bool* trailing_separator = nullptr);

// Starts one operation of the DOS side: the directory listings read during
// it are reused until it ends, however recent. Operations nest.
class Operation {
 public:
  Operation();
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
};

// ---------------------------------------------------------------------------
// The file routines of a drive. Every file operation of the DOS side goes
// through these, given a Resolved name; none takes a host path. A drive is a
// host directory, held open as a descriptor for as long as it is mapped:
// each routine opens below that descriptor without following any symbolic
// link (openat2 with RESOLVE_BENEATH where the kernel has it, else one
// component at a time with O_NOFOLLOW), so nothing done between resolution
// and the routine can lead it out of the drive.

// An open file of a drive. Content moves through fd; close_file ends it.
struct OpenFile {
  int fd = -1;
  uint16_t drive = 0;
  bool writing = false;  // opened for writing: a failing close loses data
  // Set for a replacement: the directory holding both names (and a
  // descriptor on it, so that the rename happens where the file was made),
  // the program's temporary file being written, and the name it will replace.
  int directory_fd = -1;
  std::string directory;
  std::string temporary;
  std::string target;
  // Of a replacement: the bytes written so far, and how many of them have
  // been handed to the disk's write-back.
  uint64_t written = 0;
  uint64_t written_back = 0;
  // On a disk-image drive the content lies in memory behind fd; a file opened
  // for writing goes into the image in one piece when it is closed: this is
  // its physical path there.
  std::string image_file;
};

// Opens an existing regular file for reading. Opening never blocks (a FIFO
// is opened without waiting for a writer) and anything but a regular file is
// refused with Failure::not_a_file.
bool open_for_reading(const Resolved& name, OpenFile& file, Failure& failure);

enum class WriteOpen : uint8_t {
  existing,  // read and write an existing file in place
  truncate,  // create, or empty an existing file
  append,    // create, or append to an existing file
};
// Opens a file for writing in place. A read-only file, a file with more than
// one hard link (its other names may lie outside the drive) and anything but
// a regular file are refused.
bool open_for_writing(const Resolved& name, WriteOpen how, OpenFile& file, Failure& failure);

// Starts replacing a file: a new temporary file of the program's own is
// created beside it, to be written through file.fd. The name itself is
// untouched until commit_replacement. A read-only destination is refused.
bool begin_replacement(const Resolved& name, OpenFile& file, Failure& failure);
// Flushes the temporary file to the disk, gives it the owner, group and mode
// of the file it replaces (a new file gets the default mode) and renames it
// over the destination, then closes it. False, with the destination as it
// was and the temporary file gone, when any of that fails.
bool commit_replacement(OpenFile& file, Failure& failure);
// The mark of an open file of a directory drive (false on an image drive).
bool mark_of(const OpenFile& file, FileMark& mark);
// Counts bytes just written to a replacement at its end and, every few
// megabytes, starts their write-back to the disk without waiting for it, so
// that the flush before the rename finds most of the file already written.
void note_written(OpenFile& file, size_t bytes);
// Closes the file; an uncommitted replacement is abandoned (its temporary
// file removed, the destination untouched). False when the close failed.
bool close_file(OpenFile& file);

// Deletes a file (not a directory, not a read-only file).
bool delete_entry(const Resolved& name, Failure& failure);
// Makes a new directory.
bool make_directory(const Resolved& name, Failure& failure);
// Renames from to to, on the same drive; to must not exist unless replace
// is set (then it is replaced in one step, and must not be read-only).
bool rename_entry(const Resolved& from, const Resolved& to, bool replace, Failure& failure);

// What a directory listing and a status report give of an entry.
enum class EntryKind : uint8_t { missing, file, directory, link, other };
struct EntryStatus {
  EntryKind kind = EntryKind::missing;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t change_ns = 0;  // the inode's last change (a directory's changes with every entry)
  int64_t modify_ns = 0;
  mode_t mode = 0;
  nlink_t links = 0;
};
// The status of an entry below the root, without following a last link.
bool stat_entry(uint16_t drive, const std::string& physical, EntryStatus& status);
// The host names of a directory below the root ("." and ".." left out), and
// the directory's own status as it was when the listing began.
bool list_directory(uint16_t drive, const std::string& physical, std::vector<std::string>& names,
                    EntryStatus& status, bool& local_filesystem);
// The target of a symbolic link below the root.
bool read_link(uint16_t drive, const std::string& physical, std::string& target);

// Temporary names of the program's own: "~QAV" and four digits, with ".TMP",
// valid 8.3 names that no user file is likely to have. The next write into a
// directory removes those that an earlier run left there (a run ended by a
// kill); a process's own live ones are never removed.
bool is_temporary_name(std::string_view host_name);
// The next temporary name to try, "~QAVnnnn.TMP", from one counter for every
// drive (started from the process id, so that two runs seldom try the same).
std::string next_temporary_host_name();
// The resolution of a temporary name beside beside, in its directory
// (physical: that directory's physical path joined with name).
Resolved temporary_beside(const Resolved& beside, const std::string& name,
                          const std::string& physical);
// Removes the leftover temporary files of a directory below a drive's root.
void remove_leftover_temporaries(uint16_t drive, const std::string& physical);
// A new name of the program's own beside name (same directory), free when
// asked and kept from the next writes' clean-up until release_temporary_name.
bool new_temporary_name(const Resolved& beside, Resolved& temporary, Failure& failure);
void release_temporary_name(uint16_t drive, const std::string& physical);

// The drive root's canonical host directory, for following absolute links;
// the descriptor held open on the root; a drive's current directory as a
// physical path.
const std::string& drive_real_root(uint16_t drive);
int drive_root_fd(uint16_t drive);
// Opens a drive's root directory, to be held open while it is mapped (-1 when
// it cannot be opened), and sets real_root to its canonical form.
int open_drive_root(const std::string& root, std::string& real_root);
std::string current_physical_directory(uint16_t drive);
// Opens physical below the drive's root, following no symbolic link on the
// way or at its end; flags and mode as for openat. -1 with errno set.
int open_beneath(uint16_t drive, const std::string& physical, int flags, mode_t mode = 0);

// ---------------------------------------------------------------------------
// Drives that are FAT disk images (image_files.cpp): the same routines, done
// through the drive's mtools programs. A physical path there is the stored
// DOS names, as host names, joined by "/"; nothing is ever a link.

// The image of an image drive; null for a directory drive or none.
fat::Volume* drive_image(uint16_t drive);

namespace image {
bool stat_entry(fat::Volume& image, uint16_t drive, const std::string& physical,
                EntryStatus& status);
bool list_directory(fat::Volume& image, uint16_t drive, const std::string& physical,
                    std::vector<std::string>& names, EntryStatus& status);
bool open_for_reading(fat::Volume& image, const Resolved& name, OpenFile& file,
                      Failure& failure);
bool open_for_writing(fat::Volume& image, const Resolved& name, WriteOpen how,
                      OpenFile& file, Failure& failure);
bool begin_replacement(fat::Volume& image, const Resolved& name, OpenFile& file,
                       Failure& failure);
bool commit_replacement(fat::Volume& image, OpenFile& file, Failure& failure);
bool close_file(fat::Volume& image, OpenFile& file);
bool delete_entry(fat::Volume& image, const Resolved& name, Failure& failure);
bool make_directory(fat::Volume& image, const Resolved& name, Failure& failure);
bool rename_entry(fat::Volume& image, const Resolved& from, const Resolved& to, bool replace,
                  Failure& failure);
void remove_leftover_temporaries(fat::Volume& image, uint16_t drive,
                                 const std::string& physical);
bool new_temporary_name(fat::Volume& image, const Resolved& beside, Resolved& temporary,
                        Failure& failure);
void release_temporary_name(uint16_t drive, const std::string& physical);
}  // namespace image

// For tests: resolve and open one component at a time even where the kernel
// has openat2, so that both ways are exercised.
void use_component_walk(bool on);

// ---------------------------------------------------------------------------
// Names

// The absolute DOS form of resolved components, upper-cased as DOS shows
// names: "\" for the root, "\QAV\FILE.TXT" below it.
std::string dos_display(const std::vector<std::string>& components);
// Host name (UTF-8) to DOS bytes (code page 437); false when a character has
// no code page 437 code.
bool host_to_dos_name(std::string_view host_name, std::string& dos_name);
std::string dos_to_host_name(std::string_view dos_name);
// The device a DOS name component names (before any extension), if any.
Device device_of(std::string_view component);
// The host directory of a drive's current directory; empty for an unmapped drive.
std::string current_host_directory(uint16_t drive);
bool drive_mapped(uint16_t drive);
// "X:\DIR" for a drive's current directory, as DOS shows it; empty for an
// unmapped drive.
std::string drive_directory(uint16_t drive);

// Counts one operation of a kind and says whether the injected fault hits it.
bool fault_hits(FileOp op);

// The DOS environment the installer started with (COMSPEC, PATH), in order;
// names upper-case.
using Environment = std::vector<std::pair<std::string, std::string>>;
const Environment& initial_environment();
const DosConfig& config();

// ASCII-only case folding, as DOS compares and shows names.
char upper(char ch);
std::string upper(std::string_view text);
bool iequal(std::string_view a, std::string_view b);

// The first file named name in the current directory, then in each directory
// of path (";" separated DOS directories); the full DOS name (letter, ":",
// absolute directory, name) and the resolution. Names holding a drive or a
// directory are looked up only where they say. An ambiguous name where the
// search looks ends it: found->failure says so.
bool search_path(std::string_view name, std::string_view path, std::string& full_name,
                 Resolved* found = nullptr);

// Runs text as the lines of a batch file started by the command line command
// (its first word is %0), in a fresh built-in command processor with the
// installer's environment; the result of its last line. Lets tests and fuzz
// targets drive the processor's line handling without a file on the disk.
int run_batch_text(std::string_view text, std::string_view command);

// The process group of a QAV_COMSPEC program while it runs, else 0. The
// program runs in a group of its own; the front end's signal handlers end it
// with the installer through end_command_group, which is safe to call from a
// signal handler.
extern std::atomic<pid_t> command_group;
void end_command_group(int signal_number);
// Runs the QAV_COMSPEC program with "/c" and line, in the host directory of
// the current DOS directory; its exit status, or -1 when it could not start.
int run_host_program(const std::string& program, const char* line);

}  // namespace dos

// Opens a stream on a file of a drive already resolved (used by open_stream,
// and by the command processor for batch files). The mode is open_stream's.
Stream* open_resolved_stream(const dos::Resolved& name, const char* mode, dos::Failure& failure);
// Opens a stream on a host file directly, for tests of host-only files such
// as /dev/full; never used for a DOS name.
Stream* open_host_stream(const std::string& host_path, bool exists, const char* mode);
