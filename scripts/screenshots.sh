#!/usr/bin/env bash
# Takes screenshots of K7Tool's windows under xvfb-run on a hermetic data folder and prints
# the folder of PNGs (the first argument, or a new temporary folder).
#
#   scripts/screenshots.sh [out-folder]
#
# K7_SHOT_LANGUAGE=<language name> (e.g. Deutsch, Polski) takes them in that language (the
# module must lie beside the program); K7_SHOTS_ONLY="<name> <name>" takes only those.
# K7_SHOT_TEXTS=<folder> also writes the texts each shot shows to <folder>/<name>.txt, and
# K7_SHOT_PSEUDO=1 marks every text of the string table (tests/ui/check_pseudo_texts.py uses both).
#
# Each line of SHOTS below is "<file name> <what>"; <what> is read by the GUI's screenshot
# hook (src/views/MainFrameScreenshots.h): "main", "menu:<menu object name>", "cmd:<command
# id>" (runs the command and takes the window it opens), "statuslists", "readonly", "log", "part:<kind>"
# (the part editor with the editor on a cell), "window:<name>" (a window its library
# registered with RegisterScreenshotWindow, see src/core/K7ScreenshotWindows.h). Add a line for
# every window you build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bdir="${K7_BUILD_DIR:-build}"
case "$bdir" in /*) ;; *) bdir="$root/$bdir" ;; esac
prog="$bdir/src/app/K7Tool"
[ -x "$prog" ] || { echo "build K7Tool first (scripts/build.sh)" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed (scripts/install-deps.sh)" >&2; exit 1; }

SHOTS='
main-window        main
menu-file          menu:menuFile
menu-edit          menu:menuEdit
menu-configuration menu:menuConfiguration
menu-view          menu:menuView
menu-help          menu:menuHelp
about-box          cmd:57664
security-command   cmd:34009
status-lists       statuslists
read-only-sign     readonly
ferlo-file-info    cmd:34892
part-kind0         part:0
part-kind1         part:1
part-kind2         part:2
part-kind3         part:3
part-kind4         part:4
part-kind5         part:5
part-kind6         part:6
part-kind7         part:7
part-kind8         part:8
part-kind9         part:9
part-device-data   part:248
part-material      part:249
activity-log       log
wait-standby       window:standby
wait-keylock       window:keylock
password           window:password
preset-name        window:preset
identical-name     window:identical
print-wait         window:printwait
splash             window:splash
logon-dialog       window:logon
rights-editor      window:rights
rights-readonly    window:rights-readonly
tree-port          window:tree-port
tree-folder        window:tree-folder
tree-menu          window:tree-menu
port-menu          window:port-menu
tree-watch         window:tree-watch
watch-seam         window:watch-seam
tree-alarms        window:tree-alarms
tree-reading       window:tree-reading
restore-refused    window:restore-refused
net-config         window:netcfg
host-menu          window:host-menu
connect-dialog     cmd:34000
backup-dialog      cmd:34019
log-browser        window:logbrowser
log-list           window:loglist
log-options        window:logoptions
log-job-options    window:logjob
plc-options        window:plcoptions
log-options-live   cmd:34895
server-log-window  window:serverlog
tray-menu          window:traymenu
measure-steps      window:measure-steps
measure-polyline   window:measure-polyline
measure-spline     window:measure-spline
measure-child      window:measure-child
update-checking    window:update-checking
update-offer       window:update-offer
update-current     window:update-current
update-failed      window:update-failed
update-downloading window:update-downloading
update-checksum    window:update-checksum
news-window        window:news
'

out="${1:-$(mktemp -d /tmp/k7shots.XXXXXX)}"
mkdir -p "$out"
work="$(mktemp -d /tmp/k7shots-env.XXXXXX)"
export K7TOOL_DATA="$work/data" K7TOOL_RUNTIME="$work/run"
# The part editor's shots show the test fixtures of the part model.
export K7TOOL_SHOT_PART_DIR="$root/tests/partdata/data"
mkdir -p "$K7TOOL_DATA" "$K7TOOL_RUNTIME"
if [ -n "${K7_SHOT_LANGUAGE:-}" ]; then
  printf '[MAIN_WINDOW]\nlanguage=%s\n' "$K7_SHOT_LANGUAGE" >"$K7TOOL_DATA/$(id -un).INI"
fi
unset DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM
if [ -n "${K7_SHOT_PSEUDO:-}" ]; then export K7TOOL_PSEUDO_TEXTS=1; fi
[ -z "${K7_SHOT_TEXTS:-}" ] || mkdir -p "$K7_SHOT_TEXTS"
# The device tree's shots show a controller: the simulator on one end of a pty pair whose
# other end is COM5 of the server.
sim_pids=()
if command -v socat >/dev/null && [ -x "$bdir/tools/k7sim/k7sim" ]; then
  socat pty,raw,echo=0,link="$work/sim-a" pty,raw,echo=0,link="$work/com5" 2>/dev/null &
  sim_pids+=($!)
  for _ in $(seq 50); do [ -e "$work/sim-a" ] && [ -e "$work/com5" ] && break; sleep 0.1; done
  "$bdir/tools/k7sim/k7sim" --kind 5 --quiet "$work/sim-a" >/dev/null 2>&1 &
  sim_pids+=($!)
  printf '[ComPorts]\nCOM5=%s\nAdapterPorts=COM5\n' "$work/com5" >"$K7TOOL_DATA/SYSTEM.ini"
fi
# The GUI starts a server when none runs; one server serves every shot and is stopped at the end.
"$prog" /START >/dev/null 2>&1 || true
cleanup() {
  "$prog" /STOP >/dev/null 2>&1 || true
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
while read -r name what; do
  [ -n "${name:-}" ] || continue
  if [ -n "${K7_SHOTS_ONLY:-}" ] && [[ " $K7_SHOTS_ONLY " != *" $name "* ]]; then continue; fi
  texts=""
  [ -z "${K7_SHOT_TEXTS:-}" ] || texts="$K7_SHOT_TEXTS/$name.txt"
  if ! K7TOOL_SHOT="$what" K7TOOL_SHOT_FILE="$out/$name.png" K7TOOL_SHOT_TEXTS="$texts" \
      xvfb-run -a -s "-screen 0 1280x900x24" "$prog" >"$work/$name.log" 2>&1 \
      || [ ! -s "$out/$name.png" ]; then
    echo "screenshot $name ($what) failed:" >&2
    cat "$work/$name.log" >&2
    failed=1
  fi
done <<<"$SHOTS"
echo "$out"
exit $failed
