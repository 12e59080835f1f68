#!/usr/bin/env bash
# The ending signals in the middle of an installation, each at another
# prompt of an 80 x 25 tmux window:
#  - Ctrl-C at the path prompt: status 130, nothing written;
#  - SIGTERM at the AUTOEXEC.BAT consent question: status 143, HOME.DIR
#    written whole, AUTOEXEC.BAT untouched;
#  - SIGHUP at the top-or-bottom question, after AUTOEXEC.BAT was read:
#    status 129, AUTOEXEC.BAT untouched, no AUTOEXEC.OLD yet (the backup is
#    put in place only once the new file is ready to be copied), and
#    nothing of the run's own left (AUTOEXEC.QAV, its temporaries).
# Each time the terminal is given back: normal screen, cursor shown, mouse
# reporting and keypad mode off, the terminal modes as they were.
#
# Usage: signals_prompt.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init signals_prompt "$@"

sample=$E2E_ROOT/sample/C/AUTOEXEC.BAT

for run in ctrl-c:130 sigterm:143 sighup:129; do
  name=${run%%:*}
  want=${run#*:}
  start_run "$name" 80 25
  c=$(drive "$name")
  expect "$name" "Enter Drive Letter > C" "first screen" || continue
  keys "$name" Enter
  expect "$name" "...And now QAV needs the full pathname" "path prompt" || continue
  case $name in
    ctrl-c)
      keys "$name" C-c
      ;;
    sigterm)
      keys "$name" Enter
      expect "$name" "(Y)es, Continue" "consent question" || continue
      kill -TERM "$(cat "$E2E_WORK/$name.pid")"
      ;;
    sighup)
      keys "$name" Enter
      expect "$name" "(Y)es, Continue" "consent question" || continue
      keys "$name" y
      expect "$name" "(T)op of File" "top-or-bottom question" || continue
      kill -HUP "$(cat "$E2E_WORK/$name.pid")"
      ;;
  esac
  result=$(wait_for_result "$name")
  [ "$result" = "$want same" ] || fail "$name: ended with \"$result\", expected \"$want same\" (status, terminal modes)"
  check_restored "$name"
  screen "$name" | grep -qF "QAV" && fail "$name: the installer's screen is still shown"

  cmp -s "$c/AUTOEXEC.BAT" "$sample" || fail "$name: AUTOEXEC.BAT changed"
  case $name in
    ctrl-c)
      [ ! -e "$c/QAV/HOME.DIR" ] || fail "$name: HOME.DIR written"
      [ ! -e "$c/AUTOEXEC.OLD" ] || fail "$name: AUTOEXEC.OLD written"
      ;;
    sigterm)
      crlf_file "$c/QAV/HOME.DIR" 'C:' 'cd \QAV' || fail "$name: HOME.DIR is not whole"
      [ ! -e "$c/AUTOEXEC.OLD" ] || fail "$name: AUTOEXEC.OLD written before the consent"
      ;;
    sighup)
      cmp -s "$c/AUTOEXEC.BAT" "$sample" || fail "$name: AUTOEXEC.BAT changed"
      [ ! -e "$c/AUTOEXEC.OLD" ] || fail "$name: AUTOEXEC.OLD replaced before the last question"
      left=$(find "$c" -maxdepth 1 -type f \( -iname 'autoexec.qav' -o -iname '~qav*.tmp' \) -print)
      [ -z "$left" ] || fail "$name: the run's own files left behind: $left"
      ;;
  esac
done

e2e_finish
