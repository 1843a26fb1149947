"""The floor bus from a floor device's side: a door station given a building
room finds its room's monitor, asks it to bind until acknowledged, answers
searches and handshakes for its room, acknowledges commands, drops repeats,
and mirrors messages to a debug host."""
import re

import pytest

from floor import BROADCAST_PORT, DOOR, PEER, UNICAST_PORT, FloorDevice, message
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

    # Auto-bind starts 5 s after the floor receiver: searches 200 ms apart.
    # The monitor lets two go by and answers the third.
    searches = []
    for _ in range(3):
        body, local, address, stamp = floor_device.expect(1, timeout=30)
        assert (local, address) == (BROADCAST_PORT, DOOR)
        searches.append((body, stamp))
    search = searches[-1][0]
    assert re.fullmatch(r"[0-9a-f]{12}", search["Token"])
    assert {k: search[k] for k in ("LocalDevType", "RemoteDevType", "IP", "SrcRoom", "DstRoom", "DstExtension")} == {
        "LocalDevType": "SubDoor", "RemoteDevType": "Monitor", "IP": DOOR, "SrcRoom": ROOM, "DstRoom": ROOM,
        "DstExtension": 1}
    assert all(body["Token"] == search["Token"] for body, _ in searches)
    assert all(gap >= 0.15 for gap in gaps([stamp for _, stamp in searches])), gaps([s for _, s in searches])
    door.wait_for(r"Auto bind \[3\] 1020304")

    floor_device.unicast(2, message(search["Token"], ROOM, ROOM, local="Monitor", remote="SubDoor"))
    # "BindMonitor" until acknowledged: the first goes unanswered.
    binds = [floor_device.expect(45), floor_device.expect(45)]
    bind = binds[1][0]
    assert bind["Token"] == search["Token"]
    assert {k: bind[k] for k in ("Mac", "MonitorIP", "RingButton", "MaxRingButton", "RingButtonStatus")} == {
        "Mac": "02:d0:0e:77:00:02", "MonitorIP": PEER, "RingButton": 1, "MaxRingButton": 4, "RingButtonStatus": 0}
    assert binds[0][1:3] == (UNICAST_PORT, DOOR)
    assert binds[1][3] - binds[0][3] >= 0.15
    floor_device.unicast(42, bind)
    # A repeat already sent before the acknowledgement arrived may still come
    # in (a loaded machine); then they stop, long before all six are spent.
    late = 0
    while floor_device.receive(45, timeout=1.0) is not None:
        late += 1
    assert len(binds) + late < 6, "BindMonitor repeats went on after the acknowledgement"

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
    assert floor_device.receive(2, timeout=0.5) is None

    # A handshake is answered once; its repeat (same token, same sender) is dropped.
    handshake = message("4a4d00000001", MONITOR_ROOM, ROOM)
    floor_device.unicast(39, handshake)
    assert floor_device.expect(40)[0]["Token"] == "4a4d00000001"
    floor_device.unicast(39, handshake)
    assert floor_device.receive(40, timeout=0.5) is None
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
    takeup = message("a1a100000002", MONITOR_ROOM, ROOM)
    floor_device.unicast(5, takeup)
    mirror, address, port = floor_device.mirrored()
    assert (address, port) == (DOOR, 21562)
    assert {k: mirror[k] for k in ("Order", "SrcIP", "DstIP")} == {"Order": "Takeup", "SrcIP": PEER, "DstIP": DOOR}
    assert body_json(mirror["Body"].encode()) == takeup
    assert isinstance(mirror["Seq"], int)
    floor_device.broadcast(25, message("deb000000002", 1020000, 0, local="Tool"))
    door.wait_for(r"floor debug mode off")
