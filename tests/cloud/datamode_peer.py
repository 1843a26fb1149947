"""A data-mode app peer of the P2P library, for its tests.

Written from the data-mode packet format and the reliable transport's wire
protocol, apart from the library's code:

- a packet on the path is one or more transport segments followed by a
  20-byte HMAC-SHA1 tag over everything before it, keyed with the session's
  16-byte AES key;
- a segment is conv (u32), cmd (u8: 81 PUSH, 82 ACK, 83 WASK, 84 WINS),
  frg (u8), wnd (u16), ts, sn, una, len (u32 each), little-endian, then len
  bytes of payload;
- a data payload is a random 16-byte IV and the AES-128-CBC encryption of a
  chunk of at most 1300 bytes padded with p = 16 - len % 16 bytes of value p.

The peer plays the app's side of the signalling (offer with "a=aes-key:" and
its host candidate, through the signalling bridge) and of one channel:
selective acknowledgement of what it receives, a send window bounded by the
device's advertised window, retransmission by time-out.
"""
import hashlib
import hmac
import json
import os
import random
import select
import socket
import struct
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PUSH, ACK, WASK, WINS = 81, 82, 83, 84
HEADER = struct.Struct("<IBBHIIII")
TAG_LEN = 20
CHUNK = 1300
MTU = 1400
RCV_WND = 128
RTO_MS = 300


def now_ms():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


def seal(key, body):
    return body + hmac.new(key, body, hashlib.sha1).digest()


def open_packet(key, packet):
    """The body when the tag is right, else None."""
    if len(packet) < 24 + TAG_LEN:
        return None
    body, tag = packet[:-TAG_LEN], packet[-TAG_LEN:]
    if not hmac.compare_digest(hmac.new(key, body, hashlib.sha1).digest(), tag):
        return None
    return body


def encrypt_chunk(key, chunk):
    pad = 16 - len(chunk) % 16
    iv = os.urandom(16)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + enc.update(chunk + bytes([pad]) * pad) + enc.finalize()


def decrypt_payload(key, payload):
    if len(payload) < 32 or (len(payload) - 16) % 16:
        return None
    dec = Cipher(algorithms.AES(key), modes.CBC(payload[:16])).decryptor()
    plain = dec.update(payload[16:]) + dec.finalize()
    pad = plain[-1]
    if pad < 1 or pad > 16 or pad >= len(plain):
        return None
    return plain[:-pad]


def segments(body):
    """Yields (conv, cmd, frg, wnd, ts, sn, una, payload); stops at a cut segment."""
    pos = 0
    while pos + HEADER.size <= len(body):
        conv, cmd, frg, wnd, ts, sn, una, length = HEADER.unpack_from(body, pos)
        pos += HEADER.size
        if length > len(body) - pos:
            return
        yield conv, cmd, frg, wnd, ts, sn, una, body[pos:pos + length]
        pos += length


def diff(a, b):
    """a - b as a signed 32-bit difference."""
    d = (a - b) & 0xFFFFFFFF
    return d - 0x100000000 if d >= 0x80000000 else d


class Channel:
    """One reliable channel (conversation id conv) over a send function."""

    def __init__(self, conv, key, send):
        self.conv, self.key, self.send = conv, key, send
        self.snd_una = self.snd_nxt = 0
        self.rmt_wnd = 32
        self.pending = []  # encrypted payloads not yet given a sequence number
        self.in_flight = {}  # sn -> [payload, sent at]
        self.rcv_nxt = 0
        self.rcv_buf = {}
        self.received = bytearray()
        self.acks = []
        self.last_probe = 0
        self.dropped = 0

    def write(self, data):
        for at in range(0, len(data), CHUNK):
            self.pending.append(encrypt_chunk(self.key, data[at:at + CHUNK]))

    def unsent(self):
        return len(self.pending) + len(self.in_flight)

    def _header(self, cmd, ts, sn, length):
        wnd = max(0, RCV_WND - len(self.rcv_buf))
        return HEADER.pack(self.conv, cmd, 0, wnd, ts, sn, self.rcv_nxt, length)

    def input(self, body):
        for conv, cmd, _frg, wnd, ts, sn, una, payload in segments(body):
            if conv != self.conv:
                continue
            self.rmt_wnd = wnd
            for s in [s for s in self.in_flight if diff(s, una) < 0]:
                del self.in_flight[s]
            if cmd == ACK:
                self.in_flight.pop(sn, None)
            elif cmd == PUSH:
                if 0 <= diff(sn, self.rcv_nxt) < RCV_WND:
                    plain = decrypt_payload(self.key, payload)
                    if plain is None:
                        self.dropped += 1
                        continue
                    self.rcv_buf.setdefault(sn, plain)
                    self.acks.append((sn, ts))
                    while self.rcv_nxt in self.rcv_buf:
                        self.received += self.rcv_buf.pop(self.rcv_nxt)
                        self.rcv_nxt = (self.rcv_nxt + 1) & 0xFFFFFFFF
                elif diff(sn, self.rcv_nxt) < 0:
                    self.acks.append((sn, ts))  # a repeat: una covers it, say so again
            elif cmd == WASK:
                self.send(seal(self.key, self._header(WINS, now_ms(), 0, 0)))
            if self.in_flight:
                self.snd_una = min(self.in_flight, key=lambda s: diff(s, self.snd_nxt))
            else:
                self.snd_una = self.snd_nxt

    def flush(self):
        now = now_ms()
        out = bytearray()

        def emit(segment):
            nonlocal out
            if len(out) + len(segment) > MTU:
                self.send(seal(self.key, bytes(out)))
                out = bytearray()
            out += segment

        for sn, ts in self.acks:
            emit(self._header(ACK, ts, sn, 0))
        self.acks = []
        window = min(self.rmt_wnd, 32)
        while self.pending and len(self.in_flight) < window:
            sn = self.snd_nxt
            self.snd_nxt = (self.snd_nxt + 1) & 0xFFFFFFFF
            self.in_flight[sn] = [self.pending.pop(0), None]
        if window == 0 and self.pending and now - self.last_probe > 500:
            self.last_probe = now
            emit(self._header(WASK, now, 0, 0))
        for sn in sorted(self.in_flight, key=lambda s: diff(s, self.snd_una)):
            entry = self.in_flight[sn]
            if entry[1] is None or diff(now, entry[1]) >= RTO_MS:
                entry[1] = now
                emit(self._header(PUSH, now, sn, len(entry[0])) + entry[0])
        if out:
            self.send(seal(self.key, bytes(out)))


def data_offer(session_id, aes_key_hex, ufrag, pwd, port, channels, candidates=None):
    """A data-mode offer: one "orvi" section, its AES key and our host
    candidate (or the given "a=candidate:" lines)."""
    lines = [
        "v=0",
        "o=- %d 1 IN IP4 127.0.0.1" % int(time.time()),
        "s=-",
        "t=0 0",
        "a=group:BUNDLE orvi0",
        "a=msid-semantic: WMS %s" % session_id,
        "m=application 9 orvi 6001",
        "c=IN IP4 0.0.0.0",
        "a=rtcp:9 IN IP4 0.0.0.0",
        "a=ice-ufrag:%s" % ufrag,
        "a=ice-pwd:%s" % pwd,
        "a=ice-options:trickle",
        "a=aes-key:%s" % aes_key_hex,
        "a=mid:orvi0",
        "a=rtpmap:6001 AES/KCP %d" % channels,
        "a=ssrc:%d cname:app-py" % random.randrange(1, 1 << 31),
    ]
    lines += candidates if candidates is not None else ["a=candidate:1 1 udp 2130706431 127.0.0.1 %d typ host" % port]
    return "\r\n".join(lines) + "\r\n"


class DataModeApp:
    """The app: signalling through the bridge, one channel over UDP."""

    def __init__(self, local_id, device_id, bridge_port, channels=1):
        self.local_id, self.device_id, self.channels = local_id, device_id, channels
        self.key = os.urandom(16)
        self.session_id = "".join(random.choice("0123456789abcdef") for _ in range(32))
        self.bridge = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.bridge.bind(("127.0.0.1", 0))
        self.bridge_addr = ("127.0.0.1", bridge_port)
        self.data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.data.bind(("127.0.0.1", 0))
        self.device_addr = None
        self.answered = False
        self.channel = Channel(0, self.key, self._send)
        self.refused = 0

    def _send(self, packet):
        if self.device_addr is not None:
            self.data.sendto(packet, self.device_addr)

    def _signal(self, kind, msg):
        header = {"from": self.local_id, "to": self.device_id, "sub_dev_id": "", "sessionid": self.session_id,
                  "moto_id": "", "type": kind, "trace_id": "trace-py"}
        self.bridge.sendto(json.dumps({"header": header, "msg": msg}).encode(), self.bridge_addr)

    def register(self, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.bridge.sendto(("HELLO " + self.local_id).encode(), self.bridge_addr)
            ready, _, _ = select.select([self.bridge], [], [], 0.2)
            if ready and self.bridge.recv(16) == b"OK":
                return True
        return False

    def offer(self):
        sdp = data_offer(self.session_id, self.key.hex(), "pyuf", "abcdefghijklmnopqrstuvwx",
                         self.data.getsockname()[1], self.channels)
        self._signal("offer", {"sdp": sdp, "token": [{"urls": "test:path"}]})

    def disconnect(self):
        self._signal("disconnect", {"close_reason_local": 0, "close_reason": 4})

    def _on_signal(self, text):
        message = json.loads(text)
        kind = message["header"]["type"]
        msg = message.get("msg", {})
        if kind == "answer":
            self.answered = True
        elif kind == "candidate" and msg.get("candidate"):
            words = msg["candidate"].split()
            if self.device_addr is None and len(words) >= 6:
                self.device_addr = (words[4], int(words[5]))

    def step(self, timeout=0.01):
        ready, _, _ = select.select([self.bridge, self.data], [], [], timeout)
        for sock in ready:
            packet, addr = sock.recvfrom(65536)
            if sock is self.bridge:
                if packet.startswith(b"{"):
                    self._on_signal(packet)
                continue
            if self.device_addr is None:
                self.device_addr = addr
            body = open_packet(self.key, packet)
            if body is None:
                self.refused += 1
                continue
            self.channel.input(body)
        self.channel.flush()

    def exchange(self, data, expect, timeout=120.0):
        """Sends data on channel 0 and receives expect bytes; what came."""
        self.channel.write(data)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.step()
            if len(self.channel.received) >= expect and not self.channel.unsent():
                break
        return bytes(self.channel.received)
