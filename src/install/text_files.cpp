// Whole text files for the installation flow: the probe for a file, reading
// one whole, writing one whole, and putting back the earlier text of a file
// whose write failed, so that no file the user had is left half-written.
#include <array>

#include "install/install.h"

bool file_exists(const char* name) {
  Stream* stream = open_stream(name, "r");
  if (stream == nullptr) return false;
  close_stream(stream);
  return true;
}

bool read_text_file(const char* name, std::string& text) {
  Stream* stream = open_stream(name, "r");
  if (stream == nullptr) return false;
  std::array<char, 4096> chunk{};
  while (!stream_eof(stream)) text.append(chunk.data(), read_bytes(stream, chunk.data(), chunk.size()));
  close_stream(stream);
  return true;
}

WriteResult write_text_file(const char* name, std::string_view text) {
  Stream* stream = open_stream(name, "w+t");
  if (stream == nullptr) return WriteResult::not_created;
  bool whole = write_bytes(stream, text.data(), text.size()) == text.size();
  // close_stream reports the writes that failed on the way to the disk.
  if (!close_stream(stream)) whole = false;
  return whole ? WriteResult::written : WriteResult::failed;
}

void put_back_text_file(const char* name, bool had_earlier, const std::string& earlier) {
  if (!had_earlier || write_text_file(name, earlier) != WriteResult::written) delete_file(name);
}
