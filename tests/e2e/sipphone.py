"""A SIP phone in the peer namespace for the door station's tests: Debian's
baresip (G.711, a WAV file as microphone, auto-answer), controlled through
sip_peer.py."""
import math
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

from harness import DOOR_ADDRESS, PEER_ADDRESS, run, scaled

HERE = os.path.dirname(os.path.abspath(__file__))

CONFIG = """\
sip_listen {address}:{port}
audio_source aufile,{folder}/voice.wav
audio_alert aufile,/dev/null
module_path /usr/lib/baresip/modules
module g711.so
module aufile.so
module cons.so
{modules}cons_listen 127.0.0.1:{cons}
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:{ctrl}
"""


def write_voice(path, seconds=30, frequency=440):
    """An 8000 Hz tone for the phone's microphone."""
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(8000)
        out.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * frequency * n / 8000)))
                                 for n in range(8000 * seconds)))


def add_default_route(door):
    """baresip takes its local address from the default route; the peer namespace has none."""
    run("ip", "netns", "exec", door.peer_ns, "ip", "route", "replace", "default", "via", DOOR_ADDRESS)


class SipPhone:
    """A phone in door.peer_ns. account: its own address of record with
    parameters (such as a registrar's AoR with medianat=ice) instead of a
    direct-IP one; address: the local address it listens on; modules: further
    baresip modules ("ice", "stun", "turn"); route: give the peer namespace
    its default route through the door (the NAT lab brings its own)."""

    def __init__(self, door, user="peer", port=5060, answer="auto", ctrl=4444, cons=5555, address=PEER_ADDRESS,
                 account=None, modules=(), route=True):
        self.folder = tempfile.mkdtemp(prefix="sipphone.", dir="/tmp")
        self.uri = "sip:%s@%s" % (user, address) + ("" if port == 5060 else ":%d" % port)
        write_voice(os.path.join(self.folder, "voice.wav"))
        with open(os.path.join(self.folder, "config"), "w") as out:
            out.write(CONFIG.format(address=address, port=port, folder=self.folder, cons=cons, ctrl=ctrl,
                                    modules="".join("module %s.so\n" % name for name in modules)))
        with open(os.path.join(self.folder, "accounts"), "w") as out:
            if account:
                self.uri = account[1:account.index(">")]
                out.write("%s;answermode=%s\n" % (account, answer))
            else:
                out.write("<%s>;regint=0;answermode=%s\n" % (self.uri, answer))
        if route:
            add_default_route(door)
        self.events = queue.Queue()
        self.seen = []
        self.process = door.peer(sys.executable, os.path.join(HERE, "sip_peer.py"), self.folder, str(ctrl), str(cons),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_event("ready", timeout=15)

    def _read(self):
        for line in self.process.stdout:
            self.events.put(line.rstrip("\n"))
        self.events.put(None)

    def wait_event(self, prefix, timeout=15.0):
        """Waits for an output line starting with prefix; returns it."""
        deadline = time.monotonic() + scaled(timeout)
        for line in self.seen:
            if line.startswith(prefix):
                self.seen.remove(line)
                return line
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("phone: no %r within %.0f s; saw %s\n%s" % (prefix, timeout, self.seen,
                                                                                 self.log()[-3000:]))
            try:
                line = self.events.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("phone ended; saw %s\n%s" % (self.seen, self.log()[-3000:]))
            if line.startswith(prefix):
                return line
            self.seen.append(line)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def dial(self, uri):
        self.send("dial " + uri)

    def hangup(self):
        self.send("hangup")

    def keys(self, digits):
        self.send("keys " + digits)

    def log(self):
        """baresip's output without its call-statistics lines."""
        path = os.path.join(self.folder, "baresip.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as src:
            return "\n".join(line for line in src.read().splitlines() if line.strip() and "bit/s)" not in line)

    def received_packets(self, timeout=15.0):
        """Waits for an RTCP report of the phone's and returns the RTP packets it received."""
        while True:
            line = self.wait_event("event CALL_RTCP", timeout)
            count = int(line.rsplit("received=", 1)[1])
            if count > 0:
                return count

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("quit")
                self.process.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
