#!/usr/bin/env bash
# Takes a screenshot of the program's window for the AppStream metadata.
#
#   packaging/screenshot.sh [EXECUTABLE] [OUTPUT] [--addresses]
#
# EXECUTABLE defaults to build/app/udpfiletransfer and OUTPUT to
# docs/screenshot.png, both relative to the top of the source tree. Builds
# nothing: build the program first. Runs it on a private Xvfb display under
# openbox, so that the window has its title bar, and grabs the window with
# its frame. Installs Xvfb, openbox, xdotool, xprop and ImageMagick with
# apt-get if they are missing.
#
# With --addresses (needs root) the program runs in a network namespace of
# its own with the example addresses 192.168.1.20 and 10.0.0.5, and the
# screenshot shows the IP box's tooltip that lists them
# (docs/screenshot-addresses.png).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
executable=${1:-$top/build/app/udpfiletransfer}
output=${2:-$top/docs/screenshot.png}
show_addresses=false
[[ ${3:-} == --addresses ]] && show_addresses=true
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
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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

run_in=()
if $show_addresses; then
    namespace="shot$$"
    trap 'cleanup; ip netns del "$namespace" 2>/dev/null || true' EXIT
    ip netns add "$namespace"
    ip -n "$namespace" link add "eth$$" type veth peer name "peer$$"
    ip -n "$namespace" addr add 192.168.1.20/24 dev "eth$$"
    ip -n "$namespace" addr add 10.0.0.5/8 dev "eth$$"
    ip -n "$namespace" link set "eth$$" up
    ip -n "$namespace" link set lo up
    run_in=(ip netns exec "$namespace")
fi

"${run_in[@]}" "$executable" >"$workdir/program.log" 2>&1 &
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
if $show_addresses; then
    # The pointer rests on the IP box until its tooltip shows.
    xdotool mousemove --window "$window" 180 20
    sleep 2
fi

mkdir -p "$(dirname "$output")"
# -strip drops the chunks that change on every run (times), keeps the pixels.
if $show_addresses; then
    # The tooltip is a window of its own: the screen is cut to the framed window.
    info=$(xwininfo -id "$window")
    field() { awk -F: -v name="$1" '$1 ~ name { gsub(/ /, "", $2); print $2 }' <<<"$info"; }
    read -r left right top bottom < <(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    width=$(($(field '^ *Width') + left + right))
    height=$(($(field '^ *Height') + top + bottom))
    x=$(($(field 'Absolute upper-left X') - left))
    y=$(($(field 'Absolute upper-left Y') - top))
    import -window root -crop "${width}x$height+$x+$y" \
        +repage -strip "$output"
else
    import -window "$window" -frame -strip "$output"
fi
echo "wrote $output ($(identify -format '%wx%h' "$output"))"
