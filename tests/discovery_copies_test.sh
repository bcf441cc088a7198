#!/bin/bash
# Copies of the program finding each other on one bridge: windows under
# Qt's offscreen platform and command lines, each host with a bus of its
# own, and a classic peer that counts what reaches its UDP port 6668.
#   discovery_copies_test.sh FORM_DRIVER CLI UDP_PEER
set -uo pipefail
driver=$(realpath "$1")
cli=$(realpath "$2")
peer=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"
source "$here/avahi_hosts.sh"
if ! avahi_hosts_possible; then
    echo "SKIP: needs root, ip netns, dbus-daemon and avahi-daemon"
    exit 77
fi
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d)
trap 'avahi_hosts_down; [ -n "${KEEP_LOGS:-}" ] && cp -r "$work" /tmp/dc_work; rm -rf "$work"' EXIT
# 1-3 windows, 4 the classic peer, 5 command lines, 6 a window with
# discovery turned off.
avahi_hosts_up 6 || fail "could not start the hosts"
tab=$'\t'
names=(_ Alpha Beta Gamma)

# start_on_host N CMD...: CMD in the background on host N, its pid in $!.
start_on_host() {
    local n=$1
    shift
    # Standard input stays the caller's, which a command in the background
    # would otherwise lose to /dev/null.
    ip netns exec "$AVAHI_HOSTS_PREFIX$n" env DBUS_SYSTEM_BUS_ADDRESS="$(host_bus "$n")" "$@" <&0 &
}

# window N NAME LOG [driver options...]: a window on host N named NAME.
window() {
    local n=$1 name=$2 log=$3
    shift 3
    start_on_host "$n" "$driver" --discovery --setting "discovery/name=$name" --save-dir "$work/saved$n" --stay \
        --timeout 120 "$@" >"$log" 2>&1
}

# count_datagrams MS LOG: the classic peer on host 4 counts the datagrams
# that reach its UDP port 6668 within MS milliseconds.
count_datagrams() {
    echo "# $1" >"$2.script"
    start_on_host 4 "$peer" --bind 6668 "$(host_address 1)" 6668 <"$2.script" >"$2" 2>&1
    classic=$!
    wait_for_udp_port "${AVAHI_HOSTS_PREFIX}4" 6668 10 || fail "the classic peer did not start"
}

# seconds_between LOG_A PATTERN_A LOG_B PATTERN_B: how long after the first
# line of A matching its pattern the first of B came (monotonic clock).
found_at() { grep -m1 -- "$2" "$1" | awk '{ print $2 }'; }

# three_windows_find_each_other TAG: each lists the other two soon after
# the later one began to look, by the copies' own clock readings. The times
# are printed (the goal is 2 s; they run near 1 s); the check allows a
# loaded machine, where the daemons and the copies may wait for a processor.
three_windows_find_each_other() {
    local tag=$1 n m
    for n in 1 2 3; do
        for m in 1 2 3; do
            [ "$n" = "$m" ] && continue
            wait_for_line "$work/$tag$n" "^FOUND .* ${names[$m]} ($(host_address "$m"))${tab}$(host_address "$m")\$" 20 ||
                fail "$tag: ${names[$n]} did not list ${names[$m]}"
            local started_n started_m found
            started_n=$(found_at "$work/$tag$n" "^LOOKING")
            started_m=$(found_at "$work/$tag$m" "^LOOKING")
            found=$(found_at "$work/$tag$n" "^FOUND .* ${names[$m]} (")
            awk -v a="$started_n" -v b="$started_m" -v f="$found" -v who="$tag: ${names[$n]} found ${names[$m]}" \
                'BEGIN { s = a > b ? a : b; printf "  %s %.2f s after both started\n", who, f - s; exit !(f - s <= 6.0) }' ||
                fail "$tag: too slow"
        done
    done
}

stop_all() {
    local pid
    for pid in "$@"; do kill "$pid" 2>/dev/null; done
    for pid in "$@"; do wait "$pid" 2>/dev/null; done
}

echo "with the daemon: three windows find each other, the classic peer hears nothing"
mkdir -p "$work"/saved{1,2,3,5,6}
count_datagrams 6000 "$work/classic.daemon"
window 1 Alpha "$work/daemon1"; w1=$!
# Beta later picks Delta in its IP box's list and sends it a file.
head -c 100000 /dev/urandom >"$work/chosen.bin"
window 2 Beta "$work/daemon2" --choose Delta --send "$work/chosen.bin"; w2=$!
window 3 Gamma "$work/daemon3"; w3=$!
window 6 Hidden "$work/daemon6" --setting discovery/enabled=false; w6=$!
three_windows_find_each_other daemon

echo "a command line's receive is found by its name, chosen in the IP box and sent to"
# The command line keeps settings of its own but the user's key, which the
# windows use: the same user's copies trust each other without a question.
keys=${XDG_CONFIG_HOME:-$HOME/.config}/udpfiletransfer
mkdir -p -m 700 "$work/cli5/udpfiletransfer"
cp -p "$keys/identity.pem" "$work/cli5/udpfiletransfer/identity.pem"
start_on_host 5 env XDG_CONFIG_HOME="$work/cli5" "$cli" receive --name Delta --once --dir "$work/saved5" \
    >"$work/receive5" 2>&1
receiver=$!
wait_for_line "$work/daemon2" "^FOUND .* Delta ($(host_address 5))${tab}$(host_address 5)\$" 20 || fail "Delta not listed"
wait "$w2" || fail "the send to the chosen copy failed: $(cat "$work/daemon2")"
grep -q "^CHOSEN $(host_address 5)\$" "$work/daemon2" || fail "choosing did not fill the address: $(cat "$work/daemon2")"
wait "$receiver" || fail "receive: $(cat "$work/receive5")"
cmp -s "$work/chosen.bin" "$work/saved5/chosen.bin" || fail "the chosen copy did not get the file"

echo "send NAME reaches a window by its name"
head -c 5000 /dev/urandom >"$work/named.bin"
on_host 5 env XDG_CONFIG_HOME="$work/cli5" "$cli" send Alpha "$work/named.bin" >"$work/send5" 2>&1 ||
    fail "send Alpha: $(cat "$work/send5")"
grep -q "$(host_address 1)(輸入為 Alpha)" "$work/send5" || fail "send Alpha went elsewhere: $(cat "$work/send5")"
wait_for_line "$work/daemon1" "^TITLE 接收完成!" 10 || fail "Alpha did not receive"
cmp -s "$work/named.bin" "$work/saved1/named.bin" || fail "Alpha's copy differs"
status=0
on_host 5 env XDG_CONFIG_HOME="$work/cli5" "$cli" send Nobody "$work/named.bin" >"$work/nobody" 2>&1 || status=$?
[ "$status" = 2 ] && grep -q "附近也沒有名為「Nobody」的電腦" "$work/nobody" || fail "send Nobody: $status $(cat "$work/nobody")"

echo "discovery turned off publishes nothing"
on_host 5 "$cli" list --wait 2 >"$work/list" 2>&1 || fail "list: $(cat "$work/list")"
grep -q "^Alpha${tab}$(host_address 1)" "$work/list" || fail "list misses Alpha: $(cat "$work/list")"
grep -q "Hidden\|$(host_address 6)" "$work/list" "$work/daemon1" && fail "the copy with discovery off was found"
grep -q "^FOUND" "$work/daemon6" && fail "the copy with discovery off looked for others"
wait "$classic"
grep -q "^count 0$" "$work/classic.daemon" || fail "with a daemon the classic peer heard: $(cat "$work/classic.daemon")"
stop_all "$w1" "$w2" "$w3" "$w6"

echo "without a daemon: the broadcast fallback, within its rate"
for n in 1 2 3 4 5 6; do
    for pid in $(ip netns pids "$AVAHI_HOSTS_PREFIX$n"); do
        [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = avahi-daemon ] && kill "$pid"
    done
done
sleep 0.5
count_datagrams 8000 "$work/classic.fallback"
window 1 Alpha "$work/plain1"; w1=$!
window 2 Beta "$work/plain2"; w2=$!
window 3 Gamma "$work/plain3"; w3=$!
window 6 Hidden "$work/plain6" --setting discovery/enabled=false; w6=$!
three_windows_find_each_other plain
grep -q "^TIP .*無法尋找其他電腦:沒有執行 Avahi 服務" "$work/plain1" || fail "the tooltip does not tell: $(grep TIP "$work/plain1")"
sleep 3
grep -q "Hidden\|$(host_address 6)" "$work"/plain{1,2,3} && fail "the copy with discovery off answered"
wait "$classic"
count=$(awk '/^count/ { print $2 }' "$work/classic.fallback")
echo "  the classic peer heard $count datagrams in 8 s from three copies"
# A burst of three queries per copy at start, none of the answers (they go
# to the asker), nothing from the copy with discovery off.
[ "$count" -ge 3 ] && [ "$count" -le 9 ] || fail "the classic peer heard $count datagrams"
stop_all "$w1" "$w2" "$w3" "$w6"
echo "PASS"
