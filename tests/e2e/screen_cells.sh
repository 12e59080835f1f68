#!/usr/bin/env bash
# The installer's screens in a real terminal, cell for cell and colour for
# colour. Each case runs the program in its own 80 x 25 tmux session (one
# private tmux server) on a scratch copy of the sample drive, started in
# C:\QAV with the DOS PATH C:\;C:\DOS, and reads the pane back with
# `capture-pane -e` into a grid of (character, DOS attribute) cells.
#
# Checked:
#  - the drive prompt, the path prompt, the "Try Again?" box, the
#    AUTOEXEC.BAT consent question, the final press-any-key box and the
#    "Cannot create 'HOME.DIR'" box, with and without a mouse, against the
#    pictures in tests/e2e/screens/ (NAME.chars: the characters; NAME.colours:
#    the attribute byte of each cell as two hex digits, background then
#    foreground, 160 digits a row); the text cursor at the field;
#  - a terminal too small (the notice, then the screen whole once it is
#    resized) and one larger (the screen at its top-left corner);
#  - editing at the drive and path prompts: typing at once, moving first,
#    Ins, Del, Backspace, End, Home, Esc and Alt+C, seen on the screen and in
#    the HOME.DIR that the run writes;
#  - mouse answers: the close marker, the ENTER markers, the No and Yes
#    markers, the Continue marker, the question labels, the press-any-key
#    box and the reinstall labels, and clicks beside them or outside a box
#    that must do nothing.
#
# Usage: screen_cells.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
# Exit status 0 passed, 1 failed, 77 skipped (no tmux or no python3).
set -u

program=${1:?usage: screen_cells.sh INSTALL_PROGRAM [REPOSITORY_ROOT]}
root=${2:-$(cd "$(dirname "$0")/../.." && pwd)}

for tool in tmux python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "screen_cells: $tool is not installed; skipped"
    exit 77
  fi
done
if [ ! -x "$program" ]; then
  echo "screen_cells: $program is not an executable program"
  exit 1
fi
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
# Under the suite's watch, as every e2e script: no process of the run may
# outlive it (lib.bash).
source "$(dirname "$0")/lib.bash"
E2E_NAME=screen_cells
[ -n "${E2E_RUN_MARK:-}" ] || e2e_watch "$@"
# tmux and the program draw the box characters only in a UTF-8 locale.
export LC_ALL=C.UTF-8
# The program refuses a QAV_ variable it does not know (QAV_TEST_VERBOSE of
# scripts/test, say), and each case chooses its settings itself.
for name in $(compgen -e); do
  [[ $name == QAV_* ]] && unset "$name"
done

exec python3 "$(dirname "$0")/screen_cells.py" "$program" "$root"
