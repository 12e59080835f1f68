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
source "$(dirname "$0")/../e2e/lib.bash"
E2E_NAME=wine_replaced_file
[ -n "${E2E_RUN_MARK:-}" ] || e2e_watch "$@"
exe=${1:-}
root=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
[ -n "$exe" ] || { echo "usage: replaced_file.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]" >&2; exit 2; }
command -v wine >/dev/null 2>&1 || { echo "$E2E_NAME: wine is not installed; skipped"; exit 77; }
[ -f "$exe" ] || { echo "$E2E_NAME: $exe is not built; skipped"; exit 77; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
work=$(mktemp -d "${TMPDIR:-/tmp}/qav-wine-replaced.XXXXXX")
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
e2e_clear_settings
windows_path() { echo "Z:${1//\//\\}"; }
wine cmd.exe /c exit >/dev/null 2>&1 || true

# attributes FILE: the attribute letters wine's attrib shows for FILE.
attributes() {
  local shown
  shown=$(wine attrib "$(windows_path "$1")" 2>/dev/null | tr -d '\r')
  shown=${shown%%Z:*}
  echo "${shown// /}"
}
has_attribute() { [[ "$(attributes "$1")" == *"$2"* ]]; }

c=$work/C
cp -R "$root/sample/C" "$c"
# (wine's attrib takes one attribute a call.)
wine attrib +h "$(windows_path "$c/AUTOEXEC.BAT")" >/dev/null 2>&1
wine attrib +s "$(windows_path "$c/AUTOEXEC.BAT")" >/dev/null 2>&1
if ! has_attribute "$c/AUTOEXEC.BAT" H || ! has_attribute "$c/AUTOEXEC.BAT" S; then
  fail "wine's attrib did not make AUTOEXEC.BAT hidden and system: $(attributes "$c/AUTOEXEC.BAT")"
fi
(
  cd "$c/QAV" || exit 1
  QAV_DRIVE_C=$(windows_path "$c") QAV_DOS_PATH='C:\;C:\DOS' \
    wine "$exe" --unattended --placement bottom --start-at-boot yes </dev/null >"$work/run.out" 2>"$work/run.err"
  echo $? >"$work/run.status"
)
[ "$(cat "$work/run.status")" = 0 ] || fail "status $(cat "$work/run.status"): $(cat "$work/run.err")"
sample_installed "$c"
for letter in H S; do
  has_attribute "$c/AUTOEXEC.BAT" "$letter" ||
    fail "the new AUTOEXEC.BAT lost the attribute $letter: $(attributes "$c/AUTOEXEC.BAT")"
done
has_attribute "$c/AUTOEXEC.BAT" R && fail "the new AUTOEXEC.BAT is read-only"
left=$(find "$c" -type f \( -iname 'autoexec.qav' -o -iname '~QAV*' \) -print)
[ -z "$left" ] || fail "files left: $left"

if [ "$failures" -ne 0 ]; then
  echo "$E2E_NAME: $failures check(s) failed"
  exit 1
fi
echo "$E2E_NAME: every check passed"
