#!/usr/bin/env bash
# The Windows release as a user gets it: the zip that CPack makes (the
# package target) holds one folder with the stripped qav-install.exe, the
# README, the manual as plain text and the licence where the repository has
# one; unpacked anywhere, the program there runs under wine.
#
# Usage: release_zip.sh QAV_INSTALL_EXE [REPOSITORY_ROOT [LINUX_PROGRAM]]
set -u
source "$(dirname "$0")/lib.bash"
wine_init wine_release_zip "$@"
build=$(cd "$(dirname "$WINE_EXE")/.." && pwd)
if [ ! -f "$build/CPackConfig.cmake" ] || ! command -v cpack >/dev/null 2>&1; then
  echo "wine_release_zip: no cpack or no CPackConfig.cmake in $build; skipped"
  exit 77
fi

version=$(sed -n 's/.*INSTALLER_TITLE = ".* \([0-9][0-9.]*\)".*/\1/p' "$E2E_ROOT/src/install/install.h")
folder=qav-install-$version-win64
# The package is made in the test's own directory, not the build's.
(cd "$build" && cpack -B "$E2E_WORK/package") >"$E2E_WORK/cpack.log" 2>&1 ||
  { fail "cpack failed:"; cat "$E2E_WORK/cpack.log"; }
zip=$E2E_WORK/package/$folder.zip
if [ -f "$zip" ]; then
  mkdir -p "$E2E_WORK/unpacked"
  (cd "$E2E_WORK/unpacked" && cmake -E tar xf "$zip") || fail "$zip does not unpack"
  got=$(cd "$E2E_WORK/unpacked" && find . -type f | sort | tr '\n' ' ')
  want="./$folder/README.txt ./$folder/qav-install.exe ./$folder/qav-install.txt "
  for licence in LICENSE LICENSE.txt LICENSE.md COPYING; do
    [ -f "$E2E_ROOT/$licence" ] && { want="./$folder/LICENSE.txt $want"; break; }
  done
  want=$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "the zip holds \"$got\", not \"$want\""
  exe=$E2E_WORK/unpacked/$folder/qav-install.exe
  if command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1; then
    x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug' && fail "qav-install.exe in the zip is not stripped"
  fi
  [ "$(stat -c %s "$exe")" -lt "$(stat -c %s "$WINE_EXE")" ] || fail "qav-install.exe in the zip is no smaller than the build's"
  cmp -s "$E2E_WORK/unpacked/$folder/README.txt" "$E2E_ROOT/README.md" || fail "README.txt is not the README"
  manual=$E2E_WORK/unpacked/$folder/qav-install.txt
  grep -q 'QAV_DRIVE_' "$manual" || fail "qav-install.txt holds no manual"
  ! grep -q $'[\b\e]' "$manual" || fail "qav-install.txt holds overstrikes or escape codes"
  said=$(cd "$E2E_WORK/unpacked/$folder" && wine ./qav-install.exe --version 2>/dev/null | tr -d '\r')
  [ "$said" = "QAV Menu System Installation Utility $version" ] ||
    fail "the unpacked program's --version said \"$said\""
else
  fail "cpack made no $folder.zip: $(ls "$E2E_WORK/package")"
fi

e2e_finish
