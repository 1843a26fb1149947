#!/usr/bin/env python3
"""Socket end of a test monitor or floor device, run in the peer namespace.

It holds the given UDP ports on every address (by default the monitor's 13554
and 13555) and relays datagrams as lines, so that the test, in its own
namespace, can play the device:
  argv    [port ...]
  stdin   send <from: one of the ports | bcast> <address> <port> <hex>
  stdout  ready
          recv <local port> <address> <port> <hex> <monotonic seconds at arrival>
"""
import select
import socket
import sys
import time


def open_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", port))
    return sock


def main():
    wanted = [int(port) for port in sys.argv[1:]] or [13554, 13555]
    ports = {open_socket(port): port for port in wanted}
    by_port = {port: sock for sock, port in ports.items()}
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    print("ready", flush=True)
    watched = list(ports) + [sys.stdin]
    while True:
        readable, _, _ = select.select(watched, [], [])
        for source in readable:
            if source is sys.stdin:
                line = sys.stdin.readline()
                if not line:
                    return
                _, origin, address, port, data = line.split()
                sock = sender if origin == "bcast" else by_port[int(origin)]
                sock.sendto(bytes.fromhex(data), (address, int(port)))
            else:
                data, (address, port) = source.recvfrom(70000)
                print("recv %d %s %d %s %.6f" % (ports[source], address, port, data.hex(), time.monotonic()),
                      flush=True)


if __name__ == "__main__":
    main()
