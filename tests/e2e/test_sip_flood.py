"""A hostile LAN host opens 1500 SIP-over-TCP connections in quick succession
against a door station with the board's 1024 descriptors. The SIP stack keeps
its own share only (it refuses every further connection at once, with one log
line for the burst), so RTSP, the monitor protocol and SIP over UDP still
answer, and after the flood SIP over TCP is served again."""
import os
import re
import resource
import select
import subprocess
import sys
import time

from harness import DOOR_ADDRESS, scaled
from monitor import body_json, text
from probes import rtsp_codecs, sip_options

FLOOD = 1500           # connections
FLOOD_BATCH = 25       # opened every 100 ms
BOARD_NOFILE = 1024    # the board's descriptor limit
SIP_SHARE = 128        # the descriptors the SIP stack may take by default (sip_max_descriptors)

# Opens count connections to the door's SIP port, a batch every 100 ms, as
# a flooding host does; prints "made" with how many completed their
# handshake within the time given, then holds them until standard input
# closes. The stack listens with a backlog of 5: a handshake that lands
# while that is full is dropped, and the kernel tries it again only after
# 1, 3, 7... s. Spread over seconds, the flood keeps the backlog fed, so a
# stack slowed by a crowded machine still takes its share; a single burst
# could leave it short of its share for a minute.
HOLDER = r"""
import resource, select, socket, sys, time
host, count, batch, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, count + 256))
pending, made = {}, []
watch = select.poll()
deadline = time.monotonic() + limit
opened = 0
while (opened < count or pending) and time.monotonic() < deadline:
    for _ in range(min(batch, count - opened)):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, 5060))
        pending[s.fileno()] = s
        watch.register(s.fileno(), select.POLLOUT)
        opened += 1
    for fd, _ in watch.poll(100):
        watch.unregister(fd)
        made.append(pending.pop(fd))
print("made", len(made), flush=True)
sys.stdin.readline()
"""


def board_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (BOARD_NOFILE, BOARD_NOFILE))


def descriptors(door):
    """How many descriptors the door station holds."""
    return len(os.listdir("/proc/%d/fd" % door.process.pid))


def test_a_sip_over_tcp_flood_is_held_at_the_stacks_share(door, monitor):
    door.start(preexec_fn=board_descriptor_limit)
    door.wait_for(r"startup complete", timeout=30)
    door.wait_for(r"URL: rtsp://%s/01/sub" % DOOR_ADDRESS, timeout=30)
    door.wait_for(r"baresip is ready", timeout=30)
    assert sip_options(door, "tcp").startswith("SIP/2.0 ")
    before = descriptors(door)
    flood_start = len(door.lines)
    holder = door.peer(sys.executable, "-c", HOLDER, DOOR_ADDRESS, str(FLOOD), str(FLOOD_BATCH), str(scaled(30)),
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([holder.stdout], [], [], scaled(90))
        assert ready, "the flood did not start"
        made = holder.stdout.readline().split()
        assert made[0] == "made" and int(made[1]) > SIP_SHARE * 2, made
        # The stack holds its share, not the board's descriptors, until it
        # says it refuses the rest.
        refusing = r"sipua: at its descriptor limit \(\d+\): further connections are refused"
        deadline = time.monotonic() + scaled(60)
        while not [line for line in door.lines[flood_start:] if re.search(refusing, line)]:
            held = descriptors(door)
            assert held <= before + SIP_SHARE + 32, "the flood took %d descriptors" % held
            assert time.monotonic() < deadline, "no refusal line"
            time.sleep(0.2)
        for _ in range(5):
            held = descriptors(door)
            assert held <= before + SIP_SHARE + 32, "the flood took %d descriptors" % held
            time.sleep(0.5)  # samples across the flood, not a wait for a result

        # The other services still take connections and answer.
        assert "hevc" in rtsp_codecs(door)
        monitor.send(7, text({}), port=13555)
        answer = monitor.receive(8)
        assert answer is not None and body_json(answer[0])["DoorIP"] == DOOR_ADDRESS
        assert sip_options(door).startswith("SIP/2.0 ")

        # One line for the burst, none for each refused connection.
        flood_lines = door.lines[flood_start:]
        assert sum("further connections are refused" in line for line in flood_lines) == 1
        assert not [line for line in flood_lines if "fd_listen" in line]

        # The flood ends: its connections close, and SIP over TCP is served again.
        holder.stdin.close()
        holder.wait(timeout=scaled(60))
        deadline = time.monotonic() + scaled(60)
        while descriptors(door) > before + 16:
            assert time.monotonic() < deadline, "the stack kept the closed connections"
            time.sleep(0.2)
        assert sip_options(door, "tcp").startswith("SIP/2.0 ")
        door.wait_for(r"sipua: \d+ connections refused at the descriptor limit", timeout=30, after=flood_start)
        assert door.process.poll() is None
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    assert door.stop() == 0
