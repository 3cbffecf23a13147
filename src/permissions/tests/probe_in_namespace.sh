#!/usr/bin/env bash
# The local-network probe against a real Avahi daemon. Everything runs in
# network and mount namespaces of this test's own (a veth pair, a system bus
# and avahi-daemon there), so no multicast leaves them.
set -euo pipefail
probe=$1
if [ "${2:-}" != "--inside" ]; then
  exec unshare --net --mount --fork "$0" "$probe" --inside
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
cleanup() {
  [ -f "$work/avahi.pid" ] && kill "$(cat "$work/avahi.pid")" 2>/dev/null || true
  [ -f "$work/bus.pid" ] && kill "$(cat "$work/bus.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip link add va type veth peer name vb
ip addr add 10.77.0.1/24 dev va
ip addr add 10.77.0.2/24 dev vb
ip link set va up
ip link set vb up
ip route add 224.0.0.0/4 dev va

mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon
dbus-daemon --system --fork --print-pid > "$work/bus.pid"

# Without a daemon the probe cannot tell: inconclusive, at once.
read -r result ms < <("$probe")
[ "$result" = 3 ] || fail "without avahi-daemon the probe gave $result"
[ "$ms" -lt 4000 ] || fail "without avahi-daemon the probe took $ms ms"

cat > "$work/avahi.conf" <<CONF
[server]
host-name=corvane-probe
use-ipv4=yes
use-ipv6=no
allow-interfaces=va
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
avahi-daemon -D -f "$work/avahi.conf" --no-chroot
for _ in $(seq 1 150); do
  if dbus-send --system --dest=org.freedesktop.Avahi --print-reply / org.freedesktop.Avahi.Server.GetState 2>/dev/null |
      grep -q 'int32 2'; then
    break
  fi
  sleep 0.1
done
avahi-daemon -c -f "$work/avahi.conf" >/dev/null 2>&1 || true
cat /run/avahi-daemon/pid > "$work/avahi.pid" 2>/dev/null || true
dbus-send --system --dest=org.freedesktop.Avahi --print-reply / org.freedesktop.Avahi.Server.GetState 2>/dev/null |
  grep -q 'int32 2' || fail "avahi-daemon did not come up within 15 s"

# With the daemon the probe sees its own service come back on the veth.
read -r result ms < <("$probe")
[ "$result" = 1 ] || fail "with avahi-daemon the probe gave $result after $ms ms"
[ "$ms" -lt 4000 ] || fail "the probe took $ms ms"
echo "probe granted in $ms ms; inconclusive without the daemon"
