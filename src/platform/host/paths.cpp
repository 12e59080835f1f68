// Physical paths: "/"-separated below a drive's root, the same on every host.
#include "platform/host/host.h"

namespace os {

void split_path(const std::string& physical, std::string& directory, std::string& name) {
  const size_t slash = physical.find_last_of('/');
  directory = slash == std::string::npos ? std::string() : physical.substr(0, slash);
  name = slash == std::string::npos ? physical : physical.substr(slash + 1);
}

std::string join_path(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

}  // namespace os
