"""The alarm thread and the QR-code reader in the running program, driven
through the simulated camera: a scene that starts to move raises the motion
alarm (the maintenance tool's alarm notice on the web queue) and records an
MP4 file until 7 s after the last motion; a QR code held in front of the
camera reaches the bound monitor of the apartment it names as command 116."""
import json
import os
import re
import subprocess
import time

import sysv_ipc

from harness import scaled
from monitor import body_json

COMMAND, ONVIF = 1024, 1026
TOOL_ALARM = 27
STILL = "scale=4\nfps=10\nsource=still\n"
MOVING = "scale=4\nfps=10\nsource=pattern\n"


def web_queue(door):
    key_file = door.path("/sim/queue.1250.key")
    door.wait_until(lambda: os.path.exists(key_file), timeout=10, what="the queue key")
    with open(key_file) as src:
        return sysv_ipc.MessageQueue(int(src.read()))


def tool_notices(queue):
    """The maintenance tool's messages on the queue so far, as (code, text)."""
    found = []
    while True:
        try:
            payload, _ = queue.receive(block=False, type=ONVIF)
        except sysv_ipc.BusyError:
            return found
        found.append((payload[1], payload[2:].split(b"\0")[0].decode()))


class AlarmNotices:
    """Follows the tool's alarm notices as (value, after, seen): the door sent
    each after `after`, when the queue was last found empty, and before `seen`,
    when it was read. A test that is itself held up on a busy machine only
    widens that window; the times stay true."""

    def __init__(self, queue):
        self.queue = queue
        self.found = []
        self.emptied = time.monotonic()
        assert [n for n in tool_notices(queue) if n[0] == TOOL_ALARM] == []

    def poll(self):
        checked = time.monotonic()
        notices = [json.loads(body)["Alarm"] for code, body in tool_notices(self.queue) if code == TOOL_ALARM]
        seen = time.monotonic()
        self.found += [(value, self.emptied, seen) for value in notices]
        self.emptied = checked

    def follow(self, seconds):
        """Keeps reading for that long (a scene's own length, not a wait on the door)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.poll()
            time.sleep(0.05)

    def wait(self, value, timeout):
        """The first notice with value from here on."""
        start = len(self.found)
        deadline = time.monotonic() + scaled(timeout)
        while True:
            self.poll()
            for notice in self.found[start:]:
                if notice[0] == value:
                    return notice
            if time.monotonic() > deadline:
                raise AssertionError("no alarm notice %d within %.0f s" % (value, timeout))
            time.sleep(0.05)


def recordings(door):
    base = door.path("/mnt/sdcard/DVR")
    found = []
    for day in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        found += [os.path.join(base, day, name) for name in sorted(os.listdir(os.path.join(base, day)))]
    return found


def test_a_scene_that_starts_moving_raises_the_alarm_and_records_until_it_is_still(door):
    door.write("/sim/camera.ini", STILL)
    door.write("/sim/light.ini", "sensor_fps=10\n")
    door.write("/DeviceInfo/orvi.cfgs/orvi_sd_record_on_off", "1\n")
    door.write("/DeviceInfo/orvi.cfgs/orvi_alarm_on_off", "1\n")
    # The maintenance tool's process counts as running.
    door.shell_answer("ps -ef|grep -w onvif*", 0, "1\n")
    door.start()
    door.wait_for(r"alarm settings: sd record 1, human filter 0, alarm 1", timeout=30)
    door.wait_for(r"startup complete", timeout=40)
    # No person detector is installed: the alarm thread goes on without it.
    door.wait_for(r"\[HD\] Could not create Network handle", timeout=10)
    queue = web_queue(door)
    payload = bytearray(256)
    payload[1] = 9  # the ONVIF process reports itself
    queue.send(bytes(payload), type=COMMAND)

    # A still scene: nothing moves, nothing is recorded.
    time.sleep(1.5)
    notices = AlarmNotices(queue)
    assert recordings(door) == []

    before = len(door.lines)
    moving_at = time.monotonic()
    door.write("/sim/camera.ini", MOVING)
    notices.wait(1, timeout=10)
    door.wait_for(r"PreRecordTime = \d+", timeout=10, after=before)
    notices.follow(2.0)  # two seconds of motion on record
    door.write("/sim/camera.ini", STILL)
    # The tool hears the end 5 s after the last motion the door saw, its last
    # "on" (each motion sends one and starts the hold again); the file closes
    # 7 s after it. That last motion may come a little before the scene turns
    # still on a busy machine: the pictures it compares lag the camera.
    off = notices.wait(0, timeout=15)
    last_on = [notice for notice in notices.found if notice[0] == 1][-1]
    assert off[2] - last_on[1] >= 4.95, (off, last_on)
    door.wait_for(r"MP4 File Rename", timeout=15, after=before)
    closed_at = time.monotonic()
    assert door.stop() == 0

    files = recordings(door)
    assert len(files) == 1, files
    named = re.fullmatch(r"(\d\d)(\d\d)(\d\d)_(\d\d)(\d\d)(\d\d)\.mp4", os.path.basename(files[0]))
    assert named, files
    # Motion for about 2 s, then 7 s until the delay timer closed the file: the
    # span the door names the file by (start and end, whole seconds of its
    # clock), within the time the test saw it open. The video track's own
    # length counts its pictures at the sensor's rate, and the simulated camera
    # makes fewer when the machine is busy.
    t = [int(n) for n in named.groups()]
    span = ((t[3] - t[0]) * 3600 + (t[4] - t[1]) * 60 + (t[5] - t[2])) % 86400
    assert 7 <= span <= closed_at - moving_at + 1, (files, closed_at - moving_at)
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,duration",
                           "-of", "json", files[0]], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    streams = {s["codec_type"]: s for s in json.loads(done.stdout)["streams"]}
    assert streams["video"]["codec_name"] == "hevc", streams
    assert float(streams["video"]["duration"]) > 0, streams
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", files[0], "-f", "null", "-"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
    assert decoded.returncode == 0 and decoded.stderr.strip() == "", decoded.stderr


def mirror(c):
    for first, last in (("A", "Z"), ("a", "z"), ("0", "9")):
        if ord(first) <= c <= ord(last):
            return ord(first) + ord(last) - c
    return c


def payload_for(digits):
    """The code text whose decoding (mirror table, shift 15) gives the digits."""
    return "".join(chr(mirror((ord(d) + 15) % 128)) for d in digits)


def qr_scene(path, message, width=640, height=360, module=8):
    """One I420 picture: the QR code of message, black on white, in the middle."""
    lines = subprocess.run(["qrencode", "-t", "ASCII", "-m", "4", "-o", "-", message], stdout=subprocess.PIPE,
                           text=True, check=True).stdout.splitlines()
    modules = [[line[2 * i] == "#" for i in range(len(line) // 2)] for line in lines if line]
    side = len(modules) * module
    left, top = (width - side) // 2, (height - side) // 2
    luma = bytearray([235]) * (width * height)
    for row, cells in enumerate(modules):
        for column, dark in enumerate(cells):
            if not dark:
                continue
            for y in range(top + row * module, top + (row + 1) * module):
                start = y * width + left + column * module
                luma[start:start + module] = bytes([16]) * module
    with open(path, "wb") as out:
        out.write(bytes(luma) + bytes([128]) * (width * height // 2))


def test_a_qr_code_in_front_of_the_camera_reaches_the_monitor_of_its_room(door, monitor):
    code = payload_for("001234")
    assert code == "??@ZYX"
    qr_scene(door.path("/sim/qr.yuv"), code)
    door.write("/sim/camera.ini", "scale=2\nfps=5\nsource=still\n")
    # Four call buttons: the code's room number picks the button.
    door.write_static_config(ring_button="4")
    door.start()
    door.wait_for(r"NetWork Ready, Init ComListenThread", timeout=30)
    door.wait_udp_bound(13554, 13555)
    evidence_0 = monitor.bind(0, 101, mac="AA:BB:CC:DD:EE:00")
    evidence_2 = monitor.bind(2, 1234, mac="AA:BB:CC:DD:EE:02")
    door.wait_for(r"startup complete", timeout=40)
    monitor.drain()

    before = len(door.lines)
    door.write("/sim/camera.ini", "scale=2\nfps=5\nsource=qr.yuv\nyuv_size=640x360\n")
    found = monitor.receive_stamped(116, timeout=20)
    assert found is not None, "no QR code at the monitor"
    body = body_json(found[0])
    assert body["QRCode"] == code, body
    assert body["BindEvidence"] == evidence_2, body
    door.wait_for(r"QR to monitor:\?\?@ZYX", after=before)
    # A code held in view is sent again only after the reader's rest, and
    # never to button 0's monitor (room 101).
    again = monitor.receive_stamped(116, timeout=10)
    assert again is not None
    assert body_json(again[0])["BindEvidence"] == evidence_2 != evidence_0
    assert again[4] - found[4] >= 1.4
    assert door.stop() == 0
