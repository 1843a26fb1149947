"""End-to-end harness: runs the real doorpanel program on a fresh root, as a
monitor, a phone or a technician would meet it.

A Door owns one temporary root and, optionally, two network namespaces: the
door's own (its veth end named eth0, 169.254.77.2/16) and a peer namespace
(169.254.77.1/16) where tests run monitors, phones and RTSP clients. Nothing
leaves the machine: the namespaces have no other links.
"""
import errno
import itertools
import json
import os
import re
import shutil
import signal as signals
import subprocess
import sys
import tempfile
import threading
import time

ANSI = re.compile(r"\x1b\[[0-9;]*m")
SOURCE = os.environ.get("DOORPANEL_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY = os.environ.get("DOORPANEL_BIN", os.path.join(SOURCE, "build", "src", "doorpanel"))
# The program under test is the cloud build (DOORPANEL_CLOUD=ON).
CLOUD_BUILD = os.environ.get("DOORPANEL_CLOUD", "0") == "1"
DOOR_ADDRESS = "169.254.77.2"
PEER_ADDRESS = "169.254.77.1"
# A Wi-Fi board: the door's access-point address on wlan0 and a phone's on the far end.
WIFI_AP_ADDRESS = "192.168.1.1"
WIFI_PHONE_ADDRESS = "192.168.1.20"
# What "lsusb" lists on a board with the USB Wi-Fi module (a root hub, then the module).
WIFI_LSUSB = ("Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
              "Bus 001 Device 002: ID 0bda:f179 Realtek Semiconductor Corp. RTL8188FTV\n")
_names = itertools.count()
# Time limits stretch by DOORPANEL_TEST_TIME_SCALE, as in the C++ tests'
# WaitUntil: test.sh raises it where each core runs several tests at once.
try:
    TIME_SCALE = min(20, max(1, int(os.environ.get("DOORPANEL_TEST_TIME_SCALE", "1"))))
except ValueError:
    TIME_SCALE = 1


def scaled(seconds):
    """A wait's time limit, stretched on a crowded machine."""
    return seconds * TIME_SCALE


def run(*argv, check=True):
    return subprocess.run(argv, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# The board's static configuration the tests start from: a K7731M with a
# lock, a gate relay and an exit button.
STATIC_CONFIG = {
    "Device": "K7731M",
    "Crop": {"x": "0", "y": "0", "width": "1920", "height": "1080"},
    "PeripheralList": {"Lock": "1", "Gate": "1", "RingBell": "0", "ExitButton": "1",
                       "DoorSensor": "0", "RF433": "0"},
    "RingButton": "1", "DefaultLockTime": "5", "DefaultGateTime": "0.2", "CustomerID": "0",
    "Model": "0", "WideAngle": "0", "WebLogLevel": "4",
}


# A light simulated camera for tests: a quarter of every picture size at 10
# frames per second (see platform/host/mi/SimSettings.h for the keys).
LIGHT_CAMERA = "scale=4\nfps=10\n"


class Door:
    """door_address: give the door's eth0 its address before the start (False:
    the program must configure it). real_address_commands: the simulated shell
    really runs the program's address and route commands on eth0, inside the
    door's namespace only (platform/host/RealNetCommands.h). wifi: a Wi-Fi
    board (see _make_wifi_board)."""

    def __init__(self, netns=True, camera=LIGHT_CAMERA, door_address=True, real_address_commands=False, wifi=False):
        self.root = tempfile.mkdtemp(prefix="dpe.", dir="/tmp")
        os.makedirs(os.path.join(self.root, "sim"), exist_ok=True)
        with open(os.path.join(self.root, "sim", "camera.ini"), "w") as out:
            out.write(camera)
        subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "mkroot.py"), self.root], check=True)
        self.netns = None
        self.peer_ns = None
        self.real_address_commands = real_address_commands
        self.wifi = wifi
        if netns:
            self._make_namespaces(door_address and not wifi)
            if wifi:
                self._make_wifi_board()
        self.mounts = []
        self.process = None
        self.lines = []
        self.released_at = {}  # gpio: when push() last let the key go
        self._cond = threading.Condition()
        self._reader = None

    # --- namespaces -------------------------------------------------------
    def _make_namespaces(self, door_address=True):
        tag = "%d-%d" % (os.getpid() % 100000, next(_names))
        self.netns = "dpe-door-" + tag
        self.peer_ns = "dpe-peer-" + tag
        a, b = "dpa" + tag, "dpb" + tag
        run("ip", "netns", "add", self.netns)
        run("ip", "netns", "add", self.peer_ns)
        run("ip", "link", "add", a, "type", "veth", "peer", "name", b)
        run("ip", "link", "set", a, "netns", self.netns)
        run("ip", "link", "set", b, "netns", self.peer_ns)
        run("ip", "-n", self.netns, "link", "set", a, "name", "eth0")
        if door_address:
            run("ip", "-n", self.netns, "addr", "add", DOOR_ADDRESS + "/16", "dev", "eth0")
        run("ip", "-n", self.netns, "link", "set", "eth0", "up")
        run("ip", "-n", self.netns, "link", "set", "lo", "up")
        self._peer_eth = b
        if not self.wifi:
            run("ip", "-n", self.peer_ns, "addr", "add", PEER_ADDRESS + "/16", "dev", b)
            run("ip", "-n", self.peer_ns, "link", "set", b, "up")
        run("ip", "-n", self.peer_ns, "link", "set", "lo", "up")

    def _make_wifi_board(self):
        """The board with the USB Wi-Fi module and no cable: eth0's far end stays
        down (no carrier); "wlan0" is a veth end holding the access-point address
        (and the door's usual address, so the cloud twin's peers reach it);
        its far end in the peer namespace holds a phone's address and the
        peer's usual one. lsusb lists the module and the WPA client exists."""
        tag = self._peer_eth[3:]
        a, b = "dwa" + tag, "dwb" + tag
        run("ip", "link", "add", a, "type", "veth", "peer", "name", b)
        run("ip", "link", "set", a, "netns", self.netns)
        run("ip", "link", "set", b, "netns", self.peer_ns)
        run("ip", "-n", self.netns, "link", "set", a, "name", "wlan0")
        run("ip", "-n", self.netns, "addr", "add", WIFI_AP_ADDRESS + "/24", "dev", "wlan0")
        run("ip", "-n", self.netns, "addr", "add", DOOR_ADDRESS + "/16", "dev", "wlan0")
        run("ip", "-n", self.netns, "link", "set", "wlan0", "up")
        # Multicast leaves through wlan0 (on the board through the default route udhcpc sets).
        run("ip", "-n", self.netns, "route", "add", "224.0.0.0/4", "dev", "wlan0")
        run("ip", "-n", self.peer_ns, "addr", "add", WIFI_PHONE_ADDRESS + "/24", "dev", b)
        run("ip", "-n", self.peer_ns, "addr", "add", PEER_ADDRESS + "/16", "dev", b)
        run("ip", "-n", self.peer_ns, "link", "set", b, "up")
        self.peer_wifi = b
        self.shell_answer("lsusb", 0, WIFI_LSUSB)
        self.write("/customer/wpa_supplicant", "")

    def door_ns(self, *argv):
        """Runs a command in the door's namespace and returns its output."""
        return run("ip", "netns", "exec", self.netns, *argv).stdout

    def peer(self, *argv, **kwargs):
        """Starts a program in the peer namespace (subprocess.Popen arguments)."""
        return subprocess.Popen(["ip", "netns", "exec", self.peer_ns] + list(argv), **kwargs)

    def add_peer_address(self, address):
        """Gives the peer namespace one more address on the door's link, for
        a second LAN host; programs there bind to it to send from it."""
        run("ip", "-n", self.peer_ns, "addr", "add", address + "/16", "dev", self._peer_eth)

    # --- files ------------------------------------------------------------
    def path(self, device_path):
        return self.root + device_path

    def write(self, device_path, content):
        path = self.path(device_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(content)

    def read(self, device_path):
        with open(self.path(device_path), errors="replace") as src:
            return src.read()

    def remove(self, device_path):
        path = self.path(device_path)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)

    def journal(self, name):
        """Lines of a journal under sim/ as (seconds, text)."""
        path = os.path.join(self.root, "sim", name)
        if not os.path.exists(path):
            return []
        entries = []
        with open(path, errors="replace") as src:
            for line in src:
                stamp, _, text = line.rstrip("\n").partition(" ")
                entries.append((float(stamp), text))
        return entries

    def record(self, device):
        """Lines of a recording device node such as /dev/watchdog, as (seconds, text)."""
        entries = []
        with open(self.path(device), errors="replace") as src:
            for line in src:
                stamp, _, text = line.rstrip("\n").partition(" ")
                entries.append((float(stamp), text))
        return entries

    def small_folder(self, device_path, kilobytes):
        """Puts a folder of the root on a tmpfs of that size (its files copied
        over), standing in for a small flash or card that can fill up. Before
        start(): the program's namespace takes the mount with it. close()
        unmounts it."""
        path = self.path(device_path)
        os.makedirs(path, exist_ok=True)
        kept = tempfile.mkdtemp(prefix="dpk.", dir="/tmp")
        try:
            shutil.copytree(path, kept, symlinks=True, dirs_exist_ok=True)
            run("mount", "-t", "tmpfs", "-o", "size=%dk,mode=0755" % kilobytes, "doorpanel-e2e", path)
            self.mounts.append(path)
            shutil.copytree(kept, path, symlinks=True, dirs_exist_ok=True)
        finally:
            shutil.rmtree(kept, ignore_errors=True)

    def fill(self, device_path):
        """Fills the file system of a folder to its last byte ("filler" in it)."""
        with open(os.path.join(self.path(device_path), "filler"), "ab", buffering=0) as out:
            for chunk in (4096, 1):
                try:
                    while True:
                        out.write(b"f" * chunk)
                except OSError as error:
                    if error.errno != errno.ENOSPC:
                        raise

    def unfill(self, device_path):
        os.remove(os.path.join(self.path(device_path), "filler"))

    def write_static_config(self, ring_button="1", gate="1", ring_bell="0"):
        """Writes STATIC_CONFIG with that many call buttons and those presence flags, before the start."""
        static = json.loads(json.dumps(STATIC_CONFIG))
        static["RingButton"] = ring_button
        static["PeripheralList"]["Gate"] = gate
        static["PeripheralList"]["RingBell"] = ring_bell
        self.write("/DeviceInfo/StaticConfig.txt", json.dumps(static))

    def press(self, gpio, value):
        """Sets an input line's value file as a key or sensor would."""
        self.write("/sys/class/gpio/gpio%d/value" % gpio, "%d\n" % value)

    def push(self, gpio):
        """Holds a key down for a while, as a visitor would. The program polls
        its keys every 10 ms and takes a press held for 11 polls in a row: a
        crowded machine stretches the polls, so the hold stretches with the
        time scale (a press is taken once however long it is held). A key
        let go must also stay up for a poll or two before the next press, or
        the program sees one long press: the time between two pushes of the
        same key stretches the same way."""
        hold = scaled(0.3)
        since_release = time.monotonic() - self.released_at.get(gpio, float("-inf"))
        if since_release < hold:
            time.sleep(hold - since_release)
        self.press(gpio, 0)
        time.sleep(hold)
        self.press(gpio, 1)
        self.released_at[gpio] = time.monotonic()

    def pulses(self, gpio):
        """(start, length in seconds) of every high pulse written to a GPIO."""
        found, rising = [], None
        for stamp, text in self.journal("gpio.log"):
            if text == "gpio%d 1" % gpio and rising is None:
                rising = stamp
            elif text == "gpio%d 0" % gpio and rising is not None:
                found.append((rising, stamp - rising))
                rising = None
        return found

    def shell_answer(self, pattern, status, output="", device_file=None):
        line = "%s\t%d\t%s" % (pattern, status, output.replace("\\", "\\\\").replace("\n", "\\n"))
        if device_file:
            line += "\t" + device_file
        with open(os.path.join(self.root, "sim", "shell.answers"), "a") as out:
            out.write(line + "\n")

    # --- the program ------------------------------------------------------
    def start(self, preexec_fn=None):
        """preexec_fn runs in the child before the program (for example to lower a limit)."""
        env = dict(os.environ, DOORPANEL_ROOT=self.root, TZ="UTC")
        if self.real_address_commands and self.netns:
            env["DOORPANEL_REAL_ADDRESS_COMMANDS"] = "1"
        else:
            env.pop("DOORPANEL_REAL_ADDRESS_COMMANDS", None)
        argv = [BINARY]
        if self.netns:
            argv = ["ip", "netns", "exec", self.netns] + argv
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._read_output, daemon=True)
        self._reader.start()
        return self

    def _read_output(self):
        for raw in self.process.stdout:
            line = ANSI.sub("", raw.decode("utf-8", "replace")).rstrip("\r\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, pattern, timeout=20.0, after=0):
        """Waits for an output line matching pattern; returns (index, match)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + scaled(timeout)
        seen = after
        with self._cond:
            while True:
                for index in range(seen, len(self.lines)):
                    found = regex.search(self.lines[index])
                    if found:
                        return index, found
                seen = len(self.lines)
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    tail = "\n".join(self.lines[-30:])
                    raise AssertionError("no line matching %r within %.0f s; last lines:\n%s" % (pattern, timeout, tail))
                self._cond.wait(remaining)

    def wait_until(self, predicate, timeout=10.0, what="condition"):
        """Waits for a condition on files the program writes (journals, records)."""
        deadline = time.monotonic() + scaled(timeout)
        delay = 0.02
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(delay)
            delay = min(delay * 2, 0.2)

    def udp_bound(self, port):
        """Whether the program has a UDP socket bound to the port (its own
        network namespace's table, read through its process)."""
        suffix = ":%04X" % port
        try:
            with open("/proc/%d/net/udp" % self._door_pid()) as table:
                return any(line.split()[1].endswith(suffix) for line in list(table)[1:])
        except OSError:
            return False

    def wait_udp_bound(self, *ports, timeout=30.0):
        """Waits until the program listens on each UDP port: a listener logs
        that it starts before its socket is bound, and a datagram sent in
        between is lost."""
        for port in ports:
            self.wait_until(lambda: self.udp_bound(port), timeout, "UDP port %d bound" % port)

    def signal(self, number):
        os.kill(self._door_pid(), number)

    def _door_pid(self):
        # With "ip netns exec" the program replaces the ip process, so the pid is the program's.
        return self.process.pid

    def stop(self, number=signals.SIGTERM, timeout=20.0):
        """Ends the program with a signal and returns its exit status (the
        time limit, after which it is killed, stretches with the time scale)."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.signal(number)
        try:
            status = self.process.wait(scaled(timeout))
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        if self._reader:
            # Its last lines, which the tests read next.
            self._reader.join(scaled(5))
        return status

    def queue_key(self, queue_id):
        """The System V key of a device queue (the program notes it in sim/queue.<id>.key)."""
        with open(os.path.join(self.root, "sim", "queue.%d.key" % queue_id)) as src:
            return int(src.read().strip())

    def remove_queues(self):
        """Removes the System V queues the program made under this root: they outlive it."""
        folder = os.path.join(self.root, "sim")
        names = os.listdir(folder) if os.path.isdir(folder) else []
        for name in names:
            if name.startswith("queue.") and name.endswith(".key"):
                try:
                    with open(os.path.join(folder, name)) as src:
                        key = int(src.read().strip())
                except (OSError, ValueError):
                    continue
                run("ipcrm", "-Q", str(key), check=False)

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for ns in (self.netns, self.peer_ns):
            if ns:
                run("ip", "netns", "del", ns, check=False)
        self.remove_queues()
        for path in reversed(self.mounts):
            run("umount", "-l", path, check=False)
        self.mounts = []
        shutil.rmtree(self.root, ignore_errors=True)
