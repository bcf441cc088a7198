#!/bin/bash
# The benchmark: two copies of the program on two hosts (network namespaces
# joined by a veth pair) and two copies of the command line, side by side in
# the same run with a minimal stop-and-wait pair (limit_pair) and with TFTP
# (tftpd-hpa and atftp, 1024-byte blocks), on the same veth and the same file.
# The minimal pair runs twice: polling its socket without sleeping, the limit
# of a stop-and-wait transfer here, and in blocking receives. The program and
# both pairs once more with both sides held on one processor, and the program
# and the blocking pair against a slow peer (a limit_pair side that answers
# each datagram 100 or 300 microseconds late). Prints one table.
#
#   sudo bench/run.sh [--size MIB] [--big-size MIB] [--slow-size MIB] [--runs N] [--time-limit SECONDS]
#
#   --size MIB         the file sent between the hosts (default 64)
#   --big-size MIB     one more send of a file this large, for memory (default 512; 0: none)
#   --slow-size MIB    the file sent to and from the slow peer (default 16; 0: none)
#   --runs N           runs of each measurement; the table shows median, min and max (default 5)
#   --time-limit S     the benchmark stops itself after this many seconds (default 1800)
#   --smoke            a short run that proves the benchmark works: 1 MiB, one run
#   --driver PATH, --limit PATH, --cli PATH   use these builds of form_driver,
#                      limit_pair and udpfiletransfer-cli (otherwise the
#                      project is built in build-bench/)
#
# Needs root (namespaces); installs tftpd-hpa and atftp when they are missing.
# Everything it makes is removed at its end, also on failure or Ctrl-C.
# Exit code 77 without root.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")

size_mib=64 big_mib=512 slow_mib=16 runs=5 time_limit=1800 smoke=0 driver="" limit="" cli=""
wait_seconds=20 idle_seconds=10
while [ $# -gt 0 ]; do
    case $1 in
    --size) size_mib=$2; shift 2 ;;
    --big-size) big_mib=$2; shift 2 ;;
    --slow-size) slow_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --time-limit) time_limit=$2; shift 2 ;;
    --smoke) smoke=1; size_mib=1; big_mib=0; slow_mib=1; runs=1; wait_seconds=2; idle_seconds=1; time_limit=240; shift ;;
    --driver) driver=$(realpath "$2"); shift 2 ;;
    --limit) limit=$(realpath "$2"); shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--size MIB] [--big-size MIB] [--slow-size MIB] [--runs N] [--time-limit S] [--smoke]" >&2; exit 64 ;;
    esac
done

source "$root/tests/netns.sh"
source "$here/lib.sh"
if ! netns_possible; then
    echo "SKIP: the benchmark needs root and ip netns"
    exit 77
fi

# --- what the benchmark needs --------------------------------------------------
bench_install tftpd-hpa atftp
if [ -z "$driver" ] || [ -z "$limit" ] || [ -z "$cli" ]; then
    bench_build form_driver limit_pair udpfiletransfer-cli
    driver=$root/build-bench/tests/form_driver
    limit=$root/build-bench/bench/limit_pair
    cli=$root/build-bench/cli/udpfiletransfer-cli
fi

# --- clean-up and the time bound -----------------------------------------------
cgroup=""
remove_cgroup() { [ -z "$cgroup" ] || rmdir "$cgroup" 2>/dev/null; }
bench_cleanups+=(remove_cgroup)
bench_begin "$time_limit"

# Records the wall time, rate and each side's CPU of one transfer of $mibs
# MiB under NAME: record_transfer NAME WALL SIDE1 CPU1 SIDE2 CPU2. Sets
# per_mib to both sides' CPU seconds per MiB, which it records too.
record_transfer() {
    local name=$1 wall=$2 first=$3 first_cpu=$4 second=$5 second_cpu=$6
    record "${name}_wall" "$wall"
    record "${name}_rate" "$(calc "$mibs / $wall")"
    record "${name}_${first}_cpu" "$first_cpu"
    record "${name}_${second}_cpu" "$second_cpu"
    per_mib=$(calc "($first_cpu + $second_cpu) / $mibs")
    record "${name}_cpu_per_mib" "$per_mib"
}

netns_up
mkdir -p "$work/files" "$work/received" "$work/tftp"
file=$work/files/bench.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
ln "$file" "$work/tftp/bench.bin"
slow_file=$work/files/slow.bin
[ "$slow_mib" -gt 0 ] && head -c $((slow_mib * 1024 * 1024)) /dev/urandom >"$slow_file"
small=$work/files/small.bin
head -c 1024 /dev/urandom >"$small"
: >"$work/figures"
guard=$((60 + size_mib * 4))  # no single transfer may take longer than this

# --- one send between two copies of the program: A -> B -------------------------
# A command prefix for both sides of a pair: empty, or taskset for one_cpu_round.
pin=()
# Prefixes for each copy's environment: empty (Qt's offscreen platform), or
# an X display of its own for xvfb_round.
sender_display=() receiver_display=()
program_pair() {
    local source=$1 tag=$2 log=$work/$2
    local started shown
    started=$(date +%s.%N)
    start ip netns exec "$NETNS_B" "${pin[@]}" "${receiver_display[@]}" "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/received" \
        --receives 1 --quiet-progress --timeout "$guard" >"$log.receiver" 2>&1
    local receiver=$!
    wait_for_line "$log.receiver" '^READY' 30 || fail "receiving copy did not start"
    ip netns exec "$NETNS_A" "${pin[@]}" "${sender_display[@]}" timeout "$guard" "$driver" --classic --peer "$NETNS_ADDR_B" --send "$source" \
        --quiet-progress --timeout "$guard" >"$log.sender" 2>&1 || { cat "$log.sender" >&2; fail "send failed"; }
    wait "$receiver" || { cat "$log.receiver" >&2; fail "receiving copy failed"; }
    cmp -s "$source" "$work/received/$(basename "$source")" || fail "the copy differs from the file"
    rm -f "$work/received/$(basename "$source")"
    shown=$(field "$log.receiver" SHOWN 2)
    # A start held on one processor is not the start a user sees.
    if [ -n "$shown" ] && [ ${#pin[@]} -eq 0 ] && [ ${#sender_display[@]} -eq 0 ]; then
        record start_to_shown "$(calc "$shown - $started")"
    fi
}

# The same send between two copies of the command line. Its time is the send's
# own, from the first datagram to the end, as the window pair's is.
cli_pair_run() {
    local log=$work/cli
    start ip netns exec "$NETNS_B" timeout "$guard" "$cli" receive --dir "$work/received" --once --json \
        >"$log.receiver" 2>&1
    local receiver=$!
    wait_for_line "$log.receiver" '"event":"listening"' 30 || fail "receiving command line did not start"
    ip netns exec "$NETNS_A" timeout "$guard" "$cli" send "$NETNS_ADDR_B" "$file" --json >"$log.sender" 2>&1 ||
        { cat "$log.sender" >&2; fail "command-line send failed"; }
    wait "$receiver" || { cat "$log.receiver" >&2; fail "receiving command line failed"; }
    cmp -s "$file" "$work/received/$(basename "$file")" || fail "the command line's copy differs"
    rm -f "$work/received/$(basename "$file")"
}

# One send of the limit pair, both sides with the given options, logged
# under NAME: limit_pair_run NAME [OPTIONS...]
limit_pair_run() {
    local name=$1 log=$work/$1
    shift
    start ip netns exec "$NETNS_B" "${pin[@]}" timeout "$guard" "$limit" receive 6670 "$work/received/limit.bin" "$@" \
        >"$log.receiver" 2>&1
    local receiver=$!
    wait_for_line "$log.receiver" '^READY' 30 || fail "limit receiver ($name) did not start"
    ip netns exec "$NETNS_A" "${pin[@]}" timeout "$guard" "$limit" send "$NETNS_ADDR_B" 6670 "$file" "$@" >"$log.sender" 2>&1 ||
        { cat "$log.sender" >&2; fail "limit sender ($name) failed"; }
    wait "$receiver" || { cat "$log.receiver" >&2; fail "limit receiver ($name) failed"; }
    cmp -s "$file" "$work/received/limit.bin" || fail "the limit pair's copy ($name) differs"
    rm -f "$work/received/limit.bin"
}

# The TFTP server forks a process for each transfer and does not wait for it,
# so its CPU time is taken from a control group that holds the server and
# whatever it starts: cgroup v1's cpuacct, or cgroup v2's cpu.stat.
cgroup_make() {
    local name=bench$$
    if [ -d /sys/fs/cgroup/cpuacct ]; then cgroup=/sys/fs/cgroup/cpuacct/$name
    elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then cgroup=/sys/fs/cgroup/$name
    elif [ -d /sys/fs/cgroup/unified ]; then cgroup=/sys/fs/cgroup/unified/$name
    else return 0; fi
    mkdir "$cgroup" 2>/dev/null || cgroup=""
}
cgroup_seconds() {
    if [ -z "$cgroup" ]; then echo 0
    elif [ -f "$cgroup/cpuacct.usage" ]; then awk '{ printf "%.3f", $1 / 1e9 }' "$cgroup/cpuacct.usage"
    else awk '$1 == "usage_usec" { printf "%.3f", $2 / 1e6 }' "$cgroup/cpu.stat"; fi
}

tftp_run() {
    local log=$work/tftp
    local cpu_before
    cpu_before=$(cgroup_seconds)
    start bash -c 'echo $$ >"$1/cgroup.procs" 2>/dev/null; shift; exec "$@"' tftpd "${cgroup:-/nonexistent}" \
        ip netns exec "$NETNS_A" in.tftpd -L -a "$NETNS_ADDR_A:69" -u root -s "$work/tftp" >"$log.server" 2>&1
    local server=$!
    local i
    for ((i = 0; i < 100; i++)); do
        ip netns exec "$NETNS_A" ss -Hlun "sport = :69" | grep -q . && break
        sleep 0.05
    done
    local before after
    before=$(date +%s.%N)
    ip netns exec "$NETNS_B" timeout "$guard" "$limit" run atftp --option "blksize 1024" -g -r bench.bin \
        -l "$work/received/tftp.bin" "$NETNS_ADDR_A" >"$log.client" 2>&1 || { cat "$log.client" >&2; fail "atftp failed"; }
    after=$(date +%s.%N)
    kill -TERM "$server"
    wait "$server" || true
    cmp -s "$file" "$work/received/tftp.bin" || fail "the TFTP copy differs"
    echo "RUSAGE $(calc "$(cgroup_seconds) - $cpu_before") 0 0" >"$log.server"
    rm -f "$work/received/tftp.bin"
    echo "ELAPSED $(calc "$after - $before")" >>"$log.client"
}

transfer_round() {
    local mibs=$size_mib
    program_pair "$file" program
    cli_pair_run
    limit_pair_run limit --poll
    limit_pair_run blocking
    tftp_run

    local pw lw bw tw pcpu lcpu bcpu per_mib
    pw=$(field "$work/program.sender" ELAPSED 2)
    lw=$(field "$work/limit.sender" ELAPSED 2)
    bw=$(field "$work/blocking.sender" ELAPSED 2)
    tw=$(field "$work/tftp.client" ELAPSED 2)
    record_transfer program "$pw" sender "$(transfer_cpu "$work/program.sender")" \
        receiver "$(transfer_cpu "$work/program.receiver")"
    pcpu=$per_mib
    record program_sender_rss "$(mib "$(field "$work/program.sender" RUSAGE 4)")"
    record program_receiver_rss "$(mib "$(field "$work/program.receiver" RUSAGE 4)")"
    record_transfer limit "$lw" sender "$(total_cpu "$work/limit.sender")" \
        receiver "$(transfer_cpu "$work/limit.receiver")"
    lcpu=$per_mib
    record_transfer blocking "$bw" sender "$(total_cpu "$work/blocking.sender")" \
        receiver "$(transfer_cpu "$work/blocking.receiver")"
    bcpu=$per_mib
    local cw
    cw=$(sed -n 's/.*"seconds":\([0-9.e+-]*\).*/\1/p' "$work/cli.sender")
    record cli_wall "$cw"
    record cli_rate "$(calc "$mibs / $cw")"
    record ratio_rate_cli "$(calc "$pw / $cw")"
    record_transfer tftp "$tw" server "$(total_cpu "$work/tftp.server")" client "$(total_cpu "$work/tftp.client")"

    record ratio_rate_limit "$(calc "$lw / $pw")"
    record ratio_cpu_limit "$(calc "$pcpu / $lcpu")"
    record ratio_rate_blocking "$(calc "$bw / $pw")"
    record ratio_cpu_blocking "$(calc "$pcpu / $bcpu")"
    record ratio_rate_tftp "$(calc "$tw / $pw")"
}

# The program and both pairs again with both sides on one processor. A pair
# that polls there hands the processor over between its looks: one that only
# spins would wait out the scheduler's time slices.
one_cpu_round() {
    pin=(taskset -c 0)
    program_pair "$file" one_cpu
    limit_pair_run one_cpu_limit --poll-yield
    limit_pair_run one_cpu_blocking
    pin=()
    local pw lw bw
    pw=$(field "$work/one_cpu.sender" ELAPSED 2)
    lw=$(field "$work/one_cpu_limit.sender" ELAPSED 2)
    bw=$(field "$work/one_cpu_blocking.sender" ELAPSED 2)
    record one_cpu_program_rate "$(calc "$size_mib / $pw")"
    record one_cpu_limit_rate "$(calc "$size_mib / $lw")"
    record one_cpu_blocking_rate "$(calc "$size_mib / $bw")"
    record one_cpu_ratio "$(calc "$lw / $pw")"
    record one_cpu_ratio_blocking "$(calc "$bw / $pw")"
}

# A slow peer: a limit_pair side, held on the second processor, that answers
# each datagram DELAY microseconds late (a receiver) or sends each next one
# that late (a sender), as a peer across a real network would. Against it, the
# program's copy or the blocking pair's side (KIND program or blocking) in the
# other role, held on the first processor, sends or receives FILE:
# slow_send DELAY ROLE KIND FILE, ROLE being the measured side's (sender or
# receiver). Sets cpu (the measured side's CPU seconds) and wall.
slow_send() {
    local delay=$1 role=$2 kind=$3 source=$4 log=$work/slow
    local peer=(taskset -c 1 timeout "$guard" "$limit") side=(taskset -c 0) other
    if [ "$role" = sender ]; then
        start ip netns exec "$NETNS_B" "${peer[@]}" receive 6668 "$work/received/slow.bin" --poll --delay "$delay" \
            >"$log.peer" 2>&1
        other=$!
        wait_for_line "$log.peer" '^READY' 30 || fail "slow receiving peer did not start"
        if [ "$kind" = program ]; then
            ip netns exec "$NETNS_A" "${side[@]}" timeout "$guard" "$driver" --classic --peer "$NETNS_ADDR_B" --send "$source" \
                --quiet-progress --timeout "$guard" >"$log.side" 2>&1 || { cat "$log.side" >&2; fail "send to the slow peer failed"; }
            cpu=$(transfer_cpu "$log.side")
        else
            ip netns exec "$NETNS_A" "${side[@]}" timeout "$guard" "$limit" send "$NETNS_ADDR_B" 6668 "$source" \
                >"$log.side" 2>&1 || { cat "$log.side" >&2; fail "blocking send to the slow peer failed"; }
            cpu=$(total_cpu "$log.side")
        fi
        wall=$(field "$log.side" ELAPSED 2)
        wait "$other" || { cat "$log.peer" >&2; fail "slow receiving peer failed"; }
        cmp -s "$source" "$work/received/slow.bin" || fail "the slow peer's copy differs"
        rm -f "$work/received/slow.bin"
    else
        if [ "$kind" = program ]; then
            start ip netns exec "$NETNS_B" "${side[@]}" "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/received" \
                --receives 1 --quiet-progress --timeout "$guard" >"$log.side" 2>&1
        else
            start ip netns exec "$NETNS_B" "${side[@]}" timeout "$guard" "$limit" receive 6668 "$work/received/limit.bin" \
                >"$log.side" 2>&1
        fi
        other=$!
        wait_for_line "$log.side" '^READY' 30 || fail "receiver for the slow peer did not start"
        ip netns exec "$NETNS_A" "${peer[@]}" send "$NETNS_ADDR_B" 6668 "$source" --poll --delay "$delay" \
            >"$log.peer" 2>&1 || { cat "$log.peer" >&2; fail "slow sending peer failed"; }
        wait "$other" || { cat "$log.side" >&2; fail "receiver for the slow peer failed"; }
        cmp -s "$source" "$work/received/limit.bin" || fail "the copy from the slow peer differs"
        rm -f "$work/received/limit.bin"
        cpu=$(transfer_cpu "$log.side")
        wall=$(field "$log.peer" ELAPSED 2)
    fi
}

# The program and the blocking pair against the slow peer. What the program
# spends once per send (its dialogs, the offer) is not the cost of waiting:
# the CPU of a one-block send is taken off.
slow_peer_run() {
    local delay=$1 role=$2 cpu wall
    slow_send "$delay" "$role" blocking "$slow_file"
    local blocking_cpu=$cpu blocking_wall=$wall
    slow_send "$delay" "$role" program "$small"
    local once=$cpu
    slow_send "$delay" "$role" program "$slow_file"
    local program_wall=$wall program_cpu
    program_cpu=$(calc "$cpu - $once")
    local key=slow_${role}_$delay
    record "${key}_program_rate" "$(calc "$slow_mib / $program_wall")"
    record "${key}_blocking_rate" "$(calc "$slow_mib / $blocking_wall")"
    record "${key}_program_cpu" "$(calc "$program_cpu / $slow_mib")"
    record "${key}_blocking_cpu" "$(calc "$blocking_cpu / $slow_mib")"
    record "${key}_ratio" "$(calc "$program_cpu / $blocking_cpu")"
}

slow_peer_round() {
    local delay role
    for delay in 100 300; do
        for role in sender receiver; do slow_peer_run "$delay" "$role"; done
    done
}

# The program's send once more with each copy's window drawn on an X display
# of its own (Xvfb), beside the offscreen copies of transfer_round.
xvfb_round() {
    sender_display=(env QT_QPA_PLATFORM=xcb "DISPLAY=${displays[0]}")
    receiver_display=(env QT_QPA_PLATFORM=xcb "DISPLAY=${displays[1]}")
    program_pair "$file" xvfb
    sender_display=() receiver_display=()
    local mibs=$size_mib pw per_mib
    pw=$(field "$work/xvfb.sender" ELAPSED 2)
    record_transfer xvfb "$pw" sender "$(transfer_cpu "$work/xvfb.sender")" receiver "$(transfer_cpu "$work/xvfb.receiver")"
    record xvfb_ratio_rate "$(calc "$(field "$work/program.sender" ELAPSED 2) / $pw")"
}

# One copy sends the file to itself through 127.0.0.1.
self_send() {
    local log=$work/self
    ip netns exec "$NETNS_A" timeout "$guard" "$driver" --classic --peer 127.0.0.1 --send "$file" \
        --save-dir "$work/received" --quiet-progress --timeout "$guard" >"$log" 2>&1 ||
        { cat "$log" >&2; fail "self-send failed"; }
    cmp -s "$file" "$work/received/$(basename "$file")" || fail "the self-sent copy differs"
    rm -f "$work/received/$(basename "$file")"
    local wall
    wall=$(field "$log" ELAPSED 2)
    record self_wall "$wall"
    record self_rate "$(calc "$size_mib / $wall")"
    record self_cpu "$(transfer_cpu "$log")"
    record self_rss "$(mib "$(field "$log" RUSAGE 4)")"
}

# An idle copy for idle_seconds, then a sender that waits wait_seconds for a
# peer's user who has not chosen where to save yet (the receiving copy shows
# its save dialog that long before it is answered).
usage_sample() {  # LOG PID -> user+sys of a new USAGE line
    local count
    count=$(grep -c '^USAGE' "$1" || true)
    kill -USR1 "$2"
    local i
    for ((i = 0; i < 100; i++)); do
        [ "$(grep -c '^USAGE' "$1" || true)" -gt "$count" ] && break
        sleep 0.1
    done
    [ "$i" -lt 100 ] || fail "no USAGE line in $1"
    awk '$1 == "USAGE" { value = $2 + $3 } END { print value }' "$1"
}

idle_and_wait() {
    local log=$work/wait
    start ip netns exec "$NETNS_B" "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/received" --receives 1 \
        --save-delay $((wait_seconds + 2)) --timeout $((idle_seconds + wait_seconds + 60)) >"$log.receiver" 2>&1
    local receiver=$!
    wait_for_line "$log.receiver" '^READY' 30 >/dev/null || fail "receiving copy did not start"
    sleep 1
    local before after
    before=$(usage_sample "$log.receiver" "$receiver")
    sleep "$idle_seconds"
    after=$(usage_sample "$log.receiver" "$receiver")
    record idle_cpu "$(calc "$after - $before")"

    start ip netns exec "$NETNS_A" "$driver" --classic --peer "$NETNS_ADDR_B" --send "$small" \
        --timeout $((wait_seconds + 60)) >"$log.sender" 2>&1
    local sender=$!
    wait_for_line "$log.sender" '^TITLE 傳送檔案:' 30 >/dev/null || fail "the sender made no offer"
    before=$(usage_sample "$log.sender" "$sender")
    sleep "$wait_seconds"
    after=$(usage_sample "$log.sender" "$sender")
    record waiting_sender_cpu "$(calc "$after - $before")"
    wait "$sender" || { cat "$log.sender" >&2; fail "the waiting send failed"; }
    wait "$receiver" || { cat "$log.receiver" >&2; fail "the waiting receiver failed"; }
    cmp -s "$small" "$work/received/small.bin" || fail "the small copy differs"
    rm -f "$work/received/small.bin"
}

big_send() {
    local big=$work/files/big.bin
    head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$big"
    guard=$((60 + big_mib * 4))
    program_pair "$big" big
    rm -f "$big"
    local wall
    wall=$(field "$work/big.sender" ELAPSED 2)
    record big_rate "$(calc "$big_mib / $wall")"
    record big_sender_rss "$(mib "$(field "$work/big.sender" RUSAGE 4)")"
    record big_receiver_rss "$(mib "$(field "$work/big.receiver" RUSAGE 4)")"
}

cgroup_make
xvfb_start
echo "bench: ${size_mib} MiB, ${runs} runs, between $NETNS_ADDR_A and $NETNS_ADDR_B over veth" >&2
for ((run = 1; run <= runs; run++)); do
    echo "bench: run $run of $runs" >&2
    transfer_round
    one_cpu_round
    [ ${#displays[@]} -gt 0 ] && xvfb_round
    [ "$slow_mib" -gt 0 ] && slow_peer_round
    self_send
    idle_and_wait
done
[ "$big_mib" -gt 0 ] && { echo "bench: ${big_mib} MiB send" >&2; big_send; }

# --- the table ----------------------------------------------------------------------
awk -v size="$size_mib" -v big="$big_mib" -v runs="$runs" -v idle="$idle_seconds" -v waiting="$wait_seconds" "$bench_awk_figures"'
{ add($1, $2) }
# row(key, label, format, goal, test): test is "<=X", ">=X" or "" (no goal)
function row(key, label, fmt, goal, op, limit,   med, met) {
    if (!(key in n)) return
    med = median(key)
    met = ""
    if (op == ">=") met = med >= limit ? "yes" : "NO"
    if (op == "<") met = med < limit ? "yes" : "NO"
    if (op == "<=") met = med <= limit ? "yes" : "NO"
    printf "| %s | " fmt " | " fmt " | " fmt " | %s | %s |\n", label, med, v[key, 1], v[key, n[key]], goal, met
}
END {
    printf "| %s MiB over veth, %d runs | median | min | max | goal | met |\n", size, runs
    print "|---|---:|---:|---:|---|---|"
    row("program_wall", "program: wall s", "%.2f")
    row("program_rate", "program: MiB/s", "%.1f")
    row("program_sender_cpu", "program: sender CPU s (user+sys)", "%.2f")
    row("program_receiver_cpu", "program: receiver CPU s (user+sys)", "%.2f")
    row("program_cpu_per_mib", "program: CPU s per MiB, both sides", "%.4f")
    row("program_sender_rss", "program: sender peak RSS MiB", "%.1f", "< 60", "<", 60)
    row("program_receiver_rss", "program: receiver peak RSS MiB", "%.1f", "< 60", "<", 60)
    row("cli_wall", "command-line pair: wall s", "%.2f")
    row("cli_rate", "command-line pair: MiB/s", "%.1f")
    # At least as fast as the window pair: within the few per cent by which
    # two runs of one program differ here.
    row("ratio_rate_cli", "ratio: command-line/program throughput", "%.2f", ">= 0.95", ">=", 0.95)
    row("limit_wall", "limit: polling pair: wall s", "%.2f")
    row("limit_rate", "limit: polling pair: MiB/s", "%.1f")
    row("limit_sender_cpu", "limit: polling pair: sender CPU s", "%.2f")
    row("limit_receiver_cpu", "limit: polling pair: receiver CPU s", "%.2f")
    row("limit_cpu_per_mib", "limit: polling pair: CPU s per MiB, both sides", "%.4f")
    row("blocking_wall", "blocking pair: wall s", "%.2f")
    row("blocking_rate", "blocking pair: MiB/s", "%.1f")
    row("blocking_sender_cpu", "blocking pair: sender CPU s", "%.2f")
    row("blocking_receiver_cpu", "blocking pair: receiver CPU s", "%.2f")
    row("blocking_cpu_per_mib", "blocking pair: CPU s per MiB, both sides", "%.4f")
    row("tftp_wall", "TFTP blksize 1024: wall s", "%.2f")
    row("tftp_rate", "TFTP: MiB/s", "%.1f")
    row("tftp_server_cpu", "TFTP: server (sender) CPU s", "%.2f")
    row("tftp_client_cpu", "TFTP: client (receiver) CPU s", "%.2f")
    row("tftp_cpu_per_mib", "TFTP: CPU s per MiB, both sides", "%.4f")
    row("ratio_rate_limit", "ratio: program/limit throughput", "%.2f", ">= 0.9", ">=", 0.9)
    row("ratio_cpu_limit", "ratio: program/limit CPU per MiB", "%.2f", "<= 1.1", "<=", 1.1)
    row("ratio_rate_blocking", "ratio: program/blocking pair throughput", "%.2f")
    row("ratio_cpu_blocking", "ratio: program/blocking pair CPU per MiB", "%.2f")
    row("ratio_rate_tftp", "ratio: program/TFTP throughput", "%.2f", ">= 1.3", ">=", 1.3)
    row("one_cpu_program_rate", "both sides on one processor: program MiB/s", "%.1f")
    row("one_cpu_limit_rate", "both sides on one processor: limit (polling pair, yielding) MiB/s", "%.1f")
    row("one_cpu_blocking_rate", "both sides on one processor: blocking pair MiB/s", "%.1f")
    row("one_cpu_ratio", "both sides on one processor: program/limit throughput", "%.2f", ">= 0.9", ">=", 0.9)
    row("one_cpu_ratio_blocking", "both sides on one processor: program/blocking pair throughput", "%.2f")
    for (d = 100; d <= 300; d += 200) {
        row("slow_sender_" d "_program_rate", "peer answers " d " us late: program sending, MiB/s", "%.1f")
        row("slow_sender_" d "_blocking_rate", "peer answers " d " us late: blocking pair sending, MiB/s", "%.1f")
        row("slow_sender_" d "_program_cpu", "peer answers " d " us late: program sender CPU s per MiB (less one-block send)", "%.4f")
        row("slow_sender_" d "_blocking_cpu", "peer answers " d " us late: blocking sender CPU s per MiB", "%.4f")
        row("slow_sender_" d "_ratio", "peer answers " d " us late: program/blocking sender CPU", "%.2f", "<= 1.2", "<=", 1.2)
        row("slow_receiver_" d "_program_rate", "peer sends " d " us late: program receiving, MiB/s", "%.1f")
        row("slow_receiver_" d "_blocking_rate", "peer sends " d " us late: blocking pair receiving, MiB/s", "%.1f")
        row("slow_receiver_" d "_program_cpu", "peer sends " d " us late: program receiver CPU s per MiB (less one-block send)", "%.4f")
        row("slow_receiver_" d "_blocking_cpu", "peer sends " d " us late: blocking receiver CPU s per MiB", "%.4f")
        row("slow_receiver_" d "_ratio", "peer sends " d " us late: program/blocking receiver CPU", "%.2f", "<= 1.2", "<=", 1.2)
    }
    row("xvfb_rate", "windows drawn (Xvfb): program MiB/s", "%.1f")
    row("xvfb_cpu_per_mib", "windows drawn (Xvfb): program CPU s per MiB, both sides", "%.4f")
    row("xvfb_ratio_rate", "windows drawn (Xvfb)/offscreen throughput", "%.2f")
    row("self_wall", "self-send via 127.0.0.1: wall s", "%.2f")
    row("self_rate", "self-send: MiB/s", "%.1f")
    row("self_cpu", "self-send: CPU s", "%.2f")
    row("self_rss", "self-send: peak RSS MiB", "%.1f", "< 60", "<", 60)
    row("waiting_sender_cpu", "sender waiting " waiting " s for the save choice: CPU s", "%.3f", waiting == 20 ? "< 0.2" : "", waiting == 20 ? "<" : "", 0.2)
    row("idle_cpu", "idle copy over " idle " s: CPU s", "%.3f", idle == 10 ? "< 0.05" : "", idle == 10 ? "<" : "", 0.05)
    row("start_to_shown", "start to window shown: s", "%.3f")
    row("big_rate", big " MiB: MiB/s (one run)", "%.1f")
    row("big_sender_rss", big " MiB: sender peak RSS MiB", "%.1f", "< 60", "<", 60)
    row("big_receiver_rss", big " MiB: receiver peak RSS MiB", "%.1f", "< 60", "<", 60)
}' "$work/figures"
