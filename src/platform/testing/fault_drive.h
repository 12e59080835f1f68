// The test machine's fault injection: a drive that passes every operation
// on to the drive it wraps, counting the file operations by kind and failing
// the one that set_file_fault names (machine_access.h).
#pragma once

#include <memory>

#include "platform/dos/drive.h"

// Wraps drive in the fault drive; the test machine installs it on every
// drive it configures.
std::unique_ptr<dos::Drive> with_faults(std::unique_ptr<dos::Drive> drive);

// Opens a stream on a host file directly, for tests of host-only files such
// as /dev/full (a disk that is always full); never used for a DOS name.
// Modes as open_stream's; exists says whether the file is there.
Stream* open_host_stream(const std::string& host_path, bool exists, const char* mode);
