#!/usr/bin/env bash
# Sets up and starts the door station in simulation, in the foreground, until Ctrl-C.
#   ./run.sh          in a network namespace of its own (needs root)
#   ./run.sh --here   in the current network namespace (for a harness that made one)
# The device root is $DOORPANEL_ROOT (default /tmp/dproot); it is created with
# default settings the first time and kept between runs.
# Only what running needs is installed and built: the packages of
# tools/run-packages.txt, and the program with its tones and fonts (the tests
# are ./test.sh's).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
here=0
[ "${1:-}" = "--here" ] && here=1

"$top/tools/setup-deps.sh" --run
"$top/tools/build.sh" "$top/build" -DDOORPANEL_TESTS=OFF
root=${DOORPANEL_ROOT:-/tmp/dproot}
python3 "$top/tools/mkroot.py" "$root"
export DOORPANEL_ROOT=$root TZ=UTC

if [ $here -eq 1 ]; then
  exec "$top/build/src/doorpanel"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "./run.sh needs root for its network namespace (or use --here inside one)" >&2
  exit 1
fi
ns=doorpanel
host_end=dp-host
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  ip link del "$host_end" 2>/dev/null || true
}
cleanup
trap cleanup EXIT
ip netns add "$ns"
ip link add "$host_end" type veth peer name dp-door
ip link set dp-door netns "$ns"
ip -n "$ns" link set dp-door name eth0
ip -n "$ns" addr add 169.254.77.2/16 dev eth0
ip -n "$ns" link set eth0 up
ip -n "$ns" link set lo up
ip addr add 169.254.77.1/16 dev "$host_end"
ip link set "$host_end" up

cat <<MSG
doorpanel runs in network namespace "$ns" at 169.254.77.2 (this host: 169.254.77.1).
  RTSP:      ffplay rtsp://admin:pilot527@169.254.77.2/01/main
  SIP:       a SIP phone on this host calling sip:169.254.77.2:5060
  monitors:  UDP 13554 (unicast) and 13555 (broadcast) on 169.254.77.2
  root:      $root (journals of the simulated board in $root/sim/)
Ctrl-C stops it.
MSG
# The program ends on SIGINT by itself; the namespace goes with the trap.
ip netns exec "$ns" "$top/build/src/doorpanel" || true
