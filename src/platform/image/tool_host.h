// What an image drive needs of the operating system to run the mtools
// programs safely: the image file opened, locked against another run and
// watched for other programs' changes; a program started with its own
// environment and no input, its output collected and its status taken; a
// file's data handed to it. mtools.cpp keeps the file system's logic; each
// host (POSIX, Win32) gives these.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.h"

namespace fat {

// The image file, shared by the drives of its partitions.
struct LockedImage {
  struct Stamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  os::Descriptor fd;  // holds the lock
  std::string path;
  Stamp last;            // the image file as this run's last program left it
  bool changed = false;  // another program changed it since
  // Tells of every open and change of the file, so that the look for other
  // programs writing it is made only after something opened it; none
  // without one, and then it is made every time. Closed before the image
  // file (and with it the lock). A host without such a watch leaves it empty.
  os::Descriptor watch;
  // Whether anything opened or changed the file since the last call.
  bool touched() const;
  // The file as its name shows it now (all zero when it is gone).
  Stamp stamp() const;
  // Whether path names this very file.
  bool is(const std::string& path) const;
  // Whether the file system that holds the image file has room for a change
  // of bytes: always for a file without holes, which a change never grows
  // on the host.
  bool room_on_host(uint64_t bytes) const;
};

// The image file opened (read-only when it cannot be written), locked,
// watched, and shown not to be open for writing in another program; or,
// with no image, why it cannot be, in one phrase.
struct ImageLock {
  std::shared_ptr<LockedImage> image;
  bool read_only = false;
  std::string why;
};
ImageLock lock_image(const std::string& path);

// The configuration file the programs read last; the same settings go into
// their environment, which they read after every file.
inline constexpr std::string_view TOOL_CONFIG =
    "default_codepage=437\n"
    "mtools_skip_check=1\n"
    "mtools_fat_compatibility=1\n"
    "mtools_no_vfat=1\n"
    "mtools_lower_case=0\n"
    "mtools_dotted_dir=0\n"
    "mtools_name_numeric_tail=1\n"
    "mtools_twenty_four_hour_clock=1\n"
    "mtools_lock_timeout=30\n";
inline constexpr const char* TOOL_SETTINGS[] = {
    "MTOOLS_SKIP_CHECK=1",          "MTOOLS_FAT_COMPATIBILITY=1", "MTOOLS_NO_VFAT=1",
    "MTOOLS_LOWER_CASE=0",          "MTOOLS_DOTTED_DIR=0",
    "MTOOLS_NAME_NUMERIC_TAIL=1",   "MTOOLS_TWENTY_FOUR_HOUR_CLOCK=1",
    "MTOOLS_LOCK_TIMEOUT=30",       "MTOOLS_USE_XDF=0",
    "MTOOLS_DATE_STRING=yyyy-mm-dd",
};

// An argument that stands for the file holding the data of a run (the
// host puts where the program finds it in its place).
inline constexpr std::string_view TOOL_DATA = "\001data";

// A file of the run's own holding data, read from its start, that goes
// with its last descriptor: how a file's bytes and the configuration pass
// to the programs. -1 (errno set) when it cannot be made.
int data_file(std::string_view data);

struct ToolOutput {
  bool started = false;  // false: why says why it could not be
  std::string why;
  int status = -1;
  std::string out;
  std::string err;
};

// Runs an mtools program (argv[0], found on PATH), with data (when given)
// where TOOL_DATA stands and config (a data_file of TOOL_CONFIG) as its
// configuration, and collects its output and status.
ToolOutput run_tool(const std::vector<std::string>& argv, const std::string_view* data,
                    const os::Descriptor& config);

// An ending signal (Ctrl-C, SIGTERM, SIGHUP) while the image is being
// changed. The program changing it is never ended: one ended in the middle
// of a change leaves the file system damaged for good. The signal is noted,
// the change in progress runs to its end, the run removes its own
// temporaries, and then it ends as the signal would have ended it
// (end_after_change).
//
// A change of the image under way: a drive operation that runs the
// programs and checks what they did. When the outermost one is over and a
// signal was noted meanwhile, on_end runs (the owner's clean-up, which may
// still run mdel) and the run ends there.
class ChangeUnderWay {
 public:
  explicit ChangeUnderWay(std::function<void()> on_end = {});
  ~ChangeUnderWay();
  ChangeUnderWay(const ChangeUnderWay&) = delete;
  ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;

 private:
  std::function<void()> on_end_;
};

// What the front end's ending-signal handler calls first: true when a
// change is under way and the signal was noted for its end (the handler
// then gives the terminal back, says what the run waits for with
// say_ending_waits, and returns); false when nothing of an image is
// changing and the run may end at once. Async-signal-safe.
bool defer_ending(int signal_number);
// The line that says which program the run waits for, on standard error;
// nothing when no program runs. Async-signal-safe.
void say_ending_waits();
// The signal noted; 0 when none was. Programs other than mdel (the run's
// clean-up) are not started once one is.
int noted_ending();
// Ends the run after a noted signal, once the change is over: what the run
// started and its files on the host go, the outcome line is said, and the
// program exits with the signal's status.
[[noreturn]] void end_after_change();

// Shared by the hosts: the changes under way (nested drive operations) and
// the signal noted.
extern std::atomic<int> changes_under_way;
extern std::atomic<int> noted_signal;

}  // namespace fat
