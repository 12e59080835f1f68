// The drive as a hostile user would have it: a symbolic link swapped in
// while the program writes, and FIFOs, sockets and device nodes where files
// are expected.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/dos/tests/dos_fixture.h"

namespace {

namespace fs = std::filesystem;

class RaceTest : public DosTest, public ::testing::WithParamInterface<bool> {
 protected:
  RaceTest() { use_component_walk(GetParam()); }
};

// While a thread swaps a directory of the drive with a link to a directory
// outside it, over and over, the program writes, replaces, creates and
// deletes below that directory. Each operation either works on the drive or
// fails; nothing outside changes.
TEST_P(RaceTest, ALinkSwappedInWhileTheProgramWritesLeadsNowhere) {
  const fs::path outside = c().parent_path() / ("outside-" + c().filename().string());
  fs::create_directories(outside);
  std::ofstream(outside / "HOME.DIR") << "outside";
  fs::create_directories(c() / "SUB");
  fs::create_directory_symlink(outside, c() / "SWAP");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = (c() / "SUB").string();
    const std::string b = (c() / "SWAP").string();
    while (!stop.load()) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int worked = 0;
  int refused = 0;
  const std::string text = "D:\ncd \\MENUS\n";
  for (int i = 0; i < 3000; ++i) {
    Stream* s = open_replacement("SUB\\HOME.DIR", "wt");
    if (s != nullptr) write_bytes(s, text.data(), text.size());
    (s != nullptr && commit_replacement(s)) ? ++worked : ++refused;
    if (Stream* w = open_stream("SUB\\HOME.DIR", i % 2 ? "w+t" : "a+t")) {
      write_bytes(w, "x\n", 2);
      close_stream(w);
    }
    create_directory("SUB\\NEW");
    delete_file("SUB\\HOME.DIR");
    rename_file("SUB\\NEW", "SUB\\OLD", RenameMode::keep_existing);
  }
  stop = true;
  swapper.join();
  // The race was run: the swap made some operations fail and let others work.
  EXPECT_GT(worked, 0);
  EXPECT_GT(refused, 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"HOME.DIR"});
  std::ifstream in(outside / "HOME.DIR");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
  fs::remove_all(outside);
}

INSTANTIATE_TEST_SUITE_P(OpenWays, RaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// A FIFO, a socket or a device where a file is expected is refused at once,
// as a directory is, by every way in; none is waited on, written to or replaced.
TEST_F(DosTest, WhatIsNotAFileIsRefusedWithoutWaiting) {
  std::vector<std::string> odd;
  ASSERT_EQ(mkfifo((c() / "AUTOEXEC.BAT").c_str(), 0644), 0);
  odd.push_back("AUTOEXEC.BAT");
  ASSERT_EQ(mkfifo((c() / "RUNQAV.BAT").c_str(), 0644), 0);
  odd.push_back("RUNQAV.BAT");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (c() / "HOME.DIR").string();
  if (sock >= 0 && sock_path.size() < sizeof address.sun_path) {
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sock_path.c_str());
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) odd.push_back("HOME.DIR");
  }
  // A device node needs the privilege to make one.
  if (mknod((c() / "AUTOEXEC.OLD").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) odd.push_back("AUTOEXEC.OLD");
  machine.write_file('C', "SRC.TXT", "text\r\n");

  for (const std::string& name : odd) {
    SCOPED_TRACE(name);
    for (const char* mode : {"r", "rb", "r+t", "w+t", "a+t"}) EXPECT_EQ(open_stream(name.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(open_replacement(name.c_str(), "wt"), nullptr);
    char full[80];
    EXPECT_FALSE(find_on_path(name.c_str(), full, sizeof full));
    int result = 0;
    EXPECT_EQ(run_command(("copy " + name + " copied.txt").c_str()), 1);
    EXPECT_EQ(run_command(("copy src.txt " + name).c_str()), 1);
    EXPECT_EQ(run_command(("echo x >>" + name).c_str()), 1);
    result = run_command(name.substr(0, name.find('.')).c_str());
    EXPECT_EQ(result, 1);
  }
  EXPECT_FALSE(machine.file_exists('C', "COPIED.TXT"));
  for (const std::string& name : odd) {
    struct stat st;
    ASSERT_EQ(lstat((c() / name).c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << name;
  }
  if (sock >= 0) close(sock);
}

}  // namespace
