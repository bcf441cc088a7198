#!/usr/bin/env bash
# The IP box's tooltip against a network namespace whose addresses are known:
# an interface that is up with two addresses, one that is down with a third,
# and loopback. Runs the window test inside the namespace.
#   local_addresses_test.sh APP_DESKTOP_TEST
set -euo pipefail
test_binary=$1
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
if ! netns_possible; then
    echo "SKIP: needs root and ip netns"
    exit 77
fi
ns="ft${$}addr"
up_address="10.67.$(($$ % 250)).1"
second_address="10.68.$(($$ % 250)).1"
down_address="10.69.$(($$ % 250)).1"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add "u${$}" type veth peer name "p${$}"
ip -n "$ns" addr add "$up_address/24" dev "u${$}"
ip -n "$ns" addr add "$second_address/24" dev "u${$}"
ip -n "$ns" addr add "$down_address/24" dev "p${$}"
ip -n "$ns" link set "u${$}" up
log=$(ip netns exec "$ns" env QT_QPA_PLATFORM=offscreen EXPECTED_LOCAL_ADDRESSES="$up_address $second_address" \
    "$test_binary" --gtest_filter='LocalAddresses.*' 2>&1) || { echo "$log"; exit 1; }
echo "$log"
# Ran, not skipped.
grep -q '^\[  PASSED  \] 1 test' <<<"$log" && ! grep -q '^\[  SKIPPED' <<<"$log"
