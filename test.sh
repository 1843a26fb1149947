#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup-deps.sh"
"$top/tools/build.sh" "$top/build"
cd "$top/build"
ctest -j"$(nproc)" --output-on-failure "$@"
