#!/bin/bash
# Sets of files and resume, between two hosts (network namespaces) with two
# copies of the command line:
#
#   one file     a folder with one file of 4 KiB: what every send costs
#                whatever its files (start-up, probe, connection, offer)
#   small files  1,000 files of 4 KiB in one folder
#   mixed        one folder: a 64 MiB file, 10 of 1 MiB, 100 of 16 KiB and
#                200 of 100 bytes, in nested folders
#
# each sent in the fast mode (one offer for the set), in the classic mode
# (--classic: one classic transfer per file), and as a tar of the same tree
# over the minimal TCP pair (bench/tcp_pair.cpp): tar made, sent, unpacked,
# one after the other. Every file received is compared with its source.
# Then resume: a 512 MiB file on a 1 Gbit/s link, the receiver killed once
# 90% of it is in its partial file, started again, and the file sent again;
# the file bytes the sender sends after the break (its own count) against
# the bytes missing, with the TCP bytes that reach the receiver (nftables,
# headers included) beside them as a check.
#
#   sudo bench/sets_run.sh [--runs N] [--resume-size MIB] [--cli PATH] [--pair PATH]
#
# Times are wall-clock from the send command's start to its end (the
# command line: start-up and the probe included; the tar row: tar, pair and
# untar). Needs root (namespaces) and nftables. Removes what it made.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
bench_name=sets_run

runs=3 resume_mib=512 cli="" pair=""
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --resume-size) resume_mib=$2; shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    --pair) pair=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--runs N] [--resume-size MIB] [--cli PATH] [--pair PATH]" >&2; exit 64 ;;
    esac
done

source "$root/tests/netns.sh"
source "$here/lib.sh"
bench_cli_pair_begin 1800
bench_make_trees "$work/src"

# The received tree must hold every file of the source, byte for byte.
same_tree() { diff -r "$1" "$2" >/dev/null || fail "received tree differs: $1 $2"; }

# --- one send of each kind -------------------------------------------------------
# program MODE TREE: seconds; MODE fast or classic.
program() {
    local mode=$1 tree=$2 flag=()
    [ "$mode" = classic ] && flag=(--classic)
    rm -rf "$work/in" && mkdir -p "$work/in"
    # Not --once: a classic peer sees each file of the set as a send of its own.
    start ip netns exec "$NETNS_B" "$cli" receive --dir "$work/in" --json "${flag[@]}" >"$work/receiver.log" 2>&1
    local receiver=${pids[-1]}
    wait_for_line "$work/receiver.log" '"event":"listening"' >/dev/null
    local begin end
    begin=$(now)
    inA "$cli" send "$NETNS_ADDR_B" "$work/src/$tree" --json "${flag[@]}" >"$work/sender.log" 2>&1 ||
        fail "the $mode send of $tree: $(tail -3 "$work/sender.log" | cut -c1-300)"
    end=$(now)
    kill "$receiver" && wait "$receiver" || true
    grep -q "\"mode\":\"$mode\"" "$work/sender.log" || fail "the send of $tree did not go $mode"
    if [ "$mode" = fast ]; then
        same_tree "$work/src/$tree" "$work/in/$tree"
    else
        # A classic offer holds a name alone: the files land side by side.
        find "$work/src/$tree" -type f | while read -r file; do
            cmp -s "$file" "$work/in/$(basename "$file")" || fail "received file differs: $file"
        done
    fi
    calc "$end - $begin"
}

# tarpair TREE: seconds for tar, the pair's send and untar.
tarpair() {
    local tree=$1
    rm -rf "$work/in" "$work/set.tar" "$work/got.tar" && mkdir -p "$work/in"
    start ip netns exec "$NETNS_B" "$pair" receive 7000 "$work/got.tar" >"$work/pair.log" 2>&1
    local receiver=${pids[-1]}
    wait_for_line "$work/pair.log" '^READY' >/dev/null
    local begin end
    begin=$(now)
    tar -C "$work/src" -cf "$work/set.tar" "$tree"
    inA "$pair" send "$NETNS_ADDR_B" 7000 "$work/set.tar" >/dev/null || fail "the pair's send"
    wait "$receiver" || fail "the pair's receiver"
    tar -C "$work/in" -xf "$work/got.tar"
    end=$(now)
    same_tree "$work/src/$tree" "$work/in/$tree"
    calc "$end - $begin"
}

echo "sets: $runs runs each; median seconds (min-max)"
printf '%-34s %-18s %-18s %-18s %s\n' "set" "fast mode" "tar over TCP pair" "classic mode" "fast vs tar, vs classic"
for tree in one small mixed; do
    declare -A times=()
    for ((run = 0; run < runs; run++)); do
        for row in fast tar classic; do
            case $row in
            fast) t=$(program fast "$tree") ;;
            tar) t=$(tarpair "$tree") ;;
            classic) t=$(program classic "$tree") ;;
            esac
            times[$row]+="$t "
        done
    done
    fast=$(tr ' ' '\n' <<<"${times[fast]}" | grep . | median)
    tar=$(tr ' ' '\n' <<<"${times[tar]}" | grep . | median)
    classic=$(tr ' ' '\n' <<<"${times[classic]}" | grep . | median)
    case $tree in
    one) label="1 file of 4 KiB, in a folder" ;;
    small) label="1,000 files of 4 KiB (3.9 MiB)" ;;
    mixed) label="mixed folder, 311 files (76 MiB)" ;;
    esac
    printf '%-34s %-18s %-18s %-18s %s\n' "$label" "$(summary "${times[fast]}")" "$(summary "${times[tar]}")" \
        "$(summary "${times[classic]}")" \
        "$(calc "$tar / $fast")x, $(calc "$classic / $fast")x"
    unset times
done

# --- resume ------------------------------------------------------------------------
ip netns exec "$NETNS_A" tc qdisc add dev "v${$}a" root tbf rate 1gbit burst 256kb latency 10ms
# A fresh count of the TCP bytes that reach the receiver.
count_from_zero() {
    ip netns exec "$NETNS_B" nft delete table ip count 2>/dev/null || true
    ip netns exec "$NETNS_B" nft -f - <<'RULES'
table ip count {
    chain incoming {
        type filter hook input priority 0; policy accept;
        tcp dport 6668 counter
    }
}
RULES
}
tcp_bytes() {
    ip netns exec "$NETNS_B" nft list chain ip count incoming |
        sed -n 's/.*tcp dport 6668 counter packets [0-9]* bytes \([0-9]*\).*/\1/p'
}
# One file, saved where the receiver's folder says: as a user sends it.
size=$((resume_mib * 1024 * 1024))
head -c "$size" /dev/urandom >"$work/src/large.bin"
rm -rf "$work/in" && mkdir -p "$work/in"

start ip netns exec "$NETNS_B" "$cli" receive --dir "$work/in" --json >"$work/receiver1.log" 2>&1
receiver=${pids[-1]}
wait_for_line "$work/receiver1.log" '"event":"listening"' >/dev/null
inA "$cli" send "$NETNS_ADDR_B" "$work/src/large.bin" >/dev/null 2>&1 &
sender=$!
# Kills the receiver once 90% of the file is in its partial file.
held=0
while [ "$held" -lt $((size * 9 / 10)) ]; do
    partial=$(ls "$work/in/"large.bin.*.part 2>/dev/null | head -1 || true)
    [ -n "$partial" ] && held=$(stat -c %s "$partial")
    sleep 0.005
done
kill -9 "$receiver"
wait "$sender" 2>/dev/null || true
held=$(stat -c %s "$work/in/"large.bin.*.part)

count_from_zero
start ip netns exec "$NETNS_B" "$cli" receive --dir "$work/in" --once --json >"$work/receiver2.log" 2>&1
wait_for_line "$work/receiver2.log" '"event":"listening"' >/dev/null
begin=$(now)
inA "$cli" send "$NETNS_ADDR_B" "$work/src/large.bin" --json >"$work/resume.log" 2>&1 || fail "the resumed send: $(cat "$work/resume.log")"
end=$(now)
cmp "$work/src/large.bin" "$work/in/large.bin" || fail "the resumed file differs"
after=$(tcp_bytes)
sent=$(sed -n 's/.*"event":"sent",.*"sent":\([0-9]*\),.*/\1/p' "$work/resume.log")
missing=$((size - held))
echo
echo "resume: ${resume_mib} MiB on 1 Gbit/s, broken at $(calc "100 * $held / $size")% ($held bytes held)"
echo "  bytes missing: $missing; file bytes the sender sent after the break: $sent;"
echo "  TCP bytes that reached the receiver (IP and TCP headers included): $after"
echo "  sent over the missing bytes: $((sent - missing)); goal <= 1 MiB: $([ $((sent - missing)) -le 1048576 ] && echo met || echo "not met")"
echo "  the resumed send took $(calc "$end - $begin") s; the copy is identical"
