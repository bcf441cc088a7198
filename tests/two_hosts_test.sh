#!/bin/bash
# Two copies of the program on two hosts (network namespaces joined by veth),
# each IP box holding the other's address: a few MiB one way, a file with a
# Chinese name the other way, both byte-identical.
#   two_hosts_test.sh FORM_DRIVER
set -euo pipefail
driver=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

netns_test_begin
mkdir -p "$work/a" "$work/b"

# transfer FROM_NS FROM_ADDR TO_NS TO_ADDR FILE SAVE_DIR
# The copies' time limits only end a hung copy: they count from its start,
# which a sanitizer build on a busy machine makes slow.
transfer() {
    local from_ns=$1 from_addr=$2 to_ns=$3 to_addr=$4 file=$5 save_dir=$6 tag=$7
    ip netns exec "$to_ns" "$driver" --peer "$from_addr" --save-dir "$save_dir" --receives 1 --timeout 240 \
        >"$work/$tag.receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$work/$tag.receiver.log" '^READY'
    local status=0
    ip netns exec "$from_ns" "$driver" --peer "$to_addr" --send "$file" --timeout 240 \
        >"$work/$tag.sender.log" 2>&1 || status=$?
    wait "$receiver" || { echo "receiver failed:"; cat "$work/$tag.receiver.log"; return 1; }
    [ "$status" = 0 ] || { echo "sender failed:"; cat "$work/$tag.sender.log"; return 1; }
    grep -q '^RESULT 傳送完成!$' "$work/$tag.sender.log"
    [ "$(grep '^TITLE' "$work/$tag.receiver.log" | tail -1)" = "TITLE 接收完成!" ] ||
        { echo "receiver's last title:"; cat "$work/$tag.receiver.log"; return 1; }
    cmp "$file" "$save_dir/$(basename "$file")"
    echo "ok: $(basename "$file") from $from_addr to $to_addr"
}

head -c $((3 * 1024 * 1024 + 517)) /dev/urandom >"$work/a/big.bin"
transfer "$NETNS_A" "$NETNS_ADDR_A" "$NETNS_B" "$NETNS_ADDR_B" "$work/a/big.bin" "$work/b" a_to_b

chinese="$work/b/網際網路測試檔案.txt"
printf '中文內容 %.0s' {1..2000} >"$chinese"
transfer "$NETNS_B" "$NETNS_ADDR_B" "$NETNS_A" "$NETNS_ADDR_A" "$chinese" "$work/a" b_to_a
grep -q '^TITLE 接收檔案:網際網路測試檔案.txt$' "$work/b_to_a.receiver.log"
