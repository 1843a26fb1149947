"""Settings files, logging set-up and remote logging on the first start of a fresh root."""
import json
import os
import subprocess
import sys

from harness import scaled

# A log server in the peer namespace: prints every datagram until start-up is
# complete, waiting for each at most the seconds given.
LOG_SERVER = r"""
import socket, sys
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("169.254.77.1", 13682))
server.settimeout(float(sys.argv[1]))
print("ready", flush=True)
while True:
    text = server.recv(4096).decode("utf-8", "replace")
    print(text.rstrip("\n"), flush=True)
    if "startup complete" in text:
        break
"""


def test_first_start_writes_the_settings_and_sends_log_lines_to_the_log_server(door):
    door.write("/DeviceInfo/maintenance.conf", json.dumps(
        {"DebugLog": {"Level": 3, "RemoteLogEn": 1, "LogPort": 13682, "LogServer": "169.254.77.1"}}))
    # A user settings file with two keys: the rest take their defaults, these stay.
    door.write("/DeviceInfo/UserSetting.conf", "[SIP]\nSIPDisplayName=Front door\n[Time]\nTimezone=14\n")
    server = door.peer(sys.executable, "-c", LOG_SERVER, str(scaled(60)), stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "ready"
        door.start()
        door.wait_for(r"startup complete", timeout=30)
        received, _ = server.communicate(timeout=scaled(30))
    finally:
        if server.poll() is None:
            server.kill()
    lines = received.splitlines()
    assert "startup 14: settings" in lines
    assert lines[-1] == "startup complete"

    assert door.read("/DeviceInfo/DeviceSetting.conf") == (
        "[DeviceSetting]\nBrightness=5\nContrast=5\nSaturation=5\nDoorVol=7\nRingbellDur=0\nDoorSnrType=0\n")
    user = door.read("/DeviceInfo/UserSetting.conf")
    assert user.startswith("[UserSetting]\nDoorRingEn=1\nPublicRTSPEn=1\n")
    assert "\nSIPDisplayName=Front door\n" in user
    assert "\nTimezone=14\n" in user
    assert "\n[SIPAccount4]\n" in user
    customer = json.loads(door.read("/DeviceInfo/CustomerConfig.txt").rstrip("\0"))
    assert customer["UnlockTime"] == "5" and customer["GateTime"] == "0.2" and customer["RelayType"] == "0"
    assert door.read("/etc/Fw.conf") == "1.1.23"
    assert door.read("/DeviceInfo/Conf/reboot") == "1\n"
    assert "startup 14: settings" in door.read("/tmp/DoorLog/doorpanel.log")
    assert door.stop() == 0


def test_the_start_removes_what_interrupted_settings_writes_left(door):
    """A power cut or a kill while a settings file is rewritten leaves the
    rewrite's temporary file beside it; the next start removes ours only,
    never a file that merely looks like one."""
    left = ["/DeviceInfo/CustomerConfig.txt.doorpanel-tmp.Ab12Cd",
            "/DeviceInfo/UserSetting.conf.doorpanel-tmp.q0W9e8",
            "/DeviceInfo/orvi.cfgs/orvi_night_mode.doorpanel-tmp.Zx81Yw", "/DeviceInfo/bind.conf.tmp"]
    foreign = ["/DeviceInfo/notes.txt.doorpanel-tmp.Ab12Cd", "/DeviceInfo/CustomerConfig.txt.backup",
               "/DeviceInfo/CustomerConfig.txt.Ab12Cd", "/DeviceInfo/bind.conf.OLD123",
               "/DeviceInfo/UserSetting.conf.orig01", "/etc/resolv.conf.dhcp01", "/DeviceInfo/orvi.cfgs/name.abcdef"]
    for path in left + foreign:
        door.write(path, "half a file")
    door.start()
    door.wait_for(r"startup complete", timeout=30)
    for path in left:
        assert not os.path.exists(door.path(path)), path
        assert any("removed %s, left by an interrupted write" % path in line for line in door.lines), path
    for path in foreign:
        assert door.read(path) == "half a file", path
    assert door.stop() == 0
