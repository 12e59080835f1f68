// Where the FAT file system of a disk image lies: a boot sector at the start
// (a floppy image), or a partition of an MBR partition table (a hard disk
// image), found from the bytes of the image alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/image/fat_image.h"

namespace fat {

namespace {

constexpr uint64_t kSector = 512;
constexpr int kMaxLogical = 128;  // partitions of an extended chain that are read

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class ImageFile {
 public:
  explicit ImageFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  bool opened() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  // One sector at offset; false when it does not lie wholly in the file.
  bool read(uint64_t offset, std::array<uint8_t, kSector>& sector) const {
    if (offset > size_ || size_ - offset < kSector) return false;
    return pread(fd_, sector.data(), kSector, static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(kSector);
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct BootSector {
  uint32_t bytes_per_sector = 0;
  uint64_t total_sectors = 0;
  uint32_t cluster_bytes = 0;
  FatType type = FatType::fat12;
};

// Reads the BIOS parameter block of a FAT boot sector; false when the sector
// is none.
bool parse_boot_sector(const std::array<uint8_t, kSector>& s, BootSector& out) {
  if (s[0] != 0xEB && s[0] != 0xE9) return false;
  const uint32_t bytes_per_sector = le16(&s[11]);
  const uint32_t per_cluster = s[13];
  const uint32_t reserved = le16(&s[14]);
  const uint32_t fats = s[16];
  const uint32_t root_entries = le16(&s[17]);
  const uint32_t total16 = le16(&s[19]);
  const uint8_t media = s[21];
  const uint32_t fat16_size = le16(&s[22]);
  const uint32_t total32 = le32(&s[32]);
  const uint32_t fat32_size = le32(&s[36]);
  if (bytes_per_sector != 512 && bytes_per_sector != 1024 && bytes_per_sector != 2048 &&
      bytes_per_sector != 4096)
    return false;
  if (per_cluster == 0 || (per_cluster & (per_cluster - 1)) != 0) return false;
  if (reserved == 0 || fats == 0 || fats > 4) return false;
  if (media != 0xF0 && media < 0xF8) return false;
  const uint64_t total = total16 != 0 ? total16 : total32;
  const uint64_t fat_size = fat16_size != 0 ? fat16_size : fat32_size;
  if (total == 0 || fat_size == 0) return false;
  const uint64_t root_sectors = (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
  const uint64_t meta = reserved + fats * fat_size + root_sectors;
  if (meta >= total) return false;
  const uint64_t clusters = (total - meta) / per_cluster;
  out.bytes_per_sector = bytes_per_sector;
  out.total_sectors = total;
  out.cluster_bytes = bytes_per_sector * per_cluster;
  // The type follows from the count of clusters alone, as DOS decides it.
  out.type = clusters < 4085 ? FatType::fat12 : clusters < 65525 ? FatType::fat16 : FatType::fat32;
  if (out.type == FatType::fat32 && (root_entries != 0 || fat16_size != 0)) return false;
  return true;
}

bool fat_partition_type(uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return false;
  }
}

bool extended_partition_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct PartitionEntry {
  uint8_t status;
  uint8_t type;
  uint32_t first;  // LBA
  uint32_t sectors;
};

PartitionEntry entry_at(const std::array<uint8_t, kSector>& s, int index) {
  const uint8_t* p = &s[0x1BE + 16 * index];
  return {p[0], p[4], le32(p + 8), le32(p + 12)};
}

bool has_signature(const std::array<uint8_t, kSector>& s) { return s[510] == 0x55 && s[511] == 0xAA; }

// An MBR's table: every status byte 00h or 80h and at least one partition.
bool plausible_table(const std::array<uint8_t, kSector>& s) {
  if (!has_signature(s)) return false;
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    const PartitionEntry e = entry_at(s, i);
    if (e.status != 0x00 && e.status != 0x80) return false;
    if (e.type != 0) any = true;
  }
  return any;
}

struct Candidate {
  uint16_t number;
  uint8_t type;
  uint64_t first;  // LBA from the start of the image
  uint64_t sectors;
};

// The logical partitions of the extended partition at first (LBA), numbered
// from 5. False with error when the chain cannot be read.
bool read_extended_chain(const ImageFile& image, uint64_t extended_first,
                         std::vector<Candidate>& out, std::string& error) {
  std::set<uint64_t> seen;
  uint64_t ebr = extended_first;
  for (int n = 0; n < kMaxLogical; ++n) {
    std::array<uint8_t, kSector> s;
    if (!seen.insert(ebr).second) {
      error = "its extended partition chain loops back on itself";
      return false;
    }
    if (!image.read(ebr * kSector, s) || !has_signature(s)) {
      error = "its extended partition chain cannot be read (an entry points past the image's "
              "end or at no partition table)";
      return false;
    }
    const PartitionEntry logical = entry_at(s, 0);
    const PartitionEntry next = entry_at(s, 1);
    if (logical.type != 0)
      out.push_back({static_cast<uint16_t>(5 + n), logical.type, ebr + logical.first,
                     logical.sectors});
    if (next.type == 0 || next.first == 0) return true;
    if (!extended_partition_type(next.type)) {
      error = "its extended partition chain holds an entry of an unknown kind";
      return false;
    }
    ebr = extended_first + next.first;
  }
  error = "its extended partition chain is longer than " + std::to_string(kMaxLogical) +
          " partitions";
  return false;
}

std::string hex_type(uint8_t type) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string{digits[type >> 4], digits[type & 15]} + "h";
}

}  // namespace

ImageSetting parse_image_setting(std::string_view value) {
  ImageSetting setting{std::string(value), 0};
  struct stat st;
  if (stat(setting.path.c_str(), &st) == 0) return setting;
  const size_t at = value.rfind('@');
  if (at == std::string_view::npos || at + 1 >= value.size() || value.size() - at > 4)
    return setting;
  unsigned number = 0;
  for (char c : value.substr(at + 1)) {
    if (c < '0' || c > '9') return setting;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number == 0) return setting;
  return {std::string(value.substr(0, at)), static_cast<uint16_t>(number)};
}

bool names_image_file(const ImageSetting& setting) {
  struct stat st;
  return stat(setting.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool read_layout(const ImageSetting& setting, ImageLayout& layout, std::string& error) {
  layout = ImageLayout{};
  const ImageFile image(setting.path);
  if (!image.opened()) {
    error = std::string("it cannot be read (") + std::strerror(errno) + ")";
    return false;
  }
  std::array<uint8_t, kSector> first;
  if (!image.read(0, first)) {
    error = "it is too short to be a disk image (truncated?)";
    return false;
  }

  uint64_t offset = 0;
  uint64_t limit = image.size();
  BootSector boot;
  if (parse_boot_sector(first, boot)) {
    if (setting.partition != 0) {
      error = "it holds a file system without a partition table, so it has no partition " +
              std::to_string(setting.partition);
      return false;
    }
  } else if (plausible_table(first)) {
    std::vector<Candidate> candidates;
    std::vector<uint64_t> extended;
    for (int i = 0; i < 4; ++i) {
      const PartitionEntry e = entry_at(first, i);
      if (e.type == 0xEE) {
        error = "it is a GPT disk (a protective MBR), which DOS cannot use; give a disk with "
                "an MBR partition table";
        return false;
      }
      if (e.type == 0) continue;
      candidates.push_back({static_cast<uint16_t>(i + 1), e.type, e.first, e.sectors});
      if (extended_partition_type(e.type)) extended.push_back(e.first);
    }
    // The logical partitions are read only when they are wanted: a primary
    // FAT partition comes first, as DOS gives it the first drive letter.
    const bool primary_fat = std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) {
      return fat_partition_type(c.type);
    });
    if (setting.partition > 4 || (setting.partition == 0 && !primary_fat)) {
      if (extended.size() > 1) {
        error = "its partition table holds more than one extended partition";
        return false;
      }
      if (!extended.empty() && !read_extended_chain(image, extended.front(), candidates, error))
        return false;
    }
    const Candidate* chosen = nullptr;
    for (const Candidate& c : candidates) {
      if (setting.partition != 0 ? c.number == setting.partition : fat_partition_type(c.type)) {
        chosen = &c;
        break;
      }
    }
    if (chosen == nullptr) {
      error = setting.partition != 0
                  ? "it has no partition " + std::to_string(setting.partition)
                  : "its partition table holds no FAT partition (types 01h, 04h, 06h, 0Bh, 0Ch, "
                    "0Eh)";
      return false;
    }
    const std::string which = "partition " + std::to_string(chosen->number);
    if (!fat_partition_type(chosen->type)) {
      error = which + " is of type " + hex_type(chosen->type) + ", not a FAT partition";
      return false;
    }
    offset = chosen->first * kSector;
    if (chosen->first == 0 || chosen->sectors == 0 || offset >= image.size()) {
      error = which + " lies outside the image (truncated?)";
      return false;
    }
    limit = std::min<uint64_t>(image.size() - offset, chosen->sectors * kSector);
    std::array<uint8_t, kSector> s;
    if (!image.read(offset, s) || !parse_boot_sector(s, boot)) {
      error = which + " holds no FAT file system (not formatted?)";
      return false;
    }
    layout.partition = chosen->number;
  } else {
    error = "it is neither a FAT file system nor a disk with an MBR partition table";
    return false;
  }

  const uint64_t size = boot.total_sectors * boot.bytes_per_sector;
  if (size > limit) {
    error = layout.partition != 0 && size <= image.size() - offset
                ? "the file system of partition " + std::to_string(layout.partition) +
                      " is larger than its partition"
                : "the file system reaches past the end of the image (truncated?)";
    return false;
  }
  layout.offset = offset;
  layout.size = size;
  layout.cluster_bytes = boot.cluster_bytes;
  layout.type = boot.type;
  return true;
}

bool valid_short_name(std::string_view name) {
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;
  auto allowed = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 128) return b != 0xFF && b != 0xE5;  // FFh is a blank; E5h marks deleted entries
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&()-@^_`{}~", c) != nullptr && c != '\0';
  };
  for (char c : base)
    if (!allowed(c)) return false;
  for (char c : ext)
    if (!allowed(c)) return false;
  return true;
}

}  // namespace fat
