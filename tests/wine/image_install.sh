#!/usr/bin/env bash
# A whole first installation by keys of the Windows program under wine into
# a floppy image (FAT12) holding the sample drive, through mtools programs
# found on PATH: Debian's mcopy, mren, ... behind winelib stand-ins for
# mtools for Windows (tests/wine/mtools_relay.c, built here with winegcc).
# The image's files afterwards are the Linux build's, given the same image
# and keys, byte for byte (that build's program is the third argument;
# without it, the contents it is known to write), and no temporary is left.
# A second run on an image the first is using is refused before its screen
# opens, with the line that says why and status 2.
#
# Usage: image_install.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]
set -u
source "$(dirname "$0")/lib.bash"
for tool in winegcc mkfs.fat mcopy; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "wine_image_install: no $tool (wine64-tools, dosfstools, mtools); skipped"
    exit 77
  fi
done
wine_init wine_image_install "$@"

# The mtools runs' own directories that are there already (a killed run of
# another test can leave one in the wine prefix): only new ones are this
# run's.
mtools_dirs() { find "${TMPDIR:-/tmp}" "$WINEPREFIX/drive_c/users" -maxdepth 6 -name 'qav-mtools-*' 2>/dev/null | sort; }
mtools_dirs_before=$(mtools_dirs)

relay=$E2E_WORK/mtools
mkdir -p "$relay"
winegcc -m64 -o "$relay/relay.exe" "$E2E_ROOT/tests/wine/mtools_relay.c" >"$E2E_WORK/winegcc.log" 2>&1 ||
  { fail "the mtools stand-in does not build: $(cat "$E2E_WORK/winegcc.log")"; e2e_finish; }
for tool in mcopy mren mdel mmd mattrib mrd; do cp "$relay/relay.exe.so" "$relay/$tool.exe"; done
windows_path() { echo "Z:${1//\//\\}"; }

# A floppy image holding the sample drive.
make_image() {
  rm -f "$1"
  mkfs.fat -C "$1" 1440 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i "$1" "$E2E_ROOT"/sample/C/* ::/
}
# The image's files, taken out into a directory.
image_files() {
  rm -rf "$2"
  mkdir -p "$2" && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i "$1" '::/*' "$2/"
}

run=windows
image=$E2E_WORK/$run.img
make_image "$image" || { fail "no image"; e2e_finish; }
start_wine_run "$run" 80 25 QAV_DRIVE_C="$(windows_path "$image")" 'QAV_START=C:\QAV' \
  "WINEPATH=$(windows_path "$relay")"
wait_for_text "$run" "Enter Drive Letter > C" 60 || { fail "no first screen"; show_screen "$run"; e2e_finish; }
install_by_keys "$run"
image_files "$image" "$E2E_WORK/$run.files" || fail "the image's files cannot be read back"
c=$E2E_WORK/$run.files

if [ -n "$WINE_LINUX_PROGRAM" ] && [ -x "$WINE_LINUX_PROGRAM" ]; then
  linux=linux
  make_image "$E2E_WORK/$linux.img" || fail "no image for the Linux run"
  windows_program=$E2E_PROGRAM
  E2E_PROGRAM=$(cd "$(dirname "$WINE_LINUX_PROGRAM")" && pwd)/$(basename "$WINE_LINUX_PROGRAM")
  start_run "$linux" 80 25 QAV_DRIVE_C="$E2E_WORK/$linux.img" 'QAV_START=C:\QAV'
  install_by_keys "$linux"
  E2E_PROGRAM=$windows_program
  image_files "$E2E_WORK/$linux.img" "$E2E_WORK/$linux.files"
  diff -r "$E2E_WORK/$linux.files" "$c" >"$E2E_WORK/diff" ||
    { fail "the Windows program's image files differ from the Linux program's:"; cat "$E2E_WORK/diff"; }
else
  echo "no Linux program given: the files are checked against what it writes"
fi
sample_installed "$c"
cmp -s "$c/AUTOEXEC.OLD" "$E2E_ROOT/sample/C/AUTOEXEC.BAT" || fail "AUTOEXEC.OLD is not the old AUTOEXEC.BAT"
left=$(find "$c" -type f \( -iname 'autoexec.qav' -o -iname '~QAV*' \) -print)
[ -z "$left" ] || fail "temporary files left: $left"
left=$(comm -13 <(echo "$mtools_dirs_before") <(mtools_dirs) | sed '/^$/d')
[ -z "$left" ] || fail "the mtools runs' files left: $left"

# A second run on the image while the first has it.
busy=busy
make_image "$E2E_WORK/$busy.img"
start_wine_run "$busy" 80 25 QAV_DRIVE_C="$(windows_path "$E2E_WORK/$busy.img")" 'QAV_START=C:\QAV' \
  "WINEPATH=$(windows_path "$relay")"
if wait_for_text "$busy" "Enter Drive Letter > C" 60; then
  QAV_DRIVE_C="$(windows_path "$E2E_WORK/$busy.img")" QAV_START='C:\QAV' WINEPATH="$(windows_path "$relay")" \
    wine "$WINE_EXE" >/dev/null 2>"$E2E_WORK/second.err" </dev/null
  status=$?
  [ "$status" = 2 ] || fail "a second run on a busy image: status $status, expected 2"
  grep -q "is no FAT disk image that can be used: it is open for writing in another program" \
    "$E2E_WORK/second.err" || fail "a second run on a busy image: $(cat "$E2E_WORK/second.err")"
else
  fail "no first screen on the busy image"
fi

e2e_finish
