#!/usr/bin/env bash
# Unattended installations of the Windows program under wine while another
# program (hold_file.exe, beside the program) holds AUTOEXEC.BAT open: once
# sharing reading and writing but not deleting (an editor), once sharing
# nothing. Each run must fail (a status that is not 0) without touching the
# file: AUTOEXEC.BAT byte for byte as it was, no AUTOEXEC.QAV and no ~QAV
# temporary left; and its outcome line says that the file is in use.
#
# Usage: file_in_use.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]
set -u
source "$(dirname "$0")/unattended_lib.bash"
E2E_NAME=wine_file_in_use
unattended_init "file_in_use.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]" "$@"
holder=$(dirname "$exe")/hold_file.exe
[ -f "$holder" ] || { echo "$E2E_NAME: $holder is not built; skipped"; exit 77; }
holder_pid=
end_holder() {
  [ -n "$holder_pid" ] || return 0
  kill "$holder_pid" 2>/dev/null
  wait "$holder_pid" 2>/dev/null
  holder_pid=
}
trap 'end_holder; rm -rf "$work"' EXIT

for sharing in read-write none; do
  name=held_$sharing
  new_drive "$name"
  c=$work/$name/C
  rm -f "$work/$name.ready"
  wine "$holder" "$(windows_path "$c/AUTOEXEC.BAT")" "$sharing" "$(windows_path "$work/$name.ready")" &
  holder_pid=$!
  for ((i = 0; i < 300; i++)); do
    [ -f "$work/$name.ready" ] && break
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -f "$work/$name.ready" ]; then
    fail "$name: hold_file.exe did not come to hold AUTOEXEC.BAT"
    end_holder
    continue
  fi
  run_unattended "$name" "$c" --placement bottom --start-at-boot yes
  end_holder
  status=$(cat "$work/$name.status")
  [ "$status" != 0 ] || fail "$name: status 0 although AUTOEXEC.BAT was held: $(cat "$work/$name.err")"
  cmp -s "$root/sample/C/AUTOEXEC.BAT" "$c/AUTOEXEC.BAT" || fail "$name: AUTOEXEC.BAT changed"
  left=$(find "$c" -type f \( -iname 'autoexec.qav' -o -iname '~QAV*' \) -print)
  [ -z "$left" ] || fail "$name: files left: $left"
  grep -q "^qav-install: not installed: " "$work/$name.err" || fail "$name: the outcome line is $(cat "$work/$name.err")"
  grep -qF "in use by another program" "$work/$name.err" ||
    fail "$name: the outcome line does not say the file is in use: $(cat "$work/$name.err")"
done

unattended_end
