#!/usr/bin/env bash
# The line the shell writes after the program, on terminals without an
# alternate screen (TERM=linux, vt100 and ansi in tmux) and in GNU screen
# with its default settings (altscreen off: it ignores the alternate screen
# that TERM=screen describes), in 80 x 25 and 80 x 24 windows:
#  - after Ctrl-C at the first screen, and after a run to its end (No to the
#    AUTOEXEC.BAT question, then RUNQAV.BAT's output), the shell's next line
#    is on a line of its own below the last frame, in the terminal's own
#    colours, and RUNQAV.BAT's lines are not inside the frame either;
#  - the frame is still there above it (nothing cleared it away).
# GNU screen's runs are skipped where screen is not installed.
#
# Usage: terminal_endings.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init terminal_endings "$@"

# The pane's command: the program with the settings given, then the shell's
# line "shell> rc=STATUS", then a wait so that the screen can be read.
cat >"$E2E_WORK/shell.sh" <<'EOF'
#!/usr/bin/env bash
drive=$1 program=$2 term=$3
cd "$drive/QAV" || exit 1
trap : INT
# Inside GNU screen TERM is screen's own.
[ "$term" = screen ] || export TERM=$term
( exec env QAV_DRIVE_C="$drive" QAV_DOS_PATH='C:\;C:\DOS' "$program" )
echo "shell> rc=$?"
exec sleep 600
EOF
chmod +x "$E2E_WORK/shell.sh"

echo "autodetach off" >"$E2E_WORK/screenrc"

have_screen=0
command -v screen >/dev/null 2>&1 && have_screen=1

# start_ending RUN TERM ROWS: the program on a fresh drive in an 80 x ROWS
# window, with that TERM, or in GNU screen for TERM "screen".
start_ending() {
  local name=$1 term=$2 rows=$3 command
  mkdir -p "$(drive "$name")"
  cp -R "$E2E_ROOT/sample/C/." "$(drive "$name")/"
  command=$(printf '%q ' "$E2E_WORK/shell.sh" "$(drive "$name")" "$E2E_PROGRAM" "$term")
  if [ "$term" = screen ]; then
    # No user configuration: screen's defaults (and the system's screenrc),
    # but for autodetach: by default screen detaches when its terminal goes
    # (at the end of the script, with tmux) and its own server goes on.
    command="screen -c $(printf '%q' "$E2E_WORK/screenrc") -q $command"
  fi
  tmux_ new-session -d -s "$name" -x 80 -y "$rows" "$command"
}

# frame_row TEXT: true when the row holds a piece of a frame.
frame_row() { grep -qE '[═║╔╗╚╝]|^\+[-+]|^\|' <<<"$1"; }

# check_shell_line RUN RC NEXT: the shell's line "shell> rc=RC" is a line of
# its own, in the default colours, below the last row of the frame (right
# below it when NEXT is "next"), and every line of RUNQAV.BAT's output is
# below the frame too.
check_shell_line() {
  local name=$1 rc=$2 next=${3:-} i line number text coloured picture last=0 n=0
  for ((i = 0; i < 250; i++)); do
    screen "$name" | grep -qF "shell> rc=" && break
    sleep 0.02
  done
  picture=$(screen "$name")
  line=$(grep -nF "shell> rc=" <<<"$picture" | head -1)
  if [ -z "$line" ]; then
    fail "$name: the shell's line is not shown"
    show_screen "$name"
    return
  fi
  number=${line%%:*}
  text=${line#*:}
  [[ "$text" =~ ^"shell> rc="$rc$ ]] || fail "$name: the shell's line is \"$text\", not a line of its own"
  # Its colours: nothing but resets to the terminal's own.
  coloured=$(screen_colours "$name" | sed -n "${number}p" |
    sed -E $'s/\e\\[(0|39|49|39;49|0;39;49|)m//g')
  [[ "$coloured" == *$'\e['* ]] && fail "$name: the shell's line is not in the default colours: $(cat -v <<<"$coloured")"
  # The frame stays, above everything written after the program.
  while IFS= read -r text; do
    n=$((n + 1))
    frame_row "$text" && last=$n
  done <<<"$picture"
  # The program's outcome line, on standard error, may come first, broken
  # over rows where it is longer than one (each a full row but its last).
  local below=$((last + 1))
  if [[ "$(sed -n "${below}p" <<<"$picture")" == "$(basename "$E2E_PROGRAM"): "* ]]; then
    below=$((below + 1))
    while [ "$(sed -n "$((below - 1))p" <<<"$picture" | tr -d '\n' | wc -m)" -ge 80 ] &&
          [[ "$(sed -n "${below}p" <<<"$picture")" != "shell> "* ]]; do
      below=$((below + 1))
    done
  fi
  if [ "$last" = 0 ]; then
    fail "$name: the frame is gone"
  elif [ "$number" -le "$last" ] || { [ "$next" = next ] && [ "$number" != "$below" ]; }; then
    fail "$name: the shell's line is row $number, the frame's last row $last"
    show_screen "$name"
  fi
  while IFS=: read -r n text; do
    [ "$n" -gt "$last" ] || fail "$name: RUNQAV.BAT's line is inside the frame (row $n): $text"
  done < <(grep -nF "would start here" <<<"$picture")
}

terms=(linux vt100 ansi)
[ "$have_screen" = 1 ] && terms+=(screen)
[ "$have_screen" = 1 ] || echo "terminal_endings: GNU screen is not installed; its runs skipped"

for term in "${terms[@]}"; do
  for rows in 25 24; do
    name=ctrl-c-$term-$rows
    start_ending "$name" "$term" "$rows"
    if expect "$name" "Enter Drive Letter > C" "first screen with TERM=$term"; then
      keys "$name" C-c
      check_shell_line "$name" 130 next
    fi
  done

  name=end-$term
  start_ending "$name" "$term" 25
  if expect "$name" "Enter Drive Letter > C" "first screen with TERM=$term"; then
    keys "$name" Enter
    expect "$name" "...And now QAV needs the full pathname" "path prompt" &&
      keys "$name" Enter &&
      expect "$name" "(N)o, Quit Now" "AUTOEXEC.BAT question" &&
      keys "$name" n
    for ((i = 0; i < 250; i++)); do
      screen "$name" | grep -qF "shell> rc=" && break
      screen "$name" | grep -qF "Press Any Key" && keys "$name" Space
      sleep 0.04
    done
    screen "$name" | grep -qF "would start here" || fail "$name: RUNQAV.BAT's output is not shown"
    check_shell_line "$name" "[0-9]+"
  fi
done

e2e_finish
