#!/bin/busybox sh
# /init of the test virtual machine: loads the simulated GPIO line and the
# pinuart module, runs the probe and reports each step on the console.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

step() { echo "VMTEST $*"; }

insmod /line_sim.ko || step "line_sim load failed"
pin=
for chip in /sys/class/gpio/gpiochip*; do
  [ "$(cat "$chip/label")" = line_sim ] && pin=$(cat "$chip/base")
done
step "pin $pin"

# Starts that fail part-way must leave nothing behind for the next load.
insmod /pinuart.ko pin=100; step "load-bad-request rc=$?"
insmod /pinuart.ko pin=9999; step "load-bad-irq rc=$?"
[ -e /sys/class/gpio_uart ] && step "leftover class"
grep -q gpio_uart /proc/devices && step "leftover chrdev"

insmod /pinuart.ko pin="$pin"; step "load rc=$?"
/uart_probe /dev/gpio_uart0 /dev/line_sim; step "probe rc=$?"
rmmod pinuart; step "unload rc=$?"
insmod /pinuart.ko pin="$pin"; step "reload rc=$?"
rmmod pinuart; step "unload-again rc=$?"
dmesg | grep -E "gpio_uart|GPIO|irq|WARNING|BUG|Oops|Call Trace" | sed 's/^/KLOG /'
step done
poweroff -f
