#!/bin/bash
# Small sends and a lossy link, between two hosts (network namespaces) with
# two copies of the command line:
#
#   4 KiB        one file of 4 KiB, fast mode against classic mode and the
#                minimal TCP pair (bench/tcp_pair.cpp)
#   small set    1,000 files of 4 KiB in one folder, fast mode against tar
#                piped over one TCP connection (tar -c | TCP | tar -x)
#   mixed set    a 64 MiB file, 10 of 1 MiB, 100 of 16 KiB, 200 of 100 bytes
#                in nested folders, the same way
#   1% loss      every packet entering either host dropped with a chance of
#                1% (nftables numgen, UDP and TCP alike): of N sends of one
#                4 KiB file, how many went the classic way
#
# The program's times are the send's own figure (its outcome's seconds: from
# the file opened, the probe included, to the verdict), so that the command
# line's start-up does not count; the pair's from its connect to its answer;
# the tar rows from tar's start to the tree unpacked on the other host. Every received file is
# compared with its source. Medians (min-max) over the runs.
#
#   sudo bench/small_run.sh [--runs N] [--lossy-sends N] [--cli PATH] [--pair PATH]
#
# Needs root (namespaces) and nftables. Removes what it made.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
bench_name=small_run

runs=7 lossy_sends=200 cli="" pair=""
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --lossy-sends) lossy_sends=$2; shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    --pair) pair=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--runs N] [--lossy-sends N] [--cli PATH] [--pair PATH]" >&2; exit 64 ;;
    esac
done

source "$root/tests/netns.sh"
source "$here/lib.sh"
bench_cli_pair_begin 1800 nftables
bench_make_trees "$work/src"

# The receiving copy runs through all of one row's sends.
receiver=""
start_receiver() {
    rm -rf "$work/in" && mkdir -p "$work/in"
    start ip netns exec "$NETNS_B" "$cli" receive --dir "$work/in" --overwrite --json "$@" >"$work/receiver.log" 2>&1
    receiver=${pids[-1]}
    wait_for_line "$work/receiver.log" '"event":"listening"' >/dev/null
}
stop_receiver() { kill "$receiver" && wait "$receiver" 2>/dev/null || true; }

# program MODE PATH: seconds; the mode it went is checked. The send's own
# figure: a file's "sent" event, a set's "summary" (the tree walked to the
# verdict), the last "seconds" of the log either way.
program() {
    local mode=$1 path=$2 flag=()
    [ "$mode" = classic ] && flag=(--classic)
    inA "$cli" send "$NETNS_ADDR_B" "$path" --json "${flag[@]}" >"$work/sender.log" 2>&1 ||
        fail "the $mode send of $path: $(tail -3 "$work/sender.log" | cut -c1-300)"
    grep -q '"event":"summary"\|"event":"sent"' "$work/sender.log" || fail "the send of $path: $(tail -3 "$work/sender.log")"
    grep -q "\"mode\":\"$mode\"" "$work/sender.log" || fail "the send of $path did not go $mode"
    grep -o '"seconds":[0-9.e+-]*' "$work/sender.log" | tail -1 | cut -d: -f2
}

# pair FILE: the pair's own seconds for one file.
pair_send() {
    start ip netns exec "$NETNS_B" "$pair" receive 7000 "$work/got.bin" >"$work/pair.log" 2>&1
    local pair_receiver=${pids[-1]}
    wait_for_line "$work/pair.log" '^READY' >/dev/null
    inA "$pair" send "$NETNS_ADDR_B" 7000 "$1" >"$work/pair_sender.log" || fail "the pair's send"
    wait "$pair_receiver" || fail "the pair's receiver"
    cmp -s "$1" "$work/got.bin" || fail "the pair's copy differs"
    field "$work/pair_sender.log" ELAPSED 2
}

# tarpair TREE: seconds from tar's start on one host to the unpacked tree on
# the other, tar piped over one TCP connection (bash's /dev/tcp on the
# sender, a plain accept-and-copy on the receiver).
tarpair() {
    local tree=$1 begin end
    rm -rf "$work/untar" "$work/tar.log" && mkdir -p "$work/untar"
    start ip netns exec "$NETNS_B" bash -c 'python3 -u "$1" 2>"$2" | tar -C "$3" -xf -' _ \
        "$work/accept_copy.py" "$work/tar.log" "$work/untar"
    local tar_receiver=${pids[-1]}
    wait_for_line "$work/tar.log" '^READY' >/dev/null
    begin=$(now)
    inA bash -c 'tar -C "$1" -cf - "$2" >"/dev/tcp/$3/7001"' _ "$work/src" "$tree" "$NETNS_ADDR_B"
    wait "$tar_receiver" || fail "the tar receiver"
    end=$(now)
    diff -r "$work/src/$tree" "$work/untar/$tree" >/dev/null || fail "the untarred $tree differs"
    calc "$end - $begin"
}

cat >"$work/accept_copy.py" <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7001))
s.listen(1)
print("READY", file=sys.stderr)
c, _ = s.accept()
out = sys.stdout.buffer
while chunk := c.recv(262144):
    out.write(chunk)
out.flush()
PY

same_tree() { diff -r "$work/src/$1" "$work/in/$1" >/dev/null || fail "received $1 differs"; }

echo "small sends: $runs runs each; median seconds (min-max)"
printf '%-34s %-22s %-22s %-22s\n' "row" "fast mode" "classic mode" "TCP pair / tar piped"

declare -A t=()
for ((run = 0; run < runs; run++)); do
    start_receiver
    t[fast]+="$(program fast "$work/src/one/f.bin")"$'\n'
    cmp -s "$work/src/one/f.bin" "$work/in/f.bin" || fail "the fast copy differs"
    stop_receiver
    start_receiver --classic
    t[classic]+="$(program classic "$work/src/one/f.bin")"$'\n'
    cmp -s "$work/src/one/f.bin" "$work/in/f.bin" || fail "the classic copy differs"
    stop_receiver
    t[pair]+="$(pair_send "$work/src/one/f.bin")"$'\n'
done
printf '%-34s %-22s %-22s %-22s\n' "one file of 4 KiB" "$(summary "${t[fast]}")" "$(summary "${t[classic]}")" \
    "$(summary "${t[pair]}")"
echo "  fast - classic: $(calc "$(grep . <<<"${t[fast]}" | median) - $(grep . <<<"${t[classic]}" | median)") s"

for tree in small mixed; do
    t=()
    for ((run = 0; run < runs; run++)); do
        start_receiver
        t[fast]+="$(program fast "$work/src/$tree")"$'\n'
        same_tree "$tree"
        stop_receiver
        t[tar]+="$(tarpair "$tree")"$'\n'
    done
    fast=$(grep . <<<"${t[fast]}" | median)
    tar=$(grep . <<<"${t[tar]}" | median)
    label="1,000 files of 4 KiB"
    [ "$tree" = mixed ] && label="mixed tree, 311 files (76 MiB)"
    printf '%-34s %-22s %-22s %-22s\n' "$label" "$(summary "${t[fast]}")" "-" "$(summary "${t[tar]}")"
    echo "  fast / tar: $(calc "$fast / $tar")"
done

# --- 1% loss on every packet ---------------------------------------------------
for ns in "$NETNS_A" "$NETNS_B"; do
    ip netns exec "$ns" nft -f - <<RULES
table ip loss {
    chain incoming {
        type filter hook input priority 0; policy accept;
        iifname != "lo" numgen random mod 100 < 1 counter drop
    }
}
RULES
done
dropping() { for ns in "$NETNS_A" "$NETNS_B"; do ip netns exec "$ns" nft delete table ip loss; done; }
bench_cleanups+=(dropping)
fast=0 classic=0 failed=0
start_receiver
for ((i = 0; i < lossy_sends; i++)); do
    # Each send is a new process: it remembers no earlier answer.
    if inA "$cli" send "$NETNS_ADDR_B" "$work/src/one/f.bin" --json >"$work/sender.log" 2>&1; then
        if grep -q '"mode":"fast"' "$work/sender.log"; then fast=$((fast + 1)); else classic=$((classic + 1)); fi
    else
        failed=$((failed + 1))
        grep -q '"mode":"classic"' "$work/sender.log" && classic=$((classic + 1))
    fi
done
stop_receiver
echo "1% loss on every packet, $lossy_sends sends of 4 KiB: $fast fast, $classic classic, $failed failed"
