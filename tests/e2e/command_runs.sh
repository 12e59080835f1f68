#!/usr/bin/env bash
# The command processor's runs at the end of a first installation that did
# not restart (RUNQAV.BAT), in 80 x 25 tmux windows:
#  - with a standard input that another program left non-blocking: PAUSE
#    waits for a key (no hang-up), the batch file goes on after it, status 3
#    (the run declined the AUTOEXEC.BAT change: not completed);
#  - with QAV_COMSPEC, a program that would run for minutes: SIGTERM to the
#    installer ends that program's process group with it (status 143), and
#    the terminal is given back.
#
# Usage: command_runs.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init command_runs "$@"

nonblocking='import fcntl, os, sys
flags = fcntl.fcntl(0, fcntl.F_GETFL)
fcntl.fcntl(0, fcntl.F_SETFL, flags | os.O_NONBLOCK)
os.execv(sys.argv[1], sys.argv[1:])'

# to_the_end RUN: the home directory step, No to the AUTOEXEC.BAT question,
# and on to the end, where RUNQAV.BAT runs.
to_the_end() {
  local name=$1
  expect "$name" "Enter Drive Letter > C" "first screen" || return 1
  keys "$name" Enter
  expect "$name" "...And now QAV needs the full pathname" "path prompt" || return 1
  keys "$name" Enter
  expect "$name" "(N)o, Quit Now" "AUTOEXEC.BAT question" || return 1
  keys "$name" n
}

run=pause
mkdir -p "$(drive "$run")"
start_run "$run" 80 25 python3 -c "$nonblocking"
printf '@ECHO OFF\r\nECHO Before the pause\r\nPAUSE\r\nECHO After the pause\r\n' >"$(drive "$run")/QAV/RUNQAV.BAT"
if to_the_end "$run"; then
  while ! wait_for_text "$run" "Press any key to continue" 1; do
    [ -e "$E2E_WORK/$run.result" ] && break
    screen "$run" | grep -qF "Press Any Key" && keys "$run" Space
  done
  expect "$run" "Press any key to continue . . ." "PAUSE in RUNQAV.BAT"
  sleep 0.3
  [ -e "$E2E_WORK/$run.result" ] && fail "the program ended at PAUSE: $(cat "$E2E_WORK/$run.result")"
  keys "$run" Space
  expect "$run" "After the pause" "the batch file after PAUSE"
  result=$(wait_for_result "$run")
  [ "$result" = "3 same" ] || { fail "$run: ended with \"$result\", expected \"3 same\""; show_screen "$run"; }
fi

run=host-processor
mkdir -p "$(drive "$run")"
cat >"$E2E_WORK/comspec.sh" <<SCRIPT
#!/bin/sh
echo \$\$ >"$E2E_WORK/processor.pid"
sleep 300 &
echo \$! >"$E2E_WORK/processor-child.pid"
wait
SCRIPT
chmod +x "$E2E_WORK/comspec.sh"
start_run "$run" 80 25 QAV_COMSPEC="$E2E_WORK/comspec.sh"
if to_the_end "$run"; then
  for ((i = 0; i < 200; i++)); do
    [ -s "$E2E_WORK/processor-child.pid" ] && break
    screen "$run" | grep -qF "Press Any Key" && keys "$run" Space
    sleep 0.05
  done
  if [ -s "$E2E_WORK/processor-child.pid" ]; then
    kill -TERM "$(cat "$E2E_WORK/$run.pid")"
    result=$(wait_for_result "$run")
    [ "$result" = "143 same" ] || fail "$run: ended with \"$result\", expected \"143 same\""
    check_restored "$run"
    for pid in "$(cat "$E2E_WORK/processor.pid")" "$(cat "$E2E_WORK/processor-child.pid")"; do
      for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
      if kill -0 "$pid" 2>/dev/null; then
        fail "$run: process $pid ($(ps -o args= -p "$pid")) of QAV_COMSPEC outlived the installer"
        kill "$pid"
      fi
    done
  else
    fail "$run: QAV_COMSPEC never ran"
    show_screen "$run"
  fi
fi

e2e_finish
