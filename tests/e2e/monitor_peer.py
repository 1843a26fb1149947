#!/usr/bin/env python3
"""Socket end of a test monitor or floor device, run in the peer namespace.

It holds the given UDP ports on every address (by default the monitor's 13554
and 13555) and relays datagrams as lines, so that the test, in its own
namespace, can play the device:
  argv    [port ...]
  stdin   send <from: one of the ports | bcast> <address> <port> <hex>
  stdout  ready
          recv <local port> <address> <port> <hex> <arrival: seconds of the wall clock>

The arrival time is the kernel's, taken as the datagram came in: on a crowded
machine this process may read it much later, and the spacing of what the door
station sends would be lost.
"""
import os
import select
import socket
import struct
import sys
import time

SO_TIMESTAMPNS = 35  # Linux; Python names neither it nor its control message
STAMP = struct.Struct("@ll")  # struct timespec


def open_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.bind(("0.0.0.0", port))
    return sock


def arrival(ancillary):
    """The kernel's receive time of the datagram (the same clock as time.time())."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= STAMP.size:
            seconds, nanoseconds = STAMP.unpack(data[:STAMP.size])
            return seconds + nanoseconds / 1e9
    return time.time()


def main():
    wanted = [int(port) for port in sys.argv[1:]] or [13554, 13555]
    ports = {open_socket(port): port for port in wanted}
    by_port = {port: sock for sock, port in ports.items()}
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    print("ready", flush=True)
    # Standard input is read unbuffered: a buffered reader takes lines that
    # came together at once and hands out one, and select() would not wake
    # for the others until more came (two sends in a row, the second held).
    commands = sys.stdin.fileno()
    pending = b""
    watched = list(ports) + [commands]
    while True:
        readable, _, _ = select.select(watched, [], [])
        for source in readable:
            if source == commands:
                chunk = os.read(commands, 1 << 20)
                if not chunk:
                    return
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    _, origin, address, port, data = line.decode().split()
                    sock = sender if origin == "bcast" else by_port[int(origin)]
                    sock.sendto(bytes.fromhex(data), (address, int(port)))
            else:
                data, ancillary, _, (address, port) = source.recvmsg(70000, socket.CMSG_SPACE(STAMP.size))
                print("recv %d %s %d %s %.6f" % (ports[source], address, port, data.hex(), arrival(ancillary)),
                      flush=True)


if __name__ == "__main__":
    main()
