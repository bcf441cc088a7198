#!/bin/bash
# 200 transfers in a row between two copies on two hosts (network namespaces
# joined by veth), each copy one process for the whole run: small and mixed
# sizes (empty files, exact multiples of a block, one of a few MiB, Chinese
# names) and a few that the receiver declines. Every accepted file arrives
# byte-identical, no declined one is written, and the resident memory (VmRSS,
# VmHWM) and the open descriptors of both processes are the same after the
# last transfer as after a warm-up of the first ten. Qt's own threads are not
# the program's: each has an eventfd that wakes its event loop, and Qt's global
# thread pool, on whose threads its painting fills rectangles, grows as the
# window is painted, up to one thread per processor. So every descriptor but
# the eventfds (sockets, files, the folder's descriptors, pipes) is counted;
# so are the eventfds less the threads, as an eventfd that no thread accounts
# for is a leak too, and the threads other than the pool's, so that a thread
# left running with its eventfd is one as well.
#   endurance_test.sh FORM_DRIVER [--sanitized]
# --sanitized: the driver is built with AddressSanitizer, whose allocator
# holds freed memory back, so memory is not compared; LeakSanitizer checks
# both processes for leaks when they end instead.
set -euo pipefail
driver=$(realpath "$1")
compare_memory=yes
[ "${2:-}" = --sanitized ] && compare_memory=no
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

transfers=200
warm_up=10
big_at=100             # the one file of a few MiB
rss_tolerance_kib=2048  # allowed growth of VmRSS and VmHWM after the warm-up

netns_test_begin
mkdir -p "$work/send" "$work/save"

# The files: sizes around block boundaries and larger ones; every 40th is
# declined by name; every 50th has a Chinese name.
sizes=(0 1 2 1023 1024 1025 2047 2048 3072 4096 5000 10240 65535 65536 65537 100000 262144)
files=()
for ((i = 0; i < transfers; i++)); do
    name=$(printf 'file%03d.bin' "$i")
    ((i % 50 == 3)) && name=$(printf '傳送測試%03d.txt' "$i")
    ((i % 40 == 7)) && name=$(printf 'declined%03d.bin' "$i")
    size=${sizes[i % ${#sizes[@]}]}
    ((i == big_at)) && size=$((3 * 1024 * 1024 + 517))
    head -c "$size" /dev/urandom >"$work/send/$name"
    files+=("$work/send/$name")
done

# What the open descriptors of a process lead to, one per line ("FD TARGET"),
# then the name of each of its threads ("thread NAME").
descriptors() {
    local pid=$1 link task
    for link in /proc/"$pid"/fd/*; do
        echo "${link##*/} $(readlink "$link" 2>/dev/null || echo gone)"
    done
    for task in /proc/"$pid"/task/*; do
        echo "thread $(cat "$task/comm" 2>/dev/null || echo gone)"
    done
}

# VmRSS and VmHWM in KiB of a process, its open descriptors other than
# eventfds, its eventfds less its threads, and its threads other than those of
# Qt's global pool ("Thread (pooled)"). The descriptors are read until five
# readings in a row agree, a second in all, so that a thread that Qt starts or
# ends meanwhile is counted with its eventfd, and the last transfer's
# connection and its hashing thread, which end a moment after the sender's
# result, are gone (on a busy machine that moment can outlast one reading).
# The last reading is kept in the file $2.
process_use() {
    local pid=$1 listing=$2 previous="" current try same=0 eventfds threads pooled
    for ((try = 0; try < 100; try++)); do
        current=$(descriptors "$pid")
        if [ "$current" = "$previous" ]; then
            ((++same < 4)) || break
        else
            same=0
        fi
        previous=$current
        sleep 0.2
    done
    echo "$current" >"$listing"
    eventfds=$(grep -c '^[0-9]* anon_inode:\[eventfd\]$' "$listing" || true)
    threads=$(grep -c '^thread ' "$listing" || true)
    pooled=$(grep -c '^thread Thread (pooled)$' "$listing" || true)
    echo "$(awk '/^VmRSS:/ { rss = $2 } /^VmHWM:/ { hwm = $2 } END { print rss, hwm }' /proc/"$pid"/status)" \
        "$(grep -vc '^[0-9]* anon_inode:\[eventfd\]$\|^thread ' "$listing" || true)" "$((eventfds - threads))" \
        "$((threads - pooled))"
}

fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do
        echo "--- $log"
        grep -v '^\(TITLE\|AT [0-9.]*\) \(接收資料\|傳送資料\)\|^RECEIVED' "$log" | tail -40 || true
    done
    exit 1
}

ip netns exec "$NETNS_B" "$driver" --peer "$NETNS_ADDR_A" --save-dir "$work/save" --decline-matching declined \
    --stay --timeout 600 >"$work/receiver.log" 2>&1 &
receiver=$!
wait_for_line "$work/receiver.log" '^READY' || fail "receiver did not start"
# The sender reads the files to send from a pipe that this script holds open.
mkfifo "$work/list"
exec 3<>"$work/list"
ip netns exec "$NETNS_A" "$driver" --peer "$NETNS_ADDR_B" --send-list - --timeout 600 \
    <"$work/list" 3>&- >"$work/sender.log" 2>&1 &
sender=$!

printf '%s\n' "${files[@]:0:warm_up}" >&3
wait_for_lines "$work/sender.log" '^RESULT' "$warm_up" 120 || fail "the warm-up did not end"
read -r receiver_rss0 receiver_hwm0 receiver_fds0 receiver_unowned0 receiver_threads0 \
    <<<"$(process_use "$receiver" "$work/receiver.fds0")"
read -r sender_rss0 sender_hwm0 sender_fds0 sender_unowned0 sender_threads0 \
    <<<"$(process_use "$sender" "$work/sender.fds0")"

printf '%s\n' "${files[@]:warm_up}" >&3
wait_for_lines "$work/sender.log" '^RESULT' "$transfers" 400 || fail "the transfers did not end"
read -r receiver_rss1 receiver_hwm1 receiver_fds1 receiver_unowned1 receiver_threads1 \
    <<<"$(process_use "$receiver" "$work/receiver.fds1")"
read -r sender_rss1 sender_hwm1 sender_fds1 sender_unowned1 sender_threads1 \
    <<<"$(process_use "$sender" "$work/sender.fds1")"

exec 3>&-
# Exit code 2 from the sender: the declined sends failed, as meant.
end_driver_pair "$sender" "$receiver" "$work" || fail "the copies did not end as they should"

# Each send's outcome, in order, against the file it sent.
mapfile -t results < <(grep '^RESULT' "$work/sender.log")
mapfile -t sent < <(grep '^SEND' "$work/sender.log")
[ "${#sent[@]}" = "$transfers" ] || fail "${#sent[@]} sends instead of $transfers"
accepted=0
declined=0
for i in "${!files[@]}"; do
    file=${files[$i]}
    name=$(basename "$file")
    [ "${sent[$i]}" = "SEND $file" ] || fail "send $i was ${sent[$i]}, not $file"
    if [[ $name == declined* ]]; then
        [ "${results[$i]}" = "RESULT 傳送失敗! 對方拒絕接收" ] || fail "declined $name: ${results[$i]}"
        [ ! -e "$work/save/$name" ] || fail "declined $name was written"
        declined=$((declined + 1))
    else
        [ "${results[$i]}" = "RESULT 傳送完成!" ] || fail "$name: ${results[$i]}"
        cmp -s "$file" "$work/save/$name" || fail "$name arrived different"
        accepted=$((accepted + 1))
    fi
done
[ "$(find "$work/save" -type f | wc -l)" = "$accepted" ] || fail "other files than the accepted ones were written"
[ "$(grep -c '^TITLE 接收完成!$' "$work/receiver.log")" = "$accepted" ] || fail "not every reception completed"

# Flat after the warm-up: the same descriptors and threads (Qt's pool aside),
# memory within a small tolerance.
flat() {
    local who=$1 rss0=$2 hwm0=$3 fds0=$4 unowned0=$5 threads0=$6 rss1=$7 hwm1=$8 fds1=$9 unowned1=${10} threads1=${11}
    echo "$who: VmRSS $rss0 -> $rss1 KiB, VmHWM $hwm0 -> $hwm1 KiB, descriptors $fds0 -> $fds1," \
        "eventfds less threads $unowned0 -> $unowned1, threads outside Qt's pool $threads0 -> $threads1"
    ((fds1 == fds0 && unowned1 == unowned0 && threads1 == threads0)) || {
        diff "$work/$who.fds0" "$work/$who.fds1" || true
        fail "$who leaks: descriptors $fds0 -> $fds1, eventfds less threads $unowned0 -> $unowned1," \
            "threads outside Qt's pool $threads0 -> $threads1"
    }
    [ "$compare_memory" = yes ] || return 0
    ((rss1 - rss0 <= rss_tolerance_kib)) || fail "$who's VmRSS grew by $((rss1 - rss0)) KiB"
    ((hwm1 - hwm0 <= rss_tolerance_kib)) || fail "$who's VmHWM grew by $((hwm1 - hwm0)) KiB"
}
flat receiver "$receiver_rss0" "$receiver_hwm0" "$receiver_fds0" "$receiver_unowned0" "$receiver_threads0" \
    "$receiver_rss1" "$receiver_hwm1" "$receiver_fds1" "$receiver_unowned1" "$receiver_threads1"
flat sender "$sender_rss0" "$sender_hwm0" "$sender_fds0" "$sender_unowned0" "$sender_threads0" \
    "$sender_rss1" "$sender_hwm1" "$sender_fds1" "$sender_unowned1" "$sender_threads1"
echo "ok: $transfers transfers, $accepted byte-identical, $declined declined and not written"
