# Shared helpers for the end-to-end scripts: each run of the installer gets
# its own session of a private tmux server, on its own scratch copy of the
# sample drive (sample/C), started in C:\QAV.
#
#   source "$(dirname "$0")/lib.bash"
#   e2e_init NAME "$@"        # program and repository root from $1 and $2
#   start_run RUN COLS ROWS [VAR=value ...] [-- ARG ...]
#   wait_for_text RUN TEXT || ...
#   ...
#   e2e_finish
#
# Scripts exit 0 when every check passed, 77 when skipped, 1 otherwise.
# (Named .bash, not .sh: every tests/e2e/*.sh is registered as a test.)

e2e_init() {
  E2E_NAME=$1
  E2E_PROGRAM=${2:-}
  E2E_ROOT=${3:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
  if [ -z "$E2E_PROGRAM" ]; then
    echo "usage: $E2E_NAME.sh INSTALL_PROGRAM [REPOSITORY_ROOT]" >&2
    exit 2
  fi
  # The script runs again under a watch that outlives it (see e2e_watch);
  # from here on this is that second run.
  [ -n "${E2E_RUN_MARK:-}" ] || e2e_watch "${@:2}"
  if ! command -v tmux >/dev/null 2>&1; then
    echo "$E2E_NAME: tmux is not installed; skipped"
    exit 77
  fi
  if [ ! -x "$E2E_PROGRAM" ]; then
    echo "$E2E_NAME: $E2E_PROGRAM is not built; skipped"
    exit 77
  fi
  E2E_PROGRAM=$(cd "$(dirname "$E2E_PROGRAM")" && pwd)/$(basename "$E2E_PROGRAM")
  E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/qav-e2e-$E2E_NAME.XXXXXX")
  E2E_SOCKET="qav-e2e-$E2E_NAME-$$"
  E2E_FAILURES=0
  # tmux reads and shows UTF-8 only in a UTF-8 locale of its own.
  export LC_ALL=C.UTF-8
  # The program refuses a QAV_ variable it does not know (QAV_TEST_VERBOSE
  # of scripts/test, say), and the runs choose their settings themselves.
  e2e_clear_settings
  trap e2e_cleanup EXIT

  # The pane's command: runs the program in the foreground of the terminal
  # with the settings given, records its status, whether the terminal modes
  # came back as they were, and its standard error, then stays so that the
  # terminal's state can still be read.
  cat >"$E2E_WORK/run.sh" <<'EOF'
#!/usr/bin/env bash
name=$1 drive=$2 program=$3 work=$4
shift 4
cd "$drive/QAV" || exit 1
if [ "${1:-}" = --no-term ]; then shift; unset TERM; fi
settings=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1"); shift; done
[ $# -gt 0 ] && shift
# Ctrl-C reaches this shell too: it must outlive the program to record it.
trap : INT
before=$(stty -g)
( echo "$BASHPID" >"$work/$name.pid"
  exec env QAV_DRIVE_C="$drive" QAV_DOS_PATH='C:\;C:\DOS' "${settings[@]}" "$program" "$@" 2>"$work/$name.err" )
status=$?
after=$(stty -g)
if [ "$before" = "$after" ]; then modes=same; else modes=changed; fi
echo "$status $modes" >"$work/$name.tmp" && mv "$work/$name.tmp" "$work/$name.result"
exec sleep 600
EOF
  chmod +x "$E2E_WORK/run.sh"
}

# e2e_watch ARG...: runs this script again with ARG..., in a session of its
# own and with E2E_RUN_MARK set to a mark of this run, and exits with its
# status once it ended and no process it started is left. Every process of
# the run inherits the mark in its environment (the tmux server and its
# panes, GNU screen's own server, the program), also one that left the
# session. Whatever still holds the mark a few seconds after the script ended
# fails the test and is ended here. wine's server and the services it starts
# are left alone: every wine program of the prefix shares them (later runs
# too), and they end by themselves a few seconds after the last one.
e2e_watch() {
  local mark="$E2E_NAME-$$-$RANDOM$RANDOM" status=0 child left="" i
  E2E_RUN_MARK=$mark setsid -w "$BASH" "$0" "$@" &
  child=$!
  # The script leads its own session: an ending signal ends the session.
  trap 'kill -TERM -- "-$child" 2>/dev/null' HUP INT TERM
  wait "$child" || status=$?
  # Woken by a signal: wait for the script's own end.
  while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
  for ((i = 0; i < 50; i++)); do
    left=$(e2e_marked_processes "$mark")
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "FAIL: $E2E_NAME left processes running after its end (now ended):"
    ps -o pid=,ppid=,sid=,args= -p "$(tr '\n' ',' <<<"$left" | sed 's/,$//')"
    kill -TERM $left 2>/dev/null
    sleep 0.5
    left=$(e2e_marked_processes "$mark")
    [ -n "$left" ] && kill -KILL $left 2>/dev/null
    status=1
  fi
  exit "$status"
}

# e2e_marked_processes MARK: the process ids whose environment holds
# E2E_RUN_MARK=MARK, one a line, wine's shared processes left out.
e2e_marked_processes() {
  local file pid
  grep -lzx -- "E2E_RUN_MARK=$1" /proc/[0-9]*/environ 2>/dev/null | while IFS= read -r file; do
    pid=${file#/proc/}
    pid=${pid%/environ}
    case $(cat "/proc/$pid/comm" 2>/dev/null) in
      "" | wineserver | services.exe | winedevice.exe | plugplay.exe | explorer.exe | rpcss.exe | svchost.exe) ;;
      *) echo "$pid" ;;
    esac
  done
}

# Unsets every QAV_ variable of the environment.
e2e_clear_settings() {
  local name
  for name in $(compgen -e); do
    [[ $name == QAV_* ]] && unset "$name"
  done
  return 0
}

e2e_cleanup() {
  tmux_ kill-server >/dev/null 2>&1
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$E2E_SOCKET"
  rm -rf "$E2E_WORK"
}

tmux_() { tmux -L "$E2E_SOCKET" -f /dev/null "$@"; }

fail() {
  echo "FAIL: $*"
  E2E_FAILURES=$((${E2E_FAILURES:-0} + 1))
}

# new_drive NAME: a fresh copy of the sample drive ($root/sample/C) as
# $work/NAME/C, for the scripts that run the program without tmux.
new_drive() {
  rm -rf "${work:?}/$1"
  mkdir -p "$work/$1" && cp -R "$root/sample/C" "$work/$1/C"
}

e2e_finish() {
  if [ "$E2E_FAILURES" -gt 0 ]; then
    echo "$E2E_NAME: $E2E_FAILURES check(s) failed"
    exit 1
  fi
  echo "$E2E_NAME: passed"
  exit 0
}

# drive RUN: the host directory of drive C: of that run.
drive() { echo "$E2E_WORK/$1/C"; }

# start_run RUN COLS ROWS [--no-term] [VAR=value ...] [-- ARG ...]: a fresh
# copy of the sample drive and a new session of that size running the
# program with the settings and the arguments given. TERM is tmux-256color
# unless a VAR=value sets it.
start_run() {
  local name=$1 cols=$2 rows=$3
  shift 3
  mkdir -p "$(drive "$name")"
  cp -R "$E2E_ROOT/sample/C/." "$(drive "$name")/"
  start_session "$name" "$cols" "$rows" "$@"
}

# start_session RUN COLS ROWS [--no-term] [VAR=value ...]: as start_run, on
# the drive that is already there (a second run on the same drive).
# --no-term runs the program without TERM.
start_session() {
  local name=$1 cols=$2 rows=$3
  shift 3
  rm -f "$E2E_WORK/$name.result" "$E2E_WORK/$name.pid"
  local term=TERM=tmux-256color
  if [ "${1:-}" = --no-term ]; then term=--no-term; shift; fi
  local command
  command=$(printf '%q ' "$E2E_WORK/run.sh" "$name" "$(drive "$name")" "$E2E_PROGRAM" "$E2E_WORK" \
    "$term" "$@")
  tmux_ kill-session -t "$name" >/dev/null 2>&1
  tmux_ new-session -d -s "$name" -x "$cols" -y "$rows" "$command"
}

flag() { tmux_ display-message -p -t "$1" "#{$2}" 2>/dev/null; }
screen() { tmux_ capture-pane -p -t "$1" 2>/dev/null; }
screen_colours() { tmux_ capture-pane -p -e -t "$1" 2>/dev/null; }
# row RUN N: line N (1-based) of the screen.
row() { screen "$1" | sed -n "$2p"; }

show_screen() {
  echo "--- screen of $1:"
  screen "$1"
  echo "--- standard error of $1:"
  cat "$E2E_WORK/$1.err" 2>/dev/null
  echo "---"
}

# wait_for_text RUN TEXT [SECONDS]: true as soon as TEXT is on the screen
# (fixed string); false when the program ended or the time ran out.
wait_for_text() {
  local name=$1 text=$2 limit=${3:-10} i
  for ((i = 0; i < limit * 50; i++)); do
    if screen "$name" | grep -qF -- "$text"; then return 0; fi
    if [ -e "$E2E_WORK/$name.result" ] && ! screen "$name" | grep -qF -- "$text"; then return 1; fi
    sleep 0.02
  done
  return 1
}

# wait_for_gone RUN TEXT [SECONDS]: true as soon as TEXT is no longer shown.
wait_for_gone() {
  local name=$1 text=$2 limit=${3:-10} i
  for ((i = 0; i < limit * 50; i++)); do
    if ! screen "$name" | grep -qF -- "$text"; then return 0; fi
    sleep 0.02
  done
  return 1
}

# expect RUN TEXT WHAT: fails (with the screen) unless TEXT appears.
expect() {
  if ! wait_for_text "$1" "$2"; then
    fail "$1: $3: \"$2\" not shown"
    show_screen "$1"
    return 1
  fi
}

# wait_for_result RUN [SECONDS]: "status modes" once the program ended, or
# "none".
wait_for_result() {
  local name=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    if [ -e "$E2E_WORK/$name.result" ]; then
      cat "$E2E_WORK/$name.result"
      return
    fi
    sleep 0.05
  done
  echo none
}

# keys RUN KEY...: tmux key names (Enter, Escape, M-c, y ...).
keys() {
  local name=$1
  shift
  tmux_ send-keys -t "$name" "$@"
}

# type_text RUN TEXT: the characters as they stand.
type_text() { tmux_ send-keys -t "$1" -l -- "$2"; }

# click RUN COLUMN ROW: a left click (press and release, SGR encoding) on a
# screen cell, 1-based, as the terminal sends it to the program.
click() {
  tmux_ send-keys -t "$1" -l $'\e[<0;'"$2;$3"'M'
  tmux_ send-keys -t "$1" -l $'\e[<0;'"$2;$3"'m'
}

# check_restored RUN: the terminal is back as the shell had it: normal
# screen, cursor shown, mouse reporting and keypad mode off.
check_restored() {
  local name=$1 f expected got
  for f in alternate_on:0 cursor_flag:1 mouse_any_flag:0 mouse_standard_flag:0 \
           mouse_button_flag:0 mouse_sgr_flag:0 keypad_cursor_flag:0 keypad_flag:0; do
    expected=${f#*:}
    f=${f%%:*}
    got=$(flag "$name" "$f")
    [ "$got" = "$expected" ] || fail "$name: $f is $got after the end, not $expected"
  done
}

# crlf_file PATH TEXT...: true when the file holds exactly these lines, each
# ending with CR LF.
crlf_file() {
  local path=$1
  shift
  local expected=""
  local line
  for line in "$@"; do expected+="$line"$'\r\n'; done
  [ "$(cat "$path" 2>/dev/null; echo x)" = "${expected}x" ]
}

# sample_installed DIR: fails unless the drive at DIR holds what installing
# into the sample drive writes: HOME.DIR, and AUTOEXEC.BAT with its lines
# added at the bottom.
sample_installed() {
  crlf_file "$1/QAV/HOME.DIR" 'C:' 'cd \QAV' || fail "HOME.DIR is $(od -c "$1/QAV/HOME.DIR" | head -3)"
  crlf_file "$1/AUTOEXEC.BAT" '@ECHO OFF' 'PROMPT $P$G' 'PATH C:\DOS;C:\WINDOWS;C:\QAV' 'SET TEMP=C:\TEMP' \
    'IF EXIST C:\MOUSE\MOUSE.COM C:\MOUSE\MOUSE.COM' 'LH C:\DOS\DOSKEY.COM' '' 'SET QAVPATH=C:\QAV' '' 'RUNQAV' ||
    { fail "AUTOEXEC.BAT not as expected:"; cat -A "$1/AUTOEXEC.BAT"; }
}
