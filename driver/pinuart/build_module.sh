#!/bin/sh
# Builds the pinuart kernel module with Kbuild, warnings as errors, from a
# copy of the sources in the given build directory so no Kbuild output lands
# in the source tree.
#   build_module.sh <build dir>      (KDIR=<headers> picks the kernel)
# Exits 77 (skipped) only when no kernel headers are installed at all.
set -eu

src=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build_module.sh <build dir>}

if ! kdir=$("$src"/find_kernel_headers.sh); then
  echo "no kernel headers installed: module build skipped"
  exit 77
fi

rm -rf "$out"
mkdir -p "$out"
cp "$src"/Kbuild "$src"/*.c "$src"/*.h "$out"/
unset MAKEFLAGS MFLAGS MAKELEVEL
echo "building against $kdir"
make -C "$kdir" M="$out" -j2 modules
test -f "$out/pinuart.ko"
