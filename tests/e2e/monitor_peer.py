#!/usr/bin/env python3
"""Socket end of a test monitor, run in the peer namespace.

It holds the monitor's two ports (UDP 13554 and 13555 on every address) and
relays datagrams as lines, so that the test, in its own namespace, can play the
monitor:
  stdin   send <from: 13554 | bcast> <address> <port> <hex>
  stdout  ready
          recv <local port> <address> <port> <hex>
"""
import select
import socket
import sys


def open_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", port))
    return sock


def main():
    ports = {open_socket(13554): 13554, open_socket(13555): 13555}
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    unicast = next(sock for sock, port in ports.items() if port == 13554)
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
                sock = unicast if origin == "13554" else sender
                sock.sendto(bytes.fromhex(data), (address, int(port)))
            else:
                data, (address, port) = source.recvfrom(70000)
                print("recv %d %s %d %s" % (ports[source], address, port, data.hex()), flush=True)


if __name__ == "__main__":
    main()
