"""The app's commands on a live P2P session, and the door's own recordings
played back and downloaded. The app twin (tests/cloud/app, our P2P library in
the caller role) connects through the UDP relay twin; the door records with
its own recorder, started and stopped through its writer queue as the alarm
path does. The played frames are decoded by ffmpeg and compared picture by
picture with the recordings' own; the downloaded bytes with the file's."""
import calendar
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from app import formats  # noqa: E402
from app.formats import command, expected_reply, reply_bytes  # noqa: E402
from test_p2p_live import Apps, pytestmark  # noqa: E402,F401
from test_record import post, recordings  # noqa: E402

CLOCK = r"Dbg:clock (?:set to local time|kept \(NTP\)), offset (-?\d+)"


class Recording:
    def __init__(self, door, day, name, offset):
        self.path = door.path("/mnt/sdcard/DVR/%s/%s" % (day, name))
        self.year, self.month, self.day = int(day[:4]), int(day[4:6]), int(day[6:])
        # The names hold the door's local time; the app is answered in UTC.
        t = [int(name[i:i + 2]) for i in (0, 2, 4, 7, 9, 11)]
        self.start = calendar.timegm((self.year, self.month, self.day, t[0], t[1], t[2])) - offset
        self.end = calendar.timegm((self.year, self.month, self.day, t[3], t[4], t[5])) - offset


def make_recordings(door, count):
    """count recordings of about 1.5 s each (and their pre-record), made by
    the door once its clock and zone come from the cloud."""
    _, found = door.wait_for(CLOCK, timeout=60)
    offset = int(found.group(1))
    for _ in range(count):
        before = len(door.lines)
        post(door, 0)
        door.wait_for(r"PreRecordTime = (\d+)", timeout=10, after=before)
        time.sleep(1.5)  # the recording itself
        post(door, 1)
        # Closed: the file has its end time in its name.
        door.wait_until(lambda: all(re.fullmatch(r"\d{6}_\d{6}\.mp4", name) for _, name in recordings(door)),
                        timeout=10, what="the recording closed")
    files = recordings(door)
    assert len(files) == count, files
    made = [Recording(door, day, name, offset) for day, name in files]
    return made


class Commands:
    """The app's command channel: frames out, replies taken in order."""

    def __init__(self, app):
        self.app = app
        self.taken = 0

    def send(self, *frames):
        self.app.shim.write(0, b"".join(frames))

    def replies(self, count, timeout=20):
        every = self.app.wait_replies(self.taken + count, timeout)
        got = every[self.taken:self.taken + count]
        self.taken += count
        return [reply_bytes(r) for r in got]


def ack(request, cmd_type):
    return expected_reply(request, cmd_type, 0, [0, 1])


def in_order(door, patterns, after):
    """Waits for each pattern after the one before it."""
    at = after
    for pattern in patterns:
        at, _ = door.wait_for(pattern, timeout=20, after=at)
        at += 1


def pictures(path, *input_options):
    """The md5 of every decoded picture (ffmpeg's framemd5), in order."""
    done = subprocess.run(["ffmpeg", "-v", "error"] + list(input_options) + ["-i", path, "-map", "0:v", "-f",
                          "framemd5", "-"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return [line.split(",")[-1].strip() for line in done.stdout.splitlines() if line and not line.startswith("#")]


def key_frames(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of",
                           "csv=p=0", path], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return sum(1 for line in done.stdout.split() if "K" in line)


def pcm_track(path):
    """The bytes of the recording's "priv" track (16-bit PCM)."""
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:d", "-c", "copy", "-f", "data", "-"],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_command_table_over_a_live_session(door, cloud_twin):
    door.write_static_config()
    apps = Apps(door, cloud_twin)
    try:
        first, second = make_recordings(door, 2)
        y, m, d = first.year, first.month, first.day
        empty_day = d + 1 if d < 28 else d - 1
        app = apps.start(7451, "app-commands")
        cmds = Commands(app)
        # (type, header operation, words, reply payloads, a line of the door's)
        rows = [
            (10, 0, [], [[0x00010001]], None),
            (5, 0, [7], [[7, 6, 2]], None),
            (4, 0, [7], [[7, 2]], None),
            (2, 0, [7], [[7, 1, 133, 0, 1, 0]], None),
            (1, 0, [7, 0, 5, 6], [[7, 7]], None),
            (12, 0, [7], [[0, 0]], r"CTRL CMD ERROR\[12\]"),
            (9, 0, [3, 4], [[3, 3]], r"set clarity:1 OK"),
            (9, 0, [3, 2], [[3, 3]], r"set clarity:0 OK"),
            (3, 0, [0, y, m], [[0, y, m, 1 << d]], r"pb query by month: %d-%d" % (y, m)),
            (3, 1, [0, y, m, empty_day], [[0, y, m, empty_day, 0, 0]], r"pb_ts query by day: idx\[0\]"),
            (3, 2, [0, y, m, d], [], r"recv cmd \[2\] error"),
            (6, 0, [0, 0], [[0, 1]], r"chn\[0\] video start"),
            (6, 0, [0, 3], [[0, 1]], r"chn\[0\] video stop"),
            (6, 0, [0, 4], [[0, 1]], r"chn\[0\] audio start"),
            (6, 0, [0, 5], [[0, 1]], r"chn\[0\] audio stop"),
            (7, 0, [0, 8], [[0, 1]], r"CTRL chn\[0\] op\[8\] cur not support"),
            (8, 0, [0, 0], [[0, 1], [0, 3]], r"enable audio speaker"),
            (11, 0, [5, 2], [[5, 2, 3]], r"download idx:0 status 3"),
            (11, 0, [5, 9], [], r"not support op\[9\]"),
        ]
        for request, (cmd_type, op, words, payloads, line) in enumerate(rows, 0x100):
            mark = len(door.lines)
            cmds.send(command(request, cmd_type, words, op))
            if payloads:
                assert cmds.replies(len(payloads)) == [expected_reply(request, cmd_type, op, p) for p in payloads], \
                    (cmd_type, op, words)
            if line:
                door.wait_for(line, after=mark)
        # The recordings of the day, in time order, with their UTC times.
        cmds.send(command(0x120, 3, [0, y, m, d], formats.OP_DAY))
        assert cmds.replies(1) == [expected_reply(0x120, 3, 1, [0, y, m, d, 2, 0, first.start, first.end, 0,
                                                                second.start, second.end, 0])]

        # A second app asks for the speaker the first one holds: refused.
        other = apps.start(7452, "app-commands-2")
        other_cmds = Commands(other)
        mark = len(door.lines)
        other_cmds.send(command(0x200, 8, [0, 0]))
        assert other_cmds.replies(2) == [ack(0x200, 8), expected_reply(0x200, 8, 0, [0, 2])]
        cmds.send(command(0x121, 8, [0, 1]))
        assert cmds.replies(1) == [ack(0x121, 8)]
        door.wait_for(r"disable audio speaker", after=mark)
        assert not any("enable audio speaker" in line and "disable" not in line for line in door.lines[mark:])

        # A header in three pieces with read time-outs (100 ms) between them.
        frame = command(0x122, 5, [9])
        for piece in (frame[:6], frame[6:13]):
            cmds.send(piece)
            time.sleep(0.3)  # the gap itself: the door's reads run out meanwhile
        cmds.send(frame[13:])
        assert cmds.replies(1) == [expected_reply(0x122, 5, 0, [9, 6, 2])]
        # A wrong mark is served (and copied into the reply); 300 payload bytes
        # are read and dropped without a reply.
        wrong = bytearray(command(0x123, 4, [8]))
        wrong[0:4] = (0x12345679).to_bytes(4, "little")
        cmds.send(bytes(wrong), command(0x124, 5, [1] * 75), command(0x125, 10))
        marked = bytearray(expected_reply(0x123, 4, 0, [8, 2]))
        marked[0:4] = wrong[0:4]
        assert cmds.replies(2) == [bytes(marked), expected_reply(0x125, 10, 0, [0x00010001])]

        # Playback: audio on, start, stop (the door pauses its playback).
        mark = len(door.lines)
        cmds.send(command(0x130, 7, [0, formats.OP_PB_AUDIO_ON]),
                  command(0x131, 7, [0, formats.OP_PB_START, first.start, first.start, first.end]),
                  command(0x132, 7, [0, formats.OP_PB_STOP]))
        assert cmds.replies(3) == [ack(0x130, 7), ack(0x131, 7), ack(0x132, 7)]
        in_order(door, [r"PB idx:0 unmute", r"PB StartTS idx:0 %d \[%d %d\]" % (first.start, first.start, first.end),
                        r"PB Pause idx:0"], mark)
        # Live video during a playback pauses it (11, then 13 for its audio) before the live start (0).
        mark = len(door.lines)
        cmds.send(command(0x133, 7, [0, formats.OP_PB_AUDIO_ON]),
                  command(0x134, 7, [0, formats.OP_PB_START, first.start, first.start, first.end]),
                  command(0x135, 6, [0, 0]))
        assert cmds.replies(3) == [ack(0x133, 7), ack(0x134, 7), ack(0x135, 6)]
        in_order(door, [r"PB StartTS idx:0", r"PB Pause idx:0", r"PB idx:0 mute", r"chn\[0\] video start"], mark)

        # A resume takes the view back from live video, and the day plays to its end.
        mark = len(door.lines)
        cmds.send(command(0x136, 7, [0, formats.OP_PB_RESUME]))
        assert cmds.replies(2, timeout=60) == [ack(0x136, 7),
                                               expected_reply(0x134, 7, formats.REPLY_PB_FINISHED, [0, 3])]
        in_order(door, [r"chn\[0\] video stop", r"PB Resume idx:0", r"playback of the day finished"], mark)

        # 70000 payload bytes cannot be a command: the session ends, and its
        # stopped (paused) playback is stopped on the device (15).
        cmds.send(command(0x137, 7, [0, formats.OP_PB_START, first.start, first.start, first.end]),
                  command(0x138, 7, [0, formats.OP_PB_STOP]))
        assert cmds.replies(2) == [ack(0x137, 7), ack(0x138, 7)]
        mark = len(door.lines)
        cmds.send(command(0x139, 5, [7] * 17500))
        in_order(door, [r"above 64 KiB, session ends", r"PB Stop idx:0"], mark)
        other_cmds.send(command(0x201, 10))
        assert other_cmds.replies(1) == [expected_reply(0x201, 10, 0, [0x00010001])], "the other app lost its session"
    finally:
        for app in apps:
            app.close()


def test_the_app_plays_and_downloads_the_doors_recordings(door, cloud_twin, tmp_path):
    door.write_static_config()
    apps = Apps(door, cloud_twin)
    try:
        first, second = make_recordings(door, 2)
        y, m, d = first.year, first.month, first.day
        app = apps.start(7461, "app-playback")
        cmds = Commands(app)
        cmds.send(command(0x300, 3, [0, y, m], formats.OP_MONTH))
        assert cmds.replies(1) == [expected_reply(0x300, 3, 0, [0, y, m, 1 << d])]
        cmds.send(command(0x301, 3, [0, y, m, d], formats.OP_DAY))
        assert cmds.replies(1) == [expected_reply(0x301, 3, 1, [0, y, m, d, 2, 0, first.start, first.end, 0,
                                                                second.start, second.end, 0])]

        # Audio on, start at the first recording, pause at once; then resume.
        mark = len(door.lines)
        cmds.send(command(0x302, 7, [0, formats.OP_PB_AUDIO_ON]),
                  command(0x303, 7, [0, formats.OP_PB_START, first.start, first.start, first.end]),
                  command(0x304, 7, [0, formats.OP_PB_PAUSE]))
        assert cmds.replies(3) == [ack(0x302, 7), ack(0x303, 7), ack(0x304, 7)]
        in_order(door, [r"PB idx:0 unmute", r"PB StartTS idx:0", r"PB Pause idx:0"], mark)
        cmds.send(command(0x305, 7, [0, formats.OP_PB_RESUME]))
        # The resume is answered before the day's end: the pause held the playback.
        assert cmds.replies(2, timeout=60) == [ack(0x305, 7),
                                               expected_reply(0x303, 7, formats.REPLY_PB_FINISHED, [0, 3])]
        in_order(door, [r"PB Resume idx:0", r"playback of the day finished"], mark)

        # Channels 1 and 2 may still be on their way when the end arrives on
        # channel 0: taken until every picture (a frame's packets share its
        # pts, the marker ends it) and every PCM byte of both recordings is in.
        expected_pictures = pictures(first.path) + pictures(second.path)
        expected_pcm = pcm_track(first.path) + pcm_track(second.path)
        video_reader, audio_reader, video, audio = formats.PacketReader(), formats.PacketReader(), [], []

        # A picture starts where the pts changes, or with a VPS (an I-frame's
        # first unit): the last picture of one recording and the first of the
        # next may share a pts, as each recording's times count from the whole
        # second its file is named by.
        def frames():
            return [p for i, p in enumerate(video)
                    if i == 0 or p["pts"] != video[i - 1]["pts"] or formats.h265_nal_type(p["rtp"]) == 32]

        def played_all():
            video.extend(video_reader.feed(app.shim.take(1)))
            audio.extend(audio_reader.feed(app.shim.take(2)))
            return (len(frames()) >= len(expected_pictures) and video[-1]["rtp"][1] & 0x80 and
                    sum(len(p["rtp"]) - 12 for p in audio) >= len(expected_pcm))
        app.shim.wait(played_all, 30, lambda: "the played frames (%d of %d pictures, %d of %d PCM bytes, ended %s)" % (
            len(frames()), len(expected_pictures), sum(len(p["rtp"]) - 12 for p in audio), len(expected_pcm),
            app.shim.ended))
        # The start's request word, then the resume's.
        assert {p["request"] for p in video} <= {0x303, 0x305} and video[-1]["request"] == 0x305
        assert video[0]["pts"] == first.start * 1000
        # The sync samples went as I-frames (the extension on their packets).
        assert sum(1 for p in frames() if p["ext"] is not None) == key_frames(first.path) + key_frames(second.path)
        received = str(tmp_path / "played.hevc")
        with open(received, "wb") as out:
            out.write(formats.h265_annexb([p["rtp"] for p in video]))
        assert pictures(received, "-f", "hevc") == expected_pictures
        # Every PCM sample of both recordings, under the audio request id.
        assert {p["request"] for p in audio} == {0x302}
        assert {p["ext"] for p in audio} == {(2, 129, 0, 1)}
        assert b"".join(p["rtp"][12:] for p in audio) == expected_pcm

        # The second recording's file, downloaded.
        cmds.send(command(0x310, 11, [0, formats.OP_DL_START, second.start, second.end]))
        # The main stream's description (H.265, 25 fps, 1280x720, PCM 8 kHz 16 bits) and "done".
        assert cmds.replies(1) == [expected_reply(0x310, 11, 0, [0, 20, 25, 1280, 720, 129, 0, 0, 1, 0, 3])]
        assert cmds.replies(1, timeout=60) == [expected_reply(0x310, 11, formats.REPLY_DL_FINISHED, [0, 1, 3])]
        with open(second.path, "rb") as src:
            expected = src.read()
        # Channel 3 may still be on its way when the end arrives on channel 0.
        reader, frames = formats.DownloadReader(), []

        def downloaded():
            frames.extend(reader.feed(app.shim.take(3)))
            return sum(len(f["data"]) for f in frames) >= len(expected)
        app.shim.wait(downloaded, 30, "the downloaded file")
        assert {f["words"][6] for f in frames} == {0x310}
        offsets = [f["words"][2] | f["words"][3] << 32 for f in frames]
        assert offsets == sorted(offsets) and offsets[0] == 0
        assert {f["words"][4] for f in frames} == {len(expected)}
        assert b"".join(f["data"] for f in frames) == expected
    finally:
        for app in apps:
            app.close()
