#!/usr/bin/env bash
# The Windows program under wine, at its edges:
#  - --version and --help answered on standard output, status 0; --help
#    tells Windows' own endings (Ctrl+C, Ctrl+Break, a closed window), no
#    POSIX signal or terminal;
#  - no mouse markers: wine's console in a terminal passes no clicks;
#  - a misspelt setting, input that is no console, and a drive in a disk
#    image without mtools on PATH: one line on standard error, status 2, the
#    screen untouched;
#  - a window smaller than 80 x 24 shows the notice (keys meanwhile are
#    thrown away, Ctrl-C still ends the run); an 80 x 24 one shows the 24
#    rows with the prompt (wine's console does not follow a terminal that is
#    resized, so the resize itself is not tried here);
#  - Ctrl-C ends the program with status 130, the terminal's modes back and
#    the outcome line on standard error.
#
# Usage: first_screen.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]
set -u
source "$(dirname "$0")/lib.bash"
wine_init wine_first_screen "$@"

version=$(wine "$WINE_EXE" --version 2>/dev/null)
status=$?
[ "$status" = 0 ] || fail "--version ended with $status"
[ "${version%$'\r'}" = "QAV Menu System Installation Utility 1.5" ] || fail "--version printed \"$version\""
help=$(wine "$WINE_EXE" --help 2>/dev/null | tr -d '\r')
head -1 <<<"$help" | grep -q '^Usage: qav-install \[--help | --version\]' ||
  fail "--help does not start with its usage line"
# Windows' own text: its console, its endings, no POSIX signal or terminal.
for said in 'console window' '130 after Ctrl+C or Ctrl+Break, 129 when the console window was closed' \
            'cmd.exe /c' 'on PATH'; do
  grep -qF "$said" <<<"$help" || fail "--help does not say \"$said\""
done
for unsaid in SIGHUP SIGTERM SIGINT terminal 'host program'; do
  ! grep -qF "$unsaid" <<<"$help" || fail "--help on Windows says \"$unsaid\": $(grep -F "$unsaid" <<<"$help")"
done

QAV_DRIVE_c=x wine "$WINE_EXE" >/dev/null 2>"$E2E_WORK/typo.err" </dev/null
status=$?
[ "$status" = 2 ] || fail "a misspelt setting ended with $status, not 2"
grep -q '^qav-install: QAV_DRIVE_c is not a setting of this program; did you mean QAV_DRIVE_C?' "$E2E_WORK/typo.err" ||
  fail "the misspelt setting's line is \"$(cat "$E2E_WORK/typo.err")\""

wine "$WINE_EXE" >/dev/null 2>"$E2E_WORK/pipe.err" </dev/null
status=$?
[ "$status" = 2 ] || fail "input that is no console ended with $status, not 2"
grep -q 'not a console' "$E2E_WORK/pipe.err" || fail "no line for input that is no console: $(cat "$E2E_WORK/pipe.err")"

# A drive in a disk image without the mtools programs on PATH: its line
# names them.
if command -v mkfs.fat >/dev/null 2>&1; then
  mkfs.fat -C "$E2E_WORK/disk.img" 1440 >/dev/null
  QAV_DRIVE_C="Z:${E2E_WORK//\//\\}\\disk.img" wine "$WINE_EXE" >/dev/null 2>"$E2E_WORK/image.err" </dev/null
  status=$?
  [ "$status" = 2 ] || fail "an image drive ended with $status, not 2"
  [ "$(wc -l <"$E2E_WORK/image.err")" = 1 ] && grep -q 'QAV_DRIVE_C=.*mtools' "$E2E_WORK/image.err" ||
    fail "no one line naming mtools for an image drive: $(cat "$E2E_WORK/image.err")"
else
  echo "no mkfs.fat (dosfstools): the image drive without mtools is not tried"
fi

run=small
start_wine_run "$run" 70 20
wait_for_text "$run" "Please make this window at least 80 x 24 (it is 70 x 20)." 60 ||
  { fail "no size notice in a 70 x 20 window"; show_screen "$run"; }
keys "$run" Enter
sleep 0.5
screen "$run" | grep -q "Please make this window" || fail "a key took the size notice away"
keys "$run" C-c
result=$(wait_for_result "$run" 20)
[ "$result" = "130 same" ] || fail "Ctrl-C at the size notice ended with \"$result\", expected \"130 same\""

run=rows24
start_wine_run "$run" 80 24
wait_for_text "$run" "Enter Drive Letter > C" 60 || { fail "no first screen in 80 x 24"; show_screen "$run"; }
[ "$(screen "$run" | wc -l)" = 24 ] || fail "the 80 x 24 window does not show 24 rows"
row "$run" 24 | grep -q "ESC leaves a prompt" || { fail "the last row in view is not the hint row"; show_screen "$run"; }
# wine's console in a terminal reports a mouse but passes no click on: no
# close marker and no ENTER marker are drawn, as without a mouse.
row "$run" 1 | grep -qF '{' && { fail "a close marker is drawn though no click can reach it"; show_screen "$run"; }
screen "$run" | grep -qF 'ENTER   ║' && { fail "an ENTER marker is drawn though no click can reach it"; show_screen "$run"; }

keys "$run" C-c
result=$(wait_for_result "$run" 20)
[ "$result" = "130 same" ] || fail "Ctrl-C ended with \"$result\", expected \"130 same\""
tr -d '\r' <"$E2E_WORK/$run.err" |
  grep -qx 'qav-install: ended by Ctrl-C (SIGINT); nothing was written. Run the installer again.' ||
  fail "no outcome line after Ctrl-C: $(cat "$E2E_WORK/$run.err")"

e2e_finish
