// Shared by the DOS services (dos.cpp), the text streams (stream.cpp) and the
// command processor (command.cpp): resolving DOS names to host paths, the
// read-only rule, fault injection and the DOS environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/platform.h"

namespace dos {

// A DOS name resolved below a drive's root.
struct Resolved {
  uint16_t drive = 0;
  // Host names of the components from the drive root (existing entries keep
  // their case; a new last component is upper-cased).
  std::vector<std::string> components;
  std::string host_path;  // root + "/" + components
  bool exists = false;    // the last component names an existing entry
  bool is_directory = false;
};

enum class Want : uint8_t {
  existing,    // the whole name must exist
  may_create,  // the last component may be new (a file or directory to create)
};

// Resolves a DOS path (optional "X:", "\" or "/" separated, relative to the
// drive's current directory unless it starts with a separator). False for an
// unmapped drive, a refused name, a missing intermediate directory, a symlink
// leading out of the drive, or (Want::existing) a missing last component.
// A name ending in a separator names a directory: file operations refuse it.
bool resolve(std::string_view dos_path, Want want, Resolved& out, bool* trailing_separator = nullptr);

// The absolute DOS form of resolved components, upper-cased as DOS shows
// names: "\" for the root, "\QAV\FILE.TXT" below it.
std::string dos_display(const std::vector<std::string>& components);
// Host name (UTF-8) to DOS bytes (code page 437); false when a character has
// no code page 437 code.
bool host_to_dos_name(std::string_view host_name, std::string& dos_name);
std::string dos_to_host_name(std::string_view dos_name);
// The host directory of a drive's current directory; empty for an unmapped drive.
std::string current_host_directory(uint16_t drive);
bool drive_mapped(uint16_t drive);
// "X:\DIR" for a drive's current directory, as DOS shows it; empty for an
// unmapped drive.
std::string drive_directory(uint16_t drive);

// DOS read-only: the owner-write bit is clear (checked from the mode bits, so
// it holds for root too).
bool host_read_only(const std::string& host_path);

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
// directory are looked up only where they say.
bool search_path(std::string_view name, std::string_view path, std::string& full_name,
                 Resolved* found = nullptr);

// Runs text as the lines of a batch file started by the command line command
// (its first word is %0), in a fresh built-in command processor with the
// installer's environment; the result of its last line. Lets tests and fuzz
// targets drive the processor's line handling without a file on the disk.
int run_batch_text(std::string_view text, std::string_view command);

}  // namespace dos

// Opens a stream on a host file directly (used by open_stream after
// resolution, and by tests for host-only files such as /dev/full). The mode is
// open_stream's; the file's existence and read-only state are checked here.
Stream* open_host_stream(const std::string& host_path, bool exists, const char* mode);
