#!/usr/bin/env bash
# The local-network check against real interfaces, in a network namespace
# of this test's own, each state of a veth pair in turn. No daemon is needed
# and nothing is sent.
set -euo pipefail
probe=$1
if [ "${2:-}" != "--inside" ]; then
  exec unshare --net --fork "$0" "$probe" --inside
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {
  local want=$1 what=$2 got
  got=$("$probe")
  [ "$got" = "$want" ] || fail "$what: the check gave $got, not $want"
}

ip link set lo up
expect 3 "loopback only"
ip link add va type veth peer name vb
ip link set va up
ip link set vb up
expect 3 "an interface up without an address"
ip addr add 10.77.0.1/24 dev va
expect 1 "an interface up with IPv4 and multicast"
ip link set va multicast off
expect 3 "multicast off"
ip link set va multicast on
ip link set vb down
expect 3 "no carrier (the other end down)"
ip link set vb up
expect 1 "the carrier back"
ip addr del 10.77.0.1/24 dev va
expect 3 "the address gone"
echo "the local-network check follows the interface: granted only while it is up with IPv4 and multicast"
