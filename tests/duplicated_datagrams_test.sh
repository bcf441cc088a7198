#!/bin/bash
# Duplicated, foreign and over-long datagrams between two copies on two hosts
# (network namespaces joined by veth). nftables rules duplicate the n-th
# datagram of a kind where it leaves (the "dup" statement sends a copy right
# behind it) or drop it where it arrives; a raw socket injects what no rule
# can make. Each case runs several times. After each run one of these holds,
# and never a damaged copy under plain success titles on both sides:
#  - identical: the copy equals the source, 傳送完成! and 接收完成!;
#  - sender told: the sender shows 傳送失敗!;
#  - receiver told: the receiver's completion title says how many bytes came
#    and how many were announced.
# A block lost under a flood of probes from another port of the sender's
# host must fail the send: the probes' answers would go to the sender and
# pass there for the lost block's acknowledgement. So must a block lost after
# an "AK" that came twice, the copy after the next block left: from a copy
# (nftables duplicates it) or from a classic peer (tests/udp_peer) that
# answers block 2 twice, loses block 3 and answers the rest, to which a copy
# one block short would otherwise pass as 傳送完成!.
# Neither copy may crash or show an error box.
#   duplicated_datagrams_test.sh FORM_DRIVER UDP_PEER [RUNS]              every case
#   duplicated_datagrams_test.sh FORM_DRIVER UDP_PEER RUNS CASE WORK_DIR  one case
set -euo pipefail
driver=$(realpath "$1")
udp_peer=$(realpath "$2")
runs=${3:-3}
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

size=$((20 * 1024 + 300))  # 21 "DA"; the "AK" to the k-th DA (0-based) is AK #(k + 2)
# Where a block is lost the sender waits 2 s for its answer (the program's
# own 10 s are held by the transfer core's tests): --limits PROBE,OFFER,BLOCK,CLOSE.
lost_block_limits=3,30,2,10
# name           what is done (see run_once)
cases=(
    "ak-dup-next-lost"
    "peer-ak-twice-next-lost"
    "da-dup"
    "ok-dup"
    "op-dup"
    "stranger-probe"
    "overlong-da"
    "probe-flood"
)


# rule NAMESPACE HOOK TAG NTH ACTION: ACTION on the NTH (0-based) datagram to
# port 6668 whose payload starts with TAG, at HOOK (input or output).
rule() {
    local namespace=$1 hook=$2 tag=$3 nth=$4 action=$5
    ip netns exec "$namespace" nft -f - <<EOF
table ip faults_$hook$tag {
    chain c {
        type filter hook $hook priority 0; policy accept;
        udp dport 6668 @th,64,16 $(tag_hex "$tag") numgen inc mod 1000000 $nth counter $action
    }
}
EOF
}

# inject_when NAMESPACE LOG PATTERN HOW TO_ADDRESS COUNT PAYLOAD: as soon as
# LOG holds a line starting with PATTERN, COUNT datagrams of PAYLOAD (a Python
# expression) to TO_ADDRESS:6668, 0.2 s apart. HOW "udp": from a port of its
# own; "raw": from port 6668 through a raw socket, so that they look like the
# datagrams of the copy that holds that port. Runs in the background, started
# before the transfer, so that its own start-up delays nothing.
inject_when() {
    ip netns exec "$1" python3 -c '
import socket, struct, sys, time
log, pattern, how, destination, count, payload = sys.argv[1:7]
payload = eval(payload)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        with open(log, encoding="utf-8", errors="replace") as lines:
            if any(line.startswith(pattern) for line in lines):
                break
    except FileNotFoundError:
        pass
    time.sleep(0.005)
if how == "raw":
    sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    payload = struct.pack("!HHHH", 6668, 6668, 8 + len(payload), 0) + payload
    address = (destination, 0)
else:
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    address = (destination, 6668)
for _ in range(int(count)):
    sender.sendto(payload, address)
    time.sleep(0.2)
' "${@:2}" &
}

fail() { fail_with_logs "$work" "$case_name run $run" "$@"; }

# The window sends 4 blocks to a classic peer that answers block 2 twice,
# at once (one send the kernel cuts in two), and never hears block 3; it
# answers block 4 and the close.
run_with_peer() {
    netns_up
    rm -f "$work"/*.log
    head -c 4000 /dev/urandom >"$work/source.bin"
    printf '%s\n' '< OK' '> AK' '< OP' '> AK' '< DA' '> AK' '< DA' '>> AK' '< DA' '< DA' '> AK' '< CL' '> AK' |
        ip netns exec "$NETNS_B" "$udp_peer" --bind 6668 "$NETNS_ADDR_A" 6668 >"$work/peer.log" 2>&1 &
    local peer=$!
    ip netns exec "$NETNS_A" "$driver" --classic --peer "$NETNS_ADDR_B" --send "$work/source.bin" \
        --limits "$lost_block_limits" --timeout 60 \
        >"$work/sender.log" 2>&1 || true
    # The peer's script waits for block 4, which never comes once the send failed.
    kill "$peer" 2>/dev/null || true
    wait "$peer" || true
    ! grep -q '^ERROR' "$work/sender.log" || fail "an error box was shown"
    local sent
    sent=$(grep '^RESULT' "$work/sender.log" | tail -1 | cut -d' ' -f2- || true)
    [ "$sent" = "傳送失敗!" ] || fail "a block lost after a copied answer passed: sender '$sent'"
    outcome="sender told"
    netns_down
}

run_once() {
    netns_up
    local a=$NETNS_A b=$NETNS_B save_delay=0 file_size=$size limits=()
    case $case_name in
    ak-dup-next-lost)
        rule "$b" output AK 4 "dup to $NETNS_ADDR_A"  # the "AK" to DA #2
        rule "$b" input DA 3 drop                     # DA #3
        limits=(--limits "$lost_block_limits") ;;
    da-dup) rule "$a" output DA 5 "dup to $NETNS_ADDR_B" ;;
    ok-dup) rule "$a" output OK 0 "dup to $NETNS_ADDR_B" ;;
    op-dup) rule "$a" output OP 0 "dup to $NETNS_ADDR_B" ;;
    stranger-probe) save_delay=3 ;;
    overlong-da) file_size=$((64 * 1024 * 1024)) ;;
    probe-flood)
        rule "$b" input DA 5 drop
        limits=(--limits "$lost_block_limits") ;;
    esac

    mkdir -p "$work/save"
    rm -f "$work"/save/* "$work"/*.log
    local source_file="$work/source.bin"
    head -c "$file_size" /dev/urandom >"$source_file"

    local injector=""
    case $case_name in
    stranger-probe)
        # Probes from another host (127.0.0.1 of the receiver's host) while
        # the receiver's save dialog is shown: their "AK" would go to the
        # sender, which waits for the answer to its offer.
        inject_when "$b" "$work/sender.log" "TITLE 傳送檔案" udp 127.0.0.1 3 "b'OK'"
        injector=$! ;;
    overlong-da)
        # A "DA" of 1100 bytes from the sender's address and port during the
        # reception: longer than a block can be.
        inject_when "$a" "$work/receiver.log" "TITLE 接收資料" raw "$NETNS_ADDR_B" 1 "b'DA' + b'x' * 1098"
        injector=$! ;;
    probe-flood)
        # Probes from another port of the sender's host for longer than the
        # sender waits for the lost block's answer (4 s of them).
        inject_when "$a" "$work/sender.log" "TITLE 傳送資料" udp "$NETNS_ADDR_B" 20 "b'OK'"
        injector=$! ;;
    esac
    # The copies' own time limits only catch a hang: a 64 MiB reception under
    # AddressSanitizer, logging every datagram, on a loaded machine came near 120 s.
    ip netns exec "$b" "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/save" --stay --timeout 600 \
        --save-delay "$save_delay" >"$work/receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$work/receiver.log" '^READY' || fail "receiver did not start"
    ip netns exec "$a" "$driver" --classic --peer "$NETNS_ADDR_B" --send "$source_file" "${limits[@]}" --timeout 600 \
        >"$work/sender.log" 2>&1 &
    local sender=$!

    local status=0
    wait "$sender" || status=$?
    [ "$status" = 0 ] || [ "$status" = 2 ] || fail "the sender ended with exit code $status"
    sleep 0.2  # the receiver's last title follows the sender's last reply
    kill -TERM "$receiver" 2>/dev/null || true  # one that already ended is reported below
    status=0
    wait "$receiver" || status=$?
    [ "$status" = 0 ] && grep -q '^STOPPED' "$work/receiver.log" || fail "the receiver ended with exit code $status"
    ! grep -q '^ERROR' "$work/sender.log" "$work/receiver.log" || fail "an error box was shown"
    [ -z "$injector" ] || wait "$injector" || true

    local sent received copy="$work/save/source.bin"
    sent=$(grep '^RESULT' "$work/sender.log" | tail -1 | cut -d' ' -f2- || true)
    received=$(grep '^TITLE 接收完成' "$work/receiver.log" | tail -1 | cut -d' ' -f2- || true)
    if [ "$sent" = "傳送失敗!" ]; then
        outcome="sender told"
    elif [[ "$received" == "接收完成! 但收到 "* ]]; then
        outcome="receiver told"
    elif [ "$sent" = "傳送完成!" ] && [ "$received" = "接收完成!" ] && cmp -s "$source_file" "$copy"; then
        outcome="identical"
    else
        fail "sender '$sent', receiver '${received:-no completion}', copy $(cmp "$source_file" "$copy" 2>&1 || true)"
    fi
    if [[ "$case_name" = probe-flood || "$case_name" = ak-dup-next-lost ]] && [ "$outcome" != "sender told" ]; then
        fail "a lost block passed for delivered: sender '$sent', receiver '${received:-no completion}'"
    fi
    netns_down
}

run_case() {
    case_name=$1
    work=$2
    mkdir -p "$work"
    trap 'exit 143' TERM INT
    trap netns_down EXIT
    local outcomes=()
    for ((run = 1; run <= runs; run++)); do
        if [ "$case_name" = peer-ak-twice-next-lost ]; then run_with_peer; else run_once; fi
        outcomes+=("$outcome")
    done
    printf '%-23s %d runs: %s\n' "$case_name" "$runs" "$(printf '%s\n' "${outcomes[@]}" | sort | uniq -c |
        awk '{ n = $1; $1 = ""; printf "%s%s x%d", sep, substr($0, 2), n; sep = ", " }')"
}

if [ $# -ge 5 ]; then
    run_case "$4" "$5"
    exit 0
fi

if ! netns_possible || ! nft_possible || ! command -v python3 >/dev/null; then
    echo "SKIP: needs root, ip netns, nft and python3"
    exit 77
fi
status=0
run_cases_in_parallel "${cases[*]}" bash "$0" "$driver" "$udp_peer" "$runs" || status=$?
exit "$status"
