#!/bin/bash
# The fast mode's benchmark: two copies of the program in fast mode (the
# window, offscreen and drawn on Xvfb, and the command line) beside a minimal
# TCP pair (bench/tcp_pair.cpp: sendfile to recv + write, then the same
# hashing every byte with SHA-256 on both sides), iperf3 and the classic mode,
# between two hosts (network namespaces), in four settings:
#
#   veth       the plain veth pair between the hosts
#   1 Gbit/s   the sender's side of the veth limited by a tbf queue
#   2 ms RTT   the hosts joined through a middle host whose relay
#              (bench/delay_relay.cpp) holds every packet 1 ms each way
#   1% loss    one TCP packet in a hundred dropped at random (nftables) as it
#              enters either host
#
# Every received copy is compared with the file (cmp); the figures are
# medians over the runs, and each ratio is taken within a run. Prints one
# table and the goals, each met or not with its ratio.
#
#   sudo bench/fast_run.sh [--size MIB] [--big-size MIB] [--runs N] [--smoke]
#
#   --size MIB         the file every row sends; the goals are judged on it (default 64)
#   --big-size MIB     the anchors and the fast-mode rows once more with this
#                      file, for memory (default 512; 0: none)
#   --loss-size MIB    the file under loss, where TCP's retransmission timeouts
#                      make a run's time vary: a larger file evens them out
#                      (default 128)
#   --classic-size MIB the classic mode's file, except through the relay (default: --size)
#   --relay-classic-kib KIB  the classic mode's file through the relay, where
#                      it waits 2 ms for each 1 KiB block (default 1024)
#   --runs N           runs of each measurement (default 5)
#   --time-limit S     the benchmark stops itself after this many seconds (default 1500)
#   --dir FOLDER       where the files and the copies go (default /tmp): the
#                      file system's own work at the end of a file counts,
#                      e.g. ext4 against tmpfs (/dev/shm)
#   --settings LIST    only these settings, of "veth gbit relay loss" (default:
#                      all four); the goals of the others show as -
#   --smoke            proves the benchmark works: tiny files, one run, every
#                      setting once, no goals judged
#   --driver PATH, --cli PATH, --pair PATH, --relay PATH, --limit PATH
#                      use these builds of form_driver, udpfiletransfer-cli,
#                      tcp_pair, delay_relay and limit_pair (otherwise the
#                      project is built in build-bench/)
#
# Times: the TCP pair from its connect to the receiver's last answer; the
# window from the receiving copy's 接收檔案: title (the offer accepted) to
# the sender's 傳送完成!, so that the save dialog does not count; the command
# line its own send time (offer to verdict); iperf3 its receiver's. CPU: both
# sides' user + system time; a copy of the program is charged its transfer
# less what a 1 KiB send costs it in the same run (start-up, dialogs, probe).
# Peak RSS: each process's maximum resident set.
#
# Needs root (namespaces), iproute2 with tc, nftables and /dev/net/tun;
# installs iperf3 and nftables when missing. Everything it makes (hosts,
# relay, queues, rules, processes, files) is removed at its end, also on
# failure or Ctrl-C. Exit code 77 without root.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
bench_name=fast_run

size_mib=64 big_mib=512 loss_mib=128 classic_mib="" relay_classic_kib=1024 runs=5 time_limit=1500 smoke=0 folder=/tmp
driver="" cli="" pair="" relay="" limit="" settings="veth gbit relay loss"
usage="usage: $0 [--size MIB] [--big-size MIB] [--loss-size MIB] [--classic-size MIB] [--relay-classic-kib KIB] [--runs N] [--time-limit S] [--dir FOLDER] [--settings LIST] [--smoke]"
while [ $# -gt 0 ]; do
    case $1 in
    --size) size_mib=$2; shift 2 ;;
    --big-size) big_mib=$2; shift 2 ;;
    --loss-size) loss_mib=$2; shift 2 ;;
    --classic-size) classic_mib=$2; shift 2 ;;
    --relay-classic-kib) relay_classic_kib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --time-limit) time_limit=$2; shift 2 ;;
    --dir) folder=$(realpath "$2"); shift 2 ;;
    --settings) settings=$2; shift 2 ;;
    --smoke) smoke=1; size_mib=1; big_mib=0; loss_mib=1; relay_classic_kib=64; runs=1; time_limit=170; shift ;;
    --driver) driver=$(realpath "$2"); shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    --pair) pair=$(realpath "$2"); shift 2 ;;
    --relay) relay=$(realpath "$2"); shift 2 ;;
    --limit) limit=$(realpath "$2"); shift 2 ;;
    *) echo "$usage" >&2; exit 64 ;;
    esac
done
classic_mib=${classic_mib:-$size_mib}

source "$root/tests/netns.sh"
source "$here/lib.sh"
if ! netns_possible; then
    echo "SKIP: the benchmark needs root and ip netns"
    exit 77
fi

# --- what the benchmark needs --------------------------------------------------
bench_install iperf3 nftables
nft_possible || fail "nft cannot make a table in a namespace"
[ -c /dev/net/tun ] || fail "no /dev/net/tun for the relay"
if [ -z "$driver" ] || [ -z "$cli" ] || [ -z "$pair" ] || [ -z "$relay" ] || [ -z "$limit" ]; then
    bench_build form_driver udpfiletransfer-cli tcp_pair delay_relay limit_pair
    driver=$root/build-bench/tests/form_driver
    cli=$root/build-bench/cli/udpfiletransfer-cli
    pair=$root/build-bench/bench/tcp_pair
    relay=$root/build-bench/bench/delay_relay
    limit=$root/build-bench/bench/limit_pair
fi

# --- the middle host of the 2 ms round trip ------------------------------------
# A and B get a second link each, to a middle namespace M on subnets of their
# own; M sends everything it forwards into a TUN device, where the relay
# delays it, and routes what comes back out of the device on to its host.
NETNS_M="ft${$}m"
RELAY_ADDR_A="10.67.$(($$ % 250)).1"
RELAY_ADDR_B="10.68.$(($$ % 250)).2"
relay_tun="t${$}"
relay_pid=""
# Jumbo frames on the relayed path: each packet costs the relay two system
# calls on the same processors as the copies, which a real link does not.
relay_mtu=9000

relay_path_up() {
    local n=$(($$ % 250))
    ip netns add "$NETNS_M"
    ip -n "$NETNS_M" link set lo up
    ip link add "r${$}a" type veth peer name "r${$}ma"
    ip link add "r${$}b" type veth peer name "r${$}mb"
    ip link set "r${$}a" netns "$NETNS_A"
    ip link set "r${$}b" netns "$NETNS_B"
    ip link set "r${$}ma" netns "$NETNS_M"
    ip link set "r${$}mb" netns "$NETNS_M"
    ip -n "$NETNS_A" addr add "$RELAY_ADDR_A/24" dev "r${$}a"
    ip -n "$NETNS_B" addr add "$RELAY_ADDR_B/24" dev "r${$}b"
    ip -n "$NETNS_M" addr add "10.67.$n.254/24" dev "r${$}ma"
    ip -n "$NETNS_M" addr add "10.68.$n.254/24" dev "r${$}mb"
    ip -n "$NETNS_A" link set "r${$}a" up mtu "$relay_mtu"
    ip -n "$NETNS_B" link set "r${$}b" up mtu "$relay_mtu"
    ip -n "$NETNS_M" link set "r${$}ma" up mtu "$relay_mtu"
    ip -n "$NETNS_M" link set "r${$}mb" up mtu "$relay_mtu"
    ip -n "$NETNS_A" route add "10.68.$n.0/24" via "10.67.$n.254"
    ip -n "$NETNS_B" route add "10.67.$n.0/24" via "10.68.$n.254"
    ip -n "$NETNS_M" tuntap add dev "$relay_tun" mode tun
    ip -n "$NETNS_M" link set "$relay_tun" up mtu "$relay_mtu"
    # Packets come back from the device with their own addresses: no reverse
    # path check, and no redirects for a route that leads back out.
    ip netns exec "$NETNS_M" sysctl -q -w net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 \
        net.ipv4.conf.default.rp_filter=0 "net.ipv4.conf.$relay_tun.rp_filter=0" net.ipv4.conf.all.send_redirects=0
    ip -n "$NETNS_M" route add default dev "$relay_tun" table 100
    ip -n "$NETNS_M" rule add iif "r${$}ma" lookup 100
    ip -n "$NETNS_M" rule add iif "r${$}mb" lookup 100
}

relay_path_down() {
    ip netns pids "$NETNS_M" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$NETNS_M" 2>/dev/null || true
}

# The relay runs at a real-time priority where it may: it stands for the
# network between two machines, which the copies' work and the other work
# on this machine must not hold up.
relay_start() {
    local priority=(chrt -f 50)
    "${priority[@]}" true 2>/dev/null || priority=()
    start ip netns exec "$NETNS_M" "${priority[@]}" "$relay" "$relay_tun" 1000 >"$work/relay.log" 2>&1
    relay_pid=$!
    relay_started=$EPOCHREALTIME
    wait_for_line "$work/relay.log" '^READY' 30 || fail "the relay did not start"
}

relay_stop() {
    kill -TERM "$relay_pid"
    wait "$relay_pid" || fail "the relay failed: $(cat "$work/relay.log")"
    # The share of the setting's time the relay was busy: it also carries the
    # receiving host's kernel work for each packet it hands on.
    awk -v seconds="$(calc "$EPOCHREALTIME - $relay_started")" '$1 == "RELAYED" { packets = $2 }
        $1 == "HELD_MOST" { held = $2 } $1 == "LATE" { most = $2; mean = $3 } $1 == "RUSAGE" { busy = ($2 + $3) / seconds }
        END { print "relay", packets, held, most, mean, busy }' "$work/relay.log" >>"$work/figures"
}

# --- the other settings ------------------------------------------------------------
limit_rate() { tc -n "$NETNS_A" qdisc add dev "v${$}a" root tbf rate 1gbit burst 256kb latency 10ms; }
unlimit_rate() { tc -n "$NETNS_A" qdisc del dev "v${$}a" root; }

# Drops 1% of the TCP packets that enter either host from the other, the
# connections' first packets (SYN) excepted: a lost SYN waits out a 1 s
# retransmission that would be the run's whole figure. The probe (UDP) is
# not dropped either: without its answer a send goes classic, by design.
# The veth carries a sender's segments whole, up to 64 KiB each, unless told
# to cut them (gso_max_segs 1): then a packet is one frame of the wire's
# size, and 1% of the packets is 1% of the frames.
lose_packets() {
    local ns
    ip -n "$NETNS_A" link set "v${$}a" gso_max_segs 1
    ip -n "$NETNS_B" link set "v${$}b" gso_max_segs 1
    for ns in "$NETNS_A" "$NETNS_B"; do
        ip netns exec "$ns" nft -f - <<RULES
table ip loss {
    chain incoming {
        type filter hook input priority 0; policy accept;
        iifname != "lo" meta l4proto tcp tcp flags & syn == 0 numgen random mod 100 < 1 counter drop
    }
}
RULES
    done
}
stop_losing() {
    local ns
    for ns in "$NETNS_A" "$NETNS_B"; do ip netns exec "$ns" nft delete table ip loss; done
    ip -n "$NETNS_A" link set "v${$}a" gso_max_segs 65535
    ip -n "$NETNS_B" link set "v${$}b" gso_max_segs 65535
}

# --- the transfers -----------------------------------------------------------------
# Each sends FILE from A to B at ADDRESS (B's address on the setting's path)
# and compares the copy with it. Under a KEY it adds one line to the figures:
#   KEY BYTES SECONDS SENDER_CPU RECEIVER_CPU SENDER_BASE RECEIVER_BASE SENDER_RSS_KIB RECEIVER_RSS_KIB
# where a side's BASE is the CPU taken off its own (see calibrate). Without
# a KEY it records nothing and leaves "SENDER_CPU RECEIVER_CPU" in sides_cpu.
guard=0
sides_cpu=""
calibration_sender=0 calibration_receiver=0

# "CPU PEAK_RSS_KIB ELAPSED" of a process, from its log: CPU seconds since its
# first USAGE line (READY) when it prints one, else its whole CPU time.
usage_of() {
    awk '$1 == "USAGE" && !seen++ { base = $2 + $3 } $1 == "RUSAGE" { cpu = $2 + $3; rss = $4 } $1 == "ELAPSED" { elapsed = $2 }
         END { printf "%.3f %d %s\n", cpu - base, rss, elapsed }' "$1"
}

# Compares the copy, then records the transfer under KEY, if any:
#   finish KEY FILE COPY SECONDS SENDER_LOG RECEIVER_LOG
finish() {
    local key=$1 source=$2 copy=$3 seconds=$4 sender receiver
    cmp -s "$source" "$copy" || fail "the copy of ${key:-a 1 KiB send} differs from the file"
    rm -f "$copy"
    read -r -a sender < <(usage_of "$5")
    read -r -a receiver < <(usage_of "$6")
    sides_cpu="${sender[0]} ${receiver[0]}"
    [ -n "$key" ] || return 0
    echo "$key $(stat -c %s "$source") ${seconds:-${sender[2]}} ${sender[0]} ${receiver[0]}" \
        "$calibration_sender $calibration_receiver ${sender[1]} ${receiver[1]}" >>"$work/figures"
}

# UDP datagrams a host has taken in so far: a fast send takes one (the probe).
udp_in() { ip netns exec "$1" awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $2 }' /proc/net/snmp; }

# A fast send that went classic is a fault of the program, which the
# benchmark stops at. The smoke run only says so: a copy that answers the
# probe later than the sender waits (200 ms), as a loaded machine may make
# it, is the program's rule, and the copy is still compared.
went_classic() {  # WHAT DATAGRAMS
    [ "$2" -le 4 ] && return 0
    [ "$smoke" = 1 ] || fail "$1 went classic: the receiver took $2 datagrams"
    echo "$bench_name: $1 went classic: the receiver took $2 datagrams" >&2
}

pair_run() {  # KEY ADDRESS FILE [--hash]
    local key=$1 address=$2 source=$3 log=$work/pair calibration_sender=0 calibration_receiver=0
    shift 3
    start ip netns exec "$NETNS_B" timeout "$guard" "$pair" receive 6670 "$work/received/pair.bin" "$@" \
        >"$log.receiver" 2>&1
    local receiver=$!
    wait_for_line "$log.receiver" '^READY' 30 || fail "the pair's receiver ($key) did not start"
    ip netns exec "$NETNS_A" timeout "$guard" "$pair" send "$address" 6670 "$source" "$@" >"$log.sender" 2>&1 ||
        { cat "$log.sender" >&2; fail "the pair's send ($key) failed"; }
    wait "$receiver" || { cat "$log.receiver" >&2; fail "the pair's receiver ($key) failed"; }
    finish "$key" "$source" "$work/received/pair.bin" "" "$log.sender" "$log.receiver"
}

# iperf3 sends from memory to memory: there is no copy to compare. Its rate
# is its receiver's, which may count less than was sent when the test ends
# (bytes still on their way): the row shows the rate of what it counted.
iperf_run() {  # KEY ADDRESS MIB
    local key=$1 address=$2 mibs=$3 log=$work/iperf i
    start ip netns exec "$NETNS_B" timeout "$guard" "$limit" run iperf3 -s -1 -p 5201 >"$log.server" 2>&1
    local server=$!
    for ((i = 0; i < 300; i++)); do
        ip netns exec "$NETNS_B" ss -Hltn "sport = :5201" | grep -q . && break
        sleep 0.1
    done
    [ "$i" -lt 300 ] || fail "the iperf3 server ($key) did not listen"
    ip netns exec "$NETNS_A" timeout "$guard" "$limit" run iperf3 -c "$address" -p 5201 -n "${mibs}M" -J \
        >"$log.client" 2>&1 || { cat "$log.client" >&2; fail "iperf3 ($key) failed"; }
    wait "$server" || { cat "$log.server" >&2; fail "the iperf3 server ($key) failed"; }
    local seconds bytes client server_usage
    bytes=$((mibs * 1048576))
    seconds=$(awk -v sent="$bytes" '/"sum_received"/ { on = 1 } on && /"seconds"/ { gsub(/,/, ""); s = $2 }
        on && /"bytes"/ { gsub(/,/, ""); b = $2; exit } END { printf "%.6f", s * sent / b }' "$log.client")
    read -r -a client < <(usage_of "$log.client")
    read -r -a server_usage < <(usage_of "$log.server")
    echo "$key $bytes $seconds ${client[0]} ${server_usage[0]} 0 0 ${client[1]} ${server_usage[1]}" >>"$work/figures"
}

# The window: two form_driver copies, offscreen or (with DISPLAYS set) drawn
# on the two X displays, timed from the receiving copy's 接收檔案: title to
# the sender's 傳送完成!.
window_run() {  # KEY ADDRESS PEER FILE [--classic]
    local key=$1 address=$2 peer=$3 source=$4 log=$work/window
    shift 4
    local sender_env=() receiver_env=()
    if [ -n "${DISPLAYS:-}" ]; then
        sender_env=(env QT_QPA_PLATFORM=xcb "DISPLAY=${displays[0]}")
        receiver_env=(env QT_QPA_PLATFORM=xcb "DISPLAY=${displays[1]}")
    fi
    start ip netns exec "$NETNS_B" "${receiver_env[@]}" "$driver" "$@" --peer "$peer" --save-dir "$work/received" \
        --receives 1 --quiet-progress --timeout "$guard" >"$log.receiver" 2>&1
    local receiver=$!
    wait_for_line "$log.receiver" '^READY' 30 || fail "the receiving window (${key:-1 KiB}) did not start"
    local datagrams
    datagrams=$(udp_in "$NETNS_B")
    ip netns exec "$NETNS_A" "${sender_env[@]}" timeout "$guard" "$driver" "$@" --peer "$address" --send "$source" \
        --quiet-progress --timeout "$guard" >"$log.sender" 2>&1 ||
        { cat "$log.sender" >&2; fail "the window's send (${key:-1 KiB}) failed"; }
    wait "$receiver" || { cat "$log.receiver" >&2; fail "the receiving window (${key:-1 KiB}) failed"; }
    datagrams=$(($(udp_in "$NETNS_B") - datagrams))
    [ "$*" = --classic ] || went_classic "the window's send (${key:-1 KiB})" "$datagrams"
    local seconds
    seconds=$(awk -v sender="$log.sender" '$1 != "AT" { next } FILENAME != sender && $3 ~ /^接收檔案:/ && !start { start = $2 }
        FILENAME == sender && $3 ~ /^傳送完成!/ { end = $2 } END { printf "%.6f", end - start }' "$log.receiver" "$log.sender")
    finish "$key" "$source" "$work/received/$(basename "$source")" "$seconds" "$log.sender" "$log.receiver"
}

# The command line: a send to a receiving command line, timed by the send's
# own figure.
cli_run() {  # KEY ADDRESS FILE
    local key=$1 address=$2 source=$3 log=$work/cli
    start ip netns exec "$NETNS_B" timeout "$guard" "$limit" run "$cli" receive --dir "$work/received" --once --json \
        >"$log.receiver" 2>&1
    local receiver=$!
    wait_for_line "$log.receiver" '"event":"listening"' 30 || fail "the receiving command line (${key:-1 KiB}) did not start"
    local datagrams
    datagrams=$(udp_in "$NETNS_B")
    ip netns exec "$NETNS_A" timeout "$guard" "$limit" run "$cli" send "$address" "$source" --json >"$log.sender" 2>&1 ||
        { cat "$log.sender" >&2; fail "the command line's send (${key:-1 KiB}) failed"; }
    wait "$receiver" || { cat "$log.receiver" >&2; fail "the receiving command line (${key:-1 KiB}) failed"; }
    datagrams=$(($(udp_in "$NETNS_B") - datagrams))
    went_classic "the command line's send (${key:-1 KiB})" "$datagrams"
    local seconds
    seconds=$(sed -n 's/.*"event":"sent".*"seconds":\([0-9.e+-]*\).*/\1/p' "$log.sender")
    finish "$key" "$source" "$work/received/$(basename "$source")" "$seconds" "$log.sender" "$log.receiver"
}

# What a 1 KiB send costs each side of each kind of copy (window, classic
# window, drawn window, command line) in this run: its start-up, dialogs and
# probe, taken off the kind's rows so that they show the transfer's own cost.
declare -A calibrated
calibrate() {
    window_run "" "$NETNS_ADDR_B" "$NETNS_ADDR_A" "$small"
    calibrated[window]=$sides_cpu
    window_run "" "$NETNS_ADDR_B" "$NETNS_ADDR_A" "$small" --classic
    calibrated[classic]=$sides_cpu
    if [ ${#displays[@]} -gt 0 ]; then
        DISPLAYS=1 window_run "" "$NETNS_ADDR_B" "$NETNS_ADDR_A" "$small"
        calibrated[drawn]=$sides_cpu
    fi
    cli_run "" "$NETNS_ADDR_B" "$small"
    calibrated[cli]=$sides_cpu
}
charge_as() {  # KIND: the rows that follow are charged less that kind's 1 KiB send
    read -r calibration_sender calibration_receiver <<<"${calibrated[$1]}"
}

# --- one setting ------------------------------------------------------------------
# The rows of one setting, named SETTING, B being at ADDRESS and A at PEER,
# with CLASSIC_FILE for the classic mode (none under loss, where it has no
# retransmission to recover with) and SIZES the files' sizes in MiB.
setting_rows() {  # SETTING ADDRESS PEER CLASSIC_FILE SIZES
    local setting=$1 address=$2 peer=$3 classic_file=$4 size source
    for size in $5; do
        [ "$size" -gt 0 ] || continue
        source=$work/files/$size.bin
        pair_run "$setting.pair.$size" "$address" "$source"
        pair_run "$setting.hashing.$size" "$address" "$source" --hash
        [ "$size" = "$size_mib" ] && iperf_run "$setting.iperf.$size" "$address" "$size"
        charge_as window
        window_run "$setting.window.$size" "$address" "$peer" "$source"
        if [ "$setting" = veth ] && [ "$size" = "$size_mib" ] && [ ${#displays[@]} -gt 0 ]; then
            charge_as drawn
            DISPLAYS=1 window_run "$setting.drawn.$size" "$address" "$peer" "$source"
        fi
        charge_as cli
        cli_run "$setting.cli.$size" "$address" "$source"
    done
    if [ -n "$classic_file" ]; then
        charge_as classic
        window_run "$setting.classic.x" "$address" "$peer" "$classic_file" --classic
    fi
}

wanted() { [[ " $settings " == *" $1 "* ]]; }

one_run() {
    calibrate
    local sizes="$size_mib $big_mib"
    if wanted veth; then
        setting_rows veth "$NETNS_ADDR_B" "$NETNS_ADDR_A" "$work/files/classic.bin" "$sizes"
    fi
    if wanted gbit; then
        limit_rate
        setting_rows gbit "$NETNS_ADDR_B" "$NETNS_ADDR_A" "$work/files/classic.bin" "$sizes"
        unlimit_rate
    fi
    if wanted relay; then
        relay_start
        setting_rows relay "$RELAY_ADDR_B" "$RELAY_ADDR_A" "$work/files/relay_classic.bin" "$sizes"
        relay_stop
    fi
    # A lost frame's retransmission can wait 200 ms and more: the large file
    # would take most of the run, and the other settings show the memory.
    if wanted loss; then
        lose_packets
        setting_rows loss "$NETNS_ADDR_B" "$NETNS_ADDR_A" "" "$loss_mib"
        stop_losing
    fi
}

# --- the run -------------------------------------------------------------------------
bench_cleanups+=(relay_path_down)
bench_begin "$time_limit" "$folder"
load_before=$(uptime)
netns_up
relay_path_up
mkdir -p "$work/files" "$work/received"
small=$work/files/small.bin
head -c 1024 /dev/urandom >"$small"
for size in "$size_mib" "$big_mib" "$loss_mib"; do
    [ "$size" -gt 0 ] && [ ! -e "$work/files/$size.bin" ] && head -c $((size * 1024 * 1024)) /dev/urandom >"$work/files/$size.bin"
done
head -c $((classic_mib * 1024 * 1024)) /dev/urandom >"$work/files/classic.bin"
head -c $((relay_classic_kib * 1024)) /dev/urandom >"$work/files/relay_classic.bin"
: >"$work/figures"
# No single transfer may take longer than this (a 1% loss can stall TCP for
# a few of its retransmission timeouts).
guard=$((120 + (big_mib > size_mib ? big_mib : size_mib) / 2))
xvfb_start

echo "$bench_name: ${size_mib} and ${big_mib} MiB (${loss_mib} MiB under loss), ${runs} runs, $NETNS_ADDR_A to $NETNS_ADDR_B" >&2
for ((run = 1; run <= runs; run++)); do
    echo "$bench_name: run $run of $runs" >&2
    one_run
done
load_after=$(uptime)

# --- the table -------------------------------------------------------------------------
echo "Load before: ${load_before#*load average: }; after: ${load_after#*load average: } (1, 5, 15 min)."
echo "Files in $folder ($(findmnt -n -o FSTYPE -T "$folder" 2>/dev/null | head -1))."
echo
awk -v size="$size_mib" -v big="$big_mib" -v loss="$loss_mib" -v smoke="$smoke" "$bench_awk_figures"'
$1 == "relay" {
    add("relay.packets", $2); add("relay.held", $3); add("relay.late_most", $4); add("relay.late_mean", $5)
    add("relay.busy", $6)
    next
}
{
    key = $1
    if (!(key in seen)) { seen[key] = 1; rows[++row_count] = key; mibs[key] = $2 / 1048576 }
    # In the order the runs came, for the ratios within a run; add() keeps
    # the same values for the medians, which sort them.
    runs_of[key]++
    rate[key, runs_of[key]] = $2 / 1048576 / $3
    cpu[key, runs_of[key]] = ($4 - $6 + $5 - $7) / ($2 / 1048576)
    add(key ".rate", rate[key, runs_of[key]])
    add(key ".cpu", cpu[key, runs_of[key]])
    add(key ".srss", $8 / 1024)
    add(key ".rrss", $9 / 1024)
}
function have(key) { return key in seen }
# The median over the runs of TOP / BOTTOM, each run with its own figures.
function ratio_in_runs(name, top, bottom, figure,   i) {
    if (!have(top) || !have(bottom)) return ""
    for (i = 1; i <= runs_of[top] && i <= runs_of[bottom]; i++)
        add(name, figure == "rate" ? rate[top, i] / rate[bottom, i] : cpu[top, i] / cpu[bottom, i])
    return median(name)
}
function verdict(value, op, goal,   shown) {
    if (value == "") return "-"
    shown = sprintf(value < 10 ? "%.3f" : "%.0f", value)
    if (smoke) return shown
    return shown ((op == ">=" ? value >= goal : value <= goal) ? " met" : " NOT MET")
}
BEGIN {
    label["veth"] = "veth"; label["gbit"] = "veth, 1 Gbit/s (tbf)"; label["relay"] = "2 ms round trip (relay)"
    label["loss"] = "1% TCP loss (nft)"
    label["pair"] = "TCP pair: sendfile to recv+write"; label["hashing"] = "TCP pair hashing (SHA-256, both sides)"
    label["iperf"] = "iperf3 (memory to memory)"; label["window"] = "fast mode: window (offscreen)"
    label["drawn"] = "fast mode: window drawn (Xvfb)"; label["cli"] = "fast mode: command line"
    label["classic"] = "classic mode: window"
}
END {
    print "| setting | row | MiB | MiB/s median (min-max) | CPU s per MiB, both sides | sender peak RSS MiB | receiver peak RSS MiB |"
    print "|---|---|---:|---:|---:|---:|---:|"
    for (r = 1; r <= row_count; r++) {
        key = rows[r]
        split(key, part, ".")
        m = median(key ".rate")
        printf "| %s | %s | %.4g | %.1f (%.1f-%.1f) | %.4f | %.1f | %.1f |\n", label[part[1]], label[part[2]], mibs[key],
            m, v[key ".rate", 1], v[key ".rate", n[key ".rate"]], median(key ".cpu"), median(key ".srss"), median(key ".rrss")
    }
    if ("relay.packets" in n)
        printf "\nRelay, medians over the runs: %d packets, at most %d held at once; a packet left at most %d us, on average %.1f us, after its time; busy %.0f%% of the time the setting ran.\n",
            median("relay.packets"), median("relay.held"), median("relay.late_most"), median("relay.late_mean"),
            100 * median("relay.busy")
    print ""
    # A column for each copy and each file size; the memory goal compares the two sizes.
    columns = 0
    for (c = 1; c <= 2; c++)
        for (z = 1; z <= (big > 0 ? 2 : 1); z++) {
            columns++
            copy[columns] = c == 1 ? "window" : "cli"
            sized[columns] = z == 1 ? size : big
        }
    header = "| goal (ratio: median over the runs of the ratio within each run) |"
    rule = "|---|"
    for (k = 1; k <= columns; k++) {
        header = header sprintf(" %s, %s MiB |", copy[k] == "window" ? "window" : "command line", sized[k])
        rule = rule "---|"
    }
    print header
    print rule
    for (k = 1; k <= columns; k++) {
        c = copy[k]; z = sized[k]
        g[1, k] = verdict(ratio_in_runs("g1" k, "veth." c "." z, "veth.hashing." z, "rate"), ">=", 0.8)
        g[2, k] = verdict(ratio_in_runs("g2" k, "veth." c "." z, "veth.hashing." z, "cpu"), "<=", 1.2)
        g[3, k] = verdict(ratio_in_runs("g3" k, "gbit." c "." z, "gbit.pair." z, "rate"), ">=", 0.95)
        g[4, k] = verdict(ratio_in_runs("g4" k, "relay." c "." z, "relay.pair." z, "rate"), ">=", 0.8)
        g[5, k] = verdict(ratio_in_runs("g5" k, "relay." c "." z, "relay.classic.x", "rate"), ">=", 50)
        if (z == size) g[6, k] = verdict(ratio_in_runs("g6" k, "loss." c "." loss, "loss.pair." loss, "rate"), ">=", 0.8)
        else g[6, k] = "-"
        # Memory: the larger side, in the setting where it grew most.
        worst = ""
        for (t = split("veth gbit relay loss", settings, " "); t > 0 && z == big; t--) {
            for (side = 1; side <= 2; side++) {
                figure = side == 1 ? ".srss" : ".rrss"
                top = settings[t] "." c "." big
                bottom = settings[t] "." c "." size
                if (!have(top) || !have(bottom)) continue
                value = median(top figure) / median(bottom figure)
                if (worst == "" || value > worst) worst = value
            }
        }
        g[7, k] = verdict(worst, "<=", 1.1)
    }
    text[1] = "veth: throughput >= 0.8 x the hashing TCP pair"
    text[2] = "veth: CPU per MiB <= 1.2 x the hashing TCP pair"
    text[3] = "1 Gbit/s: throughput >= 0.95 x the TCP pair"
    text[4] = "2 ms round trip: throughput >= 0.8 x the TCP pair"
    text[5] = "2 ms round trip: throughput >= 50 x the classic mode"
    text[6] = "1% loss: throughput >= 0.8 x the TCP pair, " loss " MiB (every copy identical: cmp)"
    text[7] = "memory flat: peak RSS at " big " MiB <= 1.1 x at " size " MiB (larger side, worst setting)"
    for (i = 1; i <= 7; i++) {
        line = "| " text[i] " |"
        for (k = 1; k <= columns; k++) line = line " " g[i, k] " |"
        print line
    }
}' "$work/figures"
