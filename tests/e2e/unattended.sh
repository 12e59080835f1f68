#!/usr/bin/env bash
# Unattended runs of the built program under a real shell with no terminal
# (a new session, standard input /dev/null, standard output a file), on
# copies of the sample drive started in C:\QAV (QAV_DOS_PATH C:\;C:\DOS):
#  - the installation: status 0, nothing on standard output, the one outcome
#    line with the restart notice, QAV_RESTART run, the files as a run on the
#    keys writes them;
#  - a question left open (the sample's IF line asks for --placement): status
#    2, the line naming the option, the drive as it was;
#  - --dry-run: status 0, the drive as it was byte for byte, and its diff,
#    applied by patch(1) to the old AUTOEXEC.BAT, is the real run's file;
#  - the same into a floppy image, which the dry run leaves byte for byte;
#  - the options' own refusals and --help.
#
# Usage: unattended.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
# The shared helpers (fail, new_drive, crlf_file, e2e_clear_settings); this script needs no
# tmux, so it does not call e2e_init.
source "$(dirname "$0")/lib.bash"
# Under the watch every script of the suite runs under: a process of the run
# left after it ends fails the test.
E2E_NAME=unattended
[ -n "${E2E_RUN_MARK:-}" ] || e2e_watch "$@"
program=${1:-}
root=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
if [ -z "$program" ]; then
  echo "usage: unattended.sh INSTALL_PROGRAM [REPOSITORY_ROOT]" >&2
  exit 2
fi
[ -x "$program" ] || { echo "unattended: $program is not built; skipped"; exit 77; }
for tool in setsid patch; do
  command -v "$tool" >/dev/null 2>&1 || { echo "unattended: no $tool; skipped"; exit 77; }
done
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
work=$(mktemp -d "${TMPDIR:-/tmp}/qav-e2e-unattended.XXXXXX")
trap 'rm -rf "$work"' EXIT
E2E_FAILURES=0
# No QAV_ setting of the caller's reaches the runs.
e2e_clear_settings

# unattended NAME DRIVE_SETTING [ARG ...]: runs the program through /bin/sh
# in a session of its own (no controlling terminal) from C:\QAV, input
# /dev/null, output to NAME.out, standard error to NAME.err; its status into
# NAME.status.
unattended() {
  local name=$1 drive=$2
  shift 2
  (
    cd "$work" || exit 1
    QAV_DRIVE_C=$drive QAV_START='C:\QAV' QAV_DOS_PATH='C:\;C:\DOS' TERM=dumb \
      QAV_RESTART="echo restarted >>'$work/$name.restarts'" \
      setsid -w /bin/sh -c 'exec "$0" "$@" </dev/null' "$program" --unattended "$@" \
      >"$work/$name.out" 2>"$work/$name.err"
    echo $? >"$work/$name.status"
  )
}

# check_run NAME STATUS LINE: the status, the line alone on standard error.
check_run() {
  local status
  status=$(cat "$work/$1.status" 2>/dev/null)
  [ "$status" = "$2" ] || fail "$1: status $status, expected $2 ($(cat "$work/$1.err"))"
  [ "$(cat "$work/$1.err")" = "$3" ] ||
    { fail "$1: standard error is not the line alone"; echo "--- expected: $3"; cat "$work/$1.err"; }
}


name=$(basename "$program")
answers=(--placement bottom --start-at-boot yes)

# The installation.
new_drive real
c=$work/real/C
unattended real "$c" "${answers[@]}"
check_run real 0 "$name: installed: HOME.DIR written to $c/QAV/HOME.DIR, AUTOEXEC.OLD (the old AUTOEXEC.BAT) written to $c/AUTOEXEC.OLD and AUTOEXEC.BAT rewritten at $c/AUTOEXEC.BAT. The DOS machine must be restarted for the new AUTOEXEC.BAT to take effect."
[ -s "$work/real.out" ] && fail "real: standard output is not empty: $(cat "$work/real.out")"
[ "$(cat "$work/real.restarts" 2>/dev/null)" = restarted ] || fail "real: QAV_RESTART was not run once"
crlf_file "$c/QAV/HOME.DIR" 'C:' 'cd \QAV' || fail "HOME.DIR is $(od -c "$c/QAV/HOME.DIR" | head -3)"
crlf_file "$c/AUTOEXEC.BAT" '@ECHO OFF' 'PROMPT $P$G' 'PATH C:\DOS;C:\WINDOWS;C:\QAV' 'SET TEMP=C:\TEMP' \
  'IF EXIST C:\MOUSE\MOUSE.COM C:\MOUSE\MOUSE.COM' 'LH C:\DOS\DOSKEY.COM' '' 'SET QAVPATH=C:\QAV' '' 'RUNQAV' ||
  { fail "AUTOEXEC.BAT not as expected:"; cat -A "$c/AUTOEXEC.BAT"; }
cmp -s "$c/AUTOEXEC.OLD" "$root/sample/C/AUTOEXEC.BAT" || fail "AUTOEXEC.OLD is not the old AUTOEXEC.BAT"
left=$(find "$c" -type f \( -iname 'autoexec.qav' -o -iname '~QAV*' -o -iname null \) -print)
[ -z "$left" ] || fail "files left: $left"

# A question left open.
new_drive open
unattended open "$work/open/C" --start-at-boot yes
check_run open 2 "$name: not installed: $work/open/C/AUTOEXEC.BAT holds IF or GOTO lines, so the new lines' place must be chosen, and --placement is not given; nothing was written. Give --placement top or --placement bottom."
diff -r "$root/sample/C" "$work/open/C" >/dev/null || fail "open: the drive changed"

# The dry run, then its diff applied to the old file.
new_drive dry
unattended dry "$work/dry/C" "${answers[@]}" --dry-run
d=$work/dry/C
check_run dry 0 "$name: dry run, nothing was written: HOME.DIR would be written to $d/QAV/HOME.DIR, AUTOEXEC.OLD (the old AUTOEXEC.BAT) to $d/AUTOEXEC.OLD and AUTOEXEC.BAT rewritten at $d/AUTOEXEC.BAT."
diff -r "$root/sample/C" "$d" >/dev/null || fail "dry: the drive changed: $(diff -r "$root/sample/C" "$d")"
[ -e "$work/dry.restarts" ] && fail "dry: QAV_RESTART was run"
head -n 3 "$work/dry.out" >"$work/dry.home"
[ "$(cat "$work/dry.home"; echo .)" = $'C:\\QAV\\HOME.DIR would hold:\nC:\r\ncd \\QAV\r\n.' ] ||
  fail "dry: the HOME.DIR shown is $(od -c "$work/dry.home" | head -4)"
sed -n '4,5p' "$work/dry.out" | cmp -s - <(printf -- '--- C:\\AUTOEXEC.BAT\n+++ C:\\AUTOEXEC.BAT\n') ||
  fail "dry: the diff's heads are $(sed -n '4,5p' "$work/dry.out")"
cp "$root/sample/C/AUTOEXEC.BAT" "$work/patched.bat"
patch --quiet "$work/patched.bat" <"$work/dry.out" >"$work/patch.log" 2>&1 ||
  fail "dry: patch(1) does not take the diff: $(cat "$work/patch.log")"
cmp -s "$work/patched.bat" "$c/AUTOEXEC.BAT" ||
  { fail "dry: the old file patched is not the real run's:"; diff <(cat -A "$work/patched.bat") <(cat -A "$c/AUTOEXEC.BAT"); }

# Into a floppy image: the dry run leaves it byte for byte, the real run
# writes the directory run's files.
if command -v mkfs.fat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1; then
  image=$work/floppy.img
  mkfs.fat -C "$image" 1440 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i "$image" "$root"/sample/C/* ::/ ||
    fail "no image"
  cp "$image" "$work/floppy.before"
  unattended idry "$image" "${answers[@]}" --dry-run
  [ "$(cat "$work/idry.status")" = 0 ] || fail "image dry run: status $(cat "$work/idry.status"): $(cat "$work/idry.err")"
  cmp -s "$image" "$work/floppy.before" || fail "image dry run: the image changed"
  cmp -s "$work/idry.out" "$work/dry.out" || fail "image dry run: another preview than the directory's"
  unattended image "$image" "${answers[@]}"
  [ "$(cat "$work/image.status")" = 0 ] || fail "image run: status $(cat "$work/image.status"): $(cat "$work/image.err")"
  mkdir -p "$work/image.files" && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i "$image" '::/*' "$work/image.files/"
  diff -r "$c" "$work/image.files" >"$work/image.diff" ||
    { fail "image run: its files differ from the directory run's"; cat "$work/image.diff"; }
else
  echo "no mkfs.fat or mcopy: the image runs are left out"
fi

# The options' own refusals, before any setting or drive is looked at.
(cd "$work" && "$program" --home 'C:\QAV' </dev/null >"$work/alone.out" 2>"$work/alone.err"
  echo $? >"$work/alone.status")
check_run alone 2 "$name: --home answers a question of an unattended run; add --unattended"
unattended unknown "$work/real/C" --quiet
check_run unknown 2 "$name: '--quiet' is not an option of an unattended run; see --help"

"$program" --help >"$work/help" </dev/null || fail "--help: status $?"
for option in --unattended --home --boot --placement --start-at-boot --reinstall --dry-run \
  "RUNQAV.BAT is not run"; do
  grep -q -- "$option" "$work/help" || fail "--help does not mention $option"
done

if [ "$E2E_FAILURES" -ne 0 ]; then
  echo "unattended: $E2E_FAILURES check(s) failed"
  exit 1
fi
echo "unattended: every check passed"
