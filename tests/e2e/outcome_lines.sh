#!/usr/bin/env bash
# How a run ends, for a script and for a person: the exit status and the one
# line on standard error after the terminal is given back, on copies of the
# sample drive started in C:\QAV (QAV_DOS_PATH C:\;C:\DOS), for runs that
#  - complete (status 0, the files with their host paths, the restart);
#  - decline the AUTOEXEC.BAT change (status 3, what to add by hand);
#  - meet a read-only HOME.DIR, or a read-only AUTOEXEC.BAT (status 3, the
#    host path that is read-only);
#  - meet two files named AUTOEXEC.BAT in C:\ (said at once, status 3);
#  - complete on a drive with no AUTOEXEC.BAT (the file "created", and the
#    drive setting to check);
#  - are ended by Ctrl-C at the first screen, at the consent question and at
#    the start-up question (status 130, what had been written by then, that
#    AUTOEXEC.BAT was not changed, and to run the installer again);
#  - cannot start because standard input, standard output or both are not a
#    terminal (status 2, naming the one that is not).
#
# Usage: outcome_lines.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init outcome_lines "$@"

name=$(basename "$E2E_PROGRAM")

# check_end RUN STATUS LINE: the run ended with STATUS, the terminal modes as
# they were, and standard error holds LINE alone.
check_end() {
  local run=$1 status=$2 line=$3 result
  result=$(wait_for_result "$run")
  [ "$result" = "$status same" ] || fail "$run: ended with \"$result\", expected \"$status same\""
  if [ "$(cat "$E2E_WORK/$run.err")" != "$line" ]; then
    fail "$run: standard error is not the outcome line alone"
    echo "--- expected: $line"
    echo "--- standard error:"
    cat "$E2E_WORK/$run.err"
  fi
}

# to_consent RUN: Enter at the drive and path prompts; the AUTOEXEC.BAT
# question is up.
to_consent() {
  expect "$1" "Enter Drive Letter > C" "first screen" || return 1
  keys "$1" Enter
  expect "$1" "...And now QAV needs the full pathname" "path prompt" || return 1
  keys "$1" Enter
  expect "$1" "(N)o, Quit Now" "AUTOEXEC.BAT question"
}

# until_ended RUN: any key at each box until the program ends.
until_ended() {
  local i
  for ((i = 0; i < 250; i++)); do
    [ -e "$E2E_WORK/$1.result" ] && return
    screen "$1" | grep -qE "Press Any Key|ontinue" && keys "$1" Space
    sleep 0.04
  done
}

run=completed
start_run "$run" 80 25
c=$(drive "$run")
if to_consent "$run"; then
  keys "$run" y
  expect "$run" "(B)ottom of File" "top-or-bottom question" && keys "$run" b
  expect "$run" "(N)o, Manual Start" "start-up question" && keys "$run" y
  until_ended "$run"
  check_end "$run" 0 "$name: installed: HOME.DIR written to $c/QAV/HOME.DIR, AUTOEXEC.OLD (the old AUTOEXEC.BAT) written to $c/AUTOEXEC.OLD and AUTOEXEC.BAT rewritten at $c/AUTOEXEC.BAT. The DOS machine must be restarted for the new AUTOEXEC.BAT to take effect."
fi

run=declined
start_run "$run" 80 25
c=$(drive "$run")
if to_consent "$run"; then
  keys "$run" n
  until_ended "$run"
  check_end "$run" 3 "$name: not installed: AUTOEXEC.BAT has NOT been updated (No to the question); HOME.DIR written to $c/QAV/HOME.DIR. Add C:\\QAV to the PATH line of the boot drive's AUTOEXEC.BAT and a line SET QAVPATH=C:\\QAV yourself, or run the installer again."
fi

run=home-dir-read-only
mkdir -p "$(drive "$run")"
cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
c=$(drive "$run")
printf 'C:\r\ncd \\OLD\r\n' >"$c/QAV/HOME.DIR"
chmod a-w "$c/QAV/HOME.DIR"
start_session "$run" 80 25
if expect "$run" "Enter Drive Letter > C" "first screen"; then
  keys "$run" Enter
  expect "$run" "...And now QAV needs the full pathname" "path prompt" && keys "$run" Enter
  expect "$run" "Cannot create 'HOME.DIR'." "the HOME.DIR message"
  until_ended "$run"
  check_end "$run" 3 "$name: not installed: $c/QAV/HOME.DIR is read-only; nothing was written. Make it writable and run the installer again."
fi

run=autoexec-read-only
mkdir -p "$(drive "$run")"
cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
c=$(drive "$run")
chmod a-w "$c/AUTOEXEC.BAT"
start_session "$run" 80 25
if to_consent "$run"; then
  keys "$run" y
  expect "$run" "AUTOEXEC.BAT Not Found or Unable to Open." "the AUTOEXEC.BAT message"
  until_ended "$run"
  check_end "$run" 3 "$name: not installed: $c/AUTOEXEC.BAT is read-only; HOME.DIR written to $c/QAV/HOME.DIR. Make it writable and run the installer again."
fi

run=twins
mkdir -p "$(drive "$run")"
cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
c=$(drive "$run")
printf 'REM the twin\r\n' >"$c/autoexec.bat"
start_session "$run" 80 25
if to_consent "$run"; then
  keys "$run" y
  # The search finds the name: the message comes at once, no boot-drive
  # prompt before it.
  expect "$run" "Two files are named 'AUTOEXEC.BAT'." "the twin message"
  screen "$run" | grep -qF "Boot-Up Drive." && fail "$run: the boot-drive prompt came first"
  until_ended "$run"
  check_end "$run" 3 "$name: not installed: two files in $c are named AUTOEXEC.BAT; HOME.DIR written to $c/QAV/HOME.DIR. Remove or rename one of them and run the installer again."
fi

run=ctrl-c-first-screen
start_run "$run" 80 25
if expect "$run" "Enter Drive Letter > C" "first screen"; then
  keys "$run" C-c
  check_end "$run" 130 "$name: ended by Ctrl-C (SIGINT); nothing was written. Run the installer again."
fi

run=ctrl-c-consent
start_run "$run" 80 25
c=$(drive "$run")
if to_consent "$run"; then
  keys "$run" C-c
  check_end "$run" 130 "$name: ended by Ctrl-C (SIGINT); HOME.DIR written to $c/QAV/HOME.DIR; AUTOEXEC.BAT was not changed. Run the installer again."
fi

# With AUTOEXEC.BAT open, AUTOEXEC.QAV begun and a temporary for
# AUTOEXEC.OLD: the signal takes them away, AUTOEXEC.BAT stays as it was.
run=ctrl-c-start-up-question
start_run "$run" 80 25
c=$(drive "$run")
if to_consent "$run"; then
  keys "$run" y
  expect "$run" "(B)ottom of File" "top-or-bottom question" && keys "$run" b
  if expect "$run" "(N)o, Manual Start" "start-up question"; then
    keys "$run" C-c
    check_end "$run" 130 "$name: ended by Ctrl-C (SIGINT); HOME.DIR written to $c/QAV/HOME.DIR; AUTOEXEC.BAT was not changed. Run the installer again."
    cmp -s "$c/AUTOEXEC.BAT" "$E2E_ROOT/sample/C/AUTOEXEC.BAT" || fail "$run: AUTOEXEC.BAT changed"
    left=$(cd "$c" && ls | grep -vxE 'AUTOEXEC.BAT|DOS|QAV')
    [ -z "$left" ] || fail "$run: files left in C:\\: $left"
  fi
fi

run=no-autoexec
mkdir -p "$(drive "$run")"
cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
c=$(drive "$run")
rm "$c/AUTOEXEC.BAT"
start_session "$run" 80 25
if to_consent "$run"; then
  keys "$run" y
  expect "$run" "Please enter the LETTER of your Boot-Up Drive." "boot-drive prompt" && keys "$run" Enter
  expect "$run" "(N)o, Manual Start" "start-up question" && keys "$run" y
  until_ended "$run"
  check_end "$run" 0 "$name: installed: HOME.DIR written to $c/QAV/HOME.DIR, AUTOEXEC.OLD (empty: there was no AUTOEXEC.BAT) written to $c/AUTOEXEC.OLD and AUTOEXEC.BAT created at $c/AUTOEXEC.BAT. There was no AUTOEXEC.BAT in C:\\ ($c): if that is not the drive the DOS machine starts from, set QAV_DRIVE_C to that drive's root directory or image and run the installer again. The DOS machine must be restarted for the new AUTOEXEC.BAT to take effect."
fi

# The program's standard input or output elsewhere than the terminal: the
# pane's command redirects it, the other stays the pane's terminal.
for redirected in input output both; do
  run=not-a-terminal-$redirected
  mkdir -p "$(drive "$run")"
  cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
  case $redirected in
    input) streams="standard input is" what="its input" redirect="</dev/null" ;;
    output) streams="standard output is" what="its output" redirect=">/dev/null" ;;
    both) streams="standard input and output are" what="its input or output" redirect="</dev/null >/dev/null" ;;
  esac
  tmux_ new-session -d -s "$run" -x 80 -y 25 \
    "cd $(printf '%q' "$(drive "$run")/QAV") && QAV_DRIVE_C=$(printf '%q' "$(drive "$run")") TERM=tmux-256color $(printf '%q' "$E2E_PROGRAM") $redirect 2>$(printf '%q' "$E2E_WORK/$run.err"); echo \"\$? same\" >$(printf '%q' "$E2E_WORK/$run.result"); exec sleep 600"
  check_end "$run" 2 "$name: $streams not a terminal: run the program in a terminal, without redirecting $what"
done

e2e_finish
