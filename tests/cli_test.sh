#!/bin/bash
# The command line on two hosts (network namespaces joined by veth): with the
# real window both ways, with itself on one host, and with a scripted peer
# that offers hostile names, floods it with offers, sends more or less than
# it announced, stops mid-file and competes with another sender; with a user
# who plants links in a shared folder, full disks, names that are not UTF-8
# and a host that cannot be reached.
#   cli_test.sh CLI FORM_DRIVER UDP_PEER SYMLINK_SWAPPER
set -euo pipefail
cli=$(realpath "$1")
driver=$(realpath "$2")
peer=$(realpath "$3")
swapper=$(realpath "$4")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

netns_test_begin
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
# The "%10d" size field of an offer.
size_field() { printf '%10d' "$1"; }

# --- with the real window, both ways, Chinese names ----------------------------
to_window="網際網路測試檔案.txt"
printf '中文內容 %.0s' {1..3000} >"$work/a/$to_window"
inB "$driver" --peer "$NETNS_ADDR_A" --save-dir "$work/b" --receives 1 --timeout 60 >"$logs/window.log" 2>&1 &
window=$!
wait_for_line "$logs/window.log" '^READY'
# The address typed with leading zeros, which the endpoint reads as octal
# numbers (as the window's IP box does): 10.66.012.002 is 10.66.10.2.
IFS=. read -r _ _ subnet _ <<<"$NETNS_ADDR_B"
typed_b=$(printf '10.66.0%o.002' "$subnet")
inA "$cli" send "$typed_b" "$work/a/$to_window" >"$logs/send.log" 2>&1 || fail "send: $(cat "$logs/send.log")"
wait "$window" || fail "window: $(cat "$logs/window.log")"
grep -q "^傳送 $work/a/$to_window(.* 位元組)到 $NETNS_ADDR_B(輸入為 $typed_b),UDP 連接埠 6668$" "$logs/send.log" ||
    fail "the address sent to is not named: $(cat "$logs/send.log")"
grep -q "^傳送完成!" "$logs/send.log"
grep -q "^TITLE 接收檔案:$to_window$" "$logs/window.log"
cmp "$work/a/$to_window" "$work/b/$to_window"
echo "ok: the command line sends to the window, and names the address it read from what was typed"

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
mkdir -p "$work/local" "$work/other" "$work/newer"
head -c $((3 * 1024 * 1024 + 5)) /dev/urandom >"$work/a/big.bin"
head -c $((3 * 1024 * 1024 + 5)) /dev/urandom >"$work/newer/big.bin"
head -c 5000 /dev/urandom >"$work/other/big.bin"
send_local() { inA "$cli" send 127.0.0.1 "$@" --port 7002 --peer-port 7001; }
start_receiver "$NETNS_A" "$logs/local.log" --json --dir "$work/local" --port 7001 --peer-port 7002

send_local "$work/a/big.bin" >"$logs/pipe.out" 2>&1 || fail "send: $(cat "$logs/pipe.out")"
[ "$(wc -l <"$logs/pipe.out")" = 2 ] && head -1 "$logs/pipe.out" | grep -q '^傳送 .*到 127.0.0.1,UDP 連接埠 7001$' &&
    tail -1 "$logs/pipe.out" | grep -q '^傳送完成!.*3145733 位元組' && ! grep -q $'\e' "$logs/pipe.out" ||
    fail "not on a terminal, a first and a final line only: $(cat -A "$logs/pipe.out")"
cmp "$work/a/big.bin" "$work/local/big.bin"
echo "ok: a first and a final line and no progress line when the output is not a terminal"

inA script -qec "$cli send 127.0.0.1 $work/newer/big.bin --port 7002 --peer-port 7001" /dev/null >"$logs/pty.out" ||
    fail "send on a terminal: $(cat -A "$logs/pty.out")"
grep -q $'\r[^\r]*(100%)[^\r]*\e\\[K' "$logs/pty.out" && grep -q '傳送完成!' "$logs/pty.out" ||
    fail "no progress line on a terminal: $(cat -A "$logs/pty.out")"
cmp "$work/newer/big.bin" "$work/local/big (1).bin"
echo "ok: a progress line on a pseudo-terminal; another file of a name lands beside the first"

send_local "$work/other/big.bin" --json >"$logs/fast.out" 2>&1 || fail "send: $(cat "$logs/fast.out")"
send_local "$work/other/big.bin" --json --classic >"$logs/classic.out" 2>&1 || fail "send: $(cat "$logs/classic.out")"
cmp "$work/other/big.bin" "$work/local/big (2).bin" && cmp "$work/other/big.bin" "$work/local/big (3).bin" &&
    cmp "$work/a/big.bin" "$work/local/big.bin"
end_receiver 143 TERM
grep -q '"event":"sent",.*"mode":"fast"' "$logs/fast.out" && grep -q '"event":"sent",.*"mode":"classic"' "$logs/classic.out" &&
    [ "$(grep -c '"event":"completed",.*"mode":"fast"' "$logs/local.log")" = 3 ] &&
    [ "$(grep -c '"event":"offer",.*"mode":"classic"' "$logs/local.log")" = 1 ] ||
    fail "modes: $(cat "$logs/fast.out" "$logs/classic.out" "$logs/local.log")"
echo "ok: copies of the command line send in the fast mode, --classic in the classic one, and the events name it"
start_receiver "$NETNS_A" "$logs/overwrite.log" --json --dir "$work/local" --port 7001 --peer-port 7002 \
    --overwrite --once --classic
send_local "$work/other/big.bin" --json >"$logs/to_classic.out"
end_receiver 0
cmp "$work/other/big.bin" "$work/local/big.bin"
[ "$(ls "$work/local" | wc -l)" = 4 ] || fail "files in the folder: $(ls "$work/local")"
grep -q '"event":"sent",.*"mode":"classic"' "$logs/to_classic.out" || fail "to receive --classic: $(cat "$logs/to_classic.out")"
echo "ok: no overwrite without --overwrite, and over the file with it; SIGTERM exits 143; receive --classic takes no fast send"

# --- a broken fast transfer resumes -------------------------------------------------
# The sender's side is slowed to 40 Mbit/s so that the receiver can be killed
# mid-file; it leaves a partial file, never the name itself, and the same
# file sent again to a new receiver moves only the bytes not yet received.
mkdir -p "$work/resume"
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/b/resumed.bin"
inB tc qdisc add dev "$NETNS_DEV_B" root tbf rate 40mbit burst 64kb latency 400ms
start_receiver "$NETNS_A" "$logs/resume_cut.log" --json --dir "$work/resume"
inB "$cli" send "$NETNS_ADDR_A" "$work/b/resumed.bin" --json >"$logs/resume_cut.out" 2>&1 &
sender=$!
partial_size() { cat "$work"/resume/resumed.bin.*.part 2>/dev/null | wc -c; }
for ((i = 0; i < 300 && $(partial_size) < 2 * 1024 * 1024; i++)); do sleep 0.1; done
end_receiver 137 KILL
status=0
wait_at_most "$sender" 30 || status=$?
held=$(partial_size)
inB tc qdisc del dev "$NETNS_DEV_B" root
[ "$status" = 1 ] && [ "$held" -ge $((2 * 1024 * 1024)) ] && [ "$held" -lt $((16 * 1024 * 1024)) ] &&
    [ ! -e "$work/resume/resumed.bin" ] || fail "the broken transfer (held $held): $(cat "$logs/resume_cut.out")"
start_receiver "$NETNS_A" "$logs/resume.log" --json --dir "$work/resume" --once
inB "$cli" send "$NETNS_ADDR_A" "$work/b/resumed.bin" --json >"$logs/resume.out" 2>&1 ||
    fail "the resumed send: $(cat "$logs/resume.out")"
end_receiver 0
cmp "$work/b/resumed.bin" "$work/resume/resumed.bin" || fail "the resumed file differs"
[ "$(ls "$work/resume")" = resumed.bin ] || fail "left in the folder: $(ls "$work/resume")"
grep -q "\"event\":\"sent\",.*\"resumed\":$held,.*\"sent\":$((16 * 1024 * 1024 - held)),\"size\":$((16 * 1024 * 1024))" \
    "$logs/resume.out" ||
    fail "the resumed send moved more than the rest of $held: $(cat "$logs/resume.out" "$logs/resume.log")"
echo "ok: a fast transfer broken by a killed receiver leaves a partial file, and the same file sent again moves only the rest"

# A sender killed mid-file, in either mode, and the same file sent again to
# the receiver that stayed: the fast mode's result line tells the bytes it
# skipped, the classic mode's tells nothing of resuming (it sends it whole).
# cut_send LOG MODE...: a send of killed.bin killed once the receiver has 2 MiB.
cut_send() {
    local log=$1
    shift
    ip netns exec "$NETNS_B" "$cli" send "$@" "$NETNS_ADDR_A" "$work/b/killed.bin" >"$log" 2>&1 &
    local sender=$!  # the command itself, which ip netns exec becomes
    wait_for_line "$logs/killed.log" '"done":[2-9][0-9]\{6\},.*"event":"progress"' 60
    kill -KILL "$sender"
    wait "$sender" || true
}
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/b/killed.bin"
mkdir -p "$work/killed"
inB tc qdisc add dev "$NETNS_DEV_B" root tbf rate 40mbit burst 64kb latency 400ms
for mode in fast classic; do
    rm -rf "$work/killed"/*
    options=()
    [ "$mode" = classic ] && options=(--classic)
    start_receiver "$NETNS_A" "$logs/killed.log" --json --dir "$work/killed" --overwrite
    cut_send "$logs/killed_cut.out" "${options[@]}"
    held=0
    if [ "$mode" = fast ]; then
        # What the receiver kept of the file, which the next send skips.
        wait_for_line "$logs/killed.log" '"event":"unfinished"' 30
        held=$(grep '"event":"unfinished"' "$logs/killed.log" | grep -o '"received":[0-9]*' | cut -d: -f2)
    fi
    inB "$cli" send "${options[@]}" "$NETNS_ADDR_A" "$work/b/killed.bin" >"$logs/killed_$mode.out" 2>&1 ||
        fail "the $mode send after a killed one: $(cat "$logs/killed_$mode.out" "$logs/killed.log")"
    end_receiver 143 TERM
    cmp "$work/b/killed.bin" "$work/killed/killed.bin" || fail "the $mode copy after a killed send differs"
    line=$(grep '^傳送完成!' "$logs/killed_$mode.out") || fail "no result line: $(cat "$logs/killed_$mode.out")"
    if [ "$mode" = fast ]; then
        [ "$held" -gt 0 ] && [[ "$line" == *",接續傳送,略過對方已有的 $held 位元組("*",快速模式(TCP)" ]] ||
            fail "the fast line after a killed send (held $held): $line"
    else
        [[ "$line" != *接續* && "$line" == *",傳統模式(UDP)" ]] || fail "the classic line after a killed send: $line"
    fi
done
inB tc qdisc del dev "$NETNS_DEV_B" root
echo "ok: a killed sender's file sent again: the fast line tells the bytes skipped, the classic line nothing of resuming"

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
[ "$status" = 1 ] && grep -q '"step":"probe-unanswered"' "$logs/unanswered.out" &&
    grep -q '^{"address":"127.0.0.1","event":"start",.*"host":"127.0.0.1","port":7004,' "$logs/unanswered.out" ||
    fail "a probe nobody answers: status $status, $(cat "$logs/unanswered.out")"
echo "ok: a probe nobody answers fails with exit code 1 and says so"

# A host with no route to it, in a network namespace of its own with no
# interface up: nothing leaves it, and the system refuses the first datagram.
status=0
LC_ALL=C unshare --net "$cli" send "$NETNS_ADDR_B" "$work/a/big.bin" --json >"$logs/unreachable.out" 2>&1 ||
    status=$?
[ "$status" = 1 ] &&
    grep -q '"reason":"系統無法送出尋找對方的封包:Network is unreachable",.*"step":"probe-not-sent"' \
        "$logs/unreachable.out" || fail "a host with no route: status $status, $(cat "$logs/unreachable.out")"
echo "ok: a datagram the system refuses fails the send with the system's reason"

touch "$work/plain"
mkdir -p "$work/nothing/empty"
before=$(ls -lA "$work/local")
while IFS='|' read -r what arguments; do
    status=0
    inA timeout 20 "$cli" $arguments >"$logs/usage.out" 2>&1 || status=$?
    [ "$status" = 2 ] && [ -s "$logs/usage.out" ] || fail "$what: status $status, $(cat "$logs/usage.out")"
done <<CASES
a missing file|send 127.0.0.1 $work/none.bin
a folder with no file to send|send 127.0.0.1 $work/nothing
an unresolvable host|send no-such-host.invalid $work/a/big.bin
the any-address as the host|send 0.0.0.0 $work/a/big.bin
a missing folder|receive --dir $work/none
a file as the folder|receive --dir $work/plain
an argument to receive|receive --dir $work/local extra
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
[ "$(cat "$partial.part")" = "$block$block" ] && [ ! -e "$partial" ] ||
    fail "the received prefix: $(ls -A "$work/partial")"
grep -qF "已中斷,檔案未接收完整:$partial(已收 2048 / 4096 位元組),改名為 $partial.part" "$logs/partial.log" &&
    ! grep -q $'\e' "$logs/partial.log" || fail "the incomplete file is not named: $(cat -A "$logs/partial.log")"
echo "ok: Ctrl-C during a reception keeps the received prefix as NAME.part, names it and exits 130"

# --- sizes that differ from the offer, --max-size, declined offers ------------------
mkdir -p "$work/sizes"
blocks() { printf '> DA%s\n< AK\n' "$@"; }
kilobyte=$(printf 'k%.0s' {1..1024})
thousand=${kilobyte:24}
start_receiver "$NETNS_A" "$logs/sizes.log" --json --dir "$work/sizes" --max-size 5000
{
    printf '> OP%sshort.bin\n< AK\n' "$(size_field 5000)"
    blocks "$thousand" "$thousand" "$thousand"
    printf '> CLshort.bin\n< AK\n'
    printf '> OP%slong.bin\n< AK\n' "$(size_field 10)"
    blocks 0123456789 0123456789
    printf '> CLlong.bin\n< AK\n'
    printf '> OP%sexact.bin\n< AK\n' "$(size_field 3)"
    blocks abc
    printf '> CLexact.bin\n< AK\n'
    # Past --max-size: that block and everything after it go unanswered,
    # a smaller block that would still fit and the close among them.
    printf '> OP%scut.bin\n< AK\n' "$(size_field 4500)"
    blocks "$kilobyte" "$kilobyte" "$kilobyte" "$kilobyte"
    printf '> DA%s\n~ 1000\n> DAabc\n> CLcut.bin\n~ 1000\n' "$kilobyte"
    # A sender whose next offer is declined has left its file: the close
    # that follows completes nothing.
    printf '> OP%sleft.bin\n< AK\n' "$(size_field 2000)"
    blocks "$kilobyte"
    printf '> OP%shuge.bin\n< NK\n> CLleft.bin\n~ 1000\n' "$(size_field 99999)"
} | peer_script || fail "sizes: $(cat "$logs/sizes.log")"
end_receiver 143 TERM
for expected in '"announced":5000,"event":"completed",.*"received":3000,.*"size":3000,"sizeDiffers":true' \
    '"announced":10,"event":"completed",.*"received":20,.*"size":20,"sizeDiffers":true' \
    '"announced":3,"event":"completed",.*"received":3,.*"size":3,"sizeDiffers":false' \
    "\"event\":\"too-large\",\"file\":\"$work/sizes/cut.bin\",\"received\":4096,\"removed\":false,\"renamedTo\":\"$work/sizes/cut.bin.part\"" \
    "\"event\":\"unfinished\",\"file\":\"$work/sizes/left.bin\",\"received\":1024,\"removed\":false,\"renamedTo\":\"$work/sizes/left.bin.part\""; do
    grep -q "$expected" "$logs/sizes.log" || fail "no line $expected: $(cat "$logs/sizes.log")"
done
[ "$(grep -c '"event":"completed"' "$logs/sizes.log")" = 3 ] || fail "completed: $(cat "$logs/sizes.log")"
[ "$(ls "$work/sizes" | tr '\n' ' ')" = "cut.bin.part exact.bin left.bin.part long.bin short.bin " ] ||
    fail "files: $(ls "$work/sizes")"
[ "$(stat -c %s "$work/sizes/cut.bin.part")" = 4096 ] || fail "cut.bin.part holds $(stat -c %s "$work/sizes/cut.bin.part")"
echo "ok: a size that differs from the offer is stated; a reception cut by --max-size or left by its sender never completes"

start_receiver "$NETNS_A" "$logs/short.log" --dir "$work/sizes" --once
printf '> OP%sshort.bin\n< AK\n> DA%s\n< AK\n> CLshort.bin\n< AK\n' "$(size_field 5000)" "$kilobyte" | peer_script
end_receiver 4
grep -q "^接收完成:$work/sizes/short (1).bin,1024 位元組,用時 [0-9.]* 秒 但收到 1024 bytes,對方宣告 5000 bytes$" \
    "$logs/short.log" || fail "a short file in text: $(cat "$logs/short.log")"
echo "ok: --once ends with exit code 4 after a file whose size differs from the offer"

# --- one sender at a time -------------------------------------------------------------
# The receiver on ports of its own, so that a second sender on its host (at
# 127.0.0.1) hears the replies meant for it.
mkdir -p "$work/busy"
start_receiver "$NETNS_A" "$logs/busy.log" --json --dir "$work/busy" --port 7001 --peer-port 7002
second_sender() { inA "$peer" --bind 7002 127.0.0.1 7001; }
mkfifo "$work/first_sender"
inB "$peer" --bind 7002 "$NETNS_ADDR_A" 7001 <"$work/first_sender" >"$logs/first_sender.out" 2>&1 &
first_sender=$!
exec 3>"$work/first_sender"
printf '> OP%sfirst.txt\n< AK\n> DAone\n< AK\n' "$(size_field 6)" >&3
wait_for_line "$logs/busy.log" '"event":"accepted"'
printf '> OP%ssecond.txt\n< NK\n> DAxxx\n> CLsecond.txt\n~ 1000\n' "$(size_field 3)" | second_sender ||
    fail "an offer during a reception: $(cat "$logs/busy.log")"
printf '> DAtwo\n< AK\n> CLfirst.txt\n< AK\n' >&3
exec 3>&-
wait "$first_sender" || fail "the first sender: $(cat "$logs/first_sender.out")"
grep -q '"event":"declined","from":"127.0.0.1",.*"reason":"busy"' "$logs/busy.log" &&
    [ "$(cat "$work/busy/first.txt")" = onetwo ] && [ ! -e "$work/busy/second.txt" ] ||
    fail "busy: $(cat "$logs/busy.log")"
# A reception whose sender went quiet for longer than 5 s gives way.
printf '> OP%sthird.txt\n< AK\n> DAone\n< AK\n' "$(size_field 6)" | inB "$peer" --bind 7002 "$NETNS_ADDR_A" 7001
sleep 5.5
printf '> OP%sfourth.txt\n< AK\n> DAfour\n< AK\n> CLfourth.txt\n< AK\n' "$(size_field 4)" | second_sender ||
    fail "an offer after a quiet reception: $(cat "$logs/busy.log")"
end_receiver 143 TERM
grep -q "\"event\":\"unfinished\",\"file\":\"$work/busy/third.txt\",.*\"renamedTo\":\"$work/busy/third.txt.part\"" \
    "$logs/busy.log" && [ "$(cat "$work/busy/third.txt.part")" = one ] && [ "$(cat "$work/busy/fourth.txt")" = four ] ||
    fail "a quiet reception: $(cat "$logs/busy.log"; ls "$work/busy")"
echo "ok: another sender is declined as busy while a reception moves, and replaces a quiet one, left as NAME.part"

# --- a shared folder where another user plants links ------------------------------------
# As if the receiver ran as root on a folder anyone may write to: each file
# it makes is at once replaced by a link to a file outside the folder. The
# receiver writes through the descriptor it made the file with, so the link
# never leads its writes out.
mkdir -p "$work/shared"
chmod 0777 "$work/shared"
printf 'root only' >"$work/secret"
receptions=200
"$swapper" "$work/shared" "$work/secret" "$receptions" >"$logs/swapper.out" 2>&1 &
swapping=$!
start_receiver "$NETNS_A" "$logs/race.log" --json --dir "$work/shared"
for ((i = 0; i < receptions; i++)); do
    printf '> OP%sr%d.txt\n< AK\n> DAstolen\n< AK\n> CLr%d.txt\n< AK\n' "$(size_field 6)" "$i" "$i"
done | peer_script || fail "receptions in a shared folder: $(tail "$logs/race.log")"
wait "$swapping" || fail "swapper: $(cat "$logs/swapper.out")"
end_receiver 143 TERM
[ "$(cat "$logs/swapper.out")" = "$receptions" ] || fail "files replaced: $(cat "$logs/swapper.out")"
[ "$(cat "$work/secret")" = "root only" ] || fail "a write went out of the folder: $(cat "$work/secret")"
echo "ok: links planted over $receptions new files in a shared folder never take a write out of it"

# --- failures of the folder, as JSON events ------------------------------------------------
# A small file system with room for 16 KiB and one file besides its root.
mkdir -p "$work/small"
# Each command execs the next, so that $receiver is the receiver's own.
ip netns exec "$NETNS_A" bash -c 'mount -t tmpfs -o size=16k,nr_inodes=2 tmpfs "$1" &&
    exec "$2" receive --json --dir "$1"' - "$work/small" "$cli" >"$logs/small.log" 2>&1 &
receiver=$!
wait_for_line "$logs/small.log" '"event":"listening"'
{
    printf '> OP%sfull.bin\n< AK\n' "$(size_field 40000)"
    for ((i = 0; i < 30; i++)); do printf '> DA%s\n' "$kilobyte"; done
} | peer_script
wait_for_line "$logs/small.log" '"event":"error"'
printf '> OP%smore.bin\n< NK\n' "$(size_field 3)" | peer_script || fail "no file can be made: $(cat "$logs/small.log")"
end_receiver 143 TERM
grep -q '"event":"error",.*"message":"Disk full","reason":"write-failed","received":16384,.*"renamedTo":".*/full.bin.part"' \
    "$logs/small.log" &&
    grep -q '"event":"error",.*"message":"Disk full",.*"reason":"create-failed"' "$logs/small.log" ||
    fail "failures of the folder: $(cat "$logs/small.log")"
echo "ok: a full disk and a file that cannot be made are JSON events"

# The same small disk in the fast mode: a file larger than its free space is
# declined before anything is written (reason no-space), so that no partial
# file fills the disk to its last byte, and the sender is told.
mkdir -p "$work/small_fast"
ip netns exec "$NETNS_A" bash -c 'mount -t tmpfs -o size=16k,nr_inodes=2 tmpfs "$1" &&
    exec "$2" receive --json --dir "$1"' - "$work/small_fast" "$cli" >"$logs/small_fast.log" 2>&1 &
receiver=$!
wait_for_line "$logs/small_fast.log" '"event":"listening"'
head -c 40000 /dev/urandom >"$work/a/full_fast.bin"
status=0
inB "$cli" send "$NETNS_ADDR_A" "$work/a/full_fast.bin" --json >"$logs/full_fast.out" 2>&1 || status=$?
end_receiver 143 TERM
[ "$status" = 1 ] && grep -q '"event":"failed",.*"mode":"fast",.*"step":"offer-declined"' "$logs/full_fast.out" &&
    grep -q '"event":"declined",.*"reason":"no-space"' "$logs/small_fast.log" &&
    ! grep -q '"partial"' "$logs/small_fast.log" || fail "a file larger than the disk in the fast mode: $(cat "$logs/full_fast.out" "$logs/small_fast.log")"
echo "ok: a fast-mode file larger than the disk is declined before anything is written, and the sender is told"

# --- names that are not UTF-8 --------------------------------------------------------------
big5_name=$'\xa4\xa4\xa4\xe5.txt'
latin1_dir="$work/caf"$'\xe9'
mkdir -p "$latin1_dir"
printf 'Big5 name' >"$work/a/$big5_name"
start_receiver "$NETNS_A" "$logs/bytes.log" --json --dir "$latin1_dir" --once
inB "$cli" send "$NETNS_ADDR_A" "$work/a/$big5_name" --json >"$logs/bytes_send.log" 2>&1 ||
    fail "a Big5 file name: $(cat "$logs/bytes_send.log")"
end_receiver 0
[ "$(ls "$latin1_dir" | wc -l)" = 1 ] && cmp "$work/a/$big5_name" "$latin1_dir"/* ||
    fail "received: $(ls "$latin1_dir")"
for log in "$logs/bytes.log" "$logs/bytes_send.log"; do
    iconv -f UTF-8 -t UTF-8 "$log" >/dev/null || fail "not UTF-8: $(cat -A "$log")"
done
grep -qF '"file":"'"$work"'/a/\\xA4\\xA4\\xA4\\xE5.txt"' "$logs/bytes_send.log" &&
    grep -qF '"dir":"'"$work"'/caf\\xE9"' "$logs/bytes.log" || fail "names: $(cat "$logs/bytes.log" "$logs/bytes_send.log")"
echo "ok: paths that are not UTF-8 are sent from and received into, and shown as valid UTF-8"
