#!/usr/bin/env bash
# The wine prefix of the Windows build's tests (WINEPREFIX, under the build
# directory; never the user's ~/.wine), for the fixture that brackets them:
#
#   wine_prefix.bash make PREFIX   # before any test: made, or brought up to
#                                  # date, by wineboot, while nothing else runs
#   wine_prefix.bash end PREFIX    # after the last: waits for every wine
#                                  # process of the prefix to end
#
# wine makes a missing prefix at its first start; several tests starting at
# once in a prefix that does not exist yet race over it ("chdir to
# /tmp/wine-.../server-...: No such file or directory").
set -euo pipefail
mode=${1:-} prefix=${2:-}
if [ -z "$prefix" ] || { [ "$mode" != make ] && [ "$mode" != end ]; }; then
  echo "usage: wine_prefix.bash make|end PREFIX" >&2
  exit 2
fi
export WINEPREFIX=$prefix WINEDEBUG=-all
case $mode in
  make)
    mkdir -p "$(dirname "$prefix")"
    wineboot -i
    # The registry is on disk once the wine server has ended.
    wineserver -w
    [ -f "$prefix/system.reg" ] || { echo "wineboot made no prefix in $prefix" >&2; exit 1; }
    ;;
  end)
    [ -d "$prefix" ] || exit 0
    # The wine server ends a few seconds after the last program of the
    # prefix; one still running after a minute is a test's leftover.
    if ! timeout 60 wineserver -w; then
      echo "wine programs of the tests were still running in $prefix a minute after the last test; ended" >&2
      wineserver -k || true
      exit 1
    fi
    ;;
esac
