# Shared helpers for the runs of the Windows program under wine in a tmux
# terminal: tests/e2e/lib.bash's, with sessions that start qav-install.exe
# through wine on a scratch copy of the sample drive (sample/C), given to
# the program as a Windows path (Z: is wine's root directory).
#
#   source "$(dirname "$0")/lib.bash"
#   wine_init NAME "$@"        # the .exe, the repository root, the Linux program
#   start_wine_run RUN COLS ROWS [VAR=value ...] [-- ARG ...]
#   install_by_keys RUN        # a whole first installation by keys
#
# Scripts exit 0 when every check passed, 77 when skipped (no wine, no tmux,
# no .exe), 1 otherwise. (Named .bash: every tests/wine/*.sh is a test.)

source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.bash"

# expect RUN TEXT WHAT, as tests/e2e's, with a longer wait: under wine each
# step that starts a program (an mtools stand-in, cmd.exe) starts a wine
# process, which on a loaded machine takes seconds. A wait ends as soon as
# the text shows, so a passing run is no slower.
expect() {
  if ! wait_for_text "$1" "$2" 40; then
    fail "$1: $3: \"$2\" not shown"
    show_screen "$1"
    return 1
  fi
}

wine_init() {
  local name=$1
  WINE_LINUX_PROGRAM=${4:-}
  if ! command -v wine >/dev/null 2>&1; then
    echo "$name: wine is not installed; skipped"
    exit 77
  fi
  e2e_init "$@"
  WINE_EXE=$E2E_PROGRAM
  export WINEDEBUG=-all
  # The build's wine prefix (ctest gives it); a script run by hand makes it
  # under the build directory, never using the user's ~/.wine.
  if [ -z "${WINEPREFIX:-}" ]; then
    WINEPREFIX=$(cd "$(dirname "$WINE_EXE")/.." && pwd)/wine-prefix
    [ -f "$WINEPREFIX/system.reg" ] ||
      "$(dirname "${BASH_SOURCE[0]}")/wine_prefix.bash" make "$WINEPREFIX" >/dev/null 2>&1
  fi
  export WINEPREFIX
  # The pane's command, as tests/e2e's run.sh: the program through wine,
  # its status and whether the terminal's modes came back as they were.
  cat >"$E2E_WORK/run-wine.sh" <<'SCRIPT'
#!/usr/bin/env bash
name=$1 drive=$2 program=$3 work=$4
shift 4
cd "$drive/QAV" || exit 1
settings=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1"); shift; done
[ $# -gt 0 ] && shift
trap : INT
before=$(stty -g)
windows_drive="Z:${drive//\//\\}"
( exec env QAV_DRIVE_C="$windows_drive" QAV_DOS_PATH='C:\;C:\DOS' "${settings[@]}" wine "$program" "$@" \
    2>"$work/$name.err" )
status=$?
after=$(stty -g)
if [ "$before" = "$after" ]; then modes=same; else modes=changed; fi
echo "$status $modes" >"$work/$name.tmp" && mv "$work/$name.tmp" "$work/$name.result"
exec sleep 600
SCRIPT
  chmod +x "$E2E_WORK/run-wine.sh"
  # The wine server's start happens here, not inside a run's time limits.
  wine cmd.exe /c exit >/dev/null 2>&1 || true
}

# start_wine_run RUN COLS ROWS [VAR=value ...] [-- ARG ...]: a fresh copy of
# the sample drive and a new session running the .exe under wine.
start_wine_run() {
  local name=$1 cols=$2 rows=$3
  shift 3
  mkdir -p "$(drive "$name")"
  cp -R "$E2E_ROOT/sample/C/." "$(drive "$name")/"
  rm -f "$E2E_WORK/$name.result"
  local command
  command=$(printf '%q ' "$E2E_WORK/run-wine.sh" "$name" "$(drive "$name")" "$WINE_EXE" "$E2E_WORK" "$@")
  tmux_ kill-session -t "$name" >/dev/null 2>&1
  tmux_ new-session -d -s "$name" -x "$cols" -y "$rows" -e TERM=xterm-256color -e WINEPREFIX="$WINEPREFIX" "$command"
}

# install_by_keys RUN: a whole first installation by keys from the first
# screen to the end of the run, the same for both programs.
install_by_keys() {
  local run=$1
  expect "$run" "Enter Drive Letter > C" "first screen" || return 1
  keys "$run" Enter
  expect "$run" "...And now QAV needs the full pathname" "path prompt" || return 1
  expect "$run" "║ \\QAV " "offered path"
  keys "$run" M-c
  local i
  for ((i = 0; i < 100; i++)); do
    row "$run" 21 | grep -qF '\QAV' || break
    sleep 0.05
  done
  # (The Linux program in tmux shows the ENTER marker; wine's console in a
  # terminal passes no clicks, and the Windows program shows none.)
  [[ "$(row "$run" 21)" =~ ^║\ \ \ ║\ +(ENTER\ \ \ )?║ ]] || { fail "$run: Alt+C did not empty the path field"; show_screen "$run"; }
  type_text "$run" '\QAV'
  expect "$run" "║ \\QAV " "typed path"
  keys "$run" Enter
  expect "$run" "(Y)es, Continue" "AUTOEXEC.BAT consent" || return 1
  keys "$run" y
  expect "$run" "(B)ottom of File" "top-or-bottom question" || return 1
  keys "$run" b
  expect "$run" "(N)o, Manual Start" "start-up question" || return 1
  keys "$run" Y
  expect "$run" "Press Any Key to Continue" "press-any-key box" || return 1
  keys "$run" Space
  expect "$run" "The QAV Menu System is now Installed." "last message" || return 1
  keys "$run" Space
  local result
  result=$(wait_for_result "$run" 30)
  [ "$result" = "0 same" ] || fail "$run: ended with \"$result\", expected \"0 same\" (status, terminal modes)"
  grep -q "must be restarted" "$E2E_WORK/$run.err" ||
    fail "$run: no restart line on standard error: $(cat "$E2E_WORK/$run.err")"
}
