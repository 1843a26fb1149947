"""A video message through the real notification upload: cloud_store_probe
feeds the ring buffer with H.264 access units made by ffmpeg and audio
frames, leaves a message, and the module uploads the picture and the message
to the storage twin and reports the notification on data point 185. The test
takes the message's key from that notification only, fetches the object the
twin stored, decrypts it and has ffprobe decode the joined video."""
import json
import os
import re
import struct
import subprocess

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from test_storage import PROVIDERS, assert_no_secrets, make_picture, puts, run_probe
from test_storage import store  # noqa: F401  (the activated twin with the storage piece)

PROBE = os.environ.get("CLOUD_STORE_PROBE", "")
pytestmark = pytest.mark.skipif(not PROBE, reason="CLOUD_STORE_PROBE not set (cloud build)")

HEAD_LEN = 56
RECORD_HEAD_LEN = 24
FRAME_P, FRAME_I, FRAME_AUDIO = 0, 1, 3


def access_units(stream):
    """Splits an Annex B stream made with access unit delimiters: [(key, bytes)]."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", stream)]
    nals = []
    for i, start in enumerate(starts):
        begin = start - 1 if start > 0 and stream[start - 1] == 0 else start
        end = starts[i + 1] if i + 1 < len(starts) else len(stream)
        if i + 1 < len(starts) and stream[end - 1] == 0:
            end -= 1
        nals.append((stream[start + 3] & 0x1F, stream[begin:end]))
    units = []
    for kind, nal in nals:
        if kind == 9 or not units:
            units.append([False, b""])
        units[-1][0] = units[-1][0] or kind == 5
        units[-1][1] += nal
    return [(key, data) for key, data in units]


def decrypt(data, key, iv):
    plain = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = plain.update(data) + plain.finalize()
    unpad = padding.PKCS7(128).unpadder()
    return unpad.update(padded) + unpad.finalize()


def records(media, key):
    """The message's records after its header, key frames and audio decrypted."""
    iv = media[40:56]
    out, pos = [], HEAD_LEN
    while pos < len(media):
        kind, length, _, pts = struct.unpack_from("<IIQQ", media, pos)
        data = media[pos + RECORD_HEAD_LEN:pos + RECORD_HEAD_LEN + length]
        assert len(data) == length, (pos, length)
        out.append((kind, pts, data if kind == FRAME_P else decrypt(data, key, iv)))
        pos += RECORD_HEAD_LEN + length
    return out


def test_a_video_message_decodes_from_the_object_its_notification_names(door, store):
    cfg = dict(PROVIDERS["s3"], msgType=1)
    store.command({"cmd": "storage", "config": cfg})
    video = os.path.join(door.root, "clip.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-t", "3",
                    "-c:v", "libx264", "-g", "25", "-bf", "0", "-b:v", "800k", "-maxrate", "1200k", "-bufsize", "800k",
                    "-x264-params", "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1:aud=1",
                    "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-y", video], check=True, timeout=120)
    with open(video, "rb") as src:
        units = access_units(src.read())
    assert len(units) == 75 and units[0][0] and sum(key for key, _ in units) == 3
    frames = os.path.join(door.root, "frames.bin")
    with open(frames, "wb") as out:
        for key, data in units:
            out.write(struct.pack("<BI", 1 if key else 0, len(data)) + data)
    picture = os.path.join(door.root, "snap.jpeg")
    make_picture(picture, "320x180")
    message_file = os.path.join(door.root, "message.json")

    output, results = run_probe(door, [{"op": "video_msg", "frames": frames, "snapshot": picture,
                                        "message": message_file, "duration": 2}])
    assert results == [["video_msg", "0", "185"]], output
    with open(message_file) as src:
        message = json.load(src)
    assert message["cmd"] == "ipc_leave_msg" and message["with"] == "resources" and message["type"] == "video"
    assert len(message["files"]) == 2, message
    (picture_path, _), (media_path, key) = message["files"]
    assert len(key) == 16

    events = {e["path"]: e for e in puts(store, 2)}
    assert all(e["verified"] for e in events.values()), events
    assert set(events) == {picture_path, media_path}, (events, message)
    with open(events[media_path]["file"], "rb") as src:
        media = src.read()
    version, codec, fps, width, height, count = struct.unpack_from("<6I", media)
    assert (version, codec, fps, width, height) == (1, 2, 25, 1280, 720)

    recs = records(media, key.encode())
    video_recs = [r for r in recs if r[0] != FRAME_AUDIO]
    audio_recs = [r for r in recs if r[0] == FRAME_AUDIO]
    assert count == len(video_recs) and count >= 25, (count, len(video_recs))
    assert video_recs[0][0] == FRAME_I and audio_recs
    # Every frame comes back as the unit fed under its number, key frames as key frames.
    for kind, pts, data in video_recs:
        assert (kind == FRAME_I, data) == units[pts % len(units)], pts
    for _, pts, data in audio_recs:
        assert data == bytes((pts + k) & 0xFF for k in range(320)), pts

    joined = os.path.join(door.root, "joined.h264")
    with open(joined, "wb") as out:
        out.write(b"".join(data for _, _, data in video_recs))
    probed = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,width,height,nb_read_frames", "-of", "json", joined],
                            stdout=subprocess.PIPE, text=True, check=True, timeout=120)
    stream = json.loads(probed.stdout)["streams"][0]
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("h264", 1280, 720)
    assert int(stream["nb_read_frames"]) == count

    assert key not in output
    assert_no_secrets(output, cfg)
