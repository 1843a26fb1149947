"""Tones of the running program, heard on the simulated loudspeaker
(sim/speaker.wav) and measured with sox: the ring's repetitions, each a
"ding" and a lower "dong", and the output given back afterwards."""
import subprocess

CALL_BUTTON_3 = 44  # the button of a one-button panel


def sox_stat(path, start, length):
    """sox's statistics of a stretch of a WAV file, as {name: value}."""
    done = subprocess.run(["sox", path, "-n", "trim", "%.3f" % start, "%.3f" % length, "stat"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    values = {}
    for line in done.stderr.splitlines():
        name, _, value = line.partition(":")
        try:
            values[name.strip()] = float(value.split()[0])
        except (ValueError, IndexError):
            pass
    return values


def sound_runs(path, threshold=0.01, gap=0.25):
    """(start, end) in seconds of the stretches of sound, in 10 ms steps measured by sox."""
    total = sox_stat(path, 0, 3600)["Length (seconds)"]
    done = subprocess.run(["sox", path, "-t", "dat", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    loud = []
    for line in done.stdout.splitlines():
        if line.startswith(";"):
            continue
        at, value = (float(v) for v in line.split())
        if abs(value) >= threshold:
            loud.append(at)
    runs = []
    for at in loud:
        if runs and at - runs[-1][1] < gap:
            runs[-1][1] = at
        else:
            runs.append([at, at])
    return total, [(a, b) for a, b in runs]


def output_attributes(door):
    return [text for _, text in door.journal("ao.log") if text.startswith("attr ")]


def tone_over(door):
    """The output was taken to a tone's 16 kHz and given back to 8 kHz PCM."""
    attrs = output_attributes(door)
    return "attr 16000 1024 mono" in attrs and attrs[-1] == "attr 8000 320 mono"


def ring_until_the_tone_ends(door, tone):
    """Starts the program, presses call button 3, waits for the tone the log
    line names to play out and stops the program; the loudspeaker's file."""
    door.start()
    door.wait_for(r"startup 23:", timeout=30)
    door.push(CALL_BUTTON_3)
    door.wait_for(tone, timeout=10)
    door.wait_until(lambda: tone_over(door), timeout=20, what="the tone to end")
    assert door.stop() == 0
    return door.path("/sim/speaker.wav")


def test_a_ring_plays_the_ding_dong_the_configured_number_of_times(door):
    # A talk slot with a SIP number makes the unbound button ring with the
    # ding-dong; a ring time of 4 s plays it twice.
    door.write("/DeviceInfo/UserSetting.conf", "[SIPAccount4]\nAccount1=100\n")
    door.write("/DeviceInfo/CustomerConfig.txt", '{"DingDongTime": "4", "ChimeTime": "2"}\0')
    path = ring_until_the_tone_ends(door, r"Tone:/customer/res/Dingdong\.aac repeat:1 cnt:2")
    total, runs = sound_runs(path)
    assert len(runs) == 2, runs
    for start, end in runs:
        # Each play: the 1.2 s ding-dong, the "ding" at 1 kHz, the "dong" at 800 Hz.
        assert 1.0 < end - start < 1.4, runs
        ding = sox_stat(path, start + 0.05, 0.3)["Rough   frequency"]
        dong = sox_stat(path, start + 0.55, 0.3)["Rough   frequency"]
        assert abs(ding - 1000) < 40, (ding, runs)
        assert abs(dong - 800) < 40, (dong, runs)
    assert runs[1][0] - runs[0][1] > 0.3, runs
    assert total >= runs[1][1]
    # Nothing else was played after the ring.
    assert total - runs[1][1] < 1.0, (total, runs)


def test_the_offline_tone_answers_an_unbound_button(door):
    path = ring_until_the_tone_ends(door, r"Tone:/customer/res/offline\.aac repeat:0 cnt:0")
    _, runs = sound_runs(path)
    assert len(runs) == 1, runs
    start, end = runs[0]
    assert 0.55 < end - start < 0.8, runs
    high = sox_stat(path, start + 0.05, 0.15)["Rough   frequency"]
    low = sox_stat(path, start + 0.35, 0.25)["Rough   frequency"]
    assert abs(high - 600) < 30 and abs(low - 450) < 30, (high, low)
