"""Reads what cloud event storage puts into object storage, from the object
formats alone (never from the device code):

- a slice object "<group>_<offset>.media" is a plain run of frame records,
  each a 24-byte little-endian header (frame type u32: 0 P-frame, 1 I-frame,
  3 audio; data length u32; time stamp u64 in ms; pts u64) and the data.
  I-frames and audio are AES-128-CBC under the media key and the fixed
  vector (PKCS#7 padded, the header's length is the padded length); P-frames
  are in clear;
- a snapshot "<time>.jpg" is an encrypted picture: a 64-byte header (format
  u32 = 1, 16 vector characters, plain length u32, 40 zero bytes) and the
  picture under the media key and that vector.

Decryption is openssl's (`openssl enc -d -aes-128-cbc`); the joined video is
handed to ffprobe."""
import json
import os
import re
import struct
import subprocess
import tempfile

# The door's fixed vector for slice records when its orvi_cloud.conf sets none.
DEFAULT_IV = b"OrviCloudStoreIV"

HEADER = struct.Struct("<IIQQ")
P_FRAME, I_FRAME, AUDIO = 0, 1, 3
SLICE_NAME = re.compile(r"^(\d+)_(\d{4})\.media$")
PICTURE_HEADER = 64


class Record:
    __slots__ = ("type", "length", "stamp_ms", "pts", "data")

    def __init__(self, kind, length, stamp_ms, pts, data):
        self.type, self.length, self.stamp_ms, self.pts, self.data = kind, length, stamp_ms, pts, data

    def __repr__(self):
        return "Record(type=%d, length=%d, stamp_ms=%d, pts=%d)" % (self.type, self.length, self.stamp_ms, self.pts)


def split_records(blob):
    """The records of one slice object; ValueError on a cut or unknown record."""
    records, at = [], 0
    while at < len(blob):
        if len(blob) - at < HEADER.size:
            raise ValueError("record header cut at %d of %d" % (at, len(blob)))
        kind, length, stamp, pts = HEADER.unpack_from(blob, at)
        at += HEADER.size
        if kind not in (P_FRAME, I_FRAME, AUDIO):
            raise ValueError("record type %d at %d" % (kind, at - HEADER.size))
        if length > len(blob) - at:
            raise ValueError("record of %d bytes past the end at %d" % (length, at))
        records.append(Record(kind, length, stamp, pts, blob[at:at + length]))
        at += length
    return records


def _openssl(args, data):
    done = subprocess.run(["openssl", "enc"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=False)
    if done.returncode != 0:
        raise ValueError("openssl enc %s: %s" % (args[0], done.stderr.decode(errors="replace").strip()))
    return done.stdout


def _key_hex(value):
    raw = value.encode() if isinstance(value, str) else bytes(value)
    if len(raw) != 16:
        raise ValueError("AES-128 wants 16 key or vector bytes, got %d" % len(raw))
    return raw.hex()


def encrypt(data, key, iv):
    """AES-128-CBC with PKCS#7 padding (openssl), as the door stores frames."""
    return _openssl(["-e", "-aes-128-cbc", "-K", _key_hex(key), "-iv", _key_hex(iv)], data)


def decrypt(data, key, iv):
    return _openssl(["-d", "-aes-128-cbc", "-K", _key_hex(key), "-iv", _key_hex(iv)], data)


def decrypt_picture(stored, key):
    """The plain picture of an encrypted snapshot object."""
    if len(stored) < PICTURE_HEADER:
        raise ValueError("picture shorter than its header")
    form, iv, length = struct.unpack_from("<I16sI", stored, 0)
    if form != 1:
        raise ValueError("picture format %d" % form)
    if not re.fullmatch(rb"[0-9a-f]{16}", iv):
        raise ValueError("picture vector %r" % iv)
    if stored[24:PICTURE_HEADER] != bytes(40):
        raise ValueError("picture header padding not zero")
    plain = decrypt(stored[PICTURE_HEADER:], key, iv)
    if len(plain) != length:
        raise ValueError("picture of %d bytes, header says %d" % (len(plain), length))
    return plain


def slice_order(name):
    """(group, offset) of a slice object's file name, or None for another name."""
    match = SLICE_NAME.match(os.path.basename(name))
    return (int(match.group(1)), int(match.group(2))) if match else None


class Media:
    """The frames of one group's slices, decrypted: video as Annex B, audio
    joined, and every record in order."""

    def __init__(self, slices, key, iv=DEFAULT_IV):
        """slices: [(name, bytes)] of one group, in any order."""
        self.records = []
        self.video = bytearray()
        self.audio = bytearray()
        self.slices = []
        for name, blob in sorted(slices, key=lambda item: slice_order(item[0])):
            records = split_records(blob)
            self.slices.append((name, records))
            for record in records:
                plain = record.data if record.type == P_FRAME else decrypt(record.data, key, iv)
                if record.type == AUDIO:
                    self.audio += plain
                else:
                    if not plain.startswith((b"\0\0\0\1", b"\0\0\1")):
                        raise ValueError("video record without a start code: %r" % record)
                    self.video += plain
                self.records.append(record)

    def video_records(self):
        return [r for r in self.records if r.type != AUDIO]

    def span_ms(self):
        """From the first to the last video frame's time stamp."""
        video = self.video_records()
        return video[-1].stamp_ms - video[0].stamp_ms if video else 0

    def probe(self, codec=2):
        """ffprobe of the joined video (codec 2 H.264, 4 H.265): its width,
        height and decoded frame count."""
        suffix = {2: "h264", 4: "hevc"}[codec]
        with tempfile.NamedTemporaryFile(suffix="." + suffix) as out:
            out.write(bytes(self.video))
            out.flush()
            done = subprocess.run(["ffprobe", "-v", "error", "-f", suffix, "-count_frames", "-select_streams", "v:0",
                                   "-show_entries", "stream=width,height,nb_read_frames", "-of", "json", out.name],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
        if done.returncode != 0:
            raise ValueError("ffprobe: " + done.stderr.strip())
        stream = json.loads(done.stdout)["streams"][0]
        return {"width": int(stream["width"]), "height": int(stream["height"]),
                "frames": int(stream["nb_read_frames"]), "errors": done.stderr.strip()}
