"""Live view and talk-back from the phone app: the app twin (tests/cloud/app)
opens a P2P session to the activated door through the UDP relay of the relay
twin, its signalling carried as MQTT protocol 302 by the MQTT twin. The door,
the cloud twin and the relay twin run in their namespaces; the app's P2P
library runs in the peer namespace (p2p_app_shim). Video is checked by
ffprobe on the H.264 that ffmpeg takes from the RTP packets (their framing
header stripped) over loopback UDP, audio by its tone."""
import json
import os
import re
import socket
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
from cloudtwin import DES_IV, DES_KEY  # noqa: E402
from harness import Door, PEER_ADDRESS, scaled  # noqa: E402
from monitor import Monitor, body_json  # noqa: E402
from sipphone import SipPhone  # noqa: E402
from test_audio import tone_over  # noqa: E402
from test_board import led_words  # noqa: E402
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
        deadline = time.monotonic() + scaled(10)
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
        self.relay = None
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

    def start_video(self, request, count, timeout=60):
        """Starts live video under the request id and reads at least count
        packets of it (the picture comes slowly when the machine is loaded);
        the channel's reader and the packets."""
        self.command(request, formats.LIVE, [0, formats.OP_VIDEO_START])
        self.wait_replies(len(self.replies) + 1)
        reader = formats.PacketReader()
        packets = []

        def video():
            packets.extend(reader.feed(self.shim.take(1)))
            return len(packets) >= count
        try:
            self.shim.wait(video, timeout, "video packets")
        except AssertionError as error:
            raise AssertionError("%s (%d of %d came)" % (error, len(packets), count)) from None
        return reader, packets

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
        if self.relay is not None:
            self.relay.close()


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


def udp_port_queue(port):
    """The bytes waiting unread on the UDP socket bound to port in this
    namespace, or None while none is bound."""
    with open("/proc/net/udp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port):
                return int(fields[4].split(":")[1], 16)
    return None


def udp_port_bound(port):
    return udp_port_queue(port) is not None


# A decoder on a loaded machine may not read for a while; a key frame's burst
# of packets would then overflow its socket and the picture be lost. The
# forwarder holds back while this much waits unread.
DECODER_BACKLOG = 64 * 1024


def forward(tx, packet, port, deadline):
    while time.monotonic() < deadline and (udp_port_queue(port) or 0) > DECODER_BACKLOG:
        time.sleep(0.005)
    tx.sendto(packet["rtp"], ("127.0.0.1", port))


GST_DEPAY = {"H264": "rtph264depay ! h264parse ! avdec_h264", "H265": "rtph265depay ! h265parse ! avdec_h265"}


def ffmpeg_decoder(rtp_name, pt, port, folder):
    """ffmpeg's RTP demuxer writing 20 frames; ffprobe reads their size."""
    sdp = os.path.join(folder, "in.sdp")
    with open(sdp, "w") as out:
        out.write(SDP % (port, pt, pt, rtp_name))
    muxer = {"H264": "h264", "H265": "hevc"}[rtp_name]
    result = os.path.join(folder, "out." + muxer)
    process = subprocess.Popen(["ffmpeg", "-y", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                                "-i", sdp, "-c", "copy", "-frames:v", "20", "-f", muxer, result],
                               stdin=subprocess.DEVNULL)

    def size():
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", result], capture_output=True, text=True)
        return probe.stdout.strip()
    return process, size


def gst_decoder(rtp_name, pt, port, folder):
    """GStreamer's depayloader and decoder; the size is that of the decoded
    pictures it negotiated, after 20 of them."""
    del folder
    caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=%s,payload=%d" % (rtp_name, pt)
    pipeline = "udpsrc address=127.0.0.1 port=%d caps=\"%s\" ! %s ! identity eos-after=20 ! fakesink" % (
        port, caps, GST_DEPAY[rtp_name])
    process = subprocess.Popen(["gst-launch-1.0", "-v"] + pipeline.split(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(process.stdout), daemon=True).start()

    def size():
        process.wait(scaled(10))
        for line in lines:
            found = re.search(r"fakesink0\.GstPad:sink: caps = video/x-raw.*width=\(int\)(\d+), height=\(int\)(\d+)",
                              line)
            if found and process.returncode == 0:
                return "%s,%s" % found.groups()
        return ""
    return process, size


def opens_key_picture(packet):
    """Whether the packet is the first of a key picture: the picture's first
    parameter set (H.264 SPS, H.265 VPS) in a packet of its own. The framing
    header's extension marks every packet of a key picture, so a reader that
    comes in halfway through one would start without the parameter sets, and
    the decoder could not decode a picture until the next key picture."""
    if packet["ext"] is None or len(packet["rtp"]) < 13:
        return False
    pt = packet["rtp"][1] & 0x7F
    payload = formats.rtp_payload(packet["rtp"])
    if not payload:
        return False
    if CODECS.get(pt, ("",))[0] == "H264":
        return payload[0] & 0x1F == 7
    if CODECS.get(pt, ("",))[0] == "H265":
        return (payload[0] >> 1) & 0x3F == 32
    return False


def from_key_picture(packets, request=None):
    """The packets from the first that opens a key picture of the request
    (any request: None) on; none while no such packet has come."""
    for at, packet in enumerate(packets):
        if (request is None or packet["request"] == request) and opens_key_picture(packet):
            return packets[at:]
    return []


def decoded_size(app, reader, folder, request=None, seconds=20, decoder=ffmpeg_decoder):
    """Forwards the live packets, framing header stripped, to a decoder's RTP
    input over loopback UDP until it has decoded 20 frames, and gives the size
    it found. Returns (size text, request ids seen)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1] & ~1
    first = []

    def arrived():
        # Forwarding starts where a key picture of the request wanted opens;
        # earlier packets are passed over.
        for p in reader.feed(app.shim.take(1)):
            first.extend([p] if first else from_key_picture([p], request))
        return first
    app.shim.wait(arrived, 30, "an I-frame")
    pt = first[0]["rtp"][1] & 0x7F
    process, size = decoder(CODECS[pt][0], pt, port, folder)
    requests = {p["request"] for p in first}
    deadline = time.monotonic() + scaled(seconds)
    # Packets sent before the decoder has bound its port are lost, the
    # I-frame's parameter sets among them: forwarding waits for the port, then
    # starts with the I-frame.
    while process.poll() is None and time.monotonic() < deadline and not udp_port_bound(port):
        time.sleep(0.02)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        for packet in first:
            forward(tx, packet, port, deadline)
        while process.poll() is None and time.monotonic() < deadline:
            for packet in reader.feed(app.shim.take(1)):
                requests.add(packet["request"])
                forward(tx, packet, port, deadline)
            time.sleep(0.01)
    if process.poll() is None:
        process.terminate()
    process.wait(scaled(10))
    return size(), requests


def sox_hz(pcm, folder, name):
    """The rough frequency sox finds in 16-bit 8 kHz mono PCM."""
    path = os.path.join(folder, name + ".raw")
    with open(path, "wb") as out:
        out.write(pcm)
    stat = subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", path, "-n",
                           "stat"], capture_output=True, text=True).stderr
    for line in stat.splitlines():
        if line.startswith("Rough"):
            return float(line.split(":")[1])
    raise AssertionError("sox stat: " + stat)


def mulaw_tone(hz, seconds, folder):
    """mu-law at 8 kHz made by ffmpeg."""
    path = os.path.join(folder, "tone%d.ul" % hz)
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=%d:sample_rate=8000:duration=%s" % (hz, seconds), "-ac", "1", "-f", "mulaw",
                    path], check=True)
    with open(path, "rb") as src:
        return src.read()


def speaker_pcm(door):
    """What the loudspeaker played (nothing before the first sound)."""
    if not os.path.exists(door.path("/sim/speaker.wav")):
        return b""
    with open(door.path("/sim/speaker.wav"), "rb") as src:
        return src.read()[44:]


class Apps(list):
    """The apps of a door that has been activated and listens for sessions;
    they know the P2P password the door reported and its local key."""

    def __init__(self, door, cloud_twin):
        super().__init__()
        door.write_static_config()
        self.door, self.cloud_twin = door, cloud_twin
        self.dev_id = activate(door, cloud_twin)
        door.wait_for(r"Dbg:Init P2P With Max Users:6", timeout=90)
        door.wait_for(r"try listen", timeout=30)
        update = cloud_twin.requests("orvi.device.ipc.password.update")[0]
        self.password = json.loads(update["body"])["password"]
        self.local_key = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]["localKey"]

    def start(self, port, name, proof=None):
        """An app on a relay session of its own (the relay twin pairs the
        two ends of one session id), its user record sent."""
        app = App(self.door, self.cloud_twin, self.dev_id, name)
        self.append(app)
        app.relay = RelayTwin(self.door, port)
        assert app.connect(app.relay.tokens["udpRelay"]) > 0, "the app's session did not open"
        app.shim.write(0, formats.user_record(self.password, self.local_key, proof_text=proof))
        return app


def talk(app, request, tone, frame=320, timestamp=0):
    """Sends tone as talk-back frames at the pace it plays (40 ms per frame)."""
    for at in range(0, len(tone) - frame + 1, frame):
        app.shim.write(2, formats.talk_frame(request, tone[at:at + frame], timestamp))
        timestamp += frame // 8
        time.sleep(frame / 8000.0)  # a live source's pace, not a wait
    return timestamp


def stream_packets(pt, units, request=1):
    """Framed packets as PacketReader gives them, one per (key picture?,
    first payload byte) in units, numbered in their sequence numbers."""
    return [{"request": request, "zero": 0, "pts": 0, "ext": (1, 640, 360, 10) if key else None,
             "reserved": b"\0" * 4, "rtp": bytes([0x80, pt]) + n.to_bytes(2, "big") + bytes(8) + bytes([byte, 1])}
            for n, (key, byte) in enumerate(units)]


# First payload bytes: H.265 VPS, SPS, PPS, fragment (49); H.264 SPS, PPS, FU-A (28).
H265_KEY = [(True, 0x40), (True, 0x42), (True, 0x44), (True, 0x62), (True, 0x62)]
H264_KEY = [(True, 0x67), (True, 0x68), (True, 0x7C), (True, 0x7C)]
P_PICTURE = {95: [(False, 0x62), (False, 0x62)], 96: [(False, 0x7C)]}


@pytest.mark.parametrize("pt,key,skipped", [
    # A reader that comes in after a key picture's first parameter sets (an
    # earlier read ended there) waits for the next key picture.
    (95, H265_KEY, 2), (95, H265_KEY, 1), (96, H264_KEY, 1), (96, H264_KEY, 3),
    # One that comes in where a key picture opens starts there.
    (95, H265_KEY, 0), (96, H264_KEY, 0),
], ids=["H.265 from its PPS", "H.265 from its SPS", "H.264 from its PPS", "H.264 from a fragment",
        "H.265 whole", "H.264 whole"])
def test_forwarding_starts_where_a_key_picture_opens(pt, key, skipped):
    units = key[skipped:] + P_PICTURE[pt] * 3 + key + P_PICTURE[pt]
    packets = stream_packets(pt, units)
    start = len(key) - skipped + 3 * len(P_PICTURE[pt]) if skipped else 0
    assert [p["rtp"][2:4] for p in from_key_picture(packets)] == [p["rtp"][2:4] for p in packets[start:]]
    # Packet by packet, as the forwarder meets them, the same.
    first = []
    for p in packets:
        first.extend([p] if first else from_key_picture([p]))
    assert first == packets[start:]
    # Key pictures of another request are passed over.
    assert from_key_picture(packets, request=2) == []


EVIDENCE = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
CALL_BUTTON = 44  # the button of a one-button panel, bound to the test monitor


def test_live_view_audio_and_talk_back(door, cloud_twin, tmp_path):
    door.write("/DeviceInfo/bind.conf",
               "[Ring3]\nBindEvidence=%s\nMonitorMac=AA:BB:CC:DD:EE:01\nRoomNo=101\nSyncTimeHost=1\n" % EVIDENCE)
    # The button also calls a SIP phone that lets it ring.
    callee = SipPhone(door, answer="manual")
    door.write("/DeviceInfo/UserSetting.conf", "[SIPAccount4]\nAccount1=%s\n" % callee.uri)
    # The cloud twin gives the door a packet cipher of its own, which the
    # monitor protocol uses too.
    monitor = Monitor(door, cipher=(DES_KEY, DES_IV))
    apps = Apps(door, cloud_twin)
    try:
        app = apps.start(7411, "app-twin-1")

        # Live video with request id R: the sub stream, 640x360.
        R = 0x5101
        reader, packets = app.start_video(R, 300)
        assert {p["request"] for p in packets} == {R}
        assert all(p["zero"] == 0 and p["reserved"] == b"\0\0\0\0" for p in packets)
        iframes = [p for p in packets if p["ext"] is not None]
        assert iframes and iframes[0]["ext"][:3] == (1, 640, 360)
        size, requests = decoded_size(app, reader, str(tmp_path))
        assert (size, requests) == ("640,360", {R})
        # GStreamer's own depayloader and decoder agree.
        size, requests = decoded_size(app, reader, str(tmp_path), request=R, decoder=gst_decoder)
        assert (size, requests) == ("640,360", {R})

        # Stream 4: the main stream, 1280x720, under the select's request word.
        R2 = 0x5102
        app.command(R2, formats.STREAM_SELECT, [0, 4])
        assert app.wait_replies(2)[1]["words"] == [0, 3]
        size, requests = decoded_size(app, reader, str(tmp_path), request=R2)
        assert (size, requests) == ("1280,720", {R2})
        size, requests = decoded_size(app, reader, str(tmp_path), request=R2, decoder=gst_decoder)
        assert (size, requests) == ("1280,720", {R2})

        # Live audio: the microphone's PCM (a 1000 Hz tone) with its format.
        A = 0x5103
        app.command(A, formats.LIVE, [0, formats.OP_AUDIO_START])
        app.wait_replies(3)
        audio_reader = formats.PacketReader()
        audio = []

        def enough_audio():
            audio.extend(audio_reader.feed(app.shim.take(2)))
            return len(audio) >= 50
        app.shim.wait(enough_audio, 30, "audio packets")
        assert {p["request"] for p in audio} == {A}
        assert {p["ext"] for p in audio} == {(2, 129, 0, 1)}
        assert {p["rtp"][1] & 0x7F for p in audio} == {99}
        pcm = b"".join(p["rtp"][12:] for p in audio)
        assert abs(sox_hz(pcm, str(tmp_path), "microphone") - 1000) < 50

        # A visitor rings; the app answers and talks.
        mark = len(door.lines)
        monitor.drain()
        door.push(CALL_BUTTON)
        door.wait_for(r"MEDIA_STATUS_RING", after=mark)
        ring = monitor.receive(1, timeout=10)
        assert ring is not None and body_json(ring[0])["BindEvidence"] == EVIDENCE, "the monitor was not rung"
        callee.wait_event("event CALL_INCOMING", timeout=30)
        S = 0x5104
        app.command(S, formats.TALK, [0, formats.OP_TALK_START])
        replies = app.wait_replies(5)
        assert [r["words"] for r in replies[3:5]] == [[0, 1], [0, 3]]
        door.wait_for(r"MEDIA_STATUS_TALKING_CLOUD", after=mark)
        # The app took the call: the monitor hears so and the phone stops ringing.
        answered = monitor.receive(59, timeout=10)
        assert answered is not None and body_json(answered[0])["BindEvidence"] == EVIDENCE, \
            "the monitor was not told the call was answered"
        callee.wait_event("event CALL_CLOSED", timeout=15)
        heard = len(speaker_pcm(door))
        # Frames under another request id are not played; the app's 440 Hz is.
        stamp = talk(app, S + 1, mulaw_tone(1000, 1, str(tmp_path)))
        talk(app, S, mulaw_tone(440, 2, str(tmp_path)), timestamp=stamp)
        door.wait_until(lambda: len(speaker_pcm(door)) - heard >= 2 * 8000 * 2 * 9 // 10, timeout=20,
                        what="the talk-back played")
        played = speaker_pcm(door)[heard:]
        assert len(played) <= 2 * 8000 * 2 * 11 // 10, "frames of another request id were played"
        assert abs(sox_hz(played, str(tmp_path), "speaker") - 440) < 30

        # A wrong proof is closed; with six sessions a seventh is refused.
        mark = len(door.lines)
        apps.start(7412, "app-twin-wrong", proof="0" * 32)
        door.wait_for(r"auth failed", after=mark, timeout=30)
        for n in range(2, 7):
            admitted = apps.start(7420 + n, "app-twin-%d" % n)
            admitted.command(n, 10, [])  # answered only on an admitted session
            assert admitted.wait_replies(1, timeout=30)[0]["words"] == [0x00010001]
        mark = len(door.lines)
        apps.start(7427, "app-twin-7")
        door.wait_for(r"no value able session please check process", after=mark, timeout=30)
    finally:
        for app in apps:
            app.close()
        monitor.close()
        callee.close()


def test_an_idle_app_does_not_keep_the_view_after_the_talking_one_vanishes(door, cloud_twin):
    door.write_static_config()
    # The button is not bound: the door plays its ding-dong, for a minute.
    door.write("/DeviceInfo/CustomerConfig.txt", '{"DingDongTime": "60"}\0')
    apps = Apps(door, cloud_twin)
    try:
        talker = apps.start(7431, "app-talker")
        idle = apps.start(7432, "app-idle")
        idle.command(1, 10, [])
        assert idle.wait_replies(1)[0]["words"] == [0x00010001]
        talker.command(0x6101, formats.LIVE, [0, formats.OP_VIDEO_START])
        talker.wait_replies(1)
        mark = len(door.lines)
        door.push(CALL_BUTTON)
        door.wait_for(r"MEDIA_STATUS_RING", after=mark)
        door.wait_for(r"Tone:/customer/res/Dingdong\.aac", after=mark)
        talker.command(0x6102, formats.TALK, [0, formats.OP_TALK_START])
        assert talker.wait_replies(3)[2]["words"] == [0, 3]
        door.wait_for(r"MEDIA_STATUS_TALKING_CLOUD", after=mark)
        # The talk stops the ding-dong long before its minute.
        door.wait_until(lambda: tone_over(door), timeout=10, what="the ring tone to stop")
        door.wait_until(lambda: led_words(door) and led_words(door)[-1] & 0x0F, what="the LEDs lit")
        # The talking app vanishes without a word; the idle one stays.
        mark = len(door.lines)
        talker.shim.process.kill()
        talker.relay.close()
        door.wait_for(r"MEDIA_STATUS_NORMAL", after=mark, timeout=90)
        door.wait_until(lambda: led_words(door)[-1] & 0x0F == 0, what="the LEDs off")
        idle.command(2, 10, [])
        assert idle.wait_replies(2)[1]["words"] == [0x00010001], "the idle app lost its session"
    finally:
        for app in apps:
            app.close()
