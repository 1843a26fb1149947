#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest. The tests build without
# optimisation in a folder of their own (build-test), which compiles much
# faster; ./run.sh keeps its optimised build in build/.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup-deps.sh"
"$top/tools/build.sh" "$top/build-test" -DCMAKE_BUILD_TYPE=Debug
cd "$top/build-test"
ctest -j"$(nproc)" --output-on-failure "$@"
