"""Cloud event storage on a running door (cloud build) with the API, MQTT and
storage twins: an "event" order, then an IoT event from the app (MQTT 307
"pic_v" of 10 s). The door stores its snapshot encrypted as "<start>.jpg",
uploads the group's slices "<group>_<offset>.media", which the storage twin's
reader (slicereader.py) splits, decrypts with openssl under the media key the
twin handed out and the vector of the door's orvi_cloud.conf, and ffprobe
decodes at 1280x720 from before the event to its end; the group's start, end
and event notices parse as JSON with their members. The same 307 sends the
image notification: its raw data point 185 names a stored object. No key,
token or signature reaches the door's log."""
import base64
import hashlib
import json
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import slicereader  # noqa: E402
from harness import Door  # noqa: E402
from test_activation import send_token  # noqa: E402
from test_command_link import messages  # noqa: E402
from test_data_points import DOOR_SCHEMA  # noqa: E402
from test_storage import PROVIDERS, assert_no_secrets, make_picture  # noqa: E402

MEDIA_KEY = "CloudMediaKey16c"
# A vector of our own in the door's orvi_cloud.conf (the default is slicereader.DEFAULT_IV).
STORE_IV = b"TwinSliceVector1"
SLICE_SECONDS = 3
START = "orvi.device.ipc.media.storage.notify.upload.start"
STOP = "orvi.device.ipc.media.storage.notify.upload.stop"
EVENT = "orvi.device.ipc.media.storage.report.event"
SCHEMA = DOOR_SCHEMA + [{"id": 185, "type": "raw", "mode": "rw"}]
KEY_FRAME_SECONDS = 6   # the simulated camera's key-frame spacing, with a margin
PAYLOAD_MEMBERS = {"v", "vType", "vFps", "vWide", "vHigh", "aType", "aSampling", "aBitwide", "aChannels"}


@pytest.fixture
def door():
    """The door with the full-size picture: its main stream is 1280x720."""
    made = Door(camera="scale=1\nfps=10\n")
    yield made
    made.close()


def storage_config(mode):
    return dict(PROVIDERS["s3"], mode=mode, msgType=1)


def start_door(door, cloud_twin, mode, iv=None, slice_seconds=SLICE_SECONDS, answers=()):
    """Twin with storage in the given order mode and the media key (and the
    scripted answers, twin commands, given); the door activated, online and
    its cloud storage started. Returns (devId, issued)."""
    cloud_twin.write_device_bin()
    if iv is not None:
        door.write("/DeviceInfo/orvi/orvi_cloud.conf", "[Keys]\ncloud_storage_iv=%s\n" % iv.decode())
    make_picture(door.path("/dev/demo_snapshot.jpg"), "320x240")
    cloud_twin.start("api,store,mqtt")
    cloud_twin.command({"cmd": "schema", "schema": SCHEMA})
    cloud_twin.command({"cmd": "storage", "config": storage_config(mode)})
    cloud_twin.command({"cmd": "result", "api": "orvi.device.restriction.config.get",
                        "result": {"storage": {"mtu": slice_seconds}}})
    cloud_twin.command({"cmd": "result", "api": "orvi.device.ipc.storage.secret.get",
                        "result": {"encryptKey": MEDIA_KEY}})
    cloud_twin.command({"cmd": "media_key", "key": MEDIA_KEY})
    for answer in answers:
        cloud_twin.command(answer)
    door.start()
    door.wait_for(r"Dbg:init ring buffer success\. channel:9")
    send_token(door, cloud_twin)
    issued = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]
    door.wait_for(r"Dbg:mqtt is online", timeout=60)
    _, started = door.wait_for(r"Dbg:cloud storage inited|Err:orvi_ipc_cloud_storage_init fails.*", timeout=120)
    assert started.group(0).startswith("Dbg:"), started.group(0)
    return issued["devId"], issued


def bodies(cloud_twin, api):
    return [json.loads(r["body"]) for r in cloud_twin.requests(api)]


def wait_requests(cloud_twin, api, count=1, timeout=60, predicate=None):
    cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == api and
                          (predicate is None or predicate(json.loads(e["body"]))),
                          count=count, timeout=timeout, what="%d x %s" % (count, api))
    return [b for b in bodies(cloud_twin, api) if predicate is None or predicate(b)]


def stored(cloud_twin):
    """{path: (bytes, PUT event)} of every verified PUT, the last write of each path."""
    objects = {}
    for event in cloud_twin.events:
        if event.get("event") == "put":
            assert event["verified"], event
            with open(event["file"], "rb") as src:
                objects[event["path"]] = (src.read(), event)
    return objects


def group_slices(cloud_twin, group):
    return [(path, blob) for path, (blob, _) in stored(cloud_twin).items()
            if (slicereader.slice_order(path) or (None,))[0] == group]


def check_start_notice(body, slice_seconds=SLICE_SECONDS):
    assert set(body) - {"t"} == {"startTime", "payloadInfo", "mtu", "enKeyMd5"}, body
    payload = json.loads(body["payloadInfo"])
    assert set(payload) == PAYLOAD_MEMBERS, payload
    assert body["mtu"] == slice_seconds
    return payload


def door_log_has_no_secrets(door, issued):
    text = "\n".join(door.lines)
    assert_no_secrets(text, PROVIDERS["s3"])
    for secret in (MEDIA_KEY, issued["secretKey"], issued["localKey"]):
        assert secret not in text, secret


def test_an_app_event_stores_its_snapshot_and_video_and_notifies_the_picture(door, cloud_twin):
    dev_id, issued = start_door(door, cloud_twin, "event", iv=STORE_IV)
    with open(door.path("/dev/demo_snapshot.jpg"), "rb") as src:
        snapshot = src.read()
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 300,
                        "data": {"action": "store", "storeMode": "event"}})
    source = {"source": "twin-app", "id": "ev-7"}
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 307,
                        "data": {"action": "pic_v", "duration": 10, "ext": source}})

    # The group: started (the key sent once the door announced another MD5), ended after the event.
    wait_requests(cloud_twin, START, timeout=90)
    stop = wait_requests(cloud_twin, STOP, timeout=120)[0]
    starts = bodies(cloud_twin, START)
    payload = check_start_notice(starts[-1])
    assert (payload["vWide"], payload["vHigh"]) == (1280, 720), payload
    assert starts[-1]["enKeyMd5"] == hashlib.md5(MEDIA_KEY.encode()).hexdigest()
    assert all(s["startTime"] == starts[0]["startTime"] for s in starts)
    group = starts[0]["startTime"]
    assert set(stop) - {"t"} == {"startTime", "endTime"} and stop["startTime"] == group, stop
    event = wait_requests(cloud_twin, EVENT, timeout=60)[0]
    assert set(event) - {"t"} == {"v", "startTime", "endTime", "eventType", "sourceId"}, event
    assert (event["v"], event["eventType"], event["sourceId"]) == (2, 2, source)
    assert event["endTime"] - event["startTime"] == 10
    # The group begins on the key frame the upload anchors on: pre-record
    # seconds before the event when the ring buffer still holds one, else the
    # next key frame (KEY_FRAME_SECONDS at most).
    assert event["startTime"] - group >= -KEY_FRAME_SECONDS, (group, event)
    assert event["startTime"] <= stop["endTime"]

    # The snapshot "<event start>.jpg", encrypted with the media key.
    objects = stored(cloud_twin)
    pictures = [(path, blob, put) for path, (blob, put) in objects.items()
                if re.search(r"/%d\.jpg$" % event["startTime"], path)]
    assert len(pictures) == 1, sorted(objects)
    assert pictures[0][2]["content_type"] == "media/jpeg"
    assert slicereader.decrypt_picture(pictures[0][1], MEDIA_KEY) == snapshot

    # The slices from "<group>_0000.media" on: records decrypted under the
    # conf file's vector, the video decoded at 1280x720 from the group's start
    # to the event's end.
    slices = group_slices(cloud_twin, group)
    offsets = sorted(slicereader.slice_order(path)[1] for path, _ in slices)
    assert offsets[0] == 0 and len(offsets) >= 2, offsets
    assert all(put["content_type"] == "media/av" for path, (_, put) in objects.items()
               if slicereader.slice_order(path))
    media = slicereader.Media(slices, MEDIA_KEY, STORE_IV)
    video = media.video_records()
    assert video[0].type == slicereader.I_FRAME
    assert video[0].stamp_ms // 1000 == group
    assert video[-1].stamp_ms // 1000 >= event["endTime"] - 1
    assert media.audio, "no audio records"
    probe = media.probe(int(payload["vType"]))
    assert (probe["width"], probe["height"]) == (1280, 720), probe
    assert probe["frames"] == len(video), probe

    # The image notification: raw data point 185 naming a stored picture.
    def notification(e):
        message = e.get("message", {})
        return e.get("event") == "mqtt" and message.get("protocol") == 4 and "185" in message["data"].get("dps", {})
    cloud_twin.wait_event(notification, timeout=60, what="data point 185")
    raw = [m["data"]["dps"]["185"] for m in messages(cloud_twin, 4) if "185" in m["data"].get("dps", {})]
    note = json.loads(base64.b64decode(raw[0]))
    assert note["v"] == "3.0" and note["bucket"] == PROVIDERS["s3"]["bucket"], note
    assert note["ext"] == source, note
    named = note["files"][0][0]
    objects = stored(cloud_twin)
    assert named in objects, (named, sorted(objects))
    assert objects[named][1]["content_type"].endswith("jpeg")

    door_log_has_no_secrets(door, issued)
