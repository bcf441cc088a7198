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

display=:$((100 + $$ % 400))
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
xdotool getmouselocation >/dev/null 2>&1 || { echo "FAIL: Xvfb did not start on $display"; exit 1; }
openbox >/dev/null 2>&1 &
pids+=($!)
# The window manager is ready once it announces itself; closing a window
# through it before then does nothing.
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
wmctrl -m >/dev/null 2>&1 || { echo "FAIL: openbox did not start"; exit 1; }

# Waits for a window with this exact title; prints its id.
find_window() {
    local name=$1 id
    for _ in $(seq 100); do
        id=$(xdotool search --name "^$name\$" 2>/dev/null | head -1) && [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}

# Waits for a process of this shell to end (at most 10 s); sets exit_code.
wait_for_exit() {
    local pid=$1
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { echo "FAIL: the program did not end"; exit 1; }
    exit_code=0
    wait "$pid" || exit_code=$?
}

# Port 6668 may be taken on this machine; the window comes up all the same
# (with a notice), and the notice is confirmed here if it shows.
"$program" &
app=$!
find_window "$title" >/dev/null || { echo "FAIL: the window did not show"; exit 1; }
sleep 0.5
if notice=$(xdotool search --onlyvisible --name "^$(basename "$program")\$" 2>/dev/null | head -1) && [ -n "$notice" ]; then
    xdotool windowactivate --sync "$notice" key Return 2>/dev/null
fi
# Asked again until the program has ended: a request made before the window
# manager has taken the window on is lost.
for _ in $(seq 50); do
    kill -0 "$app" 2>/dev/null || break
    wmctrl -c "$title" 2>/dev/null || true
    sleep 0.2
done
wait_for_exit "$app"
[ "$exit_code" = 0 ] || { echo "FAIL: exit code $exit_code after closing the window"; exit 1; }
echo "ok: normal start and close, exit code 0"

# Without a UDP socket: an error box instead of the window.
ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 LD_PRELOAD="$preload" "$program" &
app=$!
box=$(find_window "Application Error") || { echo "FAIL: no Application Error box"; exit 1; }
if xdotool search --name "^$title\$" >/dev/null 2>&1; then echo "FAIL: the main window showed"; exit 1; fi
xdotool windowactivate --sync "$box" key Return 2>/dev/null
wait_for_exit "$app"
[ "$exit_code" = 1 ] || { echo "FAIL: exit code $exit_code after the start-up error"; exit 1; }
echo "ok: start-up error box, no window, exit code 1"
