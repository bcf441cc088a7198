#!/bin/bash
# Two copies of the command line on two hosts, each with a key of its own,
# meet over the fast mode's TLS: a new key is refused without a terminal and
# without --trust-new or --pin, pinned by whoever trusts it (both see the
# same code), listed by `peers` and forgotten by `peers --forget`; a pinned
# peer reached only unencrypted gets nothing without --allow-plain; a key
# file that is not safely this user's ends the command with code 5 and is
# kept; on a terminal the question is a y/N.
#   cli_trust_test.sh CLI
set -euo pipefail
cli=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

netns_test_begin
logs=$work/logs
mkdir -p "$logs" "$work/from" "$work/keysA" "$work/keysB"
chmod 700 "$work/keysA" "$work/keysB"
head -c 500000 /dev/urandom >"$work/from/data.bin"

# Host A receives, host B sends; each has its settings (and key) folder.
onA() { inA env XDG_CONFIG_HOME="$work/keysA" "$cli" "$@"; }
onB() { inB env XDG_CONFIG_HOME="$work/keysB" "$cli" "$@"; }
# start_receiver DIR ARGS...: a receiver on A, ready when it listens.
start_receiver() {
    local dir=$1
    shift
    rm -rf "$dir"
    mkdir -p "$dir"
    ip netns exec "$NETNS_A" env XDG_CONFIG_HOME="$work/keysA" "$cli" receive --json --dir "$dir" "$@" </dev/null >"$logs/receiver.log" 2>&1 &
    receiver=$!
    wait_for_line "$logs/receiver.log" '"event":"listening"'
}
# send ARGS...: B sends data.bin to A; its status in $sent, output in send.log.
send() {
    sent=0
    onB send "$NETNS_ADDR_A" "$work/from/data.bin" "$@" </dev/null >"$logs/send.log" 2>&1 || sent=$?
}
same() { cmp -s "$work/from/data.bin" "$1/data.bin"; }
code_in() { grep -o '確認碼 [0-9]\{6\}' "$1" | head -1; }
fingerprint_of() { "$@" peers --json | python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["fingerprint"])'; }

# Keys are made at first use; each host's own is listed first.
key_a=$(fingerprint_of onA)
key_b=$(fingerprint_of onB)
[ ${#key_a} = 64 ] && [ "$key_a" != "$key_b" ] || fail "no keys of their own: $key_a $key_b"

# No terminal, no flag: the sender refuses the new key before the offer.
start_receiver "$work/r1" --trust-new
send
[ "$sent" = 1 ] || fail "a new key was taken without a word ($sent): $(cat "$logs/send.log")"
grep -q '拒絕新的對方' "$logs/send.log" || fail "no refusal told: $(cat "$logs/send.log")"
[ -z "$(ls -A "$work/r1")" ] || fail "bytes reached the receiver: $(ls -A "$work/r1")"
onB peers | grep -q "$key_a" && fail "the refused key was pinned"
end_receiver 143 TERM
echo "ok: without a terminal or a flag a new key is refused"

# The sender trusts, the receiver does not: declined, nothing written.
start_receiver "$work/r2"
send --trust-new
[ "$sent" = 1 ] || fail "the receiver took a new key without a word: $(cat "$logs/send.log")"
grep -q '拒絕新的對方' "$logs/receiver.log" || fail "the receiver told no refusal: $(cat "$logs/receiver.log")"
[ -z "$(ls -A "$work/r2")" ] || fail "bytes were written: $(ls -A "$work/r2")"
end_receiver 143 TERM
onB peers --forget "$NETNS_ADDR_A" >/dev/null || fail "forget by address"
echo "ok: the receiving side is asked too, and a no writes nothing"

# Both trust: one code on both sides, each pins the other. B sends to A by
# the name A announces, which B keeps with the pin as a hint.
start_receiver "$work/r3" --trust-new --once --name 客廳電腦
sent=0
onB send 客廳電腦 "$work/from/data.bin" --trust-new </dev/null >"$logs/send.log" 2>&1 || sent=$?
[ "$sent" = 0 ] || fail "the trusted send failed ($sent): $(cat "$logs/send.log")"
end_receiver 0
same "$work/r3" || fail "the file differs"
code_b=$(code_in "$logs/send.log")
code_a=$(code_in "$logs/receiver.log")
[ -n "$code_b" ] && [ "$code_a" = "$code_b" ] || fail "codes differ: '$code_a' '$code_b'"
onB peers | grep "$key_a" | grep "$NETNS_ADDR_A" | grep -q 客廳電腦 || fail "B did not pin A by its name: $(onB peers)"
onA peers | grep "$key_b" | grep -q "$NETNS_ADDR_B" || fail "A did not pin B: $(onA peers)"
echo "ok: $code_a on both sides, and each pinned the other"

# Pinned both ways: no flag needed, no question.
start_receiver "$work/r4" --once
send
[ "$sent" = 0 ] || fail "a send between pinned peers failed: $(cat "$logs/send.log")"
end_receiver 0
same "$work/r4" || fail "the file differs"
grep -q '確認碼' "$logs/send.log" && fail "asked again about a pinned peer"
echo "ok: pinned peers send without a question"

# --pin: only the key named beforehand (here by the start of its fingerprint).
onB peers --forget "${key_a:0:20}" | grep -q "$key_a" || fail "forget by fingerprint"
onB peers --forget "${key_a:0:20}" >/dev/null 2>&1 && fail "forgot a peer twice"
start_receiver "$work/r5" --once
send --pin 00000000000000000000
[ "$sent" = 1 ] || fail "--pin took another key"
grep -q '不符合 --pin' "$logs/send.log" || fail "no --pin refusal told: $(cat "$logs/send.log")"
send --pin "${key_a:0:16}"
[ "$sent" = 0 ] || fail "--pin refused its key: $(cat "$logs/send.log")"
end_receiver 0
same "$work/r5" || fail "the file differs"
echo "ok: --pin takes the key named and only that"

# A pinned peer that answers only the classic protocol: no unencrypted send
# without --allow-plain.
start_receiver "$work/r6" --classic --once
send
[ "$sent" = 1 ] || fail "sent unencrypted to a pinned peer without --allow-plain"
grep -q 'allow-plain' "$logs/send.log" || fail "no --allow-plain told: $(cat "$logs/send.log")"
[ -z "$(ls -A "$work/r6")" ] || fail "bytes were written: $(ls -A "$work/r6")"
send --allow-plain
[ "$sent" = 0 ] || fail "--allow-plain did not send: $(cat "$logs/send.log")"
grep -q '傳統模式' "$logs/send.log" || grep -q 'classic' "$logs/send.log" || fail "not the classic mode: $(cat "$logs/send.log")"
end_receiver 0
same "$work/r6" || fail "the file differs"
echo "ok: a pinned peer gets an unencrypted send only with --allow-plain"

# On a terminal, the question is a y/N: "n" refuses, "y" pins.
onB peers --forget "$key_a" >/dev/null
start_receiver "$work/r7" --once
printf 'n\n' | inB env XDG_CONFIG_HOME="$work/keysB" script -qec "$cli send $NETNS_ADDR_A $work/from/data.bin" /dev/null >"$logs/pty.log" 2>&1 || true
grep -q '\[y/N\]' "$logs/pty.log" || fail "no y/N on the terminal: $(cat "$logs/pty.log")"
onB peers | grep -q "$key_a" && fail "pinned on an n"
printf 'y\n' | inB env XDG_CONFIG_HOME="$work/keysB" script -qec "$cli send $NETNS_ADDR_A $work/from/data.bin" /dev/null >"$logs/pty.log" 2>&1 || fail "the send after y failed: $(cat "$logs/pty.log")"
end_receiver 0
same "$work/r7" || fail "the file differs"
onB peers | grep -q "$key_a" || fail "not pinned on a y"
echo "ok: a terminal asks y/N with the code"

# A key file others may read is refused, named, and kept as it is.
chmod 644 "$work/keysB/udpfiletransfer/identity.pem"
before=$(sha256sum <"$work/keysB/udpfiletransfer/identity.pem")
send
[ "$sent" = 5 ] || fail "a key file open to others gave $sent: $(cat "$logs/send.log")"
grep -q 'identity.pem' "$logs/send.log" || fail "the file is not named: $(cat "$logs/send.log")"
[ "$(sha256sum <"$work/keysB/udpfiletransfer/identity.pem")" = "$before" ] || fail "the key file was changed"
echo "ok: a key file open to others ends the command with 5 and is kept"
