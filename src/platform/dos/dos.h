// Shared by the DOS services (dos.cpp), the text streams (stream.cpp) and the
// command processor (command.cpp): resolving DOS names, the drives the file
// operations go through (drive.h), and the DOS environment.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dos/drive.h"
#include "platform/machine.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------
// The DOS side: drives and the command processor's settings.

enum class ComspecKind : uint8_t { built_in, host_program, unset };

struct DosConfig {
  // Each drive A..Z: a host directory, a FAT disk image opened (and locked)
  // for the run, or neither (not mapped).
  std::array<dos::DriveDescription, dos::DriveNumber::COUNT> drives;
  // Wraps each drive as it is made; the test machine's fault injection.
  dos::DriveWrapper wrap_drive;
  dos::DriveNumber start_drive = dos::DRIVE_C;
  // The start drive's current directory, a DOS path below its root ("\" or
  // "\QAV"); the other drives start at their root.
  std::string start_directory = "\\";
  // The DOS PATH that find_on_path searches, in DOS syntax.
  std::string dos_path;
  ComspecKind comspec = ComspecKind::built_in;
  std::string comspec_program;
};

// Sets up the drives, current directories and the command processor's
// environment (PATH and COMSPEC); closes nothing that is open.
void configure_dos(const DosConfig& config);

namespace dos {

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

// The drive of a number; null for one without a mapping.
Drive* drive_of(DriveNumber drive);
// The drive of a resolved name or an open file; never null for a name that
// resolved (its drive is mapped) until the drives are configured again.
Drive& drive_for(const Resolved& name);

// Closes an open file on its drive; a file whose drive is gone since is
// closed as a descriptor. False when the close failed.
bool close_file(DriveFile& file);

// A file operation on drive failed as failure says: kept, with the drive's
// account of it (Drive::account_of), as last_file_failure gives it. name:
// what it was done to, null where there is none (a close, a commit).
void note_failure(DriveNumber drive, const Resolved* name, Failure failure);

// The run ends (its entry returned, or the machine restarts): every drive
// removes the temporaries the run made and left.
void finish_run();
// Every drive's files kept in memory put in place (Drive::settle): before
// the screen shows anything and before a host program runs.
void settle_drives();

// A drive's current directory as a physical path.
std::string current_physical_directory(DriveNumber drive);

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
std::string current_host_directory(DriveNumber drive);
bool drive_mapped(DriveNumber drive);
// "X:\DIR" for a drive's current directory, as DOS shows it; empty for an
// unmapped drive.
std::string drive_directory(DriveNumber drive);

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

// What an ending signal's handler does before the program exits: the
// command group ended, and the files the run made (its temporaries, and the
// files it created, such as AUTOEXEC.QAV) removed. Async-signal-safe.
void end_run(int signal_number);

}  // namespace dos

// Opens a stream on a file of a drive already resolved (used by open_stream,
// and by the command processor for batch files). The mode is open_stream's.
Stream* open_resolved_stream(const dos::Resolved& name, const char* mode, dos::Failure& failure);
// Opens a stream on a file already open (of drive; no drive for a host
// file), in a mode of open_stream's; null for a mode it does not know.
Stream* open_file_stream(dos::DriveNumber drive, dos::OpenFile file, const char* mode);
