#!/bin/bash
# The command line takes one reception at a time across both modes: while a
# reception moves (a block within the last 5 s), another sender's offer,
# classic or fast, is declined as busy; a quieter one gives way, and ends as
# its mode ends an unfinished reception (classic: NAME.part; fast: its partial
# kept and resumed by the next offer). A fast-mode connection whose bytes
# break the format is told as a `refused` event. The senders are scripted, on
# the receiver's host.
#   cli_one_reception_test.sh CLI FAST_SET_PEER UDP_PEER
set -euo pipefail
cli=$(realpath "$1")
fast_peer=$(realpath "$2")
udp_peer=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

if ! command -v python3 >/dev/null; then
    echo "SKIP: needs python3 for the scripted sender"
    exit 77
fi
netns_test_begin
logs=$work/logs
mkdir -p "$logs" "$work/from"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/from/big.bin"
head -c 300000 /dev/urandom >"$work/from/small.bin"
mebibyte=1048576

# The receiver on ports of its own; classic replies go to port 7002, where
# the scripted classic sender listens.
start_receiver() {
    local log=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    ip netns exec "$NETNS_A" "$cli" receive --json --dir "$dir" --port 7001 --peer-port 7002 "$@" >"$log" 2>&1 &
    receiver=$!
    wait_for_line "$log" '"event":"listening"'
}
# send_fast FILE ARGS...: a fast-mode send of one file from $work/from.
send_fast() {
    local file=$1
    shift
    inA python3 "$fast_peer" 127.0.0.1 7001 "$work/from" "$file" --mtime 5 "$@"
}
# hold_fast FILE BYTES REPORT: a fast-mode sender in the background ($holder)
# that sends BYTES of FILE and then nothing, its connection open; returns once
# the receiver's partial file in $work/fast holds them, so that a quiet
# stretch timed from here is at least as long at the receiver (it counts from
# the write of its last bytes).
hold_fast() {
    send_fast "$1" --hold-after "$2" >"$3" &
    holder=$!
    wait_for_line "$3" '"sent": '"$2" 10
    local i partial
    for ((i = 0; i < 100; i++)); do
        partial=$(find "$work/fast" -name "$1.*.part" -size "$2"c)
        [ -n "$partial" ] && return 0
        sleep 0.1
    done
    fail "the receiver holds no $2 bytes of $1: $(ls -l "$work/fast")"
}
send_classic() { inA "$udp_peer" --bind 7002 127.0.0.1 7001; }
offer() { printf '> OP%10d%s\n' "$1" "$2"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())[sys.argv[1]])' "$1"; }

# --- a fast reception: another fast sender, then a classic one ----------------------
start_receiver "$logs/fast.log" "$work/fast"
hold_fast big.bin $mebibyte "$logs/holder.out"
[ "$(field status <"$logs/holder.out")" = 1 ] || fail "the first sender: $(cat "$logs/holder.out")"
report=$(send_fast big.bin)
[ "$(field status <<<"$report")" = 3 ] || fail "a second fast offer while one moves: $report; $(cat "$logs/fast.log")"
{ offer 100 c.bin; printf '< NK\n'; } | send_classic || fail "a classic offer while a fast reception moves"
[ "$(grep -c '"event":"declined",.*"reason":"busy"' "$logs/fast.log")" = 2 ] ||
    fail "declines: $(cat "$logs/fast.log")"
# Quiet for longer than 5 s (timed from the receiver's last write, with the
# slack on the late side): the next sender of the same file takes over and
# resumes from what the first one sent, which is cut off.
sleep 5.5
report=$(send_fast big.bin)
[ "$(field verdict <<<"$report")" = 1 ] && [ "$(field held <<<"$report")" = "[$mebibyte]" ] ||
    fail "the fast offer after a quiet one: $report; $(cat "$logs/fast.log")"
wait_at_most "$holder" 10 || fail "the first sender was not cut off"
grep -q '"closed": true' "$logs/holder.out" || fail "the first sender: $(cat "$logs/holder.out")"
cmp "$work/from/big.bin" "$work/fast/big.bin" || fail "big.bin: $(stat -c %s "$work/fast/big.bin") bytes"
grep -q "\"event\":\"unfinished\",.*\"partial\":.*\"received\":$mebibyte" "$logs/fast.log" ||
    fail "the reception that gave way: $(cat "$logs/fast.log")"
echo "ok: a fast reception that moves declines other senders in both modes; a quiet one gives way and is resumed"

# A stalled fast reception gives way to a classic sender after 5 s too, and
# keeps its partial.
hold_fast small.bin 1000 "$logs/holder2.out"
sleep 5.5
{ offer 3 c.bin; printf '< AK\n> DAabc\n< AK\n> CLc.bin\n< AK\n'; } | send_classic ||
    fail "a classic offer after a quiet fast reception: $(cat "$logs/fast.log")"
wait_at_most "$holder" 10 || fail "the stalled sender was not cut off"
[ "$(cat "$work/fast/c.bin")" = abc ] || fail "c.bin: $(ls "$work/fast")"
partial=$(find "$work/fast" -name 'small.bin.*.part')
[ -n "$partial" ] && [ "$(stat -c %s "$partial")" = 1000 ] || fail "the partial of small.bin: $(ls "$work/fast")"
end_receiver 143 TERM
echo "ok: a stalled fast reception gives way to a classic sender, its partial kept"

# --- a classic reception, then a fast sender, with --once -----------------------------
start_receiver "$logs/classic.log" "$work/classic" --once
block=$(head -c 1024 /dev/zero | tr '\0' c)
{
    offer 102400 c.bin
    printf '< AK\n'
    for ((i = 0; i < 20; i++)); do printf '> DA%s\n< AK\n' "$block"; done
} | send_classic || fail "the classic sender: $(cat "$logs/classic.log")"
report=$(send_fast small.bin)
[ "$(field status <<<"$report")" = 3 ] || fail "a fast offer while a classic reception moves: $report"
sleep 5.5
report=$(send_fast small.bin)
[ "$(field verdict <<<"$report")" = 1 ] || fail "a fast offer after a quiet classic one: $report"
end_receiver 0
cmp "$work/from/small.bin" "$work/classic/small.bin" || fail "small.bin differs"
[ "$(stat -c %s "$work/classic/c.bin.part")" = 20480 ] && [ ! -e "$work/classic/c.bin" ] ||
    fail "the classic file cut off: $(ls -l "$work/classic")"
grep -q "\"event\":\"unfinished\",.*\"renamedTo\":\"$work/classic/c.bin.part\"" "$logs/classic.log" ||
    fail "the classic reception that gave way: $(cat "$logs/classic.log")"
echo "ok: a classic reception that moves declines a fast sender; a quiet one gives way as NAME.part, and --once ends after the fast file"

# --- broken frames -------------------------------------------------------------------
# Frames of a type no sender sends, twice on one connection and once on
# another: one refused event per connection, and a line in text.
broken() { inA bash -c 'exec 5<>/dev/tcp/127.0.0.1/7001; printf "\x09\0\0\0\1x\x09\0\0\0\1x" >&5; cat <&5'; }
start_receiver "$logs/broken.log" "$work/broken"
broken
broken
wait_for_lines "$logs/broken.log" '"event":"refused"' 2 10
sleep 0.5
[ "$(grep -c '"event":"refused","from":"127.0.0.1","message":".*","mode":"fast","port":[0-9]*,"reason":"bad-frame"' \
    "$logs/broken.log")" = 2 ] || fail "refused events: $(cat "$logs/broken.log")"
end_receiver 143 TERM
ip netns exec "$NETNS_A" "$cli" receive --dir "$work/broken" --port 7001 >"$logs/broken.txt" 2>&1 &
receiver=$!
wait_for_line "$logs/broken.txt" '^等待接收'
broken
wait_for_line "$logs/broken.txt" '^已關閉來自 127.0.0.1 的快速模式連線:資料格式錯誤' 10
end_receiver 143 TERM
echo "ok: broken frames are told once per connection, as JSON and in text"
