// The native-file seam under the directory drive: the few calls it makes of
// the host's file system, each done beneath the drive's root held open,
// following no link on the way or at the end, and each fault mapped to a
// dos::Failure (with the host's code) where the native call returns. One
// POSIX source (host/native_files.cpp) and one Win32 source
// (win32/native_files.cpp) give them; the directory drive's policy
// (dos/drive_files.cpp) is written once above them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/drive.h"
#include "platform/host/host.h"

namespace os {

// The root of a directory drive, held open while it is mapped.
struct Root {
  std::string path;       // as configured, for messages (trailing separators dropped)
  std::string canonical;  // its canonical (final) path
  Descriptor fd;
  // The names below the root for which a wait for another program to let
  // go ran out (Windows waits a few seconds for a file held open without
  // sharing): a later call on such a name tries once, as a program that held
  // the file that long holds it still.
  mutable std::set<std::string> held;
};

// Opens a directory as a drive's root; false when it is no directory that
// can be opened.
bool open_root(const std::string& configured, Root& root);

// How open_below opens a name.
enum class Open : uint8_t {
  read,              // an existing file, to read; never blocks
  write,             // an existing file, to read and write in place
  append,            // the same, every write at the end
  create,            // a new file (the name must be free), to read and write
  create_append,     // the same, every write at the end
  temporary,         // a new file of the program's own, the owner's alone until committed
  directory,         // a directory (or any entry), held for what is done in it
  listing,           // a directory, to read its names (list takes it over)
};

// Opens physical below the root (see the top of this file).
dos::Failure open_below(const Root& root, const std::string& physical, Open how, Descriptor& out);
// Makes a file opened to be checked ready for its reads and writes (it may
// block again).
void opened(const Descriptor& file, Open how);
// The status of an open entry: kind, identity, times, mode, links, size.
dos::Failure status_of(const Descriptor& entry, dos::EntryStatus& status, uint64_t* size = nullptr);
// The status of the entry at physical, its last link not followed: kind
// missing when there is none (an answer, not a failure).
dos::Failure status_at(const Root& root, const std::string& physical, dos::EntryStatus& status);
// The names in the directory at physical ("." and ".." left out), read
// through listing (opened as Open::listing or by open_for_listing), which
// the reading takes over and closes as the host's directory stream does.
dos::Failure list(const Root& root, const std::string& physical, Descriptor listing,
                  std::vector<std::string>& names);
// A descriptor to list the directory open as dir.
dos::Failure open_for_listing(const Descriptor& dir, Descriptor& listing);
// Whether the directory open as dir lies on a local file system whose times
// show every change (its listings may be kept).
bool local_filesystem(const Descriptor& dir);
// The target of the symbolic link at physical.
bool read_link(const Root& root, const std::string& physical, std::string& target);
// A component the host takes as the name it is (Windows keeps some names and
// characters for itself).
bool plain_name(std::string_view component);
// Whether a failure says that the name was missing, or that it was taken.
bool missing(const dos::Failure& failure);
bool already_exists(const dos::Failure& failure);

// Empties an open file.
dos::Failure truncate(const Descriptor& file);
// One read, one write, a move of the position, a flush to the disk, bytes
// moved between two files in the kernel (unsupported where it cannot), the
// close: dos::DescriptorFile's calls.
dos::Failure read(const Descriptor& file, void* buffer, size_t count, size_t& got);
dos::Failure write(const Descriptor& file, const void* buffer, size_t count, size_t& put);
dos::Failure seek(const Descriptor& file, int64_t offset, dos::SeekFrom from);
dos::Failure flush(const Descriptor& file);
dos::Failure copy_range(const Descriptor& in, const Descriptor& out, size_t count, size_t& moved);
dos::Failure close(Descriptor& file);
// Starts the write-back of count bytes from offset (where the host has it).
void start_write_back(const Descriptor& file, uint64_t offset, uint64_t count);
// The mark of an open file; false where none can be taken.
bool mark(const Descriptor& file, FileMark& mark);

// Gives the new file the metadata of the file at target (in the directory
// open as dir) that it will replace: owner, group and mode on POSIX, the
// attributes on Windows; a new name the defaults. A link, a non-file or a
// read-only file at target refuses.
dos::Failure take_metadata(const Root& root, const Descriptor& dir, const std::string& target,
                           const Descriptor& file);
// Renames from (in the directory open as from_dir) to to (in to_dir), in one
// step: over an existing to when replace is set, else refused.
dos::Failure rename(const Root& root, const Descriptor& from_dir, const std::string& from,
                    const Descriptor& to_dir, const std::string& to, bool replace);
// Deletes the file at physical (in the directory open as dir).
dos::Failure remove(const Root& root, const Descriptor& dir, const std::string& physical);
// Makes a directory at physical (in the directory open as dir).
dos::Failure make_directory(const Root& root, const Descriptor& dir, const std::string& physical);

// Bytes free on the root's file system.
uint64_t free_bytes(const Root& root);
// The host path of physical, for messages.
std::string host_path(const Root& root, const std::string& physical);
// The clocks the listing cache reads.
int64_t realtime_ns();
int64_t monotonic_ns();

// A host file named by its own path (a disk image), read at offsets: opened
// to be read (never inherited by a program the run starts), its size asked
// through status_of.
dos::Failure open_read_only(const std::string& path, Descriptor& out);
// One read of up to count bytes at offset; the reads rely on no position
// of the file (another user of the descriptor may move it). got is 0 at the
// end of the file.
dos::Failure read_at(const Descriptor& file, uint64_t offset, void* buffer, size_t count, size_t& got);
// The host's own words for the code a failure keeps, as its C library
// says them ("No such file or directory"), for messages.
std::string describe(const dos::Failure& failure);

}  // namespace os
