#!/usr/bin/env bash
# The command processor's runs under wine at the end of a first installation
# that did not restart (No to the AUTOEXEC.BAT question: RUNQAV.BAT runs):
#  - the built-in processor on the console's own screen: ECHO, PAUSE waiting
#    for a key, the batch file going on after it, status 3 (not completed);
#  - QAV_COMSPEC=C:\windows\system32\cmd.exe, and QAV_COMSPEC=cmd found on
#    PATH: RUNQAV runs through CreateProcessW in the menu
#    system's directory, its output on the console's own screen, and the
#    installer ends after it.
#
# Usage: command_runs.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]
set -u
source "$(dirname "$0")/lib.bash"
wine_init wine_command_runs "$@"

to_the_end() {
  local name=$1
  wait_for_text "$name" "Enter Drive Letter > C" 60 || { fail "$name: no first screen"; show_screen "$name"; return 1; }
  keys "$name" Enter
  expect "$name" "...And now QAV needs the full pathname" "path prompt" || return 1
  keys "$name" Enter
  expect "$name" "(N)o, Quit Now" "AUTOEXEC.BAT question" || return 1
  keys "$name" n
  local i
  for ((i = 0; i < 100; i++)); do
    screen "$name" | grep -qF "Press Any Key" && { keys "$name" Space; sleep 0.2; }
    [ -e "$E2E_WORK/$name.result" ] && break
    screen "$name" | grep -qF "$2" && return 0
    sleep 0.1
  done
  screen "$name" | grep -qF "$2" || { fail "$name: \"$2\" not shown"; show_screen "$name"; return 1; }
}

run=builtin
start_wine_run "$run" 80 25
printf '@ECHO OFF\r\nECHO Before the pause\r\nPAUSE\r\nECHO After the pause\r\n' >"$(drive "$run")/QAV/RUNQAV.BAT"
if to_the_end "$run" "Press any key to continue . . ."; then
  screen "$run" | grep -qF "Before the pause" || fail "$run: ECHO before PAUSE not shown"
  sleep 0.3
  [ -e "$E2E_WORK/$run.result" ] && fail "$run: the program ended at PAUSE: $(cat "$E2E_WORK/$run.result")"
  keys "$run" Space
  expect "$run" "After the pause" "the batch file after PAUSE"
  result=$(wait_for_result "$run" 20)
  [ "$result" = "3 same" ] || { fail "$run: ended with \"$result\", expected \"3 same\""; show_screen "$run"; }
fi

# cmd.exe by its full path, and by its bare name as the Windows shell finds
# it (PATH, then PATHEXT's extensions).
for run in cmd-path cmd-name; do
  comspec='C:\windows\system32\cmd.exe'
  [ "$run" = cmd-name ] && comspec=cmd
  start_wine_run "$run" 80 25 "QAV_COMSPEC=$comspec"
  printf '@ECHO OFF\r\nECHO QAV would start in %%CD%%\r\n' >"$(drive "$run")/QAV/RUNQAV.BAT"
  if to_the_end "$run" "QAV would start in"; then
    screen "$run" | grep -qE 'QAV would start in .*\\QAV' || { fail "$run: RUNQAV did not run in the QAV directory"; show_screen "$run"; }
    result=$(wait_for_result "$run" 20)
    [ "${result% *}" = 3 ] || { fail "$run: ended with \"$result\", expected status 3"; show_screen "$run"; }
  fi
done

e2e_finish
