"""MP4 recording in the running program, started and stopped through the
writer queue (id 1250, message type 1250) as the alarm path and the web
process post to it; files checked with ffprobe, ffmpeg and faad, their
pictures against those the program took from the recorded stream's encoder
(the simulated encoder's tap)."""
import ctypes
import json
import os
import re
import signal
import struct
import subprocess
import time

from harness import LIGHT_CAMERA

WRITER_QUEUE = 1250
LIGHT = "sensor_fps=10\n"  # the sensor reports the camera's 10 pictures a second
# The recorder gives every H.265 picture the time of one picture at the
# sensor's rate, whatever the camera really delivered.
PICTURE_TIME = 0.1
# The tap of encoder channel 1, the 1280 x 720 stream that is recorded.
TAP = "/sim/venc1.h265"

libc = ctypes.CDLL(None, use_errno=True)


def post(door, kind):
    """A writer message of type 1250: kind 0 start, 1 stop (100 bytes of text)."""
    queue = libc.msgget(door.queue_key(WRITER_QUEUE), 0)
    assert queue >= 0, os.strerror(ctypes.get_errno())
    message = ctypes.create_string_buffer(struct.pack("l", WRITER_QUEUE) + struct.pack("<I", kind) + bytes(96))
    assert libc.msgsnd(queue, message, 100, 0) == 0, os.strerror(ctypes.get_errno())


def recordings(door):
    found = []
    base = door.path("/mnt/sdcard/DVR")
    for day in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        found += [(day, name) for name in sorted(os.listdir(os.path.join(base, day)))]
    return found


def probe(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                           "stream=codec_type,codec_name,codec_tag_string,sample_rate,channels,duration",
                           "-of", "json", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return {stream["codec_type"]: stream for stream in json.loads(done.stdout)["streams"]}


def slices(annex_b):
    """The picture slices (VCL units, each with its header) of an H.265
    stream written with 4-byte start codes."""
    units = annex_b.split(b"\0\0\0\1")[1:]
    return [unit for unit in units if unit and (unit[0] >> 1) & 0x3F < 32]


def taken_pictures(door):
    """The pictures the program took from the recorded stream's encoder so far, in order."""
    try:
        with open(door.path(TAP), "rb") as src:
            return slices(src.read())
    except FileNotFoundError:
        return []


def recorded_pictures(path):
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-bsf:v",
                           "hevc_mp4toannexb", "-f", "hevc", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return slices(done.stdout)


def start_door(door):
    """Starts the program (again) with the recorded stream's tap on, and waits
    for this start's end. A crowded host's camera delivers fewer than its 10
    pictures a second, so a recording's length is checked against the
    pictures the program took, not against the clock."""
    door.write("/sim/light.ini", LIGHT)
    door.write("/sim/camera.ini", LIGHT_CAMERA + "tap=1\n")
    door.remove(TAP)  # this start's pictures only
    started = len(door.lines)
    door.start()
    door.wait_for(r"startup complete", timeout=40, after=started)


class Take:
    """A recording as the test ran it: its pre-record time in seconds (from
    the program's line), and how many pictures the program had taken from the
    recorded stream when the start was posted and when the recording's time
    was up (the caller stops it next)."""

    def __init__(self, pre, taken_at_start, taken_at_stop):
        self.pre = pre
        self.taken_at_start = taken_at_start
        self.taken_at_stop = taken_at_stop


def record(door, seconds):
    """Starts a recording and lets it run for that long."""
    taken_at_start = len(taken_pictures(door))
    before = len(door.lines)
    post(door, 0)
    _, match = door.wait_for(r"PreRecordTime = (\d+)", timeout=10, after=before)
    time.sleep(seconds)  # the recording itself
    return Take(int(match.group(1)) / 1000.0, taken_at_start, len(taken_pictures(door)))


def check_file(door, day, name, take, seconds):
    """A closed recording of a take that ran that many seconds: its streams,
    and pictures that are the program's own from the cached groups in front
    to the stop, none left out."""
    path = door.path("/mnt/sdcard/DVR/%s/%s" % (day, name))
    streams = probe(path)
    assert streams["video"]["codec_name"] == "hevc", streams
    assert streams["audio"]["codec_name"] == "aac", streams
    assert int(streams["audio"]["sample_rate"]) == 8000 and streams["audio"]["channels"] == 1, streams
    assert streams["data"]["codec_tag_string"] == "priv", streams
    taken, recorded = taken_pictures(door), recorded_pictures(path)
    assert recorded, "no pictures recorded"
    runs = [at for at, unit in enumerate(taken) if unit == recorded[0] and taken[at:at + len(recorded)] == recorded]
    assert runs, "the %d recorded pictures are not an unbroken run of the %d the program took" % (
        len(recorded), len(taken))
    first = runs[-1]
    # The cached groups in front: at the latest the one under way when the start was posted.
    keys = [at for at, unit in enumerate(taken[:take.taken_at_start]) if (unit[0] >> 1) & 0x3F == 19]
    if keys:
        assert first <= keys[-1], (first, keys)
    video, audio = float(streams["video"]["duration"]), float(streams["audio"]["duration"])
    expected = (take.taken_at_stop - first) * PICTURE_TIME
    assert abs(video - expected) < 1.0, (video, expected, first, take.taken_at_stop)
    assert abs(audio - (take.pre + seconds)) < 1.0, (audio, take.pre + seconds)
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr.strip() == "", done.stderr
    return path


def test_a_stop_message_and_sigterm_each_leave_a_closed_readable_recording(door):
    start_door(door)
    first = record(door, 2.0)
    before = len(door.lines)
    post(door, 1)
    door.wait_for(r"MP4 File Rename", timeout=10, after=before)
    second = record(door, 2.0)
    # SIGTERM while recording: the shutdown closes the file under its closed name.
    assert door.stop(signal.SIGTERM) == 0

    files = recordings(door)
    assert len(files) == 2, files
    for (day, name), take in zip(files, (first, second)):
        assert re.fullmatch(r"\d{8}", day), day
        assert re.fullmatch(r"\d{6}_\d{6}\.mp4", name), name
        check_file(door, day, name, take, 2.0)


def test_the_recorded_microphone_decodes_with_faad(door):
    door.write("/sim/audio.ini", "tone=600\n")
    start_door(door)
    take = record(door, 2.5)
    post(door, 1)
    door.wait_until(lambda: any("_" in name for _, name in recordings(door)), timeout=10, what="the closed file")
    assert door.stop() == 0
    (day, name), = recordings(door)
    path = check_file(door, day, name, take, 2.5)
    adts = door.path("/audio.aac")
    subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-c", "copy", "-f", "adts", adts],
                   check=True, timeout=60)
    wav = door.path("/audio.wav")
    subprocess.run(["faad", "-q", "-o", wav, adts], check=True, timeout=60, stdout=subprocess.DEVNULL)
    # faad may make the stream stereo at twice the rate: the first channel is measured.
    done = subprocess.run(["sox", wav, "-n", "remix", "1", "trim", "-1.2", "1.0", "stat"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    frequency = float(re.search(r"Rough\s+frequency:\s+(\d+)", done.stderr).group(1))
    assert abs(frequency - 600) < 30, done.stderr


def in_progress(door):
    """The day folders' files named as a recording being written ("hhmmss.mp4")."""
    return [(day, name) for day, name in recordings(door) if re.fullmatch(r"\d{6}\.mp4", name)]


def test_a_recording_cut_off_by_a_kill_is_set_aside_at_the_next_start(door):
    start_door(door)
    record(door, 0)
    # Killed once the recording has reached the card.
    door.wait_until(lambda: any(os.path.getsize(door.path("/mnt/sdcard/DVR/%s/%s" % found)) > 0
                                for found in in_progress(door)), timeout=20, what="recorded data on the card")
    (day, name), = in_progress(door)
    door.stop(signal.SIGKILL)

    restarted = len(door.lines)
    start_door(door)
    door.wait_for(r"recording without its index set aside as /mnt/sdcard/DVR/%s/%s\.unfinished" % (day, name),
                  after=restarted)
    # Every file a playback list takes plays; the cut-off one is kept under a name no list takes.
    assert recordings(door) == [(day, name + ".unfinished")]
    second = record(door, 2.0)
    before = len(door.lines)
    post(door, 1)
    door.wait_for(r"MP4 File Rename", timeout=10, after=before)
    assert door.stop() == 0
    closed = [(d, n) for d, n in recordings(door) if n.endswith(".mp4")]
    assert len(closed) == 1 and re.fullmatch(r"\d{6}_\d{6}\.mp4", closed[0][1]), recordings(door)
    check_file(door, closed[0][0], closed[0][1], second, 2.0)


def test_a_recording_started_on_a_full_card_leaves_no_file(door):
    door.small_folder("/mnt/sdcard", 2048)
    door.fill("/mnt/sdcard")
    start_door(door)
    before = len(door.lines)
    record(door, 0)
    # The card refuses the first block of pictures: the writer ends the file and removes it.
    door.wait_for(r"empty recording /mnt/sdcard/DVR/\d{8}/\d{6}\.mp4 removed", timeout=30, after=before)
    post(door, 1)
    assert door.stop() == 0
    assert recordings(door) == []
