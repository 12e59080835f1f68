// startup_launch: starts one program in an 80 x 25 pseudo-terminal and
// reports when its first picture was complete, for bench/startup/run.
//
//   startup_launch QUIET_MS DIR BYTES_FILE PROGRAM [ARG...]
//
// The pseudo-terminal is opened and sized first; then the clock starts and
// the program is started by posix_spawn (a new session whose controlling
// terminal is the pseudo-terminal, in DIR, with this process's environment).
// Its output is read until it has written something and then stayed silent
// for QUIET_MS (it waits for a key); then it is ended (SIGTERM, SIGKILL) and
// its resource use read back.
//
// Prints one line: nanoseconds from just before posix_spawn to the return of
// the read that brought the picture's last byte, the picture's size in
// bytes, then the program's minor and major page faults and its CPU time in
// microseconds (user and system, to its end: after the picture it only
// waited, then ended). Writes the picture's bytes to BYTES_FILE unless that
// is "-".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: startup_launch QUIET_MS DIR BYTES_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  const int64_t quiet_ns = std::atoll(argv[1]) * 1'000'000;
  const int64_t limit_ns = 10'000'000'000;
  const char* dir = argv[2];
  const char* bytes_file = argv[3];

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("startup_launch: pseudo-terminal");
    return 1;
  }
  const char* slave = ptsname(master);
  const winsize size{.ws_row = 25, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
  if (slave == nullptr || ioctl(master, TIOCSWINSZ, &size) != 0) {
    std::perror("startup_launch: pseudo-terminal");
    return 1;
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir);

  std::string bytes;
  int64_t last_ns = 0;
  const int64_t start_ns = now_ns();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[4], &actions, &attributes, argv + 4, environ);
  if (spawned != 0) {
    errno = spawned;
    std::perror("startup_launch: posix_spawn");
    return 1;
  }
  char buffer[65536];
  for (;;) {
    const int64_t now = now_ns();
    int64_t wait_ns = start_ns + limit_ns - now;
    if (!bytes.empty()) wait_ns = std::min(wait_ns, start_ns + last_ns + quiet_ns - now);
    if (wait_ns <= 0) break;
    pollfd ready{.fd = master, .events = POLLIN, .revents = 0};
    const int polled = poll(&ready, 1, static_cast<int>((wait_ns + 999'999) / 1'000'000));
    if (polled <= 0) continue;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    last_ns = now_ns() - start_ns;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  kill(pid, SIGTERM);
  rusage usage{};
  int status = 0;
  const int64_t deadline = now_ns() + 5'000'000'000;
  while (wait4(pid, &status, WNOHANG, &usage) != pid) {
    if (now_ns() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    pollfd ready{.fd = master, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 5) > 0 && read(master, buffer, sizeof buffer) <= 0) usleep(5'000);
  }
  close(master);
  if (std::strcmp(bytes_file, "-") != 0) {
    FILE* out = std::fopen(bytes_file, "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
      std::perror("startup_launch: the picture's bytes");
      return 1;
    }
  }
  const long long cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL +
                           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  std::printf("%lld %zu %ld %ld %lld\n", static_cast<long long>(last_ns), bytes.size(), usage.ru_minflt,
              usage.ru_majflt, cpu_us);
  return 0;
}
