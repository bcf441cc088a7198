# Two hosts on one machine: network namespaces joined by a veth pair.
# Source this file, then call netns_up; netns_down removes all it made.
# Needs root and iproute2. Traffic stays inside the two namespaces.

NETNS_A="ft${$}a"
NETNS_B="ft${$}b"
NETNS_ADDR_A="10.66.$(( $$ % 250 )).1"
NETNS_ADDR_B="10.66.$(( $$ % 250 )).2"
# The two ends of the veth pair, in A and in B.
NETNS_DEV_A="v${$}a"
NETNS_DEV_B="v${$}b"

netns_up() {
    # Names come from this shell's process id, which the system hands out
    # again: a run that was killed before it could clean up may have left
    # namespaces of this name behind, and they belong to nobody now.
    ip netns del "$NETNS_A" 2>/dev/null || true
    ip netns del "$NETNS_B" 2>/dev/null || true
    ip link del "$NETNS_DEV_A" 2>/dev/null || true
    ip netns add "$NETNS_A"
    ip netns add "$NETNS_B"
    ip link add "$NETNS_DEV_A" type veth peer name "$NETNS_DEV_B"
    ip link set "$NETNS_DEV_A" netns "$NETNS_A"
    ip link set "$NETNS_DEV_B" netns "$NETNS_B"
    ip -n "$NETNS_A" addr add "$NETNS_ADDR_A/24" dev "$NETNS_DEV_A"
    ip -n "$NETNS_B" addr add "$NETNS_ADDR_B/24" dev "$NETNS_DEV_B"
    for ns in "$NETNS_A" "$NETNS_B"; do
        ip -n "$ns" link set lo up
    done
    ip -n "$NETNS_A" link set "$NETNS_DEV_A" up
    ip -n "$NETNS_B" link set "$NETNS_DEV_B" up
}

netns_down() {
    ip netns pids "$NETNS_A" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns pids "$NETNS_B" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$NETNS_A" 2>/dev/null || true
    ip netns del "$NETNS_B" 2>/dev/null || true
}

# True when this machine can make namespaces (root, iproute2).
netns_possible() {
    [ "$(id -u)" = 0 ] && command -v ip >/dev/null && ip netns add "ft${$}probe" 2>/dev/null &&
        ip netns del "ft${$}probe"
}

# Waits until a log file holds a line matching a pattern (at most $3 seconds,
# by default a minute: a sanitizer build on a busy machine starts slowly).
wait_for_line() {
    local file=$1 pattern=$2 limit=${3:-60} i
    for ((i = 0; i < limit * 10; i++)); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "no line '$pattern' in $file:" >&2
    cat "$file" >&2
    return 1
}

# Waits until a UDP socket in namespace $1 is bound to port $2 (at most $3
# seconds), for a scripted peer that tells nothing when it is ready.
wait_for_udp_port() {
    local namespace=$1 port=$2 limit=${3:-30} i
    for ((i = 0; i < limit * 10; i++)); do
        [ -n "$(ip netns exec "$namespace" ss -Hluna "sport = :$port")" ] && return 0
        sleep 0.1
    done
    echo "nothing bound to UDP port $port in $namespace" >&2
    return 1
}

# Waits until a log file holds at least $3 lines matching a pattern (at most $4 seconds).
wait_for_lines() {
    local file=$1 pattern=$2 count=$3 limit=${4:-30} i found
    for ((i = 0; i < limit * 10; i++)); do
        found=$(grep -c -- "$pattern" "$file" 2>/dev/null || true)
        [ "${found:-0}" -ge "$count" ] && return 0
        sleep 0.1
    done
    echo "fewer than $count lines '$pattern' in $file:" >&2
    cat "$file" >&2
    return 1
}

# For a test script: skips it (exit code 77) where namespaces cannot be made;
# otherwise makes the two hosts and a scratch folder $work, both removed
# when the script exits.
netns_test_begin() {
    if ! netns_possible; then
        echo "SKIP: needs root and ip netns"
        exit 77
    fi
    work=$(mktemp -d)
    trap netns_test_end EXIT
    netns_up
}

# What netns_test_begin's test leaves behind, removed as it exits.
netns_test_end() {
    netns_down
    rm -rf "$work"
}

# A command on host A or host B; a test's failure, with what it saw.
inA() { ip netns exec "$NETNS_A" "$@"; }
inB() { ip netns exec "$NETNS_B" "$@"; }
fail() {
    echo "FAIL: $*"
    exit 1
}

# end_receiver EXPECTED_STATUS [SIGNAL]: stops the receiver started in the
# background as $receiver with SIGNAL (or waits for it to end) and checks its
# exit code.
end_receiver() {
    local status=0
    [ -n "${2:-}" ] && kill -"$2" "$receiver"
    wait "$receiver" || status=$?
    [ "$status" = "$1" ] || fail "the receiver ended with $status, expected $1"
}

# Waits for the process PID to end, at most LIMIT seconds, and kills it
# after that; returns its exit code (137 when it had to be killed).
wait_at_most() {
    local pid=$1 limit=$2 i status=0
    for ((i = 0; i < limit * 10; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" || status=$?
    return "$status"
}

# One send between two form_driver copies on two hosts, each with the other's
# address in its IP box: a copy on TO_NS waits to receive one file into
# SAVE_DIR, and once it is ready a copy on FROM_NS sends FILE to it. Checks
# that the sender ended with 傳送完成!, the receiver with 接收完成! as its last
# title, and that the saved copy is byte-identical; says what went wrong and
# returns 1 otherwise. A copy an earlier send left in SAVE_DIR is removed
# first. The logs are LOGS.sender.log and LOGS.receiver.log. The copies'
# time limits only end a hung copy: they count from its start, which a
# sanitizer build on a busy machine makes slow.
#   driver_pair_send DRIVER FROM_NS FROM_ADDR TO_NS TO_ADDR FILE SAVE_DIR LOGS
driver_pair_send() {
    local driver=$1 from_ns=$2 from_addr=$3 to_ns=$4 to_addr=$5 file=$6 save_dir=$7 logs=$8
    local saved
    saved="$save_dir/$(basename "$file")"
    [ ! "$saved" -ef "$file" ] || { echo "the copy would replace the file sent: $file"; return 1; }
    rm -f "$saved"
    ip netns exec "$to_ns" "$driver" --peer "$from_addr" --save-dir "$save_dir" --receives 1 --timeout 240 \
        >"$logs.receiver.log" 2>&1 &
    local receiver=$! status=0
    wait_for_line "$logs.receiver.log" '^READY' || { kill -KILL "$receiver"; return 1; }
    ip netns exec "$from_ns" "$driver" --peer "$to_addr" --send "$file" --timeout 240 \
        >"$logs.sender.log" 2>&1 || status=$?
    if [ "$status" != 0 ] || ! grep -q '^RESULT 傳送完成!$' "$logs.sender.log"; then
        kill -KILL "$receiver" 2>/dev/null || true
        wait "$receiver" 2>/dev/null || true
        echo "the sender ended with exit code $status:"
        cat "$logs.sender.log" "$logs.receiver.log"
        return 1
    fi
    # A completed send means the receiver has its whole file: it ends at once.
    wait_at_most "$receiver" 60 || { echo "the receiver failed:"; cat "$logs.receiver.log"; return 1; }
    [ "$(grep '^TITLE' "$logs.receiver.log" | tail -1)" = "TITLE 接收完成!" ] ||
        { echo "the receiver's last title is not 接收完成!:"; cat "$logs.receiver.log"; return 1; }
    cmp "$file" "$saved" || { echo "the copy $saved differs from $file"; return 1; }
}

# Ends a pair of form_driver copies whose logs are $3/sender.log and
# $3/receiver.log: the sender must end with exit code 2 (a send failed, as
# the test meant), the receiver is stopped and must end normally, and neither
# may have shown an error box. Says what went wrong and returns 1 otherwise.
end_driver_pair() {
    local sender=$1 receiver=$2 logs=$3 status=0
    wait "$sender" || status=$?
    [ "$status" = 2 ] || { echo "the sender ended with exit code $status (2: a send failed)"; return 1; }
    kill -TERM "$receiver"
    status=0
    wait "$receiver" || status=$?
    if [ "$status" != 0 ] || ! grep -q '^STOPPED' "$logs/receiver.log"; then
        echo "the receiver ended with exit code $status"
        return 1
    fi
    if grep -q '^ERROR' "$logs/sender.log" "$logs/receiver.log"; then
        echo "an error message was shown"
        return 1
    fi
}

# True when nft can add a table inside a namespace (the tool and nf_tables).
nft_possible() {
    command -v nft >/dev/null || return 1
    local probe="ft${$}nft" status=0
    ip netns add "$probe" 2>/dev/null || return 1
    ip netns exec "$probe" nft add table ip probe 2>/dev/null || status=1
    ip netns del "$probe"
    return "$status"
}

# Ends a failed case of a fault test: prints FAIL, the case's LABEL and the
# reason, then the logs in FOLDER without their progress lines (a transfer
# writes thousands), and exits with 1.
#   fail_with_logs FOLDER LABEL REASON...
fail_with_logs() {
    local folder=$1 label=$2 log
    shift 2
    echo "FAIL $label: $*"
    for log in "$folder"/*.log; do
        echo "--- $log"
        grep -v '^\(TITLE\|AT [0-9.]*\) \(接收資料\|傳送資料\)' "$log" || true
    done
    exit 1
}

# The two ASCII letters of a tag as the number nft compares @th,64,16 with.
tag_hex() { printf '0x%02x%02x' "'${1:0:1}" "'${1:1:1}"; }

# For a fault test whose cases each run in a pair of namespaces of their own:
#   run_cases_in_parallel "NAME..." COMMAND ARGS...
# runs COMMAND ARGS... NAME FOLDER for every case at once, each with a scratch
# folder, prints each case's output in order, and returns 1 when any case
# failed. The cases are stopped and the folders removed however it ends.
run_cases_in_parallel() {
    local names=($1) work pid i failed=0
    shift
    work=$(mktemp -d)
    case_pids=()
    # A test that made its namespaces with netns_test_begin still removes
    # them as it exits: this trap takes the place of that one.
    local after=true
    [[ $(trap -p EXIT) == *netns_test_end* ]] && after=netns_test_end
    trap 'for pid in "${case_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done; wait; rm -rf "'"$work"'"; '"$after" EXIT
    for name in "${names[@]}"; do
        "$@" "$name" "$work/$name" >"$work/$name.out" 2>&1 &
        case_pids+=($!)
    done
    for i in "${!names[@]}"; do
        wait "${case_pids[$i]}" || failed=1
        cat "$work/${names[$i]}.out"
    done
    case_pids=()
    return "$failed"
}
