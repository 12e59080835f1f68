#!/usr/bin/env bash
# What the Windows program under wine leaves of the console: it changes the
# console's output code page only while it writes its last line, so an
# ending of its own (Esc, then No to Try Again) and one that runs none of its
# code (taskkill /f, as the Task Manager's End task) both leave the console's own code
# page, as the next program in the same console sees it (console_probe.exe,
# run by the same cmd.exe before and after the installer).
#
# Usage: console_left.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]
set -u
source "$(dirname "$0")/lib.bash"
wine_init wine_console_left "$@"
probe=$(dirname "$WINE_EXE")/console_probe.exe
if [ ! -f "$probe" ]; then
  echo "wine_console_left: $probe is not built; skipped"
  exit 77
fi
windows_path() { echo "Z:${1//\//\\}"; }

# The program under a name of this run's own, so that taskkill /im ends
# this run's program alone, not those of other tests in the same wine prefix.
exe=$E2E_WORK/qav-install-$$.exe
cp "$WINE_EXE" "$exe"

# start_probed RUN: cmd.exe in a new session runs the probe, the installer
# on a fresh copy of the sample drive, and the probe again.
start_probed() {
  local name=$1
  mkdir -p "$(drive "$name")"
  cp -R "$E2E_ROOT/sample/C/." "$(drive "$name")/"
  local line w
  w=$(windows_path "$E2E_WORK")
  line="$(windows_path "$probe") >$w\\$name.before & $(windows_path "$exe") 2>$w\\$name.err & $(windows_path "$probe") >$w\\$name.after"
  local command
  command=$(printf '%q ' env "QAV_DRIVE_C=$(windows_path "$(drive "$name")")" 'QAV_START=C:\QAV' wine cmd /c "$line")
  tmux_ new-session -d -s "$name" -x 80 -y 25 -e TERM=xterm-256color -e WINEPREFIX="$WINEPREFIX" \
    "$command; touch $(printf %q "$E2E_WORK/$name.result"); exec sleep 600"
}

# code_pages RUN: "BEFORE AFTER", the two probes' code pages.
code_pages() {
  local before after
  before=$(grep -o 'code page [0-9]*' "$E2E_WORK/$1.before" 2>/dev/null)
  after=$(grep -o 'code page [0-9]*' "$E2E_WORK/$1.after" 2>/dev/null)
  echo "${before#code page } ${after#code page }"
}

for run in declined killed; do
  start_probed "$run"
  if ! wait_for_text "$run" "Enter Drive Letter > C" 60; then
    fail "$run: no first screen"; show_screen "$run"; continue
  fi
  if [ "$run" = declined ]; then
    # (Ctrl-C would reach cmd.exe too, which then runs no probe after.)
    keys "$run" Escape
    expect "$run" "Try Again?" "the Try Again box" || continue
    keys "$run" n
  else
    wine taskkill /f /im "$(basename "$exe")" >/dev/null 2>&1 || fail "$run: taskkill did not end the program"
  fi
  for ((i = 0; i < 200; i++)); do
    [ -e "$E2E_WORK/$run.result" ] && break
    sleep 0.1
  done
  [ -e "$E2E_WORK/$run.result" ] || { fail "$run: cmd.exe did not end after the program"; show_screen "$run"; continue; }
  read -r before after <<<"$(code_pages "$run")"
  [ -n "$before" ] && [ "$before" != 0 ] || { fail "$run: the first probe saw no console code page"; continue; }
  [ "$before" != 65001 ] || fail "$run: the console was in UTF-8 before the program; the check proves nothing"
  [ "$after" = "$before" ] ||
    fail "$run: the console's code page was $before before the program and ${after:-unknown} after it"
done
grep -q '^qav-install-[0-9]*: not installed' "$E2E_WORK/declined.err" ||
  fail "declined: no outcome line: $(cat "$E2E_WORK/declined.err")"

e2e_finish
