#!/usr/bin/env bash
# Installs the Debian packages that doorpanel needs, when any is missing.
#   tools/setup-deps.sh            building, running and testing (./test.sh)
#   tools/setup-deps.sh --run      building and running the door station only (./run.sh)
#   tools/setup-deps.sh --list F   the packages of list F only (tools/armhf.sh)
#   tools/setup-deps.sh --dry-run  [--run] waits for the package manager as an
#                                  install would, then lists what it would
#                                  install; installs nothing, needs no root
# The lists: tools/run-packages.txt (running) and tools/extra-packages.txt
# (what the tests add).
#
# On a fresh machine another package manager (an automatic update) may hold
# dpkg's lock for minutes; apt-get would fail at once. The script waits while
# any of the package manager's lock files is held, at most
# DOORPANEL_APT_LOCK_WAIT seconds (default 1200), and gives up with a message
# after that. DOORPANEL_DPKG_LOCKS names other lock files (tests).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/run-packages.txt" "$here/extra-packages.txt")
dry_run=0
while [ $# -gt 0 ]; do
  case "$1" in
    --run) lists=("$here/run-packages.txt") ;;
    --list)
      [ $# -ge 2 ] || { echo "usage: $0 --list FILE" >&2; exit 2; }
      lists=("$2")
      shift
      ;;
    --dry-run) dry_run=1 ;;
    *)
      echo "usage: $0 [--run | --list FILE] [--dry-run]" >&2
      exit 2
      ;;
  esac
  shift
done

lock_wait=${DOORPANEL_APT_LOCK_WAIT:-1200}
if ! [[ "$lock_wait" =~ ^[0-9]+$ ]]; then
  echo "DOORPANEL_APT_LOCK_WAIT must be a number of seconds, not \"$lock_wait\"" >&2
  exit 2
fi
read -r -a lock_files <<<"${DOORPANEL_DPKG_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"

packages=()
for list in "${lists[@]}"; do
  while read -r name; do
    [ -n "$name" ] && [ "${name:0:1}" != "#" ] && packages+=("$name")
  done <"$list"
done

missing=()
for name in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$name")
done

# A lock file's identity as /proc/locks prints it: "<major>:<minor>:<inode>",
# the device numbers in hex. Fails when the file is not there.
lock_id() {
  local dev ino
  read -r dev ino < <(stat -L -c '%d %i' "$1" 2>/dev/null) || return 1
  [ -n "$ino" ] || return 1
  printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff | ((dev >> 32) & ~0xfff))) \
    $(((dev & 0xff) | ((dev >> 12) & ~0xff))) "$ino"
}

# Prints "<program> (pid <n>) holds <lock file>" and succeeds while a process
# holds one of the lock files (a POSIX lock, as dpkg and apt take, or a flock).
# It reads /proc/locks, which every user may read, so a dry run by a user
# other than root also sees a lock that root's package manager holds (lslocks
# names the locked files only to a user who may look into the holder's open
# files). Lines of processes still waiting for a lock ("->") are skipped.
lock_holder() {
  local file id pid
  for file in "${lock_files[@]}"; do
    id=$(lock_id "$file") || continue
    pid=$(awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks)
    if [ -n "$pid" ]; then
      echo "$(cat "/proc/$pid/comm" 2>/dev/null || echo "a process") (pid $pid) holds $file"
      return 0
    fi
  done
  return 1
}

wait_for_package_manager() {
  local started=$SECONDS holder said=-1
  while holder=$(lock_holder); do
    local waited=$((SECONDS - started))
    if [ "$waited" -ge "$lock_wait" ]; then
      echo "setup-deps: gave up after ${lock_wait} s: $holder (another package manager, perhaps an" \
        "automatic update, is still at work); run this again when it is done" >&2
      return 1
    fi
    if [ $((waited / 30)) -ne "$said" ]; then
      said=$((waited / 30))
      echo "setup-deps: waiting for the package manager: $holder (${waited} of at most ${lock_wait} s)"
    fi
    sleep 1
  done
}

if [ "$dry_run" -eq 1 ]; then
  wait_for_package_manager
  if [ ${#missing[@]} -eq 0 ]; then
    echo "setup-deps: nothing to install"
  else
    echo "setup-deps: would install: ${missing[*]}"
  fi
  exit 0
fi

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root (or install them) first" >&2
  exit 1
fi
wait_for_package_manager
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt-get also waits for the lock itself, should another take it meanwhile.
apt_wait=(-o "DPkg::Lock::Timeout=$lock_wait")
apt-get "${apt_wait[@]}" update -qq
apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
