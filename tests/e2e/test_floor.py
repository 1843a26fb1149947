"""The floor bus from a floor device's side: a door station given a building
room finds its room's monitor, asks it to bind until acknowledged, answers
searches and handshakes for its room, acknowledges commands, drops repeats,
and mirrors messages to a debug host."""
import re
import time

import pytest

from floor import BROADCAST_PORT, DOOR, PEER, UNICAST_PORT, FloorDevice, message
from harness import scaled
from monitor import body_json, text

ROOM = 1020304        # area 1, unit 2, room 304 on the one call button (ring 3)
MONITOR_ROOM = 1020101


@pytest.fixture
def floor_device(door):
    made = FloorDevice(door)
    yield made
    made.close()


def gaps(stamps):
    return [later - earlier for earlier, later in zip(stamps, stamps[1:])]


def test_auto_bind_finds_the_rooms_monitor_and_asks_it_to_bind(door, floor_device, monitor):
    # The older one-room file is converted on the first start.
    door.write("/DeviceInfo/FloorRoomInfo.conf", '{"AreaNo":1,"UnitNo":2,"RoomNo":304}')
    door.start()
    door.wait_for(r"FloorMode Btn3 \[1020304\] 1-02-0304", timeout=30)
    assert door.read("/DeviceInfo/MultiFloorRoomInfo.conf") == (
        '{"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":304}]}\0')
    with pytest.raises(FileNotFoundError):
        door.read("/DeviceInfo/FloorRoomInfo.conf")

    # Auto-bind starts 5 s after the floor receiver and tries again every
    # 10 s, each round with a token of its own: searches 200 ms apart or,
    # once the monitor is known, a handshake to it. The monitor lets two
    # searches of a round go by and answers the third and each one after it,
    # and answers handshakes. An answer that comes after a round's last
    # search (a crowded machine) finds the round over; the next is answered.
    searches = {}  # token: [(body, arrival)]
    answered = {}  # token: length of the door's output before the first answer
    over = set()  # tokens of rounds left behind

    def reply(command, body):
        answered.setdefault(body["Token"], len(door.lines))
        floor_device.unicast(command, message(body["Token"], ROOM, ROOM, local="Monitor", remote="SubDoor"))

    def next_bind():
        while True:
            command, body, local, address, stamp = floor_device.expect_any((1, 39, 45), timeout=30)
            token = body["Token"]
            if command == 45 and token in answered and token not in over:
                return body, local, address, stamp
            if command == 39:
                reply(40, body)
            elif command == 1:
                assert (local, address) == (BROADCAST_PORT, DOOR)
                searches.setdefault(token, []).append((body, stamp))
                if len(searches[token]) >= 3:
                    reply(2, body)

    # "BindMonitor" until acknowledged: the first goes unanswered. The monitor
    # acknowledges the second twice: the door takes the first copy and drops
    # the other as a repeat, both on its receiver thread, and sends no
    # "BindMonitor" after that. An acknowledgement that comes after the sixth
    # and last one went unanswered ("Get Ack fail") is too late for its round.
    deadline = time.monotonic() + scaled(30)
    while True:
        first = next_bind()
        token = first[0]["Token"]
        second = floor_device.expect(45)
        while second[0]["Token"] != token:
            second = floor_device.expect(45)
        acknowledging = len(door.lines)
        for _ in range(2):
            floor_device.unicast(42, second[0])
        taken, _ = door.wait_for(r"Repeat cmd CmdAck", after=acknowledging)
        if not [line for line in door.lines[answered[token]:taken] if "Get Ack fail" in line]:
            break
        over.add(token)
        assert time.monotonic() < deadline, "every acknowledgement came after the last BindMonitor"
    try:
        went_on, _ = door.wait_for(r"BindMonitor\)|Get Ack fail", timeout=1.0, after=taken)
    except AssertionError:
        went_on = None
    assert went_on is None, "BindMonitor repeats went on after the acknowledgement: " + door.lines[went_on]

    searched = next(found for found in searches.values() if len(found) >= 3)
    search = searched[0][0]
    assert re.fullmatch(r"[0-9a-f]{12}", search["Token"])
    assert all(body["Token"] == search["Token"] for body, _ in searched)
    assert {k: search[k] for k in ("LocalDevType", "RemoteDevType", "IP", "SrcRoom", "DstRoom", "DstExtension")} == {
        "LocalDevType": "SubDoor", "RemoteDevType": "Monitor", "IP": DOOR, "SrcRoom": ROOM, "DstRoom": ROOM,
        "DstExtension": 1}
    assert all(gap >= 0.15 for gap in gaps([stamp for _, stamp in searched])), gaps([s for _, s in searched])
    door.wait_for(r"Auto bind \[3\] 1020304")

    bind = second[0]
    assert {k: bind[k] for k in ("Mac", "MonitorIP", "RingButton", "MaxRingButton", "RingButtonStatus")} == {
        "Mac": "02:d0:0e:77:00:02", "MonitorIP": PEER, "RingButton": 1, "MaxRingButton": 4, "RingButtonStatus": 0}
    assert first[1:3] == (UNICAST_PORT, DOOR)
    assert second[3] - first[3] >= 0.15

    # The monitor then binds over the monitor protocol with the building room.
    monitor.send(9, text({"BindButton": 0, "Mac": "AA:BB:CC:DD:EE:03", "RoomNo": ROOM}))
    answer = monitor.receive(10)
    assert answer is not None, "no bind answer"
    assert "[Ring3]" in door.read("/DeviceInfo/bind.conf")
    assert "RoomNo=%d" % ROOM in door.read("/DeviceInfo/bind.conf")


def test_searches_handshakes_commands_and_the_debug_mirror(door, floor_device):
    door.write("/DeviceInfo/MultiFloorRoomInfo.conf",
               '{"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":304}]}\0')
    door.start()
    door.wait_for(r"NetWork Ready, Init FloorComtaskThread", timeout=30)

    # A search for this door station's room is answered by unicast to the searcher.
    floor_device.broadcast(1, message("5ea4c0000001", MONITOR_ROOM, ROOM, note="kept"))
    answer, local, address, _ = floor_device.expect(2)
    assert (local, address) == (UNICAST_PORT, DOOR)
    assert answer == {"Token": "5ea4c0000001", "LocalDevType": "SubDoor", "RemoteDevType": "Monitor", "IP": DOOR,
                      "SrcRoom": ROOM, "DstRoom": MONITOR_ROOM, "SrcExtension": 1, "DstExtension": 1,
                      "note": "kept"}
    # Searches for another room, or for a monitor, are not.
    floor_device.broadcast(1, message("5ea4c0000002", MONITOR_ROOM, 1020303))
    floor_device.broadcast(1, message("5ea4c0000003", MONITOR_ROOM, ROOM, remote="Monitor"))
    assert floor_device.quiet(2, 0.5)

    # A handshake is answered once; its repeat (same token, same sender) is dropped.
    handshake = message("4a4d00000001", MONITOR_ROOM, ROOM)
    floor_device.unicast(39, handshake)
    assert floor_device.expect(40)[0]["Token"] == "4a4d00000001"
    floor_device.unicast(39, handshake)
    assert floor_device.quiet(40, 0.5)
    door.wait_for(r"Repeat cmd HandShake")

    # A ring is acknowledged with its own body, also when it repeats.
    ring = message("a1a100000001", MONITOR_ROOM, ROOM)
    for _ in range(2):
        floor_device.unicast(3, ring)
        assert floor_device.expect(42)[0] == ring
    door.wait_for(r"Repeat cmd Ring")

    # Debug mode: a tool of the same area and unit becomes the debug host.
    floor_device.broadcast(24, message("deb000000001", 1020000, 0, local="Tool"))
    door.wait_for(r"floor debug mode on, mirror to 169.254.77.1:13792")
    # Any host may ask for the mirror: it shows a body as the log does, its
    # secret members (the token among them) masked.
    takeup = message("a1a100000002", MONITOR_ROOM, ROOM, BindEvidence="6f1d0c2e-44aa")
    floor_device.unicast(5, takeup)
    mirror, address, port = floor_device.mirrored()
    assert (address, port) == (DOOR, 21562)
    assert {k: mirror[k] for k in ("Order", "SrcIP", "DstIP")} == {"Order": "Takeup", "SrcIP": PEER, "DstIP": DOOR}
    assert body_json(mirror["Body"].encode()) == {**takeup, "Token": "***", "BindEvidence": "***"}
    assert isinstance(mirror["Seq"], int)
    floor_device.broadcast(25, message("deb000000002", 1020000, 0, local="Tool"))
    door.wait_for(r"floor debug mode off")
