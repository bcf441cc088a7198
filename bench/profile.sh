#!/bin/bash
# Profiles the per-block path of a send between two copies on two hosts: one
# side at a time runs under callgrind (instruction counts) and then under
# strace -c (system calls), while the other runs natively. Prints the top
# entries and the counts per block. Needs root; removes what it made.
#
#   sudo bench/profile.sh FORM_DRIVER [MIB]     (default 16 MiB)
set -euo pipefail
driver=$(realpath "$1")
size_mib=${2:-16}
here=$(dirname "$(realpath "$0")")
source "$here/../tests/netns.sh"
netns_possible || { echo "SKIP: needs root and ip netns"; exit 77; }
command -v valgrind >/dev/null && command -v strace >/dev/null || { echo "needs valgrind and strace" >&2; exit 1; }

work=$(mktemp -d /tmp/profile.XXXXXX)
trap 'netns_down; [ -n "${PROFILE_KEEP:-}" ] && cp "$work"/callgrind.* "$PROFILE_KEEP"/ 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
netns_up
mkdir -p "$work/received"
file=$work/profile.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
blocks=$((size_mib * 1024))

# pair TOOL_FOR_SENDER... -- TOOL_FOR_RECEIVER...: one send A -> B.
pair() {
    local sender_tool=$1 receiver_tool=$2
    ip netns exec "$NETNS_B" $receiver_tool "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/received" \
        --receives 1 --quiet-progress --timeout 900 >"$work/receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$work/receiver.log" '^READY' 120 >/dev/null
    ip netns exec "$NETNS_A" $sender_tool "$driver" --classic --peer "$NETNS_ADDR_B" --send "$file" --quiet-progress \
        --timeout 900 >"$work/sender.log" 2>&1
    wait "$receiver"
    cmp "$file" "$work/received/profile.bin"
    rm -f "$work/received/profile.bin"
}

for side in sender receiver; do
    out=$work/callgrind.$side
    # Counted only inside the per-block path: the sender's sendBlocks, the
    # receiver's main loop (start-up excluded, the first paint included).
    if [ $side = sender ]; then collect='*ClassicLink::sendBlocks*'; else collect='*QEventDispatcherGlib::processEvents*'; fi
    tool="valgrind --tool=callgrind --toggle-collect=$collect --callgrind-out-file=$out"
    if [ $side = sender ]; then pair "$tool" ""; else pair "" "$tool"; fi
    callgrind_annotate --inclusive=yes "$out" >"$out.inclusive" 2>/dev/null
    callgrind_annotate "$out" >"$out.self" 2>/dev/null
    transfer=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }' "$out.self")
    echo "== $side: callgrind, $size_mib MiB ($blocks blocks): $((transfer / blocks)) instructions per block in $collect"
    echo "-- self cost, top 30"
    grep -E '^ *[0-9,]+ \(' "$out.self" | sed 1d | head -30 || true
    echo "-- inclusive cost, top 40"
    grep -E '^ *[0-9,]+ \(' "$out.inclusive" | sed 1d | head -40 || true
    # Where the per-block path goes: the poll and its hand-overs, the
    # receives, the clock reads, the event loop's frame passes, and the
    # one-off save dialog (inside the receiver's figure above).
    echo "-- calls and inclusive instructions per block"
    python3 "$here/callgrind_calls.py" "$out" "$blocks" pollBriefly sched_yield takeFromSocket recvmmsg \
        'steady_clock::now' clock_gettime g_main_context_iteration receiveFollowingDatagrams QDialog::exec

    tool="strace -c -f -o $work/strace.$side"
    if [ $side = sender ]; then pair "$tool" ""; else pair "" "$tool"; fi
    echo "== $side: system calls per block"
    # Columns: % time, seconds, usecs/call, calls, [errors,] name. A poll's
    # look that finds nothing is a receive that fails (EAGAIN).
    awk -v blocks=$blocks '$1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && ($4 >= blocks / 4 || $NF == "total") {
        errors = NF == 6 ? $5 : 0
        printf "   %-16s %8d calls  %.2f per block  (%.2f per block failed)\n", $NF, $4, $4 / blocks, errors / blocks }' \
        "$work/strace.$side"
done
