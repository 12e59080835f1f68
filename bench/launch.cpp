// qav_launch: starts one program in an 80 x 25 pseudo-terminal and times its
// first picture, for bench/run.
//
//   qav_launch QUIET_MS LIMIT_MS DIR PROGRAM [ARG...]
//
// The pseudo-terminal is opened and sized first; then the clock starts, the
// program is started by posix_spawn (a new session whose controlling terminal
// is the pseudo-terminal, in DIR, with this process's environment) and its
// output is read as it comes. Reading stops when the program has written
// something and then stays silent for QUIET_MS, or after LIMIT_MS in all; the
// program is then ended (SIGTERM, then SIGKILL).
//
// Prints, for every read, a line "NANOSECONDS LENGTH" (nanoseconds from just
// before posix_spawn to the read's return) followed by the LENGTH bytes read.
// A harness written in a language whose own process start-up is slow (Python's
// fork of its whole interpreter) would add that cost to every figure; this
// one adds a vfork-like spawn and a poll loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr unsigned short rows = 25;
constexpr unsigned short columns = 80;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Chunk {
  int64_t at_ns;
  std::string bytes;
};

// Reads what is ready on fd into chunks until the quiet time passes after the
// first byte, the limit passes, or the other end closes.
void read_output(int fd, int64_t start_ns, int64_t quiet_ns, int64_t limit_ns,
                 std::vector<Chunk>& chunks) {
  char buffer[65536];
  int64_t last_ns = 0;
  for (;;) {
    const int64_t now = now_ns();
    int64_t wait_ns = start_ns + limit_ns - now;
    if (!chunks.empty()) wait_ns = std::min(wait_ns, last_ns + quiet_ns - now);
    if (wait_ns <= 0) return;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int polled = poll(&ready, 1, static_cast<int>((wait_ns + 999'999) / 1'000'000));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;  // the loop's head decides whether time is up
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;  // the program ended (EIO once the last slave closes)
    last_ns = now_ns();
    chunks.push_back({.at_ns = last_ns - start_ns, .bytes = std::string(buffer, static_cast<size_t>(n))});
  }
}

void end_program(pid_t pid, int master) {
  kill(pid, SIGTERM);
  const int64_t deadline = now_ns() + 5'000'000'000;
  char sink[4096];
  while (now_ns() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    pollfd ready{.fd = master, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 20) > 0 && read(master, sink, sizeof sink) <= 0) usleep(20'000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qav_launch QUIET_MS LIMIT_MS DIR PROGRAM [ARG...]\n");
    return 2;
  }
  const int64_t quiet_ns = std::atoll(argv[1]) * 1'000'000;
  const int64_t limit_ns = std::atoll(argv[2]) * 1'000'000;
  const char* dir = argv[3];

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("qav_launch: pseudo-terminal");
    return 1;
  }
  const char* slave = ptsname(master);
  const winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  if (slave == nullptr || ioctl(master, TIOCSWINSZ, &size) != 0) {
    std::perror("qav_launch: pseudo-terminal");
    return 1;
  }

  // The child becomes a session leader first, so that opening the slave
  // makes it the controlling terminal; then the slave is its 0, 1 and 2.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir);

  std::vector<Chunk> chunks;
  const int64_t start_ns = now_ns();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[4], &actions, &attributes, argv + 4, environ);
  if (spawned != 0) {
    errno = spawned;
    std::perror("qav_launch: posix_spawn");
    return 1;
  }
  read_output(master, start_ns, quiet_ns, limit_ns, chunks);
  end_program(pid, master);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(master);

  for (const Chunk& chunk : chunks) {
    std::printf("%lld %zu\n", static_cast<long long>(chunk.at_ns), chunk.bytes.size());
    std::fwrite(chunk.bytes.data(), 1, chunk.bytes.size(), stdout);
  }
  return 0;
}
