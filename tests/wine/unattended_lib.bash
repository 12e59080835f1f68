#!/usr/bin/env bash
# Shared helpers for the runs of the Windows program under wine with no
# terminal (standard input /dev/null, standard output a file), on copies of
# the sample drive started in C:\QAV (QAV_DOS_PATH C:\;C:\DOS), given as
# Windows paths (Z: is wine's root directory). (Named .bash: every
# tests/wine/*.sh is a test.)
#
#   source "$(dirname "$0")/unattended_lib.bash"
#   E2E_NAME=wine_...
#   unattended_init USAGE "$@"     # the .exe, the repository root, ...
#   new_drive NAME                 # $work/NAME/C, a copy of sample/C
#   run_unattended NAME DRIVE [ARG ...]
#   unattended_end                 # the outcome; exits
#
# Scripts exit 0 when every check passed, 77 when skipped (no wine, no
# .exe), 1 otherwise.

# The shared helpers (crlf_file, sample_installed, e2e_clear_settings);
# these runs need no tmux, so they do not call e2e_init.
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.bash"

# unattended_init USAGE "$@": the script again under the watch every script
# of the suite runs under (a process of the run left after it ends fails the
# test); exe (absolute) and root from the arguments, work a scratch
# directory removed at the end, the failures (lib.bash's fail) counted from 0.
unattended_init() {
  local usage=$1
  shift
  [ -n "${E2E_RUN_MARK:-}" ] || e2e_watch "$@"
  exe=${1:-}
  root=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
  [ -n "$exe" ] || { echo "usage: $usage" >&2; exit 2; }
  command -v wine >/dev/null 2>&1 || { echo "$E2E_NAME: wine is not installed; skipped"; exit 77; }
  [ -f "$exe" ] || { echo "$E2E_NAME: $exe is not built; skipped"; exit 77; }
  exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
  work=$(mktemp -d "${TMPDIR:-/tmp}/qav-$E2E_NAME.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  export WINEDEBUG=-all
  E2E_FAILURES=0
  e2e_clear_settings
  # wine's first start in a fresh prefix takes a while: it happens here.
  wine cmd.exe /c exit >/dev/null 2>&1 || true
}

windows_path() { echo "Z:${1//\//\\}"; }

# run_unattended NAME DRIVE [ARG ...]: the .exe through wine, --unattended
# with ARG ..., on the drive DRIVE from its C:\QAV; $work/NAME.out,
# NAME.err, NAME.status. (RUN_PROGRAM=a Linux program runs that instead, on
# DRIVE as a Linux path.)
run_unattended() {
  local name=$1 drive=$2
  shift 2
  (
    cd "$drive/QAV" || exit 1
    if [ -n "${RUN_PROGRAM:-}" ]; then
      QAV_DRIVE_C=$drive QAV_DOS_PATH='C:\;C:\DOS' \
        "$RUN_PROGRAM" --unattended "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"
    else
      QAV_DRIVE_C=$(windows_path "$drive") QAV_DOS_PATH='C:\;C:\DOS' \
        wine "$exe" --unattended "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"
    fi
    echo $? >"$work/$name.status"
  )
}

unattended_end() {
  if [ "$E2E_FAILURES" -ne 0 ]; then
    echo "$E2E_NAME: $E2E_FAILURES check(s) failed"
    exit 1
  fi
  echo "$E2E_NAME: every check passed"
  exit 0
}
