"""The cloud's streaming gateway, as far as the door's streamer meets it: a TCP
listener that checks the device's hello, proves itself (command 1), checks
the device's answer (command 2) and completes (command 3), then takes the
media frames, checks their signatures with Python's hmac and decrypts them
with the openssl program, and can send talk-back audio frames.

Frame: version, type, n (big-endian words), a 16-character vector, then a
sub-header, the AES-128-CBC ciphertext under the media key and an
HMAC-SHA256 keyed with the local key over header and sub-header followed by
the last 16 ciphertext bytes.

Each connection follows one behaviour of --behaviours (comma-separated, the
last one repeats): good, badsign (a wrong command-1 signature), 401,
unknowncmd (command 9 after the check), type2 (a frame of type 2), bigframe
(n of 100000), badjson (a command whose JSON breaks off after a secret
member whose name is written with a JSON escape, "p\\u0061ssword"), drop
(closed as soon as it is accepted: a gateway restarting or behind a balancer
that drops it), silent (reads the hello, then answers nothing) and brief
(authenticated, closed after three media frames).
Events go to --events as JSON lines, "connected" with its time on the
monotonic clock ("t", seconds); decrypted payloads of the first --keep frames
of each stream to --out as <stream bit>-<seq>.bin.
"""
import argparse
import hashlib
import hmac
import json
import os
import re
import secrets
import socket
import struct
import subprocess
import threading
import time

HEADER = 28
CMD_SUB = 36
VIDEO_SUB = 44
AUDIO_SUB = 40
SIGN = 32


def aes(data, key, iv, decrypt=False):
    argv = ["openssl", "enc", "-d" if decrypt else "-e", "-aes-128-cbc", "-K", key.encode().hex(),
            "-iv", iv.hex()]
    done = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise ValueError("openssl: " + done.stderr.decode(errors="replace").strip())
    return done.stdout


class Gateway:
    def __init__(self, args):
        self.args = args
        self.events = open(args.events, "a", buffering=1)
        self.lock = threading.Lock()
        self.behaviours = args.behaviours.split(",")
        self.connections = 0
        self.kept = {}

    def event(self, **fields):
        with self.lock:
            self.events.write(json.dumps(fields) + "\n")

    def frame(self, ftype, sub, payload):
        iv = secrets.token_hex(8).encode()
        ct = aes(payload, self.args.media_key, iv)
        head = struct.pack(">III", 1, ftype, len(sub) + len(ct) + SIGN) + iv + sub
        return head + ct + hmac.new(self.args.local_key.encode(), head + ct[-16:], hashlib.sha256).digest()

    def command(self, cmd, value):
        sub = struct.pack(">I", cmd) + self.args.session.encode().ljust(32, b"\0")
        return self.frame(4, sub, json.dumps(value).encode())

    def read_frame(self, conn):
        head = recv_exact(conn, HEADER)
        version, ftype, n = struct.unpack(">III", head[:12])
        body = recv_exact(conn, n)
        return ftype, head, body

    def verify(self, head, body, sub_len):
        """Checks the signature; the ciphertext."""
        ct = body[sub_len:-SIGN]
        mac = hmac.new(self.args.local_key.encode(), head + body[:sub_len] + ct[-16:], hashlib.sha256).digest()
        if not hmac.compare_digest(mac, body[-SIGN:]):
            raise ValueError("frame signature does not verify")
        return ct

    def open(self, head, body, sub_len):
        """Checks the signature; the decrypted payload."""
        return aes(self.verify(head, body, sub_len), self.args.media_key, head[12:28], decrypt=True)

    def serve(self, conn, number):
        behaviour = self.behaviours[min(number, len(self.behaviours) - 1)]
        if behaviour == "drop":
            return
        a = self.args
        ftype, head, body = self.read_frame(conn)
        cmd, = struct.unpack(">I", body[:4])
        hello = json.loads(self.open(head, body, CMD_SUB))
        random = hello["authorization"].partition("random=")[2]
        self.event(event="hello", n=number, cmd=cmd, type=ftype, devId=hello["devId"], random=random,
                   session=body[4:36].rstrip(b"\0").decode())
        if behaviour == "silent":
            while conn.recv(4096):
                pass
            return
        to_sign = "%s:%s:%s:%s" % (a.user, a.session, hello["devId"], random)
        signature = hmac.new(a.password.encode(), to_sign.encode(), hashlib.sha256).hexdigest()
        if behaviour == "badsign":
            signature = hmac.new(b"wrong", to_sign.encode(), hashlib.sha256).hexdigest()
        mine = secrets.token_hex(20)
        conn.sendall(self.command(1, {"authorization": "signature=%s,random=%s" % (signature, mine)}))
        ftype, head, body = self.read_frame(conn)
        answer = json.loads(self.open(head, body, CMD_SUB))
        expected = hmac.new(a.password.encode(), ("%s:%s:%s:%s:%s" % (a.user, a.session, hello["devId"], signature,
                                                                       mine)).encode(), hashlib.sha256).hexdigest()
        verified = answer.get("authorization") == "signature=" + expected and answer.get("statuscode") == 200
        self.event(event="device_auth", n=number, cmd=struct.unpack(">I", body[:4])[0], verified=verified)
        if behaviour == "401" or not verified:
            conn.sendall(self.command(3, {"statuscode": 401}))
            return
        conn.sendall(self.command(3, {"statuscode": 200}))
        if behaviour == "unknowncmd":
            conn.sendall(self.command(9, {"sessionId": a.session}))
        elif behaviour == "type2":
            conn.sendall(struct.pack(">III", 1, 2, 0) + b"0" * 16)
        elif behaviour == "bigframe":
            conn.sendall(struct.pack(">III", 1, 4, 100000) + b"0" * 16 + b"\0" * 4096)
        elif behaviour == "badjson":
            sub = struct.pack(">I", 9) + a.session.encode().ljust(32, b"\0")
            text = '{"sessionId":"%s","p\\u0061ssword":"gw-secret-7731",' % a.session
            conn.sendall(self.frame(4, sub, text.encode()))
        if a.talk:
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()
        frames = 0
        while behaviour != "brief" or frames < 3:
            frames += 1
            ftype, head, body = self.read_frame(conn)
            sub_len = AUDIO_SUB if ftype == 3 else VIDEO_SUB
            fields = struct.unpack(">IIIIIII", body[:28])
            bit, seq = fields[0], fields[1]
            info = {"event": "frame", "n": number, "type": ftype, "bit": bit, "seq": seq, "size": len(body)}
            if ftype == 3:
                info.update(databits=fields[2], rate=fields[3], codec=fields[4])
            else:
                info.update(frame_type=fields[2], codec=fields[3], width=fields[4], height=fields[5], fps=fields[6])
            # Every frame's signature is checked (a bad one ends the
            # connection); the first --keep of each stream are decrypted too.
            self.verify(head, body, sub_len)
            if self.kept.get(bit, 0) < a.keep:
                payload = self.open(head, body, sub_len)
                self.kept[bit] = self.kept.get(bit, 0) + 1
                with open(os.path.join(a.out, "%d-%d.bin" % (bit, seq)), "wb") as out:
                    out.write(payload)
                info["plain"] = len(payload)
            self.event(**info)

    def talk(self, conn):
        """Talk-back: the codec and speaker first (command 5), then the file
        in 320-byte frames under the audio sub-header."""
        a = self.args
        conn.sendall(self.command(5, {"sessionId": a.session, "status": 1, "audioCodec": {
            "codecType": a.talk_codec, "sample": 8000, "dateBit": 16, "channels": 0}}))
        with open(a.talk, "rb") as src:
            data = src.read()
        stamp = 0
        for seq, at in enumerate(range(0, len(data), 320)):
            sub = struct.pack(">IIIIII", 1, seq + 1, 16, 8000, a.talk_codec, 0) + struct.pack(">QQ", stamp, stamp)
            conn.sendall(self.frame(3, sub, data[at:at + 320]))
            stamp += 40
            threading.Event().wait(a.talk_pace)
        self.event(event="talk_sent", frames=(len(data) + 319) // 320)

    def run(self):
        host, _, port = self.args.listen.rpartition(":")
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((host, int(port)))
        server.listen(4)
        self.event(event="listening", port=server.getsockname()[1])
        while True:
            conn, _ = server.accept()
            number = self.connections
            self.connections += 1
            self.event(event="connected", n=number, t=time.monotonic())
            threading.Thread(target=self.session, args=(conn, number), daemon=True).start()

    def session(self, conn, number):
        reason = "closed by the device"
        try:
            with conn:
                self.serve(conn, number)
                reason = "closed by the gateway"
        except (ConnectionError, ValueError, OSError) as error:
            reason = str(error) or type(error).__name__
        self.event(event="closed", n=number, reason=reason)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed by the device")
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--events", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--local-key", required=True)
    parser.add_argument("--media-key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--session", required=True)
    parser.add_argument("--behaviours", default="good")
    parser.add_argument("--keep", type=int, default=20)
    parser.add_argument("--talk", default="")
    parser.add_argument("--talk-codec", type=int, default=105)
    parser.add_argument("--talk-pace", type=float, default=0.0)
    args = parser.parse_args()
    if not re.fullmatch(r"[0-9A-Za-z]{16}", args.media_key):
        parser.error("the media key is 16 characters")
    Gateway(args).run()


if __name__ == "__main__":
    main()
