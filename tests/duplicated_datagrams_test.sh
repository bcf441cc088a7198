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
# Neither copy may crash or show an error box.
#   duplicated_datagrams_test.sh FORM_DRIVER [RUNS]              every case
#   duplicated_datagrams_test.sh FORM_DRIVER RUNS CASE WORK_DIR  one case
set -euo pipefail
driver=$(realpath "$1")
runs=${2:-3}
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

size=$((20 * 1024 + 300))  # 21 "DA"; the "AK" to the k-th DA (0-based) is AK #(k + 2)
# name           what is done (see run_once)
cases=(
    "ak-dup-next-lost"
    "da-dup"
    "ok-dup"
    "op-dup"
    "stranger-probe"
    "overlong-da"
)

tag_hex() { printf '0x%02x%02x' "'${1:0:1}" "'${1:1:1}"; }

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

# inject NAMESPACE FROM_ADDRESS TO_ADDRESS PAYLOAD_PYTHON: one datagram from
# FROM_ADDRESS:6668 to TO_ADDRESS:6668, sent through a raw socket, so that it
# looks like one of the peer's own while the peer's copy holds the port.
inject() {
    ip netns exec "$1" python3 - "$2" "$3" "$4" <<'EOF'
import socket, struct, sys
source, destination, payload = sys.argv[1], sys.argv[2], eval(sys.argv[3])
udp = struct.pack("!HHHH", 6668, 6668, 8 + len(payload), 0) + payload
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
raw.bind((source, 0))
raw.sendto(udp, (destination, 0))
EOF
}

fail() {
    echo "FAIL $case_name run $run: $*"
    for log in "$work"/*.log; do
        echo "--- $log"
        grep -v '^TITLE 接收資料\|^TITLE 傳送資料' "$log" || true
    done
    exit 1
}

run_once() {
    netns_up
    local a=$NETNS_A b=$NETNS_B save_delay=0 file_size=$size
    case $case_name in
    ak-dup-next-lost)
        rule "$b" output AK 4 "dup to $NETNS_ADDR_A"  # the "AK" to DA #2
        rule "$b" input DA 3 drop ;;                  # DA #3
    da-dup) rule "$a" output DA 5 "dup to $NETNS_ADDR_B" ;;
    ok-dup) rule "$a" output OK 0 "dup to $NETNS_ADDR_B" ;;
    op-dup) rule "$a" output OP 0 "dup to $NETNS_ADDR_B" ;;
    stranger-probe) save_delay=1.5 ;;
    overlong-da) file_size=$((4 * 1024 * 1024)) ;;
    esac

    mkdir -p "$work/save"
    rm -f "$work"/save/* "$work"/*.log
    local source_file="$work/source.bin"
    head -c "$file_size" /dev/urandom >"$source_file"

    ip netns exec "$b" "$driver" --peer "$NETNS_ADDR_A" --save-dir "$work/save" --stay --timeout 120 \
        --save-delay "$save_delay" >"$work/receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$work/receiver.log" '^READY' || fail "receiver did not start"
    ip netns exec "$a" "$driver" --peer "$NETNS_ADDR_B" --send "$source_file" --timeout 120 \
        >"$work/sender.log" 2>&1 &
    local sender=$!

    case $case_name in
    stranger-probe)
        # A probe from another host while the receiver's save dialog is shown:
        # its "AK" would go to the sender, which waits for the offer's answer.
        wait_for_line "$work/sender.log" '^TITLE 傳送檔案' || fail "no offer"
        sleep 0.3
        ip netns exec "$b" python3 -c "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'OK', ('127.0.0.1', 6668))" ;;
    overlong-da)
        # A "DA" of 1100 bytes from the sender's address and port, in the middle
        # of the reception: longer than a block can be.
        wait_for_line "$work/receiver.log" '^TITLE 接收資料' || fail "no reception"
        inject "$a" "$NETNS_ADDR_A" "$NETNS_ADDR_B" "b'DA' + b'x' * 1098" ;;
    esac

    local status=0
    wait "$sender" || status=$?
    [ "$status" = 0 ] || [ "$status" = 2 ] || fail "the sender ended with exit code $status"
    sleep 0.2  # the receiver's last title follows the sender's last reply
    kill -TERM "$receiver"
    status=0
    wait "$receiver" || status=$?
    [ "$status" = 0 ] && grep -q '^STOPPED' "$work/receiver.log" || fail "the receiver ended with exit code $status"
    ! grep -q '^ERROR' "$work/sender.log" "$work/receiver.log" || fail "an error box was shown"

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
        run_once
        outcomes+=("$outcome")
    done
    printf '%-17s %d runs: %s\n' "$case_name" "$runs" "$(printf '%s\n' "${outcomes[@]}" | sort | uniq -c |
        awk '{ n = $1; $1 = ""; printf "%s%s x%d", sep, substr($0, 2), n; sep = ", " }')"
}

if [ $# -ge 4 ]; then
    run_case "$3" "$4"
    exit 0
fi

nft_possible() {
    command -v nft >/dev/null && command -v python3 >/dev/null || return 1
    local probe="ft${$}nft" status=0
    ip netns add "$probe" 2>/dev/null || return 1
    ip netns exec "$probe" nft add table ip probe 2>/dev/null || status=1
    ip netns del "$probe"
    return "$status"
}
if ! netns_possible || ! nft_possible; then
    echo "SKIP: needs root, ip netns, nft and python3"
    exit 77
fi
work=$(mktemp -d)
pids=()
stop_cases() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait
    rm -rf "$work"
}
trap stop_cases EXIT
for name in "${cases[@]}"; do
    bash "$0" "$driver" "$runs" "$name" "$work/$name" >"$work/$name.out" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!cases[@]}"; do
    wait "${pids[$i]}" || failed=1
    cat "$work/${cases[$i]}.out"
done
pids=()
exit "$failed"
