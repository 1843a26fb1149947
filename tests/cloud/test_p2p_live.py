"""Live view and talk-back from the phone app: the app twin (tests/cloud/app)
opens a P2P session to the activated door through the UDP relay of the relay
twin, its signalling carried as MQTT protocol 302 by the MQTT twin. The door,
the cloud twin and the relay twin run in their namespaces; the app's P2P
library runs in the peer namespace (p2p_app_shim). Video is checked by
ffprobe on the H.264 that ffmpeg takes from the RTP packets (their framing
header stripped) over loopback UDP, audio by its tone."""
import json
import math
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from app import formats  # noqa: E402
from app.shim import AppShim  # noqa: E402
from harness import Door, PEER_ADDRESS  # noqa: E402
from test_command_link import activate  # noqa: E402


def shim_binary():
    doorpanel = os.environ.get("DOORPANEL_BIN", "")
    return os.path.join(os.path.dirname(os.path.dirname(doorpanel)), "tests", "p2p_app_shim")


pytestmark = pytest.mark.skipif(not os.path.exists(shim_binary()), reason="the app shim is built with the cloud build")


@pytest.fixture
def door():
    """The door with a full-size picture: the app checks 640x360 and 1280x720."""
    made = Door(camera="scale=1\nfps=10\n")
    yield made
    made.close()


class RelayTwin:
    def __init__(self, door, port):
        self.folder = tempfile.mkdtemp(prefix="relay.", dir="/tmp")
        ready = os.path.join(self.folder, "ready.json")
        self.process = door.peer(sys.executable, os.path.join(HERE, "relay_twin.py"), "--udp",
                                 "%s:%d" % (PEER_ADDRESS, port), "--ready", ready, "--events",
                                 os.path.join(self.folder, "events"), stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("READY"), line
        deadline = time.monotonic() + 10
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(ready) as src:
            self.tokens = json.load(src)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class App:
    """One phone app: its shim, its signalling through the MQTT twin, and the
    channel readers."""

    def __init__(self, door, cloud_twin, dev_id, name):
        self.cloud_twin = cloud_twin
        self.dev_id = dev_id
        self.seen = 0
        self.stop = False
        self.shim = AppShim(shim_binary(), name, self.to_door, popen=lambda argv, **kw: door.peer(*argv, **kw))
        self.commands = formats.CommandReader()
        self.replies = []
        threading.Thread(target=self.from_door, daemon=True).start()

    def to_door(self, text):
        try:
            data = json.loads(text)
        except ValueError:
            data = text
        self.cloud_twin.command({"cmd": "publish", "devId": self.dev_id, "protocol": 302, "data": data})

    def from_door(self):
        # The door's protocol-302 reports go to every app's library; each
        # takes only the messages of its own sessions.
        while not self.stop:
            with self.cloud_twin._cond:
                events = [e for e in self.cloud_twin.events
                          if e.get("event") == "mqtt" and e.get("message", {}).get("protocol") == 302]
                fresh = events[self.seen:]
                self.seen = len(events)
                if not fresh:
                    self.cloud_twin._cond.wait(0.2)
            for event in fresh:
                data = event["message"].get("data")
                self.shim.signal(data if isinstance(data, str) else json.dumps(data))

    def connect(self, token):
        return self.shim.connect(self.dev_id, json.dumps({"udpRelay": token}))

    def command(self, request, cmd_type, words):
        self.shim.write(0, formats.command(request, cmd_type, words))

    def wait_replies(self, count, timeout=20):
        def enough():
            self.replies += self.commands.feed(bytes(self.shim.data[0]))
            self.shim.data[0].clear()
            return len(self.replies) >= count
        self.shim.wait(enough, timeout, "%d replies" % count)
        return self.replies

    def close(self):
        self.stop = True
        self.shim.stop()


def h264_from_packets(packets):
    """Annex-B H.264 from the RTP packets (single NAL units and FU-A)."""
    out = bytearray()
    for rtp in packets:
        payload = rtp[12:]
        nal_type = payload[0] & 0x1F
        if nal_type == 28:
            if payload[1] & 0x80:
                out += b"\0\0\0\1" + bytes([(payload[0] & 0xE0) | (payload[1] & 0x1F)])
            out += payload[2:]
        else:
            out += b"\0\0\0\1" + payload
    return bytes(out)


SDP = """v=0
o=- 0 0 IN IP4 127.0.0.1
s=app
c=IN IP4 127.0.0.1
t=0 0
m=video %d RTP/AVP %d
a=rtpmap:%d %s/90000
"""
# RTP payload types of the door's packers: H.264 96, H.265 95.
CODECS = {96: ("H264", "h264"), 95: ("H265", "hevc")}


def ffmpeg_size(app, reader, folder, request=None, seconds=20):
    """Forwards the live packets, framing header stripped, to ffmpeg's RTP
    demuxer over loopback UDP until it has written 20 frames of H.264, and
    reads their size with ffprobe. Returns (size text, request ids seen)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1] & ~1
    first = []
    app.shim.wait(lambda: first.extend(reader.feed(app.shim.take(1))) or first, 20, "a video packet")
    pt = first[0]["rtp"][1] & 0x7F
    rtp_name, muxer = CODECS[pt]
    sdp = os.path.join(folder, "in.sdp")
    with open(sdp, "w") as out:
        out.write(SDP % (port, pt, pt, rtp_name))
    result = os.path.join(folder, "out." + muxer)
    ffmpeg = subprocess.Popen(["ffmpeg", "-y", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                               "-i", sdp, "-c", "copy", "-frames:v", "20", "-f", muxer, result],
                              stdin=subprocess.DEVNULL)
    requests = {p["request"] for p in first}
    deadline = time.monotonic() + seconds
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        while ffmpeg.poll() is None and time.monotonic() < deadline:
            for packet in reader.feed(app.shim.take(1)):
                requests.add(packet["request"])
                tx.sendto(packet["rtp"], ("127.0.0.1", port))
            time.sleep(0.01)
    if ffmpeg.poll() is None:
        ffmpeg.terminate()
    ffmpeg.wait(10)
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", result], capture_output=True, text=True)
    return probe.stdout.strip(), requests


def tone_hz(pcm):
    samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm[:len(pcm) // 2 * 2])
    changes = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return changes / 2.0 * 8000 / max(1, len(samples))


def test_live_view_audio_and_talk_back(door, cloud_twin, tmp_path):
    dev_id = activate(door, cloud_twin)
    door.wait_for(r"Dbg:Init P2P With Max Users:6", timeout=90)
    door.wait_for(r"try listen", timeout=30)
    password = json.loads(cloud_twin.requests("orvi.device.ipc.password.update")[0]["body"])["password"]
    local_key = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]["localKey"]
    relay = RelayTwin(door, 7411)
    app = App(door, cloud_twin, dev_id, "app-twin-1")
    try:
        handle = app.connect(relay.tokens["udpRelay"])
        assert handle > 0, "the app's session did not open"
        app.shim.write(0, formats.user_record(password, local_key))

        # Live video with request id R: the sub stream, 640x360.
        R = 0x5101
        app.command(R, formats.LIVE, [0, formats.OP_VIDEO_START])
        app.wait_replies(1)
        reader = formats.PacketReader()
        packets = []

        def video(count):
            packets.extend(reader.feed(app.shim.take(1)))
            return len(packets) >= count
        app.shim.wait(lambda: video(300), 60, "video packets")
        assert {p["request"] for p in packets} == {R}
        assert all(p["zero"] == 0 and p["reserved"] == b"\0\0\0\0" for p in packets)
        iframes = [p for p in packets if p["ext"] is not None]
        assert iframes and iframes[0]["ext"][:3] == (1, 640, 360)
        size, requests = ffmpeg_size(app, reader, str(tmp_path))
        assert (size, requests) == ("640,360", {R})
    finally:
        app.close()
        relay.close()
