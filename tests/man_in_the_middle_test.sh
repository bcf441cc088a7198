#!/bin/bash
# Someone on the same network as two copies of the command line, each with a
# key of its own: sender A, receiver B and M on one bridge, each with a bus
# and an Avahi daemon of its own. For the relay cases A's route to B goes
# through M (as after a forged ARP answer), and M's firewall hands A's
# connections to B to a TLS relay with M's own key.
#  - first contact through the relay: the two users are shown different
#    codes;
#  - once A and B have pinned each other, a send through the relay is
#    refused with both fingerprints named, and B writes nothing;
#  - M downgrades toward the pinned B (drops the fast-mode probe, or strips
#    the TLS bit from the probe and its answer): refused without
#    --allow-plain, sent with it;
#  - M announces B's name (with another key's fingerprint, or with B's own
#    copied): `list` does not mark it pinned, and `send NAME` to it is refused
#    at the handshake.
#   man_in_the_middle_test.sh CLI TLS_RELAY
set -uo pipefail
cli=$(realpath "$1")
relay_tool=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"
source "$here/avahi_hosts.sh"
if ! avahi_hosts_possible || ! nft_possible; then
    echo "SKIP: needs root, ip netns, nft, dbus-daemon and avahi-daemon"
    exit 77
fi
work=$(mktemp -d)
trap 'avahi_hosts_down; rm -rf "$work"' EXIT
avahi_hosts_up 3 || fail "could not start the hosts"
A=1 B=2 M=3
addr_a=$(host_address $A) addr_b=$(host_address $B) addr_m=$(host_address $M)
ns() { echo "$AVAHI_HOSTS_PREFIX$1"; }
mkdir -p -m 700 "$work/keys1" "$work/keys2" "$work/keys3"
head -c 300000 /dev/urandom >"$work/data.bin"

# cli_on N ARGS...: the command line on host N with that host's keys.
cli_on() {
    local n=$1
    shift
    on_host "$n" env XDG_CONFIG_HOME="$work/keys$n" "$cli" "$@"
}
# in_background N CMD...: CMD on host N in the background, its own pid in $!
# (a function there would leave $! the pid of a subshell).
in_background() {
    local n=$1
    shift
    ip netns exec "$(ns "$n")" env DBUS_SYSTEM_BUS_ADDRESS="$(host_bus "$n")" XDG_CONFIG_HOME="$work/keys$n" "$@" \
        </dev/null &
}
# start_receiver DIR ARGS...: B receives once into DIR (made empty), named Beta.
start_receiver() {
    local dir=$1
    shift
    rm -rf "$dir"
    mkdir -p "$dir"
    in_background $B "$cli" receive --name Beta --json --once --dir "$dir" "$@" >"$work/receiver.log" 2>&1
    receiver=$!
    wait_for_line "$work/receiver.log" '"event":"listening"' 20 || fail "the receiver did not start"
}
stop_receiver() {
    kill "$receiver" 2>/dev/null
    wait "$receiver" 2>/dev/null
}
# send TARGET ARGS...: A sends data.bin; its status in $sent, output in send.log.
send() {
    local target=$1
    shift
    sent=0
    cli_on $A send "$target" "$work/data.bin" "$@" </dev/null >"$work/send.log" 2>&1 || sent=$?
}
nothing_in() { [ -z "$(ls -A "$1")" ] || fail "$2: B wrote $(ls -A "$1")"; }
code_in() { grep -o '確認碼 [0-9]\{6\}' "$1" | head -1; }
own_key() { cli_on "$1" peers --json | python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["fingerprint"])'; }
key_a=$(own_key $A) key_b=$(own_key $B)

# M on the path between A and B: each routes the other through M, M
# forwards without telling them of the shorter way, and with "relay" its
# firewall takes A's TCP connections to B's port for the relay. RULES: more
# rules of M's for what it forwards, for the downgrades.
#   through_m relay|forward [RULES]
through_m() {
    local redirect=""
    [ "$1" = relay ] && redirect="ip saddr $addr_a ip daddr $addr_b tcp dport 6668 redirect to :7000"
    for n in $A $B; do
        ip netns exec "$(ns $n)" sysctl -qw net.ipv4.conf.all.accept_redirects=0 net.ipv4.conf.eth0.accept_redirects=0
    done
    ip netns exec "$(ns $M)" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.send_redirects=0 \
        net.ipv4.conf.eth0.send_redirects=0
    ip -n "$(ns $A)" route replace "$addr_b/32" via "$addr_m"
    ip -n "$(ns $B)" route replace "$addr_a/32" via "$addr_m"
    ip netns exec "$(ns $M)" nft delete table ip middle 2>/dev/null
    ip netns exec "$(ns $M)" nft -f - <<RULES || fail "nft rules for M"
table ip middle {
    chain pre {
        type nat hook prerouting priority dstnat;
        $redirect
    }
    chain forward {
        type filter hook forward priority filter;
        ${2:-}
    }
}
RULES
}
direct() {
    ip -n "$(ns $A)" route del "$addr_b/32" 2>/dev/null
    ip -n "$(ns $B)" route del "$addr_a/32" 2>/dev/null
    ip netns exec "$(ns $M)" nft delete table ip middle 2>/dev/null
}

in_background $M "$relay_tool" "$work/keys3/relay" 7000 "$addr_b" 6668 >"$work/relay.log" 2>&1
wait_for_line "$work/relay.log" '^READY' 10 || fail "the relay did not start"
key_m=$(awk '/^READY/ { print $2 }' "$work/relay.log")

echo "first contact through the relay: each side pins M's key, and the codes differ"
through_m relay
start_receiver "$work/r1" --trust-new
send "$addr_b" --trust-new
wait_at_most "$receiver" 20
code_a=$(code_in "$work/send.log") code_b=$(code_in "$work/receiver.log")
grep -q '^HANDSHAKE OK' "$work/relay.log" || fail "the relay was not in the middle: $(cat "$work/relay.log")"
[ -n "$code_a" ] && [ -n "$code_b" ] && [ "$code_a" != "$code_b" ] ||
    fail "the users were not shown different codes: '$code_a' '$code_b'"
cli_on $A peers | grep -q "$key_m" || fail "A did not pin the key it was shown"
echo "  A saw $code_a, B saw $code_b"
cli_on $A peers --forget "$key_m" >/dev/null && cli_on $B peers --forget "$key_m" >/dev/null || fail "forget M's key"

echo "A and B pin each other directly"
direct
start_receiver "$work/r2" --trust-new
send "$addr_b" --trust-new
wait_at_most "$receiver" 20 || fail "the direct send's receiver: $(cat "$work/receiver.log")"
[ "$sent" = 0 ] && cmp -s "$work/data.bin" "$work/r2/data.bin" || fail "the direct send: $(cat "$work/send.log")"
[ "$(code_in "$work/send.log")" = "$(code_in "$work/receiver.log")" ] || fail "direct codes differ"

echo "pinned, through the relay: refused with both fingerprints, nothing written"
through_m relay
start_receiver "$work/r3"
cli_on $A list --wait 2 >"$work/list" 2>&1
grep "^Beta	$addr_b	" "$work/list" | grep -q 'yes$' || fail "list does not mark the pinned B: $(cat "$work/list")"
send "$addr_b" --trust-new
[ "$sent" = 1 ] || fail "a send through the relay went ($sent): $(cat "$work/send.log")"
grep "$key_b" "$work/send.log" | grep -q "$key_m" || fail "the warning does not name both keys: $(cat "$work/send.log")"
nothing_in "$work/r3" "through the relay"
cli_on $A peers | grep -q "$key_m" && fail "A pinned M's key over B's"
stop_receiver

# downgrade CASE RULES: M's forward chain applies RULES to A's datagrams and
# B's answers; a send to the pinned B is refused without --allow-plain and
# reaches B with it.
downgrade() {
    local case=$1
    through_m forward "$2"
    start_receiver "$work/$case"
    send "$addr_b"
    [ "$sent" = 1 ] || fail "$case: sent unencrypted to a pinned peer ($sent): $(cat "$work/send.log")"
    grep -q 'allow-plain' "$work/send.log" || fail "$case: no --allow-plain told: $(cat "$work/send.log")"
    nothing_in "$work/$case" "$case without --allow-plain"
    send "$addr_b" --allow-plain
    [ "$sent" = 0 ] || fail "$case: --allow-plain did not send: $(cat "$work/send.log")"
    wait_at_most "$receiver" 20 || fail "$case: the receiver: $(cat "$work/receiver.log")"
    cmp -s "$work/data.bin" "$work/$case/data.bin" || fail "$case: B's copy differs"
    echo "  ok: $case"
}
echo "M downgrades the pinned B: refused without --allow-plain, sent with it"
fx=$(tag_hex FX) fy=$(tag_hex FY)
# The version field after the tag, its top bit the TLS capability.
downgrade probe_dropped "udp dport 6668 @th,64,16 $fx drop"
downgrade tls_bit_stripped "meta l4proto udp @th,64,16 { $fx, $fy } @th,80,16 set 3 udp checksum set 0"
direct

# lying_neighbour CASE FINGERPRINT: M announces "Beta" at its own address
# with FINGERPRINT as its hint, and runs a copy of ours with M's own key
# there. B is not running, so Beta is M's alone.
lying_neighbour() {
    local case=$1 hint=$2
    mkdir -p "$work/liar"
    in_background $M "$cli" receive --no-discovery --dir "$work/liar" >"$work/liar.log" 2>&1
    local liar=$!
    in_background $M avahi-publish -s Beta _udpfiletransfer._tcp 6668 "fp=$hint" >"$work/publish.log" 2>&1
    local publish=$!
    wait_for_line "$work/publish.log" 'Established' 10 || fail "$case: avahi-publish"
    local found=0 i
    for ((i = 0; i < 10; i++)); do
        cli_on $A list --wait 1 >"$work/list" 2>&1
        grep -q "^Beta	$addr_m" "$work/list" && { found=1; break; }
    done
    [ "$found" = 1 ] || fail "$case: list does not show M's Beta: $(cat "$work/list")"
    grep "^Beta	$addr_m" "$work/list" | grep -q 'yes$' && fail "$case: list marks M's Beta pinned: $(cat "$work/list")"
    send Beta
    [ "$sent" = 1 ] || fail "$case: send Beta went to M ($sent): $(cat "$work/send.log")"
    grep -q '拒絕新的對方' "$work/send.log" || fail "$case: not refused at the handshake: $(cat "$work/send.log")"
    cli_on $A peers | grep -q "$addr_m" && fail "$case: A pinned M"
    kill "$publish" "$liar" 2>/dev/null
    wait "$publish" "$liar" 2>/dev/null
    echo "  ok: $case"
}
echo "M announces B's name: not marked pinned, and refused at the handshake"
lying_neighbour other_key "$(own_key $M)"
lying_neighbour copied_hint "$key_b"
echo "PASS"
