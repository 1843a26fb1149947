"""Firmware upgrades from the cloud: the twin offers an image by MQTT
protocol 15 with an HMAC computed here with Python's hmac; the door downloads
it from the twin's file server over HTTPS into RAM (this board never reports an
SD card: its card-plug supervision is not started), resuming after a cut, and runs the
upgrade script only for a whole, verified image."""
import hashlib
import hmac
import json
import os

from kvstore import read_value
from test_activation import send_token
from test_command_link import activate
from test_data_points import DOOR_SCHEMA, command, wait_report

SCRIPT = "#!/bin/sh\n# installs /dev/doorpanel.bin\n"


def file_hmac(data, key):
    """HMAC-SHA256 under the secret key of the file's SHA-256 as upper-case hex text, upper-case hex."""
    digest = hashlib.sha256(data).hexdigest().upper()
    return hmac.new(key.encode(), digest.encode(), hashlib.sha256).hexdigest().upper()


def serve_and_offer(door, cloud_twin, dev_id, data, mac, cut=(), ranges=True, name="fw.bin"):
    path = os.path.join(cloud_twin.folder, name)
    with open(path, "wb") as out:
        out.write(data)
    cloud_twin.command({"cmd": "firmware", "name": name, "path": path, "cut": list(cut), "ranges": ranges})
    cloud_twin.command({"cmd": "result", "api": "orvi.device.upgrade.get", "result": {
        "url": "http://api.orvi.example/firmware/" + name,
        "httpsUrl": "https://api.orvi.example/firmware/%s?token=secret-download-token" % name,
        "size": len(data), "hmac": mac, "version": "1.2.0"}})
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 15, "data": {"firmwareType": 0}})


def secret_key(cloud_twin):
    return cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]["secretKey"]


def downloads(cloud_twin):
    return [e for e in cloud_twin.events if e.get("event") == "download"]


def shell(door):
    return [(stamp, text) for stamp, text in door.journal("shell.log")]


def test_a_cut_download_resumes_and_the_verified_image_runs_the_script(door, cloud_twin):
    door.write("/customer/upgrade.sh", SCRIPT)
    dev_id = activate(door, cloud_twin)
    data = os.urandom(300000)
    serve_and_offer(door, cloud_twin, dev_id, data, file_hmac(data, secret_key(cloud_twin)), cut=[0.4])
    door.wait_until(lambda: any(text == "sh /dev/upgrade.sh" for _, text in shell(door)), timeout=60,
                    what="the upgrade script")
    with open(door.path("/dev/doorpanel.bin"), "rb") as src:
        assert src.read() == data
    assert door.read("/dev/upgrade.sh") == SCRIPT
    # The first try was cut at 40 %; the second asked for the rest.
    first, second = downloads(cloud_twin)[:2]
    assert first["sent"] == int(len(data) * 0.4) and first["range"] == "bytes=0-%d" % (len(data) - 1)
    assert second["range"] == "bytes=%d-%d" % (first["sent"], len(data) - 1) and second["sent"] == second["length"]
    # The cloud heard "downloading"; the watchdog was disabled before the script ran.
    status = [r for r in cloud_twin.requests("orvi.device.upgrade.status.update")]
    assert any('"upgradeStatus":2' in r["body"].replace(" ", "") for r in status)
    disabled = [stamp for stamp, text in door.record("/dev/watchdog") if text == "setoptions disablecard"]
    ran = [stamp for stamp, text in shell(door) if text == "sh /dev/upgrade.sh"]
    assert disabled and ran and disabled[0] <= ran[0]
    # The door reported its progress over MQTT, unframed, never above 98 before the end.
    progress = [int(e["message"]["data"]["progress"]) for e in cloud_twin.events
                if e.get("event") == "mqtt" and e.get("message", {}).get("protocol") == 16]
    assert progress and progress[-1] == 100 and all(p <= 98 for p in progress[:-1])
    # The download address's token stayed out of the log.
    assert not any("secret-download-token" in line for line in door.lines)
    door.wait_for(r"Dbg:download_result:0 ")


def test_a_wrong_hmac_runs_no_script_and_leaves_no_image(door, cloud_twin):
    """The offered HMAC differs from the file's in its last character only: the
    whole of it is compared, not a prefix."""
    door.write("/customer/upgrade.sh", SCRIPT)
    dev_id = activate(door, cloud_twin)
    data = os.urandom(50000)
    right = file_hmac(data, secret_key(cloud_twin))
    serve_and_offer(door, cloud_twin, dev_id, data, right[:-1] + ("1" if right[-1] == "0" else "0"))
    door.wait_for(r"Dbg:download_result:-1 ", timeout=60)
    door.wait_for(r"Dbg:alarm thread running:1")
    assert not os.path.exists(door.path("/dev/doorpanel.bin"))
    assert not any("upgrade.sh" in text for _, text in shell(door))
    status = cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") ==
                                   "orvi.device.upgrade.status.update" and '"upgradeStatus":4' in
                                   (e.get("body") or "").replace(" ", ""), what="failed state")
    assert status


def test_a_server_without_ranges_is_tried_once_in_full(door, cloud_twin):
    door.write("/customer/upgrade.sh", SCRIPT)
    dev_id = activate(door, cloud_twin)
    data = os.urandom(40000)
    serve_and_offer(door, cloud_twin, dev_id, data, file_hmac(data, secret_key(cloud_twin)), ranges=False)
    door.wait_until(lambda: any(text == "sh /dev/upgrade.sh" for _, text in shell(door)), timeout=60,
                    what="the upgrade script")
    assert [d["range"] is None for d in downloads(cloud_twin)] == [False, True]
    with open(door.path("/dev/doorpanel.bin"), "rb") as src:
        assert src.read() == data


def test_more_bytes_than_offered_fail_the_download(door, cloud_twin):
    door.write("/customer/upgrade.sh", SCRIPT)
    dev_id = activate(door, cloud_twin)
    data = os.urandom(30000)
    offered = data[:29000]
    path = os.path.join(cloud_twin.folder, "long.bin")
    with open(path, "wb") as out:
        out.write(data)
    cloud_twin.command({"cmd": "firmware", "name": "long.bin", "path": path, "cut": [], "ranges": False})
    cloud_twin.command({"cmd": "result", "api": "orvi.device.upgrade.get", "result": {
        "url": "https://api.orvi.example/firmware/long.bin", "size": len(offered),
        "hmac": file_hmac(offered, secret_key(cloud_twin)), "version": "1.2.0"}})
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 15, "data": {"firmwareType": 0}})
    door.wait_for(r"Dbg:download_result:-933 ", timeout=60)
    door.wait_for(r"Dbg:alarm thread running:1")
    assert not os.path.exists(door.path("/dev/doorpanel.bin"))
    assert not any("upgrade.sh" in text for _, text in shell(door))


def test_without_an_sd_card_the_image_goes_to_ram_and_the_door_reboots_77(door, cloud_twin):
    door.write("/customer/upgrade.sh", SCRIPT)
    door.remove("/dev/mmcblk0")
    dev_id = activate(door, cloud_twin)
    data = os.urandom(20000)
    serve_and_offer(door, cloud_twin, dev_id, data, file_hmac(data, secret_key(cloud_twin)))
    door.wait_for(r"-R-E-B-O-O-T-77", timeout=60)
    door.wait_until(lambda: any(text == "reboot" for _, text in shell(door)), what="the reboot")
    with open(door.path("/dev/doorpanel.bin"), "rb") as src:
        assert src.read() == data
    assert not any("upgrade.sh" in text for _, text in shell(door))


def test_a_time_zone_the_clock_refuses_ends_the_dynamic_configuration(door, cloud_twin):
    """The dynamic configuration 10 s after activation names a zone that is no
    zone: the step ends there, so its summer-time table is not taken and the
    configuration is not acknowledged."""
    cloud_twin.write_device_bin()
    cloud_twin.start("api,mqtt")
    cloud_twin.command({"cmd": "schema", "schema": DOOR_SCHEMA})
    cloud_twin.command({"cmd": "result", "api": "orvi.device.dynamic.config.get", "result": {
        "config": {"stdTimeZone": "no zone", "dstIntervals": [[1000, 2000]]}, "ackId": "dyn-1"}})
    door.start()
    door.wait_for(r"Dbg:init ring buffer success\. channel:9")
    send_token(door, cloud_twin)
    dev_id = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]["devId"]
    door.wait_for(r"uni_set_time_zone error:-?\d+ zone:no zone", timeout=90)
    # A data-point command runs on the same message thread after that step:
    # once it is answered, the step is over.
    command(cloud_twin, dev_id, {"101": True})
    wait_report(cloud_twin, 101, True)
    assert cloud_twin.requests("orvi.device.dynamic.config.get")
    assert cloud_twin.requests("orvi.device.dynamic.config.ack") == []
    stored = json.loads(read_value(door.path("/DeviceInfo/orvi/"), "gw_ai"))
    assert stored["s_time_z"] != "[[1000,2000]]" and stored["time_z"] != "no zone"
