"""The board from outside: call buttons, the exit button, the reset button and
the tamper switch are pressed by writing their GPIO value files; relay pulses
are read from the GPIO journal, LEDs from the shift register's record and
beeps from the simulated loudspeaker."""
import json
import struct

import pytest

from harness import scaled
from monitor import body_json

UID = "02:d0:0e:77:00:02"
EVIDENCE = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
CALL_BUTTON_3 = 44  # the button of a one-button panel
RESET, TAMPER, EXIT = 66, 38, 54
LOCK_RELAY, SECOND_RELAY = 34, 31


def board(door, gate="1", ring_bell="0", customer=None):
    """Writes the board's presence flags and customer settings before the start."""
    door.write_static_config(gate=gate, ring_bell=ring_bell)
    if customer:
        door.write("/DeviceInfo/CustomerConfig.txt", json.dumps(customer) + "\0")


def start(door):
    door.start()
    door.wait_for(r"startup 23:", timeout=30)  # the keyboard thread runs


def led_words(door):
    words = []
    for _, text in door.record("/dev/74HC595"):
        parts = text.split()
        if parts[:2] == ["ioctl", "0xc0014802"]:
            words.append(int(parts[2], 16) | int(parts[3], 16) << 8)
    return words


def speaker(door):
    """(rate, samples) of the simulated loudspeaker's WAV file."""
    with open(door.path("/sim/speaker.wav"), "rb") as wav:
        data = wav.read()
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt " and data[36:40] == b"data"
    riff, = struct.unpack_from("<I", data, 4)
    channels, rate = struct.unpack_from("<HI", data, 22)
    bits, = struct.unpack_from("<H", data, 34)
    size, = struct.unpack_from("<I", data, 40)
    assert (riff, size, channels, bits) == (len(data) - 8, len(data) - 44, 1, 16)
    return rate, struct.unpack_from("<%dh" % (size // 2), data, 44)


def bind_button_3(door):
    door.write("/DeviceInfo/bind.conf",
               "[Ring3]\nBindEvidence=%s\nMonitorMac=AA:BB:CC:DD:EE:01\nRoomNo=101\nSyncTimeHost=1\n" % EVIDENCE)


def test_call_button_rings_the_bound_monitor(door, monitor):
    board(door)
    bind_button_3(door)
    start(door)
    monitor.drain()
    before = len(door.lines)
    door.push(CALL_BUTTON_3)
    door.wait_for(r"MEDIA_STATUS_RING", after=before)
    # The ring message goes to the button's monitor, sent 5 times (60 ms
    # apart), and no more.
    calls = []
    for _ in range(5):
        call = monitor.receive(1)
        assert call is not None, "ring messages: %s" % calls
        calls.append(body_json(call[0]))
    assert calls == [{"UID": UID, "BindEvidence": EVIDENCE}] * 5
    assert monitor.quiet(1, 1.5)
    # Button 3's LED lights and the ring indicator (LED 7) blinks.
    door.wait_until(lambda: any(word >> 7 & 1 == 0 for word in led_words(door)[-3:]) and
                    any(word >> 7 & 1 for word in led_words(door)), what="ring indicator blinking")
    assert led_words(door)[-1] & 0x08
    # Without a ring bell the second relay (the gate) stays shut.
    assert door.pulses(SECOND_RELAY) == []
    assert door.stop() == 0


@pytest.mark.parametrize("case", ["lock", "gate", "ring bell", "shared relay"])
def test_relay_pulses_match_the_settings(door, case):
    if case == "lock":
        board(door, customer={"UnlockTime": "1", "DoorGateSel": "0"})
        button, relay, length = EXIT, LOCK_RELAY, 1.0
    elif case == "gate":
        board(door, customer={"GateTime": "0.5", "DoorGateSel": "2"})
        button, relay, length = EXIT, SECOND_RELAY, 0.5
    elif case == "ring bell":
        board(door, gate="0", ring_bell="1", customer={"DingDongTime": "2"})
        door.write("/DeviceInfo/DeviceSetting.conf", "[DeviceSetting]\nRingbellDur=2000\n")
        door.write("/DeviceInfo/device.bin", "identity")  # an unbound button rings too
        button, relay, length = CALL_BUTTON_3, SECOND_RELAY, 2.0
    else:
        # Gate and ring bell on the one relay: a call never drives it.
        board(door, gate="1", ring_bell="1", customer={"DingDongTime": "2", "GateTime": "0.5", "DoorGateSel": "2"})
        door.write("/DeviceInfo/device.bin", "identity")
        start(door)
        before = len(door.lines)
        door.push(CALL_BUTTON_3)
        door.wait_for(r"MEDIA_STATUS_RING", after=before)
        door.wait_for(r"ring bell shares its relay with the gate", after=before)
        assert door.pulses(SECOND_RELAY) == []
        door.push(EXIT)
        found = door.wait_until(lambda: door.pulses(SECOND_RELAY), what="gate pulse")
        # The relay's own stamps; it goes off once the timer thread has run,
        # later on a crowded machine.
        assert 0.45 <= found[0][1] <= 0.5 + scaled(0.45), found
        assert door.stop() == 0
        return
    start(door)
    door.push(button)
    found = door.wait_until(lambda: door.pulses(relay), timeout=length + 5, what="relay pulse")
    assert len(found) == 1
    assert length * 0.95 <= found[0][1] <= length + scaled(length * 0.5 + 0.2), found
    assert door.stop() == 0


def test_long_reset_press_restores_the_factory_settings_and_reboots(door):
    board(door, customer={"UnlockTime": "9"})
    door.write("/DeviceInfo/Wifi.conf", "ssid")
    start(door)
    door.wait_until(lambda: door.read("/DeviceInfo/rf433.txt"), what="RF433 address")
    door.press(RESET, 0)
    status = door.process.wait(scaled(30))
    door.stop()
    assert status == 86
    assert [text for _, text in door.journal("shell.log")][-2:] == ["killall -9 onvif", "reboot"]
    assert any("Restore to factory status by key!!!" in line for line in door.lines)
    assert any("-R-E-B-O-O-T-283" in line for line in door.lines)
    customer = json.loads(door.read("/DeviceInfo/CustomerConfig.txt").rstrip("\0"))
    assert customer["UnlockTime"] == "5"
    for gone in ("/DeviceInfo/Wifi.conf", "/DeviceInfo/rf433.txt"):
        with pytest.raises(FileNotFoundError):
            door.read(gone)
    # The reset was confirmed with "BeepOk" at the beep volume.
    rate, samples = speaker(door)
    assert rate == 8000
    assert len(samples) == 822  # the whole file, header included
    assert max(abs(s) for s in samples[100:]) > 500
    assert "volume -15" in [text for _, text in door.journal("ao.log")]


def test_tamper_switch_raises_the_alarm_once_mounted(door, monitor):
    board(door)
    bind_button_3(door)
    start(door)
    door.wait_for(r"INSTALL OK")
    monitor.drain()
    before = len(door.lines)
    door.press(TAMPER, 1)  # the panel is taken off the wall
    door.wait_for(r"Alarm Ring", after=before)
    alarm = monitor.receive(57, timeout=3)
    assert alarm is not None
    assert body_json(alarm[0]) == {"UID": UID, "BindEvidence": EVIDENCE}
    door.press(TAMPER, 0)
    door.wait_for(r"Alarm Stop", after=before)
    assert door.stop() == 0
