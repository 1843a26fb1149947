"""The cloud's system requests: a reset by MQTT protocol 11 removes the cloud
link's store and settings and reboots with reason 40, keeping the two cloud
settings files; the cloud time with the twin's zone and summer table sets the
door's clock and its clock chip."""
import os
import time

import pytest

from harness import scaled
from test_activation import send_token
from test_command_link import activate
from twin import CLOUD_HOSTS


def test_a_cloud_reset_removes_the_store_keeps_the_settings_files_and_reboots_40(door, cloud_twin):
    conf = "[Endpoints]\n"
    door.write("/DeviceInfo/orvi/orvi_cloud.conf", conf)
    door.write("/DeviceInfo/orvi.cfgs/orvi_sd_record_on_off", "1")
    dev_id = activate(door, cloud_twin)
    with open(cloud_twin.ca) as src:
        ca = src.read()
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 11, "data": {}, "extra": {"type": "unactive"}})
    door.wait_for(r"reset ipc success\. please restart the ipc 1", timeout=30)
    door.wait_for(r"-R-E-B-O-O-T-40")
    assert door.process.wait(scaled(20)) == 86
    assert any(text == "reboot" for _, text in door.journal("shell.log"))
    folder = door.path("/DeviceInfo/orvi/")
    # The online log's statistics and stored lines are the log service's own.
    kept = [name for name in os.listdir(folder) if name != "log_seq_stat" and not name.startswith("logseq")]
    assert sorted(kept) == ["orvi_ca.pem", "orvi_cloud.conf"]
    assert door.read("/DeviceInfo/orvi/orvi_ca.pem") == ca
    assert door.read("/DeviceInfo/orvi/orvi_cloud.conf") == conf
    assert not os.path.exists(door.path("/DeviceInfo/orvi.cfgs"))


def rtc_offset(door):
    """Seconds the clock chip runs ahead of the host's UTC clock."""
    with open(door.path("/sim/rtc")) as src:
        chip, host = (int(word) for word in src.read().split())
    return chip - host


@pytest.mark.parametrize("ntp", [False, True])
def test_the_cloud_time_with_zone_and_summer_table_sets_clock_and_clock_chip_unless_ntp_did(door, cloud_twin, ntp):
    if not ntp:
        door.shell_answer("/customer/chronyd*", 1)  # no NTP server answers
    now = int(time.time())
    hosts = dict(CLOUD_HOSTS, stdTimeZone="+02:00", dstIntervals=[[now - 86400, now + 86400]])
    cloud_twin.write_device_bin()
    cloud_twin.start("api,mqtt")
    cloud_twin.command({"cmd": "result", "api": "orvi.device.config.get", "result": hosts})
    door.start()
    door.wait_for(r"Dbg:init ring buffer success\. channel:9")
    send_token(door, cloud_twin)
    door.wait_for(r"Dbg:mqtt is online", timeout=60)
    # Online, the application thread starts the SD hooks, then asks the cloud time.
    door.wait_for(r"Dbg:Init Stream_Storage SD:/mnt/sdcard/", timeout=30)
    _, found = door.wait_for(r"Get Server Time Success: (\d+) 0", timeout=30)
    # The twin's time when the door asked, counted from before the start.
    assert abs(int(found.group(1)) - now) < scaled(60)
    if ntp:
        # The offset is kept for the recording index; NTP's clock stays.
        door.wait_for(r"Dbg:clock kept \(NTP\), offset 10800")
    else:
        door.wait_for(r"Dbg:clock set to local time, offset 10800")
        door.wait_until(lambda: abs(rtc_offset(door) - 10800) <= 5, what="the clock chip on local summer time")
