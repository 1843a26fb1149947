"""The P2P library's ICE agent (p2p_ice_peer) in the device namespace behind
nat-a against python3-aioice, libnice (p2p_nice_peer) or itself in the app
namespace behind nat-b, the test
carrying their candidate lines and credentials: server-reflexive through
two cone NATs, a role conflict when both start controlling, and relayed
through two symmetric NATs (path class 2) with the library on both sides. Once connected, bytes go through aioice's echo and back.
Data-mode sessions between two library instances or with python3-aioice's
agent as the app's path, and the live view to a GStreamer webrtcbin viewer,
run over the library's ICE path in the lab."""
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import natlab  # noqa: E402
from harness import scaled  # noqa: E402

PY = "/usr/bin/python3"


def tool(name):
    doorpanel = os.environ.get("DOORPANEL_BIN", "")
    return os.path.join(os.path.dirname(os.path.dirname(doorpanel)), "tests", name)


def have_aioice():
    return subprocess.run([PY, "-c", "import aioice"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


needs_lab = pytest.mark.skipif(shutil.which("turnserver") is None or shutil.which("nft") is None
                               or not have_aioice(), reason="coturn, nftables and aioice make the lab")


class LinePeer:
    """A line-protocol program in a lab namespace."""

    def __init__(self, lab, role, argv):
        self.err_path = os.path.join(lab.dir, role + ".err")
        with open(self.err_path, "w") as err:
            self.proc = lab.popen(role, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=err, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait(self, prefix, timeout=60):
        """The first line with prefix; the time limit stretches with the time scale."""
        end = time.monotonic() + scaled(timeout)
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None and time.monotonic() >= end:
                raise AssertionError("no %r; seen: %s\n%s" % (prefix, "\n".join(self.seen[-40:]), self.errors()))
            if line is None:
                if self.proc.poll() is not None:
                    raise AssertionError("peer ended; seen: %s" % "\n".join(self.seen[-40:]))
                continue
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def errors(self):
        with open(self.err_path) as f:
            text = f.read()
        return text[-6000:]

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def gather(self):
        """Credentials and candidate lines up to the end of gathering."""
        creds = self.wait("creds ")
        cands = []
        while True:
            line = self.wait("")
            if line == "gathered":
                return creds, cands
            if line.startswith("cand "):
                cands.append(line)


STUN = "%s:3478" % natlab.TURN1


def servers(turn):
    items = ['{"urls":"stun:%s"}' % STUN]
    if turn:
        items.append('{"urls":"turn:%s","username":"%s","credential":"%s"}'
                     % (STUN, natlab.TURN_USER, natlab.TURN_PASSWORD))
    return "[" + ",".join(items) + "]"


CASES = [
    # name, nat-a, nat-b, device role, far peer ("aioice" or the library
    # itself), far peer controlling, TURN, expected path class
    ("srflx through two cone NATs", "cone", "cone", 2, "aioice", False, False, 1),
    ("both controlling: 487 settles the roles", "cone", "cone", 2, "aioice", True, False, 1),
    ("relayed through two symmetric NATs", "symmetric", "symmetric", 2, "library", False, True, 2),
    ("relayed through two symmetric NATs, aioice", "symmetric", "symmetric", 2, "aioice", False, True, 2),
    ("srflx through two cone NATs, libnice", "cone", "cone", 2, "libnice", False, False, 1),
    ("both controlling, libnice", "cone", "cone", 2, "libnice", True, False, 1),
    ("relayed through two symmetric NATs, libnice", "symmetric", "symmetric", 2, "libnice", False, True, 2),
]


@needs_lab
@pytest.mark.parametrize("name,nat_a,nat_b,role,far,far_controlling,turn,path", CASES, ids=[c[0] for c in CASES])
def test_ice_through_the_lab(name, nat_a, nat_b, role, far, far_controlling, turn, path):
    lab = natlab.NatLab(nat_a=nat_a, nat_b=nat_b)
    try:
        device = LinePeer(lab, "device", [tool("p2p_ice_peer"), str(role), servers(turn)])
        role_word = "controlling" if far_controlling else "controlled"
        if far == "aioice":
            argv = [PY, os.path.join(HERE, "aioice_peer.py"), role_word, STUN]
            if turn:
                argv += [STUN, natlab.TURN_USER, natlab.TURN_PASSWORD]
        elif far == "libnice":
            if not os.path.exists(tool("p2p_nice_peer")):
                pytest.skip("built without libnice-dev")
            argv = [tool("p2p_nice_peer"), role_word, natlab.TURN1, "3478"]
            if turn:
                argv += [natlab.TURN1, "3478", natlab.TURN_USER, natlab.TURN_PASSWORD]
        else:
            argv = [tool("p2p_ice_peer"), "2" if far_controlling else "1", servers(turn)]
        app = LinePeer(lab, "app", argv)
        d_creds, d_cands = device.gather()
        a_creds, a_cands = app.gather()
        if turn:
            assert any("typ relay" in c for c in d_cands), d_cands
        device.say(a_creds)
        app.say(d_creds)
        for c in a_cands:
            device.say(c)
        for c in d_cands:
            app.say(c)
        device.say("end")
        app.say("end")
        state = device.wait("state ", timeout=60)
        assert state.startswith("state 1 path %d" % path), state + "\n" + "\n".join(device.seen) + device.errors()
        app.wait("state 1 path %d" % path if far == "library" else "state connected", timeout=60)
        device.say("send 0011223344556677")
        app.wait("data 0011223344556677", timeout=20)
        if far != "library":
            # aioice and libnice echo what they receive.
            device.wait("data 0011223344556677", timeout=20)
        assert not [l for l in device.seen if l.startswith("refused")], device.seen
    finally:
        lab.close()


BRIDGE = (natlab.TURN1, 47000)
MIB = 1 << 20

SESSION_CASES = [
    # name, nat-a, nat-b, TURN in the server list
    ("direct through two cone NATs", "cone", "cone", False),
    ("relayed through two symmetric NATs", "symmetric", "symmetric", True),
]


def transfer_lines(peer):
    """{stream: sha256} of what the peer sent and received, once it has reported both."""
    sent, recv = {}, {}
    while True:
        line = peer.wait("", timeout=120)
        words = line.split()
        if words[0] == "SENT":
            sent[int(words[1])] = (int(words[2]), words[3])
        elif words[0] == "RECV":
            recv[int(words[1])] = (int(words[2]), words[3], int(words[4]), int(words[5]))
            return sent, recv
        elif words[0] == "HANDLE":
            assert int(words[1]) > 0, line + "\n" + peer.errors()


@needs_lab
@pytest.mark.parametrize("name,nat_a,nat_b,turn", SESSION_CASES, ids=["direct through two cone NATs",
                                                                 "relayed through two symmetric NATs"])
def test_data_session_over_ice(name, nat_a, nat_b, turn):
    """A data-mode session between two library instances (p2p_peer with the
    library's ICE agent as the path; the app offers the ICE server list in
    its token, nothing else), signalling
    through the bridge in wan: 1 MiB each way over the ICE path."""
    lab = natlab.NatLab(nat_a=nat_a, nat_b=nat_b)
    try:
        for peer in library_session(lab, servers(turn), 7):
            with open(peer.err_path) as f:
                log = f.read()
            assert "create ice session" in log, log
    finally:
        lab.close()


def library_session(lab, ices, seed):
    """Two library instances (p2p_peer) in a data-mode session whose only
    path is their ICE agent with the given server list, signalling through
    the bridge in wan: 1 MiB each way on one channel, checked. The two
    peers (device, app), their logs still to be read."""
    bridge = LinePeer(lab, "wan", [PY, os.path.join(os.path.dirname(HERE), "p2p", "signaling_bridge.py"),
                                  "--host", BRIDGE[0], "--port", str(BRIDGE[1])])
    bridge.wait("READY", timeout=20)
    common = ["--bridge", str(BRIDGE[1]), "--bridge-host", BRIDGE[0], "--channels", "1",
              "--bytes", str(MIB), "--seed", str(seed), "--ices", ices]
    if os.environ.get("P2P_PEER_LOG_LEVEL"):
        # The agents' checks in the peers' logs, for a run that fails.
        common += ["--log-level", os.environ["P2P_PEER_LOG_LEVEL"]]
    device = LinePeer(lab, "device", [tool("p2p_peer"), "--role", "device", "--id", "device-1",
                                      "--remote", "app-1"] + common)
    app = LinePeer(lab, "app", [tool("p2p_peer"), "--role", "app", "--id", "app-1", "--remote", "device-1"]
                               + common)
    d_sent, d_recv = transfer_lines(device)
    a_sent, a_recv = transfer_lines(app)
    assert d_recv[0][2:] == (0, 0) and a_recv[0][2:] == (0, 0), (d_recv, a_recv)
    assert d_recv[0][:2] == a_sent[0], (d_recv, a_sent, device.errors())
    assert a_recv[0][:2] == d_sent[0], (a_recv, d_sent, app.errors())
    assert a_sent[0][0] == MIB
    # The ICE path carried it: the only path either side has.
    for peer in (device, app):
        with open(peer.err_path) as f:
            log = f.read()
        assert "on ice status: 1" in log, log[-6000:]
    return device, app


@needs_lab
def test_data_session_over_ipv6_with_the_server_by_name():
    """The lab with IPv6 beside IPv4: coturn listens on an IPv6 address too,
    and the peers get the STUN server by name only (their hosts files name
    it by its IPv6 address). The agents gather IPv6 host and server-reflexive
    candidates, and a data-mode session between two library instances
    carries 1 MiB each way over an IPv6 pair."""
    lab = natlab.NatLab(ipv6=True)
    try:
        device, app = library_session(lab, '[{"urls":"stun:%s:3478"}]' % natlab.TURN_NAME, 9)
        for peer, own, far in ((device, natlab.DEVICE6, natlab.APP6), (app, natlab.APP6, natlab.DEVICE6)):
            with open(peer.err_path) as f:
                log = f.read()
            # Its own IPv6 address went out in a candidate line of the
            # signalled form, and the pair chosen joins the two IPv6 hosts.
            assert "a=candidate:" in log and own in log, log[-6000:]
            nominated = [line for line in log.splitlines() if "nominated check" in line]
            assert nominated and own in nominated[-1] and far in nominated[-1], nominated or log[-6000:]
    finally:
        lab.close()


AIOICE_SESSION_CASES = [
    # name, nat-a, nat-b, TURN in the server list
    ("srflx through two cone NATs", "cone", "cone", False),
    ("relayed through two symmetric NATs", "symmetric", "symmetric", True),
]


@needs_lab
@pytest.mark.parametrize("name,nat_a,nat_b,turn", AIOICE_SESSION_CASES, ids=[c[0] for c in AIOICE_SESSION_CASES])
def test_data_session_with_aioice(name, nat_a, nat_b, turn):
    """A data-mode session whose app side is python3-aioice's agent with the
    Python session of datamode_peer.py on top (aioice_datamode_app.py),
    against the library as device (p2p_peer) over its ICE agent: 1 MiB each
    way, intact."""
    lab = natlab.NatLab(nat_a=nat_a, nat_b=nat_b)
    try:
        bridge = LinePeer(lab, "wan", [PY, os.path.join(os.path.dirname(HERE), "p2p", "signaling_bridge.py"),
                                      "--host", BRIDGE[0], "--port", str(BRIDGE[1])])
        bridge.wait("READY", timeout=20)
        device_argv = [tool("p2p_peer"), "--role", "device", "--id", "device-1", "--remote", "app-1",
                       "--bridge", str(BRIDGE[1]), "--bridge-host", BRIDGE[0], "--channels", "1",
                       "--bytes", str(MIB), "--seed", "7", "--ices", servers(turn)]
        if os.environ.get("P2P_PEER_LOG_LEVEL"):
            device_argv += ["--log-level", os.environ["P2P_PEER_LOG_LEVEL"]]
        device = LinePeer(lab, "device", device_argv)
        app = LinePeer(lab, "app", [PY, os.path.join(HERE, "aioice_datamode_app.py"), BRIDGE[0], str(BRIDGE[1]),
                                    servers(turn), str(MIB), "11"])
        app.wait("CONNECTED", timeout=60)
        a_sent = app.wait("SENT 0", timeout=120).split()
        a_recv = app.wait("RECV 0", timeout=30).split()
        d_sent, d_recv = transfer_lines(device)
        assert int(a_sent[2]) == MIB and int(a_recv[2]) == MIB, (a_sent, a_recv, app.errors())
        assert d_recv[0] == (MIB, a_sent[3], 0, 0), (d_recv, a_sent, device.errors())
        assert (MIB, a_recv[3]) == d_sent[0], (a_recv, d_sent)
        # Nothing forged or broken reached the app's channel.
        assert a_recv[4:] == ["0", "0"], a_recv
        with open(device.err_path) as f:
            log = f.read()
        assert "on ice status: 1" in log, log
        nominated = [l for l in log.splitlines() if "nominated check" in l]
        assert nominated and ((natlab.TURN1 + ":") in nominated[0]) == turn, nominated
    finally:
        lab.close()


def source_hashes():
    """framemd5 of the test pattern the device pushes (made by its first run)."""
    build = os.path.dirname(os.path.dirname(os.environ.get("DOORPANEL_BIN", "")))
    fixture = os.path.join(build, "test-fixtures", "pattern-320x240.h264")
    return frame_hashes(fixture)


def frame_hashes(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=60).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines()
            if line and not line.startswith("#") and "," in line]


LIVE_FRAMES = 50
LIVE_CASES = [
    # name, nat-a, nat-b, TURN in the server lists, loss in percent on both routers
    pytest.param("direct through two cone NATs", "cone", "cone", False, 0, id="direct through two cone NATs"),
    pytest.param("relayed through two symmetric NATs with 5 % loss", "symmetric", "symmetric", True, 5,
                 id="relayed through two symmetric NATs with 5 % loss"),
]


@needs_lab
@pytest.mark.parametrize("name,nat_a,nat_b,turn,loss", LIVE_CASES)
def test_live_view_over_ice(name, nat_a, nat_b, turn, loss):
    """The device (p2p_live_device, behind nat-a) pushes the test pattern to
    a webrtcbin viewer behind nat-b over the library's ICE path: the
    viewer's pictures decode to the source's framemd5 from its first key
    picture on (with loss, NACK brings the lost packets again), and the
    viewer's PCMU reaches the device's frame reader."""
    lab = natlab.NatLab(nat_a=nat_a, nat_b=nat_b, loss_a=loss, loss_b=loss, spare_port=BRIDGE[1])
    try:
        bridge = LinePeer(lab, "wan", [PY, os.path.join(os.path.dirname(HERE), "p2p", "signaling_bridge.py"),
                                      "--host", BRIDGE[0], "--port", str(BRIDGE[1])])
        bridge.wait("READY", timeout=20)
        device_argv = [tool("p2p_live_device"), "--bridge", str(BRIDGE[1]), "--bridge-host", BRIDGE[0],
                       "--rounds", "5"]
        if os.environ.get("P2P_PEER_LOG_LEVEL"):
            device_argv += ["--log-level", os.environ["P2P_PEER_LOG_LEVEL"]]
        device = LinePeer(lab, "device", device_argv)
        out = os.path.join(lab.dir, "viewer.h264")
        viewer = LinePeer(lab, "app", [PY, os.path.join(HERE, "webrtcbin_viewer.py"), BRIDGE[0], str(BRIDGE[1]),
                                       servers(turn), out, str(LIVE_FRAMES)])
        line = viewer.wait("FRAMES", timeout=60)
        assert line == "FRAMES %d" % LIVE_FRAMES, line
        audio = device.wait("AUDIO", timeout=30).split()
        assert int(audio[1]) > 0, (audio, device.errors())
        got = frame_hashes(out)
        want = source_hashes()
        assert len(want) == 50, want
        # The viewer starts at a key picture: one of the source's.
        start = want.index(got[0]) if got and got[0] in want else -1
        assert start >= 0, (got[:5], want[:5])
        expected = (want * 3)[start:start + LIVE_FRAMES]
        assert got == expected, ["%d: %s %s" % (i, g, e) for i, (g, e) in enumerate(zip(got, expected)) if g != e]
        assert len(got) == LIVE_FRAMES
        with open(device.err_path) as f:
            log = f.read()
        # Relayed: the pair ends at the coturn relay (the viewer's or ours).
        nominated = [l for l in log.splitlines() if "nominated check" in l]
        assert nominated and ((natlab.TURN1 + ":") in nominated[0]) == turn, nominated
        if loss:
            assert "handle nack" in log, "nothing was lost?"
    finally:
        lab.close()
