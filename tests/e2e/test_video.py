"""The video pipeline of the running program: the streams the stream pump
takes from the encoders (recorded by the simulated encoders' tap), their
sizes, codecs and groups of pictures, and the media shutdown on a signal."""
import json
import re
import signal
import subprocess

H265_SLICE_TYPES = range(0, 22)


def nal_types(path, h265=True):
    """NAL unit types of an Annex B file written with 4-byte start codes."""
    try:
        with open(path, "rb") as src:
            data = src.read()
    except FileNotFoundError:
        return []
    types = []
    at = data.find(b"\0\0\0\1")
    while at >= 0 and at + 4 < len(data):
        header = data[at + 4]
        types.append((header >> 1) & 0x3F if h265 else header & 0x1F)
        at = data.find(b"\0\0\0\1", at + 4)
    return types


def pictures(path):
    return sum(1 for t in nal_types(path) if t in H265_SLICE_TYPES)


def ffprobe(*args):
    done = subprocess.run(["ffprobe", "-v", "error"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def decode_errors(path):
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    return done.returncode, done.stderr.strip()


def second_stream(door, camera, count):
    """Runs the program with those camera settings until the second stream's
    tap holds count pictures; the tap file, complete once the program stopped."""
    door.write("/sim/camera.ini", camera)
    door.start()
    door.wait_for(r"startup complete", timeout=30)
    tap = door.path("/sim/venc1.h265")
    door.wait_until(lambda: pictures(tap) >= count, timeout=30, what="%d pictures of the second stream" % count)
    assert door.stop() == 0
    return tap


def test_streams_decode_at_their_sizes_and_codec(door):
    door.write("/sim/camera.ini", "scale=1\nfps=5\ntap=1\n")
    door.start()
    door.wait_for(r"startup complete", timeout=30)
    taps = {n: door.path("/sim/venc%d.h265" % n) for n in range(3)}
    door.wait_until(lambda: all(pictures(path) >= 3 for path in taps.values()), timeout=30,
                    what="three pictures on every stream")
    # The tap files are complete once the encoders are taken down.
    assert door.stop() == 0
    sizes = {0: (1920, 1080), 1: (1280, 720), 2: (640, 360)}
    for n, path in taps.items():
        stream = json.loads(ffprobe("-count_frames", "-show_entries",
                                    "stream=codec_name,width,height,nb_read_frames", "-of", "json", path))["streams"][0]
        assert stream["codec_name"] == "hevc", n
        assert (stream["width"], stream["height"]) == sizes[n], n
        assert int(stream["nb_read_frames"]) == pictures(path), n
        assert decode_errors(path) == (0, ""), n
        # Every packet starts with the parameter sets of an IDR or is one P picture.
        assert nal_types(path)[:4] == [32, 33, 34, 19], n


def test_every_fiftieth_picture_is_an_idr(door):
    tap = second_stream(door, "scale=4\nfps=25\ntap=1\n", 105)
    frames = ffprobe("-show_entries", "frame=key_frame,pict_type", "-of", "csv=p=0", tap).split()
    assert len(frames) >= 105
    keys = [i for i, line in enumerate(frames) if line.startswith("1")]
    # A loaded host drops pictures; the simulated encoder then makes a key
    # frame once a GOP's time has passed, as on the board, and notes which.
    by_time = {int(m.group(1)) for _, text in door.journal("mi.log")
               for m in [re.fullmatch(r"venc 1 tap picture (\d+): key frame by time", text)] if m}
    expected, next_key = [], 0
    while next_key < len(frames):
        expected.append(next_key)
        early = [k for k in by_time if next_key < k < next_key + 50]
        next_key = min(early) if early else next_key + 50
    assert keys == expected, (keys, sorted(by_time))
    assert all(line.split(",")[1] == ("I" if i in keys else "P") for i, line in enumerate(frames))
    assert decode_errors(tap) == (0, "")
    # The quarter-size setting scales the 1280 x 720 stream.
    stream = json.loads(ffprobe("-show_entries", "stream=width,height", "-of", "json", tap))["streams"][0]
    assert (stream["width"], stream["height"]) == (320, 180)


def test_termination_signals_take_the_media_down_once(door):
    door.start()
    door.wait_for(r"startup complete", timeout=30)
    door.wait_until(lambda: any("enabled" in text for _, text in door.journal("camera.log")), what="sensor on")
    door.signal(signal.SIGTERM)
    door.signal(36)
    door.signal(signal.SIGINT)
    assert door.stop() == 0
    assert sum(1 for line in door.lines if re.search(r"\] VideoUnInit$", line)) == 1
    mi = [text for _, text in door.journal("mi.log")]
    for n in range(3):
        assert mi.count("venc %d destroyed" % n) == 1
    camera = [text for _, text in door.journal("camera.log")]
    # Detection switches the sensor on and off once; the shutdown switches it off last.
    assert camera.count("sensor disabled") == 2 and camera[-1] == "sensor disabled"
    isp = [text for _, text in door.journal("isp.log")]
    assert isp[-1] == "iqserver close"
    record = [text for _, text in door.record("/dev/watchdog")]
    assert record[-2:] == ["setoptions disablecard", "close"]


def test_without_a_sensor_the_rest_runs_and_the_watchdog_is_fed(door):
    door.write("/sim/camera.ini", "sensor=none\n")
    door.start()
    door.wait_for(r"Sensor Init fail 0x", timeout=30)
    door.wait_for(r"startup complete", timeout=30)
    assert not any("venc" in text for _, text in door.journal("mi.log"))
    # No pump: the watchdog waits only for the timer thread, about once a second.
    before = sum(1 for _, text in door.record("/dev/watchdog") if text == "keepalive")
    door.wait_until(lambda: sum(1 for _, text in door.record("/dev/watchdog") if text == "keepalive") >= before + 3,
                    timeout=10, what="three more watchdog feeds")
    assert door.stop() == 0
