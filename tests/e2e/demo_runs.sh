#!/usr/bin/env bash
# scripts/demo, as a new user runs it, with the program built here
# (DEMO_INSTALLER):
#  - --image on files that hold no FAT file system (random bytes, a file too
#    short for a disk): the installer's own line and its status 2, nothing
#    after it;
#  - a first installation and a reinstallation on a directory drive and on
#    an image, each declining the AUTOEXEC.BAT change: the first run lists
#    QAV/HOME.DIR alone, as new; on the directory drive the second, which
#    replaces it with the same bytes, lists it as "rewritten, same bytes",
#    on the image (whose drive does not write a file that holds the bytes
#    already) it lists nothing.
# The image runs are skipped without mkfs.fat and mtools.
#
# Usage: demo_runs.sh INSTALL_PROGRAM [REPOSITORY_ROOT]
set -u
source "$(dirname "$0")/lib.bash"
e2e_init demo_runs "$@"

demo=$E2E_ROOT/scripts/demo

# Files that are no FAT image: refused before the terminal is needed.
head -c 5000 /dev/urandom >"$E2E_WORK/random.img"
echo "not a disk" >"$E2E_WORK/short.img"
for image in random short; do
  status=0
  said=$(DEMO_INSTALLER=$E2E_PROGRAM "$demo" --image "$E2E_WORK/$image.img" </dev/null 2>&1) || status=$?
  [ "$status" = 2 ] || fail "--image $image.img: status $status, not 2"
  grep -qF "$(basename "$E2E_PROGRAM"): QAV_DRIVE_C=$E2E_WORK/$image.img is no FAT disk image that can be used" \
    <<<"$said" || fail "--image $image.img: the installer's line is not said"
  if grep -qE "Written by this run|wrote nothing|To look inside" <<<"$said"; then
    fail "--image $image.img: something follows the installer's line"
  fi
  [ "$status" = 2 ] && grep -qF "is no FAT disk image" <<<"$said" || { echo "--- said:"; echo "$said"; }
done

# demo_session RUN ARG...: scripts/demo with ARG... in a new 80 x 25 session;
# its status is shown as "demo-status=N" after its output.
demo_session() {
  local name=$1 command
  shift
  command=$(printf '%q ' env "DEMO_INSTALLER=$E2E_PROGRAM" TERM=tmux-256color "$demo" "$@")
  tmux_ kill-session -t "$name" >/dev/null 2>&1
  tmux_ new-session -d -s "$name" -x 80 -y 25 "$command; echo demo-status=\$?; exec sleep 600"
}

# decline_run RUN REINSTALL: through the prompts (after Yes to the reinstall
# box when REINSTALL is yes) to No at the AUTOEXEC.BAT question, then any
# key until the demo's own lines come.
decline_run() {
  local name=$1 reinstall=$2 first="Enter Drive Letter > C" i
  [ "$reinstall" = yes ] && first="Reinstall the QAV Menu System - Continue?"
  # The demo's look at an image before the run takes a few mtools runs a file.
  if ! wait_for_text "$name" "$first" 60; then
    fail "$name: \"$first\" not shown"
    show_screen "$name"
    return 1
  fi
  if [ "$reinstall" = yes ]; then
    keys "$name" y
    expect "$name" "Enter Drive Letter > C" "drive prompt" || return 1
  fi
  keys "$name" Enter
  expect "$name" "...And now QAV needs the full pathname" "path prompt" || return 1
  keys "$name" Enter
  expect "$name" "(N)o, Quit Now" "AUTOEXEC.BAT question" || return 1
  keys "$name" n
  for ((i = 0; i < 1500; i++)); do
    screen "$name" | grep -q "demo-status=" && return 0
    screen "$name" | grep -qE "Press Any Key|ontinue" && keys "$name" Space
    sleep 0.04
  done
  fail "$name: the demo did not end"
  show_screen "$name"
  return 1
}

# check_listing RUN STATUS NOTE: the demo ended with STATUS, and its list of
# what the run wrote is QAV/HOME.DIR alone, with that note; for NOTE
# "nothing", that the run wrote nothing.
check_listing() {
  local name=$1 status=$2 note=$3 picture listed expected
  picture=$(screen "$name")
  grep -qx "demo-status=$status" <<<"$picture" || fail "$name: not ended with status $status"
  if [ "$note" = nothing ]; then
    listed=$(grep -x "This run wrote nothing there." <<<"$picture")
    expected="This run wrote nothing there."
  else
    listed=$(sed -n '/^Written by this run:/,/^To /p' <<<"$picture" | grep '^    ' | sed 's/^ *//')
    expected="QAV/HOME.DIR ($note)"
  fi
  if [ "$listed" != "$expected" ]; then
    fail "$name: the run's files are listed as \"$listed\", not \"$expected\""
    show_screen "$name"
  fi
}

mkdir -p "$E2E_WORK/dir"
cp -R "$E2E_ROOT/sample/C/." "$E2E_WORK/dir/"
demo_session dir-first "$E2E_WORK/dir"
decline_run dir-first no && check_listing dir-first 3 new
demo_session dir-again "$E2E_WORK/dir"
decline_run dir-again yes && check_listing dir-again 3 "rewritten, same bytes"

if command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && command -v mshowfat >/dev/null; then
  demo_session image-first --image "$E2E_WORK/C.img"
  decline_run image-first no && check_listing image-first 3 new
  demo_session image-again --image "$E2E_WORK/C.img"
  decline_run image-again yes && check_listing image-again 3 nothing
else
  echo "demo_runs: no mkfs.fat or mtools; the image runs skipped"
fi

e2e_finish
