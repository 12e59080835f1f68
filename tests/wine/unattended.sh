#!/usr/bin/env bash
# Unattended runs of the Windows program under wine, with no terminal
# (standard input /dev/null, standard output a file), on copies of the sample
# drive started in C:\QAV (QAV_DOS_PATH C:\;C:\DOS), given as Windows paths:
#  - the installation: status 0, nothing on standard output, the outcome line
#    with the restart notice, the files byte for byte the Linux build's given
#    the same answers (that build's program is the third argument; without
#    it, the contents it is known to write);
#  - a question left open: status 2, the line naming --placement, the drive
#    as it was;
#  - --dry-run: status 0, the drive as it was, standard output byte for byte
#    the Linux build's (no CR added to its line ends), and its diff, applied
#    by patch(1) to the old AUTOEXEC.BAT, the real run's file.
#
# Usage: unattended.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]
set -u
# The shared helpers (crlf_file, sample_installed, e2e_clear_settings);
# this script needs no tmux, so it does not call e2e_init.
source "$(dirname "$0")/../e2e/lib.bash"
# Under the watch every script of the suite runs under: a process of the run
# left after it ends fails the test.
E2E_NAME=wine_unattended
[ -n "${E2E_RUN_MARK:-}" ] || e2e_watch "$@"
exe=${1:-}
root=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
linux=${3:-}
[ -n "$exe" ] || { echo "usage: unattended.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]" >&2; exit 2; }
command -v wine >/dev/null 2>&1 || { echo "wine_unattended: wine is not installed; skipped"; exit 77; }
command -v patch >/dev/null 2>&1 || { echo "wine_unattended: no patch; skipped"; exit 77; }
[ -f "$exe" ] || { echo "wine_unattended: $exe is not built; skipped"; exit 77; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
[ -n "$linux" ] && [ -x "$linux" ] && linux=$(cd "$(dirname "$linux")" && pwd)/$(basename "$linux")
work=$(mktemp -d "${TMPDIR:-/tmp}/qav-wine-unattended.XXXXXX")
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
e2e_clear_settings
windows_path() { echo "Z:${1//\//\\}"; }
# wine's first start in a fresh prefix takes a while: it happens here.
wine cmd.exe /c exit >/dev/null 2>&1 || true

new_drive() {
  rm -rf "$work/$1"
  mkdir -p "$work/$1" && cp -R "$root/sample/C" "$work/$1/C"
}

# run KIND NAME [ARG ...]: KIND windows or linux, on the drive NAME/C from
# its C:\QAV; NAME.out, NAME.err, NAME.status.
run() {
  local kind=$1 name=$2
  shift 2
  local drive=$work/$name/C
  (
    cd "$drive/QAV" || exit 1
    if [ "$kind" = windows ]; then
      QAV_DRIVE_C=$(windows_path "$drive") QAV_DOS_PATH='C:\;C:\DOS' \
        wine "$exe" --unattended "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"
    else
      QAV_DRIVE_C=$drive QAV_DOS_PATH='C:\;C:\DOS' \
        "$linux" --unattended "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"
    fi
    echo $? >"$work/$name.status"
  )
}
status_is() { [ "$(cat "$work/$1.status")" = "$2" ] || fail "$1: status $(cat "$work/$1.status"), expected $2: $(cat "$work/$1.err")"; }
have_linux() { [ -n "$linux" ] && [ -x "$linux" ]; }

answers=(--placement bottom --start-at-boot yes)

# The installation.
new_drive real
run windows real "${answers[@]}"
status_is real 0
c=$work/real/C
[ -s "$work/real.out" ] && fail "real: standard output is not empty"
grep -q "^qav-install: installed: HOME.DIR written to .*must be restarted" "$work/real.err" ||
  fail "real: no outcome line: $(cat "$work/real.err")"
[ "$(wc -l <"$work/real.err")" = 1 ] || fail "real: standard error is not one line: $(cat "$work/real.err")"
if have_linux; then
  new_drive linux_real
  run linux linux_real "${answers[@]}"
  status_is linux_real 0
  diff -r "$work/linux_real/C" "$c" >"$work/real.diff" ||
    { fail "the Windows program's files differ from the Linux program's:"; cat "$work/real.diff"; }
else
  echo "no Linux program given: the files are checked against what it writes"
fi
sample_installed "$c"
left=$(find "$c" -type f \( -iname 'autoexec.qav' -o -iname '~QAV*' -o -iname null \) -print)
[ -z "$left" ] || fail "files left: $left"

# A question left open.
new_drive open
run windows open --start-at-boot yes
status_is open 2
grep -q "^qav-install: not installed: .*AUTOEXEC.BAT holds IF or GOTO lines, .*--placement is not given; nothing was written. Give --placement top or --placement bottom." \
  "$work/open.err" || fail "open: the line is $(cat "$work/open.err")"
diff -r "$root/sample/C" "$work/open/C" >/dev/null || fail "open: the drive changed"

# The dry run.
new_drive dry
run windows dry "${answers[@]}" --dry-run
status_is dry 0
grep -q "^qav-install: dry run, nothing was written: " "$work/dry.err" || fail "dry: the line is $(cat "$work/dry.err")"
diff -r "$root/sample/C" "$work/dry/C" >/dev/null || fail "dry: the drive changed"
if have_linux; then
  new_drive linux_dry
  run linux linux_dry "${answers[@]}" --dry-run
  cmp -s "$work/linux_dry.out" "$work/dry.out" ||
    { fail "dry: standard output differs from the Linux program's:"; diff <(cat -A "$work/linux_dry.out") <(cat -A "$work/dry.out"); }
fi
head -c 40 "$work/dry.out" | cmp -s - <(printf 'C:\\QAV\\HOME.DIR would hold:\nC:\r\ncd \\QAV\r\n' | head -c 40) ||
  fail "dry: standard output begins $(head -c 60 "$work/dry.out" | od -c | head -3)"
cp "$root/sample/C/AUTOEXEC.BAT" "$work/patched.bat"
patch --quiet "$work/patched.bat" <"$work/dry.out" >"$work/patch.log" 2>&1 ||
  fail "dry: patch(1) does not take the diff: $(cat "$work/patch.log")"
cmp -s "$work/patched.bat" "$c/AUTOEXEC.BAT" || fail "dry: the old file patched is not the real run's"

if [ "$failures" -ne 0 ]; then
  echo "wine_unattended: $failures check(s) failed"
  exit 1
fi
echo "wine_unattended: every check passed"
