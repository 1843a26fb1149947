#!/usr/bin/env bash
# Sets up (every package: tools/run-packages.txt and tools/extra-packages.txt),
# builds and runs every test through CTest, in both configurations:
# the shipped one (cloud switch off, build-test/) and the cloud build
# (DOORPANEL_CLOUD=ON, build-cloud/). The cloud build holds the most code, so
# it is also the one built with AddressSanitizer and UndefinedBehaviorSanitizer.
# The tests build without optimisation, which compiles much faster; ./run.sh
# keeps its optimised build in build/.
# Arguments go to both ctest runs (for example -R or -L).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup-deps.sh"
# Line tables only (-g1): enough for the sanitizers' and a debugger's
# backtraces, and much less to compile and link than full debug
# information.
debug_info=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
"$top/tools/build.sh" "$top/build-test" -DCMAKE_BUILD_TYPE=Debug "${debug_info[@]}" -DDOORPANEL_CLOUD=OFF \
  -DDOORPANEL_TESTS=ON
"$top/tools/build.sh" "$top/build-cloud" -DCMAKE_BUILD_TYPE=Debug "${debug_info[@]}" -DDOORPANEL_CLOUD=ON \
  -DDOORPANEL_SANITIZE=ON -DDOORPANEL_TESTS=ON
# Most tests spend their time waiting on a peer, a timer or the program they
# started, so three run per core (CTEST_JOBS sets another count).
jobs=${CTEST_JOBS:-$(($(nproc) * 3))}
# With that many at once, and the sanitizers' cost, everything takes longer
# than on a quiet machine: the tests' time limits stretch threefold (they
# bound waits for what should happen, so passing tests take no longer).
export DOORPANEL_TEST_TIME_SCALE=${DOORPANEL_TEST_TIME_SCALE:-3}
# After a failure, the failed cases of the whole-program runs and the pytest
# failures are repeated at the very end, where a CI summary shows them: first
# what each one reported (a GoogleTest failure with the lines after it, a
# pytest assertion, a sanitizer's finding), then the names.
failed_cases() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  { grep -ahE -A3 ': Failure$|ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$log"
    grep -ahE '^E  ' "$log"; } | grep -avE '^--$' | cut -c1-240 | head -n 60 || true
  grep -ahE '^\[  FAILED  \] [A-Za-z_]|^FAILED ' "$log" | sort -u | cut -c1-240 | tail -n 20 || true
}
status=0
(cd "$top/build-test" && ctest -j"$jobs" --output-on-failure "$@") || status=1
shipped=$status
(cd "$top/build-cloud" &&
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j"$jobs" --output-on-failure "$@") || status=1
if [ "$status" != 0 ]; then
  echo "=== failed cases ==="
  [ "$shipped" = 0 ] || failed_cases "$top/build-test"
  failed_cases "$top/build-cloud"
fi
exit $status
