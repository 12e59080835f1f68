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

#include "platform/cp437.h"
#include "platform/image/fat_image.h"

namespace fat {

namespace {

constexpr uint64_t SECTOR = 512;
constexpr int MAX_LOGICAL = 128;  // partitions of an extended chain that are read

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class ImageFile {
 public:
  explicit ImageFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ && fstat(fd_.get(), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }

  bool opened() const { return static_cast<bool>(fd_); }
  uint64_t size() const { return size_; }
  // One sector at offset; false when it does not lie wholly in the file.
  bool read(uint64_t offset, std::array<uint8_t, SECTOR>& sector) const {
    if (offset > size_ || size_ - offset < SECTOR) return false;
    return pread(fd_.get(), sector.data(), SECTOR, static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(SECTOR);
  }

 private:
  os::Descriptor fd_;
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
bool parse_boot_sector(const std::array<uint8_t, SECTOR>& s, BootSector& out) {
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

PartitionEntry entry_at(const std::array<uint8_t, SECTOR>& s, int index) {
  const uint8_t* p = &s[0x1BE + 16 * index];
  return {p[0], p[4], le32(p + 8), le32(p + 12)};
}

bool has_signature(const std::array<uint8_t, SECTOR>& s) { return s[510] == 0x55 && s[511] == 0xAA; }

// An MBR's table: every status byte 00h or 80h and at least one partition.
bool plausible_table(const std::array<uint8_t, SECTOR>& s) {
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
  for (int n = 0; n < MAX_LOGICAL; ++n) {
    std::array<uint8_t, SECTOR> s;
    if (!seen.insert(ebr).second) {
      error = "its extended partition chain loops back on itself";
      return false;
    }
    if (!image.read(ebr * SECTOR, s) || !has_signature(s)) {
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
  error = "its extended partition chain is longer than " + std::to_string(MAX_LOGICAL) +
          " partitions";
  return false;
}

std::string hex_type(uint8_t type) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string{digits[type >> 4], digits[type & 15]} + "h";
}

// The partition of the MBR table in first that the setting picks (0: the
// first FAT partition). False with error when there is none to use.
bool choose_partition(const ImageFile& image, const std::array<uint8_t, SECTOR>& first,
                      uint16_t wanted, Candidate& chosen, std::string& error) {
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
  if (wanted > 4 || (wanted == 0 && !primary_fat)) {
    if (extended.size() > 1) {
      error = "its partition table holds more than one extended partition";
      return false;
    }
    if (!extended.empty() && !read_extended_chain(image, extended.front(), candidates, error))
      return false;
  }
  for (const Candidate& c : candidates) {
    if (wanted != 0 ? c.number == wanted : fat_partition_type(c.type)) {
      chosen = c;
      return true;
    }
  }
  error = wanted != 0 ? "it has no partition " + std::to_string(wanted)
                      : "its partition table holds no FAT partition (types 01h, 04h, 06h, 0Bh, "
                        "0Ch, 0Eh)";
  return false;
}

// Where the chosen partition's file system lies (offset, and the bytes it
// may take), and its boot sector. False with error when it holds none.
bool read_partition(const ImageFile& image, const Candidate& chosen, uint64_t& offset,
                    uint64_t& limit, BootSector& boot, std::string& error) {
  const std::string which = "partition " + std::to_string(chosen.number);
  if (!fat_partition_type(chosen.type)) {
    error = which + " is of type " + hex_type(chosen.type) + ", not a FAT partition";
    return false;
  }
  offset = chosen.first * SECTOR;
  if (chosen.first == 0 || chosen.sectors == 0 || offset >= image.size()) {
    error = which + " lies outside the image (truncated?)";
    return false;
  }
  limit = std::min<uint64_t>(image.size() - offset, chosen.sectors * SECTOR);
  std::array<uint8_t, SECTOR> s;
  if (!image.read(offset, s) || !parse_boot_sector(s, boot)) {
    error = which + " holds no FAT file system (not formatted?)";
    return false;
  }
  return true;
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
  std::array<uint8_t, SECTOR> first;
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
    Candidate chosen{};
    if (!choose_partition(image, first, setting.partition, chosen, error) ||
        !read_partition(image, chosen, offset, limit, boot, error))
      return false;
    layout.partition = chosen.number;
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


// ---------------------------------------------------------------------------
// Reading the file system from the image's bytes

namespace {

constexpr uint8_t READ_ONLY = 0x01;
constexpr uint8_t VOLUME_LABEL = 0x08;
constexpr uint8_t DIRECTORY_ATTRIBUTE = 0x10;
constexpr uint8_t LONG_NAME_SLOT = 0x0F;
constexpr size_t DIRECTORY_ENTRY = 32;

bool read_exactly(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Letters as the mtools programs match names: case does not count (the
// letters of code page 437 folded as Unicode folds them); trailing blanks and
// dots of a long name are no part of it.
char32_t fold(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  return c;
}

std::u32string folded(std::u32string text) {
  while (!text.empty() && (text.back() == U' ' || text.back() == U'.')) text.pop_back();
  for (char32_t& c : text) c = fold(c);
  return text;
}

std::u32string unicode_of(std::string_view dos) {
  std::u32string out;
  for (char c : dos) {
    const auto b = static_cast<unsigned char>(c);
    out += b < 128 ? static_cast<char32_t>(b) : cp437_to_unicode(b);
  }
  return out;
}

// The DOS name a long name reads as, when it reads as a short name.
bool dos_name_of(const std::u32string& long_name, std::string& out) {
  out.clear();
  std::u32string trimmed = long_name;
  while (!trimmed.empty() && (trimmed.back() == U' ' || trimmed.back() == U'.')) trimmed.pop_back();
  for (char32_t c : trimmed) {
    int code = unicode_to_cp437(c);
    if (code < 0) code = unicode_to_cp437(fold(c));
    if (code < 32) return false;
    char b = static_cast<char>(code);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    out += b;
  }
  return valid_short_name(out);
}

struct RawEntry {
  Entry entry;
  std::u32string long_name;
};

// The characters of a long-name slot: 13 UTF-16 units at three places.
void slot_units(const uint8_t* e, std::array<char16_t, 13>& units) {
  static constexpr int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 13; ++i) units[i] = static_cast<char16_t>(le16(e + at[i]));
}

std::u32string long_name_of(const std::vector<std::array<char16_t, 13>>& slots) {
  std::u16string units;
  for (const auto& slot : slots) {
    for (char16_t u : slot) {
      if (u == 0) break;
      units += u;
    }
    if (std::find(slot.begin(), slot.end(), u'\0') != slot.end()) break;
  }
  std::u32string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (c != 0xFFFF) out += c;
  }
  return out;
}

// The entries of one directory's bytes, up to its end mark; long names are
// gathered from the slots before an entry, whatever their checksum says, as
// the tools may take them.
void parse_directory(const std::string& bytes, std::vector<RawEntry>& out) {
  std::vector<std::array<char16_t, 13>> slots;  // in the order of the name
  for (size_t at = 0; at + DIRECTORY_ENTRY <= bytes.size(); at += DIRECTORY_ENTRY) {
    const auto* e = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    if (e[0] == 0x00) return;
    if (e[0] == 0xE5) {
      slots.clear();
      continue;
    }
    const uint8_t attributes = e[11];
    if (attributes == LONG_NAME_SLOT) {
      if (e[0] & 0x40) slots.clear();
      std::array<char16_t, 13> units;
      slot_units(e, units);
      slots.insert(slots.begin(), units);
      continue;
    }
    if (attributes & VOLUME_LABEL) {
      slots.clear();
      continue;
    }
    std::string base(reinterpret_cast<const char*>(e), 8);
    std::string ext(reinterpret_cast<const char*>(e + 8), 3);
    if (base[0] == 0x05) base[0] = static_cast<char>(0xE5);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    RawEntry raw;
    raw.entry.name = ext.empty() ? base : base + "." + ext;
    raw.entry.directory = (attributes & DIRECTORY_ATTRIBUTE) != 0;
    raw.entry.read_only = (attributes & READ_ONLY) != 0;
    raw.entry.hidden = (attributes & 0x02) != 0;
    raw.entry.system = (attributes & 0x04) != 0;
    raw.entry.size = raw.entry.directory ? 0 : le32(e + 28);
    raw.entry.cluster = le16(e + 26) | static_cast<uint32_t>(le16(e + 20)) << 16;
    if (!slots.empty()) raw.long_name = long_name_of(slots);
    slots.clear();
    if (raw.entry.name == "." || raw.entry.name == "..") continue;
    out.push_back(std::move(raw));
  }
}

// Which names of a directory the tools cannot tell apart: a long name that
// reads as another entry's short name, two short names that fold to one, a
// name holding a character the tools take as a pattern. Such names are
// flagged, and a long name that reads as a short name no entry has is
// listed as that name, twice, so that it names nothing.
std::vector<Entry> settle_names(std::vector<RawEntry>& raw) {
  std::vector<std::u32string> shorts;
  for (const RawEntry& r : raw) shorts.push_back(folded(unicode_of(r.entry.name)));
  std::vector<Entry> shadows;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i].entry.name.find_first_of("*?[]") != std::string::npos) raw[i].entry.ambiguous = true;
    for (size_t j = i + 1; j < raw.size(); ++j)
      if (shorts[i] == shorts[j]) raw[i].entry.ambiguous = raw[j].entry.ambiguous = true;
    if (raw[i].long_name.empty()) continue;
    const std::u32string name = folded(raw[i].long_name);
    if (name == shorts[i]) continue;
    bool shadows_one = false;
    for (size_t j = 0; j < raw.size(); ++j) {
      if (j != i && shorts[j] == name) {
        raw[j].entry.ambiguous = true;
        shadows_one = true;
      }
    }
    std::string dos_name;
    if (!dos_name_of(raw[i].long_name, dos_name)) continue;
    const Entry shadow{.name = dos_name, .directory = raw[i].entry.directory, .ambiguous = true};
    shadows.push_back(shadow);
    if (!shadows_one) shadows.push_back(shadow);
  }
  std::vector<Entry> entries;
  for (RawEntry& r : raw) entries.push_back(std::move(r.entry));
  entries.insert(entries.end(), shadows.begin(), shadows.end());
  return entries;
}

std::string dos_path(const Path& path, const std::string& name) {
  std::string out;
  for (const std::string& component : path) out += "\\" + component;
  return out + "\\" + name;
}

}  // namespace

bool names_match(std::string_view a, std::string_view b) {
  return folded(unicode_of(a)) == folded(unicode_of(b));
}

// Who holds each cluster in the walk of every chain: a cluster met twice is
// shared, or a loop.
struct FatReader::Chains {
  std::vector<uint32_t> owner;
  uint32_t count = 0;
};

bool FatReader::scan(int fd, const ImageLayout& layout, std::string& error) {
  fd_ = fd;
  offset_ = layout.offset;
  directories_.clear();
  damage_.clear();
  fat_.clear();
  uint64_t table_at = 0;
  uint64_t table_bytes = 0;
  return read_boot(table_at, table_bytes, error) && read_table(table_at, table_bytes, error) &&
         read_directories(error);
}

bool FatReader::read_boot(uint64_t& table_at, uint64_t& table_bytes, std::string& error) {
  std::array<uint8_t, SECTOR> s;
  if (!read_exactly(fd_, offset_, s.data(), s.size())) {
    error = "its boot sector cannot be read";
    return false;
  }
  BootSector boot;
  if (!parse_boot_sector(s, boot)) {
    error = "it holds no FAT file system now";
    return false;
  }
  sector_bytes_ = boot.bytes_per_sector;
  cluster_bytes_ = boot.cluster_bytes;
  type_ = boot.type;
  const uint32_t reserved = le16(&s[14]);
  const uint32_t fats = s[16];
  root_entries_ = le16(&s[17]);
  const uint64_t fat_sectors = le16(&s[22]) != 0 ? le16(&s[22]) : le32(&s[36]);
  first_fat_ = uint64_t{reserved} * sector_bytes_;
  // FAT32 may keep one active table instead of mirroring them all.
  uint32_t active = 0;
  if (type_ == FatType::fat32 && (le16(&s[40]) & 0x80) != 0) active = le16(&s[40]) & 0x0F;
  if (active >= fats) active = 0;
  root_start_ = first_fat_ + fats * fat_sectors * sector_bytes_;
  const uint64_t root_bytes = (uint64_t{root_entries_} * DIRECTORY_ENTRY + sector_bytes_ - 1) /
                              sector_bytes_ * sector_bytes_;
  data_start_ = root_start_ + root_bytes;
  root_cluster_ = type_ == FatType::fat32 ? le32(&s[44]) : 0;
  const uint64_t clusters = (boot.total_sectors * sector_bytes_ - data_start_) / cluster_bytes_;
  max_cluster_ = static_cast<uint32_t>(clusters + 1);
  table_bytes = fat_sectors * sector_bytes_;
  table_at = first_fat_ + active * table_bytes;
  return true;
}

bool FatReader::read_table(uint64_t table_at, uint64_t table_bytes, std::string& error) {
  // The table as numbers, one a cluster.
  const uint64_t needed = type_ == FatType::fat12   ? (uint64_t{max_cluster_} + 1) * 3 / 2 + 1
                          : type_ == FatType::fat16 ? (uint64_t{max_cluster_} + 1) * 2
                                                    : (uint64_t{max_cluster_} + 1) * 4;
  if (needed > table_bytes) {
    damage_ = "its FAT is too small for its clusters";
  }
  std::string table(static_cast<size_t>(std::min(table_bytes, needed + 4)), '\0');
  if (!read_exactly(fd_, offset_ + table_at, table.data(), table.size())) {
    error = "its FAT cannot be read (truncated?)";
    return false;
  }
  const auto* t = reinterpret_cast<const uint8_t*>(table.data());
  fat_.assign(max_cluster_ + 1, 0);
  uint64_t free_clusters = 0;
  for (uint32_t c = 2; c <= max_cluster_; ++c) {
    uint32_t v = 0;
    if (type_ == FatType::fat12) {
      const uint64_t at = c + c / 2;
      if (at + 1 >= table.size()) break;
      const uint16_t pair = le16(t + at);
      v = (c & 1) ? pair >> 4 : pair & 0x0FFF;
      if (v >= 0xFF7) v |= 0x0FFFF000;  // bad and end marks as FAT32 writes them
    } else if (type_ == FatType::fat16) {
      if (uint64_t{c} * 2 + 1 >= table.size()) break;
      v = le16(t + uint64_t{c} * 2);
      if (v >= 0xFFF7) v |= 0x0FFF0000;
    } else {
      if (uint64_t{c} * 4 + 3 >= table.size()) break;
      v = le32(t + uint64_t{c} * 4) & 0x0FFFFFFF;
    }
    fat_[c] = v;
    if (v == 0) ++free_clusters;
  }
  free_bytes_ = free_clusters * cluster_bytes_;
  return true;
}

bool FatReader::walk(uint32_t first, const std::string& what, Chains& chains,
                     std::vector<uint32_t>& chain) {
  const uint32_t id = ++chains.count;
  for (uint32_t c = first;;) {
    if (c < 2 || c > max_cluster_) {
      damage_ = "the cluster chain of " + what + " leads outside the file system";
      return false;
    }
    if (chains.owner[c] == id) {
      damage_ = "the cluster chain of " + what + " loops";
      return false;
    }
    if (chains.owner[c] != 0) {
      damage_ = what + " shares a cluster with another file or directory";
      return false;
    }
    chains.owner[c] = id;
    chain.push_back(c);
    const uint32_t v = fat_[c];
    if (v == 0) {
      damage_ = "the cluster chain of " + what + " holds a cluster marked free";
      return false;
    }
    if (v == 0x0FFFFFF7) {
      damage_ = "the cluster chain of " + what + " holds a cluster marked bad";
      return false;
    }
    if (v >= 0x0FFFFFF8) return true;
    c = v;
  }
}

bool FatReader::read_chain(const std::vector<uint32_t>& chain, std::string& bytes) const {
  bytes.assign(chain.size() * uint64_t{cluster_bytes_}, '\0');
  for (size_t i = 0; i < chain.size(); ++i)
    if (!read_exactly(fd_, offset_ + data_start_ + uint64_t{chain[i] - 2} * cluster_bytes_,
                      bytes.data() + i * cluster_bytes_, cluster_bytes_))
      return false;
  return true;
}

bool FatReader::read_directories(std::string& error) {
  Chains chains{.owner = std::vector<uint32_t>(max_cluster_ + 1, 0)};
  struct Pending {
    Path path;
    uint32_t cluster;
  };
  std::vector<Pending> pending{{{}, type_ == FatType::fat32 ? root_cluster_ : 0}};
  while (!pending.empty()) {
    const Pending dir = std::move(pending.back());
    pending.pop_back();
    std::string bytes;
    if (dir.path.empty() && type_ != FatType::fat32) {
      bytes.assign(root_entries_ * DIRECTORY_ENTRY, '\0');
      if (!read_exactly(fd_, offset_ + root_start_, bytes.data(), bytes.size())) {
        error = "its root directory cannot be read (truncated?)";
        return false;
      }
    } else {
      std::vector<uint32_t> chain;
      const std::string what = dir.path.empty() ? std::string("the root directory")
                                                : dos_path(Path(dir.path.begin(), dir.path.end() - 1),
                                                           dir.path.back());
      if (dir.cluster == 0) {
        if (damage_.empty()) damage_ = what + " has no cluster";
        continue;
      }
      if (!walk(dir.cluster, what, chains, chain)) continue;
      if (!read_chain(chain, bytes)) {
        error = "a directory cannot be read (truncated?)";
        return false;
      }
    }
    std::vector<RawEntry> raw;
    parse_directory(bytes, raw);
    for (RawEntry& r : raw) {
      Entry& e = r.entry;
      // The high half of the first cluster is FAT32's alone.
      if (type_ != FatType::fat32) e.cluster &= 0xFFFF;
      if (e.directory) {
        Path below = dir.path;
        below.push_back(e.name);
        pending.push_back({std::move(below), e.cluster});
      } else {
        check_file(dir.path, e, chains);
      }
    }
    directories_.push_back({dir.path, settle_names(raw)});
  }
  return true;
}

void FatReader::check_file(const Path& directory, Entry& e, Chains& chains) {
  if (e.cluster == 0) {
    e.whole = e.size == 0;
    return;
  }
  std::vector<uint32_t> chain;
  const std::string saved = damage_;
  if (!walk(e.cluster, dos_path(directory, e.name), chains, chain)) {
    if (!saved.empty()) damage_ = saved;
    e.whole = false;
    return;
  }
  e.whole = chain.size() * uint64_t{cluster_bytes_} >= e.size;
}

bool FatReader::read_clusters(uint32_t first, uint64_t bytes, std::string& data) const {
  data.assign(static_cast<size_t>(bytes), '\0');
  uint64_t done = 0;
  uint32_t c = first;
  uint64_t steps = 0;
  while (done < bytes) {
    if (c < 2 || c > max_cluster_ || ++steps > max_cluster_) return false;
    // A run of consecutive clusters is read in one piece.
    uint32_t run = 1;
    while (done + uint64_t{run} * cluster_bytes_ < bytes && fat_[c + run - 1] == c + run &&
           c + run <= max_cluster_)
      ++run;
    const uint64_t take = std::min<uint64_t>(uint64_t{run} * cluster_bytes_, bytes - done);
    if (!read_exactly(fd_, offset_ + data_start_ + uint64_t{c - 2} * cluster_bytes_,
                      data.data() + done, static_cast<size_t>(take)))
      return false;
    done += take;
    steps += run - 1;
    const uint32_t last = c + run - 1;
    if (done >= bytes) break;
    const uint32_t v = fat_[last];
    if (v == 0 || v >= 0x0FFFFFF7) return false;  // ends (or breaks) before the size
    c = v;
  }
  return true;
}

bool FatReader::read(const Entry& file, std::string& data) const {
  data.clear();
  if (file.directory || !file.whole || fd_ < 0) return false;
  if (file.size == 0) return true;
  return read_clusters(file.cluster, file.size, data);
}

}  // namespace fat
