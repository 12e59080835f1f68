// Text-mode streams: line breaks, Ctrl-Z, the end-of-file state, the open
// modes, and write errors that must reach the caller at close.
#include <string>

#include "platform/dos/tests/dos_fixture.h"
#include "platform/testing/fault_drive.h"

namespace {

std::string write_through_stream(const std::string& text) {
  Stream* s = open_stream("OUT.TXT", "w+t");
  if (s == nullptr) return "<null>";
  size_t accepted = write_bytes(s, text.data(), text.size());
  bool closed = close_stream(s);
  if (accepted != text.size() || !closed) return "<failed>";
  return "";
}

TEST_F(DosTest, WritingTurnsEachLineBreakIntoCrLf) {
  struct Case {
    std::string written;
    std::string on_disk;
  } cases[] = {
      {"D:\ncd \\MENUS\n", "D:\r\ncd \\MENUS\r\n"},
      {"no break", "no break"},
      {"\n\n", "\r\n\r\n"},
      {"cr\r\n", "cr\r\r\n"},  // a CR written is kept; only LF is translated
      {"", ""},
      {std::string(40000, 'x') + "\n", std::string(40000, 'x') + "\r\n"},  // more than a buffer
  };
  for (const Case& k : cases) {
    EXPECT_EQ(write_through_stream(k.written), "");
    EXPECT_EQ(machine.read_file('C', "OUT.TXT"), k.on_disk) << k.written.substr(0, 20);
  }
}

TEST_F(DosTest, ReadingDropsCrAndEndsAtCtrlZ) {
  struct Case {
    std::string on_disk;
    std::string read;
  } cases[] = {
      {"@ECHO OFF\r\nPATH C:\\DOS\r\n", "@ECHO OFF\nPATH C:\\DOS\n"},
      {"last line\r\nno break", "last line\nno break"},
      {"lone\rCR", "loneCR"},
      {"unix\nbreaks\n", "unix\nbreaks\n"},
      {"text\r\n\x1a\r\ngarbage", "text\n"},
      {"\x1a", ""},
      {"", ""},
      {std::string(20000, 'a') + "\r\n" + std::string(20000, 'b'),
       std::string(20000, 'a') + "\n" + std::string(20000, 'b')},
  };
  for (const Case& k : cases) {
    machine.write_file('C', "IN.TXT", k.on_disk);
    EXPECT_EQ(read_text("IN.TXT"), k.read) << k.on_disk.substr(0, 20);
  }
}

TEST_F(DosTest, EndOfFileIsSetByTheReadThatFindsNothing) {
  machine.write_file('C', "AUTOEXEC.BAT", "ab\r\n\x1azz");
  Stream* s = open_stream("AUTOEXEC.BAT", "a+t");
  ASSERT_NE(s, nullptr);
  char c = 0;
  // "a+t" stands at the end: callers rewind before reading.
  EXPECT_EQ(read_bytes(s, &c, 1), 0u);
  EXPECT_TRUE(stream_eof(s));
  for (int pass = 0; pass < 2; ++pass) {
    rewind_stream(s);
    EXPECT_FALSE(stream_eof(s));
    std::string got;
    while (read_bytes(s, &c, 1) == 1) {
      got += c;
      EXPECT_FALSE(stream_eof(s));  // the last byte read does not set it yet
    }
    EXPECT_TRUE(stream_eof(s));
    EXPECT_EQ(got, "ab\n");
    EXPECT_EQ(read_bytes(s, &c, 1), 0u);  // stays at the end until rewound
  }
  // A read asking for more than there is returns the rest and sets end-of-file.
  rewind_stream(s);
  char buffer[10];
  EXPECT_EQ(read_bytes(s, buffer, sizeof buffer), 3u);
  EXPECT_TRUE(stream_eof(s));
  EXPECT_TRUE(close_stream(s));
}

// A read that fails is no end of the file: the reader sees the end (there
// is no more data) and can tell the two apart.
TEST_F(DosTest, AReadErrorIsToldFromTheEndOfTheFile) {
  const std::string text = std::string(70000, 'a') + "\r\n" + std::string(70000, 'b');  // three buffers
  machine.write_file('C', "AUTOEXEC.BAT", text);
  for (const char* mode : {"r", "rb", "r+t", "a+t"}) {
    SCOPED_TRACE(mode);
    set_file_fault(FileOp::read, 2);
    Stream* s = open_stream("AUTOEXEC.BAT", mode);
    ASSERT_NE(s, nullptr);
    rewind_stream(s);
    std::string got;
    char chunk[4096];
    size_t n;
    while ((n = read_bytes(s, chunk, sizeof chunk)) > 0) got.append(chunk, n);
    EXPECT_EQ(got.size(), 64u * 1024);  // the first buffer only
    EXPECT_TRUE(stream_eof(s));
    EXPECT_TRUE(stream_error(s));
    // Read again from the start, it is whole and without error.
    rewind_stream(s);
    EXPECT_FALSE(stream_error(s));
    got.clear();
    while ((n = read_bytes(s, chunk, sizeof chunk)) > 0) got.append(chunk, n);
    EXPECT_EQ(got.size(), std::string(mode) == "rb" ? text.size() : text.size() - 1);
    EXPECT_TRUE(stream_eof(s));
    EXPECT_FALSE(stream_error(s));
    EXPECT_TRUE(close_stream(s));
  }
  // A write that fails shows too.
  set_file_fault(FileOp::write, 1);
  Stream* w = open_stream("OUT.TXT", "w+t");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(stream_error(w));
  write_bytes(w, "x", 1);
  EXPECT_TRUE(stream_error(w));
  EXPECT_FALSE(close_stream(w));
  EXPECT_TRUE(stream_error(nullptr));
}

TEST_F(DosTest, OpenModes) {
  machine.write_file('C', "OLD.TXT", "old\r\n");
  // "r+t" needs the file; "r" never writes.
  EXPECT_EQ(open_stream("MISSING.TXT", "r+t"), nullptr);
  EXPECT_EQ(open_stream("MISSING.TXT", "r"), nullptr);
  Stream* r = open_stream("old.txt", "r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(write_bytes(r, "x", 1), 0u);
  EXPECT_TRUE(close_stream(r));
  EXPECT_EQ(open_stream("OLD.TXT", "bogus"), nullptr);

  // "a+t" creates a missing file and appends to an existing one.
  for (const char* name : {"old.txt", "new.txt"}) {
    Stream* a = open_stream(name, "a+t");
    ASSERT_NE(a, nullptr) << name;
    rewind_stream(a);
    char c;
    read_bytes(a, &c, 1);
    EXPECT_EQ(write_bytes(a, "more\n", 5), 5u);
    EXPECT_TRUE(close_stream(a));
  }
  EXPECT_EQ(machine.read_file('C', "OLD.TXT"), "old\r\nmore\r\n");
  EXPECT_EQ(machine.read_file('C', "NEW.TXT"), "more\r\n");

  // "w+t" empties; what it wrote can be read back after a rewind.
  Stream* w = open_stream("OLD.TXT", "w+t");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(machine.read_file('C', "OLD.TXT"), "");
  write_bytes(w, "fresh\n", 6);
  rewind_stream(w);
  char buffer[16];
  EXPECT_EQ(read_bytes(w, buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), "fresh\n");
  EXPECT_TRUE(close_stream(w));

  // "r+t" writes where the reader stands.
  machine.write_file('C', "RW.TXT", "abcdef");
  Stream* rw = open_stream("RW.TXT", "r+t");
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(read_bytes(rw, buffer, 2), 2u);
  write_bytes(rw, "XY", 2);
  EXPECT_TRUE(close_stream(rw));
  EXPECT_EQ(machine.read_file('C', "RW.TXT"), "abXYef");
  // Directories are not streams.
  std::filesystem::create_directories(c() / "DIR");
  EXPECT_EQ(open_stream("DIR", "r"), nullptr);
  EXPECT_EQ(open_stream("DIR", "w+t"), nullptr);
}

TEST_F(DosTest, AWriteErrorIsReportedByCloseStream) {
  // A full device: the buffered write is taken, the flush at close fails.
  if (access("/dev/full", W_OK) == 0) {
    Stream* full = open_host_stream("/dev/full", true, "w+t");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(write_bytes(full, "data\n", 5), 5u);
    EXPECT_FALSE(close_stream(full));
  }
  // Injected: the second write fails as a full disk would; rewinding clears
  // the error state that callers see, but close still reports the loss.
  set_file_fault(FileOp::write, 2);
  Stream* s = open_stream("HOME.DIR", "w+t");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(write_bytes(s, "D:\n", 3), 3u);
  EXPECT_EQ(write_bytes(s, "cd \\MENUS\n", 10), 0u);
  EXPECT_EQ(write_bytes(s, "more\n", 5), 0u);  // nothing after a failure
  rewind_stream(s);
  EXPECT_FALSE(close_stream(s));
  // A failing close.
  set_file_fault(FileOp::close, 1);
  s = open_stream("HOME.DIR", "w+t");
  ASSERT_NE(s, nullptr);
  write_bytes(s, "D:\n", 3);
  EXPECT_FALSE(close_stream(s));
  EXPECT_FALSE(close_stream(nullptr));
}

TEST_F(DosTest, FaultsHitTheNthOperationOnce) {
  auto run = [] {
    Stream* s = open_stream("A.TXT", "w+t");
    if (s) {
      write_bytes(s, "1\n", 2);
      write_bytes(s, "2\n", 2);
      close_stream(s);
    }
    delete_file("A.TXT");
  };
  set_file_fault(FileOp::any, 0);
  run();
  EXPECT_EQ(file_operation_count(FileOp::open), 1);
  EXPECT_EQ(file_operation_count(FileOp::write), 2);
  EXPECT_EQ(file_operation_count(FileOp::close), 1);
  EXPECT_EQ(file_operation_count(FileOp::remove), 1);
  EXPECT_EQ(file_operation_count(FileOp::any), 5);

  set_file_fault(FileOp::open, 1);
  EXPECT_EQ(open_stream("A.TXT", "w+t"), nullptr);
  Stream* s = open_stream("A.TXT", "w+t");  // only the first one fails
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(close_stream(s));
  set_file_fault(FileOp::remove, 1);
  EXPECT_NE(delete_file("A.TXT"), 0);
  EXPECT_TRUE(machine.file_exists('C', "A.TXT"));
  EXPECT_EQ(delete_file("A.TXT"), 0);
}

}  // namespace
