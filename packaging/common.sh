# Sourced by the packaging scripts: a scratch folder $workdir and the list
# `started` of processes to stop; both are cleaned up however the script ends.
# start_xvfb starts an X server for them.
workdir=$(mktemp -d)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${started[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts Xvfb on a display it picks itself and sets xvfb_display (":N"), or
# returns 1 with Xvfb's output on stderr when it did not start. Not to be
# called in a subshell: the server must stay in `started`.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$workdir/display" 2>"$workdir/xvfb.log" &
    started+=($!)
    for _ in $(seq 100); do
        [[ -s $workdir/display ]] && break
        sleep 0.1
    done
    if [[ ! -s $workdir/display ]]; then
        cat "$workdir/xvfb.log" >&2
        return 1
    fi
    xvfb_display=":$(<"$workdir/display")"
    # The server takes clients once it answers one; a program started before
    # that would find no display.
    for _ in $(seq 100); do
        DISPLAY=$xvfb_display xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "Xvfb on $xvfb_display does not answer" >&2
    return 1
}
