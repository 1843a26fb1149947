"""Cloud start-up of the cloud build: without a credential file the SDK never
starts; with one made by the fixture the SDK comes up, sets up its ring
buffers and store, and keeps the identity as "gw_bi". The twin's certificate
is accepted for a cloud name and refused for one it lacks."""
import json
import os
import subprocess
import sys

from harness import scaled
from kvstore import read_value

SDK_THREADS = {"cmmod", "wk_th-0", "wk_th-1"}


def thread_names(door):
    names = set()
    task = "/proc/%d/task" % door.process.pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "comm")) as src:
                names.add(src.read().strip())
        except OSError:
            pass
    return names


def test_without_credentials_the_sdk_does_not_start(door, cloud_twin):
    door.start()
    door.wait_for(r"Dbg:SDK Version:< IPC SDK Version:4\.8\.10 >")
    door.wait_for(r"Dbg:No UUID exist")
    door.wait_for(r"startup complete", timeout=60)
    names = thread_names(door)
    assert not (names & SDK_THREADS), sorted(names)
    assert not any(name.startswith("sys_timer") for name in names), sorted(names)
    assert not os.path.exists(door.path("/DeviceInfo/orvi/orvi_user.db"))


def test_fixture_identity_starts_the_sdk(door, cloud_twin):
    cloud_twin.write_device_bin()
    door.start()
    door.wait_for(r"Dbg:SDK Version:< IPC SDK Version:4\.8\.10 >")
    door.wait_for(r"< IOT SDK Version: 4\.1\.1 BS:30\.01_PT:2\.2_LAN:3\.3_CAD:1\.0\.1_CD:1\.0\.0 >")
    door.wait_for(r"Dbg:audio_sample 8000, audio_databits 16, audio_fps 25")
    door.wait_for(r"Dbg:init ring buffer success\. channel:9")
    door.wait_for(r"startup complete", timeout=60)
    names = thread_names(door)
    assert SDK_THREADS <= names, sorted(names)
    assert any(name.startswith("sys_timer") for name in names), sorted(names)
    folder = door.path("/DeviceInfo/orvi/")
    for name in ("orvi_user.db", "orvi_enckey.db"):
        assert os.path.exists(os.path.join(folder, name)), name
    stored = json.loads(read_value(folder, "gw_bi"))
    assert stored["uuid"] == cloud_twin.uuid
    assert stored["auth_key"] == cloud_twin.auth_key
    # The auth key is a secret: it never reaches the log.
    assert not any(cloud_twin.auth_key in line for line in door.lines)


def s_client(door, cloud_twin, name):
    return subprocess.run(
        ["ip", "netns", "exec", door.netns, "openssl", "s_client", "-connect", "api.orvi.example:443",
         "-servername", name, "-CAfile", door.path("/DeviceInfo/orvi/orvi_ca.pem"), "-verify_hostname", name,
         "-verify_return_error", "-brief"],
        input=b"", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        timeout=scaled(30)).stdout.decode(errors="replace")


def test_the_twin_is_trusted_for_cloud_names_only(door, cloud_twin):
    cloud_twin.start("api")
    accepted = s_client(door, cloud_twin, "api.orvi.example")
    assert "Verification: OK" in accepted, accepted
    refused = s_client(door, cloud_twin, "evil.orvi.example")
    assert "Verification: OK" not in refused and "verify" in refused.lower(), refused
