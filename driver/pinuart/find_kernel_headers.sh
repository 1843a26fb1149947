#!/bin/sh
# Prints the directory of the installed kernel headers to build against, or
# fails when there are none. KDIR overrides. Globbed rather than taken from
# uname -r: the running kernel need not be the one whose headers are here.
if [ -n "${KDIR:-}" ]; then
  echo "$KDIR"
  exit 0
fi
for d in /usr/src/linux-headers-*-amd64 /usr/src/linux-headers-* /lib/modules/*/build; do
  if [ -f "$d/Makefile" ] && [ -f "$d/.config" ]; then
    echo "$d"
    exit 0
  fi
done
exit 1
