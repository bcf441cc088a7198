#!/usr/bin/env bash
# Takes a screenshot of the program's window for the AppStream metadata.
#
#   packaging/screenshot.sh [EXECUTABLE] [OUTPUT]
#
# EXECUTABLE defaults to build/app/udpfiletransfer and OUTPUT to
# docs/screenshot.png, both relative to the top of the source tree. Builds
# nothing: build the program first. Runs it on a private Xvfb display under
# openbox, so that the window has its title bar, and grabs the window with
# its frame. Installs Xvfb, openbox, xdotool, xprop and ImageMagick with
# apt-get if they are missing.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
executable=${1:-$top/build/app/udpfiletransfer}
output=${2:-$top/docs/screenshot.png}
title='網際網路檔案傳送程式'

if [[ ! -x $executable ]]; then
    echo "screenshot.sh: no executable at $executable; build it first" >&2
    exit 1
fi

# command -> Debian package that provides it
declare -A needed=([Xvfb]=xvfb [openbox]=openbox [xdotool]=xdotool [xprop]=x11-utils [import]=imagemagick)
missing=()
for command in "${!needed[@]}"; do
    command -v "$command" >/dev/null || missing+=("${needed[$command]}")
done
if ((${#missing[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if ! start_xvfb; then
    echo "screenshot.sh: Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=$xvfb_display
# Keep the program's settings and the window manager's away from the user's.
export HOME=$workdir XDG_CONFIG_HOME=$workdir/config XDG_RUNTIME_DIR=$workdir/runtime
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

openbox >"$workdir/openbox.log" 2>&1 &
started+=($!)
# Wait for openbox to own the screen, so that it frames the window.
for _ in $(seq 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
done

"$executable" >"$workdir/program.log" 2>&1 &
program=$!
started+=("$program")

window=
for _ in $(seq 150); do
    window=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1) || true
    [[ -n $window ]] && break
    if ! kill -0 "$program" 2>/dev/null; then
        echo "screenshot.sh: the program exited:" >&2
        cat "$workdir/program.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [[ -z $window ]]; then
    echo "screenshot.sh: no window titled $title appeared" >&2
    cat "$workdir/program.log" >&2
    exit 1
fi
# Let the window paint and the window manager decorate it.
sleep 1

mkdir -p "$(dirname "$output")"
# -strip drops the chunks that change on every run (times), keeps the pixels.
import -window "$window" -frame -strip "$output"
echo "wrote $output ($(identify -format '%wx%h' "$output"))"
