#!/bin/bash
# What TLS costs the fast mode: between two hosts (network namespaces on a
# veth pair), one file sent by
#
#   TCP pair hashing      bench/tcp_pair.cpp --hash: sendfile to recv+write,
#                         SHA-256 of every byte on both sides, no encryption
#   TLS pair              bench/tls_pair.cpp: SSL_write to SSL_read+write,
#                         TLS 1.3 with AES-128-GCM, nothing else
#   TLS pair hashing      the same with SHA-256 on both sides, as a verified
#                         transfer must
#   fast mode (TLS)       udpfiletransfer-cli send to udpfiletransfer-cli
#                         receive: the probe, the handshake, the short code's
#                         exchange (both copies share one key, so no one is
#                         asked), the offer, every byte hashed and the verdict
#
# Every received copy is compared with the file (cmp). Times: the pairs from
# their connect to the receiver's answer; the command line its own send time
# (probe to verdict). CPU: both sides' user + system time (GNU time for the
# command line, whose start-up counts too). Prints medians (min-max).
#
#   sudo bench/tls_run.sh [--size MIB] [--runs N] [--dir FOLDER]
#                         [--cli PATH] [--pair PATH] [--tls-pair PATH]
#
# Needs root (namespaces). Everything it makes is removed at its end.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
bench_name=tls_run

size_mib=512 runs=5 folder=/tmp cli="" pair="" tls_pair=""
while [ $# -gt 0 ]; do
    case $1 in
    --size) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --dir) folder=$(realpath "$2"); shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    --pair) pair=$(realpath "$2"); shift 2 ;;
    --tls-pair) tls_pair=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--size MIB] [--runs N] [--dir FOLDER] [--cli PATH] [--pair PATH] [--tls-pair PATH]" >&2; exit 64 ;;
    esac
done
[ "$(id -u)" = 0 ] || { echo "$bench_name: needs root"; exit 77; }

source "$root/tests/netns.sh"
source "$here/lib.sh"
if [ -z "$cli" ] || [ -z "$pair" ] || [ -z "$tls_pair" ]; then
    bench_build udpfiletransfer-cli tcp_pair tls_pair
    cli=${cli:-$root/build-bench/cli/udpfiletransfer-cli}
    pair=${pair:-$root/build-bench/bench/tcp_pair}
    tls_pair=${tls_pair:-$root/build-bench/bench/tls_pair}
fi
bench_begin 1200 "$folder"
netns_up
mkdir -p "$work/keys" "$work/logs"
chmod 700 "$work/keys"
file=$work/file.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
copy=$work/copy.bin
port=7400

# pair_run NAME PROGRAM [--hash]: one run of a reference pair.
pair_run() {
    local name=$1 program=$2
    shift 2
    rm -f "$copy" "$work/logs/receiver.log"
    inA "$program" receive "$port" "$copy" "$@" >"$work/logs/receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$work/logs/receiver.log" READY 10
    inB "$program" send "$NETNS_ADDR_A" "$port" "$file" "$@" >"$work/logs/sender.log" 2>&1 || fail "$name: $(cat "$work/logs/sender.log")"
    wait "$receiver" || fail "$name: the receiver failed: $(cat "$work/logs/receiver.log")"
    cmp -s "$file" "$copy" || fail "$name: the copy differs"
    record "$name" "$(field "$work/logs/sender.log" ELAPSED 2) $(calc "$(total_cpu "$work/logs/sender.log") + $(total_cpu "$work/logs/receiver.log")") $(peak_rss "$work/logs/sender.log") $(peak_rss "$work/logs/receiver.log")"
}

# One fast-mode send between two command lines.
fast_run() {
    local name=$1
    rm -rf "$work/into" "$work/logs/receiver.log"
    mkdir -p "$work/into"
    inA env XDG_CONFIG_HOME="$work/keys" /usr/bin/time -f "TIME %U %S %M" "$cli" receive --once --json --dir "$work/into" \
        </dev/null >"$work/logs/receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$work/logs/receiver.log" '"event":"listening"' 10
    inB env XDG_CONFIG_HOME="$work/keys" /usr/bin/time -f "TIME %U %S %M" "$cli" send "$NETNS_ADDR_A" "$file" --json \
        </dev/null >"$work/logs/sender.log" 2>&1 || fail "$name: $(cat "$work/logs/sender.log")"
    wait "$receiver" || fail "$name: the receiver failed: $(cat "$work/logs/receiver.log")"
    cmp -s "$file" "$work/into/file.bin" || fail "$name: the copy differs"
    grep -q '"mode":"fast"' "$work/logs/sender.log" || fail "$name: not the fast mode: $(cat "$work/logs/sender.log")"
    local seconds
    seconds=$(grep -o '"seconds":[0-9.e+-]*' "$work/logs/sender.log" | tail -1 | cut -d: -f2)
    local cpu
    cpu=$(awk '$1 == "TIME" { total += $2 + $3 } END { printf "%.3f", total }' "$work/logs/sender.log" "$work/logs/receiver.log")
    record "$name" "$seconds $cpu $(mib "$(field "$work/logs/sender.log" TIME 4)") $(mib "$(field "$work/logs/receiver.log" TIME 4)")"
}

for ((run = 1; run <= runs; run++)); do
    pair_run "TCP pair hashing (SHA-256, no encryption)" "$pair" --hash
    pair_run "TLS pair (TLS 1.3, AES-128-GCM)" "$tls_pair"
    pair_run "TLS pair hashing (TLS 1.3 + SHA-256)" "$tls_pair" --hash
    fast_run "fast mode, command line (TLS 1.3 + SHA-256)"
done

# The table: per row the median MiB/s (min-max), CPU seconds and peak RSS.
echo "| Row | MiB | MiB/s, median (min-max) | CPU s (both sides), median | peak RSS MiB sender / receiver |"
echo "|---|---|---|---|---|"
awk -v mib="$size_mib" '
    { name = $0; sub(/ [^ ]+ [^ ]+ [^ ]+ [^ ]+$/, "", name); n = split($0, f, " ");
      rows[name] = rows[name] " " mib / f[n-3]; cpus[name] = cpus[name] " " f[n-2];
      rss[name] = f[n-1] " / " f[n]; if (!(name in seen)) { seen[name] = 1; order[++count] = name } }
    function median(list,   a, k, i, j, t) {
        k = split(list, a, " ");
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        lo = a[1]; hi = a[k];
        return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    END { for (i = 1; i <= count; i++) { name = order[i]; m = median(rows[name]); l = lo; h = hi; c = median(cpus[name]);
          printf "| %s | %d | %.1f (%.1f-%.1f) | %.2f | %s |\n", name, mib, m, l, h, c, rss[name] } }' "$work/figures"
