#!/usr/bin/env bash
# Terminal types and locales, in 80 x 25 tmux windows:
#  - TERM=xterm (8 colours): the DOS colours on the 8 ANSI colours, bright
#    foregrounds bold, no bright colour codes;
#  - TERM=linux: the screen in colour with its frames;
#  - a locale that is not UTF-8: ASCII look-alikes for the frames and the
#    close marker, no byte above 127, and the keys still work;
#  - TERM=dumb, TERM unset, an unknown TERM, and no terminal at all: status
#    2, one line on standard error naming what to do, the terminal untouched;
#    an unknown TERM holding a line break and an ESC is still one line, with
#    no control byte in it.
#
# Usage: terminal_types.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init terminal_types "$@"

run=xterm
start_run "$run" 80 25 TERM=xterm
if expect "$run" "Enter Drive Letter > C" "first screen with TERM=xterm"; then
  colours=$(screen_colours "$run")
  grep -q $'\e\\[9[0-7]m\|\e\\[10[0-7]m' <<<"$colours" && fail "$run: bright colour codes on an 8-colour terminal"
  # Light cyan on black (the main frame): bold cyan.
  grep -q $'\e\\[1m\e\\[36m\e\\[40m╔' <<<"$colours" || fail "$run: the frame is not bold cyan on black"
  grep -q $'\e\\[41m║     Enter Drive Letter' <<<"$colours" || fail "$run: the input bar is not on red"
  grep -qE $'\e\\[37m(\e\\[44m)* *To operate properly' <<<"$colours" || fail "$run: the message is not light grey"
  keys "$run" C-c
  [ "$(wait_for_result "$run")" = "130 same" ] || fail "$run: Ctrl-C did not end it with 130"
  check_restored "$run"
fi

run=linux
start_run "$run" 80 25 TERM=linux
if expect "$run" "Enter Drive Letter > C" "first screen with TERM=linux"; then
  screen "$run" | head -1 | grep -q '^╔{■}═' || fail "$run: no frame with its close marker: $(row "$run" 1)"
  screen_colours "$run" | grep -q $'\e\\[41m' || fail "$run: no colours"
  keys "$run" C-c
  [ "$(wait_for_result "$run")" = "130 same" ] || fail "$run: Ctrl-C did not end it with 130"
fi

run=ascii
start_run "$run" 80 25 LANG=C LC_ALL=C
if expect "$run" "Enter Drive Letter > C" "first screen in the C locale"; then
  picture=$(screen "$run")
  [[ "$(row "$run" 1)" == "+{#}----"*"+" ]] || fail "$run: row 1 is not +{#}---...+: $(row "$run" 1)"
  [[ "$(row "$run" 2)" == "|"*"|" ]] || fail "$run: row 2 is not framed by |"
  LC_ALL=C grep -q $'[\x80-\xff]' <<<"$picture" && fail "$run: bytes above 127 on the screen"
  keys "$run" Enter
  expect "$run" "...And now QAV needs the full pathname" "path prompt in the C locale"
  keys "$run" C-c
  [ "$(wait_for_result "$run")" = "130 same" ] || fail "$run: Ctrl-C did not end it with 130"
fi

# check_refused RUN WORD: the program ended at once with status 2 and one line
# on standard error that names WORD, and never switched the screen.
check_refused() {
  local name=$1 word=$2 result
  result=$(wait_for_result "$name")
  [ "$result" = "2 same" ] || fail "$name: ended with \"$result\", expected \"2 same\""
  [ "$(wc -l <"$E2E_WORK/$name.err")" = 1 ] || fail "$name: standard error is not one line: $(cat "$E2E_WORK/$name.err")"
  grep -q "$word" "$E2E_WORK/$name.err" || fail "$name: standard error does not name $word: $(cat "$E2E_WORK/$name.err")"
  check_restored "$name"
}
start_run dumb 80 25 TERM=dumb
check_refused dumb TERM
start_run no-term 80 25 --no-term
check_refused no-term TERM
start_run unknown 80 25 TERM=no-such-terminal
check_refused unknown no-such-terminal
# The value is made by bash inside the window, so that no shell between
# has to quote a line break.
run=unknown-control
mkdir -p "$(drive "$run")"
cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
# shellcheck disable=SC2016
tmux_ new-session -d -s "$run" -x 80 -y 25 "$(printf '%q ' bash -c \
  'exec "$@" "TERM=$(printf "no-such\n\033[31mterminal")"' - \
  "$E2E_WORK/run.sh" "$run" "$(drive "$run")" "$E2E_PROGRAM" "$E2E_WORK")"
check_refused "$run" no-such
LC_ALL=C grep -q $'[\x01-\x1f\x7f]' "$E2E_WORK/$run.err" &&
  fail "$run: a control byte on standard error: $(cat -v "$E2E_WORK/$run.err")"

mkdir -p "$(drive no-tty)"
cp -R "$E2E_ROOT/sample/C/." "$(drive no-tty)/"
status=0
(cd "$(drive no-tty)/QAV" && QAV_DRIVE_C="$(drive no-tty)" TERM=xterm "$E2E_PROGRAM" </dev/null >"$E2E_WORK/no-tty.out" 2>"$E2E_WORK/no-tty.err") || status=$?
[ "$status" = 2 ] || fail "without a terminal: status $status, expected 2"
[ "$(wc -l <"$E2E_WORK/no-tty.err")" = 1 ] || fail "without a terminal: standard error is not one line: $(cat "$E2E_WORK/no-tty.err")"
[ ! -s "$E2E_WORK/no-tty.out" ] || fail "without a terminal: output written: $(cat -v "$E2E_WORK/no-tty.out")"

e2e_finish
