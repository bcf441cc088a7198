#!/bin/bash
# The fast mode with TLS against its goals, between two hosts (network
# namespaces on a veth pair), every row in one run of this script so that
# its ratios are taken on the same machine at the same time:
#
#   anchors      one FILE sent by bench/tcp_pair.cpp (sendfile to recv+write),
#                the same hashing SHA-256 on both sides, bench/tls_pair.cpp
#                (TLS 1.3, AES-128-GCM) and the same hashing
#   fast mode    the command line and the window (form_driver, drawn on Xvfb
#                when it is installed, else offscreen) sending FILE; the
#                command line and the hashing TLS pair once more with a file
#                of --small-size MiB, for memory against the file's size
#   1 Gbit/s     the TCP pair and the command line with the sender's side of
#                the veth limited by a tbf queue
#   4 KiB        one file of 4 KiB by the command line and the window over
#                TLS (also what a send costs a copy whatever its size: its
#                CPU is taken off the big rows' for a second ratio), and by a
#                command line that runs the fast mode unencrypted (--plain-cli:
#                a copy of the version before TLS, which is what a copy of
#                this version meets as "an older copy"; without it the row is
#                left out)
#   1,000 files  a folder of 1,000 files of 4 KiB by the command line, and as
#                tar -c | tls_pair | tar -x (tls_pair's streamed mode)
#
# Every copy is compared with its source (cmp, diff -r). Times: the pairs
# from their connect to the receiver's answer; the command line its own
# send's figure (probe to verdict; for the folder its summary's "seconds")
# and, for the folder, also the wall clock of the whole send command; the
# window from the receiving copy's 接收檔案: title to the sender's 傳送完成!;
# the tar row from tar's start to the tree
# unpacked. CPU: both sides' user + system time of the whole processes (the
# command line's start-up and key loading included). Prints medians
# (min-max) and the ratios, each taken between medians of this run.
#
#   sudo bench/tls_goals.sh [--size MIB] [--small-size MIB] [--runs N]
#        [--small-runs N] [--dir FOLDER] --cli PATH --pair PATH --tls-pair PATH
#        --driver PATH [--plain-cli PATH]
#
# Needs root (namespaces). Everything it makes is removed at its end.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
bench_name=tls_goals

size_mib=512 small_mib=128 runs=3 small_runs=7 folder=/tmp cli="" pair="" tls_pair="" driver="" plain_cli=""
usage="usage: $0 [--size MIB] [--small-size MIB] [--runs N] [--small-runs N] [--dir FOLDER] --cli PATH --pair PATH --tls-pair PATH --driver PATH [--plain-cli PATH]"
while [ $# -gt 0 ]; do
    case $1 in
    --size) size_mib=$2; shift 2 ;;
    --small-size) small_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --small-runs) small_runs=$2; shift 2 ;;
    --dir) folder=$(realpath "$2"); shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    --pair) pair=$(realpath "$2"); shift 2 ;;
    --tls-pair) tls_pair=$(realpath "$2"); shift 2 ;;
    --driver) driver=$(realpath "$2"); shift 2 ;;
    --plain-cli) plain_cli=$(realpath "$2"); shift 2 ;;
    *) echo "$usage" >&2; exit 64 ;;
    esac
done
[ -n "$cli" ] && [ -n "$pair" ] && [ -n "$tls_pair" ] && [ -n "$driver" ] || { echo "$usage" >&2; exit 64; }
[ "$(id -u)" = 0 ] || { echo "$bench_name: needs root"; exit 77; }

source "$root/tests/netns.sh"
source "$here/lib.sh"
bench_begin 3000 "$folder"
netns_up
mkdir -p "$work/keys" "$work/plainkeys" "$work/logs"
chmod 700 "$work/keys" "$work/plainkeys"
file=$work/file.bin small_file=$work/small.bin tiny=$work/tiny.bin tree=$work/src/tree
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
head -c $((small_mib * 1024 * 1024)) /dev/urandom >"$small_file"
head -c 4096 /dev/urandom >"$tiny"
mkdir -p "$tree"
for ((i = 0; i < 1000; i++)); do head -c 4096 /dev/urandom >"$tree/f$i.bin"; done
copy=$work/copy.bin logs=$work/logs port=7400
xvfb_start
window_kind=offscreen
[ ${#displays[@]} -eq 2 ] && window_kind="drawn, Xvfb"

# Figures: "NAME|MIB|SECONDS|CPU|SENDER_RSS_KIB|RECEIVER_RSS_KIB", one a run.
record_row() { echo "$1|$2|$3|$4|$5|$6" >>"$work/figures"; }
gnu_time() { awk -v n="$2" '$1 == "TIME" { value = $n } END { print value }' "$1"; }
both_cpu() { awk '$1 == "TIME" { total += $2 + $3 } END { printf "%.3f", total }' "$@"; }

pair_run() {  # NAME MIB PROGRAM SOURCE [--hash]
    local name=$1 mibs=$2 program=$3 source=$4
    shift 4
    rm -f "$copy" "$logs"/*
    inA "$program" receive "$port" "$copy" "$@" >"$logs/receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$logs/receiver.log" READY 10
    inB "$program" send "$NETNS_ADDR_A" "$port" "$source" "$@" >"$logs/sender.log" 2>&1 || fail "$name: $(cat "$logs/sender.log")"
    wait "$receiver" || fail "$name: the receiver failed: $(cat "$logs/receiver.log")"
    cmp -s "$source" "$copy" || fail "$name: the copy differs"
    record_row "$name" "$mibs" "$(field "$logs/sender.log" ELAPSED 2)" \
        "$(calc "$(total_cpu "$logs/sender.log") + $(total_cpu "$logs/receiver.log")")" \
        "$(field "$logs/sender.log" RUSAGE 4)" "$(field "$logs/receiver.log" RUSAGE 4)"
}

# A receiving command line on A for one send; CLI and KEYS default to this build's.
cli_receiver() {  # PROGRAM KEYS
    rm -rf "$work/into" "$logs"/*
    mkdir -p "$work/into"
    inA env XDG_CONFIG_HOME="$2" /usr/bin/time -f "TIME %U %S %M" "$1" receive --once --json --dir "$work/into" \
        </dev/null >"$logs/receiver.log" 2>&1 &
    receiver=$!
    wait_for_line "$logs/receiver.log" '"event":"listening"' 10
}

cli_run() {  # NAME MIB SOURCE [PROGRAM KEYS]
    local name=$1 mibs=$2 source=$3 program=${4:-$cli} keys=${5:-$work/keys} receiver began ended
    cli_receiver "$program" "$keys"
    began=$EPOCHREALTIME
    inB env XDG_CONFIG_HOME="$keys" /usr/bin/time -f "TIME %U %S %M" "$program" send "$NETNS_ADDR_A" "$source" --json \
        </dev/null >"$logs/sender.log" 2>&1 || fail "$name: $(cat "$logs/sender.log")"
    ended=$EPOCHREALTIME
    wait "$receiver" || fail "$name: the receiver failed: $(cat "$logs/receiver.log")"
    if [ -d "$source" ]; then
        diff -r "$source" "$work/into/$(basename "$source")" >/dev/null || fail "$name: the copy differs"
    else
        cmp -s "$source" "$work/into/$(basename "$source")" || fail "$name: the copy differs"
    fi
    grep -q '"mode":"fast"' "$logs/sender.log" || fail "$name: not the fast mode: $(cat "$logs/sender.log")"
    local seconds
    seconds=$(grep -o '"seconds":[0-9.e+-]*' "$logs/sender.log" | tail -1 | cut -d: -f2 || true)
    # A set's time is its summary's, the last "seconds" of the log too.
    record_row "$name" "$mibs" "$seconds" "$(both_cpu "$logs/sender.log" "$logs/receiver.log")" \
        "$(gnu_time "$logs/sender.log" 4)" "$(gnu_time "$logs/receiver.log" 4)"
    [ -d "$source" ] && record_row "$name, whole command" "$mibs" "$(calc "$ended - $began")" 0 0 0
    return 0
}

window_run() {  # NAME MIB SOURCE
    local name=$1 mibs=$2 source=$3 sender_env=() receiver_env=()
    if [ ${#displays[@]} -eq 2 ]; then
        sender_env=(QT_QPA_PLATFORM=xcb "DISPLAY=${displays[0]}")
        receiver_env=(QT_QPA_PLATFORM=xcb "DISPLAY=${displays[1]}")
    fi
    rm -rf "$work/into" "$logs"/* && mkdir -p "$work/into"
    inA env XDG_CONFIG_HOME="$work/keys" "${receiver_env[@]}" "$driver" --peer "$NETNS_ADDR_B" --save-dir "$work/into" \
        --receives 1 --quiet-progress --timeout 600 >"$logs/receiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$logs/receiver.log" '^READY' 30
    inB env XDG_CONFIG_HOME="$work/keys" "${sender_env[@]}" "$driver" --peer "$NETNS_ADDR_A" --send "$source" \
        --quiet-progress --timeout 600 >"$logs/sender.log" 2>&1 || fail "$name: $(cat "$logs/sender.log")"
    wait "$receiver" || fail "$name: the receiver failed: $(cat "$logs/receiver.log")"
    cmp -s "$source" "$work/into/$(basename "$source")" || fail "$name: the copy differs"
    local seconds
    seconds=$(awk -v sender="$logs/sender.log" '$1 != "AT" { next } FILENAME != sender && $3 ~ /^接收檔案:/ && !start { start = $2 }
        FILENAME == sender && $3 ~ /^傳送完成!/ { end = $2 } END { printf "%.6f", end - start }' "$logs/receiver.log" "$logs/sender.log")
    record_row "$name" "$mibs" "$seconds" "$(calc "$(total_cpu "$logs/sender.log") + $(total_cpu "$logs/receiver.log")")" \
        "$(field "$logs/sender.log" RUSAGE 4)" "$(field "$logs/receiver.log" RUSAGE 4)"
}

tar_run() {  # NAME
    local name=$1 began ended
    rm -rf "$work/untar" "$logs"/* && mkdir -p "$work/untar"
    inA bash -c '"$1" receive "$2" - 2>"$3" | tar -C "$4" -xf -' _ "$tls_pair" "$port" "$logs/receiver.log" "$work/untar" &
    local receiver=$!
    wait_for_line "$logs/receiver.log" READY 10
    began=$EPOCHREALTIME
    inB bash -c 'tar -C "$1" -cf - tree | "$2" send "$3" "$4" - >"$5" 2>&1' _ "$work/src" "$tls_pair" "$NETNS_ADDR_A" "$port" \
        "$logs/sender.log" || fail "$name: $(cat "$logs/sender.log")"
    wait "$receiver" || fail "$name: the receiver failed: $(cat "$logs/receiver.log")"
    ended=$EPOCHREALTIME
    diff -r "$tree" "$work/untar/tree" >/dev/null || fail "$name: the copy differs"
    record_row "$name" 3.90625 "$(calc "$ended - $began")" \
        "$(calc "$(total_cpu "$logs/sender.log") + $(total_cpu "$logs/receiver.log")")" 0 0
}

limit_rate() { tc -n "$NETNS_B" qdisc add dev "$NETNS_DEV_B" root tbf rate 1gbit burst 256kb latency 10ms; }
unlimit_rate() { tc -n "$NETNS_B" qdisc del dev "$NETNS_DEV_B" root 2>/dev/null || true; }
bench_cleanups+=(unlimit_rate)

for ((run = 1; run <= runs; run++)); do
    pair_run "TCP pair" "$size_mib" "$pair" "$file"
    pair_run "TCP pair hashing" "$size_mib" "$pair" "$file" --hash
    pair_run "TLS pair" "$size_mib" "$tls_pair" "$file"
    pair_run "TLS pair hashing" "$size_mib" "$tls_pair" "$file" --hash
    cli_run "fast mode TLS, command line" "$size_mib" "$file"
    window_run "fast mode TLS, window ($window_kind)" "$size_mib" "$file"
    pair_run "TLS pair hashing, $small_mib MiB" "$small_mib" "$tls_pair" "$small_file" --hash
    cli_run "fast mode TLS, command line, $small_mib MiB" "$small_mib" "$small_file"
    window_run "fast mode TLS, window ($window_kind), $small_mib MiB" "$small_mib" "$small_file"
    limit_rate
    pair_run "1 Gbit/s: TCP pair" "$size_mib" "$pair" "$file"
    cli_run "1 Gbit/s: fast mode TLS, command line" "$size_mib" "$file"
    unlimit_rate
done
for ((run = 1; run <= small_runs; run++)); do
    cli_run "4 KiB: fast mode TLS" 0.00390625 "$tiny"
    window_run "4 KiB: fast mode TLS, window ($window_kind)" 0.00390625 "$tiny"
    [ -z "$plain_cli" ] || cli_run "4 KiB: fast mode unencrypted" 0.00390625 "$tiny" "$plain_cli" "$work/plainkeys"
    cli_run "1,000 x 4 KiB: fast mode TLS" 3.90625 "$tree"
    tar_run "1,000 x 4 KiB: tar through the TLS pair"
done

echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); processors: $(nproc)"
echo "| Row | MiB | s, median (min-max) | MiB/s, median | CPU s (both sides) | CPU ms per MiB | peak RSS MiB sender / receiver |"
echo "|---|---|---|---|---|---|---|"
awk -F'|' "$bench_awk_figures"'
    { if (!($1 in seen)) { seen[$1] = 1; order[++count] = $1 } mib[$1] = $2
      add($1 "|s", $3); add($1 "|cpu", $4); add($1 "|rs", $5); add($1 "|rr", $6) }
    END {
        for (i = 1; i <= count; i++) {
            k = order[i]; s = median(k "|s"); lo = v[k "|s", 1]; hi = v[k "|s", n[k "|s"]]; c = median(k "|cpu")
            printf "| %s | %s | %.4f (%.4f-%.4f) | %.1f | %.2f | %.2f | %.1f / %.1f |\n", k, mib[k], s, lo, hi, mib[k] / s, c,
                c * 1000 / mib[k], median(k "|rs") / 1024, median(k "|rr") / 1024
            S[k] = s; C[k] = c / mib[k]; PS[k] = median(k "|rs"); PR[k] = median(k "|rr")
        }
        fast = "fast mode TLS, command line"; win = "fast mode TLS, window ('"$window_kind"')"
        print ""
        printf "command line / TLS pair hashing: %.2f; / TLS pair: %.2f\n", S["TLS pair hashing"] / S[fast], S["TLS pair"] / S[fast]
        printf "window / TLS pair hashing: %.2f; / TLS pair: %.2f\n", S["TLS pair hashing"] / S[win], S["TLS pair"] / S[win]
        printf "CPU per MiB, command line / TLS pair hashing: %.2f; window: %.2f\n", C[fast] / C["TLS pair hashing"], C[win] / C["TLS pair hashing"]
        # Less what a 4 KiB send costs the same kind of copy (start-up, key, probe).
        base_cli = C["4 KiB: fast mode TLS"] * mib["4 KiB: fast mode TLS"]; base_win = C["4 KiB: " win] * mib["4 KiB: " win]
        printf "the same less a 4 KiB send of the same copy: command line %.2f; window %.2f\n",
            (C[fast] - base_cli / mib[fast]) / C["TLS pair hashing"], (C[win] - base_win / mib[win]) / C["TLS pair hashing"]
        sm = fast ", '"$small_mib"' MiB"; sw = win ", '"$small_mib"' MiB"
        printf "peak RSS '"$size_mib"' vs '"$small_mib"' MiB, command line: %.1f/%.1f vs %.1f/%.1f MiB; window: %.1f/%.1f vs %.1f/%.1f MiB\n",
            PS[fast] / 1024, PR[fast] / 1024, PS[sm] / 1024, PR[sm] / 1024, PS[win] / 1024, PR[win] / 1024, PS[sw] / 1024, PR[sw] / 1024
        printf "1 Gbit/s, command line / TCP pair: %.3f\n", S["1 Gbit/s: TCP pair"] / S["1 Gbit/s: " fast]
        if ("4 KiB: fast mode unencrypted" in S)
            printf "4 KiB, TLS - unencrypted: %.1f ms\n", (S["4 KiB: fast mode TLS"] - S["4 KiB: fast mode unencrypted"]) * 1000
        printf "1,000 files, tar through the TLS pair / command line: %.2f (whole command: %.2f)\n",
            S["1,000 x 4 KiB: tar through the TLS pair"] / S["1,000 x 4 KiB: fast mode TLS"],
            S["1,000 x 4 KiB: tar through the TLS pair"] / S["1,000 x 4 KiB: fast mode TLS, whole command"]
    }' "$work/figures"
