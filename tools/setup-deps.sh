#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing doorpanel
# need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 python3-pytest iproute2
  libgtest-dev libgmock-dev
  libssl-dev libsqlite3-dev sqlite3 libcjson-dev libuv1-dev libsrtp2-dev libmbedtls-dev libre-dev
  libfaad-dev libzbar-dev uuid-dev zlib1g-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
  baresip mosquitto coturn
)
extra_file="$(dirname "$0")/extra-packages.txt"
if [ -f "$extra_file" ]; then
  while read -r name; do
    [ -n "$name" ] && [ "${name:0:1}" != "#" ] && packages+=("$name")
  done < "$extra_file"
fi

missing=()
for name in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$name")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root (or install them) first" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
