#!/bin/bash
# Copies announcing and finding each other through the system's Avahi
# daemon: hosts on one bridge, each with its own bus and daemon.
#   service_discovery_test.sh DISCOVERY_DRIVER FLOOD_PUBLISHER CLI
set -uo pipefail
driver=$1
flooder=$2
cli=$3
source "$(dirname "$0")/netns.sh"
source "$(dirname "$0")/avahi_hosts.sh"
if ! avahi_hosts_possible; then
    echo "SKIP: needs root, ip netns, dbus-daemon and avahi-daemon"
    exit 77
fi
work=$(mktemp -d)
stopped=""
trap '[ -n "$stopped" ] && kill -CONT "$stopped"; avahi_hosts_down; rm -rf "$work"' EXIT
# Hosts 1 and 2 publish, 3 browses, 4 has a bus but no daemon, 5 to 8
# flood: a daemon takes time that grows faster than the number of services
# it holds, so the flood comes from four. 250 each, 1000 in all, overflow
# the list 15 times over; FLOOD_PER_HOST=2500 gives the 10000 the figures
# of the event loop's hold-ups were measured with (minutes on two busy
# processors under the sanitizers, where 1000 take seconds).
avahi_hosts_up 8 no-daemon 4 || fail "could not start the hosts"
type=_udpfiletransfer._tcp
fingerprint=$(printf 'ab%.0s' {1..32})
tab=$'\t'
flood_per_host=${FLOOD_PER_HOST:-250}

echo "two copies and a browser see each other: name, address, port, fingerprint"
on_host 1 "$driver" --publish "電腦 甲" 6668 "$fingerprint" --browse --for 60 >"$work/one" 2>&1 &
on_host 2 "$driver" --publish Beta 7000 "" --for 12 >"$work/two" 2>&1 &
two=$!
on_host 3 "$driver" --browse --for 60 >"$work/three" 2>&1 &
wait_for_line "$work/three" "^peer 電腦 甲${tab}$(host_address 1)${tab}6668${tab}$fingerprint\$" 20 || fail "host 3 missed host 1"
wait_for_line "$work/three" "^peer Beta${tab}$(host_address 2)${tab}7000${tab}\$" 20 || fail "host 3 missed host 2"
wait_for_line "$work/one" "^peer Beta${tab}$(host_address 2)${tab}7000" 20 || fail "host 1 missed host 2"
grep -q "^peer 電腦 甲" "$work/one" && fail "host 1 lists its own service"
grep -q "^peer .*$(host_address 3)" "$work/three" && fail "the browser that publishes nothing is listed"

echo "the command line lists them"
on_host 3 "$cli" list --wait 3 >"$work/list" 2>&1 || fail "list failed: $(cat "$work/list")"
grep -q "^電腦 甲${tab}$(host_address 1)${tab}6668${tab}$fingerprint${tab}-\$" "$work/list" || fail "list: $(cat "$work/list")"
grep -q "^Beta${tab}$(host_address 2)${tab}7000${tab}-${tab}-\$" "$work/list" || fail "list: $(cat "$work/list")"

echo "a copy that ends is removed from the list"
wait "$two"
lines=$(wc -l <"$work/three")
for ((i = 0; i < 100; i++)); do
    tail -n +"$lines" "$work/three" | grep -q "^peers 1$" && break
    sleep 0.1
done
tail -n +"$lines" "$work/three" | grep -q "^peers 1$" || fail "host 2 stayed listed after it stopped: $(cat "$work/three")"

echo "a host without a daemon says so"
on_host 4 "$driver" --browse --publish Gamma 6668 "" --for 2 >"$work/five" 2>&1
grep -q "^state 無法尋找其他電腦:沒有執行 Avahi 服務(avahi-daemon)$" "$work/five" || fail "no daemon: $(cat "$work/five")"
status=0
on_host 4 "$cli" list --wait 1 >"$work/nolist" 2>&1 || status=$?
[ "$status" = 1 ] && grep -q "沒有執行 Avahi 服務" "$work/nolist" || fail "list without a daemon: $status $(cat "$work/nolist")"
on_host 4 env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "$driver" --browse --for 2 >"$work/nobus" 2>&1
grep -q "^state 無法尋找其他電腦:沒有執行 Avahi 服務" "$work/nobus" || fail "no bus: $(cat "$work/nobus")"

echo "a daemon that stops answering holds up neither the event loop nor the copy's end"
mkfifo "$work/commands"
on_host 2 "$driver" --commands --for 60 <"$work/commands" >"$work/stuck" 2>&1 &
stuck=$!
exec 7>"$work/commands"
wait_for_line "$work/stuck" "^state 正在尋找區域網路上的其他電腦$" 20 || fail "host 2 did not connect: $(cat "$work/stuck")"
stopped=$(host_daemon_pid 2) || fail "no daemon on host 2"
kill -STOP "$stopped"
# Publishing waits for the stopped daemon's answer to a D-Bus call, on
# Avahi's thread; the window's thread goes on.
echo "publish Stuck 6668 -" >&7
sleep 4
echo "gap" >&7
wait_for_line "$work/stuck" "^gap " 3 || fail "the event loop waited for the stopped daemon: $(cat "$work/stuck")"
gap=$(awk '/^gap/ { print $2 }' "$work/stuck")
[ "$gap" -lt 3000 ] || fail "the event loop was held up for $gap ms while the daemon was stopped"
# Destroyed while its thread waits in that call: the destructor waits for
# the call to end, then frees everything.
echo "destroy" >&7
sleep 0.5
kill -CONT "$stopped"
stopped=""
wait_for_line "$work/stuck" "^destroyed$" 30 || fail "the copy did not end after the daemon came back: $(cat "$work/stuck")"
exec 7>&-
wait "$stuck" || fail "the copy failed as it ended: $(cat "$work/stuck")"

echo "a flood of $((4 * flood_per_host)) fake services keeps the list bounded and the event loop live"
# The browser looks long enough for the list to fill and overflow on two
# busy processors (it ends at its time, not at the flood's).
on_host 3 "$driver" --browse --for 90 >"$work/flooded" 2>&1 &
flooded=$!
for host in 5 6 7 8; do
    on_host "$host" "$flooder" "$type" "$flood_per_host" >"$work/flooder$host" 2>&1 &
done
for host in 5 6 7 8; do
    # Each daemon takes longer for every service it holds.
    wait_for_line "$work/flooder$host" "^published $flood_per_host\$" 400 || fail "the flood was not published"
done
wait "$flooded"
most=$(grep -o "^peers [0-9]*" "$work/flooded" | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')
echo "  most listed: $most; $(grep -c "^peers" "$work/flooded") changes told; $(tail -1 "$work/flooded")"
[ "$most" -le 64 ] || fail "the list grew to $most"
[ "$most" -ge 60 ] || fail "the flood did not fill the list ($most)"
grep -q "overflowed" "$work/flooded" || fail "the full list was not told"
# Each resolver the browser starts is a blocking D-Bus call to its daemon,
# which is busy under the flood: Avahi's thread waits for it, the event
# loop never.
gap=$(awk '/^longest-gap/ { print $2 }' "$work/flooded")
[ -n "$gap" ] && [ "$gap" -lt 3000 ] || fail "the event loop was held up for $gap ms"
echo "PASS"
