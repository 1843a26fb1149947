#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest, in both configurations:
# the shipped one (cloud switch off, build-test/) and the cloud build
# (DOORPANEL_CLOUD=ON, build-cloud/). The cloud build holds the most code, so
# it is also the one built with AddressSanitizer and UndefinedBehaviorSanitizer.
# The tests build without optimisation, which compiles much faster; ./run.sh
# keeps its optimised build in build/.
# Arguments go to both ctest runs (for example -R or -L).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup-deps.sh"
"$top/tools/build.sh" "$top/build-test" -DCMAKE_BUILD_TYPE=Debug -DDOORPANEL_CLOUD=OFF
"$top/tools/build.sh" "$top/build-cloud" -DCMAKE_BUILD_TYPE=Debug -DDOORPANEL_CLOUD=ON \
  -DDOORPANEL_SANITIZE=ON
# Most tests spend their time waiting on a peer, a timer or the program they
# started, so three run per core (CTEST_JOBS sets another count).
jobs=${CTEST_JOBS:-$(($(nproc) * 3))}
# With that many at once, and the sanitizers' cost, everything takes longer
# than on a quiet machine: the tests' time limits stretch threefold (they
# bound waits for what should happen, so passing tests take no longer).
export DOORPANEL_TEST_TIME_SCALE=${DOORPANEL_TEST_TIME_SCALE:-3}
status=0
(cd "$top/build-test" && ctest -j"$jobs" --output-on-failure "$@") || status=1
(cd "$top/build-cloud" &&
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j"$jobs" --output-on-failure "$@") || status=1
exit $status
