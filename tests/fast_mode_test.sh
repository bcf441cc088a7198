#!/bin/bash
# The fast mode between two real copies on two hosts (network namespaces):
#  - a few MiB go over TCP, byte for byte, with only the probe over UDP;
#  - with TCP to the receiver dropped, the send falls back to the classic
#    mode within about the connection's time limit, and the copy is whole;
#  - a classic peer sees exactly one fast-mode probe, then the classic send.
#   fast_mode_test.sh FORM_DRIVER UDP_PEER
set -euo pipefail
driver=$(realpath "$1")
peer=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

if ! netns_possible || ! nft_possible; then
    echo "SKIP: needs root, ip netns and nft"
    exit 77
fi
netns_test_begin
mkdir -p "$work/a" "$work/b"

# Counts the TCP and the UDP packets to port 6668 that reach B, and drops the
# TCP ones when asked.
watch_port() {
    local tcp_verdict=$1
    ip netns exec "$NETNS_B" nft delete table ip watch 2>/dev/null || true
    ip netns exec "$NETNS_B" nft -f - <<RULES
table ip watch {
    chain incoming {
        type filter hook input priority 0; policy accept;
        tcp dport 6668 counter $tcp_verdict
        udp dport 6668 counter
    }
}
RULES
}
packets() {
    ip netns exec "$NETNS_B" nft list chain ip watch incoming |
        sed -n "s/.*$1 dport 6668 counter packets \([0-9]*\).*/\1/p"
}
# The bytes counted, headers included: the kernel may merge segments, so
# only the bytes say how much went over TCP.
bytes() {
    ip netns exec "$NETNS_B" nft list chain ip watch incoming |
        sed -n "s/.*$1 dport 6668 counter packets [0-9]* bytes \([0-9]*\).*/\1/p"
}

# send FILE TAG: A sends FILE to a receiving copy on B.
send() {
    local file=$1 tag=$2
    rm -f "$work/b/$(basename "$file")"
    ip netns exec "$NETNS_B" "$driver" --peer "$NETNS_ADDR_A" --save-dir "$work/b" --receives 1 --timeout 240 \
        >"$work/$tag.receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$work/$tag.receiver.log" '^READY'
    local status=0
    ip netns exec "$NETNS_A" "$driver" --peer "$NETNS_ADDR_B" --send "$file" --timeout 240 \
        >"$work/$tag.sender.log" 2>&1 || status=$?
    wait "$receiver" || { echo "receiver failed:"; cat "$work/$tag.receiver.log"; return 1; }
    [ "$status" = 0 ] || { echo "sender failed:"; cat "$work/$tag.sender.log"; return 1; }
    grep -q '^RESULT 傳送完成!$' "$work/$tag.sender.log"
    [ "$(grep '^TITLE' "$work/$tag.receiver.log" | tail -1)" = "TITLE 接收完成!" ] ||
        { echo "receiver's last title:"; cat "$work/$tag.receiver.log"; return 1; }
    cmp "$file" "$work/b/$(basename "$file")"
}

# The sender's own clock from one title to the next.
seconds_between() {
    local log=$1 from=$2 to=$3
    awk -v from="$from" -v to="$to" '
        $1 == "AT" && index($0, from) && !start { start = $2 }
        $1 == "AT" && index($0, to) && start && !end { end = $2 }
        END { if (!start || !end) exit 1; printf "%.3f\n", end - start }' "$log"
}

head -c $((4 * 1024 * 1024 + 321)) /dev/urandom >"$work/a/fast.bin"
watch_port accept
send "$work/a/fast.bin" fast
tcp=$(bytes tcp) udp=$(packets udp)
[ "$tcp" -ge $((4 * 1024 * 1024)) ] && [ "$udp" -le 2 ] ||
    { echo "FAIL: fast send took $tcp TCP bytes and $udp UDP datagrams"; exit 1; }
echo "ok: 4 MiB over TCP ($tcp TCP bytes, $udp UDP datagram), byte for byte"

head -c $((600 * 1024 + 5)) /dev/urandom >"$work/a/fallback.bin"
watch_port drop
send "$work/a/fallback.bin" fallback
waited=$(seconds_between "$work/fallback.sender.log" "尋找對方!" "傳送檔案:")
udp=$(packets udp)
[ "$udp" -gt 600 ] || { echo "FAIL: the fallback sent $udp datagrams"; exit 1; }
awk -v w="$waited" 'BEGIN { exit !(w < 4.0) }' ||
    { echo "FAIL: the fallback to the classic send took $waited s"; exit 1; }
echo "ok: with TCP dropped the send went classic after $waited s, byte for byte"

# A classic peer on B: the first datagram is the fast-mode probe, the second
# the classic probe, then the classic send of a one-block file.
printf 'x%.0s' {1..100} >"$work/a/small.txt"
ip netns exec "$NETNS_B" "$peer" --bind 6668 "$NETNS_ADDR_A" 6668 >"$work/classic.peer.log" 2>&1 <<'SCRIPT' &
< FX
< OK
> AK
< OP
> AK
< DA
> AK
< CL
> AK
SCRIPT
classic=$!
sleep 0.3
status=0
ip netns exec "$NETNS_A" "$driver" --peer "$NETNS_ADDR_B" --send "$work/a/small.txt" --timeout 60 \
    >"$work/classic.sender.log" 2>&1 || status=$?
wait "$classic" || { echo "FAIL: the classic peer:"; cat "$work/classic.peer.log"; exit 1; }
[ "$status" = 0 ] && grep -q '^RESULT 傳送完成!$' "$work/classic.sender.log" ||
    { echo "FAIL: the send to a classic peer:"; cat "$work/classic.sender.log"; exit 1; }
echo "ok: a classic peer saw one fast-mode probe, then the classic send"
