// The FAT file system read from an image's own bytes, over arbitrary bytes.
// The input is an image in pieces: its size, then pieces of bytes at
// offsets, over zeros; the seeds (fuzz/fat_seeds.py) are floppies and hard
// disks of FAT12, FAT16 and FAT32 made by mkfs.fat and mtools, with MBR and
// extended partition tables, so that every byte of their metadata (boot
// sectors, tables, directories, partition tables) is one the fuzzer can
// change, and new pieces can land anywhere. Whatever the bytes, reading
// the layout and walking every directory ends, each file's read gives
// exactly the bytes its entry says or fails, and reading the directories of
// a sound file system again (as after the run's own programs) gives what
// the first reading gave.
//
// Input: a 32-bit little-endian image size (at most 256 MiB), then pieces:
// a 32-bit offset, a 16-bit length, that many bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/image/fat_image.h"

namespace {

constexpr uint64_t MOST_BYTES = 256u << 20;
constexpr uint32_t MOST_READ = 1u << 20;  // a file larger than this is not read

uint32_t le(const uint8_t* p, int size) {
  uint32_t v = 0;
  for (int i = 0; i < size; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// A temporary image file, rewritten for each input and removed at the end.
const os::Descriptor& image_file(std::string& path) {
  static std::string name;
  static const os::Descriptor fd = [] {
    char pattern[] = "/tmp/qav-fat-fuzz-XXXXXX";
    const int made = mkstemp(pattern);
    if (made < 0) std::abort();
    name = pattern;
    // The file goes when the fuzzer ends.
    std::atexit([] { unlink(name.c_str()); });
    return os::Descriptor(made);
  }();
  path = name;
  return fd;
}

// What a reading found: each directory's entries, and the free bytes.
std::string summary(const fat::FatReader& reader) {
  std::string out = std::to_string(reader.free_bytes()) + "\n";
  for (const fat::FatReader::Directory& directory : reader.directories()) {
    for (const std::string& component : directory.path) out += "\\" + component;
    out += ":\n";
    for (const fat::Entry& e : directory.entries)
      out += e.name + " " + std::to_string(e.size) + " " + std::to_string(e.cluster) +
             (e.directory ? " d" : " f") + (e.whole ? " w" : " -") + (e.ambiguous ? " a" : "") + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::string path;
  const os::Descriptor& image = image_file(path);
  const int fd = image.get();
  const uint64_t bytes = std::min<uint64_t>(le(data, 4), MOST_BYTES);
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
  for (size_t at = 4; at + 6 <= size;) {
    const uint64_t offset = le(data + at, 4);
    const size_t length = std::min<size_t>(le(data + at + 4, 2), size - at - 6);
    const uint8_t* piece = data + at + 6;
    at += 6 + length;
    if (offset >= bytes) continue;
    const size_t fits = static_cast<size_t>(std::min<uint64_t>(length, bytes - offset));
    if (pwrite(fd, piece, fits, static_cast<off_t>(offset)) != static_cast<ssize_t>(fits)) std::abort();
  }

  // The setting picks the first FAT partition, or partition 1-6 when the
  // size's low bits say so.
  const uint16_t partition = static_cast<uint16_t>(data[0] % 8 == 7 ? 0 : data[0] % 8);
  for (uint16_t wanted : {uint16_t{0}, partition}) {
    fat::ImageLayout layout;
    if (const fat::Fault fault = fat::read_layout({path, wanted}, layout)) {
      if (fault.detail.find('\n') != std::string::npos) std::abort();
      continue;
    }
    fat::FatReader reader;
    if (reader.scan(image, layout)) continue;
    size_t files = 0;
    std::vector<fat::Path> paths;
    for (const fat::FatReader::Directory& directory : reader.directories()) {
      paths.push_back(directory.path);
      for (const fat::Entry& entry : directory.entries) {
        if (entry.directory || entry.size > MOST_READ || ++files > 64) continue;
        std::string read;
        if (reader.read(entry, read) && read.size() != entry.size) std::abort();
        if (reader.damage().empty() && !entry.whole) std::abort();  // sound: every size held
      }
    }
    if (!reader.damage().empty()) continue;
    const std::string first = summary(reader);
    if (reader.update(paths)) continue;
    if (summary(reader) != first) std::abort();
  }
  return 0;
}
