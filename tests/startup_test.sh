#!/bin/bash
# The real program under Xvfb with a small window manager:
#  - started normally, it shows its window, and closing the window ends it
#    with exit code 0;
#  - when its UDP socket cannot be created, it shows an "Application Error"
#    box and no window, and ends with exit code 1 once the box is confirmed.
#   startup_test.sh PROGRAM NO_UDP_SOCKET_PRELOAD
set -euo pipefail
program=$(realpath "$1")
preload=$(realpath "$2")
title='網際網路檔案傳送程式'
for tool in Xvfb openbox xdotool wmctrl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
# How long each step may take before the test gives up: generous, because a
# sanitizer build on a busy machine starts slowly. Nothing is timed here.
guard=60

fail() {
    echo "FAIL: $*"
    tail -n 20 "$work"/*.log 2>/dev/null || true
    exit 1
}
# Xvfb picks a free display itself and writes its number.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for ((end = SECONDS + guard; SECONDS < end; )); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
# Its output is kept: when it does not come up, fail shows why.
openbox >"$work/openbox.log" 2>&1 &
openbox=$!
pids+=("$openbox")
# The window manager is ready once it announces itself; closing a window
# through it before then does nothing. One that ended will not announce.
for ((end = SECONDS + guard; SECONDS < end; )); do
    wmctrl -m >/dev/null 2>&1 && break
    kill -0 "$openbox" 2>/dev/null || break
    sleep 0.1
done
wmctrl -m >/dev/null 2>&1 || fail "openbox did not start"

# Waits for a window with this exact title; prints its id.
find_window() {
    local name=$1 id end
    for ((end = SECONDS + guard; SECONDS < end; )); do
        id=$(xdotool search --name "^$name\$" 2>/dev/null | head -1) && [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}

# Waits for a process of this shell to end; sets exit_code.
wait_for_exit() {
    local pid=$1 end
    for ((end = SECONDS + guard; SECONDS < end; )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "the program did not end"
    exit_code=0
    wait "$pid" || exit_code=$?
}

# Port 6668 may be taken on this machine (another copy, another test); the
# window comes up all the same with a notice, which is confirmed here whenever
# it shows: it may come a while after the window, and while it shows, the
# window does not close.
"$program" 2>"$work/program.log" &
app=$!
find_window "$title" >/dev/null || fail "the window did not show"
# Asked again until the program has ended: a request made before the window
# manager has taken the window on is lost.
for ((end = SECONDS + guard; SECONDS < end; )); do
    kill -0 "$app" 2>/dev/null || break
    if notice=$(xdotool search --onlyvisible --name "^$(basename "$program")\$" 2>/dev/null | head -1) &&
        [ -n "$notice" ]; then
        xdotool windowactivate --sync "$notice" key Return 2>/dev/null || true
    else
        wmctrl -c "$title" 2>/dev/null || true
    fi
    sleep 0.2
done
wait_for_exit "$app"
[ "$exit_code" = 0 ] || fail "exit code $exit_code after closing the window"
echo "ok: normal start and close, exit code 0"

# Without a UDP socket: an error box instead of the window.
ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 LD_PRELOAD="$preload" "$program" 2>"$work/program.log" &
app=$!
box=$(find_window "Application Error") || fail "no Application Error box"
if xdotool search --name "^$title\$" >/dev/null 2>&1; then fail "the main window showed"; fi
xdotool windowactivate --sync "$box" key Return 2>/dev/null
wait_for_exit "$app"
[ "$exit_code" = 1 ] || fail "exit code $exit_code after the start-up error"
echo "ok: start-up error box, no window, exit code 1"
