#!/bin/bash
# The fast mode between two real copies on two hosts (network namespaces)
# over a link that loses packets:
#  - with 1% of the packets lost at random on the way into either host, TCP
#    and UDP alike, a few MiB go from A to B and others from B to A, each
#    over TCP and byte for byte, under both copies' success titles;
#  - when the first fast-mode probe or its answer is lost, the probe goes
#    again and the send still goes over TCP; when every probe is lost, the
#    send goes on in the classic mode after at most three, and completes.
#   fast_mode_loss_test.sh FORM_DRIVER
set -euo pipefail
driver=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

if ! netns_possible || ! nft_possible; then
    echo "SKIP: needs root, ip netns and nft"
    exit 77
fi
netns_test_begin
mkdir -p "$work/a" "$work/b"

# Every segment travels as a packet of its own, so that 1% of the packets is
# 1% of the segments: merged by the segmentation offload, 4 MiB went in
# about 80 packets, of which 1% may be none.
ip -n "$NETNS_A" link set "$NETNS_DEV_A" gso_max_segs 1
ip -n "$NETNS_B" link set "$NETNS_DEV_B" gso_max_segs 1

# Replaces the rules of namespace NS with RULES, followed by the counters
# tcp_in and udp_in of the TCP and UDP packets that arrive for port 6668 and
# get past them. RULES count what they drop in the counter `dropped`.
#   faults NS RULES
faults() {
    local ns=$1 rules=$2
    ip netns exec "$ns" nft delete table ip faults 2>/dev/null || true
    ip netns exec "$ns" nft -f - <<RULES
table ip faults {
    counter tcp_in {}
    counter udp_in {}
    counter dropped {}
    chain incoming {
        type filter hook input priority 0; policy accept;
        $rules
        tcp dport 6668 counter name tcp_in
        udp dport 6668 counter name udp_in
    }
}
RULES
}

# The packets or the bytes (headers included) of a counter of NS.
#   counted NS COUNTER packets|bytes
counted() {
    ip netns exec "$1" nft list counter ip faults "$2" |
        awk -v field="$3" '$1 == "packets" { print (field == "packets" ? $2 : $4) }'
}

# 1% of the packets dropped at random, with two exceptions that would turn
# the send classic, which the cases after this one show:
#  - the fast-mode probe and its answer (a classic send does not survive the
#    loss of its blocks, so it would fail here for a reason that is not the
#    fast mode's);
#  - TCP's connection requests: one lost costs a second before the next, and
#    two in a row pass the sender's 2 s limit for the connection.
fx=$(tag_hex FX) fy=$(tag_hex FY)
random_loss="
        tcp dport 6668 tcp flags ! syn numgen random mod 100 < 1 counter name dropped drop
        tcp sport 6668 tcp flags ! syn numgen random mod 100 < 1 counter name dropped drop
        udp dport 6668 @th,64,16 != { $fx, $fy } numgen random mod 100 < 1 counter name dropped drop"

# lossy_send FROM_NS FROM_ADDR TO_NS TO_ADDR FILE SAVE_DIR TAG: the send over
# a link losing 1% both ways; its bytes must have gone over TCP, and some of
# its segments must have been lost on the way.
lossy_send() {
    local from_ns=$1 to_ns=$3 file=$5 tag=$7 size tcp udp lost acks_lost
    faults "$from_ns" "$random_loss"
    faults "$to_ns" "$random_loss"
    driver_pair_send "$driver" "${@:1:6}" "$work/$tag"
    size=$(stat -c %s "$file")
    tcp=$(counted "$to_ns" tcp_in bytes) udp=$(counted "$to_ns" udp_in packets)
    lost=$(counted "$to_ns" dropped packets) acks_lost=$(counted "$from_ns" dropped packets)
    [ "$tcp" -ge "$size" ] && [ "$udp" -le 2 ] ||
        { echo "FAIL $tag: $tcp TCP bytes and $udp UDP datagrams for a file of $size bytes"; exit 1; }
    # About 30 of 3000 segments: none lost would mean the rules did nothing.
    [ "$lost" -ge 1 ] || { echo "FAIL $tag: no segment of the file was lost, the loss did not work"; exit 1; }
    echo "ok: $tag, $size bytes over TCP byte for byte, $lost packets lost on the way, $acks_lost on the way back"
}

head -c $((4 * 1024 * 1024 + 321)) /dev/urandom >"$work/a/there.bin"
lossy_send "$NETNS_A" "$NETNS_ADDR_A" "$NETNS_B" "$NETNS_ADDR_B" "$work/a/there.bin" "$work/b" a_to_b
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$work/b/back.bin"
lossy_send "$NETNS_B" "$NETNS_ADDR_B" "$NETNS_A" "$NETNS_ADDR_A" "$work/b/back.bin" "$work/a" b_to_a

# lost_probe_send NS_LOSING TAG_LOST RULE CASE: A sends to B while NS_LOSING
# drops datagrams with tag TAG_LOST (RULE: "first" the first of them only,
# "all" every one) and nothing else. A first probe or answer lost costs the
# sender a third of its wait: it probes again, and the file goes over TCP.
# With every probe lost, the send goes the classic way after the few probes
# a classic peer is ever sent, and B receives over UDP only.
lost_probe_send() {
    local losing=$1 tag=$2 rule=$3 case=$4 tcp udp lost which=""
    [ "$rule" = first ] && which="numgen inc mod 1000000 0"
    faults "$NETNS_A" ""
    faults "$NETNS_B" ""
    faults "$losing" "udp dport 6668 @th,64,16 $(tag_hex "$tag") $which counter name dropped drop"
    head -c $((600 * 1024 + 5)) /dev/urandom >"$work/a/$case.bin"
    driver_pair_send "$driver" "$NETNS_A" "$NETNS_ADDR_A" "$NETNS_B" "$NETNS_ADDR_B" "$work/a/$case.bin" "$work/b" \
        "$work/$case"
    tcp=$(counted "$NETNS_B" tcp_in bytes) udp=$(counted "$NETNS_B" udp_in packets)
    lost=$(counted "$losing" dropped packets)
    if [ "$rule" = first ]; then
        [ "$lost" = 1 ] && [ "$tcp" -gt $((600 * 1024)) ] && [ "$udp" -le 2 ] ||
            { echo "FAIL $case: $lost $tag lost, $tcp TCP bytes and $udp UDP datagrams"; exit 1; }
        echo "ok: $case, the probe went again and the file over TCP ($udp datagrams), byte for byte"
    else
        [ "$lost" -ge 1 ] && [ "$lost" -le 3 ] && [ "$tcp" = 0 ] && [ "$udp" -gt 600 ] ||
            { echo "FAIL $case: $lost $tag lost, $tcp TCP bytes and $udp UDP datagrams"; exit 1; }
        echo "ok: $case, $lost probes, then the send went classic ($udp datagrams), byte for byte"
    fi
}

lost_probe_send "$NETNS_B" FX first first_probe_lost
lost_probe_send "$NETNS_A" FY first first_answer_lost
lost_probe_send "$NETNS_B" FX all every_probe_lost
