#!/usr/bin/env bash
# A preloaded library (tests/e2e/shims/read_fault.cpp, built beside the
# program) reaches the program: every read of AUTOEXEC.BAT fails with EIO, as
# on a failing disk, and the installation says so on the screen and in its
# outcome line, with status 3; AUTOEXEC.BAT keeps its bytes and no
# AUTOEXEC.OLD is made.
#
# Usage: read_fault.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
# The library's path comes in E2E_READ_FAULT_SHIM.
set -u
source "$(dirname "$0")/lib.bash"
shim=${E2E_READ_FAULT_SHIM:-}
e2e_init read_fault "$@"
if [ -z "$shim" ] || [ ! -f "$shim" ]; then
  echo "read_fault: no read-fault library (E2E_READ_FAULT_SHIM); skipped"
  exit 77
fi

name=$(basename "$E2E_PROGRAM")
run=autoexec-eio
start_run "$run" 80 25 LD_PRELOAD="$shim" E2E_READ_FAULT_NAME=AUTOEXEC.BAT
c=$(drive "$run")
before=$(cat "$c/AUTOEXEC.BAT")
if expect "$run" "Enter Drive Letter > C" "first screen"; then
  keys "$run" Enter
  expect "$run" "...And now QAV needs the full pathname" "path prompt" && keys "$run" Enter
  expect "$run" "(N)o, Quit Now" "AUTOEXEC.BAT question" && keys "$run" y
  expect "$run" "Cannot read 'AUTOEXEC.BAT'.  Manual Installation REQUIRED." "the read error's message"
  for ((i = 0; i < 250; i++)); do
    [ -e "$E2E_WORK/$run.result" ] && break
    screen "$run" | grep -qE "Press Any Key|ontinue" && keys "$run" Space
    sleep 0.04
  done
  result=$(wait_for_result "$run")
  [ "$result" = "3 same" ] || fail "$run: ended with \"$result\", expected \"3 same\""
  line="$name: not installed: $c/AUTOEXEC.BAT cannot be read (an I/O error?); HOME.DIR written to $c/QAV/HOME.DIR. Check the disk and run the installer again."
  [ "$(cat "$E2E_WORK/$run.err")" = "$line" ] ||
    fail "$run: standard error is not the read error's outcome line: $(cat "$E2E_WORK/$run.err")"
  [ "$(cat "$c/AUTOEXEC.BAT")" = "$before" ] || fail "$run: AUTOEXEC.BAT changed"
  [ -e "$c/AUTOEXEC.OLD" ] && fail "$run: an AUTOEXEC.OLD was made from a file that could not be read"
fi
e2e_finish
