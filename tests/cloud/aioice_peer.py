#!/usr/bin/env python3
"""python3-aioice as the far ICE peer of the NAT lab's tests, driven by lines
on standard input and reporting on standard output (the protocol of
p2p_ice_peer): prints "creds UFRAG PWD", "cand LINE", "gathered",
"state connected" or "state failed ...", "data HEX"; reads "creds UFRAG PWD",
"cand LINE", "end". Every datagram it receives after connecting is echoed.

usage: aioice_peer.py controlling|controlled STUN-HOST:PORT [TURN-HOST:PORT USER PASSWORD]"""
import asyncio
import logging
import sys

import aioice


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main():
    # aioice's own log goes to standard error, which the tests keep.
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    controlling = sys.argv[1] == "controlling"
    host, port = sys.argv[2].rsplit(":", 1)
    kwargs = {"stun_server": (host, int(port)), "use_ipv6": False}
    if len(sys.argv) >= 6:
        thost, tport = sys.argv[3].rsplit(":", 1)
        kwargs.update(turn_server=(thost, int(tport)), turn_username=sys.argv[4], turn_password=sys.argv[5])
    conn = aioice.Connection(ice_controlling=controlling, **kwargs)
    say("creds %s %s" % (conn.local_username, conn.local_password))
    await conn.gather_candidates()
    for cand in conn.local_candidates:
        say("cand a=candidate:" + cand.to_sdp())
    say("gathered")

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    connect_task = None
    while True:
        raw = await reader.readline()
        if not raw:
            break
        line = raw.decode().strip()
        if line.startswith("creds "):
            _, ufrag, pwd = line.split()
            conn.remote_username = ufrag
            conn.remote_password = pwd
        elif line.startswith("cand "):
            text = line[5:]
            if text.startswith("a="):
                text = text[2:]
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(text))
        elif line == "end":
            await conn.add_remote_candidate(None)
            connect_task = asyncio.ensure_future(run(conn))
        elif line == "quit":
            break
    if connect_task:
        connect_task.cancel()
    await conn.close()


async def run(conn):
    try:
        await conn.connect()
    except Exception as exc:  # noqa: BLE001 - reported to the test
        say("state failed %r" % exc)
        return
    say("state connected")
    while True:
        data = await conn.recv()
        say("data " + data.hex())
        await conn.send(data)


asyncio.run(main())
