"""A test floor device (an indoor monitor on the floor bus), written from the
floor message: the monitor protocol's frame (see monitor.py, whose cipher it
shares) with a JSON body, broadcasts to UDP 21558, unicasts to UDP
21560, and the door station's debug mirror arriving as plain JSON on 13792.
"""
import json

from harness import scaled
from monitor import Monitor, body_json, frame, parse, text

BROADCAST_PORT = 21558
UNICAST_PORT = 21560
DEBUG_HOST_PORT = 13792
PEER = "169.254.77.1"
DOOR = "169.254.77.2"


def message(token, src_room, dst_room, local="Monitor", remote="SubDoor", ip=PEER, **extra):
    body = {"Token": token, "LocalDevType": local, "RemoteDevType": remote, "IP": ip,
            "SrcRoom": src_room, "DstRoom": dst_room, "SrcExtension": 1, "DstExtension": 1}
    body.update(extra)
    return body


class FloorDevice(Monitor):
    """Holds the floor ports and the debug host's port in the peer namespace."""

    def __init__(self, door):
        super().__init__(door, ports=(BROADCAST_PORT, UNICAST_PORT, DEBUG_HOST_PORT))

    def unicast(self, command, body):
        self.send_raw(frame(command, text(body)), port=UNICAST_PORT, address=DOOR, origin=str(UNICAST_PORT))

    def broadcast(self, command, body):
        self.send_raw(frame(command, text(body)), port=BROADCAST_PORT, address="169.254.255.255", origin="bcast")

    def expect(self, command, timeout=5.0):
        """The next frame of the command as (JSON body, local port, sender address, arrival time);
        the time limit stretches with the test time scale."""
        return self.expect_any((command,), timeout)[1:]

    def expect_any(self, commands, timeout=5.0):
        """The next frame of one of the commands as (command, JSON body, local port, sender address,
        arrival time); those before it are dropped."""
        def accept(local, address, port, data, stamp):
            opened = parse(data, self.cipher)
            if opened and opened[0] in commands:
                return opened[0], body_json(opened[1]), local, address, stamp
            return None

        found = self._next(accept, scaled(timeout))
        assert found is not None, "no floor command %s" % " or ".join(str(command) for command in commands)
        return found

    def mirrored(self, timeout=5.0):
        found = self.receive_plain(DEBUG_HOST_PORT, timeout)
        assert found is not None, "nothing mirrored"
        data, address, port = found
        return json.loads(data.decode()), address, port


