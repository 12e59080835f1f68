#!/usr/bin/env bash
# An unattended installation of the Windows program under wine over an
# AUTOEXEC.BAT that is hidden and a system file (set and read by wine's own
# attrib): the new AUTOEXEC.BAT, as the installation writes it, keeps both
# attributes, and no temporary is left.
#
# What else a replacement keeps of the file it replaces (its creation time,
# access list, owner and named streams) wine cannot show: it keeps no
# creation time given to a file, no access list (it takes one and forgets
# it) and has no named streams. platform_tests' WindowsFiles checks them
# where the file system keeps them (on Windows).
#
# Usage: replaced_file.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]
set -u
source "$(dirname "$0")/unattended_lib.bash"
E2E_NAME=wine_replaced_file
unattended_init "replaced_file.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]" "$@"

# attributes FILE: the attribute letters wine's attrib shows for FILE.
attributes() {
  local shown
  shown=$(wine attrib "$(windows_path "$1")" 2>/dev/null | tr -d '\r')
  shown=${shown%%Z:*}
  echo "${shown// /}"
}
has_attribute() { [[ "$(attributes "$1")" == *"$2"* ]]; }

new_drive hidden
c=$work/hidden/C
# (wine's attrib takes one attribute a call.)
wine attrib +h "$(windows_path "$c/AUTOEXEC.BAT")" >/dev/null 2>&1
wine attrib +s "$(windows_path "$c/AUTOEXEC.BAT")" >/dev/null 2>&1
if ! has_attribute "$c/AUTOEXEC.BAT" H || ! has_attribute "$c/AUTOEXEC.BAT" S; then
  fail "wine's attrib did not make AUTOEXEC.BAT hidden and system: $(attributes "$c/AUTOEXEC.BAT")"
fi
run_unattended hidden "$c" --placement bottom --start-at-boot yes
[ "$(cat "$work/hidden.status")" = 0 ] || fail "status $(cat "$work/hidden.status"): $(cat "$work/hidden.err")"
sample_installed "$c"
for letter in H S; do
  has_attribute "$c/AUTOEXEC.BAT" "$letter" ||
    fail "the new AUTOEXEC.BAT lost the attribute $letter: $(attributes "$c/AUTOEXEC.BAT")"
done
has_attribute "$c/AUTOEXEC.BAT" R && fail "the new AUTOEXEC.BAT is read-only"
left=$(find "$c" -type f \( -iname 'autoexec.qav' -o -iname '~QAV*' \) -print)
[ -z "$left" ] || fail "files left: $left"

unattended_end
