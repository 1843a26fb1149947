#!/usr/bin/env python3
"""Creates (or completes) the root folder of a simulated door station.

Usage: mkroot.py ROOT

Existing files are kept, so a root can be reused between runs and tests can
prepare files before calling this. The layout mirrors the board's: settings in
DeviceInfo/, read-only resources in customer/, device nodes in dev/, and the
simulation's own inputs and journals in sim/.
"""
import json
import os
import sys

ZLOG_CONF = """\
[global]
strict init = true
default format = "%d(%F %T).%ms %V [%c] %m%n"

[formats]
simple = "%m%n"
normal = "%d(%F %T).%ms %V %f:%L %U: %m%n"

[rules]
my_cat.DEBUG        "/tmp/DoorLog/doorpanel.log", 1MB * 3; normal
my_cat.*            $NetWorkLog; simple
my_special.INFO     "/tmp/DoorLog/special.log", 256KB * 2; normal
"""

# One board: one call button, lock and gate relays, an exit button.
STATIC_CONFIG = {
    "Device": "K7731M",
    "Crop": {"x": "0", "y": "0", "width": "1920", "height": "1080"},
    "PeripheralList": {"Lock": "1", "Gate": "1", "RingBell": "0", "ExitButton": "1",
                       "DoorSensor": "0", "RF433": "0"},
    "RingButton": "1",
    "DefaultLockTime": "5",
    "DefaultGateTime": "0.2",
    "CustomerID": "0",
    "Model": "0",
    "WideAngle": "0",
    "WebLogLevel": "4",
}

NETWORK_CONF = {
    "IP": "169.254.77.2",
    "Netmask": "255.255.0.0",
    "Gateway": "169.254.77.1",
    "DNS": "169.254.77.1",
    "DNS1": "",
    "DHCP": "false",
}

SHELL_ANSWERS = """\
# Answers of the simulated shell: <glob pattern>\\t<exit status>\\t<output, \\n escaped>[\\t<device file>]
# Commands without an answer exit 0 with no output. Every command is journalled in shell.log.
"""

CAMERA_INI = """\
# The simulated camera (platform/host/mi/SimSettings.h has every key).
# scale=4       every picture 4 times smaller than the program asks
# fps=10        at most 10 pictures a second
# source=still  colour bars only (or a raw I420 file: source=/path, yuv_size=WxH)
# sensor=sc223A the other sensor type (or none)
# tap=1         encoder packets appended to sim/venc<N>.h264|h265 as the program takes them
"""

BOARD_INI = """\
# Chips fitted on the simulated board's i2c buses (7-bit addresses).
[i2c]
bus0=0x51,0x60
"""

FOLDERS = [
    "DeviceInfo", "DeviceInfo/Conf", "DeviceInfo/Database", "customer/conf", "customer/res",
    "dev", "etc", "mnt/sdcard", "proc/sys/net/ipv4", "sys/class/gpio",
    "sys/devices/system/cpu/cpufreq/policy0", "tmp/Process", "tmp/DoorLog", "sim",
]


def write_new(root, relative, content, mode="w"):
    path = os.path.join(root, relative)
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as out:
        out.write(content)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = os.path.abspath(sys.argv[1])
    # Local socket paths under the root must fit in 108 bytes.
    if len(root) > 40:
        sys.exit("root path too long for local sockets: %s" % root)
    for folder in FOLDERS:
        os.makedirs(os.path.join(root, folder), exist_ok=True)

    write_new(root, "customer/conf/zlog.conf", ZLOG_CONF)
    write_new(root, "DeviceInfo/StaticConfig.txt", json.dumps(STATIC_CONFIG, indent=1) + "\n")
    write_new(root, "DeviceInfo/CustomerMac.conf", "02:d0:0e:77:00:02\n")
    # The simulation's network (run.sh and the test harness): a static address,
    # written as the program writes it, with its terminating zero.
    write_new(root, "DeviceInfo/Network.conf", json.dumps(NETWORK_CONF, indent="\t") + "\0")
    write_new(root, "sim/shell.answers", SHELL_ANSWERS)
    write_new(root, "sim/board.ini", BOARD_INI)
    write_new(root, "sim/camera.ini", CAMERA_INI)
    # Device nodes of the simulated board: record files.
    write_new(root, "dev/watchdog", "")
    write_new(root, "dev/74HC595", "")
    # An SD card, formatted and mounted.
    write_new(root, "dev/mmcblk0", "")
    write_new(root, "dev/mmcblk0p1", "")
    write_new(root, "proc/mounts", "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n")
    write_new(root, "proc/version", "Linux version 4.9.84 (doorpanel simulation)\n")
    write_new(root, "proc/sys/net/ipv4/tcp_retries2", "15\n")
    write_new(root, "sim/sdcard.ini", "capacity_kb=8388608\n")


if __name__ == "__main__":
    main()
