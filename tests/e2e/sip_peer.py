#!/usr/bin/env python3
"""A SIP phone for the tests: Debian's baresip program, run in the peer
namespace with a configuration folder the test made, driven through its
ctrl_tcp module (commands and events as JSON netstrings) and its cons module
(key presses as UDP datagrams, sent as RFC 4733 events during a call).
  argv    <config folder> <ctrl_tcp port> <cons port>
  stdin   dial <uri> | hangup | keys <digits> | quit
  stdout  ready
          event <type> <peer uri> <param> [received=<RTP packets, in RTCP events>]
          response <ok> <data>
"""
import json
import select
import socket
import subprocess
import sys
import time

from harness import scaled


def netstrings(buffer):
    """Complete netstrings of buffer and the rest."""
    found = []
    while True:
        colon = buffer.find(b":")
        if colon < 0:
            return found, buffer
        length = int(buffer[:colon])
        if len(buffer) < colon + 1 + length + 1:
            return found, buffer
        found.append(buffer[colon + 1:colon + 1 + length])
        buffer = buffer[colon + 1 + length + 1:]


def connect(port, deadline):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main():
    folder, ctrl_port, cons_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    log = open(folder + "/baresip.log", "w")
    phone = subprocess.Popen(["baresip", "-f", folder], stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT)
    # baresip listens once it has started, later on a crowded machine.
    ctrl = connect(ctrl_port, time.monotonic() + scaled(10))
    ctrl.settimeout(None)
    keys = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    print("ready", flush=True)
    pending = b""
    try:
        while True:
            readable, _, _ = select.select([ctrl, sys.stdin], [], [])
            if ctrl in readable:
                data = ctrl.recv(65536)
                if not data:
                    return
                messages, pending = netstrings(pending + data)
                for message in messages:
                    item = json.loads(message)
                    if item.get("event"):
                        extra = ""
                        if "rtcp_stats" in item:
                            extra = " received=%d" % item["rtcp_stats"]["rx"]["sent"]
                        print("event %s %s %s%s" % (item.get("type"), item.get("peeruri", "-"),
                                                    item.get("param", ""), extra), flush=True)
                    elif item.get("response"):
                        print("response %s %s" % (item.get("ok"), item.get("data", "")), flush=True)
            if sys.stdin in readable:
                line = sys.stdin.readline()
                if not line or line.strip() == "quit":
                    return
                command, _, argument = line.strip().partition(" ")
                if command == "keys":
                    for key in argument:
                        keys.sendto(key.encode(), ("127.0.0.1", cons_port))
                        time.sleep(0.25)  # a key press, then the next one
                else:
                    body = {"command": command, "token": "t"}
                    if argument:
                        body["params"] = argument
                    text = json.dumps(body).encode()
                    ctrl.sendall(b"%d:%s," % (len(text), text))
    finally:
        phone.terminate()
        try:
            phone.wait(5)
        except subprocess.TimeoutExpired:
            phone.kill()
            phone.wait()


if __name__ == "__main__":
    main()
