#!/bin/bash
# The command line on two hosts (network namespaces joined by veth): with the
# real window both ways, with itself on one host, and with a scripted peer
# that offers hostile names, floods it with offers and stops mid-file.
#   cli_test.sh CLI FORM_DRIVER UDP_PEER
set -euo pipefail
cli=$(realpath "$1")
driver=$(realpath "$2")
peer=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

netns_test_begin
inA() { ip netns exec "$NETNS_A" "$@"; }
inB() { ip netns exec "$NETNS_B" "$@"; }
fail() {
    echo "FAIL: $*"
    exit 1
}
logs=$work/logs
mkdir -p "$logs" "$work/a" "$work/b"

# start_receiver NAMESPACE LOG ARGS...: `receive ARGS` in the background as
# $receiver, once it listens.
start_receiver() {
    local ns=$1 log=$2
    shift 2
    ip netns exec "$ns" "$cli" receive "$@" >"$log" 2>&1 &
    receiver=$!
    wait_for_line "$log" '"event":"listening"\|^等待接收'
}
# end_receiver EXPECTED_STATUS [SIGNAL]: stops $receiver with SIGNAL (or
# waits for it to end) and checks its exit code.
end_receiver() {
    local status=0
    [ -n "${2:-}" ] && kill -"$2" "$receiver"
    wait "$receiver" || status=$?
    [ "$status" = "$1" ] || fail "the receiver ended with $status, expected $1"
}
# The "%10d" size field of an offer.
size_field() { printf '%10d' "$1"; }

# --- with the real window, both ways, Chinese names ----------------------------
to_window="網際網路測試檔案.txt"
printf '中文內容 %.0s' {1..3000} >"$work/a/$to_window"
inB "$driver" --peer "$NETNS_ADDR_A" --save-dir "$work/b" --receives 1 --timeout 60 >"$logs/window.log" 2>&1 &
window=$!
wait_for_line "$logs/window.log" '^READY'
inA "$cli" send "$NETNS_ADDR_B" "$work/a/$to_window" >"$logs/send.log" 2>&1 || fail "send: $(cat "$logs/send.log")"
wait "$window" || fail "window: $(cat "$logs/window.log")"
grep -q "^傳送完成!" "$logs/send.log"
grep -q "^TITLE 接收檔案:$to_window$" "$logs/window.log"
cmp "$work/a/$to_window" "$work/b/$to_window"
echo "ok: the command line sends to the window"

from_window="從視窗傳來的檔案.bin"
head -c $((1024 * 1024 + 300)) /dev/urandom >"$work/b/$from_window"
start_receiver "$NETNS_A" "$logs/from_window.log" --json --dir "$work/a" --once
inB "$driver" --peer "$NETNS_ADDR_A" --send "$work/b/$from_window" --timeout 60 >"$logs/window_send.log" 2>&1 ||
    fail "window send: $(cat "$logs/window_send.log")"
end_receiver 0
grep -q "\"event\":\"accepted\",\"file\":\"$work/a/$from_window\"" "$logs/from_window.log"
grep -q '"event":"completed"' "$logs/from_window.log"
cmp "$work/b/$from_window" "$work/a/$from_window"
echo "ok: the window sends to the command line, which ends after one file with --once"

# --- two copies on one host with --port ----------------------------------------
mkdir -p "$work/local" "$work/other"
head -c $((3 * 1024 * 1024 + 5)) /dev/urandom >"$work/a/big.bin"
head -c 5000 /dev/urandom >"$work/other/big.bin"
send_local() { inA "$cli" send 127.0.0.1 "$@" --port 7002 --peer-port 7001; }
start_receiver "$NETNS_A" "$logs/local.log" --json --dir "$work/local" --port 7001 --peer-port 7002

send_local "$work/a/big.bin" >"$logs/pipe.out" 2>&1 || fail "send: $(cat "$logs/pipe.out")"
[ "$(wc -l <"$logs/pipe.out")" = 1 ] && grep -q '^傳送完成!.*3145733 位元組' "$logs/pipe.out" &&
    ! grep -q $'\e' "$logs/pipe.out" || fail "not on a terminal, one final line only: $(cat -A "$logs/pipe.out")"
cmp "$work/a/big.bin" "$work/local/big.bin"
echo "ok: one final line and no progress line when the output is not a terminal"

inA script -qec "$cli send 127.0.0.1 $work/a/big.bin --port 7002 --peer-port 7001" /dev/null >"$logs/pty.out" ||
    fail "send on a terminal: $(cat -A "$logs/pty.out")"
grep -q $'\r[^\r]*(100%)[^\r]*\e\\[K' "$logs/pty.out" && grep -q '傳送完成!' "$logs/pty.out" ||
    fail "no progress line on a terminal: $(cat -A "$logs/pty.out")"
cmp "$work/a/big.bin" "$work/local/big (1).bin"
echo "ok: a progress line on a pseudo-terminal; a second file of a name lands beside the first"

send_local "$work/other/big.bin" >/dev/null
cmp "$work/other/big.bin" "$work/local/big (2).bin" && cmp "$work/a/big.bin" "$work/local/big.bin"
end_receiver 143 TERM
start_receiver "$NETNS_A" "$logs/overwrite.log" --json --dir "$work/local" --port 7001 --peer-port 7002 \
    --overwrite --once
send_local "$work/other/big.bin" >/dev/null
end_receiver 0
cmp "$work/other/big.bin" "$work/local/big.bin"
[ "$(ls "$work/local" | wc -l)" = 3 ] || fail "files in the folder: $(ls "$work/local")"
echo "ok: no overwrite without --overwrite, and over the file with it; SIGTERM exits 143"

# --- declines, failed steps and exit codes -----------------------------------------
start_receiver "$NETNS_A" "$logs/max_size.log" --json --dir "$work/local" --port 7001 --peer-port 7002 --max-size 4096
status=0
send_local "$work/other/big.bin" --json >"$logs/declined.out" 2>&1 || status=$?
[ "$status" = 1 ] && grep -q '"step":"offer-declined"' "$logs/declined.out" ||
    fail "a larger offer than --max-size: status $status, $(cat "$logs/declined.out")"
grep -q '"event":"declined".*"reason":"too-large"' "$logs/max_size.log"

for command in "receive --dir $work/local --port 7001" "send 127.0.0.1 $work/a/big.bin --port 7001"; do
    status=0
    inA "$cli" $command >"$logs/port.out" 2>&1 || status=$?
    [ "$status" = 3 ] && grep -q '7001' "$logs/port.out" || fail "$command on a port in use: status $status"
done
end_receiver 130 INT
echo "ok: --max-size is answered with NK and the sender names the step; a port in use exits 3"

status=0
inA "$cli" send 127.0.0.1 "$work/a/big.bin" --port 7003 --peer-port 7004 --json >"$logs/unanswered.out" 2>&1 ||
    status=$?
[ "$status" = 1 ] && grep -q '"step":"probe-unanswered"' "$logs/unanswered.out" ||
    fail "a probe nobody answers: status $status, $(cat "$logs/unanswered.out")"
echo "ok: a probe nobody answers fails with exit code 1 and says so"

touch "$work/plain"
before=$(ls -lA "$work/local")
while IFS='|' read -r what arguments; do
    status=0
    inA "$cli" $arguments >"$logs/usage.out" 2>&1 || status=$?
    [ "$status" = 2 ] && [ -s "$logs/usage.out" ] || fail "$what: status $status, $(cat "$logs/usage.out")"
done <<CASES
a missing file|send 127.0.0.1 $work/none.bin
a folder as the file|send 127.0.0.1 $work/a
an unresolvable host|send no-such-host.invalid $work/a/big.bin
the any-address as the host|send 0.0.0.0 $work/a/big.bin
a missing folder|receive --dir $work/none
a file as the folder|receive --dir $work/plain
no --dir|receive
an unknown command|fetch 127.0.0.1
no command|--json
a receive option to send|send 127.0.0.1 $work/a/big.bin --overwrite
a port out of range|receive --dir $work/local --port 70000
a negative size|receive --dir $work/local --max-size -1
an unknown option|receive --dir $work/local --colour
CASES
# A folder on a read-only mount, made in the namespace's own mount table.
status=0
inA bash -c 'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" && exec timeout 20 "$2" receive --dir "$1"' - \
    "$work/local" "$cli" >"$logs/usage.out" 2>&1 || status=$?
[ "$status" = 2 ] && grep -q "$work/local" "$logs/usage.out" || fail "a read-only folder: status $status"
[ "$(ls -lA "$work/local")" = "$before" ] || fail "bad input changed the folder"
echo "ok: bad input exits 2 with a message and changes nothing"

# --- a scripted peer on the other host -----------------------------------------------
# Replies go to port 6668 of the address each datagram came from: the peer
# binds it there.
peer_script() { inB "$peer" --bind 6668 "$NETNS_ADDR_A" 6668; }
mkdir -p "$work/nest/drop"
sha_passwd=$(sha256sum /etc/passwd)
touch "$work/nest/marker"
start_receiver "$NETNS_A" "$logs/names.log" --json --dir "$work/nest/drop"
for name in '..' '/etc/passwd' 'a\\b' 'C:\\x'; do
    printf '> OP%s%s\n< AK\n> DAabc\n< AK\n> CL%s\n< AK\n' "$(size_field 3)" "$name" "$name"
done | peer_script || fail "names: $(cat "$logs/names.log")"
[ "$(cd "$work/nest/drop" && ls -A | sort | tr '\n' '|')" = "_etc_passwd|b|x|未命名檔案|" ] ||
    fail "names in the folder: $(ls -A "$work/nest/drop")"
[ -z "$(find "$work/nest" -newer "$work/nest/marker" ! -path "$work/nest/drop/*" ! -path "$work/nest/drop")" ] ||
    fail "written outside the folder: $(find "$work/nest" -newer "$work/nest/marker")"
[ "$(sha256sum /etc/passwd)" = "$sha_passwd" ]
for file in "$work/nest/drop"/*; do [ "$(cat "$file")" = abc ] || fail "$file holds $(cat "$file")"; done
echo "ok: offered names that try to leave the folder land inside it"

# A thousand offers, each answered before the next (REPLY: AK or NK).
flood() {
    for ((i = 0; i < 1000; i++)); do printf '> OP%10dstranger%d.txt\n< %s\n' 100 "$i" "$1"; done
}
before=$(ls -lA --time-style=full-iso "$work/nest/drop")
flood AK | peer_script
wait_for_lines "$logs/names.log" '"event":"unfinished".*"removed":true' 999
end_receiver 143 TERM
[ "$(ls -lA --time-style=full-iso "$work/nest/drop")" = "$before" ] ||
    fail "offers from a stranger changed the folder: $(ls -A "$work/nest/drop" | head)"
start_receiver "$NETNS_A" "$logs/from.log" --json --dir "$work/nest/drop" --from 127.0.0.1
flood NK | peer_script
wait_for_lines "$logs/from.log" '"event":"declined".*"reason":"not-allowed"' 1000
[ "$(ls -lA --time-style=full-iso "$work/nest/drop")" = "$before" ] && ! grep -q '"accepted"' "$logs/from.log" ||
    fail "--from let a stranger's offer in"
end_receiver 130 INT
echo "ok: a thousand offers from a stranger leave the folder as it was; --from declines them"

mkdir -p "$work/partial"
# In text this time, with an escape sequence in the offered name, which
# must not reach the terminal.
start_receiver "$NETNS_A" "$logs/partial.log" --dir "$work/partial"
block=$(printf 'x%.0s' {1..1024})
printf '> OP%spart\\x1b[2J.bin\n< AK\n> DA%s\n< AK\n> DA%s\n< AK\n' "$(size_field 4096)" "$block" "$block" | peer_script
end_receiver 130 INT
partial="$work/partial/part_[2J.bin"
[ "$(cat "$partial")" = "$block$block" ] || fail "the received prefix: $(ls -A "$work/partial")"
grep -qF "已中斷,檔案未接收完整:$partial(已收 2048 / 4096 位元組)" "$logs/partial.log" &&
    ! grep -q $'\e' "$logs/partial.log" || fail "the incomplete file is not named: $(cat -A "$logs/partial.log")"
echo "ok: Ctrl-C during a reception keeps the received prefix, names the file and exits 130"
