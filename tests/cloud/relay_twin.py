#!/usr/bin/env python3
"""The relay twin: the cloud's TCP and UDP relay servers as a P2P client meets
them, written from the relay record layout and the handshake's message table.

  relay_twin.py --tcp HOST:PORT ... --udp HOST:PORT ... --ready FILE
                [--events FILE] [--domain NAME] [--alt HOST]
                [--fault NAME[@PORT][=VALUE] ...]

Once every listener is up it prints "READY relay-tcp <port>" / "READY
relay-udp <port>" for each (as twin.py does for its pieces) and writes the
tokens it issues to the ready file:
{"tcpRelay": {...}, "udpRelay": {...}}, each {"urls", "domain", "sessionId",
"username", "credential"}. A listener on an IPv6 address is listed as
"tcp6:"/"udp6:" (the client resolves "domain"), an IPv4 one as
"tcp4:HOST:PORT"/"udp4:HOST:PORT".

Every handshake record is checked (signature, session id, user name, body
members, the client's "random=", the ack's "signature="); a client that
completes is paired with the client of the other type of the same
"sessionId", and then TCP payloads are re-wrapped in 0xF600 records and UDP
datagrams forwarded as they came. Heartbeats (F5 00 00 00) go to every
completed client each second. One line per event goes to the events file.

Fault switches (NAME@PORT limits one to the listener on that port):
  no_heartbeat[=TYPE]     never send heartbeats (with TYPE: to clients of that
                          client type only, 0 device, 1 app)
  wrong_signature         the response carries a signature made with another key
  status=N                the response's "statuscode" is N (400, 1000, 1001)
  duplicate_response      every response is sent twice
  complete_before_response  a complete goes out before the response
  unsigned_record         a record without signature child (with a forged
                          signature in its body) goes out before the response
  split                   TCP records are written one byte at a time
  coalesce                TCP records are held and written together every 50 ms
  big_record              a 5000-byte record follows the complete by 300 ms (TCP)
  short_datagram          a 3-byte datagram follows the complete by 300 ms (UDP)
  empty_datagram          an empty datagram follows the complete by 300 ms (UDP;
                          "sent empty NAME" once it went)
  long_claim              a datagram whose root length claims 64 bytes but
                          carries 8 follows the complete by 300 ms (UDP)
  foreign_heartbeat       heartbeats come from the --alt address instead (UDP)
  delay_complete=MS       the complete waits MS milliseconds
  throttle=BYTES          a TCP client is read at BYTES per second at most,
                          through a 16 KiB receive buffer (a slow relay: what
                          it has not read waits on the client's side); every
                          whole MiB of data payload it forwarded gives one
                          "forwarded tcp:PORT MiB" line
  silence                 nothing is ever answered (each handshake record is
                          logged as "heard NAME IV")
"""
import argparse
import asyncio
import hashlib
import hmac
import ipaddress
import json
import os
import secrets
import socket
import string
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HANDSHAKE, HEARTBEAT, DATA = 0xF400, 0xF500, 0xF600
KIND, IV, SESSION_ID, USER_NAME, PAYLOAD, SIGNATURE = 1, 2, 3, 4, 7, 8
REQUEST, RESPONSE, ACK, COMPLETE = 0, 1, 2, 3
HEARTBEAT_RECORD = bytes([0xF5, 0x00, 0x00, 0x00])

EVENTS = None


def event(*words):
    line = " ".join(str(w) for w in words)
    if EVENTS is not None:
        EVENTS.write(line + "\n")
        EVENTS.flush()


def pad4(n):
    return (4 - n % 4) % 4


def child(ctype, value):
    """One child: type, value length, value, zeros to a multiple of 4."""
    return struct.pack(">HH", ctype, len(value)) + value + bytes(pad4(len(value)))


def data_record(payload):
    body = child(PAYLOAD, payload)
    return struct.pack(">HH", DATA, len(body)) + body


def handshake_record(keys, kind, body_json, sign=True):
    """The layout: F4 00 L | kind | IV | session id | user name | body | 00 08 00 20 HMAC."""
    iv = os.urandom(16)
    plain = json.dumps(body_json, separators=(",", ":")).encode()
    n = 16 - len(plain) % 16
    plain += bytes([n]) * n
    enc = Cipher(algorithms.AES(keys.record_key), modes.CBC(iv)).encryptor()
    cipher = enc.update(plain) + enc.finalize()
    children = (child(KIND, struct.pack(">H", kind)) + child(IV, iv) + child(SESSION_ID, keys.session_id.encode()) +
                child(USER_NAME, keys.username.encode()) + child(PAYLOAD, cipher))
    if not sign:
        return struct.pack(">HH", HANDSHAKE, len(children)) + children
    length = len(children) + 4 + 32
    head = struct.pack(">HH", HANDSHAKE, length) + children + struct.pack(">HH", SIGNATURE, 32)
    return head + hmac.new(keys.record_key, head, hashlib.sha256).digest()


def parse_children(record):
    """Children of a whole record; None when one runs past the end."""
    out = []
    pos = 4
    while pos < len(record):
        if len(record) - pos < 4:
            return None
        ctype, length = struct.unpack(">HH", record[pos:pos + 4])
        if pos + 4 + length > len(record):
            return None
        out.append((ctype, record[pos + 4:pos + 4 + length], pos))
        pos += 4 + length + pad4(length)
    return out


class Keys:
    def __init__(self, session_id, username, credential):
        self.session_id = session_id
        self.username = username
        self.credential = credential
        buf = credential.encode()[:63].ljust(64, b"\0")
        self.record_key = buf[:16]
        self.auth_key = buf

    def auth(self, text):
        return hmac.new(self.auth_key, text.encode(), hashlib.sha256).hexdigest()


def open_handshake(keys, record):
    """(kind, body object) of a signed handshake record, or a refusal text."""
    children = parse_children(record)
    if children is None:
        return None, "child past the record"
    sig = [c for c in children if c[0] == SIGNATURE]
    if not sig:
        return None, "unsigned"
    ctype, digest, pos = sig[0]
    want = hmac.new(keys.record_key, record[:pos + 4], hashlib.sha256).digest()
    if len(digest) != 32 or not hmac.compare_digest(want, digest):
        return None, "bad record signature"
    fields = {c[0]: c[1] for c in children if c[2] < pos}
    if fields.get(SESSION_ID, b"").decode() != keys.session_id or fields.get(USER_NAME, b"").decode() != keys.username:
        return None, "wrong session id or user name"
    if len(fields.get(KIND, b"")) != 2 or len(fields.get(IV, b"")) != 16:
        return None, "bad kind or IV"
    cipher = fields.get(PAYLOAD, b"")
    if not cipher or len(cipher) % 16:
        return None, "bad body length"
    dec = Cipher(algorithms.AES(keys.record_key), modes.CBC(fields[IV])).decryptor()
    plain = dec.update(cipher) + dec.finalize()
    n = plain[-1]
    if n < 1 or n > 16 or n >= len(plain) or plain[-n:] != bytes([n]) * n:
        return None, "bad padding"
    try:
        body = json.loads(plain[:-n])
    except ValueError:
        return None, "body not JSON"
    return struct.unpack(">H", fields[KIND])[0], body


class Twin:
    def __init__(self, args):
        self.keys = Keys("rs" + secrets.token_hex(8), "u" + secrets.token_hex(6), secrets.token_hex(12))
        self.faults = {}
        for spec in args.fault:
            name, _, value = spec.partition("=")
            name, _, port = name.partition("@")
            self.faults.setdefault(name, {})[int(port) if port else None] = value
        self.alt = args.alt
        self.pairs = {}  # sessionId -> {client type: client}
        self.clients = []

    def fault(self, name, port):
        per = self.faults.get(name)
        if per is None:
            return None
        if port in per:
            return per[port]
        return per.get(None)

    def has(self, name, port):
        return self.fault(name, port) is not None

    def response_body(self, client, body):
        random = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))
        local = body["uId"] if body["clientType"] == 1 else body["devId"]
        text = "%s:%s:%s:%s" % (self.keys.username, self.keys.session_id, local, body["authorization"][7:])
        sig = self.keys.auth(text)
        if self.has("wrong_signature", client.port):
            sig = hmac.new(b"another key", text.encode(), hashlib.sha256).hexdigest()
        status = int(self.fault("status", client.port) or 200)
        client.expect_ack = self.keys.auth("%s:%s:%s:%s:%s" % (self.keys.username, self.keys.session_id, local, sig,
                                                              random))
        return {"statuscode": status, "authorization": "signature=%s,random=%s" % (sig, random)}

    def check_request(self, body):
        try:
            ok = (body["method"] == "request" and body["clientType"] in (0, 1) and isinstance(body["devId"], str) and
                  isinstance(body["uId"], str) and body["authorization"].startswith("random=") and
                  len(body["authorization"]) == 7 + 32)
        except (KeyError, TypeError, AttributeError):
            ok = False
        return ok

    def on_handshake(self, client, record):
        """Answers one handshake record of a client."""
        if self.has("silence", client.port):
            children = parse_children(record) or []
            ivs = [c[1].hex() for c in children if c[0] == IV]
            event("heard", client.name, ivs[0] if ivs else "-")
            return
        kind, body = open_handshake(self.keys, record)
        if kind is None:
            event("refused", client.name, body)
            return
        if kind == REQUEST:
            if not self.check_request(body):
                event("refused", client.name, "request body", json.dumps(body))
                return
            event("request", client.name, body["clientType"])
            client.client_type = body["clientType"]
            if client.response is None:
                client.response = self.response_body(client, body)
            if self.has("complete_before_response", client.port):
                client.send(handshake_record(self.keys, COMPLETE, {"method": "complete", "statuscode": 200}))
            if self.has("unsigned_record", client.port):
                forged = {"statuscode": 200, "authorization": "signature=%s,random=%s" % ("0" * 64, "F" * 32)}
                client.send(handshake_record(self.keys, RESPONSE, forged, sign=False))
            client.send(handshake_record(self.keys, RESPONSE, client.response))
            if self.has("duplicate_response", client.port):
                client.send(handshake_record(self.keys, RESPONSE, client.response))
        elif kind == ACK:
            auth = body.get("authorization", "")
            if (body.get("method") != "ack" or body.get("statuscode") != 200 or client.expect_ack is None or
                    not hmac.compare_digest(auth, "signature=" + client.expect_ack)):
                event("refused", client.name, "ack", json.dumps(body))
                return
            delay = self.fault("delay_complete", client.port)
            if delay:
                asyncio.get_event_loop().call_later(int(delay) / 1000.0, self.complete, client)
            else:
                self.complete(client)
        else:
            event("refused", client.name, "kind", kind)

    def complete(self, client):
        if client.closed:
            return
        client.send(handshake_record(self.keys, COMPLETE, {"method": "complete", "statuscode": 200}))
        if not client.completed:
            client.completed = True
            event("complete", client.name, client.client_type)
            pair = self.pairs.setdefault(self.keys.session_id, {})
            pair[client.client_type] = client
            if len(pair) == 2:
                event("paired", self.keys.session_id)
        # A moment after the complete, so that the client is streaming.
        later = asyncio.get_event_loop().call_later
        if self.has("big_record", client.port):
            later(0.3, client.send, struct.pack(">HH", DATA, 4996) + bytes(4996))
        if self.has("short_datagram", client.port):
            later(0.3, client.send, b"\x00\x01\x02")
        if self.has("empty_datagram", client.port):
            later(0.3, client.send_empty)
        if self.has("long_claim", client.port):
            later(0.3, client.send, struct.pack(">HH", DATA, 64) + bytes(8))

    def peer_of(self, client):
        pair = self.pairs.get(self.keys.session_id, {})
        peer = pair.get(1 - client.client_type) if client.client_type in (0, 1) else None
        return peer if peer is not None and peer.completed and not peer.closed else None

    async def heartbeats(self):
        while True:
            await asyncio.sleep(1.0)
            for client in list(self.clients):
                if not client.completed or client.closed:
                    continue
                silent = self.fault("no_heartbeat", client.port)
                if silent is not None and (silent == "" or int(silent) == client.client_type):
                    continue
                if self.has("foreign_heartbeat", client.port):
                    client.send_foreign(HEARTBEAT_RECORD)
                else:
                    client.send(HEARTBEAT_RECORD)


class Client:
    def __init__(self, twin, name, port):
        self.twin = twin
        self.name = name
        self.port = port
        self.client_type = None
        self.response = None
        self.expect_ack = None
        self.completed = False
        self.closed = False
        twin.clients.append(self)


class TcpClient(Client, asyncio.Protocol):
    def __init__(self, twin, port):
        Client.__init__(self, twin, "tcp:%d" % port, port)
        self.buf = b""
        self.held = b""
        self.forwarded = 0

    def connection_made(self, transport):
        self.transport = transport
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        event("connect", self.name)

    def connection_lost(self, exc):
        self.closed = True
        event("closed", self.name)

    def send(self, record):
        if self.closed:
            return
        if self.twin.has("split", self.port):
            asyncio.ensure_future(self.send_split(record))
        elif self.twin.has("coalesce", self.port):
            if not self.held:
                asyncio.get_event_loop().call_later(0.05, self.flush)
            self.held += record
        else:
            self.transport.write(record)

    def flush(self):
        if not self.closed and self.held:
            self.transport.write(self.held)
        self.held = b""

    async def send_split(self, record):
        # One byte per write, each its own segment (no Nagle): the client
        # reads the record in pieces as they come. Yielding between writes
        # rather than sleeping keeps a loaded machine from stretching a
        # record to seconds. The lock keeps records in order.
        if not hasattr(self, "lock"):
            self.lock = asyncio.Lock()
        async with self.lock:
            for i in range(len(record)):
                if self.closed:
                    return
                self.transport.write(record[i:i + 1])
                await asyncio.sleep(0)

    def data_received(self, data):
        self.buf += data
        rate = self.twin.fault("throttle", self.port)
        if rate:
            # The socket's buffer then fills and the client's writes queue.
            self.transport.pause_reading()
            asyncio.get_event_loop().call_later(len(data) / int(rate), self.resume)
        while len(self.buf) >= 4:
            rtype, length = struct.unpack(">HH", self.buf[:4])
            if len(self.buf) < 4 + length:
                return
            record, self.buf = self.buf[:4 + length], self.buf[4 + length:]
            if rtype == HANDSHAKE:
                self.twin.on_handshake(self, record)
            elif rtype == HEARTBEAT:
                pass
            elif rtype == DATA and self.completed:
                children = parse_children(record)
                payload = [c[1] for c in children or [] if c[0] == PAYLOAD]
                peer = self.twin.peer_of(self)
                if payload and peer is not None:
                    peer.send(data_record(payload[-1]))
                    before = self.forwarded >> 20
                    self.forwarded += len(payload[-1])
                    if self.forwarded >> 20 != before and self.twin.has("throttle", self.port):
                        event("forwarded", self.name, "MiB")

    def resume(self):
        if not self.closed:
            self.transport.resume_reading()


class UdpListener(asyncio.DatagramProtocol):
    def __init__(self, twin, port):
        self.twin = twin
        self.port = port
        self.clients = {}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        client = self.clients.get(addr)
        if client is None:
            client = self.clients[addr] = UdpClient(self.twin, self, addr)
            event("connect", client.name)
        if len(data) < 4:
            return
        rtype, length = struct.unpack(">HH", data[:4])
        if rtype == HANDSHAKE:
            self.twin.on_handshake(client, data[:4 + length])
        elif rtype == HEARTBEAT:
            pass
        elif client.completed:
            peer = self.twin.peer_of(client)
            if peer is not None:
                peer.send(data)


class UdpClient(Client):
    def __init__(self, twin, listener, addr):
        Client.__init__(self, twin, "udp:%d" % listener.port, listener.port)
        self.listener = listener
        self.addr = addr

    def send(self, datagram):
        self.listener.transport.sendto(datagram, self.addr)

    def send_empty(self):
        # asyncio's transport drops empty datagrams: send it from a copy of
        # the listener's socket, so that it comes from the server's address.
        listener = self.listener.transport.get_extra_info("socket")
        with socket.socket(fileno=os.dup(listener.fileno())) as s:
            s.sendto(b"", self.addr)
        event("sent", "empty", self.name)

    def send_foreign(self, datagram):
        family = socket.AF_INET6 if ":" in self.twin.alt else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.bind((self.twin.alt, 0))
            s.sendto(datagram, self.addr)


def split_hostport(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def url(scheme, host, port):
    if ipaddress.ip_address(host).version == 6:
        return "%s6:relay:%d" % (scheme, port)
    return "%s4:%s:%d" % (scheme, host, port)


async def main():
    global EVENTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", action="append", default=[])
    parser.add_argument("--udp", action="append", default=[])
    parser.add_argument("--ready", required=True)
    parser.add_argument("--events")
    parser.add_argument("--domain", default="relay.orvi.example")
    parser.add_argument("--alt", default="127.0.0.2")
    parser.add_argument("--fault", action="append", default=[])
    args = parser.parse_args()
    if args.events:
        EVENTS = open(args.events, "a")
    twin = Twin(args)
    loop = asyncio.get_event_loop()
    tokens = {}
    for scheme, listeners in (("tcp", args.tcp), ("udp", args.udp)):
        urls = []
        for spec in listeners:
            host, port = split_hostport(spec)
            if scheme == "tcp":
                server = await loop.create_server(lambda port=port: TcpClient(twin, port), host, port,
                                                  reuse_address=True)
                if twin.has("throttle", port):
                    # A small receive buffer (the clients' sockets take it
                    # from the listener): what the slow relay has not read
                    # waits on the client's side.
                    for sock in server.sockets:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            else:
                await loop.create_datagram_endpoint(lambda port=port: UdpListener(twin, port), local_addr=(host, port))
            urls.append(url(scheme, host, port))
            print("READY relay-%s %d" % (scheme, port), flush=True)
        if urls:
            tokens[scheme + "Relay"] = {"urls": urls, "domain": args.domain, "sessionId": twin.keys.session_id,
                                        "username": twin.keys.username, "credential": twin.keys.credential}
    with open(args.ready + ".tmp", "w") as f:
        json.dump(tokens, f)
    os.rename(args.ready + ".tmp", args.ready)
    event("ready")
    await twin.heartbeats()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
