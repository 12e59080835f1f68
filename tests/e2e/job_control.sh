#!/usr/bin/env bash
# Job control in an interactive shell in an 80 x 25 tmux window:
#  - Ctrl-Z stops the installer with the terminal given back to the shell
#    (normal screen, cursor shown, mouse reporting off, the shell's modes);
#    `fg` brings the screen back whole and keys act at once again;
#  - a SIGSTOP from outside, then `fg`: the installer takes its terminal
#    modes back (keys act without Enter and do not echo) and redraws;
#  - the run then ends normally (Ctrl-C: status 130).
#
# Usage: job_control.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init job_control "$@"

run=jobs
c=$(drive "$run")
mkdir -p "$c"
cp -R "$E2E_ROOT/sample/C/." "$c/"
tmux_ new-session -d -s "$run" -x 80 -y 25 "env -i PATH=/usr/bin:/bin HOME=/tmp TERM=tmux-256color PS1='shell> ' bash --norc --noprofile -i"
expect "$run" "shell>" "the shell's prompt" || e2e_finish
type_text "$run" "cd $(printf '%q' "$c/QAV") && stty -g >$(printf '%q' "$E2E_WORK/modes.before") && QAV_DRIVE_C=$(printf '%q' "$c") $(printf '%q' "$E2E_PROGRAM")"
keys "$run" Enter
expect "$run" "Enter Drive Letter > C" "first screen" || e2e_finish
first=$(screen "$run")

# field_letter: the letter in the drive field.
field_letter() { row "$run" 21 | sed -n 's/.*Enter Drive Letter > \(.\).*/\1/p'; }

# Ctrl-Z: stopped, the terminal the shell's again.
keys "$run" C-z
expect "$run" "Stopped" "the shell's word for a stopped job" || e2e_finish
check_restored "$run"
type_text "$run" "stty -g >$(printf '%q' "$E2E_WORK/modes.stopped")"
keys "$run" Enter
for ((i = 0; i < 100; i++)); do [ -s "$E2E_WORK/modes.stopped" ] && break; sleep 0.02; done
cmp -s "$E2E_WORK/modes.before" "$E2E_WORK/modes.stopped" ||
  fail "the terminal modes while stopped are not the shell's"
type_text "$run" fg
keys "$run" Enter
expect "$run" "Enter Drive Letter > C" "the screen after fg" || e2e_finish
for ((i = 0; i < 50; i++)); do [ "$(screen "$run")" = "$first" ] && break; sleep 0.02; done
[ "$(screen "$run")" = "$first" ] || { fail "the screen is not whole after fg"; show_screen "$run"; }
[ "$(flag "$run" alternate_on)" = 1 ] || fail "not on the alternate screen after fg"
type_text "$run" D
for ((i = 0; i < 100; i++)); do [ "$(field_letter)" = D ] && break; sleep 0.02; done
[ "$(field_letter)" = D ] || { fail "a key after fg did not reach the field at once"; show_screen "$run"; }

# SIGSTOP from outside cannot be caught: the shell takes the terminal, and
# after fg only SIGCONT tells the program.
shell_pid=$(flag "$run" pane_pid)
program_pid=$(ps -o pid= --ppid "$shell_pid" | tr -d ' ' | head -1)
kill -STOP "$program_pid"
expect "$run" "Stopped" "the shell's word for a job stopped by SIGSTOP" || e2e_finish
type_text "$run" fg
keys "$run" Enter
expect "$run" "Enter Drive Letter > D" "the screen after SIGSTOP and fg" || e2e_finish
type_text "$run" E
for ((i = 0; i < 100; i++)); do [ "$(field_letter)" = E ] && break; sleep 0.02; done
[ "$(field_letter)" = E ] || { fail "after SIGSTOP and fg a key did not act without Enter"; show_screen "$run"; }
screen "$run" | grep -q '^fg' && fail "the shell's fg line shows through the installer's screen"

keys "$run" C-c
wait_for_gone "$run" "Enter Drive Letter" || fail "Ctrl-C did not end the program"
type_text "$run" 'echo "status $?"'
keys "$run" Enter
expect "$run" "status 130" "Ctrl-C after the stops"
check_restored "$run"

e2e_finish
