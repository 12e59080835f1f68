#!/usr/bin/env bash
# A whole first installation by keys of the Windows program under wine, in
# an 80 x 25 tmux window on a copy of the sample drive started in C:\QAV:
#  - the first screen in the DOS colours (light grey on blue message window,
#    light cyan on red input bar), the frame on rows 1 to 25;
#  - Alt+C empties the path field; consent, Bottom, start-up line, the
#    notices, the restart; status 0, the restart line on standard error, the
#    terminal's modes as they were;
#  - the files the Linux build writes given the same drive and keys, byte for
#    byte, and its outcome line with Windows paths (that build's program is
#    the third argument; without it, the contents it is known to write), and
#    no temporary file left.
#
# Usage: install_keys.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]
set -u
source "$(dirname "$0")/lib.bash"
wine_init wine_install_keys "$@"

run=windows
start_wine_run "$run" 80 25
# The first screen: wine starts its console and the program first.
wait_for_text "$run" "Enter Drive Letter > C" 60 || { fail "no first screen"; show_screen "$run"; e2e_finish; }

colours=$(screen_colours "$run")
# wine's console draws light grey as the terminal's default foreground (39).
grep -qE $'\e\\[(37|39)m\e\\[44m *To operate properly' <<<"$colours" ||
  fail "the message window is not light grey on blue"
grep -q $'\e\\[96m\e\\[41m║     Enter Drive Letter' <<<"$colours" ||
  fail "the input bar is not light cyan on red (SGR 96;41)"
top=$(row "$run" 1) bottom=$(row "$run" 25)
[ "${top:0:1}${top:79:1}${bottom:0:1}${bottom:79:1}" = "╔╗╚╝" ] ||
  fail "the main frame does not span rows 1 to 25"
[ "$(flag "$run" cursor_flag)" = 1 ] || fail "no cursor at the drive prompt"

install_by_keys "$run"

c=$(drive "$run")
if [ -n "$WINE_LINUX_PROGRAM" ] && [ -x "$WINE_LINUX_PROGRAM" ]; then
  linux=linux
  windows_program=$E2E_PROGRAM
  E2E_PROGRAM=$(cd "$(dirname "$WINE_LINUX_PROGRAM")" && pwd)/$(basename "$WINE_LINUX_PROGRAM")
  start_run "$linux" 80 25
  install_by_keys "$linux"
  E2E_PROGRAM=$windows_program
  diff -r "$(drive "$linux")" "$c" >"$E2E_WORK/diff" ||
    { fail "the Windows program's files differ from the Linux program's:"; cat "$E2E_WORK/diff"; }
  # The same outcome line, the Windows paths (Z:\...) aside.
  said=$(cat "$E2E_WORK/$run.err")
  windows_c="Z:${c//\//\\}"
  linux_c=$(drive "$linux")
  said=${said//"$windows_c"/"$linux_c"}
  said=${said//\\//}
  said=${said%$'\r'}  # a Windows program's line ends with CR LF
  [ "$said" = "$(cat "$E2E_WORK/$linux.err")" ] ||
    fail "the outcome lines differ: \"$(cat "$E2E_WORK/$run.err")\" and \"$(cat "$E2E_WORK/$linux.err")\""
else
  echo "no Linux program given: the files are checked against what it writes"
fi
grep -q "^qav-install: installed: HOME.DIR written to Z:.*\\\\QAV\\\\HOME.DIR" "$E2E_WORK/$run.err" ||
  fail "no outcome line naming HOME.DIR's Windows path: $(cat "$E2E_WORK/$run.err")"
sample_installed "$c"
cmp -s "$c/AUTOEXEC.OLD" "$E2E_ROOT/sample/C/AUTOEXEC.BAT" || fail "AUTOEXEC.OLD is not the old AUTOEXEC.BAT"
left=$(find "$c" -type f \( -iname 'autoexec.qav' -o -iname 'null' -o -iname '~QAV*' \) -print)
[ -z "$left" ] || fail "temporary files left: $left"

e2e_finish
