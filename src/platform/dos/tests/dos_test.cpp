// Drives, current directories and DOS name resolution.
#include <unistd.h>

#include <fstream>

#include "platform/dos/tests/dos_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST_F(DosTest, NamesMatchIgnoringCase) {
  machine.write_file('C', "AutoExec.Bat", "mixed");
  machine.write_file('C', "Qav/RunQav.Bat", "batch");
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"AUTOEXEC.BAT", "mixed"},   {"autoexec.bat", "mixed"},
      {"qav\\runqav.bat", "batch"}, {"C:/QAV/RUNQAV.BAT", "batch"},
      {"\\\\QAV\\\\RUNQAV.BAT", "batch"},  // doubled separators count as one
      {"QAV  \\RUNQAV.BAT  ", "batch"},    // DOS pads names with blanks
      {"QAV.\\RUNQAV.BAT.", "batch"},      // a trailing dot is no part of a name
      {"AUTOEXEC.BAT. .", "mixed"},
      {"MISSING.TXT", "<null>"},
  };
  for (const Case& k : cases) EXPECT_EQ(read_text(k.name), k.content) << k.name;
  // A new name typed with a trailing dot is created without it.
  Stream* s = open_stream("NEW.", "w+t");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(close_stream(s));
  EXPECT_EQ(create_directory("MENUS."), 0);
  EXPECT_EQ(listing(), (std::vector<std::string>{"AutoExec.Bat", "MENUS", "NEW", "Qav"}));
}

// Two host names that fold to one DOS name: the name is ambiguous, and no
// operation picks one of them, whatever case the name is typed in.
TEST_F(DosTest, ANameTwoHostFilesAnswerToNamesNeither) {
  machine.write_file('C', "HOME.DIR", "upper");
  machine.write_file('C', "home.dir", "lower");
  fs::create_directories(c() / "QAV");
  fs::create_directories(c() / "qav");
  machine.write_file('C', "QAV/RUNQAV.BAT", "x");
  machine.write_file('C', "ONE/Twin.Txt", "a");
  machine.write_file('C', "ONE/TWIN.TXT", "b");
  machine.write_file('C', "ONE/SRC.TXT", "src");
  machine.set_dos_path("C:\\ONE");
  for (const char* name : {"HOME.DIR", "home.dir", "Home.Dir", "QAV\\RUNQAV.BAT", "ONE\\twin.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(name), "<null>");
    for (const char* mode : {"r+t", "w+t", "a+t"}) EXPECT_EQ(open_stream(name, mode), nullptr) << mode;
    EXPECT_EQ(open_replacement(name, "wt"), nullptr);
    EXPECT_NE(delete_file(name), 0);
    EXPECT_NE(rename_file(name, "OTHER.TXT", RenameMode::keep_existing), 0);
    EXPECT_NE(rename_file("ONE\\SRC.TXT", name, RenameMode::replace_existing), 0);
    char full[80];
    EXPECT_FALSE(find_on_path(name, full, sizeof full));
  }
  // On the PATH, too: the search stops at the ambiguity instead of going on.
  char full[80];
  EXPECT_FALSE(find_on_path("TWIN.TXT", full, sizeof full));
  for (const char* dir : {"QAV", "qav", "QAV\\SUB"}) {
    EXPECT_NE(enter_directory(dir), 0) << dir;
    EXPECT_NE(create_directory(dir), 0) << dir;
  }
  EXPECT_EQ(cwd(), "C:\\");
  EXPECT_EQ(machine.read_file('C', "HOME.DIR"), "upper");
  EXPECT_EQ(machine.read_file('C', "home.dir"), "lower");
  EXPECT_EQ(machine.read_file('C', "ONE/SRC.TXT"), "src");
  EXPECT_EQ(listing(), (std::vector<std::string>{"HOME.DIR", "ONE", "QAV", "home.dir", "qav"}));
  // Once one of the two is gone, the name names the other.
  fs::remove(c() / "home.dir");
  EXPECT_EQ(read_text("home.dir"), "upper");
}

TEST_F(DosTest, DotsNeverLeaveTheDriveRoot) {
  machine.start_in("C:\\QAV\\SUB");
  fs::create_directories(c() / "DOS");
  // A file beside the drive's host directory must stay out of reach. Its
  // name is the test's own (the directory beside the drive is shared), and
  // it is removed however the test ends.
  const std::string outside = "Q" + std::to_string(getpid() % 10000000) + ".TXT";
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove(path); }
  } beside{c().parent_path() / outside};
  std::ofstream(beside.path) << "secret";
  struct Case {
    const char* path;
    const char* after;  // current directory after enter_directory, from C:\QAV\SUB
  } cases[] = {
      {"..", "C:\\QAV"},          {"..\\..\\..\\..", "C:\\"}, {"\\..\\QAV", "C:\\QAV"},
      {".\\.", "C:\\QAV\\SUB"},   {"..\\..\\DOS", "C:\\DOS"}, {"C:..\\.\\SUB\\..", "C:\\QAV"},
      {"\\", "C:\\"},
  };
  for (const Case& k : cases) {
    machine.start_in("C:\\QAV\\SUB");
    EXPECT_EQ(enter_directory(k.path), 0) << k.path;
    EXPECT_EQ(cwd(), k.after) << k.path;
  }
  EXPECT_EQ(read_text(("..\\..\\..\\" + outside).c_str()), "<null>");
  EXPECT_EQ(read_text(("\\..\\" + outside).c_str()), "<null>");
}

TEST_F(DosTest, NewNamesAreCreatedUpperCaseAndExistingOnesKeepTheirCase) {
  fs::create_directories(c() / "qav");
  EXPECT_EQ(create_directory("menus"), 0);
  EXPECT_EQ(create_directory("Qav\\new dir"), 0);
  EXPECT_NE(create_directory("MENUS"), 0);  // exists already
  Stream* s = open_stream("qav\\home.dir", "w+t");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(close_stream(s));
  EXPECT_EQ(listing(), (std::vector<std::string>{"MENUS", "qav"}));
  EXPECT_EQ(listing("qav"), (std::vector<std::string>{"HOME.DIR", "NEW DIR"}));
  // A missing directory on the way is not created.
  EXPECT_EQ(open_stream("NODIR\\X.TXT", "w+t"), nullptr);
  EXPECT_NE(create_directory("NODIR\\SUB"), 0);
  EXPECT_FALSE(fs::exists(c() / "NODIR"));
}

TEST_F(DosTest, NamesDosWouldRefuseAreRefused) {
  const char* names[] = {"A*B.TXT", "A?B.TXT", "A\"B",   "A<B",  "A>B",     "A|B",
                         "QAV\\C:D", "...",     "\\...\\X", "A\001B", "   ",     ""};
  for (const char* name : names) {
    EXPECT_EQ(open_stream(name, "w+t"), nullptr) << name;
    EXPECT_NE(create_directory(name), 0) << name;
  }
  EXPECT_TRUE(listing().empty());
  // A file name cannot end in a separator.
  EXPECT_EQ(open_stream("FILE.TXT\\", "w+t"), nullptr);
  EXPECT_TRUE(listing().empty());
}

TEST_F(DosTest, CodePage437NamesBecomeUtf8HostNames) {
  // 82h is e acute, 84h a diaeresis; only ASCII letters are upper-cased.
  Stream* s = open_stream("caf\x82-\x84.txt", "w+t");
  ASSERT_NE(s, nullptr);
  close_stream(s);
  EXPECT_EQ(listing(), (std::vector<std::string>{"CAF\u00e9-\u00e4.TXT"}));
  machine.write_file('C', "r\u00e9sum\u00e9/x.txt", "x");
  EXPECT_EQ(read_text("R\x82SUM\x82\\X.TXT"), "x");
  EXPECT_EQ(enter_directory("r\x82sum\x82"), 0);
  EXPECT_EQ(cwd(), "C:\\R\x82SUM\x82");
}

TEST_F(DosTest, ReadOnlyFilesRefuseWritingEvenForRoot) {
  machine.write_file('C', "HOME.DIR", "D:\r\ncd \\MENUS\r\n");
  make_read_only("HOME.DIR");
  for (const char* mode : {"r+t", "w+t", "a+t"}) EXPECT_EQ(open_stream("home.dir", mode), nullptr) << mode;
  EXPECT_NE(delete_file("HOME.DIR"), 0);
  EXPECT_EQ(read_text("home.dir"), "D:\ncd \\MENUS\n");  // reading still works
  EXPECT_EQ(machine.read_file('C', "HOME.DIR"), "D:\r\ncd \\MENUS\r\n");
}

TEST_F(DosTest, DeleteFile) {
  machine.write_file('C', "null", "x");
  fs::create_directories(c() / "DIR");
  EXPECT_EQ(delete_file("NULL"), 0);
  EXPECT_NE(delete_file("NULL"), 0);
  EXPECT_NE(delete_file("DIR"), 0);
  EXPECT_NE(delete_file("Q:\\NULL"), 0);
  EXPECT_EQ(listing(), (std::vector<std::string>{"DIR"}));
}

TEST_F(DosTest, EachDriveKeepsItsOwnCurrentDirectory) {
  fs::create_directories(machine.drive('D') / "UTIL");
  machine.start_in("C:\\QAV");
  machine.write_file('C', "QAV/RUNQAV.BAT", "here");
  machine.write_file('D', "UTIL/TOOL.TXT", "tool");

  EXPECT_EQ(enter_directory("D:\\UTIL"), 0);  // another drive: the current drive stays
  EXPECT_EQ(current_drive(), 2);
  EXPECT_EQ(cwd(), "C:\\QAV");
  EXPECT_EQ(read_text("D:TOOL.TXT"), "tool");  // relative to D:'s own directory
  set_drive(3);
  EXPECT_EQ(current_drive(), 3);
  EXPECT_EQ(cwd(), "D:\\UTIL");
  EXPECT_EQ(read_text("C:RUNQAV.BAT"), "here");
  EXPECT_EQ(read_text("TOOL.TXT"), "tool");
  EXPECT_NE(enter_directory("TOOL.TXT"), 0);  // not a directory
  EXPECT_NE(enter_directory("NOWHERE"), 0);
  EXPECT_EQ(cwd(), "D:\\UTIL");
}

TEST_F(DosTest, AnUnmappedDriveIsInvalid) {
  set_drive(3);
  EXPECT_EQ(current_drive(), 2);
  set_drive(26);
  EXPECT_EQ(current_drive(), 2);
  EXPECT_EQ(open_stream("D:\\X.TXT", "w+t"), nullptr);
  EXPECT_EQ(open_stream("D:X.TXT", "r"), nullptr);
  EXPECT_NE(enter_directory("D:\\"), 0);
  EXPECT_NE(create_directory("D:\\NEW"), 0);
  EXPECT_NE(enter_directory("1:\\"), 0);
  EXPECT_EQ(cwd(), "C:\\");
}

TEST_F(DosTest, CurrentDirectoryShowsNamesUpperCase) {
  machine.start_in("C:\\qav\\Menus");
  EXPECT_EQ(cwd(), "C:\\QAV\\MENUS");
  // A path near DOS's limit is cut, never written past the buffer.
  std::string deep = "C:";
  for (int i = 0; i < 12; ++i) deep += "\\DIRECTORY";
  machine.start_in(deep);
  char buffer[81];
  buffer[80] = '#';
  current_directory(buffer);
  EXPECT_EQ(std::string(buffer).size(), 79u);
  EXPECT_EQ(buffer[80], '#');
}

TEST_F(DosTest, FindOnPathSearchesTheCurrentDirectoryThenThePathInOrder) {
  machine.drive('D');
  machine.write_file('C', "autoexec.bat", "root");
  machine.write_file('C', "QAV/AUTOEXEC.BAT", "qav");
  machine.write_file('C', "DOS/Tools.Exe", "dos");
  machine.write_file('D', "UTIL/TOOLS.EXE", "util");
  machine.write_file('D', "UTIL/ONLY.TXT", "only");
  fs::create_directories(c() / "EMPTY");
  struct Case {
    const char* start;
    const char* path;
    const char* name;
    const char* found;  // "" for none
  } cases[] = {
      {"C:\\QAV", "C:\\", "AUTOEXEC.BAT", "C:\\QAV\\AUTOEXEC.BAT"},  // current directory first
      {"C:\\EMPTY", "C:\\DOS;C:\\", "autoexec.bat", "C:\\AUTOEXEC.BAT"},
      {"C:\\EMPTY", "C:\\DOS;D:\\UTIL", "TOOLS.EXE", "C:\\DOS\\TOOLS.EXE"},
      {"C:\\EMPTY", "D:\\UTIL;C:\\DOS", "TOOLS.EXE", "D:\\UTIL\\TOOLS.EXE"},
      {"C:\\EMPTY", "Q:\\;;C:\\NOPE; d:\\util ", "ONLY.TXT", "D:\\UTIL\\ONLY.TXT"},
      {"C:\\EMPTY", "", "AUTOEXEC.BAT", ""},  // no PATH: the current directory only
      {"C:\\EMPTY", "C:\\", "QAV", ""},        // directories are not files
      {"C:\\EMPTY", "C:\\", "\\QAV\\AUTOEXEC.BAT", "C:\\QAV\\AUTOEXEC.BAT"},
      {"C:\\EMPTY", "C:\\", "DOS\\TOOLS.EXE", ""},  // a directory in the name: only there
  };
  for (const Case& k : cases) {
    machine.set_dos_path(k.path);
    machine.start_in(k.start);
    char full[80] = "unchanged";
    bool found = find_on_path(k.name, full, sizeof full);
    EXPECT_EQ(found, *k.found != '\0') << k.name << " on " << k.path;
    if (found) {
      EXPECT_STREQ(full, k.found) << k.name << " on " << k.path;
    }
  }
  machine.set_dos_path("C:\\");
  machine.start_in("C:\\EMPTY");
  char small[15];  // "C:\AUTOEXEC.BAT" needs 16 bytes
  EXPECT_FALSE(find_on_path("AUTOEXEC.BAT", small, sizeof small));
  char exact[16];
  EXPECT_TRUE(find_on_path("AUTOEXEC.BAT", exact, sizeof exact));
}

// Both ways of opening below the root: openat2, and one component at a time
// (what a kernel without openat2 gets).
class LinkTest : public DosTest, public ::testing::WithParamInterface<bool> {
 protected:
  LinkTest() { use_component_walk(GetParam()); }
};

TEST_P(LinkTest, SymbolicLinksMayNotLeadOutOfTheDrive) {
  fs::path outside = c().parent_path() / ("outside-" + c().filename().string());
  fs::create_directories(outside);
  std::ofstream(outside / "SECRET.TXT") << "secret";
  fs::create_directories(c() / "REAL");
  std::ofstream(c() / "REAL" / "FILE.TXT") << "inside";
  fs::create_directory_symlink(outside, c() / "OUT");
  fs::create_symlink(outside / "SECRET.TXT", c() / "SECRET.TXT");
  fs::create_symlink(outside / "NEW.TXT", c() / "DANGLING.TXT");
  fs::create_directory_symlink(c() / "REAL", c() / "LINK");
  fs::create_symlink("../REAL/FILE.TXT", c() / "REAL" / "ALIAS.TXT");
  fs::create_symlink("../../..", c() / "REAL" / "UP");
  fs::create_symlink("LOOP1", c() / "LOOP2");
  fs::create_symlink("LOOP2", c() / "LOOP1");

  EXPECT_EQ(read_text("OUT\\SECRET.TXT"), "<null>");
  EXPECT_EQ(read_text("SECRET.TXT"), "<null>");
  EXPECT_EQ(read_text("LOOP1"), "<null>");
  EXPECT_EQ(open_stream("OUT\\NEW.TXT", "w+t"), nullptr);
  EXPECT_EQ(open_stream("DANGLING.TXT", "w+t"), nullptr);
  EXPECT_EQ(open_stream("dangling.txt", "a+t"), nullptr);
  EXPECT_EQ(open_replacement("SECRET.TXT", "wt"), nullptr);
  EXPECT_EQ(open_replacement("OUT\\SECRET.TXT", "wt"), nullptr);
  EXPECT_NE(enter_directory("OUT"), 0);
  EXPECT_NE(enter_directory("REAL\\UP"), 0);
  EXPECT_NE(create_directory("OUT\\SUB"), 0);
  EXPECT_NE(rename_file("REAL\\FILE.TXT", "OUT\\MOVED.TXT", RenameMode::keep_existing), 0);
  EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "SECRET.TXT");
  EXPECT_FALSE(fs::exists(outside / "NEW.TXT"));
  EXPECT_FALSE(fs::exists(outside / "SUB"));
  // Links that stay on the drive work, absolute or relative.
  EXPECT_EQ(read_text("LINK\\FILE.TXT"), "inside");
  EXPECT_EQ(read_text("REAL\\ALIAS.TXT"), "inside");
  EXPECT_EQ(enter_directory("LINK"), 0);
  EXPECT_EQ(cwd(), "C:\\LINK");
  EXPECT_EQ(read_text("FILE.TXT"), "inside");
  // Deleting a link deletes the link, not what it names; one that leads
  // out of the drive is not reached at all.
  EXPECT_EQ(delete_file("\\REAL\\ALIAS.TXT"), 0);
  EXPECT_NE(delete_file("\\SECRET.TXT"), 0);
  EXPECT_EQ(read_text("FILE.TXT"), "inside");
  EXPECT_TRUE(fs::exists(outside / "SECRET.TXT"));
  fs::remove_all(outside);
}

INSTANTIATE_TEST_SUITE_P(OpenWays, LinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// The DOS devices, with or without an extension and in any directory, are
// never host files: NUL reads as empty and takes what is written, the others
// cannot be opened, and none is created, deleted or entered.
TEST_F(DosTest, DeviceNamesAreNeverHostFiles) {
  fs::create_directories(c() / "QAV");
  machine.write_file('C', "nul", "a host file DOS cannot name");
  struct Case {
    const char* name;
    bool nul;
  } cases[] = {{"NUL", true},   {"nul.txt", true}, {"C:\\QAV\\NUL", true}, {"NUL.", true},
               {"Con", false},  {"PRN", false},    {"aux.dat", false},      {"COM1", false},
               {"com4.x", false}, {"LPT1", false}, {"LPT3.DOC", false},     {"QAV\\PRN.TXT", false},
               {"CLOCK$", false}, {"qav\\clock$.dat", false}};
  for (const Case& k : cases) {
    const char* name = k.name;
    const bool nul = k.nul;
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(name), nul ? "" : "<null>");
    Stream* w = open_stream(name, "w+t");
    EXPECT_EQ(w != nullptr, nul);
    if (w != nullptr) {
      EXPECT_EQ(write_bytes(w, "gone\n", 5), 5u);
      EXPECT_TRUE(close_stream(w));
    }
    EXPECT_NE(create_directory(name), 0);
    EXPECT_NE(enter_directory(name), 0);
    EXPECT_NE(delete_file(name), 0);
    char full[80];
    EXPECT_FALSE(find_on_path(name, full, sizeof full));
    EXPECT_EQ(open_stream((std::string(name) + "\\X.TXT").c_str(), "w+t"), nullptr);
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"QAV", "nul"}));
  EXPECT_TRUE(listing("QAV").empty());
  EXPECT_EQ(machine.read_file('C', "nul"), "a host file DOS cannot name");
  // Names that only look like devices are ordinary names.
  for (const char* name : {"COM5", "LPT4", "NULL", "CONFIG.SYS", "AUX1", "CLOCK"}) {
    Stream* s = open_stream(name, "w+t");
    EXPECT_NE(s, nullptr) << name;
    close_stream(s);
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"AUX1", "CLOCK", "COM5", "CONFIG.SYS", "LPT4", "NULL", "QAV", "nul"}));
}

// Listings are kept between operations; a name added, removed or renamed
// afterwards is seen at once.
TEST_F(DosTest, KeptListingsFollowTheDirectory) {
  machine.write_file('C', "QAV/AUTOEXEC.BAT", "one");
  // Old enough that a listing read now is kept across operations.
  usleep(150 * 1000);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read_text("qav\\autoexec.bat"), "one");
  machine.write_file('C', "QAV/autoexec.bat", "twin");
  EXPECT_EQ(read_text("QAV\\AUTOEXEC.BAT"), "<null>");
  fs::remove(c() / "QAV" / "AUTOEXEC.BAT");
  EXPECT_EQ(read_text("QAV\\AUTOEXEC.BAT"), "twin");
  fs::rename(c() / "QAV" / "autoexec.bat", c() / "QAV" / "Other.Bat");
  EXPECT_EQ(read_text("QAV\\AUTOEXEC.BAT"), "<null>");
  EXPECT_EQ(read_text("QAV\\OTHER.BAT"), "twin");
  fs::rename(c() / "QAV", c() / "Moved");
  EXPECT_EQ(read_text("QAV\\OTHER.BAT"), "<null>");
  EXPECT_EQ(read_text("MOVED\\OTHER.BAT"), "twin");
}

// Whether a DOS name names an existing entry.
bool exists(const char* name) {
  dos::Resolved r;
  return dos::resolve(name, dos::Want::existing, r) && r.exists;
}

// The drive's own creates, replacements, renames, copies and deletes are
// applied to the listing it keeps: a root of many files is read once for all
// of them, every lookup still sees the root as it is, and once the times of
// the last change have settled the root is read once more and then kept.
TEST_F(DosTest, TheDrivesOwnChangesKeepTheListing) {
  for (int n = 0; n < 200; ++n) machine.write_file('C', "F" + std::to_string(n).append(".DAT"), "");
  machine.write_file('C', "AUTOEXEC.BAT", "old\r\n");
  usleep(150 * 1000);  // settled: a listing read now is kept across operations
  EXPECT_EQ(read_text("AUTOEXEC.BAT", "rb"), "old\r\n");
  const int reads = drive_directory_reads('C');

  Stream* made = open_stream("AUTOEXEC.QAV", "w+b");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(write_bytes(made, "new\r\n", 5), 5u);
  EXPECT_TRUE(close_stream(made));
  Stream* backup = open_replacement("AUTOEXEC.OLD", "wb");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(write_bytes(backup, "old\r\n", 5), 5u);
  EXPECT_TRUE(commit_replacement(backup));
  EXPECT_FALSE(exists("null"));
  EXPECT_EQ(run_command("copy autoexec.qav autoexec.bat >>null"), 0);
  EXPECT_TRUE(exists("NULL"));
  EXPECT_EQ(delete_file("null"), 0);
  EXPECT_FALSE(exists("NULL"));
  char temporary[128];
  ASSERT_TRUE(temporary_name("AUTOEXEC.BAT", temporary, sizeof temporary));
  EXPECT_EQ(rename_file("AUTOEXEC.QAV", temporary, RenameMode::keep_existing), 0);
  EXPECT_FALSE(exists("AUTOEXEC.QAV"));
  EXPECT_TRUE(exists(temporary));
  EXPECT_EQ(delete_file(temporary), 0);
  EXPECT_EQ(create_directory("NEWDIR"), 0);
  EXPECT_EQ(rename_file("F7.DAT", "NEWDIR\\F7.DAT", RenameMode::keep_existing), 0);
  EXPECT_FALSE(exists("F7.DAT"));
  EXPECT_EQ(read_text("AUTOEXEC.BAT", "rb"), "new\r\n");
  EXPECT_EQ(read_text("AUTOEXEC.OLD", "rb"), "old\r\n");
  EXPECT_EQ(read_text(temporary), "<null>");
  // NEWDIR once; the root not again for its own changes. A slow run (a
  // sanitizer build on a busy machine) may let the times of one change
  // settle before the next, which reads the root once more.
  EXPECT_GE(drive_directory_reads('C'), reads + 1);
  EXPECT_LE(drive_directory_reads('C'), reads + 2);
  const int after_changes = drive_directory_reads('C');

  // The root as the host has it: nothing kept is missing from it or extra.
  std::vector<std::string> names = listing();
  EXPECT_EQ(names.size(), 199u + 3u);  // F*.DAT, AUTOEXEC.BAT, AUTOEXEC.OLD, NEWDIR
  for (const std::string& name : names) EXPECT_TRUE(exists(name.c_str())) << name;

  // Settled: at most one more read, then the listing is kept.
  usleep(150 * 1000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(exists("AUTOEXEC.OLD"));
  EXPECT_LE(drive_directory_reads('C'), after_changes + 1);
  const int settled = drive_directory_reads('C');
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(exists("AUTOEXEC.OLD"));
  EXPECT_EQ(drive_directory_reads('C'), settled);
}

// After the drive's own change, another program's change to the directory is
// seen: at once when it changes the directory's times, and at the latest
// when those times have settled.
TEST_F(DosTest, AnotherProgramsChangeAfterTheDrivesOwnIsSeen) {
  machine.write_file('C', "ONE.TXT", "1");
  usleep(150 * 1000);
  EXPECT_TRUE(exists("ONE.TXT"));
  EXPECT_EQ(delete_file("ONE.TXT"), 0);
  usleep(60 * 1000);  // past the clock's tick: the host's change gets times of its own
  machine.write_file('C', "two.txt", "2");
  EXPECT_EQ(read_text("TWO.TXT"), "2");
  EXPECT_EQ(delete_file("TWO.TXT"), 0);
  machine.write_file('C', "three.txt", "3");  // perhaps within the tick of the delete
  usleep(150 * 1000);
  EXPECT_EQ(read_text("THREE.TXT"), "3");
  EXPECT_FALSE(exists("TWO.TXT"));
}

}  // namespace
