"""WebRTC viewers of the running door: GStreamer's webrtcbin in the peer
namespace offers WebRTC mode through the MQTT twin (protocol 302 both ways),
proves the device's P2P password and local key, and reaches the door over
ICE; control messages go to the door's moto topic (protocol 312) and are
answered on the moto server's. Also the device skills the door uploads."""
import base64
import hashlib
import hmac
import json
import os
import random
import string
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import PEER_ADDRESS, scaled  # noqa: E402
from test_cloud_start import thread_names  # noqa: E402
from test_command_link import send_token  # noqa: E402
from test_p2p_live import Apps, door, shim_binary, sox_hz, speaker_pcm  # noqa: E402,F401
from test_timers_and_log import log_answer, log_request  # noqa: E402

PY = sys.executable
VIEWER = os.path.join(HERE, "webrtc_door_viewer.py")
MOTO = "moto-1"


def have_webrtcbin():
    probe = subprocess.run([PY, "-c", "import gi; gi.require_version('Gst', '1.0'); from gi.repository import Gst; "
                            "Gst.init(None); assert Gst.ElementFactory.find('webrtcbin')"], capture_output=True)
    return probe.returncode == 0


pytestmark = [pytest.mark.skipif(not os.path.exists(shim_binary()), reason="the cloud build runs the P2P service"),
              pytest.mark.skipif(not have_webrtcbin(), reason="GStreamer's webrtcbin is the viewer")]


def proof(dev_id, password, local_key):
    key = ("%s:%s" % (password, local_key)).encode()
    return base64.b64encode(hmac.new(key, dev_id.encode(), hashlib.sha256).digest()).decode()


class Signalling:
    """The MQTT twin's side of every viewer: the door's protocol-302 messages
    go to each viewer (each takes its own session's); the viewers' messages
    are published to the door; control messages go to the moto topic."""

    def __init__(self, cloud_twin, dev_id):
        self.cloud_twin, self.dev_id = cloud_twin, dev_id
        self.lock = threading.Lock()
        self.viewers = []
        self.seen = 0
        self.stop = False
        threading.Thread(target=self.from_door, daemon=True).start()

    def publish(self, protocol, data, topic=None):
        command = {"cmd": "publish", "devId": self.dev_id, "protocol": protocol, "data": data}
        if topic is not None:
            command["topic"] = topic
        with self.lock:
            self.cloud_twin.command(command)

    def from_door(self):
        twin = self.cloud_twin
        while not self.stop:
            with twin._cond:
                events = [e for e in twin.events if e.get("event") == "mqtt"
                          and e.get("message", {}).get("protocol") == 302]
                fresh = events[self.seen:]
                self.seen = len(events)
                if not fresh:
                    twin._cond.wait(0.2)
            for event in fresh:
                data = event["message"].get("data")
                text = data if isinstance(data, str) else json.dumps(data)
                for viewer in list(self.viewers):
                    viewer.deliver(text)

    def control(self, session, kind, value, tid):
        """Sends a control message; the door's reply (its msg), waited for."""
        message = {"header": {"type": kind, "from": "app-1", "to": self.dev_id, "sessionId": session,
                              "moto_id": MOTO, "tid": tid, "sub_dev_id": ""},
                   "msg": {"mode": "webrtc", "cmdValue": value}}
        self.publish(312, message, topic="/av/d/" + self.dev_id)

        def reply(e):
            data = e.get("message", {}).get("data")
            return (e.get("event") == "mqtt" and e["topic"] == "/av/moto/%s/d/%s" % (MOTO, self.dev_id)
                    and isinstance(data, dict) and data.get("header", {}).get("tid") == tid)
        found = self.cloud_twin.wait_event(reply, timeout=20, what="reply " + tid)[0]["message"]["data"]
        assert found["header"]["from"] == self.dev_id and found["header"]["to"] == "app-1"
        assert found["header"]["sessionid"] == session and found["header"]["type"] == kind
        return found["msg"]


class Viewer:
    def __init__(self, door, signalling, auth, folder, name):
        self.signalling = signalling
        self.session = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(24))
        self.video = os.path.join(folder, name + ".h264")
        self.audio = os.path.join(folder, name + ".pcm")
        token = json.dumps([{"urls": "stun:%s:3478" % PEER_ADDRESS}])
        self.process = door.peer(PY, VIEWER, "app-1", signalling.dev_id, self.session, auth, token, self.video,
                                 self.audio, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.cond = threading.Condition()
        signalling.viewers.append(self)
        threading.Thread(target=self.from_viewer, daemon=True).start()

    def deliver(self, text):
        try:
            self.process.stdin.write(text + "\n")
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def from_viewer(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.startswith("SIGNAL "):
                self.signalling.publish(302, json.loads(line[7:]))
                continue
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait(self, predicate, what, timeout=60):
        """The first line that holds; the time limit stretches with the time scale."""
        deadline = time.monotonic() + scaled(timeout)
        with self.cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                assert left > 0 and self.process.poll() is None or any(map(predicate, self.lines)), \
                    "viewer: no %s; said %s" % (what, self.lines[-10:])
                self.cond.wait(min(left, 0.5))

    def pictures(self, path, count):
        self.wait(lambda line: line.startswith("PICTURES %s " % path) and int(line.split()[-1]) >= count,
                  "%d pictures in %s" % (count, path))

    def command(self, command):
        self.deliver(json.dumps(command))

    def close(self):
        if self.process.poll() is None:
            self.command({"cmd": "bye"})
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self in self.signalling.viewers:
            self.signalling.viewers.remove(self)


def picture_size(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", path], capture_output=True, text=True)
    return probe.stdout.strip()


def connection_records(door, after=0):
    """The connection records in the door's SDK log, long ones put together
    from their numbered parts."""
    records, parts = [], []
    for line in door.lines[after:]:
        at = line.find("p2p log part ")
        if at >= 0:
            head, _, text = line[at + len("p2p log part "):].partition(":")
            number, total = (int(x) for x in head.split("/"))
            parts.append(text.rstrip("\r\n"))
            if number == total:
                whole, parts = "".join(parts), []
                if '"type":"connection"' in whole:
                    records.append(json.loads(whole))
            continue
        at = line.find('{"type":"connection"')
        if at >= 0:
            records.append(json.loads(line[at:].rstrip("\r\n")))
    return records


def ready_door(door, cloud_twin, codec):
    """The activated door listening for sessions with that video codec, its
    debug lines on; (apps record, proof of the password and local key)."""
    door.write("/DeviceInfo/CustomerConfig.txt", json.dumps({"VideoCodeType": codec}) + "\0")
    apps = Apps(door, cloud_twin)
    # The ICE agents take no link-local address: the link gets addresses of
    # the benchmarking range, in these two namespaces only.
    subprocess.run(["ip", "-n", door.netns, "addr", "add", "198.18.77.2/24", "dev", "eth0"], check=True)
    subprocess.run(["ip", "-n", door.peer_ns, "addr", "add", "198.18.77.1/24", "dev", door._peer_eth], check=True)
    # The door logs errors only; its connection records are debug lines.
    log_request(cloud_twin, apps.dev_id, "localLog", level=4, ts=int(time.time()) + 900)
    log_answer(cloud_twin, "localLog", True)
    return apps, proof(apps.dev_id, apps.password, apps.local_key)


def test_webrtc_viewers_see_hear_and_are_limited(door, cloud_twin, tmp_path):
    apps, auth = ready_door(door, cloud_twin, "H264")
    dev_id = apps.dev_id
    signalling = Signalling(cloud_twin, dev_id)
    viewers = []
    try:
        first = Viewer(door, signalling, auth, str(tmp_path), "first")
        viewers.append(first)
        first.wait(lambda line: line == "ANSWERED", "answer")
        first.pictures(first.video, 20)
        assert picture_size(first.video) == "640,360"

        # The main stream from the next key picture on.
        assert signalling.control(first.session, "resolution", 0, "t-res") == {"resCode": 0}
        main = first.wait(lambda line: line.startswith("SIZE 1280 720 "), "the main stream").split()[3]
        first.pictures(main, 20)
        assert picture_size(main) == "1280,720"

        # The microphone's tone as PCMU.
        door.wait_until(lambda: os.path.getsize(first.audio) >= 16000, timeout=30, what="a second of audio")
        with open(first.audio, "rb") as src:
            pcm = src.read()
        assert abs(sox_hz(pcm[-16000:], str(tmp_path), "microphone") - 1000) < 50

        # The first viewer holds the speaker; a second one is refused it.
        second = Viewer(door, signalling, auth, str(tmp_path), "second")
        viewers.append(second)
        second.wait(lambda line: line == "ANSWERED", "answer")
        assert signalling.control(first.session, "speaker", 1, "t-spk1") == {"resCode": 0}
        assert signalling.control(second.session, "speaker", 1, "t-spk2") == {"resCode": -1}
        # The holder's talk-back, webrtcbin's 440 Hz, plays on the loudspeaker.
        heard = len(speaker_pcm(door))
        door.wait_until(lambda: len(speaker_pcm(door)) - heard >= 8000 * 2, timeout=30, what="talk-back played")
        assert abs(sox_hz(speaker_pcm(door)[heard:], str(tmp_path), "speaker") - 440) < 30

        # Four at most: the fifth is refused with reason 7, as is a wrong proof.
        for name in ("third", "fourth"):
            viewers.append(Viewer(door, signalling, auth, str(tmp_path), name))
            viewers[-1].wait(lambda line: line == "ANSWERED", "answer")
        fifth = Viewer(door, signalling, auth, str(tmp_path), "fifth")
        viewers.append(fifth)
        fifth.wait(lambda line: line.startswith("DISCONNECTED"), "refusal")
        wrong = Viewer(door, signalling, proof(dev_id, "xx000000", apps.local_key), str(tmp_path), "wrong")
        viewers.append(wrong)
        wrong.wait(lambda line: line.startswith("DISCONNECTED"), "refusal")
        said = wrong.wait(lambda line: line.startswith("DISCONNECTED"), "refusal")
        assert json.loads(said[len("DISCONNECTED "):])["close_reason"] == 7
    finally:
        for viewer in viewers:
            viewer.close()
        signalling.stop = True

    # Every session that ended left its record; no token text in any.
    door.wait_until(lambda: len(connection_records(door)) >= len(viewers), timeout=30, what="connection records")
    records = connection_records(door)
    assert {r["session_id"] for r in records} >= {v.session for v in viewers}
    assert all(r["connection_type"] == "webrtc" and r["role"] == "callee" for r in records)
    refused = [r for r in records if r["session_id"] == wrong.session][0]
    assert refused["close"]["close_reason"] == 7
    assert not any("stun:%s" % PEER_ADDRESS in line for line in door.lines if "connection" in line)


def test_no_webrtc_view_while_the_video_is_h265(door, cloud_twin, tmp_path):
    apps, auth = ready_door(door, cloud_twin, "H265")
    signalling = Signalling(cloud_twin, apps.dev_id)
    viewer = Viewer(door, signalling, auth, str(tmp_path), "h265")
    try:
        # Refused before the door answers the offer: no answer, no ICE or DTLS
        # first, and the reason the viewer reads is 7.
        said = viewer.wait(lambda line: line.startswith("DISCONNECTED"), "refusal")
        assert json.loads(said[len("DISCONNECTED "):])["close_reason"] == 7
        assert "ANSWERED" not in viewer.lines
        door.wait_for(r"webrtc session refused before its answer: video channel 0 is H\.265")
    finally:
        viewer.close()
        signalling.stop = True


def test_refused_skills_go_up_later_without_holding_back_the_motion_thread(door, cloud_twin):
    door.write_static_config()
    cloud_twin.write_device_bin()
    cloud_twin.start("api,mqtt")
    cloud_twin.command({"cmd": "answer", "api": "orvi.device.skill.update", "error": "SYSTEM_ERROR", "times": 1000})
    door.start()
    door.wait_for(r"Dbg:init ring buffer success\. channel:9")
    send_token(door, cloud_twin)
    cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == "orvi.device.skill.update",
                          timeout=120, what="a skill upload")
    # The cloud keeps refusing the skills; the application thread still goes
    # on to its last step and starts thread_md_proc.
    door.wait_until(lambda: "md_proc" in thread_names(door), timeout=10, what="thread_md_proc")
    assert "skill_upload" in thread_names(door)
    refused = len(cloud_twin.requests("orvi.device.skill.update"))
    cloud_twin.command({"cmd": "answer", "api": "orvi.device.skill.update", "error": "SYSTEM_ERROR", "times": 0})
    # The next try goes up, and with it the uploader is done: no more uploads.
    door.wait_until(lambda: "skill_upload" not in thread_names(door), timeout=60, what="the uploader's end")
    uploads = cloud_twin.requests("orvi.device.skill.update")
    assert len(uploads) > refused
    skills = [json.loads(json.loads(u["body"])["skill"]) for u in uploads]
    assert all(skill == skills[0] for skill in skills)
    # Without the cloud gateway: neither its skill nor its stream list.
    assert skills[0] == {"sdk_version": "4.8.10", "doorbellStorage": 1, "webrtc": 51, "p2p": 3, "video_num": 2}
