"""What the app writes and reads on the channels of a viewing session, from
the session formats (little-endian throughout):

- channel 0: the 104-byte user record right after connecting, then command
  frames (20-byte header: mark, request word, reply flag, u16 type, u16
  operation, u32 payload length) and their replies;
- channels 1 and 2 from the door: every RTP packet behind a framing header
  (request id, 4 zero bytes, u64 pts ms, u32 extension length 8 or 0, 4
  reserved bytes, the extension of four u16, then the u32 packet length);
- channel 2 to the door: talk-back frames behind a 32-byte header (mark,
  speaker request id, wire codec, sample-rate index, data-bits index,
  channel mode, time stamp, payload length).

Written apart from the door's code; nothing here is shared with it."""
import hashlib
import struct

MARK = 0x12345678
USER_RECORD_LEN = 104
CMD_HEADER_LEN = 20
TALK_HEADER_LEN = 32

# Commands the app sends (type, operation in payload word 1).
LIVE = 6
OP_VIDEO_START, OP_VIDEO_STOP, OP_AUDIO_START, OP_AUDIO_STOP = 0, 3, 4, 5
TALK = 8
OP_TALK_START, OP_TALK_STOP = 0, 1
TALK_FORMAT = 2
STREAM_SELECT = 9

WIRE_MULAW = 133
SAMPLE_RATES = [8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000]


def proof(password, local_key):
    return hashlib.md5((password + "||" + local_key).encode()).hexdigest()


def user_record(password, local_key, user="admin", proof_text=None):
    text = proof(password, local_key) if proof_text is None else proof_text
    rec = bytearray(USER_RECORD_LEN)
    struct.pack_into("<I", rec, 0, MARK)
    name = user.encode()[:31]
    rec[8:8 + len(name)] = name
    p = text.encode()[:63]
    rec[40:40 + len(p)] = p
    return bytes(rec)


def command(request, cmd_type, words=(), op=0):
    payload = b"".join(struct.pack("<I", w) for w in words)
    return struct.pack("<IIIHHI", MARK, request, 0, cmd_type, op, len(payload)) + payload


class CommandReader:
    """Reassembles replies on channel 0: feed bytes, take (header, words)."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= CMD_HEADER_LEN:
            mark, request, reply, cmd_type, op, length = struct.unpack_from("<IIIHHI", self.buf)
            if len(self.buf) < CMD_HEADER_LEN + length:
                break
            payload = self.buf[CMD_HEADER_LEN:CMD_HEADER_LEN + length]
            self.buf = self.buf[CMD_HEADER_LEN + length:]
            words = [struct.unpack_from("<I", payload, i)[0] for i in range(0, len(payload) - 3, 4)]
            out.append({"mark": mark, "request": request, "reply": reply, "type": cmd_type, "op": op,
                        "words": words, "payload": payload})
        return out


class PacketReader:
    """Splits channel 1 or 2 into packets: dicts with request id, pts, the
    extension (None or four numbers) and the RTP packet."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 28:
            request, zero, pts, ext_len = struct.unpack_from("<IIQI", self.buf)
            if ext_len not in (0, 8):
                raise ValueError("framing header with extension length %d" % ext_len)
            header = 24 + ext_len + 4
            if len(self.buf) < header:
                break
            ext = struct.unpack_from("<HHHH", self.buf, 24) if ext_len == 8 else None
            (length,) = struct.unpack_from("<I", self.buf, header - 4)
            if len(self.buf) < header + length:
                break
            out.append({"request": request, "zero": zero, "pts": pts, "ext": ext,
                        "reserved": self.buf[20:24], "rtp": self.buf[header:header + length]})
            self.buf = self.buf[header + length:]
        return out


def talk_frame(request, payload, timestamp=0, codec=WIRE_MULAW, sample_index=0, bits_index=1, channel=0,
               mark=MARK, length=None):
    n = len(payload) if length is None else length
    return struct.pack("<8I", mark, request, codec, sample_index, bits_index, channel, timestamp, n) + payload


# Playback, recordings and downloads.
RECORDS = 3
OP_MONTH, OP_DAY = 0, 1
PLAYBACK = 7
OP_PB_START, OP_PB_PAUSE, OP_PB_RESUME, OP_PB_STOP, OP_PB_AUDIO_ON, OP_PB_AUDIO_OFF = 0, 1, 2, 3, 4, 5
DOWNLOAD = 11
OP_DL_START, OP_DL_STOP, OP_DL_PAUSE, OP_DL_RESUME, OP_DL_CANCEL = 0, 1, 2, 3, 4
# Operations of the replies the door sends by itself.
REPLY_PB_FINISHED = 3
REPLY_DL_FINISHED = 1
DOWNLOAD_HEADER_LEN = 32


def reply_bytes(reply):
    """A reply as it came on the wire, from CommandReader's fields."""
    return struct.pack("<IIIHHI", reply["mark"], reply["request"], reply["reply"], reply["type"], reply["op"],
                       len(reply["payload"])) + reply["payload"]


def expected_reply(request, cmd_type, op, words):
    payload = b"".join(struct.pack("<I", w) for w in words)
    return struct.pack("<IIIHHI", MARK, request, 1, cmd_type, op, len(payload)) + payload


def rtp_payload(rtp):
    """An RTP packet's payload, past its CSRC list and header extension."""
    csrc = rtp[0] & 0x0F
    at = 12 + 4 * csrc
    if rtp[0] & 0x10:  # header extension
        (words,) = struct.unpack_from(">H", rtp, at + 2)
        at += 4 + 4 * words
    return rtp[at:]


def h265_nal_type(rtp):
    """The H.265 NAL unit type an RTP packet carries (49 for a fragment), or None."""
    payload = rtp_payload(rtp)
    return (payload[0] >> 1) & 0x3F if payload else None


def h265_annexb(rtp_packets):
    """H.265 in Annex B from RTP packets in order: single NAL units and
    fragmentation units (type 49) put back together."""
    out = bytearray()
    for rtp in rtp_packets:
        payload = rtp_payload(rtp)
        if len(payload) < 3:
            continue
        kind = (payload[0] >> 1) & 0x3F
        if kind == 49:
            fu = payload[2]
            if fu & 0x80:
                out += b"\0\0\0\1" + bytes([(payload[0] & 0x81) | ((fu & 0x3F) << 1), payload[1]])
            out += payload[3:]
        else:
            out += b"\0\0\0\1" + payload
    return bytes(out)


class DownloadReader:
    """Splits channel 3 into download frames: dicts with the eight header
    words (type, size, four words of the sender's, request id, reserved) and
    the data."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= DOWNLOAD_HEADER_LEN:
            words = struct.unpack_from("<8I", self.buf)
            end = DOWNLOAD_HEADER_LEN + words[1]
            if len(self.buf) < end:
                break
            out.append({"words": words, "data": self.buf[DOWNLOAD_HEADER_LEN:end]})
            self.buf = self.buf[end:]
        return out
