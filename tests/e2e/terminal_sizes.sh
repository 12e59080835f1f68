#!/usr/bin/env bash
# Terminal sizes other than 80 x 25, in tmux windows:
#  - started in 60 x 20: only the notice naming the size needed (80 x 24);
#    keys and clicks typed meanwhile are thrown away; the first screen whole
#    once the window is 80 x 25;
#  - 80 x 23 is too small, 80 x 24 shows console rows 1-24;
#  - made 100 x 30 while it runs: the screen stays at the top-left corner,
#    the rest blank, and keys still work there;
#  - started in 120 x 40: the screen at the top-left corner;
#  - on a terminal that tells no size (0 x 0), with LINES and COLUMNS set:
#    the first screen, not an endless wait for a resize;
#  - the terminal going away while the notice is shown, for a program that
#    gets no SIGHUP (in a session of its own): it ends with 129.
#
# Usage: terminal_sizes.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init terminal_sizes "$@"

# check_top_left RUN COLS ROWS: the 80 x 25 screen at the top-left corner
# of a COLS x ROWS window, nothing beside or below it.
check_top_left() {
  local name=$1 cols=$2 rows=$3 picture line n=0
  picture=$(screen "$name")
  while IFS= read -r line; do
    n=$((n + 1))
    if [ "$n" -le 25 ]; then
      [ "${#line}" -le 80 ] || fail "$name: row $n reaches beyond column 80: \"$line\""
    else
      [ -z "${line// /}" ] || fail "$name: row $n below the screen is not blank: \"$line\""
    fi
  done <<<"$picture"
  local top bottom
  top=$(row "$name" 1) bottom=$(row "$name" 25)
  [ "${top:0:1}${top:79:1}${bottom:0:1}${bottom:79:1}" = "╔╗╚╝" ] ||
    fail "$name: the frame is not at rows 1-25, columns 1-80 of a $cols x $rows window"
}

run=small
start_run "$run" 60 20
expect "$run" "80 x 24" "notice in a 60 x 20 window" || e2e_finish
screen "$run" | grep -qF "60 x 20" || fail "the notice does not give the window's size"
screen "$run" | grep -qF "Enter Drive Letter" && fail "the installer drawn into a 60 x 20 window"
# Typed blind: a letter for the drive field, Enter, a click on the close
# marker. None of it may reach the installer.
type_text "$run" x
keys "$run" Enter
click "$run" 3 1
sleep 0.3
tmux_ resize-window -t "$run" -x 80 -y 25
expect "$run" "Enter Drive Letter > C" "first screen after the resize, with the offered letter" || e2e_finish
sleep 0.3
screen "$run" | grep -qF "full pathname" && fail "Enter typed during the notice reached the drive prompt"
screen "$run" | grep -qF "Try Again" && fail "a click during the notice reached the close marker"
check_top_left "$run" 80 25
screen "$run" | grep -qF "80 x 24" && fail "the notice is still shown at 80 x 25"
first=$(screen "$run")

# One row fewer: rows 1-24, the main frame's bottom edge left out; one
# more row fewer: the notice again.
tmux_ resize-window -t "$run" -x 80 -y 24
expect "$run" "ESC leaves a prompt" "screen at 80 x 24"
[ "$(screen "$run" | head -24)" = "$(head -24 <<<"$first")" ] ||
  { fail "80 x 24 does not show console rows 1-24"; show_screen "$run"; }
tmux_ resize-window -t "$run" -x 80 -y 23
expect "$run" "80 x 24" "notice at 80 x 23"
screen "$run" | grep -qF "80 x 23" || fail "the notice does not give the size 80 x 23"
tmux_ resize-window -t "$run" -x 80 -y 25
expect "$run" "Enter Drive Letter > C" "first screen at 80 x 25 again"
for ((i = 0; i < 50; i++)); do
  [ "$(screen "$run")" = "$first" ] && break
  sleep 0.02
done
[ "$(screen "$run")" = "$first" ] || { fail "the screen is not whole again at 80 x 25"; show_screen "$run"; }

tmux_ resize-window -t "$run" -x 100 -y 30
for ((i = 0; i < 100; i++)); do
  [ "$(flag "$run" window_width)x$(flag "$run" window_height)" = 100x30 ] && break
  sleep 0.02
done
sleep 0.3  # the redraw after the resize
check_top_left "$run" 100 30
[ "$(screen "$run" | head -25 | sed 's/ *$//')" = "$(sed 's/ *$//' <<<"$first")" ] ||
  { fail "the screen changed when the window grew"; show_screen "$run"; }
keys "$run" Enter
expect "$run" "...And now QAV needs the full pathname" "path prompt in a 100 x 30 window"
check_top_left "$run" 100 30
keys "$run" C-c
[ "$(wait_for_result "$run")" = "130 same" ] || fail "$run: Ctrl-C did not end it with 130"

run=large
start_run "$run" 120 40
expect "$run" "Enter Drive Letter > C" "first screen in a 120 x 40 window" || e2e_finish
check_top_left "$run" 120 40
keys "$run" C-c
[ "$(wait_for_result "$run")" = "130 same" ] || fail "$run: Ctrl-C did not end it with 130"
check_restored "$run"

# A terminal without a size: the pseudo-terminal is set to 0 x 0 before the
# program starts.
run=unsized
mkdir -p "$(drive "$run")"
cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
tmux_ new-session -d -s "$run" -x 80 -y 25 "$(printf '%q ' bash -c 'stty rows 0 cols 0 && exec "$@"' - \
  "$E2E_WORK/run.sh" "$run" "$(drive "$run")" "$E2E_PROGRAM" "$E2E_WORK" TERM=tmux-256color LINES=25 COLUMNS=80)"
if expect "$run" "Enter Drive Letter > C" "first screen on a terminal of no size"; then
  check_top_left "$run" 80 25
  keys "$run" C-c
  [ "$(wait_for_result "$run")" = "130 same" ] || fail "$run: Ctrl-C did not end it with 130"
fi

# The program in a session of its own: the terminal is not its controlling
# terminal, so closing the window sends it no SIGHUP.
run=detached
mkdir -p "$(drive "$run")"
cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
# shellcheck disable=SC2016
tmux_ new-session -d -s "$run" -x 60 -y 20 "$(printf '%q ' setsid -w bash -c \
  'cd "$1/QAV" || exit 1
   (echo "$BASHPID" >"$3.pid"; exec env QAV_DRIVE_C="$1" TERM=tmux-256color "$2" 2>/dev/null)
   echo "$?" >"$3.tmp" && mv "$3.tmp" "$3"' \
  - "$(drive "$run")" "$E2E_PROGRAM" "$E2E_WORK/$run.status")"
if expect "$run" "80 x 24" "notice in a 60 x 20 window"; then
  tmux_ kill-session -t "$run"
  status=none
  for ((i = 0; i < 100; i++)); do
    [ -e "$E2E_WORK/$run.status" ] && { status=$(cat "$E2E_WORK/$run.status"); break; }
    sleep 0.05
  done
  if [ "$status" != 129 ]; then
    fail "$run: after the terminal went away: status $status, expected 129"
    [ "$status" = none ] && kill "$(cat "$E2E_WORK/$run.status.pid")" 2>/dev/null
  fi
fi

e2e_finish
