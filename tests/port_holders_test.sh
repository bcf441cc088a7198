#!/bin/bash
# A stranger holds idle TCP connections to the receiver's fast-mode port,
# from the sender's own address and from another, and opens a new one as
# soon as one is closed. Every send from the command line still completes in
# the fast mode.
#   port_holders_test.sh CLI
set -euo pipefail
cli=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

if [ ! -x /usr/bin/python3 ]; then
    echo "SKIP: needs /usr/bin/python3 for the stranger"
    exit 77
fi
netns_test_begin
logs=$work/logs
mkdir -p "$logs" "$work/from" "$work/into"
# A second address on host B, the stranger's own.
other_b=${NETNS_ADDR_B%.*}.3
ip -n "$NETNS_B" addr add "$other_b/24" dev "$NETNS_DEV_B"

inA "$cli" receive --json --dir "$work/into" >"$logs/receive.log" 2>&1 &
receiver=$!
wait_for_line "$logs/receive.log" '"event":"listening"'

# Four connections, two from each address, each opened again once closed.
inB /usr/bin/python3 - "$NETNS_ADDR_A" "$NETNS_ADDR_B" "$other_b" >"$logs/stranger.log" 2>&1 <<'EOF' &
import select, socket, sys
target, addresses = sys.argv[1], sys.argv[2:]
def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect((target, 6668))
    return s
held = {connect(a): a for a in addresses for _ in range(2)}
print("HOLDING", len(held), flush=True)
while True:
    readable, _, _ = select.select(list(held), [], [], 1)
    for s in readable:
        if s.recv(4096) == b"":
            source = held.pop(s)
            s.close()
            try:
                held[connect(source)] = source
            except OSError:
                pass
EOF
stranger=$!
wait_for_line "$logs/stranger.log" '^HOLDING 4'

for i in 1 2 3 4 5; do
    head -c $((256 * 1024 + i)) /dev/urandom >"$work/from/f$i.bin"
    inB "$cli" send "$NETNS_ADDR_A" "$work/from/f$i.bin" --json >"$logs/send$i.log" 2>&1 ||
        fail "send $i: $(cat "$logs/send$i.log" "$logs/receive.log")"
    grep -q '"event":"sent",.*"mode":"fast"' "$logs/send$i.log" ||
        fail "send $i not in the fast mode: $(cat "$logs/send$i.log")"
    cmp "$work/from/f$i.bin" "$work/into/f$i.bin" || fail "file $i differs"
done
kill "$stranger" 2>/dev/null || true
kill "$receiver"
wait "$receiver" || true
echo "ok: a stranger's idle connections, opened again as they close, stop no fast send"
