// Images made to mislead the drive, made at test time with mkfs.fat and
// mcopy and then patched byte by byte: long names that read as other
// entries' short names, cluster chains that loop, are marked free or shared,
// sizes the chains cannot hold, a user's mtools settings, a second partition
// of one disk, another program changing the image, and mtools programs that
// fail half-way. The user's files survive byte for byte, a damaged image is
// never written, and no program can ask anything or outlive the run.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/image/fat_image.h"
#include "platform/image/tool_host.h"
#include "platform/testing/image_fixture.h"

namespace {

using namespace image_test;
using fat::Volume;
using Problem = fat::Volume::Problem;

// A 1.44 MB floppy as mkfs.fat makes it: 512-byte sectors and clusters,
// two FATs of 9 sectors, 224 root entries.
constexpr uint64_t FAT_START = 512;
constexpr uint64_t FAT_BYTES = 9 * 512;
constexpr uint64_t ROOT_START = 19 * 512;

uint32_t get_le(const std::string& bytes, uint64_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

void patch(const fs::path& image, uint64_t at, uint32_t value, int size) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  for (int i = 0; i < size; ++i) f.put(static_cast<char>(value >> (8 * i)));
}

// The offset of the directory entry whose 11-byte stored name is given
// ("AUTOEXECBAT"), searched from the root directory on.
uint64_t entry_at(const fs::path& image, const std::string& stored) {
  const std::string bytes = read_host(image);
  for (uint64_t at = ROOT_START; at + 32 <= bytes.size(); at += 32)
    if (bytes.compare(at, 11, stored) == 0 && bytes[at + 11] != 0x0F) return at;
  ADD_FAILURE() << "no entry " << stored;
  return 0;
}

uint32_t first_cluster(const fs::path& image, const std::string& stored) {
  return get_le(read_host(image), entry_at(image, stored) + 26, 2);
}

// Sets a FAT12 entry in both tables.
void set_fat12(const fs::path& image, uint32_t cluster, uint32_t value) {
  const std::string bytes = read_host(image);
  for (uint64_t table : {FAT_START, FAT_START + FAT_BYTES}) {
    const uint64_t at = table + cluster + cluster / 2;
    uint32_t pair = get_le(bytes, at, 2);
    pair = (cluster & 1) ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | value;
    patch(image, at, pair, 2);
  }
}

void put(const fs::path& image, const std::string& dos_path, const std::string& bytes,
         const fs::path& scratch) {
  write_host(scratch / "upload", bytes);
  int status = 0;
  const std::string out =
      mtools("mcopy", image, 0, quoted(scratch / "upload") + " '::/" + dos_path + "'", &status);
  ASSERT_EQ(status, 0) << out;
}

// A file whose long name is long_name and whose short name is another: mcopy
// with long names on writes it under a mixed-case name that differs in the
// base's last letter, and that letter of the long name is patched back.
void put_long_named(const fs::path& image, const std::string& directory,
                    const std::string& long_name, const std::string& bytes, const fs::path& scratch) {
  const size_t dot = long_name.find('.');
  const size_t changed = (dot == std::string::npos ? long_name.size() : dot) - 1;
  std::string alias;
  for (size_t i = 0; i < long_name.size(); ++i)
    alias += i == 0 || long_name[i - 1] == '.' ? static_cast<char>(std::toupper(long_name[i]))
                                               : static_cast<char>(std::tolower(long_name[i]));
  alias[changed] = std::tolower(long_name[changed]) == 'q' ? 'z' : 'q';
  write_host(scratch / "upload", bytes);
  int status = 0;
  const std::string out = shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(image) + " " +
                                    quoted(scratch / "upload") + " '::/" + directory + alias +
                                    "' </dev/null",
                                &status);
  ASSERT_EQ(status, 0) << out;
  // The slot holds the name's first characters as UTF-16 from its byte 1.
  std::string units;
  for (char c : alias.substr(0, 5)) units += std::string{c, '\0'};
  const std::string bytes_now = read_host(image);
  const size_t slot = bytes_now.find(units) - 1;
  static constexpr int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  ASSERT_LT(changed, 13u);
  patch(image, slot + at[changed], static_cast<uint8_t>(long_name[changed]), 1);
}

std::unique_ptr<Volume> open_volume(const fs::path& image, std::string& error,
                                    uint16_t partition = 0) {
  Volume::Opened opened = Volume::open({image.string(), partition});
  error = opened.why;
  return std::move(opened.volume);
}

class ImageHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IMAGE_TOOLS();
    image = dir / "floppy.img";
    make_floppy(image);
  }

  std::unique_ptr<Volume> open() {
    std::string error;
    auto volume = open_volume(image, error);
    EXPECT_NE(volume, nullptr) << error;
    return volume;
  }

  TempDir dir;
  fs::path image;
};

// ---------------------------------------------------------------------------
// Long names

TEST_F(ImageHostile, ALongNameNeverStandsForAShortNameAndMakesItAmbiguous) {
  struct Case {
    const char* what;
    const char* real;       // a file of that short name, or none
    const char* directory;  // of the long-named file, "" or "QAV/"
    const char* long_name;
    fat::Path asked;
  } cases[] = {
      {"a twin of AUTOEXEC.BAT", "AUTOEXEC.BAT", "", "AUTOEXEC.BAT", {"AUTOEXEC.BAT"}},
      {"NULL~1 named NULL", nullptr, "", "NULL", {"NULL"}},
      {"AUTOEX~1.OL named AUTOEXEC.OLD", nullptr, "", "AUTOEXEC.OLD", {"AUTOEXEC.OLD"}},
      {"AUTOEX~1.QA named AUTOEXEC.QAV", "AUTOEXEC.BAT", "", "AUTOEXEC.QAV", {"AUTOEXEC.QAV"}},
      {"QAV\\HOME~1.DI named HOME.DIR", nullptr, "QAV/", "HOME.DIR", {"QAV", "HOME.DIR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_floppy(image);
    mtools("mmd", image, 0, "::/QAV");
    if (c.real != nullptr) put(image, c.real, "the real one\r\n", dir.path());
    put_long_named(image, c.directory, c.long_name, "the user's own\r\n", dir.path());
    put(image, "OTHER.TXT", "other", dir.path());
    const std::string before = read_host(image);
    {
      auto drive = open();
      ASSERT_NE(drive, nullptr);
      const fat::Path directory(c.asked.begin(), c.asked.end() - 1);
      // Listed twice, as two host names that fold to one DOS name are.
      int listed = 0;
      for (const fat::Entry& e : *drive->list(directory)) listed += e.name == c.asked.back();
      EXPECT_EQ(listed, 2);
      std::string data;
      EXPECT_FALSE(drive->read_file(c.asked, data));
      EXPECT_EQ(drive->problem(), Problem::ambiguous);
      EXPECT_FALSE(drive->write_file(c.asked, "new\r\n"));
      EXPECT_EQ(drive->problem(), Problem::ambiguous);
      EXPECT_FALSE(drive->remove_file(c.asked));
      EXPECT_FALSE(drive->make_directory(c.asked));
      EXPECT_FALSE(drive->rename_file({"OTHER.TXT"}, c.asked, true));
      EXPECT_FALSE(drive->rename_file({"OTHER.TXT"}, c.asked, false));
      EXPECT_FALSE(drive->rename_file(c.asked, {"ELSE.TXT"}, true));
    }
    EXPECT_TRUE(read_host(image) == before) << "the image was written";
    EXPECT_EQ(fsck_report(image), "");
  }
}

TEST_F(ImageHostile, ADirectoryOnTheWayWithATwinIsAmbiguousToo) {
  // QAV\ and a directory QAQ whose long name is QAV: the tools could follow
  // either on the way to QAV\HOME.DIR.
  mtools("mmd", image, 0, "::/QAV");
  put(image, "QAV/RUNQAV.BAT", "run\r\n", dir.path());
  int status = 0;
  shell("MTOOLS_SKIP_CHECK=1 mmd -i " + quoted(image) + " '::/Qaq' </dev/null", &status);
  ASSERT_EQ(status, 0);
  const std::string bytes = read_host(image);
  const size_t slot = bytes.find(std::string("Q\0a\0q\0", 6)) - 1;
  patch(image, slot + 5, 'v', 1);
  const std::string before = read_host(image);
  auto drive = open();
  ASSERT_NE(drive, nullptr);
  std::string data;
  EXPECT_FALSE(drive->read_file({"QAV", "RUNQAV.BAT"}, data));
  EXPECT_EQ(drive->problem(), Problem::ambiguous);
  EXPECT_FALSE(drive->write_file({"QAV", "HOME.DIR"}, "C:\r\n"));
  EXPECT_EQ(drive->problem(), Problem::ambiguous);
  EXPECT_FALSE(drive->make_directory({"QAV", "MENUS"}));
  EXPECT_FALSE(drive->remove_file({"QAV", "RUNQAV.BAT"}));
  drive.reset();
  EXPECT_TRUE(read_host(image) == before);
}

TEST_F(ImageHostile, AShortNameWithoutATwinStaysUsable) {
  // The long-named file itself answers to its own short name, and a long
  // name that reads as its own short name clashes with nothing.
  put_long_named(image, "", "AUTOEXEC.BAT", "the user's own\r\n", dir.path());
  int status = 0;
  shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(image) + " /dev/null '::/Readme.Txt' </dev/null",
        &status);
  ASSERT_EQ(status, 0);
  auto drive = open();
  ASSERT_NE(drive, nullptr);
  std::string data;
  ASSERT_TRUE(drive->read_file({"AUTOEXEQ.BAT"}, data));
  EXPECT_EQ(data, "the user's own\r\n");
  ASSERT_NE(drive->find({}, "README.TXT"), nullptr);
  EXPECT_FALSE(drive->find({}, "README.TXT")->ambiguous);
  EXPECT_TRUE(drive->write_file({"README.TXT"}, "read me\r\n"));
  ASSERT_TRUE(drive->read_file({"readme.txt"}, data));
  EXPECT_EQ(data, "read me\r\n");
  EXPECT_EQ(fsck_report(image), "");
}

// ---------------------------------------------------------------------------
// Chains and sizes

TEST_F(ImageHostile, AChainThatCannotHoldItsSizeIsDamage) {
  struct Case {
    const char* what;
    uint32_t size;
    bool drop_cluster;
  } cases[] = {
      {"136 bytes and no cluster", 136, true},
      {"1000 bytes on one cluster", 1000, false},
      {"1 GiB on one cluster", 1u << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_floppy(image);
    put(image, "AUTOEXEC.BAT", std::string(100, 'a'), dir.path());
    put(image, "OTHER.TXT", "other", dir.path());
    const uint64_t at = entry_at(image, "AUTOEXECBAT");
    if (c.drop_cluster) {
      set_fat12(image, first_cluster(image, "AUTOEXECBAT"), 0);
      patch(image, at + 26, 0, 2);
    }
    patch(image, at + 28, c.size, 4);
    // fsck.fat reports it ("File size is ... cluster chain length is ..."):
    // refused at the opening like the other damage, the image untouched.
    const std::string before = read_host(image);
    std::string error;
    EXPECT_EQ(open_volume(image, error), nullptr);
    EXPECT_NE(error.find("\\AUTOEXEC.BAT is " + std::to_string(c.size) + " bytes long"),
              std::string::npos) << error;
    EXPECT_NE(error.find("fsck.fat -n"), std::string::npos) << error;
    EXPECT_NE(fsck_report(image), "");
    EXPECT_EQ(read_host(image), before);
  }
}

TEST_F(ImageHostile, ADamagedFileSystemIsRefusedAndNeverWritten) {
  struct Case {
    const char* what;
    void (*damage)(const fs::path& image);
  } cases[] = {
      {"the chain marked free",
       [](const fs::path& image) { set_fat12(image, first_cluster(image, "AUTOEXECBAT"), 0); }},
      {"a cluster pointing at itself",
       [](const fs::path& image) {
         const uint32_t c = first_cluster(image, "AUTOEXECBAT");
         set_fat12(image, c, c);
       }},
      {"a chain that loops back",
       [](const fs::path& image) {
         const uint32_t c = first_cluster(image, "BIG     TXT");
         set_fat12(image, c + 1, c);
       }},
      {"a chain that leaves the file system",
       [](const fs::path& image) { set_fat12(image, first_cluster(image, "AUTOEXECBAT"), 0xFF0); }},
      {"a chain marked bad",
       [](const fs::path& image) { set_fat12(image, first_cluster(image, "AUTOEXECBAT"), 0xFF7); }},
      {"a file sharing a cluster with DOS\\",
       [](const fs::path& image) {
         patch(image, entry_at(image, "AUTOEXECBAT") + 26, first_cluster(image, "DOS        "), 2);
       }},
      {"two files sharing a cluster",
       [](const fs::path& image) {
         patch(image, entry_at(image, "BIG     TXT") + 26, first_cluster(image, "AUTOEXECBAT"), 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_floppy(image);
    put(image, "AUTOEXEC.BAT", "PATH C:\\DOS\r\n", dir.path());
    put(image, "BIG.TXT", std::string(2000, 'b'), dir.path());
    mtools("mmd", image, 0, "::/DOS");
    put(image, "DOS/README.TXT", "readme", dir.path());
    c.damage(image);
    const std::string before = read_host(image);
    std::string error;
    EXPECT_EQ(open_volume(image, error), nullptr);
    EXPECT_NE(error.find("fsck.fat -n"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(read_host(image), before);
  }
}

TEST_F(ImageHostile, HardDiskFileSystemsAreCheckedAlike) {
  // FAT16 and FAT32 partitions: their table entries are 16 and 32 bits, the
  // FAT32 root a chain of its own.
  for (const int bits : {16, 32}) {
    SCOPED_TRACE(bits);
    const fs::path disk = dir / "disk.img";
    make_hard_disk(disk, bits == 16 ? 32 : 40, bits, bits == 16 ? 0x06 : 0x0C);
    const uint64_t offset = 63 * 512;
    write_host(dir / "upload", "PATH C:\\DOS\r\n");
    mtools("mcopy", disk, offset, quoted(dir / "upload") + " ::/AUTOEXEC.BAT");
    std::string error;
    ASSERT_NE(open_volume(disk, error), nullptr) << error;
    const std::string bytes = read_host(disk);
    const uint64_t reserved = get_le(bytes, offset + 14, 2);
    const uint64_t fats = static_cast<uint8_t>(bytes[offset + 16]);
    const uint64_t fat_sectors = bits == 16 ? get_le(bytes, offset + 22, 2) : get_le(bytes, offset + 36, 4);
    const uint64_t root_entries = get_le(bytes, offset + 17, 2);
    const uint64_t per_cluster = static_cast<uint8_t>(bytes[offset + 13]);
    const uint64_t root = offset + (reserved + fats * fat_sectors) * 512;
    const uint64_t data = root + root_entries * 32;
    // The entry lies in the fixed root (FAT16) or the root's first cluster (FAT32).
    const uint64_t search = bits == 16 ? root : data + (get_le(bytes, offset + 44, 4) - 2) * per_cluster * 512;
    uint64_t at = search;
    while (bytes.compare(at, 11, "AUTOEXECBAT") != 0) at += 32;
    const uint32_t cluster = get_le(bytes, at + 26, 2) | get_le(bytes, at + 20, 2) << 16;
    for (uint64_t table = 0; table < fats; ++table)
      patch(disk, offset + reserved * 512 + table * fat_sectors * 512 + cluster * (bits / 8), 0, bits / 8);
    const std::string before = read_host(disk);
    EXPECT_EQ(open_volume(disk, error), nullptr);
    EXPECT_NE(error.find("marked free"), std::string::npos) << error;
    EXPECT_EQ(read_host(disk), before);
  }
}

// ---------------------------------------------------------------------------
// What the mtools programs see and do

// Fake mtools programs in front of the real ones: each notes whether it
// could open a terminal, what its standard input is, its arguments and its
// configuration, then runs the real program ($REAL), or first does what the
// case says for the one program it names.
class FakeTools {
 public:
  FakeTools(const fs::path& directory, const std::string& body = "", const char* changed = "mren")
      : directory_(directory), log_(directory / "log") {
    fs::create_directories(directory);
    for (const char* tool : {"mcopy", "mren", "mdel", "mmd", "mattrib"}) {
      const std::string real = shell(std::string("command -v ") + tool);
      std::string script = "#!/bin/sh\n";
      script += "{ echo \"" + std::string(tool) + " $*\"; ";
      script += "if (exec 9</dev/tty) 2>/dev/null; then echo 'a terminal'; fi; ";
      script += "echo \"stdin $(readlink /proc/$$/fd/0)\"; echo \"home $HOME\"; ";
      script += "echo \"rc $MTOOLSRC\"; } >>" + quoted(log_) + "\n";
      script += "REAL=" + real.substr(0, real.find('\n')) + "\n";
      if (std::string(tool) == changed && !body.empty()) script += body + "\n";
      script += "exec \"$REAL\" \"$@\"\n";
      write_host(directory / tool, script);
      chmod((directory / tool).c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    setenv("PATH", (directory.string() + ":" + saved_path_).c_str(), 1);
  }
  ~FakeTools() { setenv("PATH", saved_path_.c_str(), 1); }
  std::string log() const { return read_host(log_); }

 private:
  fs::path directory_;
  fs::path log_;
  std::string saved_path_;
};

TEST_F(ImageHostile, NoProgramCanAskAnythingOrReadTheUsersSettings) {
  // The user's settings would hide every extension and stop mtools with a
  // line it does not know.
  put(image, "AUTOEXEC.BAT", "old\r\n", dir.path());
  const fs::path home = dir / "home";
  fs::create_directories(home);
  write_host(home / ".mtoolsrc", "mtools_dotted_dir=1\nmtools_lower_case=1\nno_such_keyword=1\n");
  write_host(dir / "user.rc", "mtools_no_vfat=0\nanother_unknown=2\n");
  const char* saved_home = std::getenv("HOME");
  const std::string home_before = saved_home != nullptr ? saved_home : "";
  setenv("HOME", home.c_str(), 1);
  setenv("MTOOLSRC", (dir / "user.rc").c_str(), 1);
  setenv("MTOOLS_LOWER_CASE", "1", 1);
  const FakeTools tools(dir / "tools");

  // The drive runs in a process whose controlling terminal is a new pty, so
  // that a program that could reach a terminal would find one.
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(3);
    const int slave = ::open(ptsname(master), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) _exit(4);
    std::string error;
    auto drive = open_volume(image, error);
    if (!drive) _exit(5);
    bool ok = drive->write_file({"AUTOEXEC.BAT"}, "new\r\n");
    ok = drive->write_file({"SETUP.TXT"}, "setup") && ok;
    ok = drive->make_directory({"menus"}) && ok;
    ok = drive->rename_file({"SETUP.TXT"}, {"MENUS", "SETUP.TXT"}) && ok;
    ok = drive->write_file({"SECOND.TXT"}, "second") && ok;
    ok = drive->rename_file({"SECOND.TXT"}, {"MENUS", "setup.txt"}, true) && ok;
    ok = drive->set_read_only({"AUTOEXEC.BAT"}, true) && ok;
    ok = drive->set_read_only({"AUTOEXEC.BAT"}, false) && ok;
    ok = drive->remove_file({"MENUS", "SETUP.TXT"}) && ok;
    _exit(ok ? 0 : 6);
  }
  int status = 0;
  waitpid(child, &status, 0);
  setenv("HOME", home_before.c_str(), 1);
  unsetenv("MTOOLSRC");
  unsetenv("MTOOLS_LOWER_CASE");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string log = tools.log();
  EXPECT_NE(log.find("mcopy"), std::string::npos) << log;
  EXPECT_NE(log.find("mren"), std::string::npos) << log;
  EXPECT_NE(log.find("mmd"), std::string::npos) << log;
  EXPECT_EQ(log.find("a terminal"), std::string::npos) << log;
  EXPECT_EQ(log.find(home.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("user.rc"), std::string::npos) << log;
  // Every program that can meet a clash is told what to do about it.
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("stdin", 0) == 0) {
      EXPECT_EQ(line, "stdin /dev/null");
    } else if (line.rfind("mcopy", 0) == 0 || line.rfind("mren", 0) == 0 || line.rfind("mmd", 0) == 0) {
      EXPECT_NE(line.find(" -D "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(mtools("mtype", image, 0, "::/AUTOEXEC.BAT"), "new\r\n");
  const std::string listing = mtools("mdir", image, 0, "-/ -a -b ::/");
  EXPECT_NE(listing.find("::/MENUS/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("menus"), std::string::npos) << listing;
  EXPECT_EQ(fsck_report(image), "");
}

TEST_F(ImageHostile, AFailedReplaceKeepsTheFileOrItsReplacement) {
  struct Case {
    const char* what;
    const char* mren;  // what the failing rename does before it fails
    bool new_in_place;
  } cases[] = {
      // The old entry removed, then a failure: the new file takes the name.
      {"old entry removed", "for last; do :; done; case \"$*\" in *-D\\ oO*) "
                            "MTOOLS_SKIP_CHECK=1 mdel -i \"$2\" \"$last\" && exit 1;; esac",
       true},
      // Nothing done at all: the old file stays, the temporary goes.
      {"nothing done", "case \"$*\" in *-D\\ oO*) exit 1;; esac", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_floppy(image);
    put(image, "AUTOEXEC.BAT", "old\r\n", dir.path());
    const FakeTools tools(dir / "tools", c.mren);
    auto drive = open();
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->write_file({"AUTOEXEC.BAT"}, "new\r\n"), c.new_in_place);
    drive.reset();
    EXPECT_EQ(mtools("mtype", image, 0, "::/AUTOEXEC.BAT"), c.new_in_place ? "new\r\n" : "old\r\n");
    EXPECT_EQ(mtools("mdir", image, 0, "-a -b ::/").find("~QAV"), std::string::npos);
    EXPECT_EQ(fsck_report(image), "");
    fs::remove_all(dir / "tools");
  }
}

// A write that fails says why in mtools' own terms: a missing program, the
// program's first line of error output, tables that disagree (refused at
// the opening), a directory where the file should be.
TEST_F(ImageHostile, AFailureCarriesItsRealCause) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& image, const fs::path& scratch)> setup;
    const char* mcopy;  // the fake mcopy's body ("": the real one)
    bool no_tools;      // no mtools program on PATH
    const char* cause;
  } cases[] = {
      {"mtools not installed", nullptr, "", true, "mcopy is not installed (Debian package mtools)"},
      {"mcopy failing with its own message", nullptr,
       "echo 'init: no such device or address: sector 7' >&2; echo 'a second line' >&2; exit 1", false,
       "init: no such device or address: sector 7"},
      {"the two FATs differ",
       [](const fs::path& image, const fs::path&) { patch(image, FAT_START + FAT_BYTES + 100, 0x5A, 1); },
       "", false, "the FATs differ"},
      {"a directory named AUTOEXEC.BAT",
       [](const fs::path& image, const fs::path&) {
         mtools("mdel", image, 0, "::/AUTOEXEC.BAT");
         mtools("mmd", image, 0, "::/AUTOEXEC.BAT");
       },
       "", false, "AUTOEXEC.BAT is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_floppy(image);
    put(image, "AUTOEXEC.BAT", "old\r\n", dir.path());
    if (c.setup) c.setup(image, dir.path());
    const std::string before = read_host(image);
    std::string why;
    {
      const FakeTools tools(dir / "tools", c.mcopy, "mcopy");
      const char* path = std::getenv("PATH");
      const std::string saved = path != nullptr ? path : "";
      if (c.no_tools) setenv("PATH", (dir / "empty").c_str(), 1);
      std::string error;
      auto drive = open_volume(image, error);
      if (drive == nullptr) {
        why = error;
        EXPECT_NE(why.find("fsck.fat -n"), std::string::npos) << why;
      } else {
        EXPECT_FALSE(drive->write_file({"AUTOEXEC.BAT"}, "new\r\n"));
        why = drive->last_error();
      }
      setenv("PATH", saved.c_str(), 1);
    }
    EXPECT_NE(why.find(c.cause), std::string::npos) << why;
    EXPECT_EQ(why.find("a second line"), std::string::npos) << why;
    EXPECT_EQ(read_host(image), before);
    fs::remove_all(dir / "tools");
  }
}

// An ending signal while a program changes the image: the program is never
// ended (one ended half-way leaves the file system damaged), the run says
// what it waits for, lets the change end, removes its own temporaries and
// ends with the signal's status.
TEST_F(ImageHostile, AnEndingSignalWaitsForTheChangeInProgressAndCleansUp) {
  struct Case {
    const char* what;
    const char* tool;  // the slow one
    const char* now;   // AUTOEXEC.BAT after the run
  } cases[] = {
      {"while the temporary is copied in", "mcopy", "old\r\n"},
      {"while the temporary is renamed into place", "mren", "new\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_floppy(image);
    put(image, "AUTOEXEC.BAT", "old\r\n", dir.path());
    // The program notes that it started, takes longer than a moment (a slow
    // drive), then does its work
    // and notes that it finished it.
    const fs::path started = dir / "started";
    const fs::path finished = dir / "finished";
    fs::remove(started);
    fs::remove(finished);
    const FakeTools tools(dir / "tools",
                          "touch " + quoted(started) + "; sleep 3; \"$REAL\" \"$@\"; s=$?; touch " +
                              quoted(finished) + "; exit $s",
                          c.tool);
    const fs::path err = dir / "stderr";
    const pid_t child = fork();
    if (child == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      // As the front end's handler does.
      struct sigaction action {};
      action.sa_handler = [](int sig) {
        if (fat::defer_ending(sig)) {
          fat::say_ending_waits();
          return;
        }
        _exit(100);
      };
      sigaction(SIGTERM, &action, nullptr);
      std::string error;
      auto drive = open_volume(image, error);
      if (drive) drive->write_file({"AUTOEXEC.BAT"}, "new\r\n");
      _exit(0);
    }
    for (int i = 0; i < 500 && !fs::exists(started); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started));
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_TRUE(fs::exists(finished));  // it ran to its end
    const std::string said = read_host(err);
    EXPECT_NE(said.find(std::string(": waiting for ") + c.tool + " to finish its change of " + image.string()),
              std::string::npos)
        << said;
    EXPECT_EQ(mtools("mtype", image, 0, "::/AUTOEXEC.BAT"), c.now);
    EXPECT_EQ(mtools("mdir", image, 0, "-a -b ::/").find("~"), std::string::npos);
    EXPECT_EQ(fsck_report(image), "");
  }
}

// Another program changes the image file right after the run's own program
// (truncates it, grows it): the run does not take that for its program's
// change, the write ends "changed meanwhile", and nothing more is written.
TEST_F(ImageHostile, AChangeRightAfterTheRunsOwnProgramIsNotTakenForItsOwn) {
  struct Case {
    const char* what;
    const char* tool;
    const char* other;  // what the other program does to "$IMG"
  } cases[] = {
      {"cut by a sector after the copy of the temporary", "mcopy", "truncate -s -512 \"$IMG\""},
      {"cut by a sector after the rename into place", "mren", "truncate -s -512 \"$IMG\""},
      {"grown by a sector after the rename into place", "mren", "truncate -s +512 \"$IMG\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_floppy(image);
    put(image, "AUTOEXEC.BAT", "old\r\n", dir.path());
    const FakeTools tools(dir / "tools",
                          "IMG=" + quoted(image) + "; \"$REAL\" \"$@\"; s=$?; " + c.other + "; exit $s",
                          c.tool);
    auto drive = open();
    ASSERT_NE(drive, nullptr);
    EXPECT_FALSE(drive->write_file({"AUTOEXEC.BAT"}, "new\r\n"));
    EXPECT_EQ(drive->problem(), Problem::changed);
    EXPECT_NE(drive->last_error().find("changed meanwhile"), std::string::npos) << drive->last_error();
    const std::string after = read_host(image);
    EXPECT_FALSE(drive->write_file({"OTHER.TXT"}, "other\r\n"));
    EXPECT_EQ(drive->problem(), Problem::changed);
    drive.reset();
    EXPECT_EQ(read_host(image), after);
  }
}

// A replaced file keeps its hidden and system attributes, as a directory
// drive's replacement keeps them.
TEST_F(ImageHostile, AReplacedFileKeepsItsHiddenAndSystemAttributes) {
  struct Case {
    const char* attributes;  // mattrib's
    bool hidden;
    bool system;
  } cases[] = {{"+h", true, false}, {"+s", false, true}, {"+h +s", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    make_floppy(image);
    put(image, "AUTOEXEC.BAT", "old\r\n", dir.path());
    mtools("mattrib", image, 0, std::string(c.attributes) + " ::/AUTOEXEC.BAT");
    {
      auto drive = open();
      ASSERT_NE(drive, nullptr);
      EXPECT_TRUE(drive->write_file({"AUTOEXEC.BAT"}, "new\r\n"));
    }
    EXPECT_EQ(mtools("mtype", image, 0, "::/AUTOEXEC.BAT"), "new\r\n");
    const uint8_t attributes = static_cast<uint8_t>(read_host(image)[entry_at(image, "AUTOEXECBAT") + 11]);
    EXPECT_EQ((attributes & 0x02) != 0, c.hidden) << int(attributes);
    EXPECT_EQ((attributes & 0x04) != 0, c.system) << int(attributes);
    EXPECT_EQ(mtools("mdir", image, 0, "-a -b ::/").find("~"), std::string::npos);
    EXPECT_EQ(fsck_report(image), "");
  }
}

// The image file on a host disk that is full (a sparse image on a full
// tmpfs): no write starts, so none leaves clusters allocated to nothing, and
// the image keeps every byte.
TEST_F(ImageHostile, AFullHostDiskLeavesTheImageUnchanged) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path floppy = disk / "floppy.img";
  make_floppy(floppy);
  put(floppy, "AUTOEXEC.BAT", "old\r\n", dir.path());
  {
    // The rest of the tmpfs filled.
    const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  const std::string before = read_host(floppy);
  {
    std::string error;
    auto drive = open_volume(floppy, error);
    ASSERT_NE(drive, nullptr) << error;
    EXPECT_FALSE(drive->write_file({"AUTOEXEC.BAT"}, std::string(40000, 'n')));
    EXPECT_EQ(drive->problem(), Problem::full);
    EXPECT_FALSE(drive->write_file({"NEW.TXT"}, std::string(40000, 'n')));
    EXPECT_FALSE(drive->make_directory({"MENUS"}));
  }
  EXPECT_EQ(read_host(floppy), before);
  EXPECT_EQ(fsck_report(floppy), "");
}

// ---------------------------------------------------------------------------
// Two drives of one image, and another program

TEST_F(ImageHostile, TwoPartitionsOfOneDiskAreTwoDrivesUnderOneLock) {
  const fs::path disk = dir / "disk.img";
  { std::ofstream(disk, std::ios::binary); }
  fs::resize_file(disk, 64u << 20);
  for (uint64_t first : {63u, 65536u}) {
    ASSERT_EQ(shell("mkfs.fat --offset " + std::to_string(first) + " -F 16 " + quoted(disk) +
                    " 30000 >/dev/null; echo $?"),
              "0\n");
  }
  write_partition_entry(disk, 0, 0, 0x06, 63, 60000);
  write_partition_entry(disk, 0, 1, 0x06, 65536, 60000);
  Volume::Opened opened_c = Volume::open({disk.string(), 1});
  auto c = std::move(opened_c.volume);
  ASSERT_NE(c, nullptr) << opened_c.why;
  Volume::Opened opened_d = Volume::open({disk.string(), 2}, c.get());
  auto d = std::move(opened_d.volume);
  ASSERT_NE(d, nullptr) << opened_d.why;
  std::string error;
  // Written in turn: each drive's change is this run's own to the other.
  ASSERT_TRUE(c->write_file({"ON_C.TXT"}, "c"));
  ASSERT_TRUE(d->write_file({"ON_D.TXT"}, "d"));
  ASSERT_TRUE(c->write_file({"ON_C.TXT"}, "c again"));
  c->forget_if_changed();
  d->forget_if_changed();
  ASSERT_TRUE(d->write_file({"ON_D.TXT"}, "d again"));
  EXPECT_EQ(c->find({}, "ON_D.TXT"), nullptr);
  EXPECT_EQ(mtools("mtype", disk, 63 * 512, "::/ON_C.TXT"), "c again");
  EXPECT_EQ(mtools("mtype", disk, 65536 * 512, "::/ON_D.TXT"), "d again");
  // Another run still finds the image locked, by either partition.
  EXPECT_EQ(open_volume(disk, error, 2), nullptr);
  EXPECT_NE(error.find("locked"), std::string::npos) << error;
  // Through a link the drive knows its image file.
  fs::create_symlink(disk, dir / "link.img");
  EXPECT_TRUE(c->same_file({(dir / "link.img").string(), 1}));
  EXPECT_FALSE(c->same_file({image.string(), 0}));
  c.reset();
  ASSERT_TRUE(d->write_file({"LAST.TXT"}, "the lock stays with the last drive"));
  EXPECT_EQ(open_volume(disk, error, 1), nullptr);
  d.reset();
  EXPECT_NE(open_volume(disk, error, 1), nullptr) << error;
  EXPECT_EQ(fsck_report(disk, 63 * 512), "");
  EXPECT_EQ(fsck_report(disk, 65536 * 512), "");
}

TEST_F(ImageHostile, AChangeByAnotherProgramStopsEveryLaterWrite) {
  struct Case {
    const char* what;
    void (*other)(const fs::path& image, const fs::path& scratch);
    bool noticed_at_next_operation;  // forget_if_changed runs before the write
  } cases[] = {
      {"a file copied in",
       [](const fs::path& image, const fs::path& scratch) { put(image, "ELSE.TXT", "else", scratch); },
       true},
      {"the same, the write straight after",
       [](const fs::path& image, const fs::path& scratch) { put(image, "ELSE.TXT", "else", scratch); },
       false},
      {"the image cut short by a sector",
       [](const fs::path& image, const fs::path&) { fs::resize_file(image, 1474560 - 512); }, true},
      {"the image replaced by a copy",
       [](const fs::path& image, const fs::path& scratch) {
         fs::copy_file(image, scratch / "copy.img");
         fs::rename(scratch / "copy.img", image);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_floppy(image);
    put(image, "AUTOEXEC.BAT", "old\r\n", dir.path());
    auto drive = open();
    ASSERT_NE(drive, nullptr);
    c.other(image, dir.path());
    const std::string after_other = read_host(image);
    if (c.noticed_at_next_operation) drive->forget_if_changed();
    EXPECT_FALSE(drive->write_file({"AUTOEXEC.BAT"}, "new\r\n"));
    EXPECT_EQ(drive->problem(), Problem::changed);
    EXPECT_NE(drive->last_error().find("changed meanwhile"), std::string::npos);
    EXPECT_FALSE(drive->write_file({"NEW.TXT"}, "new"));
    EXPECT_FALSE(drive->make_directory({"NEW"}));
    EXPECT_FALSE(drive->remove_file({"AUTOEXEC.BAT"}));
    drive->forget_if_changed();
    EXPECT_FALSE(drive->write_file({"AUTOEXEC.BAT"}, "new\r\n"));
    // Nor is what it holds now read as a file of the run's.
    std::string data;
    EXPECT_FALSE(drive->read_file({"AUTOEXEC.BAT"}, data));
    EXPECT_EQ(drive->problem(), Problem::changed);
    EXPECT_EQ(read_host(image), after_other);
  }

  // A program that opens the image for writing while the drive is open.
  make_floppy(image);
  put(image, "AUTOEXEC.BAT", "old\r\n", dir.path());
  auto drive = open();
  ASSERT_NE(drive, nullptr);
  const std::string before = read_host(image);
  {
    const int writer = ::open(image.c_str(), O_RDWR);  // this process: not another program
    ASSERT_GE(writer, 0);
    ::close(writer);
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {
    const int fd = ::open(image.c_str(), O_RDWR);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(fd >= 0 ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_FALSE(drive->write_file({"AUTOEXEC.BAT"}, "new\r\n"));
  EXPECT_EQ(drive->problem(), Problem::changed);
  EXPECT_NE(drive->last_error().find("process " + std::to_string(other)), std::string::npos)
      << drive->last_error();
  std::string data;
  EXPECT_FALSE(drive->read_file({"AUTOEXEC.BAT"}, data));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(read_host(image), before);
}

}  // namespace
