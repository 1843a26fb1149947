#!/bin/sh
# Loads the pinuart module into a Debian kernel in a virtual machine with a
# simulated GPIO line (line_sim.ko), sends serial frames on the line and
# checks what /dev/gpio_uart0 delivers, the termios requests, failed starts
# and unloading.
#   run_vm_test.sh <work dir>
# Needs the kernel headers and the matching kernel image in /boot (or
# PINUART_VM_KERNEL), qemu-system-x86_64, a static busybox and gcc -static.
# Exits 77 (skipped) when one of them is missing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
driver=$(cd "$here/../../../driver/pinuart" && pwd)
work=${1:?usage: run_vm_test.sh <work dir>}

skip() { echo "skipped: $*"; exit 77; }

kdir=$("$driver"/find_kernel_headers.sh) || skip "no kernel headers"
version=$(basename "$(readlink -f "$kdir")")
version=${version#linux-headers-}
kernel=${PINUART_VM_KERNEL:-/boot/vmlinuz-$version}
[ -r "$kernel" ] || skip "no readable kernel image $kernel"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"
busybox=$(command -v busybox) || skip "no busybox"
if ldd "$busybox" >/dev/null 2>&1; then skip "busybox is not static (install busybox-static)"; fi

rm -rf "$work"
mkdir -p "$work/line_sim"
"$driver"/build_module.sh "$work/pinuart" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
cp "$here/line_sim.c" "$here/Kbuild" "$work/line_sim/"
(unset MAKEFLAGS MFLAGS MAKELEVEL; make -C "$kdir" M="$work/line_sim" modules) >>"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; exit 1; }
gcc -static -O2 -Wall -Wextra -Werror -o "$work/uart_probe" "$here/uart_probe.c"

python3 "$here/mk_initramfs.py" "$work/initramfs.gz" \
  init="$here/init.sh" bin/busybox="$busybox" uart_probe="$work/uart_probe" \
  pinuart.ko="$work/pinuart/pinuart.ko" line_sim.ko="$work/line_sim/line_sim.ko"

# Plain emulation: it boots in seconds, and nested KVM is not to be relied on.
# The probe times the line's bits inside the machine, so emulated time must
# not stall while other jobs crowd the host: the machine runs ahead of them
# (nice only warns where it may not raise the priority).
timeout 200 nice -n -20 qemu-system-x86_64 -m 256 -smp 2 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1 loglevel=1" >"$work/console.log" 2>&1 || true
tr -d '\r' <"$work/console.log" >"$work/console.txt"
grep -E "^(VMTEST|probe|PROBE|KLOG)" "$work/console.txt" || true

failed=0
expect() {
  if ! grep -qF -- "$1" "$work/console.txt"; then echo "MISSING: $1"; failed=1; fi
}
refuse() {
  if grep -qE -- "$1" "$work/console.txt"; then echo "UNEXPECTED: $1"; failed=1; fi
}
expect "VMTEST done"
refuse "VMTEST (load-bad-request|load-bad-irq) rc=0$"
refuse "VMTEST leftover"
expect "VMTEST load rc=0"
expect "PROBE PASSED"
expect "VMTEST unload rc=0"
expect "VMTEST reload rc=0"
expect "VMTEST unload-again rc=0"
expect "failed to request GPIO 100, error"
expect "Unable to get irq number for GPIO 9999, error"
expect "gpio_uart: Loading gpio-uart module."
expect "gpio_uart: Created device gpio_uart0 pin:"
expect "gpio_uart: Setting baud rate for gpio_uart0 to 50"
expect "gpio_uart: Unloading gpio-uart module."
expect "gpio_uart: Removed device gpio_uart0"
refuse "KLOG.*(WARNING|BUG|Oops|Call Trace)"
[ "$failed" -eq 0 ] || { echo "console log: $work/console.log"; exit 1; }
echo "virtual machine test passed"
