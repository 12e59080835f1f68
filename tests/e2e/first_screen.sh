#!/usr/bin/env bash
# Runs the installer in a real terminal: a private tmux server, 80 x 25, on a
# scratch copy of the sample drive (sample/C), started in C:\QAV. Checks that
#  - it shows its first screen on the alternate screen, in colour, and takes
#    a lone Esc key;
#  - a window too small for it shows the notice, and the screen comes back
#    whole when the window is large enough again;
#  - Ctrl-C, SIGTERM and SIGHUP end it at once with status 130, 143 and 129
#    and the terminal given back: normal screen, cursor shown, mouse
#    reporting and keypad mode off, the terminal modes as they were;
#  - without a terminal, or with TERM=dumb, it ends with status 2 and one line
#    on standard error, and leaves the terminal as it was.
#
# Usage: first_screen.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
# Exit status 0 passed, 1 failed, 77 skipped (no tmux, or no program).
set -u

program=${1:?usage: first_screen.sh INSTALL_PROGRAM [REPOSITORY_ROOT]}
root=${2:-$(cd "$(dirname "$0")/../.." && pwd)}

if ! command -v tmux >/dev/null 2>&1; then
  echo "first_screen: tmux is not installed; skipped"
  exit 77
fi
if [ ! -x "$program" ]; then
  echo "first_screen: $program is not built; skipped"
  exit 77
fi
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

work=$(mktemp -d "${TMPDIR:-/tmp}/qav-e2e.XXXXXX")
tmux_() { tmux -S "$work/tmux.socket" -f /dev/null "$@"; }
cleanup() {
  tmux_ kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The pane's command: runs the program on its drive in the foreground of the
# terminal, then records its status and whether the terminal modes came back,
# and stays so that the terminal's state can be read.
cat >"$work/run.sh" <<'EOF'
#!/usr/bin/env bash
name=$1 drive=$2 program=$3 work=$4
shift 4
cd "$drive/QAV" || exit 1
before=$(stty -g)
( echo "$BASHPID" >"$work/$name.pid"; exec env QAV_DRIVE_C="$drive" "$@" "$program" )
status=$?
after=$(stty -g)
if [ "$before" = "$after" ]; then modes=same; else modes=changed; fi
echo "$status $modes" >"$work/$name.tmp" && mv "$work/$name.tmp" "$work/$name.result"
exec sleep 600
EOF
chmod +x "$work/run.sh"

# start_run NAME [VAR=value ...]: a new 80 x 25 session running the program.
start_run() {
  local name=$1
  shift
  mkdir -p "$work/$name/C"
  cp -R "$root/sample/C/." "$work/$name/C/"
  local command
  command=$(printf '%q ' "$work/run.sh" "$name" "$work/$name/C" "$program" "$work" "$@")
  tmux_ new-session -d -s "$name" -x 80 -y 25 "$command"
}

flag() { tmux_ display-message -p -t "$1" "#{$2}"; }
screen() { tmux_ capture-pane -p -t "$1"; }

# wait_for_screen NAME: true when the program shows a screen on the alternate
# screen within 20 seconds.
wait_for_screen() {
  local name=$1 i
  for ((i = 0; i < 200; i++)); do
    if [ -e "$work/$name.result" ]; then return 1; fi
    if [ "$(flag "$name" alternate_on)" = 1 ] && [ "$(screen "$name" | tr -d ' \n' | wc -c)" -gt 40 ]; then
      sleep 0.3  # let the first screen finish drawing
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# wait_for_result NAME: the program's status and terminal modes, or "none".
wait_for_result() {
  local name=$1 i
  for ((i = 0; i < 100; i++)); do
    if [ -e "$work/$name.result" ]; then
      cat "$work/$name.result"
      return
    fi
    sleep 0.1
  done
  echo none
}

# check_restored NAME: the terminal is back as the shell had it.
check_restored() {
  local name=$1 f expected
  for f in alternate_on:0 cursor_flag:1 mouse_any_flag:0 mouse_standard_flag:0 \
           mouse_button_flag:0 mouse_sgr_flag:0 keypad_cursor_flag:0 keypad_flag:0; do
    expected=${f#*:}
    f=${f%%:*}
    [ "$(flag "$name" "$f")" = "$expected" ] || fail "$name: $f is $(flag "$name" "$f") after the end, not $expected"
  done
}

show_failure_screen() {
  echo "--- screen of $1:"
  screen "$1"
  echo "---"
}

# --- The first screen, a resize, and the ending signals -----------------------

first_screen=""
for run in ctrl-c:130 sigterm:143 sighup:129; do
  name=${run%%:*}
  want=${run#*:}
  start_run "$name"
  if ! wait_for_screen "$name"; then
    fail "$name: no first screen within 20 s (result: $(cat "$work/$name.result" 2>/dev/null || echo running))"
    show_failure_screen "$name"
    continue
  fi

  if [ "$name" = ctrl-c ]; then
    first_screen=$(screen "$name")
    tmux_ capture-pane -p -e -t "$name" | grep -q $'\e\\[' || fail "first screen has no colours"
    [ "$(flag "$name" cursor_x)" -lt 80 ] && [ "$(flag "$name" cursor_y)" -lt 25 ] ||
      fail "cursor outside the screen"

    # Too small: the notice. Large enough again: the same screen, whole.
    tmux_ resize-window -t "$name" -x 60 -y 20
    sleep 0.5
    screen "$name" | grep -q "80 x 25" || { fail "no notice in a 60 x 20 window"; show_failure_screen "$name"; }
    tmux_ resize-window -t "$name" -x 80 -y 25
    sleep 0.5
    [ "$(screen "$name")" = "$first_screen" ] || { fail "screen not redrawn after the resize"; show_failure_screen "$name"; }
  fi

  if [ "$name" = sigterm ]; then
    # A lone Esc is a key once the wait for a sequence has run out: the first
    # screen (a prompt) answers it with a change of screen.
    before=$(screen "$name")
    tmux_ send-keys -t "$name" Escape
    changed=no
    for ((i = 0; i < 30; i++)); do
      sleep 0.1
      if [ "$(screen "$name")" != "$before" ]; then changed=yes; break; fi
    done
    [ "$changed" = yes ] || { fail "the Esc key did not reach the program"; show_failure_screen "$name"; }
  fi

  case $name in
    ctrl-c) tmux_ send-keys -t "$name" C-c ;;
    sigterm) kill -TERM "$(cat "$work/$name.pid")" ;;
    sighup) kill -HUP "$(cat "$work/$name.pid")" ;;
  esac
  result=$(wait_for_result "$name")
  [ "$result" = "$want same" ] || fail "$name: ended with \"$result\", expected \"$want same\" (status, terminal modes)"
  check_restored "$name"
  # The shell's screen is back: the program's frame is gone.
  [ "$(screen "$name")" != "$first_screen" ] || fail "$name: the program's screen is still shown"
done

# --- No usable terminal -----------------------------------------------------------

mkdir -p "$work/no-tty/C"
cp -R "$root/sample/C/." "$work/no-tty/C/"
status=0
(cd "$work/no-tty/C/QAV" && QAV_DRIVE_C="$work/no-tty/C" timeout 20 "$program" </dev/null >"$work/no-tty.out" 2>"$work/no-tty.err") || status=$?
[ "$status" = 2 ] || fail "without a terminal: status $status, expected 2"
[ "$(wc -l <"$work/no-tty.err")" = 1 ] || fail "without a terminal: standard error is not one line: $(cat "$work/no-tty.err")"
[ ! -s "$work/no-tty.out" ] || fail "without a terminal: output written: $(cat -v "$work/no-tty.out")"

start_run dumb TERM=dumb
result=$(wait_for_result dumb)
[ "$result" = "2 same" ] || fail "TERM=dumb: ended with \"$result\", expected \"2 same\""
screen dumb | grep -q "TERM" || { fail "TERM=dumb: no line naming TERM"; show_failure_screen dumb; }
check_restored dumb

if [ "$failures" -gt 0 ]; then
  echo "first_screen: $failures check(s) failed"
  exit 1
fi
echo "first_screen: passed"
