#!/usr/bin/env python3
"""A STUN server for the tests that answers Binding requests only: the
success response carries the sender's address as XOR-MAPPED-ADDRESS.

  stun_binding.py ADDRESS PORT     prints READY once bound, then serves
"""
import socket
import struct
import sys

MAGIC = 0x2112A442


def answer(request, sender):
    """The response to one datagram, or None when it is no Binding request."""
    if len(request) < 20:
        return None
    kind, _, magic = struct.unpack(">HHI", request[:8])
    if kind != 0x0001 or magic != MAGIC:
        return None
    host, port = sender[:2]
    if ":" in host:
        return None  # IPv4 only; the tests' links have no IPv6 server
    address = struct.unpack(">I", socket.inet_aton(host))[0] ^ MAGIC
    value = struct.pack(">BBHI", 0, 1, port ^ (MAGIC >> 16), address)
    attribute = struct.pack(">HH", 0x0020, len(value)) + value
    return struct.pack(">HHI", 0x0101, len(attribute), MAGIC) + request[8:20] + attribute


def main(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    print("READY", flush=True)
    while True:
        data, sender = sock.recvfrom(2048)
        reply = answer(data, sender)
        if reply is not None:
            sock.sendto(reply, sender)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
