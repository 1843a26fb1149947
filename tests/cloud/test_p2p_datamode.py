"""The P2P library's data mode against a peer written apart from it: the
Python app of datamode_peer.py offers a data-mode session to the library as
device (p2p_peer, orvi_p2p_rtc_listen) through the signalling bridge, and
1 MiB goes each way on channel 0 over the test path on 127.0.0.1, which
loses 5 % of the device's datagrams."""
import hashlib
import os
import random
import socket
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from datamode_peer import DataModeApp  # noqa: E402
from harness import scaled  # noqa: E402

SIZE = 1 << 20


def peer_binary():
    doorpanel = os.environ.get("DOORPANEL_BIN", "")
    return os.path.join(os.path.dirname(os.path.dirname(doorpanel)), "tests", "p2p_peer")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_line(stream, prefix, timeout):
    """The first line with prefix; the time limit stretches with the time scale."""
    end = time.monotonic() + scaled(timeout)
    while time.monotonic() < end:
        line = stream.readline()
        if not line:
            return None
        if line.startswith(prefix):
            return line.strip()
    return None


@pytest.mark.skipif(not os.path.exists(peer_binary()), reason="p2p_peer is built with the cloud build only")
def test_python_app_exchanges_a_mebibyte_with_the_device(tmp_path):
    bridge_port = free_udp_port()
    bridge = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "p2p", "signaling_bridge.py"), "--port",
                               str(bridge_port), "--seed", "5", "--dup", "20", "--delay-ms", "20"],
                              stdout=subprocess.PIPE, text=True)
    device_log = open(tmp_path / "device.log", "w+")
    device = None
    try:
        assert wait_line(bridge.stdout, "READY", 20) is not None
        device = subprocess.Popen([peer_binary(), "--role", "device", "--id", "device-1", "--remote", "app-py",
                                   "--bridge", str(bridge_port), "--bytes", str(SIZE), "--seed", "9", "--channels",
                                   "1", "--loss", "5"], stdout=subprocess.PIPE, stderr=device_log, text=True)
        app = DataModeApp("app-py", "device-1", bridge_port)
        assert app.register(timeout=scaled(10))
        # The bridge drops messages for a peer not registered yet: the offer
        # is sent again each second until the device answers (the library
        # takes the copies as repeats of one offer).
        end = time.monotonic() + scaled(20)
        while not app.answered and time.monotonic() < end:
            app.offer()
            deadline = time.monotonic() + 1.0
            while not app.answered and time.monotonic() < deadline:
                app.step(0.05)
        assert app.answered, "the device never answered"
        data = random.Random(3).randbytes(SIZE)
        received = app.exchange(data, SIZE, timeout=scaled(120))
        assert len(received) == SIZE
        sent_line = wait_line(device.stdout, "SENT 0", 30)
        recv_line = wait_line(device.stdout, "RECV 0", 30)
        assert sent_line == "SENT 0 %d %s" % (SIZE, hashlib.sha256(received).hexdigest())
        assert recv_line == "RECV 0 %d %s 0 0" % (SIZE, hashlib.sha256(data).hexdigest())
        assert app.refused == 0 and app.channel.dropped == 0
        # The app's "disconnect" lets the device's blocked reader go.
        app.disconnect()
        released = wait_line(device.stdout, "RELEASED", 30)
        assert released == "RELEASED -13 CLOSED -13"
        assert device.wait(timeout=scaled(30)) == 0
    finally:
        for proc in (device, bridge):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        device_log.close()
