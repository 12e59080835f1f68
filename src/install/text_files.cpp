// Whole text files for the installation flow: the probe for a file and the
// writing of one whole, so that no file the user had is left half-written.
#include "install/install.h"

bool file_exists(const char* name) {
  Stream* stream = open_stream(name, "r");
  if (stream == nullptr) return false;
  close_stream(stream);
  return true;
}

WriteResult replace_text_file(const char* name, std::string_view text) {
  Stream* stream = open_replacement(name, "wt");
  if (stream == nullptr) return WriteResult::not_created;
  if (write_bytes(stream, text.data(), text.size()) != text.size()) {
    close_stream(stream);  // abandoned: name stays as it was
    return WriteResult::failed;
  }
  return commit_replacement(stream) ? WriteResult::written : WriteResult::failed;
}
