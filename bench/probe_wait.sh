#!/bin/bash
# How long a copy of ours takes to answer the fast-mode probe, the wait a
# send allows before it goes on the classic way (200 ms). Measured between
# two hosts (network namespaces), quiet and loaded: the receiving copy in the
# middle of a fast reception that fills the link and its disk writes, and
# both processors kept busy by other processes. Prints percentiles of the
# round trip from the probe sent to its answer received.
#
#   sudo bench/probe_wait.sh CLI [--probes N] [--size MIB]
#
# Needs root (namespaces). Removes what it made.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
cli=$(realpath "$1")
shift
probes=2000 size_mib=512
while [ $# -gt 0 ]; do
    case $1 in
    --probes) probes=$2; shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
    *) echo "usage: $0 CLI [--probes N] [--size MIB]" >&2; exit 64 ;;
    esac
done
source "$here/../tests/netns.sh"
netns_test_begin
hogs=()
trap 'kill "${hogs[@]}" 2>/dev/null || true; netns_down; rm -rf "$work"' EXIT
mkdir -p "$work/in"

ip netns exec "$NETNS_B" "$cli" receive --json --overwrite --dir "$work/in" >"$work/receiver.log" 2>&1 &
wait_for_line "$work/receiver.log" '"event":"listening"'

# Sends N probes from port 40000 of host A, one at a time, each answered or
# given up after 2 s; prints the percentiles in milliseconds.
measure() {
    ip netns exec "$NETNS_A" python3 - "$NETNS_ADDR_B" "$probes" <<'PY'
import os, socket, struct, sys, time
host, count = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("", 40000))
s.settimeout(2.0)
times, lost = [], 0
for i in range(count):
    nonce = int.from_bytes(os.urandom(8), "big")
    start = time.perf_counter()
    s.sendto(b"FX" + struct.pack(">HQ", 1, nonce), (host, 6668))
    while True:
        try:
            data, _ = s.recvfrom(64)
        except socket.timeout:
            lost += 1
            break
        if len(data) == 14 and data[:2] == b"FY" and struct.unpack(">Q", data[4:12])[0] == nonce:
            times.append((time.perf_counter() - start) * 1000)
            break
    time.sleep(0.002)
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else float("nan")
print(f"{len(times):6d} {lost:5d} {pick(0.5):8.3f} {pick(0.99):8.3f} {pick(0.999):8.3f} {times[-1] if times else float('nan'):8.3f}")
PY
}

printf '%-46s %6s %5s %8s %8s %8s %8s\n' "condition" "probes" "lost" "p50 ms" "p99 ms" "p99.9 ms" "max ms"
printf '%-46s %s\n' "quiet" "$(measure)"

# The load: fast sends, one after another, that fill the link and the
# receiver's writes (of one file, replaced each time), and a busy loop on
# each processor. The file sent is sparse: reading it costs no disk.
truncate -s "${size_mib}M" "$work/big.bin"
ip netns exec "$NETNS_A" bash -c 'while :; do "$1" send "$2" "$3" || sleep 0.1; done' - \
    "$cli" "$NETNS_ADDR_B" "$work/big.bin" >"$work/sender.log" 2>&1 &
hogs+=($!)
for _ in 1 2; do
    (while :; do :; done) &
    hogs+=($!)
done
wait_for_line "$work/receiver.log" '"event":"accepted"'
printf '%-46s %s\n' "during a fast reception, both processors busy" "$(measure)"
grep -q '"event":"accepted".*"mode":"fast"' "$work/receiver.log" || echo "note: the loading send did not go fast"
