"""A hostile LAN host holds 1100 idle RTSP connections against a door station
started with fewer descriptors than that: the connection cap keeps the
descriptors, so a client that was watching keeps its pictures, SIP and the
floor bus still answer, no false tamper alarm goes off, the log stays short,
and the idle connections are closed after the request time-out."""
import resource
import select
import subprocess
import sys
import time

from floor import DOOR, FloorDevice, message
from harness import DOOR_ADDRESS, scaled
from probes import rtsp_codecs, sip_options

NOFILE = 512          # the door's descriptor limit, below the flood
FLOOD = 1100          # idle connections
CAP = 64              # the default RTSP connection cap
ROOM = 1020304        # area 1, unit 2, room 304 on the one call button
MONITOR_ROOM = 1020101

# Holds FLOOD idle connections to the RTSP port; prints how many the door
# kept open (did not close within the seconds given), then how many it
# closed, and exits when standard input closes.
HOLDER = r"""
import resource, select, socket, sys, time
host, count, settle = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, count + 256))
socks = []
for _ in range(count):
    s = socket.create_connection((host, 554), timeout=10)
    s.setblocking(False)
    socks.append(s)
def open_ones():
    alive = []
    for s in socks:
        try:
            alive.append(s) if s.recv(1) != b"" else None
        except BlockingIOError:
            alive.append(s)
        except OSError:
            pass
    return alive
deadline = time.monotonic() + settle
while len(open_ones()) > 64 and time.monotonic() < deadline:
    time.sleep(0.2)
print("kept", len(open_ones()), flush=True)
while True:
    ready, _, _ = select.select([sys.stdin], [], [], 1.0)
    if ready and not sys.stdin.readline():
        break
    print("open", len(open_ones()), flush=True)
"""

def lower_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))


def read_line(process, timeout):
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    assert ready, "no output in %.0f s" % timeout
    return process.stdout.readline().strip()


def frames_decoded(progress, timeout=10.0):
    """The latest frame count of ffmpeg's -progress output."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        line = read_line(progress, deadline - time.monotonic())
        if line.startswith("frame="):
            return int(line.split("=", 1)[1])
    raise AssertionError("no progress from the watching client")


def test_idle_connections_never_take_the_doors_descriptors(door):
    door.write("/DeviceInfo/MultiFloorRoomInfo.conf",
               '{"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":304}]}\0')
    door.start(preexec_fn=lower_descriptor_limit)
    door.wait_for(r"startup complete", timeout=30)
    door.wait_for(r"URL: rtsp://%s/01/sub" % DOOR_ADDRESS, timeout=30)
    door.wait_for(r"INSTALL OK", timeout=30)
    floor_device = FloorDevice(door)
    watcher = holder = None
    try:
        # A client watches before the flood.
        watcher = door.peer("ffmpeg", "-v", "error", "-nostdin", "-nostats", "-progress", "pipe:1",
                            "-rtsp_transport", "tcp", "-i", "rtsp://admin:pilot527@%s/01/sub" % DOOR_ADDRESS,
                            "-f", "null", "-", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert frames_decoded(watcher, timeout=30) >= 0
        flood_start = len(door.lines)
        # The door closes the connections past its cap within seconds, more on a crowded machine.
        holder = door.peer(sys.executable, "-c", HOLDER, DOOR_ADDRESS, str(FLOOD), str(scaled(10)),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        kept = read_line(holder, scaled(60))
        # The cap less the watcher: every other connection was closed, the
        # oldest silent ones making room for the newer.
        assert kept == "kept %d" % (CAP - 1), kept

        # The watcher's pictures keep coming.
        before = frames_decoded(watcher)
        deadline = time.monotonic() + scaled(10)
        while frames_decoded(watcher) <= before:
            assert time.monotonic() < deadline, "the watching client got no new pictures"

        # SIP answers.
        assert sip_options(door).startswith("SIP/2.0 ")

        # The floor bus answers a search for the door's room.
        floor_device.broadcast(1, message("fd0000000001", MONITOR_ROOM, ROOM))
        answer, _, address, _ = floor_device.expect(2)
        assert answer["Token"] == "fd0000000001" and address == DOOR

        # The idle connections are closed after the 30 s request time-out.
        deadline = time.monotonic() + 30 + scaled(30)
        while True:
            line = read_line(holder, scaled(10))
            if line == "open 0" or time.monotonic() > deadline:
                break
        assert line == "open 0", line
        # A new client is served again.
        assert "hevc" in rtsp_codecs(door)

        flood_lines = door.lines[flood_start:]
        assert not [line for line in flood_lines if "Alarm Ring" in line]
        assert not [line for line in flood_lines if "cannot be read" in line]
        assert door.process.poll() is None
        # A bounded log: one line for the cap, none per refused or idle client.
        assert len(flood_lines) < 200, "\n".join(flood_lines[-50:])
        assert sum("further clients are refused" in line for line in flood_lines) <= 2
    finally:
        for process in (holder, watcher):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        floor_device.close()
    assert door.stop() == 0
