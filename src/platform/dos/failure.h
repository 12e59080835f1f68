// The one channel every fault of a drive travels by (dos::Failure), on its
// own: the FAT reader and the native-file seam's callers take it without
// the rest of the drive interface (drive.h includes it).
#pragma once

#include <cstdint>

namespace dos {

// Why a DOS name did not resolve or a file operation failed, so that each
// caller can say it in its own words: the one channel every fault of a
// drive travels by. Where a native call failed, the host's own code (errno,
// or a Windows error) comes with it, mapped to a kind once where the call
// returns; two failures are the same when their kinds are.
struct Failure {
  enum Kind : uint8_t {
    none,
    invalid_drive,   // no such drive, or one without a mapping
    bad_name,        // a name no DOS call accepts
    path_not_found,  // a directory on the way is missing or is not a directory
    file_not_found,  // the last component is missing (Want::existing)
    ambiguous,       // two host names fold to this DOS name: it names neither
    outside,         // a symbolic link leads out of the drive (or nowhere)
    not_a_file,      // a FIFO, device node or socket where a file is wanted
    access_denied,   // read-only, or the host refused
    in_use,          // another program holds the file open without sharing what is asked
    disk_full,       // no room left (or over quota)
    io_error,        // the host failed otherwise (an I/O error)
    unsupported,     // the drive cannot do this here: the caller takes another way
  };
  Kind kind = none;
  int host_code = 0;  // the host's code for the fault, 0 where none

  constexpr Failure() = default;
  constexpr Failure(Kind k, int code = 0) : kind(k), host_code(code) {}  // NOLINT: a kind is a failure
  constexpr bool operator==(const Failure& other) const { return kind == other.kind; }
  constexpr explicit operator bool() const { return kind != none; }
};

}  // namespace dos
