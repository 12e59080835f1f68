#!/usr/bin/env bash
# A whole first installation in an 80 x 24 tmux window (the default size of
# most terminals), on a copy of the sample drive started in C:\QAV, answered
# with keys and clicks:
#  - every screen shows console rows 1 to 24: the close marker on the top
#    row, the foot notice on the last, the main frame's bottom edge left out;
#  - clicks land on the console rows shown (the ENTER marker at the drive
#    prompt, the Yes label of the AUTOEXEC.BAT question);
#  - the rest of the run by keys; status 0, the terminal given back, and the
#    files written as in a run at 80 x 25.
#
# Usage: install_24_rows.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init install_24_rows "$@"

# check_view RUN WHAT: console rows 1-24 in view, nothing beyond.
check_view() {
  local name=$1 what=$2 top last
  top=$(row "$name" 1) last=$(row "$name" 24)
  [ "${top:0:4}" = "╔{■}" ] || fail "$what: the top row with the close marker is not shown: \"$top\""
  [ "${last:0:1}${last:79:1}" = "║║" ] || fail "$what: row 24 is not the main frame's side: \"$last\""
  [ "$(screen "$name" | wc -l)" -le 24 ] || fail "$what: more than 24 rows"
  screen "$name" | grep -qF "╚══════════════════════════════════════════════════════════════════════════════╝" &&
    fail "$what: the main frame's bottom edge is shown"
}

run=rows24
start_run "$run" 80 24
expect "$run" "Enter Drive Letter > C" "first screen at 80 x 24" || e2e_finish
screen "$run" | grep -qF "80 x 24" && fail "the size notice is shown at 80 x 24"
check_view "$run" "drive prompt"
expect "$run" "ESC leaves a prompt" "foot notice on the last row"
[ "$(flag "$run" cursor_y)" = 20 ] || fail "the cursor is not in the drive field (row $(flag "$run" cursor_y))"

click "$run" 70 21  # the ENTER marker of the input bar
expect "$run" "...And now QAV needs the full pathname" "path prompt after a click on ENTER" || e2e_finish
check_view "$run" "path prompt"
keys "$run" Enter

expect "$run" "(Y)es, Continue" "AUTOEXEC.BAT consent" || e2e_finish
check_view "$run" "consent question"
click "$run" 19 18  # the Yes label
expect "$run" "(B)ottom of File" "top-or-bottom question after a click on Yes" || e2e_finish
check_view "$run" "top-or-bottom question"
keys "$run" b
expect "$run" "(N)o, Manual Start" "start-up question" || e2e_finish
keys "$run" Y
expect "$run" "Press Any Key to Continue" "press-any-key box"
check_view "$run" "press-any-key box"
keys "$run" Space
expect "$run" "The QAV Menu System is now Installed." "last message" || e2e_finish
check_view "$run" "last message"
keys "$run" Space

result=$(wait_for_result "$run")
[ "$result" = "0 same" ] || fail "ended with \"$result\", expected \"0 same\" (status, terminal modes)"
check_restored "$run"
c=$(drive "$run")
crlf_file "$c/QAV/HOME.DIR" 'C:' 'cd \QAV' || fail "HOME.DIR is $(od -c "$c/QAV/HOME.DIR" | head -3)"
crlf_file "$c/AUTOEXEC.BAT" '@ECHO OFF' 'PROMPT $P$G' 'PATH C:\DOS;C:\WINDOWS;C:\QAV' 'SET TEMP=C:\TEMP' \
  'IF EXIST C:\MOUSE\MOUSE.COM C:\MOUSE\MOUSE.COM' 'LH C:\DOS\DOSKEY.COM' '' 'SET QAVPATH=C:\QAV' '' 'RUNQAV' ||
  { fail "AUTOEXEC.BAT not as expected:"; cat -A "$c/AUTOEXEC.BAT"; }
cmp -s "$c/AUTOEXEC.OLD" "$E2E_ROOT/sample/C/AUTOEXEC.BAT" || fail "AUTOEXEC.OLD is not the old AUTOEXEC.BAT"

e2e_finish
