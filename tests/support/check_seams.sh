#!/bin/sh
# Fails when code outside platform/ calls system(), popen(), reboot() or
# settimeofday() directly: those go through the platform seams.
top=${1:-.}
cd "$top" || exit 2
hits=$(grep -rnE '(^|[^A-Za-z0-9_.>:])(system|popen|reboot|settimeofday|stime)[[:space:]]*\(' \
  --include='*.c' --include='*.cpp' --include='*.h' --include='*.hpp' \
  src libs sdk p2p 2>/dev/null | grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|\*)' )
if [ -n "$hits" ]; then
  echo "direct calls that must go through platform/:"
  echo "$hits"
  exit 1
fi
exit 0
