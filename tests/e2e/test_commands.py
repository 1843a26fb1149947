"""Monitor commands from an indoor monitor's side: a visitor presses a call
button, the bound monitor rings, opens the video, takes the call up and opens
the door; the lock relay pulses and the opening is logged. Every command of a
table is answered as the protocol says, and a wrong evidence changes nothing."""
import json
import queue
import re
import subprocess
import sys
import time

from harness import scaled
from monitor import body_json, frame, parse, text

DOOR = "169.254.77.2"
UID = "02:d0:0e:77:00:02"
WRONG = "00000000-0000-4000-8000-000000000000"
CALL_BUTTON_0 = 47
LOCK_RELAY = 34
DATABASE = "/DeviceInfo/Database/Operation.db"


def start(door):
    door.write_static_config(ring_button="4")
    door.start()
    door.wait_for(r"NetWork Ready, Init ComListenThread", timeout=30)
    door.wait_for(r"NetWork Ready, Init ComListenGroupThread", timeout=30)
    door.wait_udp_bound(13554, 13555)
    door.wait_for(r"startup 23:", timeout=30)  # the keyboard thread runs


def fence(monitor):
    """Unicast frames that came before the answer to a later request (62 -> 63):
    whatever the earlier commands answered."""
    monitor.send(62)
    before = []
    deadline = time.monotonic() + scaled(5)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no answer to the fence request")
        try:
            local, _, _, data, _ = monitor.received.get(timeout=left)
        except queue.Empty:
            continue
        opened = parse(data)
        if opened is None or local != 13554:
            continue
        if opened[0] == 63:
            assert opened[1] == b"\0"  # no person seen
            return before
        before.append(opened)


def operation_log(door):
    return subprocess.run(["sqlite3", "-cmd", ".timeout 5000", door.path(DATABASE),
                           "select room,method,lock,cardno from T_LOG order by rowid;"],
                          check=True, stdout=subprocess.PIPE, text=True).stdout


def test_a_visitor_rings_the_monitor_talks_and_opens_the_door(door, monitor):
    start(door)
    evidence = monitor.bind(0, 101)
    # The lock time comes from the monitor: 1 s.
    monitor.send(88, bytes([1]) + evidence.encode() + b"\0")
    assert fence(monitor) == []
    assert json.loads(door.read("/DeviceInfo/CustomerConfig.txt").rstrip("\0"))["UnlockTime"] == "1"

    monitor.drain()
    before = len(door.lines)
    door.push(CALL_BUTTON_0)
    ring = monitor.receive(1, timeout=5)
    assert ring is not None, "the monitor did not ring"
    assert ring[1] == 13555
    assert body_json(ring[0]) == {"UID": UID, "BindEvidence": evidence}
    door.wait_for(r"MEDIA_STATUS_RING", after=before)

    # Wrong evidence: no video, no talk, no door.
    monitor.send(19, WRONG.encode() + b"\0")
    monitor.send(2, b"\0" + WRONG.encode() + b"\0")
    monitor.send(14, b"\0" + WRONG.encode() + b"\0")
    assert fence(monitor) == []
    assert not any(re.search(r"COM_ORDER_OPENVIDEO|MEDIA_STATUS_TALKING", line) for line in door.lines[before:])
    assert door.pulses(LOCK_RELAY) == []

    monitor.send(19, evidence.encode() + b"\0")
    door.wait_for(r"COM_ORDER_OPENVIDEO 0 status:2 Online:1", after=before)
    monitor.send(2, b"\0" + evidence.encode() + b"\0")
    taken = monitor.receive(2)
    assert taken is not None and taken[0] == b"\x38\xe2"
    door.wait_for(r"MEDIA_STATUS_TALKING_MONITOR", after=before)

    opened = time.monotonic()
    monitor.send(14, b"\0" + evidence.encode() + b"\0")
    found = door.wait_until(lambda: door.pulses(LOCK_RELAY), timeout=10, what="lock pulse")
    # The pulse by the door's own stamps of the relay's writes (the same
    # clock as time.monotonic()): it opens soon after the command and stays
    # open its second; it closes once the timer thread has run, later on a
    # crowded machine.
    assert len(found) == 1 and 0.95 <= found[0][1] <= 1.0 + scaled(0.5), found
    assert found[0][0] - opened < scaled(5), found[0][0] - opened
    door.wait_until(lambda: operation_log(door) == "101|2|0|0\n", timeout=10, what="the opening in the log")

    # A wrong evidence after that still opens nothing and logs nothing.
    monitor.send(14, b"\0" + WRONG.encode() + b"\0")
    assert fence(monitor) == []
    assert len(door.pulses(LOCK_RELAY)) == 1
    assert operation_log(door) == "101|2|0|0\n"

    # Put down and close: back to idle.
    monitor.send(3)
    door.wait_for(r"MEDIA_STATUS_MONITOR", after=before)
    monitor.send(20, evidence.encode() + b"\0")
    door.wait_for(r"totally closed", after=before)
    door.wait_for(r"MEDIA_STATUS_NORMAL", after=before)
    assert not any(evidence in line or WRONG in line for line in door.lines)
    assert door.stop() == 0


def test_every_answering_command_is_answered_as_the_protocol_says(door, monitor):
    start(door)
    evidence = monitor.bind(3, 303)
    proof = {"BindEvidence": evidence}
    wrong = {"BindEvidence": WRONG}
    # (request, body, answer command or None, check of the answer body)
    table = [
        (28, b"", 28, lambda body: len(body) == 12 and body[3] == 7),
        (60, b"", 61, lambda body: body_json(body)["QRCode"] is True),
        (90, text(proof), 91, lambda body: body_json(body)["UnlockTime"] == 5000),
        (90, text(wrong), None, None),
        (110, text({"Password": "1234"}), 111, lambda body: body == b"\x01"),
        (110, text(wrong), 111, lambda body: body == b"\0"),
        (74, text(dict(proof, RTSP="true")), 75, lambda body: body == b"\x01"),
        (74, text(dict(wrong, RTSP="false")), None, None),
        (76, text(dict(proof, OldPassword="not-it")), 77, lambda body: body == b"\0"),
        (72, text(dict(proof, NetInfo={"DHCP": "true"})), 73, lambda body: body == b""),
        (72, text(dict(wrong, NetInfo={"DHCP": "true"})), None, None),
        (85, text({"WifiSSID": "home", "WifiPsw": "pass1234"}), 86, lambda body: body == b"\0\0"),
        (85, text({"WifiSSID": "home", "WifiPsw": "pass1234"}), 86, lambda body: body == b"\x01\0"),
        (85, text({"WifiSSID": "home"}), 86, lambda body: body == b"\x02\0"),
        (2, b"\0" + WRONG.encode() + b"\0", None, None),
        (2, b"\0" + evidence.encode() + b"\0", 2, lambda body: body == b"\x38\xe2"),
        (2, b"\0" + evidence.encode() + b"\0", 87, lambda body: body_json(body) == {"UID": UID, **proof}),
    ]
    for command, body, answer, check in table:
        monitor.drain()
        monitor.send(command, body)
        if answer is not None:
            # Wait for the answer before the next request: the door station
            # answers from its port 13554 and must not be sent to meanwhile.
            found = monitor.receive(answer)
            assert found is not None, (command, body)
            assert check(found[0]), (command, body, found[0])
        assert fence(monitor) == [], (command, body)
    assert not any(evidence in line or "pass1234" in line for line in door.lines)
    assert door.stop() == 0


PAIRS = r'''
import select, socket, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("0.0.0.0", 13554))
first, second = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
lost = 0
for i in range(int(sys.argv[3])):
    sock.sendto(first, (sys.argv[4], 13554))
    # The second request follows at a spread of delays, so that some arrive
    # while the answer to the first one is going out.
    begun = time.perf_counter()
    while time.perf_counter() - begun < (i % 40) * 0.000025:
        pass
    sock.sendto(second, (sys.argv[4], 13554))
    sizes, deadline = set(), time.monotonic() + float(sys.argv[5])
    while len(sizes) < 2 and time.monotonic() < deadline:
        if select.select([sock], [], [], 0.05)[0]:
            sizes.add(len(sock.recvfrom(2048)[0]))
    lost += len(sizes) < 2
print(lost)
'''


def test_requests_that_arrive_while_an_answer_goes_out_are_answered(door):
    start(door)
    # Skills (a long answer) and the human-detection result (a short one), back to back.
    # Each pair's answers are waited for a second, stretched with the time scale.
    peer = door.peer(sys.executable, "-c", PAIRS, frame(60, b"").hex(), frame(62, b"").hex(), "500", DOOR,
                     str(scaled(1.0)), stdout=subprocess.PIPE, text=True)
    output, _ = peer.communicate(timeout=scaled(120))
    assert output.strip() == "0", "pairs with a lost answer: " + output
    assert door.stop() == 0
