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
source "$(dirname "$0")/unattended_lib.bash"
E2E_NAME=wine_unattended
unattended_init "unattended.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]" "$@"
command -v patch >/dev/null 2>&1 || { echo "wine_unattended: no patch; skipped"; exit 77; }
linux=${3:-}
[ -n "$linux" ] && [ -x "$linux" ] && linux=$(cd "$(dirname "$linux")" && pwd)/$(basename "$linux")

# run KIND NAME [ARG ...]: KIND windows or linux, on the drive NAME/C.
run() {
  local kind=$1 name=$2
  shift 2
  if [ "$kind" = windows ]; then
    run_unattended "$name" "$work/$name/C" "$@"
  else
    RUN_PROGRAM=$linux run_unattended "$name" "$work/$name/C" "$@"
  fi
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

unattended_end
