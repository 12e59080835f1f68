#!/usr/bin/env bash
# Runs the installer in a real terminal (80 x 25 tmux windows) on a scratch
# copy of the sample drive, started in C:\QAV. Checks that
#  - it shows its first screen on the alternate screen, in colour, with the
#    cursor inside the screen, and takes a lone Esc key;
#  - a window too small for it shows the notice, and the screen comes back
#    whole when the window is large enough again;
#  - Ctrl-C, SIGTERM and SIGHUP at the first screen end it at once with
#    status 130, 143 and 129 and the terminal given back: normal screen,
#    cursor shown, mouse reporting and keypad mode off, the modes as they were;
#  - --help and --version print on the terminal without taking it over, and
#    a misspelt setting is one line on standard error naming the right one;
#  - without a terminal, or with TERM=dumb, it ends with status 2 and one line
#    on standard error, and leaves the terminal as it was.
#
# Usage: first_screen.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init first_screen "$@"

# wait_for_change RUN BEFORE: true as soon as the screen differs from BEFORE.
wait_for_change() {
  local i
  for ((i = 0; i < 250; i++)); do
    [ "$(screen "$1")" != "$2" ] && return 0
    sleep 0.02
  done
  return 1
}

# wait_for_screen_text RUN EXPECTED: true as soon as the screen is EXPECTED.
wait_for_screen_text() {
  local i
  for ((i = 0; i < 250; i++)); do
    [ "$(screen "$1")" = "$2" ] && return 0
    sleep 0.02
  done
  return 1
}

# --- The first screen, a resize, a lone Esc and the ending signals ------------

first_screen=""
for run in ctrl-c:130 sigterm:143 sighup:129; do
  name=${run%%:*}
  want=${run#*:}
  start_run "$name" 80 25
  expect "$name" "Enter Drive Letter > C" "first screen" || continue
  [ "$(flag "$name" alternate_on)" = 1 ] || fail "$name: the first screen is not on the alternate screen"

  if [ "$name" = ctrl-c ]; then
    first_screen=$(screen "$name")
    screen_colours "$name" | grep -q $'\e\\[' || fail "first screen has no colours"
    [ "$(flag "$name" cursor_x)" -lt 80 ] && [ "$(flag "$name" cursor_y)" -lt 25 ] ||
      fail "cursor outside the screen"

    # Too small: the notice, naming the size it needs. Large enough again:
    # the same screen, whole.
    tmux_ resize-window -t "$name" -x 60 -y 20
    wait_for_text "$name" "80 x 2" || { fail "no notice in a 60 x 20 window"; show_screen "$name"; }
    tmux_ resize-window -t "$name" -x 80 -y 25
    wait_for_screen_text "$name" "$first_screen" ||
      { fail "screen not redrawn after the resize"; show_screen "$name"; }
  fi

  if [ "$name" = sigterm ]; then
    # A lone Esc is a key once the wait for a sequence has run out: the first
    # screen (a prompt) answers it with a change of screen.
    before=$(screen "$name")
    keys "$name" Escape
    wait_for_change "$name" "$before" ||
      { fail "the Esc key did not reach the program"; show_screen "$name"; }
  fi

  case $name in
    ctrl-c) keys "$name" C-c ;;
    sigterm) kill -TERM "$(cat "$E2E_WORK/$name.pid")" ;;
    sighup) kill -HUP "$(cat "$E2E_WORK/$name.pid")" ;;
  esac
  result=$(wait_for_result "$name")
  [ "$result" = "$want same" ] || fail "$name: ended with \"$result\", expected \"$want same\" (status, terminal modes)"
  check_restored "$name"
  # The shell's screen is back: the program's frame is gone.
  screen "$name" | grep -qF "Enter Drive Letter" && fail "$name: the program's screen is still shown"
done

# --- Answers on the terminal's normal screen ---------------------------------------

for run in help:--help version:--version; do
  name=${run%%:*}
  start_run "$name" 80 25 -- "$name-first" "${run#*:}"
  result=$(wait_for_result "$name")
  [ "$result" = "0 same" ] || fail "$name: ended with \"$result\", expected \"0 same\""
  check_restored "$name"
  [ -s "$E2E_WORK/$name.err" ] && fail "$name: standard error: $(cat "$E2E_WORK/$name.err")"
done
# The usage is longer than the screen: its first line is in the history.
tmux_ capture-pane -p -S - -t help 2>/dev/null |
  grep -qF "Usage: $(basename "$E2E_PROGRAM") [--help | --version]" ||
  { fail "--help: no usage line"; show_screen help; }
screen version | grep -qF "QAV Menu System Installation Utility 1.5" ||
  { fail "--version: no version"; show_screen version; }

start_run typo 80 25 QAV_DRIVE_c=/tmp
result=$(wait_for_result typo)
[ "$result" = "2 same" ] || fail "QAV_DRIVE_c: ended with \"$result\", expected \"2 same\""
[ "$(cat "$E2E_WORK/typo.err")" = "$(basename "$E2E_PROGRAM"): QAV_DRIVE_c is not a setting of this program; did you mean QAV_DRIVE_C? A drive's setting is QAV_DRIVE_ and its capital letter, A to Z." ] ||
  fail "QAV_DRIVE_c: standard error is $(cat -v "$E2E_WORK/typo.err")"
check_restored typo

# --- No usable terminal ----------------------------------------------------------

c=$E2E_WORK/no-tty/C
mkdir -p "$c"
cp -R "$E2E_ROOT/sample/C/." "$c/"
status=0
(cd "$c/QAV" && QAV_DRIVE_C="$c" timeout 20 "$E2E_PROGRAM" </dev/null >"$E2E_WORK/no-tty.out" 2>"$E2E_WORK/no-tty.err") || status=$?
[ "$status" = 2 ] || fail "without a terminal: status $status, expected 2"
[ "$(wc -l <"$E2E_WORK/no-tty.err")" = 1 ] || fail "without a terminal: standard error is not one line: $(cat "$E2E_WORK/no-tty.err")"
[ ! -s "$E2E_WORK/no-tty.out" ] || fail "without a terminal: output written: $(cat -v "$E2E_WORK/no-tty.out")"

start_run dumb 80 25 TERM=dumb
result=$(wait_for_result dumb)
[ "$result" = "2 same" ] || fail "TERM=dumb: ended with \"$result\", expected \"2 same\""
grep -q "TERM" "$E2E_WORK/dumb.err" || fail "TERM=dumb: no line naming TERM: $(cat "$E2E_WORK/dumb.err")"
check_restored dumb

e2e_finish
