// Where the FAT file system of a disk image lies: a boot sector at the start
// (a floppy image), or a partition of an MBR partition table (a hard disk
// image), found from the bytes of the image alone.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/cp437.h"
#include "platform/host/native_files.h"
#include "platform/image/fat_image.h"

namespace fat {

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint32_t DIRECTORY_BYTES = 32;  // one directory entry
constexpr int MAX_LOGICAL = 128;  // partitions of an extended chain that are read

// Put together byte by byte, so the pointer needs no alignment and the host's byte order does not
// matter.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A fault of a file system that is none to use.
Fault unusable(std::string detail) { return {dos::Failure::invalid_drive, std::move(detail)}; }

// Reads size bytes at offset whole: the host's failure, or Failure::io_error
// when the file ends first.
dos::Failure read_exactly(const os::Descriptor& file, uint64_t offset, void* buffer, size_t size) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    size_t got = 0;
    if (const dos::Failure failure = os::read_at(file, offset + done, out + done, size - done, got)) return failure;
    if (got == 0) return dos::Failure::io_error;
    done += got;
  }
  return {};
}

class ImageFile {
 public:
  // The image file at path opened to be read: failure says why it is not.
  explicit ImageFile(const std::string& path) {
    failure = os::open_read_only(path, fd_);
    dos::EntryStatus status;
    if (!failure) failure = os::status_of(fd_, status, &size_);
  }

  uint64_t size() const { return size_; }
  // One sector at offset: Failure::io_error when it does not lie wholly in
  // the file.
  dos::Failure read(uint64_t offset, std::array<uint8_t, SECTOR>& sector) const {
    if (offset > size_ || size_ - offset < SECTOR) return dos::Failure::io_error;
    return read_exactly(fd_, offset, sector.data(), SECTOR);
  }

  dos::Failure failure;

 private:
  os::Descriptor fd_;
  uint64_t size_ = 0;
};

struct BootSector {
  uint32_t bytes_per_sector = 0;
  uint64_t total_sectors = 0;
  uint32_t cluster_bytes = 0;
  uint32_t root_entries = 0;
  FatType type = FatType::fat12;
};

// The most clusters a FAT can count: FAT32's entries give 28 bits, and the
// values from 0FFFFFF7h on mark bad clusters and chain ends.
constexpr uint64_t MOST_CLUSTERS = 0x0FFFFFF5;

// Reads the BIOS parameter block of a FAT boot sector; a fault (without a
// phrase) when the sector is none. A sector that has the form of one but
// counts more clusters than any FAT can address is none either, and the
// fault's phrase says so.
Fault parse_boot_sector(const std::array<uint8_t, SECTOR>& s, BootSector& out) {
  const Fault none = unusable({});
  if (s[0] != 0xEB && s[0] != 0xE9) return none;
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
    return none;
  if (per_cluster == 0 || (per_cluster & (per_cluster - 1)) != 0) return none;
  if (reserved == 0 || fats == 0 || fats > 4) return none;
  if (media != 0xF0 && media < 0xF8) return none;
  const uint64_t total = total16 != 0 ? total16 : total32;
  const uint64_t fat_size = fat16_size != 0 ? fat16_size : fat32_size;
  if (total == 0 || fat_size == 0) return none;
  const uint64_t root_sectors = (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
  const uint64_t meta = reserved + fats * fat_size + root_sectors;
  if (meta >= total) return none;
  const uint64_t clusters = (total - meta) / per_cluster;
  if (clusters > MOST_CLUSTERS)
    return unusable("its boot sector counts " + std::to_string(clusters) +
                    " clusters, more than a FAT can address (a crafted or damaged boot sector)");
  out.bytes_per_sector = bytes_per_sector;
  out.total_sectors = total;
  out.cluster_bytes = bytes_per_sector * per_cluster;
  out.root_entries = root_entries;
  // The type follows from the count of clusters alone, as DOS decides it.
  out.type = clusters < 4085 ? FatType::fat12 : clusters < 65525 ? FatType::fat16 : FatType::fat32;
  if (out.type == FatType::fat32 && (root_entries != 0 || fat16_size != 0)) return none;
  return {};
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
  // Four entries of 16 bytes start at 1BEh (446). The last one starts at 494 and ends at 510,
  // right before the signature, so index must be 0 to 3.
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
// from 5. A fault when the chain cannot be read.
Fault read_extended_chain(const ImageFile& image, uint64_t extended_first, std::vector<Candidate>& out) {
  std::set<uint64_t> seen;
  uint64_t ebr = extended_first;
  for (int n = 0; n < MAX_LOGICAL; ++n) {
    std::array<uint8_t, SECTOR> s;
    if (!seen.insert(ebr).second) return unusable("its extended partition chain loops back on itself");
    const dos::Failure unread = image.read(ebr * SECTOR, s);
    if (unread || !has_signature(s))
      return {unread ? unread : dos::Failure(dos::Failure::invalid_drive),
              "its extended partition chain cannot be read (an entry points past the image's "
              "end or at no partition table)"};
    const PartitionEntry logical = entry_at(s, 0);
    const PartitionEntry next = entry_at(s, 1);
    if (logical.type != 0)
      out.push_back({static_cast<uint16_t>(5 + n), logical.type, ebr + logical.first,
                     logical.sectors});
    if (next.type == 0 || next.first == 0) return {};
    if (!extended_partition_type(next.type))
      return unusable("its extended partition chain holds an entry of an unknown kind");
    ebr = extended_first + next.first;
  }
  return unusable("its extended partition chain is longer than " + std::to_string(MAX_LOGICAL) + " partitions");
}

std::string hex_type(uint8_t type) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string{digits[type >> 4], digits[type & 15]} + "h";
}

// The partition of the MBR table in first that the setting picks (0: the
// first FAT partition). A fault when there is none to use.
Fault choose_partition(const ImageFile& image, const std::array<uint8_t, SECTOR>& first, uint16_t wanted,
                       Candidate& chosen) {
  std::vector<Candidate> candidates;
  std::vector<uint64_t> extended;
  for (int i = 0; i < 4; ++i) {
    const PartitionEntry e = entry_at(first, i);
    if (e.type == 0xEE)
      return unusable("it is a GPT disk (a protective MBR), which DOS cannot use; give a disk with "
                      "an MBR partition table");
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
    if (extended.size() > 1) return unusable("its partition table holds more than one extended partition");
    if (!extended.empty())
      if (Fault fault = read_extended_chain(image, extended.front(), candidates)) return fault;
  }
  for (const Candidate& c : candidates) {
    if (wanted != 0 ? c.number == wanted : fat_partition_type(c.type)) {
      chosen = c;
      return {};
    }
  }
  return unusable(wanted != 0 ? "it has no partition " + std::to_string(wanted)
                              : "its partition table holds no FAT partition (types 01h, 04h, 06h, 0Bh, "
                                "0Ch, 0Eh)");
}

// Where the chosen partition's file system lies (offset, and the bytes it
// may take), and its boot sector. A fault when it holds none.
Fault read_partition(const ImageFile& image, const Candidate& chosen, uint64_t& offset, uint64_t& limit,
                     BootSector& boot) {
  const std::string which = "partition " + std::to_string(chosen.number);
  if (!fat_partition_type(chosen.type))
    return unusable(which + " is of type " + hex_type(chosen.type) + ", not a FAT partition");
  offset = chosen.first * SECTOR;
  if (chosen.first == 0 || chosen.sectors == 0 || offset >= image.size())
    return {dos::Failure::io_error, which + " lies outside the image (truncated?)"};
  limit = std::min<uint64_t>(image.size() - offset, chosen.sectors * SECTOR);
  std::array<uint8_t, SECTOR> s;
  if (const dos::Failure unread = image.read(offset, s))
    return {unread, which + " holds no FAT file system (not formatted?)"};
  if (const Fault refused = parse_boot_sector(s, boot))
    return {refused.failure, refused.detail.empty() ? which + " holds no FAT file system (not formatted?)"
                                                    : which + ": " + refused.detail};
  return {};
}

}  // namespace

// Splits "PATH@N" into path and partition number. The whole value is tried as a path first, so an
// existing file whose name ends in "@2" is taken as it stands. A value with no usable number comes
// back whole with partition 0, which means that none was picked.
ImageSetting parse_image_setting(std::string_view value) {
  ImageSetting setting{std::string(value), 0};
  struct stat st;
  if (stat(setting.path.c_str(), &st) == 0) return setting;
  const size_t at = value.rfind('@');
  // At most three digits may follow the "@", so the number stays within 999 and fits its 16 bits.
  // For "disk.img@2" the size is 10 and the "@" is at 8, which leaves 2 characters, the sign and
  // one digit.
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

// stat follows symbolic links, so a link to a regular file counts. A directory or a device does
// not.
bool names_image_file(const ImageSetting& setting) {
  struct stat st;
  return stat(setting.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Fault read_layout(const ImageSetting& setting, ImageLayout& layout) {
  layout = ImageLayout{};
  const ImageFile image(setting.path);
  if (image.failure) return {image.failure, "it cannot be read (" + os::describe(image.failure) + ")"};
  std::array<uint8_t, SECTOR> first;
  if (const dos::Failure unread = image.read(0, first))
    return {unread, "it is too short to be a disk image (truncated?)"};

  uint64_t offset = 0;
  uint64_t limit = image.size();
  BootSector boot;
  if (const Fault refused = parse_boot_sector(first, boot); !refused) {
    if (setting.partition != 0)
      return unusable("it holds a file system without a partition table, so it has no partition " +
                      std::to_string(setting.partition));
  } else if (!refused.detail.empty()) {
    return refused;
  } else if (plausible_table(first)) {
    Candidate chosen{};
    if (Fault fault = choose_partition(image, first, setting.partition, chosen)) return fault;
    if (Fault fault = read_partition(image, chosen, offset, limit, boot)) return fault;
    layout.partition = chosen.number;
  } else {
    return unusable("it is neither a FAT file system nor a disk with an MBR partition table");
  }

  const uint64_t size = boot.total_sectors * boot.bytes_per_sector;
  if (size > limit) {
    if (layout.partition != 0 && size <= image.size() - offset)
      return unusable("the file system of partition " + std::to_string(layout.partition) +
                      " is larger than its partition");
    return {dos::Failure::io_error, "the file system reaches past the end of the image (truncated?)"};
  }
  // DOS and fsck.fat give a fixed root that ends inside a sector the whole
  // sector, mtools only the sectors it fills: the two would place every
  // cluster one sector apart, and what mtools wrote would be damage to DOS.
  if (boot.root_entries * DIRECTORY_BYTES % boot.bytes_per_sector != 0)
    return unusable("its root directory of " + std::to_string(boot.root_entries) +
                    " entries ends inside a sector of " + std::to_string(boot.bytes_per_sector) +
                    " bytes, where mtools places the data otherwise than DOS and fsck.fat do; "
                    "nothing is written to it");
  layout.offset = offset;
  layout.size = size;
  layout.cluster_bytes = boot.cluster_bytes;
  layout.type = boot.type;
  return {};
}

// Takes a base of 1 to 8 characters and, after a dot, an extension of 1 to 3. The split is at the
// first dot, and a dot is not an allowed character, so "A.B.C" fails on its extension. ".TXT" and
// "NAME." fail as well. Lower-case letters pass.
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
    // strchr also finds the ending zero of its string, so a zero byte has to be excluded by
    // itself.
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
// This value is the read-only, hidden, system and volume label bits together. A long-name slot
// therefore also has the label bit set and must be recognised before labels are skipped.
constexpr uint8_t LONG_NAME_SLOT = 0x0F;
constexpr size_t DIRECTORY_ENTRY = 32;

// Letters as the mtools programs match names: case does not count (the
// letters of code page 437 folded as Unicode folds them); trailing blanks and
// dots of a long name are no part of it.
char32_t fold(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 32;
  // The accented Latin-1 letters lie 32 above their capitals, as E9h does above C9h. F7h is the
  // division sign, not a letter, and FFh has its capital outside this block, at 178h.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  // Greek small letters are also 32 above their capitals. The final sigma (3C2h) is left alone
  // because no letter is assigned at 3A2h.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  return c;
}

std::u32string folded(std::u32string text) {
  while (!text.empty() && (text.back() == U' ' || text.back() == U'.')) text.pop_back();
  for (char32_t& c : text) c = fold(c);
  return text;
}

// Bytes below 128 are taken as ASCII, and the code page table is asked only for the upper half.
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
    // The character itself is tried first and its capital only when it has no code: small theta is
    // not in code page 437, but capital theta is.
    if (code < 0) code = unicode_to_cp437(fold(c));
    // Refuses control characters and also the negative result for a character that has no code
    // even when folded.
    if (code < 32) return false;
    char b = static_cast<char>(code);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    out += b;
  }
  return valid_short_name(out);
}

// A directory as parsed: its entries in order, and the long names gathered
// for some of them (by index).
struct Parsed {
  std::vector<Entry> entries;
  std::vector<std::pair<size_t, std::u32string>> long_names;
};

// The characters of a long-name slot: 13 UTF-16 units at three places.
void slot_units(const uint8_t* e, std::array<char16_t, 13>& units) {
  // The 13 units lie in groups of 5, 6 and 2, around the fields a slot shares with ordinary
  // entries: the attribute byte at 11 and the cluster word at 26.
  static constexpr int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 13; ++i) units[i] = static_cast<char16_t>(le16(e + at[i]));
}

std::u32string long_name_of(const std::vector<std::array<char16_t, 13>>& slots) {
  std::u16string units;
  for (const auto& slot : slots) {
    for (char16_t u : slot) {
      // A zero unit ends the name. It leaves only the inner loop, so the search below stops the
      // outer one before the padding of that slot or any later slot is added.
      if (u == 0) break;
      units += u;
    }
    if (std::find(slot.begin(), slot.end(), u'\0') != slot.end()) break;
  }
  std::u32string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A surrogate pair becomes one character: D83Dh DE00h gives 10000h + (3Dh << 10) + 200h =
    // 1F600h. A half without its partner is kept as it is.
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
void parse_directory(const std::string& bytes, Parsed& out) {
  out.entries.reserve(bytes.size() / DIRECTORY_ENTRY);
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
    std::string name = ext.empty() ? base : base + "." + ext;
    if (name == "." || name == "..") {
      slots.clear();
      continue;
    }
    Entry& entry = out.entries.emplace_back();
    entry.name = std::move(name);
    entry.directory = (attributes & DIRECTORY_ATTRIBUTE) != 0;
    entry.read_only = (attributes & READ_ONLY) != 0;
    entry.hidden = (attributes & 0x02) != 0;
    entry.system = (attributes & 0x04) != 0;
    entry.size = entry.directory ? 0 : le32(e + 28);
    entry.cluster = le16(e + 26) | static_cast<uint32_t>(le16(e + 20)) << 16;
    if (!slots.empty()) out.long_names.emplace_back(out.entries.size() - 1, long_name_of(slots));
    slots.clear();
  }
}

// Which names of a directory the tools cannot tell apart: a long name that
// reads as another entry's short name, two short names that fold to one, a
// name holding a character the tools take as a pattern. Such names are
// flagged, and a long name that reads as a short name no entry has is
// listed as that name, twice, so that it names nothing. The folded short
// names are looked up in a hash table, so a directory of 65,536 entries
// costs as many lookups, not their pairs.
// A name as the tools compare it (folded), in UTF-8: a short name's key
// stays within a string's own storage, so keying thousands of names costs
// no allocation each.
std::string name_key(const std::u32string& folded_name) {
  std::string key;
  for (char32_t c : folded_name) append_utf8(key, c);
  return key;
}

std::string short_key(std::string_view dos) {
  while (!dos.empty() && (dos.back() == ' ' || dos.back() == '.')) dos.remove_suffix(1);
  std::string key;
  for (char ch : dos) {
    const auto b = static_cast<unsigned char>(ch);
    const char32_t c = fold(b < 128 ? static_cast<char32_t>(b) : cp437_to_unicode(b));
    if (c < 128) key += static_cast<char>(c);
    else append_utf8(key, c);
  }
  return key;
}

// Leaves the entries as the directory lists them: the names flagged and
// the names listed twice appended.
void settle_names(Parsed& parsed) {
  std::vector<Entry>& raw = parsed.entries;
  std::vector<std::string> shorts;
  shorts.reserve(raw.size());
  for (const Entry& e : raw) shorts.push_back(short_key(e.name));
  // An open-addressed table of the folded short names: each slot holds the
  // first entry of a name, and next_alike links the others of that name.
  constexpr size_t NONE = SIZE_MAX;
  size_t slots = 16;
  while (slots < raw.size() * 2) slots *= 2;
  std::vector<size_t> first_of(slots, NONE);
  auto slot_of = [&](std::string_view key) {
    size_t k = std::hash<std::string_view>{}(key) & (slots - 1);
    while (first_of[k] != NONE && shorts[first_of[k]] != key) k = (k + 1) & (slots - 1);
    return k;
  };
  std::vector<size_t> next_alike(raw.size(), NONE);  // the next entry of the same name
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i].name.find_first_of("*?[]") != std::string::npos) raw[i].ambiguous = true;
    const size_t k = slot_of(shorts[i]);
    if (first_of[k] == NONE) {
      first_of[k] = i;
      continue;
    }
    // A twin: every entry of that name answers to both.
    const size_t first = first_of[k];
    raw[i].ambiguous = true;
    raw[first].ambiguous = true;
    next_alike[i] = next_alike[first];
    next_alike[first] = i;
  }
  std::vector<Entry> shadows;
  for (const auto& [i, long_name] : parsed.long_names) {
    const std::string name = name_key(folded(long_name));
    if (name == shorts[i]) continue;
    bool shadows_one = false;
    if (const size_t k = slot_of(name); first_of[k] != NONE) {
      for (size_t j = first_of[k]; j != NONE; j = next_alike[j]) raw[j].ambiguous = true;
      shadows_one = true;
    }
    std::string dos_name;
    if (!dos_name_of(long_name, dos_name)) continue;
    const Entry shadow{.name = dos_name, .directory = raw[i].directory, .ambiguous = true};
    shadows.push_back(shadow);
    if (!shadows_one) shadows.push_back(shadow);
  }
  raw.insert(raw.end(), shadows.begin(), shadows.end());
}

// Builds the name used in damage messages: the components A and B with C.TXT give "\A\B\C.TXT",
// and an empty path gives "\C.TXT".
std::string dos_path(const Path& path, const std::string& name) {
  std::string out;
  for (const std::string& component : path) out += "\\" + component;
  return out + "\\" + name;
}

}  // namespace

// Folds both names in the same way as settle_names, so a lookup and the ambiguity flags agree on
// which names are equal.
bool names_match(std::string_view a, std::string_view b) {
  return folded(unicode_of(a)) == folded(unicode_of(b));
}

namespace {

constexpr uint32_t BLOCK_CLUSTERS = 8192;      // table entries read in one piece
constexpr uint64_t KEPT_BLOCKS = 32u << 20;    // bytes of table blocks kept at most
constexpr uint64_t MIRRORS_CHECKED = 64u << 20;  // bytes of table whose copies are compared
constexpr uint64_t DIRECTORY_LIMIT = 65536 * DIRECTORY_ENTRY;  // DOS's most entries
constexpr size_t MOST_DEPTH = 256;  // levels; a DOS path of 64 characters reaches 32
constexpr uint32_t BAD = 0x0FFFFFF7;
constexpr uint32_t CHAIN_END = 0x0FFFFFF8;

// Bytes of the table a block of entries takes.
uint64_t block_bytes(FatType type) {
  return type == FatType::fat12 ? BLOCK_CLUSTERS * 3 / 2
         : type == FatType::fat16 ? BLOCK_CLUSTERS * 2
                                  : BLOCK_CLUSTERS * 4;
}

// Entry i of a block, its bad and end marks as FAT32 writes them; false when
// the table ends before it.
bool decode(const uint8_t* t, size_t size, uint32_t i, FatType type, uint32_t& v) {
  if (type == FatType::fat12) {
    const size_t at = i + i / 2;
    if (at + 1 >= size) return false;
    const uint16_t pair = le16(t + at);
    v = (i & 1) ? pair >> 4 : pair & 0x0FFF;
    if (v >= 0xFF7) v |= 0x0FFFF000;
  } else if (type == FatType::fat16) {
    if (size_t{i} * 2 + 1 >= size) return false;
    v = le16(t + size_t{i} * 2);
    if (v >= 0xFFF7) v |= 0x0FFF0000;
  } else {
    if (size_t{i} * 4 + 3 >= size) return false;
    v = le32(t + size_t{i} * 4) & 0x0FFFFFFF;
  }
  return true;
}

// What a damage line calls a file or directory.
std::string described(const Path& directory, const std::string* name) {
  if (name != nullptr) return dos_path(directory, *name);
  if (directory.empty()) return "the root directory";
  return dos_path(Path(directory.begin(), directory.end() - 1), directory.back());
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_path(const Path& a, const Path& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (ascii_upper(a[i][j]) != ascii_upper(b[i][j])) return false;
  }
  return true;
}

bool below(const Path& path, const Path& top) {
  return path.size() >= top.size() && same_path(Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(top.size())), top);
}

// What makes an entry the same one across a program's run: a rename or a
// new chain makes another.
std::string identity(const Entry& e) {
  return e.name + '\0' + std::to_string(e.cluster) + '\0' + std::to_string(e.size) +
         (e.directory ? "d" : "f");
}

struct FreeBits {
  void operator()(uint64_t* p) const { std::free(p); }
};

}  // namespace

// The clusters held by the chains walked so far (a bit a cluster, its pages
// touched only where chains lie), in the scan of every directory; an update
// checks each new chain on its own, as the clusters this run's programs
// freed may be taken again.
struct FatReader::Chains {
  std::unique_ptr<uint64_t, FreeBits> held;
  std::vector<uint32_t> chain;  // of the file walked last
};

struct FatReader::Pending {
  Path path;
  uint32_t cluster;
};

void FatReader::note_damage(std::string what) {
  if (damage_.empty()) damage_ = std::move(what);
}

const FatReader::TableBlock* FatReader::table_block(uint32_t index) const {
  auto it = blocks_.find(index);
  if (it != blocks_.end() && it->second.generation == generation_) return &it->second;
  const uint64_t size = block_bytes(type_);
  const uint64_t start = uint64_t{index} * size;
  const uint64_t length = start >= table_bytes_ ? 0 : std::min(size, table_bytes_ - start);
  if (it == blocks_.end()) {
    if (kept_bytes_ + length > KEPT_BLOCKS) {
      blocks_.clear();
      kept_bytes_ = 0;
    }
    it = blocks_.emplace(index, TableBlock{}).first;
  } else {
    kept_bytes_ -= it->second.size;
  }
  TableBlock& block = it->second;
  if (!block.bytes || block.size != length)
    block.bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max<uint64_t>(length, 1)));
  block.size = static_cast<size_t>(length);
  if (const dos::Failure failure = read_exactly(*image_, offset_ + table_at_ + start, block.bytes.get(), block.size)) {
    blocks_.erase(it);
    unreadable_ = failure;
    return nullptr;
  }
  for (uint64_t mirror : mirrors_at_) {
    // A copy that cannot be read is not taken as differing: the reading of
    // the active table says what the image holds.
    if (block.size == 0) break;
    std::vector<uint8_t> copy(block.size);
    if (!read_exactly(*image_, offset_ + mirror + start, copy.data(), copy.size()) &&
        std::memcmp(copy.data(), block.bytes.get(), block.size) != 0)
      mirrors_differ_ = true;
  }
  kept_bytes_ += length;
  block.generation = generation_;
  return &block;
}

bool FatReader::next_of(uint32_t c, uint32_t& value) const {
  const TableBlock* block = table_block(c / BLOCK_CLUSTERS);
  if (block == nullptr) return false;
  // Clusters past the table's end read as free (and the table as damage).
  if (!decode(block->bytes.get(), block->size, c % BLOCK_CLUSTERS, type_, value)) value = 0;
  return true;
}

Fault FatReader::scan(const os::Descriptor& image, const ImageLayout& layout) {
  image_ = &image;
  offset_ = layout.offset;
  directories_.clear();
  damage_.clear();
  blocks_.clear();
  kept_bytes_ = 0;
  unreadable_ = {};
  ++generation_;
  if (Fault fault = read_boot()) return fault;
  if (Fault fault = count_free()) return fault;
  Chains chains;
  const size_t words = max_cluster_ / 64 + 1;
  chains.held.reset(static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t))));
  if (!chains.held) return {dos::Failure::io_error, "its table is too large to check (out of memory)"};
  return read_tree({{{}, type_ == FatType::fat32 ? root_cluster_ : 0}}, chains);
}

Fault FatReader::read_boot() {
  std::array<uint8_t, SECTOR>& s = boot_;
  if (const dos::Failure unread = read_exactly(*image_, offset_, s.data(), s.size()))
    return {unread, "its boot sector cannot be read"};
  BootSector boot;
  if (const Fault refused = parse_boot_sector(s, boot)) return {refused.failure, "it holds no FAT file system now"};
  sector_bytes_ = boot.bytes_per_sector;
  cluster_bytes_ = boot.cluster_bytes;
  type_ = boot.type;
  const uint32_t reserved = le16(&s[14]);
  const uint32_t fats = s[16];
  root_entries_ = le16(&s[17]);
  const uint64_t fat_sectors = le16(&s[22]) != 0 ? le16(&s[22]) : le32(&s[36]);
  const uint64_t first_fat = uint64_t{reserved} * sector_bytes_;
  // FAT32 may keep one active table instead of mirroring them all.
  uint32_t active = 0;
  if (type_ == FatType::fat32 && (le16(&s[40]) & 0x80) != 0) active = le16(&s[40]) & 0x0F;
  if (active >= fats) active = 0;
  root_start_ = first_fat + fats * fat_sectors * sector_bytes_;
  const uint64_t root_bytes = (uint64_t{root_entries_} * DIRECTORY_ENTRY + sector_bytes_ - 1) /
                              sector_bytes_ * sector_bytes_;
  data_start_ = root_start_ + root_bytes;
  root_cluster_ = type_ == FatType::fat32 ? le32(&s[44]) : 0;
  const uint64_t clusters = (boot.total_sectors * sector_bytes_ - data_start_) / cluster_bytes_;
  max_cluster_ = static_cast<uint32_t>(clusters + 1);
  const uint64_t declared = fat_sectors * sector_bytes_;
  table_at_ = first_fat + active * declared;
  // Of the table, only the entries of the clusters there are: the boot
  // sector's size of it is no measure of memory.
  const uint64_t needed = type_ == FatType::fat12   ? (uint64_t{max_cluster_} + 1) * 3 / 2 + 1
                          : type_ == FatType::fat16 ? (uint64_t{max_cluster_} + 1) * 2
                                                    : (uint64_t{max_cluster_} + 1) * 4;
  if (needed > declared) note_damage("its FAT is too small for its clusters");
  table_bytes_ = std::min(declared, needed);
  // The mirrored copies are compared as the active table's blocks are read,
  // for a table of a size a check may read twice over.
  mirrors_at_.clear();
  mirrors_differ_ = false;
  const bool mirrored = !(type_ == FatType::fat32 && (le16(&s[40]) & 0x80) != 0);
  if (mirrored && table_bytes_ <= MIRRORS_CHECKED) {
    for (uint32_t copy = 0; copy < fats; ++copy)
      if (copy != active) mirrors_at_.push_back(first_fat + copy * declared);
  }
  return {};
}

// The fault of a table block that could not be read.
Fault FatReader::table_unread() const { return {unreadable_, "its FAT cannot be read (truncated?)"}; }

Fault FatReader::count_free() {
  uint64_t free_clusters = 0;
  for (uint32_t index = 0; index <= max_cluster_ / BLOCK_CLUSTERS; ++index) {
    const TableBlock* block = table_block(index);
    if (block == nullptr) return table_unread();
    const uint32_t base = index * BLOCK_CLUSTERS;
    const auto last = static_cast<uint32_t>(
        std::min<uint64_t>(max_cluster_, uint64_t{base} + BLOCK_CLUSTERS - 1) - base);
    const uint32_t from = index == 0 ? 2 : 0;
    const uint8_t* t = block->bytes.get();
    const size_t size = block->size;
    // The entries the block holds whole, counted in a loop of their width.
    if (type_ == FatType::fat32) {
      const uint32_t end = static_cast<uint32_t>(std::min<size_t>(last + 1, size / 4));
      for (uint32_t i = from; i < end; ++i) free_clusters += (le32(t + size_t{i} * 4) & 0x0FFFFFFF) == 0;
    } else if (type_ == FatType::fat16) {
      const uint32_t end = static_cast<uint32_t>(std::min<size_t>(last + 1, size / 2));
      for (uint32_t i = from; i < end; ++i) free_clusters += le16(t + size_t{i} * 2) == 0;
    } else {
      for (uint32_t i = from; i <= last; ++i) {
        uint32_t v = 0;
        if (!decode(t, size, i, type_, v)) break;
        free_clusters += v == 0;
      }
    }
  }
  free_clusters_ = free_clusters;
  return {};
}

bool FatReader::walk(uint32_t first, const Path& directory, const std::string* name,
                     Chains& chains, std::vector<uint32_t>& chain, uint64_t limit) {
  chain.clear();
  uint64_t* held = chains.held.get();
  // An update's walk: the chain itself is all there is to meet.
  std::unordered_set<uint32_t> own;
  for (uint32_t c = first;;) {
    if (c < 2 || c > max_cluster_) {
      note_damage("the cluster chain of " + described(directory, name) + " leads outside the file system");
      return false;
    }
    bool met = false;
    bool loops = false;
    if (held != nullptr) {
      met = (held[c / 64] >> (c % 64) & 1) != 0;
      loops = met && std::find(chain.begin(), chain.end(), c) != chain.end();
      held[c / 64] |= uint64_t{1} << (c % 64);
    } else {
      met = loops = !own.insert(c).second;
    }
    if (loops) {
      note_damage("the cluster chain of " + described(directory, name) + " loops");
      return false;
    }
    if (met) {
      note_damage(described(directory, name) + " shares a cluster with another file or directory");
      return false;
    }
    chain.push_back(c);
    if (limit != 0 && chain.size() > limit) {
      note_damage(described(directory, name) + " is longer than a directory can be");
      return false;
    }
    uint32_t v = 0;
    if (!next_of(c, v)) return false;
    if (v == 0) {
      note_damage("the cluster chain of " + described(directory, name) + " holds a cluster marked free");
      return false;
    }
    if (v == BAD) {
      note_damage("the cluster chain of " + described(directory, name) + " holds a cluster marked bad");
      return false;
    }
    if (v >= CHAIN_END) return true;
    c = v;
  }
}

dos::Failure FatReader::read_chain(const std::vector<uint32_t>& chain, std::string& bytes) const {
  bytes.assign(chain.size() * uint64_t{cluster_bytes_}, '\0');
  for (size_t i = 0; i < chain.size(); ++i)
    if (const dos::Failure failure = read_exactly(*image_, offset_ + data_start_ + uint64_t{chain[i] - 2} * cluster_bytes_,
                                                  bytes.data() + i * cluster_bytes_, cluster_bytes_))
      return failure;
  return {};
}

Fault FatReader::read_directory(const Path& path, uint32_t cluster, Chains& chains, std::string& bytes,
                                uint32_t& clusters, bool& readable) {
  readable = true;
  clusters = 0;
  if (path.empty() && type_ != FatType::fat32) {
    bytes.assign(root_entries_ * DIRECTORY_ENTRY, '\0');
    if (const dos::Failure unread = read_exactly(*image_, offset_ + root_start_, bytes.data(), bytes.size()))
      return {unread, "its root directory cannot be read (truncated?)"};
    return {};
  }
  const uint64_t directory_clusters = (DIRECTORY_LIMIT + cluster_bytes_ - 1) / cluster_bytes_;
  std::vector<uint32_t> chain;
  if (!walk(cluster, path, nullptr, chains, chain, directory_clusters)) {
    readable = false;
    return unreadable_ ? table_unread() : Fault{};
  }
  if (const dos::Failure unread = read_chain(chain, bytes)) return {unread, "a directory cannot be read (truncated?)"};
  clusters = static_cast<uint32_t>(chain.size());
  return {};
}

Fault FatReader::read_tree(std::vector<Pending> pending, Chains& chains) {
  while (!pending.empty()) {
    const Pending dir = std::move(pending.back());
    pending.pop_back();
    // A tree deeper than any DOS path can reach is a directory that leads
    // back into itself.
    if (dir.path.size() > MOST_DEPTH) {
      note_damage(described(dir.path, nullptr) + " lies deeper than a DOS path can reach");
      continue;
    }
    if (dir.cluster == 0 && !(dir.path.empty() && type_ != FatType::fat32)) {
      note_damage(described(dir.path, nullptr) + " has no cluster");
      continue;
    }
    std::string bytes;
    uint32_t clusters = 0;
    bool readable = true;
    if (Fault fault = read_directory(dir.path, dir.cluster, chains, bytes, clusters, readable)) return fault;
    if (!readable) continue;  // damage: nothing more is written
    Parsed parsed;
    parse_directory(bytes, parsed);
    for (Entry& e : parsed.entries) {
      // The high half of the first cluster is FAT32's alone.
      if (type_ != FatType::fat32) e.cluster &= 0xFFFF;
      if (e.directory) {
        Path below = dir.path;
        below.push_back(e.name);
        pending.push_back({std::move(below), e.cluster});
      } else {
        check_file(dir.path, e, chains);
        if (unreadable_) return table_unread();
      }
    }
    const size_t stored = parsed.entries.size();
    settle_names(parsed);
    directories_.push_back({dir.path, std::move(parsed.entries), dir.cluster, clusters, stored});
  }
  return {};
}

void FatReader::check_file(const Path& directory, Entry& e, Chains& chains) {
  e.clusters = 0;
  if (e.cluster == 0) {
    e.whole = e.size == 0;
    if (!e.whole)
      note_damage(dos_path(directory, e.name) + " is " + std::to_string(e.size) +
                  " bytes long but has no cluster");
    return;
  }
  if (!walk(e.cluster, directory, &e.name, chains, chains.chain)) {
    e.whole = false;
    return;
  }
  e.clusters = static_cast<uint32_t>(chains.chain.size());
  const uint64_t holds = e.clusters * uint64_t{cluster_bytes_};
  e.whole = holds >= e.size;
  if (!e.whole)
    note_damage(dos_path(directory, e.name) + " is " + std::to_string(e.size) +
                " bytes long, more than its cluster chain of " + std::to_string(holds) + " bytes holds");
}

Fault FatReader::update(const std::vector<Path>& changed) {
  if (image_ == nullptr) return {dos::Failure::io_error, "the image has not been read"};
  // The table as the programs left it: every block is read again when a
  // chain needs it.
  ++generation_;
  unreadable_ = {};
  std::array<uint8_t, SECTOR> boot;
  if (const dos::Failure unread = read_exactly(*image_, offset_, boot.data(), boot.size()))
    return {unread, "its boot sector cannot be read"};
  if (boot != boot_) {
    ImageLayout layout;
    layout.offset = offset_;
    return scan(*image_, layout);
  }
  Chains chains;
  std::vector<Path> done;
  for (const Path& path : changed) {
    if (std::any_of(done.begin(), done.end(), [&](const Path& p) { return same_path(p, path); }))
      continue;
    done.push_back(path);
    if (Fault fault = reread(path, chains)) return fault;
  }
  return {};
}

Fault FatReader::reread(const Path& path, Chains& chains) {
  auto find = [&](const Path& p) {
    return std::find_if(directories_.begin(), directories_.end(),
                        [&](const Directory& d) { return same_path(d.path, p); });
  };
  auto at = find(path);
  if (at == directories_.end()) return {};  // not one the scan could read
  std::string bytes;
  uint32_t clusters = 0;
  bool readable = true;
  if (Fault fault = read_directory(at->path, at->cluster, chains, bytes, clusters, readable)) return fault;
  if (!readable) return {};  // damage: nothing more is written
  Directory& old = *at;
  // The entries as they were: one that stays keeps its chain as read.
  std::unordered_multimap<std::string, size_t> before;
  before.reserve(old.stored);
  for (size_t i = 0; i < old.stored; ++i) before.emplace(identity(old.entries[i]), i);
  std::vector<bool> kept(old.stored, false);
  Parsed parsed;
  parse_directory(bytes, parsed);
  std::vector<Pending> new_directories;
  int64_t taken = static_cast<int64_t>(clusters) - old.clusters;
  for (Entry& e : parsed.entries) {
    if (type_ != FatType::fat32) e.cluster &= 0xFFFF;
    bool same = false;
    const auto [first, last] = before.equal_range(identity(e));
    for (auto it = first; it != last; ++it) {
      if (kept[it->second]) continue;
      kept[it->second] = true;
      e.clusters = old.entries[it->second].clusters;
      e.whole = old.entries[it->second].whole;
      same = true;
      break;
    }
    if (same) continue;
    if (e.directory) {
      Path below = old.path;
      below.push_back(e.name);
      new_directories.push_back({std::move(below), e.cluster});
    } else {
      check_file(old.path, e, chains);
      if (unreadable_) return table_unread();
      taken += e.clusters;
    }
  }
  // Entries gone: their chains are free now; a directory gone (renamed or
  // moved) takes its tree of listings with it.
  std::vector<Path> gone;
  for (size_t i = 0; i < old.stored; ++i) {
    if (kept[i]) continue;
    if (!old.entries[i].directory) {
      taken -= old.entries[i].clusters;
      continue;
    }
    Path below = old.path;
    below.push_back(old.entries[i].name);
    gone.push_back(std::move(below));
  }
  const size_t stored = parsed.entries.size();
  settle_names(parsed);
  old.entries = std::move(parsed.entries);
  old.stored = stored;
  old.clusters = clusters;
  for (const Path& top : gone) {
    const auto d = find(top);
    if (d != directories_.end()) taken -= d->clusters;
    directories_.erase(std::remove_if(directories_.begin(), directories_.end(),
                                      [&](const Directory& x) { return below(x.path, top); }),
                       directories_.end());
  }
  const size_t listed = directories_.size();
  for (const Pending& p : new_directories) {
    if (Fault fault = read_tree({p}, chains)) return fault;
    // The directory's own chain is new; the tree below it is as it was
    // (a directory moved) or empty (one just made).
    for (size_t i = listed; i < directories_.size(); ++i)
      if (same_path(directories_[i].path, p.path)) taken += directories_[i].clusters;
  }
  const int64_t free_now = static_cast<int64_t>(free_clusters_) - taken;
  free_clusters_ = free_now < 0 ? 0 : static_cast<uint64_t>(free_now);
  return {};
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
    uint32_t v = 0;
    if (!next_of(c, v)) return false;
    while (done + uint64_t{run} * cluster_bytes_ < bytes && v == c + run && c + run <= max_cluster_) {
      ++run;
      if (!next_of(c + run - 1, v)) return false;
    }
    const uint64_t take = std::min<uint64_t>(uint64_t{run} * cluster_bytes_, bytes - done);
    if (read_exactly(*image_, offset_ + data_start_ + uint64_t{c - 2} * cluster_bytes_, data.data() + done,
                     static_cast<size_t>(take)))
      return false;
    done += take;
    steps += run - 1;
    if (done >= bytes) break;
    // v is the entry of the run's last cluster.
    if (v == 0 || v >= BAD) return false;  // ends (or breaks) before the size
    c = v;
  }
  return true;
}

bool FatReader::read(const Entry& file, std::string& data) const {
  data.clear();
  if (file.directory || !file.whole || image_ == nullptr) return false;
  if (file.size == 0) return true;
  return read_clusters(file.cluster, file.size, data);
}

}  // namespace fat
