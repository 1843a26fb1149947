"""SIP from outside: a phone (Debian's baresip) in the peer namespace is called
by a call-button press and opens the door with its keys, calls the door
station's direct-IP agent, and is refused while the door station talks; a bare
callee receives the door station's video, which ffmpeg decodes."""
import json
import os
import re
import subprocess
import sys
import tempfile

import pytest

from harness import scaled
from sipphone import SipPhone
from test_audio import sox_stat

HERE = os.path.dirname(os.path.abspath(__file__))
CALL_BUTTON_0 = 47
LOCK_RELAY = 34
DIRECT_IP_AOR = r"Created IP UA: <sip:169\.254\.77\.2@169\.254\.77\.2:5060>"


@pytest.fixture
def phone(door):
    made = SipPhone(door)
    yield made
    made.close()


def settings(door, slot_uri, sip=""):
    """User settings before the start: talk slot 1 dials slot_uri."""
    door.write("/DeviceInfo/UserSetting.conf", "[SIP]\n%s[SIPAccount1]\nAccount1=%s\n" % (sip, slot_uri))


def start(door):
    door.start()
    door.wait_for(DIRECT_IP_AOR, timeout=40)


def hang_up(door, phone):
    """The phone ends the talk and the door station goes back to normal."""
    talk_end = len(door.lines)
    phone.hangup()
    phone.wait_event("event CALL_CLOSED")
    door.wait_for(r"MEDIA_STATUS_NORMAL", after=talk_end)


def lock_pulses(door):
    return [stamp for stamp, text in door.journal("gpio.log") if text == "gpio%d 1" % LOCK_RELAY]


def test_a_call_button_calls_its_talk_slot_and_the_phones_keys_open_the_lock(door, phone):
    settings(door, phone.uri, "SIPDTMFLock=147\nSIPDTMFGate=\n")
    start(door)
    mark = len(door.lines)
    door.push(CALL_BUTTON_0)
    door.wait_for(r"MEDIA_STATUS_RING", after=mark)
    # The phone answers by itself; the call comes from the direct-IP agent.
    assert "sip:169.254.77.2@169.254.77.2:5060" in phone.wait_event("event CALL_ESTABLISHED")
    door.wait_for(r"MEDIA_STATUS_TALKING_SIP", after=mark)
    assert lock_pulses(door) == []

    # Keys that only start the code open nothing; the code behind other keys opens the lock.
    phone.keys("14")
    door.wait_for(r"DTMF keys: \*\*\* \(2\)", after=mark)
    assert lock_pulses(door) == []
    phone.keys("9147")
    door.wait_for(r"DTMF keys: \*\*\* \(6\)", after=mark)
    door.wait_until(lambda: len(lock_pulses(door)) == 1, what="the lock relay")
    # The keys are a secret: the log shows their count, never the keys.
    assert not [line for line in door.lines[mark:] if "DTMF" in line and re.search(r"147|'[0-9*#A-D]'", line)]

    # The door station's microphone reaches the phone.
    assert phone.received_packets() > 0

    hang_up(door, phone)
    assert door.stop() == 0


def test_the_direct_ip_agent_answers_by_itself_and_refuses_a_second_call(door, phone):
    start(door)
    mark = len(door.lines)
    phone.dial("sip:door@169.254.77.2")
    phone.wait_event("event CALL_ESTABLISHED")
    door.wait_for(r"MEDIA_STATUS_TALKING_SIP", after=mark)

    # While it talks, another call is busy, and the talk goes on.
    phone.dial("sip:door@169.254.77.2")
    closed = phone.wait_event("event CALL_CLOSED")
    assert "486 Busy Here" in closed
    # The door station refused before the phone heard of it: a wrong reset would show by now.
    assert not [line for line in door.lines[mark:] if "MEDIA_STATUS_NORMAL" in line]

    hang_up(door, phone)
    assert door.stop() == 0


def test_parallel_calls_of_a_talk_slot_end_when_one_callee_answers(door, phone):
    ringing = SipPhone(door, user="kitchen", port=5062, answer="manual", ctrl=4445, cons=5556)
    try:
        settings(door, ringing.uri, "")
        # Two URIs in the slot: the phone that rings on, and the one that answers.
        door.write("/DeviceInfo/UserSetting.conf", "[SIPAccount1]\nAccount1=%s\nAccount2=%s\n"
                   % (ringing.uri, phone.uri))
        start(door)
        mark = len(door.lines)
        door.push(CALL_BUTTON_0)
        ringing.wait_event("event CALL_INCOMING")
        phone.wait_event("event CALL_ESTABLISHED")
        door.wait_for(r"MEDIA_STATUS_TALKING_SIP", after=mark)
        # The callee that did not answer is hung up; the talk goes on.
        ringing.wait_event("event CALL_CLOSED")
        door.wait_for(r"hangup sip:kitchen@169\.254\.77\.1:5062", after=mark)
        assert not [line for line in door.lines[mark:] if "MEDIA_STATUS_NORMAL" in line]
        talk_end = len(door.lines)
        phone.hangup()
        door.wait_for(r"MEDIA_STATUS_NORMAL", after=talk_end)
    finally:
        ringing.close()
    assert door.stop() == 0


def test_a_refused_call_plays_the_busy_tone_and_is_dialled_again(door):
    """A callee that refuses (486) gets one redial a second later, as the stack's
    configuration asks; each refusal plays the busy tone on the loudspeaker."""
    refusing = SipPhone(door, answer="manual")
    try:
        settings(door, refusing.uri)
        door.write("/tmp/config", "redial_attempts 1\nredial_delay 1\n")
        start(door)
        mark = len(door.lines)
        door.push(CALL_BUTTON_0)
        for attempt in range(2):
            refusing.wait_event("event CALL_INCOMING", timeout=30)
            refusing.hangup()
            refusing.wait_event("event CALL_CLOSED")
            door.wait_for(r"menu: busy tone \(486\)", after=mark)
            mark, _ = door.wait_for(r"call progress: busy tone", after=mark)
            mark += 1
            if attempt == 0:
                door.wait_for(r"menu: redial 1 of 1: " + re.escape(refusing.uri), after=mark)
        door.wait_for(r"menu: no more redials", after=mark)
        # The busy tone's 480 Hz beeps reached the loudspeaker.
        door.wait_until(lambda: tone_heard(door, 480), timeout=10, what="the busy tone on the loudspeaker")
    finally:
        refusing.close()
    assert door.stop() == 0


def tone_heard(door, hz):
    """Whether a stretch of 0.2 s near the end of what the loudspeaker played
    has the rough frequency hz: the notes of the call-progress tones last at
    least 0.25 s (busy: 480 Hz beeps; not found: a rise ending at 1800 Hz;
    error: 620 Hz twice)."""
    path = door.path("/sim/speaker.wav")
    if not os.path.exists(path):
        return False  # nothing played yet
    total = sox_stat(path, 0, 3600).get("Length (seconds)", 0)
    for back in (0.3, 0.5, 0.8, 1.0, 1.3):
        if total > back and abs(sox_stat(path, total - back, 0.2).get("Rough   frequency", 0) - hz) < hz * 0.06:
            return True
    return False


def test_a_new_device_address_gets_a_new_direct_ip_agent(door, phone):
    start(door)
    mark = len(door.lines)
    door.door_ns("ip", "addr", "del", "169.254.77.2/16", "dev", "eth0")
    door.door_ns("ip", "addr", "add", "169.254.77.3/16", "dev", "eth0")
    door.wait_for(r"Remove old DirectIP UA: sip:169\.254\.77\.2@169\.254\.77\.2:5060", after=mark)
    door.wait_for(r"Created IP UA: <sip:169\.254\.77\.3@169\.254\.77\.3:5060>", after=mark)
    # SIP now listens on the new address and answers there.
    door.wait_for(r"netroam: local address is now 169\.254\.77\.3", after=mark)
    phone.dial("sip:door@169.254.77.3")
    phone.wait_event("event CALL_ESTABLISHED")
    door.wait_for(r"MEDIA_STATUS_TALKING_SIP", after=mark)
    phone.hangup()
    assert door.stop() == 0


@pytest.mark.parametrize("codec", ["H265", "H264"])
def test_the_callee_receives_the_door_stations_video(door, codec):
    settings(door, "sip:cam@169.254.77.1")
    door.write("/DeviceInfo/CustomerConfig.txt", json.dumps({"VideoCodeType": codec}) + "\0")
    callee = door.peer(sys.executable, os.path.join(HERE, "sip_video_peer.py"), "5004",
                       stdout=subprocess.PIPE, text=True)
    folder = tempfile.mkdtemp(prefix="sipvideo.", dir="/tmp")
    decoder = None
    try:
        assert callee.stdout.readline().strip() == "ready"
        start(door)
        door.push(CALL_BUTTON_0)
        # The door station offers the codec its encoders use.
        answered = callee.stdout.readline().split()
        assert answered[:2] == ["answered", codec]
        pt = int(answered[2])
        sdp = os.path.join(folder, "video.sdp")
        with open(sdp, "w") as out:
            out.write("v=0\r\no=- 0 0 IN IP4 169.254.77.1\r\ns=door\r\nc=IN IP4 169.254.77.1\r\nt=0 0\r\n"
                      "m=video 5004 RTP/AVP %d\r\na=rtpmap:%d %s/90000\r\n" % (pt, pt, codec))
            if codec == "H264":
                out.write("a=fmtp:%d packetization-mode=1\r\n" % pt)
        decoder = door.peer("ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                            "-i", sdp, "-frames:v", "3", "-f", "framecrc", "-",
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = decoder.communicate(timeout=scaled(30))
        frames = [line for line in out.splitlines() if line and not line.startswith("#")]
        assert decoder.returncode == 0, err
        assert len(frames) == 3, out + err
        # The light test camera: 1920 x 1080 scaled down 4 times, YUV 4:2:0.
        assert all(int(line.split(",")[4]) == 480 * 270 * 3 // 2 for line in frames), out
        door.wait_for(r"MEDIA_STATUS_TALKING_SIP")
    finally:
        if decoder is not None and decoder.poll() is None:
            decoder.kill()
            decoder.wait()
        callee.kill()
        callee.wait()
        subprocess.run(["rm", "-rf", folder])
    assert door.stop() == 0
