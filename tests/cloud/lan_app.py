#!/usr/bin/env python3
"""The phone app's LAN client, for the tests (run in the peer namespace):
written from the LanFrame layout (big-endian words: prefix 0x000055AA, frame
number, command, length L, then for frames from the device a return code,
the payload, CRC-32, suffix 0x0000AA55) and the versioned payload frames of
frames.py.

  lan_app.py discover KEYTEXT [TIMEOUT]
      waits for one discovery broadcast on UDP 6667 and prints its text,
      decrypted with the MD5 of KEYTEXT
  lan_app.py command DOOR_IP LOCAL_KEY DPS_JSON
      connects to DOOR_IP:6668, sends a heartbeat, then command 7 with DPS
      one byte per write, and prints one JSON line per frame it reads for
      4 s; then connects again, sends the very same frame bytes and prints
      what comes back in 4 s (the replay's window, in which nothing may
      come, as given; the others, for what must come, and the time limits
      below stretch with the time scale, DOORPANEL_TEST_TIME_SCALE)
  lan_app.py config DOOR_IP LOCAL_KEY CMD JSON
      connects to DOOR_IP:6668 and sends command CMD (a configuration or
      query command: 10, 12, 14, 15, 16, 18) with JSON, AES-128-ECB under
      LOCAL_KEY; prints one JSON line per frame it reads for 3 s, with the
      decrypted text of an answer's payload
  lan_app.py timed DOOR_IP LOCAL_KEY DPS_JSON
      connects to DOOR_IP:6668, sends command 7 with DPS at once and prints
      {"seconds": S} with the time until the door's first command-8 report
      ({"seconds": null} when none came in 60 s)
  lan_app.py signal DOOR_IP LOCAL_KEY
      carries P2P signalling over the LAN link: each stdin line (a JSON
      string holding one message) goes to DOOR_IP:6668 as command 32,
      AES-128-ECB under LOCAL_KEY; each command 32 from the door is printed
      the same way; a heartbeat keeps the link every 10 s; ends at stdin's end
  lan_app.py flood DOOR_IP SOURCE_IP COUNT
      a host without the key: holds COUNT connections to DOOR_IP:6668 from
      SOURCE_IP with a heartbeat every 5 s, and opens a new one as soon as
      the door closes one; prints {"held": COUNT} once each of the first
      COUNT had its heartbeat answered, and at stdin's end {"closed": N}
      with the connections the door closed
"""
import hashlib
import json
import os
import select
import socket
import struct
import sys
import threading
import time
import zlib

import frames

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import scaled  # noqa: E402

PREFIX, SUFFIX = 0x000055AA, 0x0000AA55


def app_frame(seq, cmd, payload=b""):
    head = struct.pack(">IIII", PREFIX, seq, cmd, len(payload) + 8) + payload
    return head + struct.pack(">II", zlib.crc32(head), SUFFIX)


def read_frames(sock, seconds):
    """Every device frame that arrives within the time: (number, command, code, payload)."""
    sock.settimeout(0.2)
    data = b""
    out = []
    end = time.time() + seconds
    while time.time() < end:
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            chunk = None
        if chunk == b"":
            out.append(("closed",))
            break
        if chunk:
            data += chunk
        while len(data) >= 28:
            seq, cmd, length, code = struct.unpack(">IIII", data[4:20])
            if len(data) < length + 16:
                break
            out.append((seq, cmd, code, data[20:length + 8]))
            data = data[length + 16:]
    return out


def show(frame, key):
    if frame[0] == "closed":
        return {"closed": True}
    seq, cmd, code, payload = frame
    record = {"seq": seq, "cmd": cmd, "code": code, "len": len(payload)}
    if cmd == 8 and payload:
        try:
            record["text"] = frames.unpack("lan", "3.3", key, payload).decode()
        except ValueError as error:
            record["error"] = str(error)
    return record


def signal(door, local_key):
    sock = connect(door)
    sock.settimeout(None)
    lock = threading.Lock()

    def send(frame):
        with lock:
            sock.sendall(frame)

    def heartbeat():
        while True:
            send(app_frame(0, 9))
            time.sleep(10)

    def read():
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                print(json.dumps({"closed": True}), flush=True)
                return
            data += chunk
            while len(data) >= 28:
                seq, cmd, length, code = struct.unpack(">IIII", data[4:20])
                if len(data) < length + 16:
                    break
                payload = data[20:length + 8]
                data = data[length + 16:]
                if cmd == 32:
                    print(json.dumps(frames.decrypt(local_key, payload).decode()), flush=True)

    threading.Thread(target=heartbeat, daemon=True).start()
    threading.Thread(target=read, daemon=True).start()
    seq = 1
    for line in sys.stdin:
        if line.strip():
            send(app_frame(seq, 32, frames.encrypt(local_key, json.loads(line).encode())))
            seq += 1
    sock.close()


def flood(door, source, count):
    count = int(count)
    links = {}  # socket -> bytes waiting
    answered = set()
    closed = 0
    told = False
    ended = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), ended.set()), daemon=True).start()

    def open_one():
        sock = socket.create_connection((door, 6668), timeout=scaled(10), source_address=(source, 0))
        sock.setblocking(False)
        sock.sendall(app_frame(0, 9))
        links[sock] = b""

    for _ in range(count):
        open_one()
    beat = time.monotonic()
    while not ended.is_set():
        ready, _, _ = select.select(list(links), [], [], 0.2)
        for sock in ready:
            try:
                chunk = sock.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                del links[sock]
                sock.close()
                closed += 1
                time.sleep(0.05)
                open_one()
                continue
            data = links[sock] + chunk
            while len(data) >= 28 and len(data) >= struct.unpack(">I", data[12:16])[0] + 16:
                if struct.unpack(">I", data[8:12])[0] == 9:
                    answered.add(sock)
                data = data[struct.unpack(">I", data[12:16])[0] + 16:]
            links[sock] = data
        if not told and len(answered) >= count:
            print(json.dumps({"held": count}), flush=True)
            told = True
        if time.monotonic() - beat >= 5:
            beat = time.monotonic()
            for sock in list(links):
                try:
                    sock.sendall(app_frame(0, 9))
                except OSError:
                    pass
    print(json.dumps({"closed": closed}), flush=True)


def discover(key_text, timeout):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 6667))
    sock.settimeout(timeout)
    data, _ = sock.recvfrom(2048)
    seq, cmd, length, code = struct.unpack(">IIII", data[4:20])
    key = hashlib.md5(key_text.encode()).digest()
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    plain = Cipher(algorithms.AES(key), modes.ECB()).decryptor().update(data[20:length + 8])
    unpadder = padding.PKCS7(128).unpadder()
    text = unpadder.update(plain) + unpadder.finalize()
    print(json.dumps({"cmd": cmd, "code": code, "crc": struct.unpack(">I", data[length + 8:length + 12])[0] ==
                      zlib.crc32(data[:length + 8]), "text": text.decode()}), flush=True)


def connect(door):
    sock = socket.create_connection((door, 6668), timeout=scaled(10))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def config(door, key, cmd, text):
    sock = connect(door)
    sock.sendall(app_frame(3, int(cmd), frames.encrypt(key, text.encode())))
    for got in read_frames(sock, scaled(3)):
        record = show(got, key)
        if got[0] != "closed" and got[3] and got[1] != 8:
            record["text"] = frames.decrypt(key, got[3]).decode()
        print(json.dumps(record), flush=True)
    sock.close()


def command(door, key, dps):
    payload = frames.pack("lan", "3.3", key, json.dumps({"dps": json.loads(dps), "t": int(time.time())}).encode(),
                          serial=7)
    frame = app_frame(1, 7, payload)
    sock = connect(door)
    sock.sendall(app_frame(0, 9))
    for got in read_frames(sock, scaled(1)):
        print(json.dumps({"phase": "heartbeat", **show(got, key)}), flush=True)
    for byte in frame:
        sock.send(bytes([byte]))
        time.sleep(0.002)
    for got in read_frames(sock, scaled(4)):
        print(json.dumps({"phase": "command", **show(got, key)}), flush=True)
    sock.close()
    again = connect(door)
    again.sendall(frame)
    for got in read_frames(again, 4):
        print(json.dumps({"phase": "replay", **show(got, key)}), flush=True)
    again.close()
    print(json.dumps({"phase": "done"}), flush=True)


def timed(door, key, dps):
    payload = frames.pack("lan", "3.3", key, json.dumps({"dps": json.loads(dps), "t": int(time.time())}).encode(),
                          serial=int.from_bytes(os.urandom(2), "big"))
    sock = connect(door)
    start = time.monotonic()
    sock.sendall(app_frame(1, 7, payload))
    seconds = None
    while seconds is None and time.monotonic() - start < scaled(60):
        got = read_frames(sock, 0.5)
        if any(frame[0] == "closed" for frame in got):
            break
        if any(len(frame) == 4 and frame[1] == 8 for frame in got):
            seconds = time.monotonic() - start
    sock.close()
    print(json.dumps({"seconds": seconds}), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "discover":
        discover(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 20)
    elif sys.argv[1] == "command":
        command(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "config":
        config(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    elif sys.argv[1] == "timed":
        timed(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "signal":
        signal(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "flood":
        flood(sys.argv[2], sys.argv[3], sys.argv[4])
