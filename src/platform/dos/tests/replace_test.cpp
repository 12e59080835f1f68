// Replacing a file whole (written beside it, renamed over it), renaming, and
// the program's own temporary names.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <string>

#include "platform/dos/tests/dos_fixture.h"

namespace {

namespace fs = std::filesystem;

class ReplaceTest : public DosTest {
 protected:
  // Writes text through a replacement of name; commits when asked.
  bool replace(const char* name, const std::string& text, const char* mode = "wt", bool commit = true) {
    Stream* s = open_replacement(name, mode);
    if (s == nullptr) return false;
    write_bytes(s, text.data(), text.size());
    if (!commit) {
      close_stream(s);
      return false;
    }
    return commit_replacement(s);
  }

  // The host names of the program's temporary files left in a directory.
  std::vector<std::string> temporaries(const std::string& relative = "") {
    std::vector<std::string> found;
    for (const std::string& name : listing(relative))
      if (name.rfind("~QAV", 0) == 0) found.push_back(name);
    return found;
  }

  mode_t mode_of(const fs::path& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(ReplaceTest, ACommittedReplacementIsTheWholeNewFile) {
  machine.write_file('C', "home.dir", "old\r\n");
  ASSERT_EQ(chmod((c() / "home.dir").c_str(), 0640), 0);
  EXPECT_TRUE(replace("HOME.DIR", "D:\ncd \\MENUS\n"));
  // The existing name keeps its case and its mode; text mode turns LF into CR LF.
  EXPECT_EQ(listing(), (std::vector<std::string>{"home.dir"}));
  EXPECT_EQ(machine.read_file('C', "home.dir"), "D:\r\ncd \\MENUS\r\n");
  EXPECT_EQ(mode_of(c() / "home.dir"), 0640u);
  // A new file gets the default mode; "wb" writes the bytes as they are.
  const std::string bytes("a\nb\r\n\x1a tail\0end", 15);
  EXPECT_TRUE(replace("AUTOEXEC.OLD", bytes, "wb"));
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), bytes);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode_of(c() / "AUTOEXEC.OLD"), 0666u & ~mask);
  // The binary reader gives them back unchanged.
  Stream* s = open_stream("autoexec.old", "rb");
  ASSERT_NE(s, nullptr);
  char buffer[64];
  EXPECT_EQ(read_bytes(s, buffer, sizeof buffer), bytes.size());
  EXPECT_EQ(std::string(buffer, bytes.size()), bytes);
  EXPECT_FALSE(stream_error(s));
  EXPECT_TRUE(close_stream(s));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ReplaceTest, AReplacedFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  machine.write_file('C', "AUTOEXEC.BAT", "old\r\n");
  ASSERT_EQ(chown((c() / "AUTOEXEC.BAT").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod((c() / "AUTOEXEC.BAT").c_str(), 0640), 0);
  EXPECT_TRUE(replace("AUTOEXEC.BAT", "new\n"));
  struct stat st;
  ASSERT_EQ(stat((c() / "AUTOEXEC.BAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // COPY replaces the same way.
  machine.write_file('C', "AUTOEXEC.QAV", "copied\r\n");
  EXPECT_EQ(run_command("copy autoexec.qav autoexec.bat"), 0);
  ASSERT_EQ(stat((c() / "AUTOEXEC.BAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.BAT"), "copied\r\n");
}

TEST_F(ReplaceTest, AnythingThatFailsLeavesTheEarlierFileAndNoTemporary) {
  struct Case {
    const char* what;
    FileOp fault;
    int n;
    bool commit;
  } cases[] = {
      {"abandoned", FileOp::any, 0, false},
      {"temporary not created", FileOp::open, 1, true},
      {"disk full on the second write", FileOp::write, 2, true},
      {"failing close", FileOp::close, 1, true},
      {"rename refused", FileOp::rename, 1, true},
  };
  const std::string big(200 * 1024, 'n');
  for (const Case& k : cases) {
    machine.write_file('C', "HOME.DIR", "old\r\n");
    set_file_fault(k.fault, k.n);
    Stream* s = open_replacement("HOME.DIR", "wb");
    if (s != nullptr) {
      for (size_t done = 0; done < big.size(); done += 50 * 1024) write_bytes(s, big.data() + done, 50 * 1024);
      if (k.commit) {
        EXPECT_FALSE(commit_replacement(s)) << k.what;
      } else {
        EXPECT_FALSE(close_stream(s)) << k.what;
      }
    }
    EXPECT_EQ(machine.read_file('C', "HOME.DIR"), "old\r\n") << k.what;
    EXPECT_EQ(listing(), (std::vector<std::string>{"HOME.DIR"})) << k.what;
  }
}

TEST_F(ReplaceTest, WhatCannotBeReplacedIsRefused) {
  machine.write_file('C', "RO.TXT", "read only");
  make_read_only("RO.TXT");
  fs::create_directories(c() / "DIR");
  const char* names[] = {"RO.TXT", "DIR", "DIR\\", "NODIR\\X.TXT", "A*.TXT", "Q:\\X.TXT"};
  for (const char* name : names) EXPECT_EQ(open_replacement(name, "wt"), nullptr) << name;
  EXPECT_EQ(open_replacement("X.TXT", "r"), nullptr);
  // Made read-only while it was written: the commit fails and keeps it.
  machine.write_file('C', "LATE.TXT", "late");
  Stream* s = open_replacement("LATE.TXT", "wt");
  ASSERT_NE(s, nullptr);
  make_read_only("LATE.TXT");
  EXPECT_FALSE(commit_replacement(s));
  EXPECT_EQ(machine.read_file('C', "LATE.TXT"), "late");
  EXPECT_EQ(listing(), (std::vector<std::string>{"DIR", "LATE.TXT", "RO.TXT"}));
  // NUL takes a replacement and keeps nothing.
  EXPECT_TRUE(replace("NUL", "gone\n"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"DIR", "LATE.TXT", "RO.TXT"}));
}

TEST_F(ReplaceTest, ALinkIsWrittenThroughAndAHardLinkIsBroken) {
  // A symbolic link on the drive: its target is replaced, the link stays.
  machine.write_file('C', "REAL/AUTOEXEC.BAT", "old\r\n");
  fs::create_symlink("REAL/AUTOEXEC.BAT", c() / "AUTOEXEC.BAT");
  EXPECT_TRUE(replace("autoexec.bat", "new\n"));
  EXPECT_TRUE(fs::is_symlink(c() / "AUTOEXEC.BAT"));
  EXPECT_EQ(machine.read_file('C', "REAL/AUTOEXEC.BAT"), "new\r\n");
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(temporaries("REAL").empty());

  // A hard link shared with a file outside the drive: the name on the drive
  // is replaced; the other name keeps the earlier content. Writing in place
  // would change both, so it is refused.
  const fs::path outside = c().parent_path() / ("outside-" + c().filename().string());
  std::ofstream(outside) << "outside";
  fs::create_hard_link(outside, c() / "SHARED.TXT");
  for (const char* mode : {"r+t", "w+t", "a+t"}) EXPECT_EQ(open_stream("SHARED.TXT", mode), nullptr) << mode;
  EXPECT_EQ(read_text("SHARED.TXT"), "outside");
  EXPECT_TRUE(replace("SHARED.TXT", "mine\n"));
  EXPECT_EQ(machine.read_file('C', "SHARED.TXT"), "mine\r\n");
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
  fs::remove(outside);
}

TEST_F(ReplaceTest, RenameKeepsOrReplacesAsAsked) {
  machine.write_file('C', "AUTOEXEC.OLD", "earlier");
  machine.write_file('C', "NEW.OLD", "later");
  fs::create_directories(c() / "SUB");
  EXPECT_NE(rename_file("NEW.OLD", "autoexec.old", RenameMode::keep_existing), 0);
  EXPECT_NE(rename_file("MISSING", "X", RenameMode::keep_existing), 0);
  EXPECT_NE(rename_file("NEW.OLD", "D:\\X", RenameMode::keep_existing), 0);  // another drive
  EXPECT_NE(rename_file("NEW.OLD", "SUB", RenameMode::replace_existing), 0);  // a directory
  EXPECT_EQ(machine.read_file('C', "AUTOEXEC.OLD"), "earlier");
  EXPECT_EQ(rename_file("NEW.OLD", "autoexec.old", RenameMode::replace_existing), 0);
  EXPECT_EQ(rename_file("AUTOEXEC.OLD", "sub\\kept.old", RenameMode::keep_existing), 0);
  EXPECT_EQ(listing(), (std::vector<std::string>{"SUB"}));
  EXPECT_EQ(listing("SUB"), (std::vector<std::string>{"KEPT.OLD"}));
  EXPECT_EQ(machine.read_file('C', "SUB/KEPT.OLD"), "later");
  // A read-only file is neither renamed nor replaced.
  machine.write_file('C', "RO.TXT", "ro");
  make_read_only("RO.TXT");
  machine.write_file('C', "W.TXT", "w");
  EXPECT_NE(rename_file("RO.TXT", "X.TXT", RenameMode::keep_existing), 0);
  EXPECT_NE(rename_file("W.TXT", "RO.TXT", RenameMode::replace_existing), 0);
  EXPECT_EQ(machine.read_file('C', "RO.TXT"), "ro");
}

TEST_F(ReplaceTest, TemporaryNamesAreTheProgramsOwnAndLeftoversGo) {
  // What runs that were ended left behind, beside a user's look-alikes.
  machine.write_file('C', "~QAV0042.TMP", "left");
  machine.write_file('C', "~COPY.BACKUP", "user");  // the form of an older version: the user's now
  machine.write_file('C', "QAV/~qav0043.tmp", "left");  // DOS names have no case
  machine.write_file('C', "QAV/~QAV9999.TMP", "left");
  machine.write_file('C', "~QAVNOTE.TMP", "user");
  machine.write_file('C', "~QAV0001.TXT", "user");
  machine.write_file('C', "DEEP/~QAV0007.TMP", "not written yet");
  machine.start_in("C:\\QAV");  // a new run: the roots and the start directory are cleaned
  EXPECT_EQ(listing(), (std::vector<std::string>{"DEEP", "QAV", "~COPY.BACKUP", "~QAV0001.TXT", "~QAVNOTE.TMP"}));
  EXPECT_TRUE(listing("QAV").empty());
  EXPECT_EQ(listing("DEEP").size(), 1u);
  EXPECT_TRUE(replace("\\DEEP\\FILE.TXT", "x"));  // the next write there cleans it
  EXPECT_EQ(listing("DEEP"), (std::vector<std::string>{"FILE.TXT"}));

  // A name handed out is 8.3, free, beside the name asked about, and kept
  // from the clean-up while this run uses it.
  machine.write_file('C', "QAV/HOME.DIR", "earlier");
  char name[80];
  ASSERT_TRUE(temporary_name("C:\\QAV\\HOME.DIR", name, sizeof name));
  const std::string full(name);
  ASSERT_EQ(full.size(), std::string("C:\\QAV\\~QAV0000.TMP").size()) << full;
  EXPECT_EQ(full.substr(0, 11), "C:\\QAV\\~QAV");
  EXPECT_EQ(full.substr(15), ".TMP");
  EXPECT_EQ(rename_file("HOME.DIR", name, RenameMode::keep_existing), 0);
  EXPECT_TRUE(replace("OTHER.TXT", "x"));
  EXPECT_EQ(read_text(name), "earlier");
  EXPECT_EQ(rename_file(name, "HOME.DIR", RenameMode::keep_existing), 0);
  EXPECT_EQ(listing("QAV"), (std::vector<std::string>{"HOME.DIR", "OTHER.TXT"}));
  char small[8];
  EXPECT_FALSE(temporary_name("HOME.DIR", small, sizeof small));
}

TEST_F(ReplaceTest, ATwinMadeBeforeTheRenameStopsIt) {
  // The name is new when the replacement begins, or an existing file's; a
  // second host name of it is made before the commit.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing" : "new");
    fs::remove_all(c() / "DIR");
    fs::create_directory(c() / "DIR");
    if (existing) machine.write_file('C', "DIR/NAME.TXT", "old\r\n");
    Stream* s = open_replacement("DIR\\NAME.TXT", "wt");
    ASSERT_NE(s, nullptr);
    write_bytes(s, "new\n", 4);
    machine.write_file('C', "DIR/name.txt", "the other program's\r\n");
    bool twin = false;
    EXPECT_FALSE(commit_replacement(s, &twin));
    EXPECT_TRUE(twin);
    const std::vector<std::string> left =
        existing ? std::vector<std::string>{"NAME.TXT", "name.txt"} : std::vector<std::string>{"name.txt"};
    EXPECT_EQ(listing("DIR"), left);
    if (existing) {
      EXPECT_EQ(machine.read_file('C', "DIR/NAME.TXT"), "old\r\n");
    }
  }
}

TEST_F(ReplaceTest, AnEndingSignalRemovesWhatTheRunMadeAndNothingElse) {
  machine.write_file('C', "USER.TXT", "the user's own\r\n");
  machine.write_file('C', "KEPT.TXT", "old\r\n");
  // Made by this run: a new file still being written, a replacement not yet
  // committed, a file on a temporary name; a file it created and then
  // replaced whole, so that its name holds another file now.
  Stream* made = open_stream("AUTOEXEC.QAV", "w+b");
  ASSERT_NE(made, nullptr);
  write_bytes(made, "new\r\n", 5);
  Stream* backup = open_replacement("AUTOEXEC.OLD", "wb");
  ASSERT_NE(backup, nullptr);
  char report[80];
  ASSERT_TRUE(temporary_name("NULL", report, sizeof report));
  Stream* on_temporary = open_stream(report, "a+t");
  ASSERT_NE(on_temporary, nullptr);
  ASSERT_TRUE(close_stream(on_temporary));
  Stream* created = open_stream("CREATED.TXT", "w+t");
  ASSERT_NE(created, nullptr);
  ASSERT_TRUE(close_stream(created));
  ASSERT_TRUE(replace("CREATED.TXT", "whole\n"));
  // Not the run's: a batch file's output, which is the user's to keep;
  // files it opened that were there before.
  dos::run_batch_text("echo x > LOG.TXT", "TEST.BAT");
  ASSERT_TRUE(machine.file_exists('C', "LOG.TXT"));
  Stream* user = open_stream("USER.TXT", "a+t");
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(replace("KEPT.TXT", "new\n"));

  dos::end_run(SIGTERM);
  EXPECT_EQ(listing(), (std::vector<std::string>{"CREATED.TXT", "KEPT.TXT", "LOG.TXT", "USER.TXT"}));
  EXPECT_EQ(machine.read_file('C', "USER.TXT"), "the user's own\r\n");
  EXPECT_EQ(machine.read_file('C', "CREATED.TXT"), "whole\r\n");
  close_stream(user);
  close_stream(backup);
  close_stream(made);
}

}  // namespace
