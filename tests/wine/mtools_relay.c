/* A stand-in for mtools for Windows under wine: a winelib program (built
   with winegcc as mcopy.exe, mdel.exe, ...) that runs Debian's program of
   its own name with the Windows paths among its arguments (and MTOOLSRC)
   turned into Unix paths, relays its output and error output to its own
   Windows handles and ends with its status. wine starts a Linux program
   itself, but gives no process handle for it: no status, no output. */
#include <windows.h>

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* "X:\..." (with "@@offset" kept after it) as a Unix path; the argument as
   it stands otherwise. */
static char* unix_path(const char* argument) {
  if (!(((argument[0] | 0x20) >= 'a' && (argument[0] | 0x20) <= 'z') && argument[1] == ':' &&
        (argument[2] == '\\' || argument[2] == '/')))
    return strdup(argument);
  char* path = strdup(argument);
  char* offset = strstr(path, "@@");
  char* tail = offset != NULL ? strdup(offset) : strdup("");
  if (offset != NULL) *offset = 0;
  WCHAR wide[4096];
  MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 4096);
  char* converted = wine_get_unix_file_name(wide);
  if (converted == NULL) return path;
  char* out = malloc(strlen(converted) + strlen(tail) + 1);
  strcpy(out, converted);
  strcat(out, tail);
  return out;
}

static void relay(int from, HANDLE to) {
  char buffer[65536];
  ssize_t n;
  DWORD written;
  while ((n = read(from, buffer, sizeof buffer)) > 0) WriteFile(to, buffer, (DWORD)n, &written, NULL);
}

int main(int argc, char** argv) {
  const char* base = argv[0];
  for (const char* p = argv[0]; *p; ++p)
    if (*p == '\\' || *p == '/') base = p + 1;
  char program[256];
  snprintf(program, sizeof program, "/usr/bin/%s", base);
  char* dot = strchr(program + 9, '.');
  if (dot != NULL) *dot = 0;
  char** args = calloc((size_t)argc + 1, sizeof *args);
  args[0] = program;
  for (int i = 1; i < argc; ++i) args[i] = unix_path(argv[i]);
  const char* rc = getenv("MTOOLSRC");
  if (rc != NULL) setenv("MTOOLSRC", unix_path(rc), 1);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return 126;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid;
  if (posix_spawn(&pid, program, &actions, NULL, args, environ) != 0) return 127;
  close(out[1]);
  close(err[1]);
  /* The error output is small (a line or two): it is relayed after the
     output, which the pipe's room could not hold back otherwise. */
  relay(out[0], GetStdHandle(STD_OUTPUT_HANDLE));
  relay(err[0], GetStdHandle(STD_ERROR_HANDLE));
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
