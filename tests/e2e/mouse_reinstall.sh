#!/usr/bin/env bash
# A reinstallation answered with the mouse alone, in an 80 x 24 tmux window
# (the size most terminals open at: the screen shows rows 1 to 24, and clicks
# land on the rows as shown):
# the clicks are the terminal's own SGR reports (button 0 pressed, released).
#  - the program switches mouse reporting on (modes 1000 and 1006);
#  - the reinstall box: a click between its labels answers nothing, one on
#    " (Y)es, Continue " reinstalls; the old HOME.DIR stays until the new one
#    replaces it;
#  - the close marker of the main frame acts as Esc at the drive prompt; while
#    the RUNQAV.BAT question is up it does nothing (the box holds the mouse),
#    and a click on the box's Yes marker tries again;
#  - the ENTER markers accept the offered drive and path;
#  - the choice bars answer Yes, Top and No, the press-any-key box takes a
#    click;
#  - the files as the answers ask, status 0, the terminal given back with
#    mouse reporting off.
#
# Usage: mouse_reinstall.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init mouse_reinstall "$@"

run=mouse
mkdir -p "$(drive "$run")"
cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
c=$(drive "$run")
printf 'C:\r\ncd \\OLD\r\n' >"$c/QAV/HOME.DIR"
start_session "$run" 80 24

expect "$run" "Reinstall the QAV Menu System - Continue?" "reinstall box" || e2e_finish
[ "$(flag "$run" mouse_standard_flag)$(flag "$run" mouse_sgr_flag)" = 11 ] ||
  fail "mouse reporting is not on (modes 1000 and 1006)"

# Between " (Y)es, Continue " (columns 20-36) and " (N)o, Quit Now " (43-58).
click "$run" 40 13
sleep 0.3
screen "$run" | grep -qF "Reinstall the QAV Menu System" || fail "a click between the labels answered"
[ -e "$c/QAV/HOME.DIR" ] || fail "HOME.DIR deleted before the answer"
click "$run" 25 13
expect "$run" "Enter Drive Letter > C" "drive prompt after Yes" || e2e_finish
crlf_file "$c/QAV/HOME.DIR" 'C:' 'cd \OLD' || fail "the old HOME.DIR is gone before a new one is written"
[[ "$(row "$run" 21)" == *" ENTER "* ]] || fail "no ENTER marker in the input bar"
[[ "$(row "$run" 1)" == "╔{■}"* ]] || fail "no close marker on the main frame"

# The close marker's middle cell is Esc: RUNQAV.BAT is looked for in C:\.
click "$run" 3 1
expect "$run" "Cannot find RUNQAV.BAT in directory.  Try Again?" "close marker at the drive prompt" || e2e_finish
click "$run" 3 1
sleep 0.3
screen "$run" | grep -qF "Try Again?" || fail "the close marker answered the Try Again box"
# The box spans columns 13-67; its Yes marker is at columns 60-64 of row 14.
click "$run" 62 14
wait_for_gone "$run" "Try Again?" || fail "a click on Yes did not close the Try Again box"
expect "$run" "Enter Drive Letter > C" "drive prompt after Try Again"

# The ENTER marker covers columns 68-74 of row 21.
click "$run" 70 21
expect "$run" "...And now QAV needs the full pathname" "path prompt" || e2e_finish
click "$run" 70 21
expect "$run" "Home Directory has been established..." "home directory step"
expect "$run" "(Y)es, Continue" "AUTOEXEC.BAT consent" || e2e_finish
crlf_file "$c/QAV/HOME.DIR" 'C:' 'cd \QAV' || fail "HOME.DIR is $(od -c "$c/QAV/HOME.DIR" | head -3)"
click "$run" 25 18
expect "$run" "(T)op of File" "top-or-bottom question" || e2e_finish
click "$run" 25 16
expect "$run" "(N)o, Manual Start" "start-up question" || e2e_finish
click "$run" 50 15
expect "$run" "The QAV Menu System is now Installed." "last message" || e2e_finish
screen "$run" | grep -qF "may need to move it" && fail "a start-up notice after No"
expect "$run" "Press Any Key to Continue" "press-any-key box"
click "$run" 30 17

result=$(wait_for_result "$run")
[ "$result" = "0 same" ] || fail "ended with \"$result\", expected \"0 same\" (status, terminal modes)"
check_restored "$run"

# Top: the QAVPATH line after the echo-off line; the PATH line extended in
# place; no start-up line.
crlf_file "$c/AUTOEXEC.BAT" '@ECHO OFF' '' 'SET QAVPATH=C:\QAV' 'PROMPT $P$G' 'PATH C:\DOS;C:\WINDOWS;C:\QAV' \
  'SET TEMP=C:\TEMP' 'IF EXIST C:\MOUSE\MOUSE.COM C:\MOUSE\MOUSE.COM' 'LH C:\DOS\DOSKEY.COM' ||
  { fail "AUTOEXEC.BAT not as expected:"; cat -A "$c/AUTOEXEC.BAT"; }
cmp -s "$c/AUTOEXEC.OLD" "$E2E_ROOT/sample/C/AUTOEXEC.BAT" || fail "AUTOEXEC.OLD is not the old AUTOEXEC.BAT"

e2e_finish
