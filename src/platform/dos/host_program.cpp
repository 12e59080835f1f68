// A host program as COMSPEC on a POSIX host: fork and exec in a process
// group of its own that has the terminal while it runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dos/dos.h"

namespace {

// Hands the terminal's foreground to a process group (while the program
// holds it), or takes it back; SIGTTOU, which a background group gets for
// this, is held off meanwhile.
void give_terminal(pid_t group) {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  sigprocmask(SIG_BLOCK, &block, &old);
  tcsetpgrp(STDIN_FILENO, group);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Waits for the program's end: its result, 128 and the signal that ended
// it, or -1 when it could not be started.
int wait_for_program(pid_t pid, bool foreground, bool not_started) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WUNTRACED);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (WIFSTOPPED(status)) {
      // Stopped from the terminal (Ctrl-Z): the installer stops with it, and
      // both go on when the shell continues them.
      if (foreground) give_terminal(getpgrp());
      raise(SIGTSTP);
      if (foreground) give_terminal(pid);
      kill(-pid, SIGCONT);
      continue;
    }
    if (not_started) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }
}

}  // namespace

// A host program as COMSPEC: it runs with "/c" and the line as two arguments
// (no shell in between), in the host directory of the current DOS directory,
// in a process group of its own that has the terminal while it runs. It is
// ended with the installer: the front end's signal handlers end its group
// (end_command_group), and it is sent SIGHUP should the installer die
// without them.
int dos::run_host_program(const std::string& program, const char* line) {
  const dos::DriveNumber current(current_drive());
  dos::Drive* drive = dos::drive_of(current);
  if (drive == nullptr) return -1;
  os::Descriptor dir = drive->open_host_directory(dos::current_physical_directory(current));
  if (!dir) return -1;
  const bool foreground = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
  int report_fds[2];
  if (pipe2(report_fds, O_CLOEXEC) != 0) return -1;
  os::Descriptor report_read(report_fds[0]);
  os::Descriptor report_write(report_fds[1]);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (getppid() != parent) _exit(129);  // the installer is already gone
    if (foreground) give_terminal(getpid());
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (fchdir(dir.get()) == 0) execl(program.c_str(), program.c_str(), "/c", line, static_cast<char*>(nullptr));
    int err = errno;
    ssize_t ignored = ::write(report_write.get(), &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  // Both sides set the group, so that it exists whichever runs first.
  setpgid(pid, pid);
  dos::command_group.store(pid);
  if (foreground) give_terminal(pid);
  dir.reset();
  report_write.reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  report_read.reset();
  const int result = wait_for_program(pid, foreground, got > 0);
  dos::command_group.store(0);
  if (foreground) give_terminal(getpgrp());
  return result;
}

std::atomic<pid_t> dos::command_group{0};

void dos::end_command_group(int signal_number) {
  const pid_t group = command_group.load();
  if (group <= 0) return;
  kill(-group, signal_number);
  kill(-group, SIGCONT);  // a stopped group would not see the signal
}
