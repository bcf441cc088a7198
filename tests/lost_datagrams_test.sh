#!/bin/bash
# Lost datagrams between two copies on two hosts (network namespaces joined by
# veth). For each kind of datagram, an nftables rule in the namespace where it
# arrives drops exactly one: the n-th of its kind, counted by numgen. Then
#  - the sender ends with 傳送失敗! no sooner than its wait for the lost reply
#    and not much later, timed inside the sender from just before it sent the
#    datagram that went unanswered, and neither copy crashes;
#  - the receiver's file holds exactly the whole blocks that arrived, or does
#    not exist when the offer was never accepted;
#  - a next offer from the same sender process closes that file, leaves it as
#    it was, and completes.
# The cases run in parallel, each in its own pair of namespaces.
#   lost_datagrams_test.sh FORM_DRIVER                  every case
#   lost_datagrams_test.sh FORM_DRIVER CASE WORK_DIR    one case
set -euo pipefail
driver=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

# The first file: five whole blocks and a short one, so six "DA" datagrams.
# The sender's replies arrive in this order: "AK" to OK (0), to OP (1), to
# each DA (2..7), to CL (8).
first_size=$((5 * 1024 + 300))
margin=5  # seconds past the sender's wait that its failure may take to show on a busy machine

# The sender waits for each reply as set here (--limits), each step its own
# length, so that a wait taken from the wrong step shows; the program's own
# waits (3, 30, 10 and 10 s) are held by the transfer core's tests.
limits=2,5,3,4  # probe, offer, block, close

# The receiver's file afterwards: its size, and whether the reception is
# still open (only the next offer closes it) or was closed by the "CL".
# name        arrives at  tag  dropped (0-based)  wait (s)  file size  reception
cases=(
    "probe      receiver   OK   0   2   none         -"
    "offer      receiver   OP   0   5   none         -"
    "block3     receiver   DA   2   3   2048         open"
    "close      receiver   CL   0   4   $first_size  open"
    "probe-ack  sender     AK   0   2   none         -"
    "offer-ack  sender     AK   1   5   0            open"
    "block3-ack sender     AK   4   3   3072         open"
    "close-ack  sender     AK   8   4   $first_size  closed"
)


# Drops the n-th (0-based) datagram to port 6668 whose payload starts with TAG
# on its way into NAMESPACE. @th,64,16 is the two bytes after the UDP header.
drop_nth() {
    local namespace=$1 tag=$2 nth=$3
    ip netns exec "$namespace" nft -f - <<EOF
table ip lossy {
    chain incoming {
        type filter hook input priority 0; policy accept;
        udp dport 6668 @th,64,16 $(tag_hex "$tag") numgen inc mod 1000000 $nth counter drop
    }
}
EOF
}

dropped_count() {
    ip netns exec "$1" nft list chain ip lossy incoming | sed -n 's/.*counter packets \([0-9]*\).*/\1/p'
}

# How many descriptors of process PID are open on FILE.
open_on() {
    local pid=$1 file=$2 link count=0
    for link in /proc/"$pid"/fd/*; do
        [ "$(readlink "$link" 2>/dev/null)" = "$file" ] && count=$((count + 1))
    done
    echo "$count"
}

fail() { fail_with_logs "$work" "$case_name" "$@"; }

# How long the sender waited before its first 傳送失敗!, on its own clock:
# from the last thing it did before sending the datagram that went
# unanswered (taking in the reply before it, or showing the state that the
# request begins) to the failure. Neither depends on how long the copies
# took to start. Progress titles are left out: one may be shown a frame
# late, after the next datagram went out.
waited_before_failure() {
    awk '$1 == "RECEIVED" { last = $2 }
         $1 == "AT" && $3 == "傳送失敗!" { if (last != "") printf "%.3f", $2 - last; exit }
         $1 == "AT" && $3 !~ /^(傳送資料|接收資料):/ { last = $2 }' "$1"
}
at_most() { awk -v x="$1" -v y="$2" 'BEGIN { exit !(x <= y) }'; }

run_case() {
    local arrives tag nth limit expected reception
    read -r case_name arrives tag nth limit expected reception <<<"$1"
    work=$2
    mkdir -p "$work/send" "$work/save"
    trap 'exit 143' TERM INT
    trap netns_down EXIT
    netns_up
    local receiver_ns=$NETNS_B sender_ns=$NETNS_A
    local drop_ns=$receiver_ns
    [ "$arrives" = sender ] && drop_ns=$sender_ns
    drop_nth "$drop_ns" "$tag" "$nth"

    local first="$work/send/first.bin" second="$work/send/second.bin"
    head -c "$first_size" /dev/urandom >"$first"
    head -c 1500 /dev/urandom >"$second"
    local partial="$work/save/first.bin"

    ip netns exec "$receiver_ns" "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/save" --stay --timeout 240 \
        >"$work/receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$work/receiver.log" '^READY' 60 || fail "receiver did not start"
    # The sender reads the files to send from a pipe that this script holds
    # open; closing it ends the sender's list.
    mkfifo "$work/list"
    exec 3<>"$work/list"
    ip netns exec "$sender_ns" "$driver" --classic --peer "$NETNS_ADDR_B" --send-list - --limits "$limits" --timeout 240 \
        <"$work/list" 3>&- >"$work/sender.log" 2>&1 &
    local sender=$!

    # The time allowed here is only a guard against a hang: it includes the
    # sender's start-up, which a busy machine makes long.
    echo "$first" >&3
    wait_for_lines "$work/sender.log" '^RESULT' 1 $((limit + 90)) || fail "no result for the first send"
    [ "$(grep -m1 '^RESULT' "$work/sender.log")" = "RESULT 傳送失敗!" ] || fail "the first send did not fail"
    local waited elapsed
    waited=$(waited_before_failure "$work/sender.log")
    elapsed=$(grep -m1 '^ELAPSED' "$work/sender.log" | cut -d' ' -f2)
    [ -n "$waited" ] || fail "the sender's log does not show what it did before the failure"
    # Never sooner than the wait (a thousandth for the printed rounding).
    at_most "$limit" "$(awk -v w="$waited" 'BEGIN { print w + 0.001 }')" ||
        fail "the failure came too soon, $waited s after the unanswered datagram (wait $limit s)"
    at_most "$waited" $((limit + margin)) || fail "the failure came $waited s after the unanswered datagram (wait $limit s)"
    [ "$(dropped_count "$drop_ns")" = 1 ] || fail "the rule dropped $(dropped_count "$drop_ns") datagrams"

    # The receiver's file: the whole blocks that arrived, a prefix of the source.
    local kept_sum="" open_before=0
    if [ "$expected" = none ]; then
        [ ! -e "$partial" ] || fail "a file was written although no offer was accepted"
    else
        [ -f "$partial" ] || fail "no receiver's file"
        local size
        size=$(stat -c %s "$partial")
        [ "$size" = "$expected" ] || fail "the receiver's file has $size bytes, not $expected"
        cmp -s -n "$size" "$first" "$partial" || fail "the receiver's file is not a prefix of the source"
        kept_sum=$(sha256sum <"$partial")
        open_before=$(open_on "$receiver" "$partial")
        [ "$open_before" = "$([ "$reception" = open ] && echo 1 || echo 0)" ] ||
            fail "the receiver holds $open_before descriptors on its file (reception $reception expected)"
    fi

    # The next offer from the same sender closes the unfinished file and completes.
    echo "$second" >&3
    wait_for_lines "$work/sender.log" '^RESULT' 2 90 || fail "no result for the second send"
    exec 3>&-
    [ "$(grep '^RESULT' "$work/sender.log" | tail -1)" = "RESULT 傳送完成!" ] || fail "the second send did not complete"
    cmp -s "$second" "$work/save/second.bin" || fail "the second file differs"
    if [ -n "$kept_sum" ]; then
        [ "$(sha256sum <"$partial")" = "$kept_sum" ] || fail "the second offer changed the first file"
        [ "$(open_on "$receiver" "$partial")" = 0 ] || fail "the first file is still open after the next offer"
    fi

    end_driver_pair "$sender" "$receiver" "$work" || fail "the copies did not end as they should"

    local outcome="no file"
    [ "$expected" = none ] || outcome="file of $expected bytes, a prefix, $reception until the next offer"
    printf '%-11s dropped %s #%d: 傳送失敗! %s s after the unanswered datagram (wait %d s, whole send %s s); %s; next offer completed\n' \
        "$case_name" "$tag" $((nth + 1)) "$waited" "$limit" "$elapsed" "$outcome"
}

if [ $# -ge 3 ]; then
    for line in "${cases[@]}"; do
        [ "${line%% *}" = "$2" ] && run_case "$line" "$3" && exit 0
    done
    echo "unknown case $2" >&2
    exit 64
fi

if ! netns_possible || ! nft_possible; then
    echo "SKIP: needs root, ip netns and nft"
    exit 77
fi
names=()
for line in "${cases[@]}"; do names+=("${line%% *}"); done
status=0
run_cases_in_parallel "${names[*]}" bash "$0" "$driver" || status=$?
exit "$status"
