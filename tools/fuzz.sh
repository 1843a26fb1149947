#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for a while:
#   tools/fuzz.sh [seconds per target, default 20] [target ...]
# Every target runs in a network namespace of its own with only loopback up:
# the device code it drives sends replies and broadcasts, which must never
# leave this machine. Corpora grow in build-fuzz/corpus/<target>, seeded from
# fuzz/corpus/<target>; a crash leaves its input in build-fuzz/findings/ and
# fails the run (make it a unit test, then fix it). A summary line per target
# gives its executions and coverage.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
build=${FUZZ_BUILD:-$top/build-fuzz}
# FUZZ_NO_BUILD=1 uses the targets already built (parallel runs of this script);
# FUZZ_BUILD_ONLY=1 builds them and runs none.
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$top"/fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
# Only the fuzz targets and what they link are built.
if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  CC=clang CXX=clang++ BUILD_TARGETS="${targets[*]/#/fuzz_}" "$top/tools/build.sh" "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORPANEL_FUZZ=ON \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi
[ "${FUZZ_BUILD_ONLY:-0}" != 1 ] || exit 0
mkdir -p "$build/findings" "$build/logs"
# Targets run side by side, one per core (FUZZ_JOBS sets another count).
jobs=${FUZZ_JOBS:-$(nproc)}

run_target() {
  local target=$1
  local corpus="$build/corpus/$target"
  local log="$build/logs/$target.log"
  mkdir -p "$corpus"
  # -close_fd_mask=1 drops the device code's console lines; libFuzzer's own
  # report still reaches standard error.
  # A unit that runs 60 s is a hang. The allocator keeps freed memory: giving
  # it back to the system stalls for seconds on a loaded machine.
  local verdict=passed
  if ! ASAN_OPTIONS=allocator_release_to_os_interval_ms=-1 unshare --net sh -c 'ip link set lo up && exec "$@"' fuzz \
      "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -max_len=8192 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
      "$corpus" "$top/fuzz/corpus/$target" >"$log" 2>&1; then
    verdict=failed
    {
      echo "fuzz_$target: FINDING (see $log and $build/findings/)"
      tail -n 40 "$log"
    } >&2
  fi
  local runs cov features
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  features=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "fuzz_$target: ${runs:-0} executions in ${seconds} s, coverage ${cov:-0} edges, ${features:-0} features"
  echo "$verdict" >"$build/logs/$target.verdict"
}

for target in "${targets[@]}"; do
  rm -f "$build/logs/$target.verdict"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" &
done
wait
passed=0
failed=0
for target in "${targets[@]}"; do
  if [ "$(cat "$build/logs/$target.verdict" 2>/dev/null)" = passed ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
