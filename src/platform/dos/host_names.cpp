// Where DOS names lie on the host, for what the program says when it ends:
// the host path of a name, and the search along the DOS PATH that also
// reports a name it meets as two host files.
#include <cstring>
#include <string>

#include "platform/dos/dos.h"

std::string host_location(const char* name) {
  if (name == nullptr) return {};
  dos::Resolved r;
  if (!dos::resolve(name, dos::Want::may_create, r) || r.device != dos::Device::none) return {};
  const dos::Drive* drive = dos::drive_of(r.drive);
  return drive != nullptr ? drive->location(r) : std::string();
}

bool find_on_path(const char* name, char* full_name, size_t size, bool& twins) {
  twins = false;
  if (name == nullptr || full_name == nullptr) return false;
  std::string found;
  dos::Resolved where;
  if (dos::search_path(name, dos::config().dos_path, found, &where)) {
    if (found.size() + 1 > size) return false;
    std::memcpy(full_name, found.c_str(), found.size() + 1);
    return true;
  }
  if (where.failure != dos::Failure::ambiguous || size < 3) return false;
  twins = true;
  const std::string drive = where.drive.prefix();
  std::memcpy(full_name, drive.c_str(), drive.size() + 1);
  return true;
}
