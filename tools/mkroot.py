#!/usr/bin/env python3
"""Creates (or completes) the root folder of a simulated door station.

Usage: mkroot.py ROOT

Existing files are kept, so a root can be reused between runs and tests can
prepare files before calling this. The layout mirrors the board's: settings in
DeviceInfo/, read-only resources in customer/, device nodes in dev/, and the
simulation's own inputs and journals in sim/.
"""
import json
import math
import os
import shutil
import struct
import sys
import wave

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

# Input lines of the board and their idle levels: the call buttons (47, 46, 45,
# 44), the reset button (66) and the exit button (54) are open (1); the tamper
# switch (38) is closed (0) while the panel is mounted.
INPUT_IDLE_LEVELS = {47: 1, 46: 1, 45: 1, 44: 1, 66: 1, 38: 0, 54: 1}

# Key and event beeps: short tones played straight on the audio output. The
# whole file, header included, must fit the 2480 bytes a beep plays.
BEEPS = {"BeepState": 1000, "BeepCard": 1500, "BeepLock": 2000, "BeepOk": 1200,
         "BeepMsgError": 400, "BeepKey": 2500, "BeepRepeat": 800}
BEEP_RATE = 8000
BEEP_SECONDS = 0.1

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


def write_beep(root, name, frequency):
    path = os.path.join(root, "customer", "res", name + ".wav")
    if os.path.exists(path):
        return
    count = int(BEEP_RATE * BEEP_SECONDS)
    fade = int(BEEP_RATE * 0.005)
    frames = bytearray()
    for i in range(count):
        envelope = min(1.0, i / fade, (count - 1 - i) / fade)
        value = int(12000 * envelope * math.sin(2 * math.pi * frequency * i / BEEP_RATE))
        frames += struct.pack("<h", value)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(BEEP_RATE)
        out.writeframes(bytes(frames))


# The on-screen status icons: one BMP per stream size; pure red is the
# transparent background, the shape is white with a black rim.
ICON_SIZES = {"L": 90, "M": 60, "S": 30}
RED, WHITE, BLACK = (255, 0, 0), (255, 255, 255), (0, 0, 0)


def _lock(u, v):
    body = 0.22 <= u <= 0.78 and 0.45 <= v <= 0.88
    ring = 0.09 <= ((u - 0.5) ** 2 + (v - 0.42) ** 2) ** 0.5 <= 0.2 and v <= 0.45
    return body or ring


def _gate(u, v):
    bars = any(abs(u - x) <= 0.05 for x in (0.2, 0.4, 0.6, 0.8)) and 0.15 <= v <= 0.88
    rails = (abs(v - 0.3) <= 0.04 or abs(v - 0.75) <= 0.04) and 0.15 <= u <= 0.85
    return bars or rails


def _talk(u, v):
    bubble = ((u - 0.5) / 0.38) ** 2 + ((v - 0.42) / 0.28) ** 2 <= 1.0
    tail = 0.25 <= u <= 0.45 and 0.6 <= v <= 0.85 and (u - 0.25) >= (v - 0.6)
    return bubble or tail


def _door(u, v):
    frame = 0.2 <= u <= 0.8 and 0.1 <= v <= 0.9
    knob = ((u - 0.68) ** 2 + (v - 0.52) ** 2) ** 0.5 <= 0.05
    return frame and not knob


ICON_SHAPES = {"LOCK": _lock, "GATE": _gate, "TALK": _talk, "DSNR": _door}


def icon_bmp(shape, side):
    def colour(x, y):
        u, v = (x + 0.5) / side, (y + 0.5) / side
        if not shape(u, v):
            return RED
        rim = 1.5 / side
        edge = any(not shape(u + du, v + dv) for du, dv in ((rim, 0), (-rim, 0), (0, rim), (0, -rim)))
        return BLACK if edge else WHITE

    row_bytes = (side * 3 + 3) & ~3
    rows = []
    for y in range(side - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(side):
            r, g, b = colour(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row) + b"\0" * (row_bytes - len(row)))
    pixels = b"".join(rows)
    header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def build_folder(kind, variable):
    """Where the build put a kind of data ("font", "tones"; see tools/CMakeLists.txt)."""
    if os.environ.get(variable):
        return os.environ[variable]
    binary = os.environ.get("DOORPANEL_BIN")
    if binary:
        return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(binary))), "res", kind)
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "res", kind)


def font_folder():
    return build_folder("font", "DOORPANEL_FONTS")


def install_fonts(root):
    source = font_folder()
    if not os.path.isdir(source):
        print("mkroot: no fonts in %s (build the project first): no on-screen text" % source, file=sys.stderr)
        return
    target = os.path.join(root, "customer", "res", "font")
    os.makedirs(target, exist_ok=True)
    for name in sorted(os.listdir(source)):
        path = os.path.join(target, name)
        if os.path.exists(path):
            continue
        # A copy, not a link: a test may rewrite a root's font.
        shutil.copyfile(os.path.join(source, name), path)


def install_tones(root):
    """The tones ("/customer/res/Dingdong.aac", ...), made by the build with our AAC encoder."""
    source = build_folder("tones", "DOORPANEL_TONES")
    if not os.path.isdir(source):
        print("mkroot: no tones in %s (build the project first): the door plays no tones" % source, file=sys.stderr)
        return
    target = os.path.join(root, "customer", "res")
    for name in sorted(os.listdir(source)):
        path = os.path.join(target, name)
        if name.endswith(".aac") and not os.path.exists(path):
            shutil.copyfile(os.path.join(source, name), path)


def install_icons(root):
    for name, shape in ICON_SHAPES.items():
        for suffix, side in ICON_SIZES.items():
            write_new(root, "customer/res/%s_%s.bmp" % (name, suffix), icon_bmp(shape, side), "wb")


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
    # Input lines at their idle levels, so a fresh run sees no press.
    for gpio, level in INPUT_IDLE_LEVELS.items():
        write_new(root, "sys/class/gpio/gpio%d/value" % gpio, "%d\n" % level)
        write_new(root, "sys/class/gpio/gpio%d/direction" % gpio, "in\n")
    for name, frequency in BEEPS.items():
        write_beep(root, name, frequency)
    install_fonts(root)
    install_tones(root)
    install_icons(root)


if __name__ == "__main__":
    main()
