"""The monitor protocol from an indoor monitor's side: finding the door station,
binding a call button, the binding across a restart, unbinding, and datagrams
that are no frame."""
import os
import re
import time

from monitor import body_json, des, frame, plain_frame, text
from test_web import WebProcess

DOOR = "169.254.77.2"
UID = "02:d0:0e:77:00:02"
FLOOD_ROUNDS = 20


def start(door, after=0):
    door.start()
    index, _ = door.wait_for(r"NetWork Ready, Init ComListenThread", timeout=30, after=after)
    door.wait_for(r"NetWork Ready, Init ComListenGroupThread", timeout=30, after=after)
    door.wait_udp_bound(13554, 13555)
    return index


def search(monitor):
    monitor.send(7, text({}), port=13555)
    answer = monitor.receive(8)
    assert answer is not None, "no search answer"
    body, local, address, port = answer
    assert (local, address, port) == (13554, DOOR, 13554)
    return body_json(body)


def test_monitor_finds_binds_and_the_binding_survives_a_restart(door, monitor):
    start(door)
    # The start-up announcement: UID and firmware version.
    announced = monitor.receive(11, timeout=10)
    assert announced is not None
    assert announced[0] == UID.encode() + b"\0" + b"1.1.23\0"
    assert ("route add -net 255.255.255.255/32 dev eth0" in [t for _, t in door.journal("shell.log")])

    found = search(monitor)
    assert found == {"DoorIP": DOOR, "Mac": UID, "MonitorIP": "169.254.77.1", "RingButton": 1,
                     "MaxRingButton": 4, "RingButtonStatus": 0}

    monitor.send(9, text({"BindButton": 3, "Mac": "AA:BB:CC:DD:EE:01", "RoomNo": 101}))
    answer = monitor.receive(10)
    assert answer is not None, "no bind answer"
    bound = body_json(answer[0])
    evidence = bound["BindEvidence"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", evidence)
    assert bound == {"BindEvidence": evidence, "FwVersion": "1.1.23", "ThirdStream": 0, "RingButton": 1,
                     "MaxRingButton": 4}
    assert door.read("/DeviceInfo/bind.conf") == (
        "[Ring3]\nBindEvidence=%s\nMonitorMac=AA:BB:CC:DD:EE:01\nRoomNo=101\nSyncTimeHost=1\n" % evidence)
    assert search(monitor)["RingButtonStatus"] == 8
    # The evidence is a secret: the door station's log never shows it.
    assert not any(evidence in line for line in door.lines)

    # After a restart the door station announces the binding it read back.
    assert door.stop() == 0
    monitor.drain()
    restarted = len(door.lines)
    start(door, after=restarted)
    door.wait_for(r"Ring-3 BindEvidence = \*\*\*", after=restarted)
    announcement = monitor.receive(6, timeout=10)
    assert announcement is not None
    assert body_json(announcement[0]) == {"DoorIP": DOOR, "BindCount": 1,
                                          "Info": [{"MonitorMac": "AA:BB:CC:DD:EE:01", "BindEvidence": evidence}]}
    assert search(monitor)["RingButtonStatus"] == 8

    # A wrong evidence unbinds nothing; the right one unbinds and the file empties.
    monitor.send(38, b"00000000-0000-4000-8000-000000000000\0")
    door.wait_for(r"Verify Fail \*\*\*", after=restarted)
    monitor.send(38, evidence.encode() + b"\0")
    door.wait_for(r"bind count:0", after=restarted)
    assert door.read("/DeviceInfo/bind.conf") == ""
    assert search(monitor)["RingButtonStatus"] == 0
    assert door.stop() == 0


def malformed_datagrams():
    """(what, datagram, port) of datagrams the door station must drop."""
    skills = plain_frame(60, b"")

    def changed(offset, value, recheck=False):
        data = bytearray(skills)
        data[offset] = value
        if recheck:
            data[5] = 0
            for byte in data[:5]:
                data[5] ^= byte
        return des(bytes(data))

    length_past = bytearray(skills)
    length_past[3], length_past[4] = 0x03, 0xFF  # 1023 bytes claimed in 72
    length_limit = bytearray(skills)
    length_limit[3], length_limit[4] = 0x04, 0x00
    return [
        ("wrong start mark", changed(0, 0xFE, recheck=True), 13554),
        ("wrong second mark", changed(1, 0x0D, recheck=True), 13554),
        ("end mark 0x02", changed(6, 0x02), 13554),
        ("wrong check byte", changed(5, skills[5] ^ 0x55), 13554),
        ("length past the datagram", des(bytes(length_past)), 13554),
        ("length 1024", des(bytes(length_limit)), 13554),
        ("not whole cipher blocks", frame(60, b"")[:71], 13554),
        ("one byte", b"\xfd", 13554),
        ("random bytes, over-long", os.urandom(1500), 13554),
        ("largest datagram", os.urandom(65000), 13554),
        ("command 1", frame(1, b""), 13554),
        ("command 118", frame(118, b""), 13554),
        ("broken search", changed(0, 0x00, recheck=True), 13555),
        ("random broadcast", os.urandom(800), 13555),
    ]


def test_malformed_datagrams_are_dropped_and_the_door_still_answers(door, monitor):
    start(door)
    started = time.monotonic()
    cases = malformed_datagrams()
    for what, data, port in cases:
        monitor.send_raw(data, port=port, origin="13554" if port == 13554 else "bcast")
        assert monitor.quiet(61, 0.3), what
        assert door.process.poll() is None, what
    # A flood of them on both ports: every one dropped, none answered; with
    # settings under a wrong evidence, refused with a line of information.
    for _ in range(FLOOD_ROUNDS):
        for what, data, port in cases:
            monitor.send_raw(data, port=port, origin="13554" if port == 13554 else "bcast")
        monitor.send(64, text({"BindEvidence": "0a1b2c3d-0000-4000-8000-00000000000f", "VideoCodeType": "H264"}))
    assert monitor.quiet(61, 1.0)
    assert door.process.poll() is None
    # The line that says a frame was broken comes once a period (10 s) with
    # a count of the others, so the flood cannot push the rest out of the log.
    monitor.send(60)
    assert monitor.receive(61) is not None
    elapsed = time.monotonic() - started
    checks = sum(1 for line in door.lines if re.search(r"(app:)?Check XOR ERROR", line))
    assert 1 <= checks <= 1 + int(elapsed // 10), (checks, elapsed)
    configs = sum(1 for line in door.lines if "monitor config:" in line)
    assert 1 <= configs <= 1 + int(elapsed // 10), (configs, elapsed)

    # Bodies that are no bind request get no answer either.
    for body in (b"{\"BindButton\":0", b"\xff\xfe\0", b"{\"BindButton\":0,\"Mac\":\"A\nB\",\"RoomNo\":1}\0"):
        monitor.send(9, body)
        assert monitor.quiet(10, 0.3), body
    assert not os.path.exists(door.path("/DeviceInfo/bind.conf"))

    # Still answering: skills on the unicast port, search on the broadcast port.
    monitor.send(60)
    skills = monitor.receive(61)
    assert skills is not None
    assert body_json(skills[0])["QRCode"] is True
    assert search(monitor)["Mac"] == UID
    # A frame longer than a listener takes still counts when it fits in the
    # first 1024 bytes (7 + 1017 here; the datagram is 1096 bytes).
    monitor.send(60, b"x" * 1017)
    assert monitor.receive(61) is not None
    assert door.stop() == 0
    # The log kept what came before the flood.
    assert "NetWork Ready, Init ComListenThread" in door.read("/tmp/DoorLog/doorpanel.log")


def test_secret_names_written_with_json_escapes_never_reach_the_log(door, monitor):
    """Advanced settings (command 65) whose secret members are named with JSON
    escapes: the console and the persistent log show a parsed body masked and
    a broken one by its length and error position only."""
    start(door)
    secrets = ["5b1e7c40-2d9a-4f3e-9c61-0a8b7d2e4f15", "Pw0815y", "0f3a9c2e-7d41-4b8e-a5c6-3e9d1b7f2a80"]
    bodies = [
        b'{"Bind\\u0045vidence":"%s","IRNightVision":1,' % secrets[0].encode(),
        b'{"IRNightVision":,"AdminP\\u0073wd":"%s"}' % secrets[1].encode(),
        b'{"Bind\\u0045vidence":"%s","AdminP\\u0073wd":"%s","IRNightVision":1}' % (secrets[2].encode(),
                                                                                    secrets[1].encode()),
    ]
    for body in bodies:
        monitor.send(65, body + b"\0")
    door.wait_for(r"adv config by monitor:\{\"BindEvidence\":\"\*\*\*\",\"AdminPswd\":\"\*\*\*\"")
    # The second broken body within the period is held back (counted with the
    # next line said); what is said shows length and position only.
    broken = [line for line in door.lines if re.search(r"error:<\d+ bytes, not JSON at byte \d+>", line)]
    assert 1 <= len(broken) <= 2, broken
    assert door.stop() == 0
    persistent = door.read("/tmp/DoorLog/doorpanel.log")
    assert "adv config by monitor" in persistent
    for secret in secrets:
        assert not any(secret in line for line in door.lines), secret
        assert secret not in persistent, secret


def test_secret_names_given_twice_never_reach_the_log(door, monitor):
    """A text may name a secret more than once; the parser keeps every member,
    and the log shows every one of them masked: a monitor command (65), a web
    command (34) and a web socket action (SetSip)."""
    start(door)
    secrets = ["Pw9931dup", "Qz7k", "Sip7743dup", "decoyA1", "Ab1c", "decoyS2"]
    monitor.send(65, b'{"AdminPswd":"%s","AdminPswd":"%s","IRNightVision":1}\0' % (secrets[3].encode(),
                                                                                     secrets[0].encode()))
    door.wait_for(r"adv config by monitor:\{\"AdminPswd\":\"\*\*\*\",\"AdminPswd\":\"\*\*\*\",\"IRNightVision\":1\}")
    web = WebProcess(door)
    try:
        web.ask(34, '{"USERID":"7","PASS":"%s","PASS":"%s"}' % (secrets[4], secrets[1]))
        door.wait_for(r"register pwd:\{\"USERID\":\"7\",\"PASS\":\"\*\*\*\",\"PASS\":\"\*\*\*\"\}")
        assert web.act(b'{"Action":"SetSip","En":0,"Password":"%s","Password":"%s"}' % (
            secrets[5].encode(), secrets[2].encode())) == b"Success"
        door.wait_for(r"set sip:\{\"Action\":\"SetSip\",\"En\":0,\"Password\":\"\*\*\*\",\"Password\":\"\*\*\*\"\}")
    finally:
        web.close()
    assert door.stop() == 0
    persistent = door.read("/tmp/DoorLog/doorpanel.log")
    assert "register pwd" in persistent and "set sip" in persistent
    for secret in secrets:
        assert not any(secret in line for line in door.lines), secret
        assert secret not in persistent, secret


def test_a_full_flash_refuses_a_bind_and_keeps_every_stored_binding(door, monitor):
    door.write_static_config(ring_button="4")
    door.small_folder("/DeviceInfo", 4096)
    start(door)
    first = monitor.bind(0, 101)
    second = monitor.bind(1, 202, mac="AA:BB:CC:DD:EE:02")
    stored = door.read("/DeviceInfo/bind.conf")
    door.fill("/DeviceInfo")

    # A bind the flash cannot keep gets no evidence; the stored ones stay.
    before = len(door.lines)
    monitor.send(9, text({"BindButton": 2, "Mac": "AA:BB:CC:DD:EE:03", "RoomNo": 303}))
    door.wait_for(r"ring 2 not bound: the bind table cannot be stored", after=before)
    assert monitor.quiet(10, 1)
    # So does an unbind: the door keeps the ring its file keeps.
    monitor.send(38, first.encode() + b"\0")
    door.wait_for(r"ring 0 stays bound: the bind table cannot be stored", after=before)
    assert door.read("/DeviceInfo/bind.conf") == stored
    door.unfill("/DeviceInfo")
    assert door.stop() == 0

    # After a restart the stored bindings are announced.
    monitor.drain()
    restarted = len(door.lines)
    start(door, after=restarted)
    door.wait_for(r"Ring-1 BindEvidence = \*\*\*", after=restarted)
    announcement = monitor.receive(6, timeout=10)
    assert announcement is not None
    assert body_json(announcement[0]) == {
        "DoorIP": DOOR, "BindCount": 2,
        "Info": [{"MonitorMac": "AA:BB:CC:DD:EE:01", "BindEvidence": first},
                 {"MonitorMac": "AA:BB:CC:DD:EE:02", "BindEvidence": second}]}
    assert door.stop() == 0
