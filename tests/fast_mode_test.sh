#!/bin/bash
# The fast mode between two real copies on two hosts (network namespaces):
#  - a few MiB go over TCP, byte for byte, with only the probe over UDP;
#  - with TCP to the receiver dropped, the send falls back to the classic
#    mode within about the connection's time limit, and the copy is whole,
#    also when nothing is typed at the receiver;
#  - a classic peer is answered at the receiver's RemoteHost, a copy that
#    probed at its source;
#  - a copy sending to itself through 127.0.0.1 does so over TCP;
#  - a classic peer sees the fast-mode probe three times, then the classic send.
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

# Counts, in namespace $1, the TCP and the UDP packets that arrive for port
# 6668, and handles the TCP ones with verdict $2 (accept or drop).
watch_port() {
    local ns=$1 tcp_verdict=$2
    ip netns exec "$ns" nft delete table ip watch 2>/dev/null || true
    ip netns exec "$ns" nft -f - <<RULES
table ip watch {
    chain incoming {
        type filter hook input priority 0; policy accept;
        tcp dport 6668 counter $tcp_verdict
        udp dport 6668 counter
    }
}
RULES
}
# packets NS tcp|udp
packets() {
    ip netns exec "$1" nft list chain ip watch incoming |
        sed -n "s/.*$2 dport 6668 counter packets \([0-9]*\).*/\1/p"
}
# The bytes counted, headers included: the kernel may merge segments, so
# only the bytes say how much went over TCP.
#   bytes NS tcp|udp
bytes() {
    ip netns exec "$1" nft list chain ip watch incoming |
        sed -n "s/.*$2 dport 6668 counter packets [0-9]* bytes \([0-9]*\).*/\1/p"
}

# send FILE TAG: A sends FILE to a receiving copy on B.
send() {
    driver_pair_send "$driver" "$NETNS_A" "$NETNS_ADDR_A" "$NETNS_B" "$NETNS_ADDR_B" "$1" "$work/b" "$work/$2"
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
watch_port "$NETNS_B" accept
send "$work/a/fast.bin" fast
tcp=$(bytes "$NETNS_B" tcp) udp=$(packets "$NETNS_B" udp)
[ "$tcp" -ge $((4 * 1024 * 1024)) ] && [ "$udp" -le 2 ] ||
    { echo "FAIL: fast send took $tcp TCP bytes and $udp UDP datagrams"; exit 1; }
echo "ok: 4 MiB over TCP ($tcp TCP bytes, $udp UDP datagram), byte for byte"

head -c $((600 * 1024 + 5)) /dev/urandom >"$work/a/fallback.bin"
watch_port "$NETNS_B" drop
send "$work/a/fallback.bin" fallback
waited=$(seconds_between "$work/fallback.sender.log" "尋找對方!" "傳送檔案:")
udp=$(packets "$NETNS_B" udp)
[ "$udp" -gt 600 ] || { echo "FAIL: the fallback sent $udp datagrams"; exit 1; }
# The connection's 2 s limit, not the 10 s a stalled send waits, with room
# for a loaded machine.
awk -v w="$waited" 'BEGIN { exit !(w < 8.0) }' ||
    { echo "FAIL: the fallback to the classic send took $waited s"; exit 1; }
echo "ok: with TCP dropped the send went classic after $waited s, byte for byte"

# The same with nothing typed at the receiver (its IP box as it starts,
# 127.0.0.1): its probe's answer told the receiver that the sender is a copy
# of ours, so the classic send that follows is answered at its source.
watch_port "$NETNS_B" drop
driver_pair_send "$driver" "$NETNS_A" 127.0.0.1 "$NETNS_B" "$NETNS_ADDR_B" "$work/a/fallback.bin" "$work/b" \
    "$work/untyped" || fail "the fallback with nothing typed at the receiver"
[ "$(packets "$NETNS_B" tcp)" -gt 0 ] || fail "the sender did not try TCP first"
echo "ok: with TCP dropped and nothing typed at the receiver the classic send completed, byte for byte"
ip netns exec "$NETNS_B" nft delete table ip watch

# A host that sent no fast-mode probe is answered at the receiver's RemoteHost
# (port 6668), as classic copies are, not at the port it sent from; one that
# probed is answered at its source.
# Started without a function around it, so that $! is the copy itself.
ip netns exec "$NETNS_B" "$driver" --peer "$NETNS_ADDR_A" --stay --timeout 120 >"$work/sources.receiver.log" 2>&1 &
receiver=$!
wait_for_line "$work/sources.receiver.log" '^READY'
inA "$peer" --bind 6668 "$NETNS_ADDR_B" 6668 >"$work/sources.listener.log" 2>&1 <<<'< AK' &
listener=$!
wait_for_udp_port "$NETNS_A" 6668
inA "$peer" --bind 40000 "$NETNS_ADDR_B" 6668 <<'SCRIPT' || fail "a classic peer was answered at its source"
> OK
~ 300
SCRIPT
wait "$listener" || { cat "$work/sources.listener.log"; fail "a classic peer's probe was not answered at RemoteHost"; }
inA "$peer" --bind 40001 "$NETNS_ADDR_B" 6668 <<'SCRIPT' || fail "a copy that probed was not answered at its source"
> FX\x00\x02\x00\x00\x00\x00\x00\x00\x00\x01
< FY
> OK
< AK
SCRIPT
end_receiver 0 TERM
echo "ok: a classic peer is answered at RemoteHost, a copy that probed at its source"

# One copy on A sends to itself through 127.0.0.1: it answers its own probe
# (FX and FY both arrive at its UDP 6668 on lo), takes the connection and
# saves the file from inside its own send.
mkdir -p "$work/self"
head -c $((2 * 1024 * 1024 + 77)) /dev/urandom >"$work/a/self.bin"
watch_port "$NETNS_A" accept
status=0
ip netns exec "$NETNS_A" "$driver" --peer 127.0.0.1 --send "$work/a/self.bin" --save-dir "$work/self" --timeout 240 \
    >"$work/self.log" 2>&1 || status=$?
[ "$status" = 0 ] && grep -q '^RESULT 傳送完成!$' "$work/self.log" && grep -q '^TITLE 接收完成!$' "$work/self.log" ||
    { echo "FAIL: the send to itself:"; cat "$work/self.log"; exit 1; }
cmp "$work/a/self.bin" "$work/self/self.bin"
tcp=$(bytes "$NETNS_A" tcp) udp=$(packets "$NETNS_A" udp)
[ "$tcp" -ge $((2 * 1024 * 1024)) ] && [ "$udp" -le 2 ] ||
    { echo "FAIL: the send to itself took $tcp TCP bytes and $udp UDP datagrams"; exit 1; }
ip netns exec "$NETNS_A" nft delete table ip watch
echo "ok: a send to itself through 127.0.0.1 went over TCP ($tcp TCP bytes, $udp UDP datagrams), byte for byte"

# A classic peer on B: the first three datagrams are the fast-mode probe, sent
# again while no answer comes, the fourth the classic probe, then the classic
# send of a one-block file.
printf 'x%.0s' {1..100} >"$work/a/small.txt"
ip netns exec "$NETNS_B" "$peer" --bind 6668 "$NETNS_ADDR_A" 6668 >"$work/classic.peer.log" 2>&1 <<'SCRIPT' &
< FX
< FX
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
wait_for_udp_port "$NETNS_B" 6668
status=0
ip netns exec "$NETNS_A" "$driver" --peer "$NETNS_ADDR_B" --send "$work/a/small.txt" --timeout 60 \
    >"$work/classic.sender.log" 2>&1 || status=$?
wait "$classic" || { echo "FAIL: the classic peer:"; cat "$work/classic.peer.log"; exit 1; }
[ "$status" = 0 ] && grep -q '^RESULT 傳送完成!$' "$work/classic.sender.log" ||
    { echo "FAIL: the send to a classic peer:"; cat "$work/classic.sender.log"; exit 1; }
echo "ok: a classic peer saw three fast-mode probes, then the classic send"
