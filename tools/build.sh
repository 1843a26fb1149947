#!/usr/bin/env bash
# Configures and builds doorpanel into the given build folder (default: build);
# further arguments go to CMake. BUILD_TARGETS (space-separated) builds only
# those targets; BUILD_JOBS sets the number of compile jobs (default: one per
# core). The compiler's output is shown only on failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
shift || true
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
       cmake --build "$build" ${BUILD_TARGETS:+--target $BUILD_TARGETS} -- -j"${BUILD_JOBS:-$(nproc)}"; } >"$log" 2>&1; then
  cat "$log"
  echo "build failed" >&2
  exit 1
fi
echo "built in $build"
