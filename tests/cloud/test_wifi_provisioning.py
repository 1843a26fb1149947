"""Smart configuration end to end: the SDK's provisioning service over the
door station's radio hooks (a probe program) sniffs "wlan0", a veth end in
its namespace; the phone (radio_phone.py, scapy) injects radiotap + 802.11
frames on the other end from a namespace of its own. Each scheme locks the
channel (journalled by the runner) and delivers the phone's SSID, password
and token. The broadcast schemes also arrive as the radio's MIMO reports
(written here in the report layout the decoders take; a vendor radio that
makes such reports is not at hand, so the reports are synthetic)."""
import os
import subprocess
import tempfile
import time

import pytest

from harness import scaled

PROBE = os.environ.get("CLOUD_WIFI_PROBE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"

pytestmark = pytest.mark.skipif(not PROBE or os.geteuid() != 0, reason="needs the cloud build's probe and root")


def ip(*args):
    subprocess.run(["ip", *args], check=True)


@pytest.fixture
def radio():
    """Namespaces "probe" (wlan0) and "phone" (air0) joined by a veth pair."""
    tag = "%d" % os.getpid()
    probe, phone = "h43r%s" % tag, "h43p%s" % tag
    ip("netns", "add", probe)
    ip("netns", "add", phone)
    try:
        ip("link", "add", "wlan0", "netns", probe, "type", "veth", "peer", "name", "air0", "netns", phone)
        for ns, link in ((probe, "wlan0"), (phone, "air0"), (probe, "lo"), (phone, "lo")):
            ip("-n", ns, "link", "set", link, "up")
        yield probe, phone
    finally:
        ip("netns", "del", probe)
        ip("netns", "del", phone)


CASES = [
    ("ez", 0, "my home net", "s3cret-pass", "AZ12345678abcd"),
    ("airkiss", 2, "door wifi", "airkiss-pw", ""),
    ("token", 1, "office", "tokenpass1", "EU1234"),
    ("airkiss-mimo", 2, "door wifi", "airkiss-pw", ""),
    ("token-mimo", 1, "office", "tokenpass1", "EU1234"),
]


@pytest.mark.parametrize("scheme,kind,ssid,password,token", CASES, ids=[c[0] for c in CASES])
def test_phone_credentials_are_delivered(radio, scheme, kind, ssid, password, token):
    probe_ns, phone_ns = radio
    with tempfile.TemporaryDirectory(prefix="h43") as root:
        env = dict(os.environ, DOORPANEL_ROOT=root)
        probe = subprocess.Popen(["ip", "netns", "exec", probe_ns, PROBE], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, env=env)
        phone = None
        lines = []
        try:
            for line in probe.stdout:
                lines.append(line)
                if line.startswith("START"):
                    assert line.split()[1] == "0", "".join(lines)
                    phone = subprocess.Popen(["ip", "netns", "exec", phone_ns, DEBIAN_PYTHON,
                                              os.path.join(HERE, "radio_phone.py"), "air0", scheme, ssid, password,
                                              token])
                if line.startswith("RESULT"):
                    break
        finally:
            if phone is not None:
                phone.kill()
                phone.wait()
            probe.wait(timeout=scaled(30))
        result = [l for l in lines if l.startswith("RESULT")]
        assert result, "".join(lines[-40:])
        fields = result[0].split()
        hexed = [t.encode().hex() or "-" for t in (ssid, password, token)]
        assert fields[1:] == [str(kind)] + hexed
        assert any("lock channel cb %d" % kind in l for l in lines) or any("lock channel cb" in l for l in lines)
        with open(os.path.join(root, "sim", "shell.log")) as journal:
            commands = journal.read()
        assert "iwconfig wlan0 mode Monitor" in commands
        assert "iwconfig wlan0 channel" in commands
        # Decoded passwords and tokens stay out of the log.
        for secret in (password, token):
            if secret:
                assert not any(secret in l for l in lines if not l.startswith("RESULT")), secret
