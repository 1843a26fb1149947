"""The cloud streamer on a running door: the cloud asks over the moto bus (MQTT
protocol 312 on the door's moto topic, mode "wg") for a stream to the gateway
twin (gateway_twin.py) in the peer namespace. The door answers the moto
server, passes the mutual HMAC check and sends signed, encrypted frames: the
main stream's video decodes at 1280x720 and the audio carries the
microphone's tone. The gateway's talk-back (440 Hz) plays on the speaker, and
only a stop for the current session ends the stream. A gateway that drops
every connection is tried again after longer and longer pauses. The gateway's
other misbehaviour is covered by the streamer's own tests (tests/ipc)."""
import glob
import hashlib
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import PEER_ADDRESS  # noqa: E402
from test_command_link import activate  # noqa: E402
# The live-view tests' door has the full-size picture: the main stream is 1280x720.
from test_p2p_live import door, mulaw_tone, sox_hz, speaker_pcm  # noqa: E402,F401

MEDIA_KEY = "StreamMediaKey16"
USER = "wg-user"
PASSWORD = "wg-pass-7f3e91"
MOTO = "moto-wg1"
MAIN, AUDIO = 2, 1  # stream-type bits


class Gateway:
    """The gateway twin in the peer namespace, its events read from its file."""

    def __init__(self, door, local_key, session, talk, behaviours="good"):
        self.folder = tempfile.mkdtemp(prefix="gateway.", dir="/tmp")
        self.events_path = os.path.join(self.folder, "events")
        self.out = os.path.join(self.folder, "out")
        os.makedirs(self.out)
        self.door = door
        self.process = door.peer(sys.executable, os.path.join(HERE, "gateway_twin.py"), "--listen",
                                 PEER_ADDRESS + ":0", "--events", self.events_path, "--out", self.out,
                                 "--local-key", local_key, "--media-key", MEDIA_KEY, "--user", USER, "--password",
                                 PASSWORD, "--session", session, "--keep", "30", "--talk", talk, "--talk-pace",
                                 "0.04", "--behaviours", behaviours, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.port = self.wait(lambda e: e["event"] == "listening", what="the gateway listening")[0]["port"]

    def events(self):
        if not os.path.exists(self.events_path):
            return []
        with open(self.events_path) as src:
            return [json.loads(line) for line in src if line.endswith("\n")]

    def wait(self, predicate, count=1, timeout=30, what="gateway event"):
        found = []

        def enough():
            assert self.process.poll() is None, "the gateway twin ended"
            found[:] = [e for e in self.events() if predicate(e)]
            return len(found) >= count
        self.door.wait_until(enough, timeout=timeout, what=what)
        return found

    def joined(self, bit):
        """The decrypted payloads of one stream, in sequence order."""
        paths = glob.glob(os.path.join(self.out, "%d-*.bin" % bit))
        data = b""
        for path in sorted(paths, key=lambda p: int(re.search(r"-(\d+)\.bin$", p).group(1))):
            with open(path, "rb") as src:
                data += src.read()
        return data

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def moto_message(dev_id, header, msg):
    """A moto server's message on the door's moto topic."""
    return {"cmd": "publish", "devId": dev_id, "protocol": 312, "topic": "/av/d/" + dev_id,
            "data": {"header": dict(header, moto_id=MOTO), "msg": dict(msg, mode="wg")}}


def replies(cloud_twin, dev_id, count):
    """What the door answered on the moto server's topic."""
    topic = "/av/moto/%s/d/%s" % (MOTO, dev_id)
    found = cloud_twin.wait_event(lambda e: e.get("event") == "mqtt" and e.get("topic") == topic, count=count,
                                  what="%d moto replies" % count)
    assert all(e["message"]["protocol"] == 312 for e in found)
    return [e["message"]["data"] for e in found]


def test_the_door_streams_to_the_gateway_the_cloud_names(door, cloud_twin, tmp_path):
    dev_id = activate(door, cloud_twin)
    cloud_twin.command({"cmd": "result", "api": "orvi.device.ipc.storage.secret.get",
                        "result": {"encryptKey": MEDIA_KEY}})
    local_key = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]["localKey"]
    door.wait_for(r"try listen", timeout=90)
    session = secrets.token_hex(16)
    talk = os.path.join(str(tmp_path), "talk.ul")
    with open(talk, "wb") as out:
        out.write(mulaw_tone(440, 2, str(tmp_path)))
    gateway = Gateway(door, local_key, session, talk)
    try:
        heard = len(speaker_pcm(door))
        start = {"host": PEER_ADDRESS, "port": gateway.port, "username": USER, "password": PASSWORD,
                 "sessionId": session, "streamType": 3, "encKeyMd5": hashlib.md5(MEDIA_KEY.encode()).hexdigest()}
        cloud_twin.command(moto_message(dev_id, {"type": "start", "from": "wg-cloud", "to": dev_id, "tid": "t-1"},
                                        start))
        # The moto server hears that the request was taken.
        assert replies(cloud_twin, dev_id, 1)[0] == {
            "header": {"from": dev_id, "to": "wg-cloud", "type": "start", "sessionid": session, "sub_dev_id": "",
                       "moto_id": MOTO, "tid": "t-1"},
            "msg": {"mode": "wg", "resCode": 0}}

        # Command 0: the device id and 32 fresh hexadecimal characters; the
        # door's command 2 verifies.
        hello = gateway.wait(lambda e: e["event"] == "hello", timeout=60, what="the door's hello")[0]
        assert (hello["cmd"], hello["devId"], hello["session"]) == (0, dev_id, session)
        assert re.fullmatch(r"[0-9a-f]{32}", hello["random"]), hello
        auth = gateway.wait(lambda e: e["event"] == "device_auth")[0]
        assert (auth["cmd"], auth["verified"]) == (2, True)

        # Frames whose signatures verify (a bad one would end the connection),
        # decrypted by openssl.
        gateway.wait(lambda e: e["event"] == "frame" and e["bit"] == MAIN and "plain" in e, count=30, timeout=60,
                     what="30 video frames")
        gateway.wait(lambda e: e["event"] == "frame" and e["bit"] == AUDIO and "plain" in e, count=30,
                     what="30 audio frames")
        frames = [e for e in gateway.events() if e["event"] == "frame"]
        video = [e for e in frames if e["bit"] == MAIN]
        assert video[0]["seq"] == 1 and video[0]["frame_type"] == 1, "the stream did not start on an I-frame"
        assert {(e["width"], e["height"]) for e in video} == {(1280, 720)}
        stream = os.path.join(str(tmp_path), "main." + {2: "h264", 4: "hevc"}[video[0]["codec"]])
        with open(stream, "wb") as out:
            out.write(gateway.joined(MAIN))
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", stream], capture_output=True, text=True)
        assert probe.stdout.strip() == "1280,720", probe.stderr
        audio = [e for e in frames if e["bit"] == AUDIO]
        assert {(e["codec"], e["rate"], e["databits"]) for e in audio} == {(101, 8000, 16)}
        assert abs(sox_hz(gateway.joined(AUDIO), str(tmp_path), "microphone") - 1000) < 50

        # The gateway's talk-back plays.
        gateway.wait(lambda e: e["event"] == "talk_sent", what="the talk-back sent")
        door.wait_until(lambda: len(speaker_pcm(door)) - heard >= 2 * 8000 * 2 * 9 // 10, timeout=20,
                        what="the talk-back played")
        assert abs(sox_hz(speaker_pcm(door)[heard:], str(tmp_path), "speaker") - 440) < 30
        assert not any(PASSWORD in line or local_key in line or MEDIA_KEY in line for line in door.lines)

        # A stop for another session is refused; one for this session ends it.
        other = "f" * 32
        cloud_twin.command(moto_message(dev_id, {"type": "stop"}, {"sessionId": other}))
        assert replies(cloud_twin, dev_id, 2)[1]["msg"] == {"mode": "wg", "resCode": -1}
        sent = len(frames)
        gateway.wait(lambda e: e["event"] == "frame", count=sent + 10, what="frames after the foreign stop")
        assert not any(e["event"] == "closed" for e in gateway.events())
        cloud_twin.command(moto_message(dev_id, {"type": "stop"}, {"sessionId": session}))
        assert replies(cloud_twin, dev_id, 3)[2]["msg"] == {"mode": "wg", "resCode": 0}
        closed = gateway.wait(lambda e: e["event"] == "closed", what="the stream closed")[0]
        assert closed["reason"] == "closed by the device"
        assert [e["n"] for e in gateway.events() if e["event"] == "connected"] == [0]
    finally:
        gateway.close()

    # A gateway that accepts each connection and drops it at once (restarting,
    # or behind a balancer that drops it): the door reconnects after 100 ms,
    # then after twice as long each time, not ten times a second.
    dropper = Gateway(door, local_key, session, talk, behaviours="drop")
    try:
        cloud_twin.command(moto_message(dev_id, {"type": "start"}, dict(start, port=dropper.port)))
        connects = dropper.wait(lambda e: e["event"] == "connected", count=5, what="5 connections")[:5]
        waits = [100, 200, 400, 800]
        for failures, wait in enumerate(waits, 1):
            door.wait_for(r"reconnect in %d ms \(failure %d in a row\)" % (wait, failures))
        gaps = [later["t"] - earlier["t"] for earlier, later in zip(connects, connects[1:])]
        assert all(gap >= wait / 1000 for gap, wait in zip(gaps, waits)), gaps
        cloud_twin.command(moto_message(dev_id, {"type": "stop"}, {"sessionId": session}))
        assert replies(cloud_twin, dev_id, 5)[4]["msg"] == {"mode": "wg", "resCode": 0}
    finally:
        dropper.close()
