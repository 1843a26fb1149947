"""On-screen display and day/night switching of the running program: the
time stamp burnt into the encoded video, and the camera following the
light that falls on it."""
import subprocess

from test_video import second_stream

WIDTH, HEIGHT = 320, 180  # the 1280 x 720 stream at the quarter-size setting


def gray_frames(path):
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 0, done.stderr
    size = WIDTH * HEIGHT
    return [done.stdout[i:i + size] for i in range(0, len(done.stdout) - size + 1, size)]


def block(frame, top, bottom, left, right):
    return [frame[y * WIDTH + x] for y in range(top, bottom) for x in range(left, right)]


def difference(a, b):
    return sum(abs(p - q) for p, q in zip(a, b)) / len(a)


# The time stamp of the 720p stream: 16 x 32 glyphs from (20, 10), 19
# characters; in held pixels (a quarter) rows 3..10, columns 5..86.
STAMP = (3, 11, 5, 86)
BENEATH = (30, 38, 5, 86)  # the same columns further down: only the colour bars
FURTHER = (60, 68, 5, 86)


def test_the_time_stamp_is_burnt_into_the_video_and_ticks(door):
    tap = second_stream(door, "scale=4\nfps=5\nsource=still\ntap=1\n", 25)  # five seconds
    # The shutdown takes the regions down before the encoders: the last
    # pictures may have no stamp.
    frames = gray_frames(tap)[:-5]
    assert len(frames) >= 20
    last = frames[-1]
    # The bars run from top to bottom: below the stamp, rows are alike ...
    assert difference(block(last, *BENEATH), block(last, *FURTHER)) < 2
    # ... and in the stamp's rows the text stands out from them.
    assert difference(block(last, *STAMP), block(last, *BENEATH)) > 10
    # From one second to the next the stamp changes; nothing else in the still picture does.
    changed = 0
    for earlier, later in zip(frames[5:], frames[10:]):
        assert difference(block(earlier, *BENEATH), block(later, *BENEATH)) < 2
        if difference(block(earlier, *STAMP), block(later, *STAMP)) > 0.5:
            changed += 1
    assert changed >= (len(frames) - 10) * 3 // 4, changed


def test_day_and_night_follow_the_light(door):
    door.start()
    door.wait_for(r"startup complete", timeout=30)
    door.write("/sim/light.ini", "bv=-70000\n")
    index, _ = door.wait_for(r"\] IR light on$", timeout=20)
    isp = [text for _, text in door.journal("isp.log")]
    assert "load /tmp/ISPFile/sc2335_night.bin missing" in isp
    assert [text for _, text in door.journal("camera.log")][-1] == "fps 17"
    door.write("/sim/light.ini", "bv=20000\n")
    door.wait_for(r"\] IR light off$", timeout=20, after=index)
    assert [text for _, text in door.journal("camera.log")][-1] == "fps 25"
    assert door.stop() == 0
