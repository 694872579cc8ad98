#!/usr/bin/env bash
# Smoke run of the real window under Xvfb: start vantrel, find its window, check the title and
# the size hints, take a screenshot once the page has drawn, and quit through the quit path
# (SIGTERM runs the tray's "Quit Vantrel"); the process must end with status 0. Meanwhile a
# second start must end at once with status 0, and the vantrel command reach the first one.
#     tests/e2e/window_smoke.sh path/to/vantrel output-folder
set -euo pipefail
exe=$(realpath "$1")
out=$(mkdir -p "$2" && realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "$out/run.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL $*"; echo "0 passed, 1 failed"; exit 1; }

# Waits of at most SECONDS (sized for a busy two-core machine) for an outside process that
# announces nothing: the condition is looked at again every 0.2 s.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

exec 3> "$work/display"
# -noreset: by default the server resets when its last client leaves, and a program opening the
# display meanwhile (Vantrel, while xwininfo polls for its window) is refused ("cannot open the
# display"), about one start in forty.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 60 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"

export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$exe" > "$work/vantrel.log" 2>&1 &
app=$!
pids+=($app)

find_window() {
  xwininfo -root -tree 2>/dev/null | awk '/"Vantrel": \("vantrel" "Vantrel"\)/ && /1200x780/ {print $1; exit}' > "$work/window"
  test -s "$work/window"
}
wait_for 120 find_window || { cat "$work/vantrel.log"; fail "no Vantrel window"; }
win=$(cat "$work/window")

name=$(xprop -id "$win" WM_NAME)
[[ "$name" == 'WM_NAME(STRING) = "Vantrel"' ]] || fail "title: $name"
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
grep -q 'program specified minimum size: 360 by 460' <<< "$hints" || fail "size hints: $hints"

drawn() {
  xwd -silent -id "$win" > "$work/window.xwd" 2>/dev/null &&
    python3 "$here/xwd2png.py" "$work/window.xwd" "$out/window.png" --min-colors 8
}
wait_for 120 drawn || fail "the page was not drawn"

# A second start asks the first to show its window and ends; the command's words reach it.
second=0
timeout 60 "$exe" > "$work/second.log" 2>&1 || second=$?
[[ $second -eq 0 ]] || { cat "$work/second.log"; fail "a second start ended with status $second"; }
kill -0 "$app" || fail "the first Vantrel ended"
command=0
timeout 60 "$exe" --info > "$work/command.out" 2> "$work/command.err" || command=$?
[[ $command -eq 1 && "$(cat "$work/command.err")" == "Vantrel isn't connected to a radio" ]] ||
  fail "vantrel --info: status $command, $(cat "$work/command.err")"

kill -TERM "$app"
status=0
wait "$app" || status=$?
[[ $status -eq 0 ]] || { cat "$work/vantrel.log"; fail "exit status $status"; }
echo "ok   window \"Vantrel\" 1200x780, minimum 360x460, screenshot $out/window.png, exit status 0"
echo "ok   a second start ended with status 0; vantrel --info reached the first one"
echo "1 passed, 0 failed"
