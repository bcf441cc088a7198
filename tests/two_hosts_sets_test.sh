#!/bin/bash
# Two classic copies of the program on two hosts (network namespaces joined
# by veth): several files and a folder dropped on one window go to the other
# one file after another, each byte-identical, with numbered titles; a link
# in the folder is skipped and told. Then, between two copies in the fast
# mode, the folder typed in the open dialog goes as one set into the folder
# the receiver chooses, its paths kept.
#   two_hosts_sets_test.sh FORM_DRIVER
set -euo pipefail
driver=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

netns_test_begin
mkdir -p "$work/a/folder/sub" "$work/b"
fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do
        echo "--- $log"
        grep -v '^\(TITLE\|AT [0-9.]*\) \(接收資料\|傳送資料\|([0-9]*/[0-9]*) 傳送資料\)\|^RECEIVED' "$log" || true
    done
    exit 1
}

head -c $((1024 * 1024 + 77)) /dev/urandom >"$work/a/big.bin"
printf '中文內容 %.0s' {1..2000} >"$work/a/網際網路測試檔案.txt"
head -c 3000 /dev/urandom >"$work/a/folder/sub/deep.bin"
: >"$work/a/folder/empty.bin"
ln -s "$work/a/big.bin" "$work/a/folder/link"

ip netns exec "$NETNS_B" "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/b" --receives 4 \
    --quiet-progress --timeout 240 >"$work/receiver.log" 2>&1 &
receiver=$!
wait_for_line "$work/receiver.log" '^READY'
status=0
ip netns exec "$NETNS_A" "$driver" --classic --peer "$NETNS_ADDR_B" --drop "$work/a/big.bin" \
    --drop "$work/a/網際網路測試檔案.txt" --drop "$work/a/folder" --quiet-progress --timeout 240 \
    >"$work/sender.log" 2>&1 || status=$?
wait "$receiver" || fail "the receiver failed"
[ "$status" = 0 ] || fail "the sender ended with $status"
grep -q '^RESULT 傳送完成!$' "$work/sender.log" || fail "no completed send"
for file in big.bin 網際網路測試檔案.txt folder/empty.bin folder/sub/deep.bin; do
    cmp "$work/a/$file" "$work/b/$(basename "$file")" || fail "$file differs"
done
[ ! -e "$work/b/link" ] || fail "the link was sent"
# Each file's titles say which of how many it is; the receiver's are its own.
for title in '(1/4) 尋找對方!' '(1/4) 傳送檔案:big.bin' '(2/4) 傳送檔案:網際網路測試檔案.txt' \
    '(3/4) 傳送檔案:empty.bin' '(4/4) 傳送檔案:deep.bin'; do
    grep -qxF "TITLE $title" "$work/sender.log" || fail "no title $title"
done
[ "$(grep -c '^TITLE 接收完成!$' "$work/receiver.log")" = 4 ] || fail "not four receptions"
grep -qxF "ERROR 已傳送 4 個檔案,略過 1 個項目。" "$work/sender.log" || fail "the skipped link was not told"
grep -qxF "  $work/a/folder/link(連結)" "$work/sender.log" || fail "the skipped link is not named"

mkdir -p "$work/c"
ip netns exec "$NETNS_B" "$driver" --peer "$NETNS_ADDR_A" --save-dir "$work/c" --stay --quiet-progress \
    --timeout 240 >"$work/fast-receiver.log" 2>&1 &
receiver=$!
wait_for_line "$work/fast-receiver.log" '^READY'
status=0
ip netns exec "$NETNS_A" "$driver" --peer "$NETNS_ADDR_B" --send "$work/a/folder" --quiet-progress --timeout 240 \
    >"$work/fast-sender.log" 2>&1 || status=$?
kill -TERM "$receiver"
wait "$receiver" || fail "the fast receiver failed"
[ "$status" = 0 ] || fail "the fast sender ended with $status"
for file in folder/empty.bin folder/sub/deep.bin; do
    cmp "$work/a/$file" "$work/c/$file" || fail "$file differs in the set"
done
[ ! -e "$work/c/folder/link" ] || fail "the link was sent in the set"
grep -qxF "ERROR 已傳送 2 個檔案,略過 1 個項目。" "$work/fast-sender.log" || fail "the set's skipped link was not told"
echo "ok: two files and a folder from one classic copy to another, each identical; a folder typed goes as a set"
