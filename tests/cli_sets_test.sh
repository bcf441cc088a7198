#!/bin/bash
# The command line sends several files and folders to a classic copy of the
# window on another host (network namespaces joined by veth): each file comes
# whole and identical, under its own name; the first file the receiver
# declines stops the rest, and the summary says what went, what did not and
# what was skipped.
#   cli_sets_test.sh CLI FORM_DRIVER
set -euo pipefail
cli=$(realpath "$1")
driver=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

netns_test_begin
logs=$work/logs
mkdir -p "$logs" "$work/a/folder/sub" "$work/a/folder/empty" "$work/b" "$work/c"

head -c 5000 /dev/urandom >"$work/a/one.bin"
printf '中文內容 %.0s' {1..700} >"$work/a/二.txt"
head -c 2048 /dev/urandom >"$work/a/folder/sub/deep.bin"
head -c 1 /dev/urandom >"$work/a/folder/a.bin"
: >"$work/a/folder/zero.bin"

# --- several files and a folder, all whole ---------------------------------------
ip netns exec "$NETNS_B" "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/b" --receives 5 --timeout 120 \
    >"$logs/window.log" 2>&1 &
window=$!
wait_for_line "$logs/window.log" '^READY'
status=0
inA "$cli" send "$NETNS_ADDR_B" "$work/a/one.bin" "$work/a/二.txt" "$work/a/folder" --json \
    >"$logs/send.json" 2>&1 || status=$?
wait "$window" || fail "window: $(cat "$logs/window.log")"
[ "$status" = 0 ] || fail "send ended with $status: $(cat "$logs/send.json")"
for file in one.bin 二.txt folder/a.bin folder/sub/deep.bin folder/zero.bin; do
    cmp "$work/a/$file" "$work/b/$(basename "$file")" || fail "$file differs"
done
# Depth first in the byte order of names, each file started and sent.
order=$(grep -o '"event":"file-start".*' "$logs/send.json" | grep -o '"path":"[^"]*"' | tr '\n' ' ')
[ "$order" = '"path":"one.bin" "path":"二.txt" "path":"folder/a.bin" "path":"folder/sub/deep.bin" "path":"folder/zero.bin" ' ] ||
    fail "order: $order"
[ "$(grep -c '"event":"sent"' "$logs/send.json")" = 5 ] || fail "sent events: $(cat "$logs/send.json")"
grep -q '"event":"start".*"files":5' "$logs/send.json" || fail "start: $(cat "$logs/send.json")"
grep -q '"event":"summary".*"notSent":\[\].*"seconds":[0-9.e-]*,"sent":5.*"skipped":\[\]' "$logs/send.json" ||
    fail "summary: $(cat "$logs/send.json")"
# The receiver saw each file's own classic transfer.
[ "$(grep -c '^TITLE 接收完成!$' "$logs/window.log")" = 5 ] || fail "receptions: $(cat "$logs/window.log")"
echo "ok: two files and a folder, each whole"

# --- the first decline stops the rest; skipped items are told -----------------------
ln -s "$work/a/one.bin" "$work/a/folder/link"
mkfifo "$work/a/folder/pipe"
ip netns exec "$NETNS_B" "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/c" --decline-matching deep --stay --timeout 120 \
    >"$logs/window2.log" 2>&1 &
window=$!
wait_for_line "$logs/window2.log" '^READY'
status=0
inA "$cli" send "$NETNS_ADDR_B" "$work/a/folder" >"$logs/send2.log" 2>&1 || status=$?
kill -TERM "$window"
wstatus=0
wait "$window" || wstatus=$?
[ "$wstatus" = 0 ] && grep -q '^STOPPED' "$logs/window2.log" || fail "window ended with $wstatus: $(cat "$logs/window2.log")"
[ "$status" = 1 ] || fail "send ended with $status, expected 1: $(cat "$logs/send2.log")"
cmp "$work/a/folder/a.bin" "$work/c/a.bin" || fail "a.bin differs"
[ ! -e "$work/c/deep.bin" ] && [ ! -e "$work/c/zero.bin" ] || fail "files after the declined one were sent"
grep -q '^DECLINE deep.bin$' "$logs/window2.log" || fail "no decline: $(cat "$logs/window2.log")"
grep -q "^(1/3) 傳送完成!$work/a/folder/a.bin," "$logs/send2.log" || fail "first file: $(cat "$logs/send2.log")"
grep -q "^udpfiletransfer-cli: (2/3) 傳送失敗!對方拒絕接收此檔案。$work/a/folder/sub/deep.bin" "$logs/send2.log" ||
    fail "declined file: $(cat "$logs/send2.log")"
grep -q "^udpfiletransfer-cli: 略過(不是一般檔案,或無法讀取):$work/a/folder/link$" "$logs/send2.log" || fail "link not told"
grep -q "^共 3 個檔案:已傳送 1 個,未傳送 2 個,略過 2 個,傳統模式(UDP)。未傳送:$work/a/folder/sub/deep.bin、$work/a/folder/zero.bin。略過:$work/a/folder/link、$work/a/folder/pipe$" \
    "$logs/send2.log" || fail "summary: $(cat "$logs/send2.log")"
echo "ok: the first decline stops the rest, and the summary tells"

# --- a fast set that meets files already there -----------------------------------------
# The receiving command line declines it without --overwrite; the sender says so,
# not as a classic "declined" or "no answer".
mkdir -p "$work/d/folder/sub"
echo "mine" >"$work/d/folder/sub/deep.bin"
ip netns exec "$NETNS_B" "$cli" receive --json --dir "$work/d" >"$logs/receive3.log" 2>&1 &
receiver=$!
wait_for_line "$logs/receive3.log" '"event":"listening"'
rm -f "$work/a/folder/link" "$work/a/folder/pipe"
status=0
inA "$cli" send "$NETNS_ADDR_B" "$work/a/folder" >"$logs/send3.log" 2>&1 || status=$?
inA "$cli" send "$NETNS_ADDR_B" "$work/a/folder" --json >"$logs/send3.json" 2>&1 || status=$?
end_receiver 143 TERM
[ "$status" = 1 ] || fail "send ended with $status, expected 1: $(cat "$logs/send3.log")"
grep -q "^udpfiletransfer-cli: (1/3) 傳送失敗!對方已有同名檔案,且不同意取代。$work/a/folder/a.bin,已傳送 0 / 2049 位元組,用時 [0-9.]* 秒,快速模式(TCP)$" \
    "$logs/send3.log" || fail "exists: $(cat "$logs/send3.log")"
grep -q '"event":"failed",.*"why":"exists"' "$logs/send3.json" || fail "exists in JSON: $(cat "$logs/send3.json")"
grep -q '"event":"summary",.*"mode":"fast".*"resumed":0' "$logs/send3.json" || fail "summary: $(cat "$logs/send3.json")"
[ "$(cat "$work/d/folder/sub/deep.bin")" = mine ] || fail "a file was replaced without --overwrite"
echo "ok: a fast set declined for files already there is told so, on the line and in JSON"
