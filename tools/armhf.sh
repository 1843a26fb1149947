#!/usr/bin/env bash
# The cross build for the board's 32-bit ARM SoC (Debian's armhf), run on an
# x86 Debian machine:
#   setup  installs the cross compiler and qemu-user, and unpacks Debian's
#          armhf builds of the project's libraries into a sysroot (kept, and
#          made again only when the package list below changes);
#   build  builds the door station program, every library, the board's
#          platform sources and the unit test programs of the SDK, the P2P
#          library, the RTSP server and the serial driver for armhf, with the
#          cloud switch on, into build-armhf/;
#   test   runs those unit tests under qemu-user through CTest;
#   door   builds the door station program alone (./run.sh --armhf runs it).
# Usage: tools/armhf.sh [setup|build|door|test|all] [ctest arguments]   (default all)
# The ctest arguments replace the default selection (every test program once,
# whole). Environment: DOORPANEL_ARMHF_SYSROOT (default
# /opt/doorpanel-armhf/sysroot), BUILD_JOBS, CTEST_JOBS,
# DOORPANEL_TEST_TIME_SCALE (default 10: the emulator runs the code several
# times slower than the host). Needs root for apt-get.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
step=${1:-all}
shift || true
sysroot=${DOORPANEL_ARMHF_SYSROOT:-/opt/doorpanel-armhf/sysroot}
build=$top/build-armhf
jobs=${BUILD_JOBS:-$(nproc)}

# armhf libraries: the runtime closure of these is unpacked with them.
sysroot_packages=(libstdc++6 libc6-dev libssl-dev libsqlite3-dev libcjson-dev libuv1-dev libsrtp2-1
                  libmbedtls-dev libre-dev libfaad-dev libzbar0 uuid-dev zlib1g-dev libavcodec-dev
                  libavformat-dev libavutil-dev libswscale-dev libgtest-dev libgmock-dev)
# Headers only: their own dependencies (ImageMagick and X11 development files
# for zbar, NSS for libsrtp2) are not needed to build against them.
sysroot_headers_only=(libzbar-dev libsrtp2-dev)

# The host's tools (tools/armhf-packages.txt), installed as the native
# build's are: waiting for a package manager that holds the lock.
setup_host() {
  "$top/tools/setup-deps.sh" --list "$top/tools/armhf-packages.txt"
}

# apt with a state of its own that knows only armhf: it resolves and fetches
# the armhf packages with the host's sources and settings, and touches
# neither the host's package state nor its architectures.
sysroot_apt() {
  APT_CONFIG="$apt_dir/apt.conf" apt-get -q -o Debug::NoLocking=true "$@"
}

setup_sysroot() {
  local wanted stamp="$sysroot/.doorpanel-packages"
  wanted="$(. /etc/os-release && echo "$VERSION_CODENAME") ${sysroot_packages[*]} / ${sysroot_headers_only[*]}"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    echo "armhf sysroot in $sysroot"
    return 0
  fi
  apt_dir="$sysroot.apt"
  local fresh="$sysroot.new"
  rm -rf "$apt_dir" "$fresh"
  mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/headers" "$fresh"
  : >"$apt_dir/status"
  cat >"$apt_dir/apt.conf" <<EOF
Dir::State "$apt_dir/state/";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache/";
APT::Architecture "armhf";
APT::Architectures { "armhf"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
EOF
  sysroot_apt update -qq
  sysroot_apt install -y -qq --download-only "${sysroot_packages[@]}" >/dev/null
  (cd "$apt_dir/headers" && sysroot_apt download -qq "${sysroot_headers_only[@]}")
  find "$apt_dir/cache/archives" "$apt_dir/headers" -name '*.deb' -print0 |
    xargs -0 -P "$jobs" -n 8 sh -c 'for deb; do dpkg-deb -x "$deb" "$0"; done' "$fresh"
  # Links that name absolute paths point into the host: make them relative.
  local link target
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$fresh$target")" "$link"
  done < <(find "$fresh" -type l -lname '/*' -print0)
  echo "$wanted" >"$fresh/.doorpanel-packages"
  rm -rf "$sysroot" "$apt_dir"
  mv "$fresh" "$sysroot"
  echo "armhf sysroot made in $sysroot"
}

# Builds the targets given (default: the program, the board's sources and the
# unit test programs).
do_build() {
  local targets=${1:-doorpanel board_platform sdk_tests p2p_tests rtsp_tests pinuart_tests}
  # The same cache as the native builds; paths under the tree hash alike from
  # any checkout.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
  export DOORPANEL_ARMHF_SYSROOT=$sysroot
  # Built for speed: no debug information, light optimisation (the emulator
  # runs unoptimised code too slowly, full optimisation compiles too slowly).
  BUILD_JOBS=$jobs BUILD_TARGETS="$targets" \
    "$top/tools/build.sh" "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DDOORPANEL_CLOUD=ON
}

# The P2P library's session, relay and signalling scenarios move megabytes
# through sockets, Python peers and the relay twin: under the emulator they
# take half an hour and more, so by default they are left out (README: the
# cross build). Their codecs, transports' units and crypto run.
p2p_scenarios='RelayPair.*:Switches/RelayFault.*:RelayPath.*:Relays/*:P2pSignalingFlow.*:P2pSession.*'
p2p_scenarios+=':P2pRelaySlowTcp.*:P2pSessionMedia.*:P2pMedia.*:P2pCtx.*:ConnLog.*:P2pSdpPeers.*:P2pNatDetector.*'

do_test() {
  export DOORPANEL_TEST_TIME_SCALE=${DOORPANEL_TEST_TIME_SCALE:-10}
  local selection=(-L whole -R '^(sdk|p2p|rtsp|pinuart)\.whole')
  if [ $# -gt 0 ]; then
    selection=("$@")
  else
    export GTEST_FILTER="-$p2p_scenarios"
  fi
  cd "$build"
  ctest -j"${CTEST_JOBS:-$jobs}" --output-on-failure "${selection[@]}"
}

case "$step" in
  setup) setup_host; setup_sysroot ;;
  build) do_build ;;
  door) do_build doorpanel ;;
  test) do_test "$@" ;;
  all) setup_host; setup_sysroot; do_build; do_test "$@" ;;
  *) echo "usage: $0 [setup|build|door|test|all] [ctest arguments]" >&2; exit 2 ;;
esac
