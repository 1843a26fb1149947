"""A test indoor monitor for the monitor protocol, written from the frame
format: 0xFD 0x0C, command, body length (big-endian), body, XOR of the bytes
before it, 0x03, filler to a multiple of 8, all DES-CBC enciphered. The cipher
is OpenSSL's, through Python's cryptography package, so the door station's own
cipher is checked against an independent one.
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, modes

from harness import scaled

try:  # where newer releases of the package keep the DES family
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

DES_KEY = "3c5d2a7b416eb2c5"
DES_IV = b"pqwlzmnd".hex()
HERE = os.path.dirname(os.path.abspath(__file__))


def des(data, decrypt=False, key=None, iv=None):
    """DES-CBC without padding; key, iv: hex texts, the module's DES_KEY and
    DES_IV when not given. Single DES is triple DES with its one key taken
    three times. It runs in this process: a cipher program started for each
    frame costs a crowded machine a third of a second and more, longer than
    the floor bus leaves a device to answer a search or acknowledge a command."""
    cipher = Cipher(TripleDES(bytes.fromhex(key or DES_KEY)), modes.CBC(bytes.fromhex(iv or DES_IV)))
    step = cipher.decryptor() if decrypt else cipher.encryptor()
    return step.update(bytes(data)) + step.finalize()


def xor(data):
    check = 0
    for byte in data:
        check ^= byte
    return check


def plain_frame(command, body, filler=None):
    """The frame before enciphering; filler defaults to what a door station's sender adds."""
    head = bytes([0xFD, 0x0C, command, len(body) >> 8, len(body) & 0xFF]) + body
    frame = head + bytes([xor(head), 0x03])
    if filler is None:
        filler = 72 - (len(body) + 7) % 8
    return frame + bytes((i * 37) % 255 for i in range(filler))


def frame(command, body, filler=None, cipher=(None, None)):
    return des(plain_frame(command, body, filler), False, *cipher)


def parse(data, cipher=(None, None)):
    """(command, body) of an enciphered frame, or None when it fails the check."""
    if not data or len(data) % 8:
        return None
    plain = des(data, True, *cipher)
    if len(plain) < 7 or plain[0] != 0xFD or plain[1] != 0x0C:
        return None
    length = plain[3] << 8 | plain[4]
    if length >= 1024 or len(plain) < 7 + length or plain[6 + length] != 0x03:
        return None
    if xor(plain[:5 + length]) != plain[5 + length]:
        return None
    return plain[2], plain[5:5 + length]


def text(value):
    """A JSON body as the monitors send it: the text and its terminating zero."""
    return json.dumps(value, separators=(",", ":")).encode() + b"\0"


def body_json(body):
    return json.loads(body.rstrip(b"\0").decode())


class Monitor:
    """Runs monitor_peer.py in the door's peer namespace and speaks through it.
    cipher: the door's packet-cipher key and IV as hex texts, when its
    settings change them."""

    def __init__(self, door, ports=(13554, 13555), cipher=(None, None)):
        self.door = door
        self.cipher = cipher
        self.process = door.peer(sys.executable, os.path.join(HERE, "monitor_peer.py"), *[str(p) for p in ports],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.received = queue.Queue()
        first = self.process.stdout.readline().strip()
        assert first == "ready", first
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            _, local, address, port, data, stamp = line.split()
            self.received.put((int(local), address, int(port), bytes.fromhex(data), float(stamp)))

    def send_raw(self, data, port=13554, address=None, origin="13554"):
        if address is None:
            address = "169.254.77.2" if port == 13554 else "169.254.255.255"
        self.process.stdin.write("send %s %s %d %s\n" % (origin, address, port, data.hex()))
        self.process.stdin.flush()

    def send(self, command, body=b"", port=13554):
        """Unicast to the door station's 13554, or a broadcast search-style to 13555."""
        self.send_raw(frame(command, body, cipher=self.cipher), port=port, origin="13554" if port == 13554 else "bcast")

    def receive(self, command, timeout=5.0):
        """The next frame of the command: (body, local port, sender address, sender port), or None.
        The time limit bounds a wait for what should come: it stretches with the test time scale."""
        found = self.receive_stamped(command, timeout)
        return found[:4] if found else None

    def receive_stamped(self, command, timeout=5.0):
        """The same with the arrival time (the kernel's, in the peer; seconds of the wall clock) as a fifth item."""
        return self._next(self._frame_of(command), scaled(timeout))

    def quiet(self, command, seconds):
        """Whether no frame of the command comes within that many seconds (not
        stretched: a window in which nothing may come, which a crowded machine
        only makes less strict)."""
        return self._next(self._frame_of(command), seconds) is None

    def _frame_of(self, command):
        def accept(local, address, port, data, stamp):
            opened = parse(data, self.cipher)
            if opened and opened[0] == command:
                return opened[1], local, address, port, stamp
            return None

        return accept

    def receive_plain(self, local_port, timeout=5.0):
        """The next datagram to one of the peer's ports, not a frame: (data, sender address, sender port).
        The time limit stretches with the test time scale."""
        def accept(local, address, port, data, _):
            return (data, address, port) if local == local_port else None

        return self._next(accept, scaled(timeout))

    def _next(self, accept, timeout):
        """What accept() makes of the first datagram it takes (those before are dropped), or None at the
        timeout (in seconds as given)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                received = self.received.get(timeout=left)
            except queue.Empty:
                return None
            found = accept(*received)
            if found is not None:
                return found

    def bind(self, button, room, mac="AA:BB:CC:DD:EE:01"):
        """Binds a call button to this monitor's room; the door station's evidence."""
        self.send(9, text({"BindButton": button, "Mac": mac, "RoomNo": room}))
        answer = self.receive(10)
        assert answer is not None, "no bind answer"
        return body_json(answer[0])["BindEvidence"]

    def drain(self):
        while not self.received.empty():
            self.received.get_nowait()

    def close(self):
        self.process.stdin.close()
        self.process.wait(scaled(5))
