#!/usr/bin/env python3
"""The app's side of a data-mode session over ICE, with python3-aioice as
the ICE agent: aioice only finds and keeps the path, so the session on top
(the offer with "a=aes-key:", the signalling through the bridge, the sealed
reliable channel) is datamode_peer.py's.

It registers at the signalling bridge, gathers with the lab's STUN (and
TURN) server, offers its credentials and candidates with the server list as
token, gives aioice the device's candidates as they trickle in (an empty
one ends them), and once aioice is connected moves SIZE bytes of
random.Random(SEED) to the device on channel 0 while taking what the device
sends. It prints "CONNECTED", then "SENT 0 <bytes> <sha256>" and
"RECV 0 <bytes> <sha256> <refused packets> <undecryptable segments>", and
says "disconnect" at the end.

usage: aioice_datamode_app.py BRIDGE_HOST BRIDGE_PORT SERVERS_JSON SIZE SEED
"""
import asyncio
import hashlib
import json
import logging
import os
import random
import sys
import time

import aioice

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from datamode_peer import Channel, data_offer, open_packet  # noqa: E402

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import scaled  # noqa: E402  (time limits stretched with DOORPANEL_TEST_TIME_SCALE)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def ice_options(servers):
    """aioice's keyword arguments from the server list of the token."""
    options = {"use_ipv6": False}
    for server in servers:
        url = server["urls"]
        host, port = url.split(":", 1)[1].rsplit(":", 1)
        if url.startswith("stun:"):
            options["stun_server"] = (host, int(port))
        elif url.startswith("turn:"):
            options.update(turn_server=(host, int(port)), turn_username=server["username"],
                           turn_password=server["credential"])
    return options


def candidate_text(line):
    """The candidate attribute's value without "a=" and "candidate:"."""
    text = line.strip()
    if text.startswith("a="):
        text = text[2:]
    if text.startswith("candidate:"):
        text = text[len("candidate:"):]
    return text


class Signalling(asyncio.DatagramProtocol):
    """The bridge: one datagram a message; JSON messages go to a queue."""

    def __init__(self):
        self.messages = asyncio.Queue()
        self.registered = asyncio.Event()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if data == b"OK":
            self.registered.set()
        elif data.startswith(b"{"):
            try:
                self.messages.put_nowait(json.loads(data.decode()))
            except ValueError:
                pass


class App:
    def __init__(self, bridge, servers, size, seed):
        self.bridge, self.servers = bridge, servers
        self.data = random.Random(seed).randbytes(size)
        self.size = size
        self.key = os.urandom(16)
        self.session_id = "".join(random.choice("0123456789abcdef") for _ in range(32))
        self.conn = aioice.Connection(ice_controlling=True, **ice_options(servers))
        self.remote_known = False
        self.ended = False
        self.refused = 0

    def signal(self, kind, msg):
        header = {"from": "app-1", "to": "device-1", "sub_dev_id": "", "sessionid": self.session_id,
                  "moto_id": "", "type": kind, "trace_id": "trace-aioice"}
        self.link.transport.sendto(json.dumps({"header": header, "msg": msg}).encode(), self.bridge)

    async def register(self):
        loop = asyncio.get_running_loop()
        _, self.link = await loop.create_datagram_endpoint(Signalling, remote_addr=self.bridge)
        # Ten seconds of tries, stretched with the time scale.
        for _ in range(int(scaled(50))):
            self.link.transport.sendto(b"HELLO app-1")
            try:
                await asyncio.wait_for(self.link.registered.wait(), 0.2)
                return
            except asyncio.TimeoutError:
                pass
        raise RuntimeError("the bridge did not take us")

    async def add_remote(self, line):
        if self.ended:
            return
        if not line:
            self.ended = True
            await self.conn.add_remote_candidate(None)
            return
        text = candidate_text(line)
        # Our lab runs IPv4 over UDP: what aioice cannot use is left out.
        if " udp " not in text.lower() or ":" in text.split()[4]:
            return
        await self.conn.add_remote_candidate(aioice.Candidate.from_sdp(text))

    async def on_answer(self, sdp):
        for line in sdp.splitlines():
            if line.startswith("a=ice-ufrag:"):
                self.conn.remote_username = line.split(":", 1)[1].strip()
            elif line.startswith("a=ice-pwd:"):
                self.conn.remote_password = line.split(":", 1)[1].strip()
        for line in sdp.splitlines():
            if line.startswith("a=candidate:"):
                await self.add_remote(line)
            elif line.startswith("a=end-of-candidates"):
                await self.add_remote("")
        self.remote_known = True

    async def signalling(self):
        """Answer and candidates from the device, for as long as the session runs."""
        early = []
        while True:
            message = await self.link.messages.get()
            kind = message.get("header", {}).get("type")
            msg = message.get("msg", {})
            if kind == "answer":
                await self.on_answer(msg.get("sdp", ""))
                for line in early:
                    await self.add_remote(line)
                early = []
                self.answered.set()
            elif kind == "candidate" and isinstance(msg.get("candidate"), str):
                if self.remote_known:
                    await self.add_remote(msg["candidate"])
                else:
                    early.append(msg["candidate"])

    async def run(self):
        await self.register()
        await self.conn.gather_candidates()
        self.answered = asyncio.Event()
        listener = asyncio.ensure_future(self.signalling())
        lines = ["a=candidate:" + c.to_sdp() for c in self.conn.local_candidates]
        sdp = data_offer(self.session_id, self.key.hex(), self.conn.local_username, self.conn.local_password, 0, 1,
                         candidates=lines)
        # The bridge drops what comes for a device not registered yet: the
        # offer goes again each second until the answer (30 s at most,
        # stretched with the time scale).
        for _ in range(int(scaled(30))):
            self.signal("offer", {"sdp": sdp, "token": self.servers})
            try:
                await asyncio.wait_for(self.answered.wait(), 1.0)
                break
            except asyncio.TimeoutError:
                pass
        else:
            raise RuntimeError("the device never answered")
        await asyncio.wait_for(self.conn.connect(), scaled(60))
        say("CONNECTED")
        received = await self.exchange()
        say("SENT 0 %d %s" % (len(self.data), hashlib.sha256(self.data).hexdigest()))
        say("RECV 0 %d %s %d %d" % (len(received), hashlib.sha256(received).hexdigest(), self.refused,
                                    self.channel.dropped))
        self.signal("disconnect", {"close_reason_local": 0, "close_reason": 4})
        listener.cancel()
        await self.conn.close()

    async def exchange(self, timeout=120.0):
        timeout = scaled(timeout)
        outgoing = []
        self.channel = Channel(0, self.key, outgoing.append)
        self.channel.write(self.data)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                packet = await asyncio.wait_for(self.conn.recv(), 0.01)
            except asyncio.TimeoutError:
                packet = None
            if packet is not None:
                body = open_packet(self.key, packet)
                if body is None:
                    self.refused += 1
                else:
                    self.channel.input(body)
            self.channel.flush()
            while outgoing:
                await self.conn.send(outgoing.pop(0))
            if len(self.channel.received) >= self.size and not self.channel.unsent():
                break
        return bytes(self.channel.received)


def main():
    # aioice's own log goes to standard error, which the test keeps.
    logging.basicConfig(level=logging.INFO, stream=sys.stderr)
    host, port, servers, size, seed = sys.argv[1:6]
    app = App((host, int(port)), json.loads(servers), int(size), int(seed))
    asyncio.run(app.run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
