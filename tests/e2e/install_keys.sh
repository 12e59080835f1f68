#!/usr/bin/env bash
# A whole first installation by keys in an 80 x 25 tmux window, on a copy of
# the sample drive started in C:\QAV:
#  - the first screen in the DOS colours (light grey on blue message window,
#    light cyan on red input bar);
#  - Esc alone at the drive prompt is answered with no byte after it (the
#    RUNQAV.BAT question for the root of C: follows), and Try Again offers
#    the prompt anew;
#  - Alt+C empties the path field;
#  - the rest of the run: consent, Bottom, start-up line, the notices, the
#    restart; status 0, the restart line on standard error, the terminal
#    given back;
#  - HOME.DIR, AUTOEXEC.BAT and AUTOEXEC.OLD byte for byte, and no temporary
#    file left in C:\.
#
# Usage: install_keys.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init install_keys "$@"

run=keys
start_run "$run" 80 25
expect "$run" "Enter Drive Letter > C" "first screen" || e2e_finish

colours=$(screen_colours "$run")
grep -q $'\e\\[37m\e\\[44m *To operate properly' <<<"$colours" ||
  fail "the message window is not light grey on blue (SGR 37;44)"
grep -q $'\e\\[96m\e\\[41m║     Enter Drive Letter' <<<"$colours" ||
  fail "the input bar is not light cyan on red (SGR 96;41)"
top=$(row "$run" 1) bottom=$(row "$run" 25)
[ "${top:0:1}${top:79:1}${bottom:0:1}${bottom:79:1}" = "╔╗╚╝" ] ||
  fail "the main frame does not span rows 1 to 25"

# Esc alone: the program must take it as Esc after its short delay, not wait
# for a following byte. The first thing it does then is hide the cursor for
# the RUNQAV.BAT question.
[ "$(flag "$run" cursor_flag)" = 1 ] || fail "no cursor at the drive prompt"
start=$(date +%s%N)
keys "$run" Escape
answered=""
for ((i = 0; i < 500; i++)); do
  if [ "$(flag "$run" cursor_flag)" = 0 ]; then answered=$(date +%s%N); break; fi
done
if [ -z "$answered" ]; then
  fail "Esc alone got no answer"
else
  # Only reported: the escape delay itself is the key decoder's, checked
  # against a scripted clock in its unit tests; a wall-clock bound here
  # would measure the machine's load as much as the program.
  echo "Esc alone answered after $(((answered - start) / 1000000)) ms"
fi
expect "$run" "Cannot find RUNQAV.BAT in directory.  Try Again?" "Esc at the drive prompt" || e2e_finish
keys "$run" y
wait_for_gone "$run" "Try Again?" || fail "the Try Again box stays after Yes"
expect "$run" "Enter Drive Letter > C" "drive prompt after Try Again"
keys "$run" Enter
expect "$run" "...And now QAV needs the full pathname" "path prompt" || e2e_finish
expect "$run" "║ \\QAV " "offered path"

keys "$run" M-c
for ((i = 0; i < 100; i++)); do
  row "$run" 21 | grep -qF '\QAV' || break
  sleep 0.02
done
[[ "$(row "$run" 21)" =~ ^║\ \ \ ║\ +ENTER\ \ \ ║ ]] || {
  fail "Alt+C did not empty the path field"
  show_screen "$run"
}
type_text "$run" '\QAV'
expect "$run" "║ \\QAV " "typed path"
keys "$run" Enter

expect "$run" "Home Directory has been established..." "home directory step"
expect "$run" "(Y)es, Continue" "AUTOEXEC.BAT consent" || e2e_finish
[ -e "$(drive "$run")/QAV/HOME.DIR" ] || fail "no HOME.DIR after the home directory step"
keys "$run" y
expect "$run" "(B)ottom of File" "top-or-bottom question" || e2e_finish
keys "$run" b
expect "$run" "(N)o, Manual Start" "start-up question" || e2e_finish
keys "$run" Y
expect "$run" "IF or GOTO was found, you may need to move it." "start-up notice"
expect "$run" "Press Any Key to Continue" "press-any-key box"
keys "$run" Space
expect "$run" "The QAV Menu System is now Installed." "last message" || e2e_finish
keys "$run" Space

result=$(wait_for_result "$run")
[ "$result" = "0 same" ] || fail "ended with \"$result\", expected \"0 same\" (status, terminal modes)"
grep -q "must be restarted" "$E2E_WORK/$run.err" || fail "no restart line on standard error: $(cat "$E2E_WORK/$run.err")"
check_restored "$run"

c=$(drive "$run")
crlf_file "$c/QAV/HOME.DIR" 'C:' 'cd \QAV' || fail "HOME.DIR is $(od -c "$c/QAV/HOME.DIR" | head -3)"
crlf_file "$c/AUTOEXEC.BAT" '@ECHO OFF' 'PROMPT $P$G' 'PATH C:\DOS;C:\WINDOWS;C:\QAV' 'SET TEMP=C:\TEMP' \
  'IF EXIST C:\MOUSE\MOUSE.COM C:\MOUSE\MOUSE.COM' 'LH C:\DOS\DOSKEY.COM' '' 'SET QAVPATH=C:\QAV' '' 'RUNQAV' ||
  { fail "AUTOEXEC.BAT not as expected:"; cat -A "$c/AUTOEXEC.BAT"; }
cmp -s "$c/AUTOEXEC.OLD" "$E2E_ROOT/sample/C/AUTOEXEC.BAT" || fail "AUTOEXEC.OLD is not the old AUTOEXEC.BAT"
left=$(find "$c" -maxdepth 1 -type f \( -iname 'autoexec.qav' -o -iname 'null' \) -print)
[ -z "$left" ] || fail "temporary files left in C:\\: $left"

e2e_finish
