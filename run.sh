#!/usr/bin/env bash
# Sets up and starts the door station in simulation, in the foreground, until Ctrl-C.
#   ./run.sh          in a network namespace of its own (needs root)
#   ./run.sh --here   in the current network namespace (for a harness that made one)
#   ./run.sh --armhf  the board's 32-bit ARM build (tools/armhf.sh: cloud switch
#                     on) under qemu-user, in the namespace; combines with --here
#   ./run.sh --tsan   the shipped configuration built with ThreadSanitizer
#                     (-DDOORPANEL_TSAN=ON, in build-tsan/); --tsan-cloud the
#                     same with the cloud switch on (build-tsan-cloud/). Both
#                     combine with --here. The race reports go to standard
#                     error unless TSAN_OPTIONS says otherwise (log_path=...).
# The device root is $DOORPANEL_ROOT (default /tmp/dproot); it is created with
# default settings the first time and kept between runs.
# Only what running needs is installed and built: the packages of
# tools/run-packages.txt, and the program with its tones and fonts (the tests
# are ./test.sh's).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
here=0
armhf=0
tsan=
for arg in "$@"; do
  case "$arg" in
    --here) here=1 ;;
    --armhf) armhf=1 ;;
    --tsan) tsan=shipped ;;
    --tsan-cloud) tsan=cloud ;;
    *) echo "usage: $0 [--here] [--armhf | --tsan | --tsan-cloud]" >&2; exit 2 ;;
  esac
done
if [ $armhf -eq 1 ] && [ -n "$tsan" ]; then
  echo "$0: --armhf and --tsan do not combine" >&2
  exit 2
fi

if [ $here -eq 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "./run.sh needs root for its network namespace (or use --here inside one)" >&2
    exit 1
  fi
  # The namespace, the veth pair and the addresses have fixed names, so a
  # second run would tear down the first one's network: one run at a time.
  # The lock stays held while the door station runs (it inherits the
  # descriptor), even if this script is killed.
  lock=${DOORPANEL_RUN_LOCK:-/run/lock/doorpanel-run.lock}
  exec 9>>"$lock"
  if ! flock -n 9; then
    echo "./run.sh: another ./run.sh already runs the door station in network namespace" \
      "\"doorpanel\" at 169.254.77.2; stop it first (Ctrl-C there)," \
      "or start this one with --here in a namespace of your own" >&2
    exit 1
  fi
fi

"$top/tools/setup-deps.sh" --run
# The native build also makes the tones and fonts that the root takes.
if [ -n "$tsan" ]; then
  # A build of its own (every object instrumented), with its own tones and
  # fonts, which the root is made from.
  tsan_build=$top/build-tsan
  cloud=OFF
  if [ "$tsan" = cloud ]; then
    tsan_build=$top/build-tsan-cloud
    cloud=ON
  fi
  "$top/tools/build.sh" "$tsan_build" -DDOORPANEL_TESTS=OFF -DDOORPANEL_TSAN=ON -DDOORPANEL_CLOUD=$cloud
  program=("$tsan_build/src/doorpanel")
  export DOORPANEL_BIN=$tsan_build/src/doorpanel
  # Every report, each with the stacks of both accesses; the door goes on
  # after one. Said once per pair of places, as TSan does by default.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1 history_size=4}
else
  "$top/tools/build.sh" "$top/build" -DDOORPANEL_TESTS=OFF
  program=("$top/build/src/doorpanel")
fi
if [ $armhf -eq 1 ]; then
  "$top/tools/armhf.sh" setup
  "$top/tools/armhf.sh" door
  program=(qemu-arm -L "${DOORPANEL_ARMHF_SYSROOT:-/opt/doorpanel-armhf/sysroot}"
           "$top/build-armhf/src/doorpanel")
fi
root=${DOORPANEL_ROOT:-/tmp/dproot}
python3 "$top/tools/mkroot.py" "$root"
export DOORPANEL_ROOT=$root TZ=UTC

if [ $here -eq 1 ]; then
  exec "${program[@]}"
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
ip netns exec "$ns" "${program[@]}" || true
