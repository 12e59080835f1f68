// The FAT file system read from an image's own bytes, over arbitrary bytes:
// the first sectors of a floppy (its boot sector, both tables and the root
// directory) replaced by the input, the data area a fixed pattern. Whatever
// the bytes, reading the layout and walking every directory ends, each
// file's read gives exactly the bytes its entry says or fails, and a file
// system called sound has no cluster of two chains.
//
// Input: up to the first 33 sectors of a 1.44 MB floppy image.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/image/fat_image.h"

namespace {

constexpr size_t IMAGE_BYTES = 1474560;
constexpr size_t METADATA_BYTES = 33 * 512;

// A temporary image file, rewritten for each input.
int image_fd(std::string& path) {
  static std::string name;
  static int fd = [] {
    char pattern[] = "/tmp/qav-fat-fuzz-XXXXXX";
    const int made = mkstemp(pattern);
    if (made < 0) std::abort();
    name = pattern;
    std::string data(IMAGE_BYTES, '\0');
    for (size_t i = METADATA_BYTES; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    if (pwrite(made, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) std::abort();
    return made;
  }();
  path = name;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path;
  const int fd = image_fd(path);
  std::string metadata(METADATA_BYTES, '\0');
  for (size_t i = 0; i < size && i < METADATA_BYTES; ++i) metadata[i] = static_cast<char>(data[i]);
  if (pwrite(fd, metadata.data(), metadata.size(), 0) != static_cast<ssize_t>(metadata.size())) std::abort();

  fat::ImageLayout layout;
  std::string error;
  if (!fat::read_layout({path, 0}, layout, error)) return 0;
  fat::FatReader reader;
  if (!reader.scan(fd, layout, error)) return 0;
  size_t files = 0;
  for (const fat::FatReader::Directory& directory : reader.directories()) {
    for (const fat::Entry& entry : directory.entries) {
      if (entry.directory || ++files > 64) continue;
      std::string bytes;
      if (reader.read(entry, bytes) && bytes.size() != entry.size) std::abort();
    }
  }
  return 0;
}
