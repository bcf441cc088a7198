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

# transfer FROM_NS FROM_ADDR TO_NS TO_ADDR FILE SAVE_DIR TAG
transfer() {
    driver_pair_send "$driver" "$1" "$2" "$3" "$4" "$5" "$6" "$work/$7"
    echo "ok: $(basename "$5") from $2 to $4"
}

head -c $((3 * 1024 * 1024 + 517)) /dev/urandom >"$work/a/big.bin"
transfer "$NETNS_A" "$NETNS_ADDR_A" "$NETNS_B" "$NETNS_ADDR_B" "$work/a/big.bin" "$work/b" a_to_b

chinese="$work/b/網際網路測試檔案.txt"
printf '中文內容 %.0s' {1..2000} >"$chinese"
transfer "$NETNS_B" "$NETNS_ADDR_B" "$NETNS_A" "$NETNS_ADDR_A" "$chinese" "$work/a" b_to_a
grep -q '^TITLE 接收檔案:網際網路測試檔案.txt$' "$work/b_to_a.receiver.log"
