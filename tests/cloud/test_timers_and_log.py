"""Cloud timers and the online log of an activated door. Timers: after
protocol 13 the door fetches the twin's list, a weekly timer for DP 150 at a
minute of the door's local time (the twin's zone is +01:00), applies it in
that minute and uploads the timer log. Online log: with the broker stopped
a failed timer-list request leaves the "timer" trace in the "logseq" files;
once the broker is back the twin receives it on "log/log_seq/<device id>". Protocol 55
"lanLog" makes the door broadcast its log lines to the asked port until its
time."""
import json
import os
import subprocess
import sys
import time

from harness import scaled
from test_data_points import wait_report, setting
from test_lan_control import activate

ZONE_S = 3600
LOG_DIR = "/DeviceInfo/orvi/"

LISTENER = r"""
import json, socket, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("", int(sys.argv[1])))
sock.settimeout(0.5)
print("READY", flush=True)
end = time.time() + float(sys.argv[2])
lines = []
while time.time() < end:
    try:
        data, _ = sock.recvfrom(2048)
    except socket.timeout:
        continue
    lines.append(data.decode("utf-8", "replace"))
print(json.dumps(lines), flush=True)
"""


def test_a_cloud_timer_fires_on_local_time(door, cloud_twin):
    dev_id, _ = activate(door, cloud_twin)
    local = time.time() + ZONE_S
    # The list is fetched within two 15 s rounds of the notice: the first
    # minute that leaves time for that (35 s; more on a crowded machine,
    # where the fetch comes later).
    target = local
    while target - target % 60 + 60 - local < scaled(35):
        target += 60
    clock = time.strftime("%H:%M", time.gmtime(target))
    cloud_twin.command({"cmd": "result", "api": "orvi.device.timer.count",
                        "result": {"lastFetchTime": int(time.time()), "count": 1}})
    cloud_twin.command({"cmd": "result", "api": "orvi.device.timer.get",
                        "result": {"timers": [{"time": clock, "loops": 0x7F, "date": "", "dps": {"150": True},
                                               "id": "tm0001"}]}})
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 13, "data": {}})
    cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == "orvi.device.timer.get",
                          timeout=45, what="the timer list request")
    wait_report(cloud_twin, 150, True, timeout=100)
    assert setting(door, "orvi_sd_record_on_off") == "1"
    upload = cloud_twin.wait_event(lambda e: e.get("event") == "request" and
                                   e.get("api") == "orvi.device.timer.log.upload", what="the timer log")[0]
    info = json.loads(json.loads(upload["body"])["timer_info"])
    assert info["dps"] == {"150": True} and info["id"] == "tm0001"


def log_request(cloud_twin, dev_id, kind, **data):
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 55, "data": {"reqType": kind, "data": data}})


def log_answer(cloud_twin, kind, ok):
    cloud_twin.wait_event(lambda e: e.get("event") == "mqtt" and e.get("message", {}).get("protocol") == 55 and
                          e["message"]["data"] == {"reqType": kind, "data": {"ret": ok}},
                          what="the %s answer" % kind)


def test_error_traces_reach_the_twin_after_a_time_offline(door, cloud_twin):
    dev_id, local_key = activate(door, cloud_twin)
    # The SDK's debug lines for the rest of the test (the door runs it with errors only).
    log_request(cloud_twin, dev_id, "localLog", level=4, ts=int(time.time()) + 300)
    log_answer(cloud_twin, "localLog", True)

    # The timer list changed, but its count request fails late, after the
    # broker went down: the "timer" trace is kept in a file until it is back.
    cloud_twin.command({"cmd": "answer", "api": "orvi.device.timer.count", "error": "SYSTEM_ERROR", "times": 1,
                        "delay": 4})
    mark = len(door.lines)
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 13, "data": {}})
    cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == "orvi.device.timer.count",
                          count=len(cloud_twin.requests("orvi.device.timer.count")) + 1, timeout=45,
                          what="the count request")
    cloud_twin.stop_broker()
    stored = door.path(LOG_DIR + "logseq0")

    def trace():
        try:
            with open(stored) as src:
                return src.read()
        except FileNotFoundError:
            return ""
    door.wait_until(lambda: trace().startswith("timer | 30.01 | "), timeout=30, what="the stored timer trace")
    assert trace().endswith("]/") and "[3:" in trace()
    cloud_twin.start_broker()
    got = cloud_twin.wait_event(lambda e: e.get("event") == "log" and e.get("topic") == "log/log_seq/" + dev_id,
                                timeout=90, what="the stored trace")[0]
    assert got["text"] == trace()[:-1] or got["text"].startswith("timer | 30.01 | ")
    assert "[3:" in got["text"]
    door.wait_until(lambda: not os.path.exists(stored), timeout=10, what="the file removed")

    # Log lines to a LAN port for a few seconds (the door must take the
    # request before that time has passed: later on a crowded machine).
    door.wait_for(r"mqtt is online", after=mark)
    listener = door.peer(sys.executable, "-c", LISTENER, "47601", str(scaled(12)), stdout=subprocess.PIPE, text=True)
    assert listener.stdout.readline().strip() == "READY"
    now = int(time.time())
    log_request(cloud_twin, dev_id, "lanLog", port=47601, ts=now + int(scaled(6)))
    log_answer(cloud_twin, "lanLog", True)
    door.wait_for(r"timeout\. close udp log", timeout=20)
    lines = json.loads(listener.communicate(timeout=scaled(30))[0])
    assert lines, "no log line reached the LAN"
    assert all(line.endswith("\0") for line in lines)
    assert not any(local_key in line for line in lines)
    # A time already passed is refused.
    log_request(cloud_twin, dev_id, "lanLog", port=47601, ts=now - 10)
    log_answer(cloud_twin, "lanLog", False)
