#!/usr/bin/env python3
"""Signalling bridge for the P2P library's tests.

Peers register with "HELLO <id>" (answered "OK") at the bridge's UDP port
(on 127.0.0.1 unless --host names another address); every JSON message
received is forwarded to the peer named by its header "to", after a random
delay (so messages may overtake each other), a share of them twice, and
with header "path" set when asked; messages for a peer that has not
registered yet wait for it, as a bus keeps them for a subscriber. Seeded: a
run repeats itself. Prints "READY <port>" once it listens.
"""
import argparse
import heapq
import json
import random
import select
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dup", type=int, default=0, help="percent of messages sent twice")
    parser.add_argument("--delay-ms", type=int, default=0, help="largest delay")
    parser.add_argument("--drop", type=int, default=0, help="percent of messages dropped")
    parser.add_argument("--path", default="", help="header path to set")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    print("READY %d" % args.port, flush=True)
    peers = {}
    waiting = {}  # peer id -> messages due before it registered
    queue = []  # (due time, order, destination id, bytes)
    order = 0
    while True:
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, to, data = heapq.heappop(queue)
            if to in peers:
                sock.sendto(data, peers[to])
            else:
                waiting.setdefault(to, []).append(data)
        timeout = max(0.0, queue[0][0] - now) if queue else 0.2
        ready, _, _ = select.select([sock], [], [], timeout)
        if not ready:
            continue
        data, addr = sock.recvfrom(65536)
        if data.startswith(b"HELLO "):
            peer = data[6:].decode()
            peers[peer] = addr
            sock.sendto(b"OK", addr)
            for held in waiting.pop(peer, []):
                sock.sendto(held, addr)
            continue
        try:
            message = json.loads(data)
            to = message["header"]["to"]
        except (ValueError, KeyError, TypeError):
            print("not a signalling message, dropped", file=sys.stderr, flush=True)
            continue
        if args.path:
            message["header"]["path"] = args.path
            data = json.dumps(message, separators=(",", ":")).encode()
        if rng.randrange(100) < args.drop:
            continue
        copies = 2 if rng.randrange(100) < args.dup else 1
        for _ in range(copies):
            due = time.monotonic() + rng.uniform(0, args.delay_ms) / 1000.0
            order += 1
            heapq.heappush(queue, (due, order, to, data))


if __name__ == "__main__":
    main()
