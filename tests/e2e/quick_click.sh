#!/usr/bin/env bash
# A quick click that ends the program (on the press-any-key box that ends a
# declined installation) leaves nothing for the shell: the press ends the
# program, and its release, sent back to back with it as a quick click
# arrives, is read and dropped after mouse reporting is off, neither echoed
# on the screen nor left in the terminal's input. A key typed after the
# program ended still reaches the shell.
#
# Usage: quick_click.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init quick_click "$@"

# The pane: the program, then what the terminal's input holds once it ended
# (read without waiting for a line), and a key sent afterwards.
cat >"$E2E_WORK/pane.sh" <<'PANE'
#!/usr/bin/env bash
drive=$1 program=$2 work=$3
cd "$drive/QAV" || exit 1
before=$(stty -g)
env QAV_DRIVE_C="$drive" QAV_DOS_PATH='C:\;C:\DOS' TERM=tmux-256color "$program" 2>"$work/err"
echo $? >"$work/status"
stty -icanon -echo min 0 time 5
cat >"$work/left"
touch "$work/read"
stty "$before"
IFS= read -r -t 10 line
printf '%s' "$line" >"$work/typed"
exec sleep 600
PANE
chmod +x "$E2E_WORK/pane.sh"

run=quick
mkdir -p "$(drive "$run")"
cp -R "$E2E_ROOT/sample/C/." "$(drive "$run")/"
tmux_ new-session -d -s "$run" -x 80 -y 25 \
  "$(printf '%q ' "$E2E_WORK/pane.sh" "$(drive "$run")" "$E2E_PROGRAM" "$E2E_WORK")"
if expect "$run" "Enter Drive Letter > C" "first screen"; then
  keys "$run" Enter
  expect "$run" "...And now QAV needs the full pathname" "path prompt" && keys "$run" Enter
  expect "$run" "(N)o, Quit Now" "AUTOEXEC.BAT question" && keys "$run" n
  if expect "$run" "Press Any Key" "the last box"; then
    # Press and release on the box's text, back to back: the release comes
    # a moment after the press, as a quick click's does, while the program
    # is ending.
    click "$run" 40 17
    for ((i = 0; i < 250; i++)); do
      [ -e "$E2E_WORK/read" ] && break
      sleep 0.04
    done
    [ -e "$E2E_WORK/read" ] || fail "$run: the click did not end the program"
    [ "$(cat "$E2E_WORK/status" 2>/dev/null)" = 3 ] ||
      fail "$run: ended with status $(cat "$E2E_WORK/status" 2>/dev/null), expected 3"
    [ -s "$E2E_WORK/left" ] && fail "$run: left for the shell: $(od -c "$E2E_WORK/left" | head -3)"
    screen "$run" | grep -qE '\[<|[0-9];[0-9]+[mM]' && { fail "$run: a mouse report echoed"; show_screen "$run"; }
    sleep 0.2
    type_text "$run" "echo ok"
    keys "$run" Enter
    for ((i = 0; i < 250; i++)); do
      [ -e "$E2E_WORK/typed" ] && break
      sleep 0.04
    done
    [ "$(cat "$E2E_WORK/typed" 2>/dev/null)" = "echo ok" ] ||
      fail "$run: the shell got \"$(cat "$E2E_WORK/typed" 2>/dev/null)\", not the key typed after the end"
  fi
fi
e2e_finish
