"""The storage twin's reader of cloud-storage objects, checked on objects made
here from the object formats with ffmpeg and openssl (no door involved):
slices split into their records, I-frames and audio decrypted, P-frames
taken as they are, the video joined and decoded by ffprobe; snapshots
decrypted behind their 64-byte header. Cut or foreign objects are refused."""
import math
import os
import struct
import subprocess

import pytest

import slicereader
from slicereader import AUDIO, DEFAULT_IV, I_FRAME, P_FRAME

KEY = "SliceTestKey16ch"
GROUP = 1765000000


def h264_frames(tmp_path, seconds=3, fps=10):
    """(is key frame, access unit) of a small H.264 clip, an I-frame every second."""
    path = os.path.join(str(tmp_path), "clip.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=%d" % fps, "-t",
                    str(seconds), "-c:v", "libx264", "-g", str(fps), "-bf", "0", "-bsf:v", "h264_metadata=aud=insert",
                    "-f", "h264", "-y", path], check=True)
    with open(path, "rb") as src:
        data = src.read()
    aud = b"\0\0\0\1\x09"
    starts = [i for i in range(len(data)) if data.startswith(aud, i)]
    units = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
    return [(b"\0\0\0\1\x65" in unit or b"\0\0\1\x65" in unit, unit) for unit in units]


def tone(samples):
    return b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 1000 * n / 8000))) for n in range(samples))


def record(kind, stamp_ms, pts, data, key=KEY, iv=DEFAULT_IV):
    body = data if kind == P_FRAME else slicereader.encrypt(data, key, iv)
    return struct.pack("<IIQQ", kind, len(body), stamp_ms, pts) + body


def make_group(tmp_path, slice_seconds=2):
    """Slices of GROUP as the format describes them, with the plain video and audio."""
    frames = h264_frames(tmp_path)
    pcm = tone(8000 * 3)
    slices, current, start = {}, b"", 0
    plain_audio = b""
    for n, (key_frame, unit) in enumerate(frames):
        stamp = GROUP * 1000 + n * 100
        if key_frame and n and (stamp // 1000 - GROUP) - start >= slice_seconds:
            slices["%d_%04d.media" % (GROUP, start)] = current
            current, start = b"", stamp // 1000 - GROUP
        current += record(I_FRAME if key_frame else P_FRAME, stamp, n * 9000, unit)
        chunk = pcm[n * 1600:(n + 1) * 1600]
        current += record(AUDIO, stamp, n * 800, chunk)
        plain_audio += chunk
    slices["%d_%04d.media" % (GROUP, start)] = current
    return frames, plain_audio, slices


def test_a_group_of_slices_reads_back_to_the_clip(tmp_path):
    frames, plain_audio, slices = make_group(tmp_path)
    assert sorted(slices) == ["%d_0000.media" % GROUP, "%d_0002.media" % GROUP]
    # Given out of order, read in slice order.
    media = slicereader.Media(sorted(slices.items(), reverse=True), KEY)
    assert bytes(media.video) == b"".join(unit for _, unit in frames)
    assert bytes(media.audio) == plain_audio
    assert [r.type for r in media.video_records()] == [I_FRAME if k else P_FRAME for k, _ in frames]
    assert media.span_ms() == (len(frames) - 1) * 100
    # P-frames are stored as they are, I-frames padded to whole blocks.
    for record in media.records:
        assert record.length == len(record.data)
        if record.type != P_FRAME:
            assert record.length % 16 == 0
    probe = media.probe(2)
    assert (probe["width"], probe["height"], probe["frames"]) == (160, 120, len(frames))


CUT = [
    ("half a header", lambda blob: blob[:10]),
    ("a record past the end", lambda blob: blob[:-1]),
    ("an unknown record type", lambda blob: struct.pack("<I", 7) + blob[4:]),
]


@pytest.mark.parametrize("name,spoil", CUT, ids=[c[0] for c in CUT])
def test_a_spoilt_slice_is_refused(tmp_path, name, spoil):
    _, _, slices = make_group(tmp_path)
    first = "%d_0000.media" % GROUP
    with pytest.raises(ValueError):
        slicereader.Media([(first, spoil(slices[first]))], KEY)


def test_another_key_or_vector_does_not_read(tmp_path):
    _, _, slices = make_group(tmp_path)
    with pytest.raises(ValueError):
        slicereader.Media(slices.items(), "AnotherKey16chrs")
    with pytest.raises(ValueError):
        slicereader.Media(slices.items(), KEY, b"0123456789abcdef")


def picture_object(picture, key, iv=b"0f1e2d3c4b5a6978"):
    body = slicereader.encrypt(picture, key, iv)
    return struct.pack("<I16sI", 1, iv, len(picture)) + bytes(40) + body


def test_a_snapshot_object_decrypts_behind_its_header():
    picture = b"\xff\xd8" + bytes(range(256)) * 3 + b"\xff\xd9"
    stored = picture_object(picture, KEY)
    assert slicereader.decrypt_picture(stored, KEY) == picture
    for spoilt in (struct.pack("<I", 2) + stored[4:], stored[:24] + b"\1" + stored[25:], stored[:40],
                   stored[:20] + struct.pack("<I", len(picture) + 1) + stored[24:]):
        with pytest.raises(ValueError):
            slicereader.decrypt_picture(spoilt, KEY)


def test_slice_names_order_by_group_and_offset():
    assert slicereader.slice_order("/media/dev/1765000000_0010.media") == (1765000000, 10)
    assert slicereader.slice_order("1765000000.jpg") is None
    assert slicereader.slice_order("1765000000_10.media") is None
