#!/bin/bash
# Measures the real program under floods from another host and with odd
# files, for the table of a closing note: threads, resident memory, dialogs
# and boxes shown, and the outcome of each case. Runs the program in one
# network namespace under Xvfb, the other side (a flooder, a peer that
# acknowledges everything, a silent name server) in another.
#   bench/flood_measure.sh PROGRAM [CASE...]
# Cases: lookup offers errors fifo device proc stall (all by default).
# Needs root, iproute2, Xvfb, openbox, xdotool, wmctrl and python3.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "$1")
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(lookup offers errors fifo device proc stall)
title='網際網路檔案傳送程式'
box_caption=$(basename "$program")
# shellcheck source=../tests/netns.sh
source "$here/../tests/netns.sh"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    netns_down
    rm -rf "$work" "/etc/netns/$NETNS_A"
}
trap cleanup EXIT
netns_up
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
openbox >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done

# The other host: floods, probes, acknowledges, or sends a file partly.
cat >"$work/peer.py" <<'PY'
import socket, sys, time
mode, target = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if mode == "flood":  # flood KIND COUNT INTERVAL_MS
    kind, count, interval = sys.argv[3], int(sys.argv[4]), float(sys.argv[5]) / 1000
    payload = {"probe": b"OK", "offer": b"OP         5x.bin"}[kind]
    start = time.monotonic()
    for i in range(count):
        s.sendto(payload, (target, 6668))
        delay = start + (i + 1) * interval - time.monotonic()
        if delay > 0: time.sleep(delay)
elif mode == "probe":  # answered within 2 s at our port 6668?
    s.bind(("0.0.0.0", 6668)); s.settimeout(0.2)
    while True:
        try: s.recvfrom(4096)
        except socket.timeout: break
    s.sendto(b"OK", (target, 6668)); end = time.monotonic() + 2; s.settimeout(0.1)
    while time.monotonic() < end:
        try:
            if s.recvfrom(4096)[0] == b"AK": print("yes"); sys.exit(0)
        except socket.timeout: pass
    print("no")
elif mode == "acker":  # acknowledges everything for SECONDS, prints DA bytes and whether CL came
    s.bind(("0.0.0.0", 6668)); s.settimeout(0.2); end = time.monotonic() + float(sys.argv[3]); data = 0; closed = False
    while time.monotonic() < end:
        try: d, a = s.recvfrom(4096)
        except socket.timeout: continue
        if d[:2] == b"DA": data += len(d) - 2
        if d[:2] == b"CL": closed = True
        if d[:2] in (b"OK", b"OP", b"DA", b"CL"): s.sendto(b"AK", (target, 6668))
    print(data, "closed" if closed else "open")
elif mode == "partial":  # offers 10240 bytes, sends 2 blocks, then goes quiet
    s.bind(("0.0.0.0", 6668)); s.settimeout(60)
    for d in (b"OK", b"OP     10240part.bin", b"DA" + b"x" * 1024, b"DA" + b"y" * 1024):
        s.sendto(d, (target, 6668)); s.recvfrom(4096)
    print("sent 2 blocks")
elif mode == "block":  # the next block, from the peer's own port
    s.bind(("0.0.0.0", 6668))
    s.sendto(b"DA" + b"z" * 1024, (target, 6668))
elif mode == "silent-dns":
    s.bind(("127.0.0.53", 53))
    while True: s.recvfrom(4096)
PY
in_a() { ip netns exec "$NETNS_A" "$@"; }
in_b() { ip netns exec "$NETNS_B" "$@"; }

find_window() {
    local id
    for _ in $(seq 100); do
        id=$(xdotool search --name "^$1" 2>/dev/null | head -1) && [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
count_windows() { xdotool search --onlyvisible --name "^$1" 2>/dev/null | wc -l; }

start_program() {
    (cd "$work" && exec ip netns exec "$NETNS_A" env DISPLAY="$DISPLAY" "$program") >"$work/program.log" 2>&1 &
    app=$!
    win=$(find_window "$title") || { echo "no window"; return 1; }
    sleep 0.5
    : >"$work/samples"
    (while kill -0 "$app" 2>/dev/null; do
        echo "$(ls /proc/$app/task 2>/dev/null | wc -l) $(awk '/VmRSS/ {print $2}' /proc/$app/status 2>/dev/null)" >>"$work/samples"
        sleep 0.1
    done) &
    sampler=$!
    idle_rss=$(awk '/VmRSS/ {print $2}' /proc/$app/status)
    idle_threads=$(ls /proc/$app/task | wc -l)
}
set_ip() {
    xdotool windowactivate --sync "$win" 2>/dev/null
    xdotool key --clearmodifiers Tab ctrl+a && xdotool type --delay 5 "$1" && xdotool key shift+Tab
    sleep 0.3
}
click_send() { xdotool windowactivate --sync "$win" 2>/dev/null; xdotool key space; }
choose_in_dialog() {
    local id
    id=$(find_window "$1") || { echo "no dialog $1"; return 1; }
    xdotool windowactivate --sync "$id" 2>/dev/null
    xdotool type --delay 5 "$2" && xdotool key Return
}
# The most threads and resident memory seen, over idle, and whether it lives.
report() {
    local case=$1 outcome=$2 max_threads max_rss
    max_threads=$(awk '$1 > m {m = $1} END {print m + 0}' "$work/samples")
    max_rss=$(awk '$2 > m {m = $2} END {print m + 0}' "$work/samples")
    printf '%-8s threads %s->%s  rss %d->%d MiB  dialogs %s  boxes %s  %s\n' "$case" "$idle_threads" "$max_threads" \
        $((idle_rss / 1024)) $((max_rss / 1024)) "$dialogs" "$boxes" "$outcome"
}
count_shown() {
    dialogs=$(count_windows '請選擇接收檔案存檔位置')
    boxes=$(count_windows "$box_caption\$")
}
# Dismisses one dialog or box, asks the window to close, and says whether the
# program ended within 10 s (then killed, to go on).
close_program() {
    xdotool key Escape 2>/dev/null
    sleep 0.3
    wmctrl -i -c "$win" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$app" 2>/dev/null; then
        closed="did not close"
        kill -9 "$app" 2>/dev/null
    else
        wait "$app"
        local code=$?
        closed="closed, exit $code"
        [ "$code" -gt 128 ] && closed="died by signal $((code - 128))"
    fi
    kill "$sampler" 2>/dev/null
    wait "$sampler" 2>/dev/null
}
alive() { kill -0 "$app" 2>/dev/null && echo alive || echo "died"; }

for case in "${cases[@]}"; do
    case $case in
    lookup)
        mkdir -p "/etc/netns/$NETNS_A"
        echo "nameserver 127.0.0.53" >"/etc/netns/$NETNS_A/resolv.conf"
        in_a ip addr add 127.0.0.53/8 dev lo 2>/dev/null
        in_a python3 "$work/peer.py" silent-dns x &
        pids+=($!)
        start_program || continue
        set_ip "peer.silent.example"
        in_b python3 "$work/peer.py" flood "$NETNS_ADDR_A" probe 5000 1
        state=$(alive)
        count_shown
        sleep 15  # the resolver gives up
        count_shown
        close_program
        report lookup "1000 probes/s for 5 s: $state; after 15 s: $closed"
        ;;
    offers)
        start_program || continue
        set_ip "$NETNS_ADDR_B"
        in_b python3 "$work/peer.py" flood "$NETNS_ADDR_A" offer 500 2
        sleep 1
        count_shown
        answered=$(in_b python3 "$work/peer.py" probe "$NETNS_ADDR_A")
        close_program
        report offers "500 offers 2 ms apart: probe answered $answered; $closed"
        ;;
    errors)
        start_program || continue
        set_ip "0"
        in_b python3 "$work/peer.py" flood "$NETNS_ADDR_A" probe 300 10
        sleep 1
        count_shown
        close_program
        report errors "300 probes, IP box 0: $closed"
        ;;
    fifo | device | proc)
        file=$([ "$case" = fifo ] && echo "$work/fifo" || ([ "$case" = device ] && echo /dev/zero || echo /proc/cpuinfo))
        [ "$case" = fifo ] && mkfifo "$work/fifo"
        start_program || continue
        set_ip "$NETNS_ADDR_B"
        in_b timeout 20 python3 "$work/peer.py" acker "$NETNS_ADDR_A" 12 >"$work/acker" &
        acker=$!
        sleep 1.5  # the peer is listening
        click_send
        choose_in_dialog '請選擇傳送的檔案' "$file"
        sleep 8
        count_shown
        shown_title=$(xdotool getwindowname "$win" 2>/dev/null)
        box_text=$(xdotool search --onlyvisible --name "^$box_caption\$" 2>/dev/null | head -1)
        wait "$acker"
        answered=$(in_b python3 "$work/peer.py" probe "$NETNS_ADDR_A")
        close_program
        report "$case" "title '$shown_title', peer got $(cat "$work/acker") bytes (readable bytes $([ "$case" = proc ] && wc -c <"$file" || echo -)), probe answered $answered; $closed"
        ;;
    stall)
        start_program || continue
        set_ip "$NETNS_ADDR_B"
        in_b python3 "$work/peer.py" partial "$NETNS_ADDR_A" >/dev/null &
        partial=$!
        choose_in_dialog '請選擇接收檔案存檔位置' "$work/part.bin"
        wait "$partial"
        sleep 32
        quiet_title=$(xdotool getwindowname "$win")
        in_b python3 "$work/peer.py" block "$NETNS_ADDR_A"
        sleep 0.5
        next_title=$(xdotool getwindowname "$win")
        count_shown
        close_program
        report stall "after 32 s quiet: '$quiet_title'; next block: '$next_title'; $closed"
        ;;
    esac
done
