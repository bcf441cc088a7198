#!/bin/bash
# How long each side of a stop-and-wait transfer holds the ping-pong up: the
# time from the system handing it the peer's datagram (the exit of the receive
# call that took it) to its own datagram going out (the entry of its sendto),
# per block, for the sender ("AK" in to next "DA" out) and the receiver ("DA"
# in to "AK" out). Everything else of a block is the network's and the
# waiting side's. Recorded with the kernel's system-call tracepoints (perf),
# for two copies of the program and for the polling limit pair, on two hosts
# (network namespaces joined by a veth pair). Needs root; removes what it made.
#
#   sudo bench/turnaround.sh FORM_DRIVER LIMIT_PAIR [MIB]     (default 8 MiB)
set -euo pipefail
driver=$(realpath "$1")
limit=$(realpath "$2")
size_mib=${3:-8}
here=$(dirname "$(realpath "$0")")
source "$here/../tests/netns.sh"
netns_possible || { echo "SKIP: needs root and ip netns"; exit 77; }
command -v perf >/dev/null || { echo "needs perf (package linux-perf)" >&2; exit 1; }

work=$(mktemp -d /tmp/turnaround.XXXXXX)
chmod 755 "$work"
trap 'netns_down; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
netns_up
mkdir -p "$work/received"
file=$work/turnaround.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"

events=syscalls:sys_exit_recvmmsg,syscalls:sys_exit_recvfrom,syscalls:sys_enter_sendto

# record NAME RECEIVER_COMMAND... -- SENDER_COMMAND...: one send with both
# sides' system calls recorded, their process ids kept beside the record.
record() {
    local name=$1 receiver=() sender=()
    shift
    while [ "$1" != -- ]; do receiver+=("$1"); shift; done
    shift
    sender=("$@")
    ip netns exec "$NETNS_B" "${receiver[@]}" >"$work/$name.receiver" 2>&1 &
    local receiver_pid=$!
    wait_for_line "$work/$name.receiver" '^READY' 60 >/dev/null
    perf record -q -e "$events" -a -o "$work/$name.data" -- \
        ip netns exec "$NETNS_A" "${sender[@]}" >"$work/$name.sender" 2>&1
    wait "$receiver_pid"
    perf script -i "$work/$name.data" --ns -F comm,pid,time,event,trace 2>/dev/null >"$work/$name.script"
}

# Median and quartiles of each process's turnarounds, in microseconds: from a
# receive that took something (a positive return) to the next sendto of the
# same process. Processes with fewer turnarounds than a quarter of the blocks
# (the namespace tools) are left out.
summarise() {
    local name=$1 blocks=$((size_mib * 1024))
    python3 - "$work/$name.script" "$blocks" "$name" <<'EOF'
import re, statistics, sys
path, blocks, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
taken, gaps, comm, answers = {}, {}, {}, {}
line_re = re.compile(r"^\s*(\S+)\s+(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")
for line in open(path, errors="replace"):
    m = line_re.match(line)
    if not m:
        continue
    who, pid, t, event, rest = m.group(1), int(m.group(2)), float(m.group(3)), m.group(4), m.group(5)
    comm[pid] = who
    if event.startswith("syscalls:sys_exit_recv"):
        ret = re.search(r"0x([0-9a-f]+)", rest)
        if ret and 0 < int(ret.group(1), 16) < 1 << 62:
            taken[pid] = t
    elif event == "syscalls:sys_enter_sendto" and pid in taken:
        gaps.setdefault(pid, []).append((t - taken.pop(pid)) * 1e6)
        length = re.search(r"len: 0x([0-9a-f]+)", rest)
        if length and int(length.group(1), 16) == 2:
            answers[pid] = answers.get(pid, 0) + 1
for pid, values in sorted(gaps.items(), key=lambda item: -len(item[1])):
    if len(values) < blocks / 4:
        continue
    side = "receiver" if answers.get(pid, 0) > len(values) / 2 else "sender"
    q = statistics.quantiles(values, n=4)
    print(f"{name:8} {side:8} {comm[pid]:12} {len(values):7d} turnarounds  median {q[1]:6.2f} us  "
          f"quartiles {q[0]:6.2f} - {q[2]:6.2f} us")
EOF
}

record program "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/received" --receives 1 --quiet-progress \
    --timeout 300 -- "$driver" --classic --peer "$NETNS_ADDR_B" --send "$file" --quiet-progress --timeout 300
cmp -s "$file" "$work/received/turnaround.bin" || { echo "the program's copy differs" >&2; exit 1; }
record limit "$limit" receive 6670 "$work/received/limit.bin" --poll -- \
    "$limit" send "$NETNS_ADDR_B" 6670 "$file" --poll
cmp -s "$file" "$work/received/limit.bin" || { echo "the limit pair's copy differs" >&2; exit 1; }
echo "Turnaround per block, $size_mib MiB (the receiver answers \"DA\", the sender answers \"AK\"):"
summarise program
summarise limit
