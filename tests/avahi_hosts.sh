# Hosts on one bridge, each a network namespace with a D-Bus system bus and
# an Avahi daemon of its own. Source this file, call avahi_hosts_up with the
# number of hosts, run commands with on_host N CMD...; avahi_hosts_down
# removes every namespace, daemon and bus it made. Needs root, iproute2,
# dbus-daemon and avahi-daemon.

AVAHI_HOSTS_PREFIX="fd${$}"
AVAHI_HOSTS_NET="10.67.$(( $$ % 250 ))"
AVAHI_HOSTS_COUNT=0
avahi_hosts_dir=""

avahi_hosts_possible() {
    [ "$(id -u)" = 0 ] && command -v ip >/dev/null && command -v dbus-daemon >/dev/null &&
        command -v avahi-daemon >/dev/null && ip netns add "${AVAHI_HOSTS_PREFIX}probe" 2>/dev/null &&
        ip netns del "${AVAHI_HOSTS_PREFIX}probe"
}

# The address of host N (1, 2, ...).
host_address() { echo "$AVAHI_HOSTS_NET.$1"; }

# The system bus address a program on host N uses.
host_bus() { echo "unix:path=$avahi_hosts_dir/bus$1"; }

# A command on host N, talking to that host's bus and daemon.
on_host() {
    local n=$1
    shift
    ip netns exec "$AVAHI_HOSTS_PREFIX$n" env DBUS_SYSTEM_BUS_ADDRESS="$(host_bus "$n")" "$@"
}

# A bus that lets everyone own and call everything: it serves only the test.
write_bus_config() {
    cat >"$avahi_hosts_dir/bus$1.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$avahi_hosts_dir/bus$1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
}

write_daemon_config() {
    cat >"$avahi_hosts_dir/avahi$1.conf" <<CONF
[server]
host-name=fdhost$1
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
}

# Starts the bus of host N, and its daemon unless $2 is "no-daemon".
start_host_services() {
    local n=$1 i
    write_bus_config "$n"
    ip netns exec "$AVAHI_HOSTS_PREFIX$n" dbus-daemon --config-file="$avahi_hosts_dir/bus$n.conf" \
        --nofork --nopidfile >"$avahi_hosts_dir/bus$n.log" 2>&1 &
    for ((i = 0; i < 100; i++)); do
        [ -S "$avahi_hosts_dir/bus$n" ] && break
        sleep 0.05
    done
    [ "${2:-}" = no-daemon ] && return 0
    write_daemon_config "$n"
    # The daemon's pid file is at a fixed place: each daemon gets a /run of
    # its own inside the mount namespace that ip netns exec makes.
    on_host "$n" sh -c "mount -t tmpfs tmpfs /run && exec avahi-daemon --no-drop-root --no-chroot \
        --no-rlimits --no-proc-title -f '$avahi_hosts_dir/avahi$n.conf'" >"$avahi_hosts_dir/avahi$n.log" 2>&1 &
}

# avahi_hosts_up COUNT [no-daemon HOST...]: COUNT hosts on one bridge; the
# hosts named after no-daemon get a bus but no Avahi daemon.
avahi_hosts_up() {
    local count=$1 n bridge="${AVAHI_HOSTS_PREFIX}br"
    shift
    [ "${1:-}" = no-daemon ] && shift
    avahi_hosts_dir=$(mktemp -d)
    AVAHI_HOSTS_COUNT=$count
    ip netns add "$bridge"
    ip -n "$bridge" link add br0 type bridge
    ip -n "$bridge" link set br0 up
    for ((n = 1; n <= count; n++)); do
        ip netns add "$AVAHI_HOSTS_PREFIX$n"
        ip -n "$bridge" link add "p$n" type veth peer name eth0 netns "$AVAHI_HOSTS_PREFIX$n"
        ip -n "$bridge" link set "p$n" master br0 up
        ip -n "$AVAHI_HOSTS_PREFIX$n" addr add "$(host_address "$n")/24" dev eth0
        ip -n "$AVAHI_HOSTS_PREFIX$n" link set lo up
        ip -n "$AVAHI_HOSTS_PREFIX$n" link set eth0 up
        if [[ " $* " == *" $n "* ]]; then
            start_host_services "$n" no-daemon
        else
            start_host_services "$n"
        fi
    done
    for ((n = 1; n <= count; n++)); do
        [[ " $* " == *" $n "* ]] && continue
        wait_for_daemon "$n" || return 1
    done
}

# Waits until the daemon of host N has its host name registered.
wait_for_daemon() {
    local i
    for ((i = 0; i < 200; i++)); do
        grep -q "Server startup complete" "$avahi_hosts_dir/avahi$1.log" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "the Avahi daemon of host $1 did not start:" >&2
    cat "$avahi_hosts_dir/avahi$1.log" >&2
    return 1
}

avahi_hosts_down() {
    local n
    for ((n = 0; n <= AVAHI_HOSTS_COUNT; n++)); do
        local ns="$AVAHI_HOSTS_PREFIX$n"
        [ "$n" = 0 ] && ns="${AVAHI_HOSTS_PREFIX}br"
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    done
    sleep 0.2
    for ((n = 0; n <= AVAHI_HOSTS_COUNT; n++)); do
        local ns="$AVAHI_HOSTS_PREFIX$n"
        [ "$n" = 0 ] && ns="${AVAHI_HOSTS_PREFIX}br"
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    [ -n "$avahi_hosts_dir" ] && rm -rf "$avahi_hosts_dir"
    return 0
}
