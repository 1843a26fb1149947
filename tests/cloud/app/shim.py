"""The app's transport: p2p_app_shim (our P2P library in the caller role)
behind one Unix stream socket. The shim's signalling goes to a callback (the
test carries it to the door as MQTT protocol 302); the door's signalling is
handed back with signal(). The signalling the shim sends on the LAN goes to
on_lan_signal when given (else nowhere). Channel bytes arrive in per-channel
buffers."""
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time

from harness import scaled


class AppShim:
    def __init__(self, binary, local_id, on_signal, popen=subprocess.Popen, on_lan_signal=None):
        self.folder = tempfile.mkdtemp(prefix="appshim.", dir="/tmp")
        self.path = os.path.join(self.folder, "sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.on_signal = on_signal
        self.on_lan_signal = on_lan_signal
        self.cond = threading.Condition()
        self.data = {ch: bytearray() for ch in range(4)}
        self.ended = {}
        self.handle = None
        self.log = open(os.path.join(self.folder, "shim.log"), "w+")
        self.process = popen([binary, self.path, local_id], stdout=self.log, stderr=subprocess.STDOUT)
        self.listener.settimeout(scaled(20))  # the shim's start, slower on a crowded machine
        self.sock, _ = self.listener.accept()
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _send(self, kind, channel, body):
        with self.lock:
            try:
                self.sock.sendall(struct.pack("<BBI", ord(kind), channel, len(body)) + body)
            except OSError:
                if self.process.poll() is None:
                    raise  # a live shim must take what it is sent; a killed one cannot

    def _read(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def _pump(self):
        try:
            while True:
                kind, channel, length = struct.unpack("<BBI", self._read(6))
                body = self._read(length) if length else b""
                kind = chr(kind)
                if kind == "S":
                    self.on_signal(body.decode(errors="replace"))
                    continue
                if kind == "L":
                    if self.on_lan_signal is not None:
                        self.on_lan_signal(body.decode(errors="replace"))
                    continue
                with self.cond:
                    if kind == "H":
                        self.handle = int(body)
                    elif kind == "D":
                        self.data[channel] += body
                    elif kind == "E":
                        self.ended[channel] = int(body)
                    self.cond.notify_all()
        except (EOFError, OSError):
            with self.cond:
                self.ended.setdefault(0, -1)
                self.cond.notify_all()

    def connect(self, remote, token, trace="trace-app", timeout=40, lan=False):
        self._send("C", 0, ("%s\n%s\n%s\n%s" % (remote, token, trace, "1" if lan else "0")).encode())
        self.wait(lambda: self.handle is not None, timeout, "connect result")
        return self.handle

    def signal(self, text):
        self._send("S", 0, text.encode() if isinstance(text, str) else text)

    def write(self, channel, data):
        self._send("D", channel, data)

    def close(self, reason=0):
        self._send("X", reason, b"")

    def take(self, channel):
        """The bytes read from channel so far, removed from its buffer."""
        with self.cond:
            out = bytes(self.data[channel])
            self.data[channel].clear()
            return out

    def wait(self, predicate, timeout=30, what="condition"):
        deadline = time.monotonic() + scaled(timeout)
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("app shim: no %s within %.0f s" % (what() if callable(what) else what, timeout))
                self.cond.wait(min(left, 0.2))

    def stop(self):
        try:
            self.sock.close()
        except OSError:
            pass
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.listener.close()
        self.log.close()
