"""An app on the LAN controls an activated door without the cloud: the app
twin's LAN client (lan_app.py, in the peer namespace) reads the door's
discovery broadcast on UDP 6667 with the discovery key, connects to TCP 6668,
keeps the link with a heartbeat and sends a data-point command (version 3.3,
local key) one byte per write. The lock relay pulses, the answer carries code
0 and a command-8 report follows; the same frame again on a new connection
changes nothing. A host without the key that holds every place with
heartbeats does not keep the app out."""
import json
import os
import subprocess
import sys

from harness import scaled
from test_data_points import DOOR_SCHEMA, LOCK_GPIO
from test_activation import send_token

HERE = os.path.dirname(os.path.abspath(__file__))
DISCOVERY_KEY_TEXT = "OrviLanDiscover1"
DOOR_ADDRESS = "169.254.77.2"
FLOODER_ADDRESS = "169.254.77.9"


def answer_station_address(door, interface):
    """The station address as the board's ifconfig prints it (the simulation
    runs no shell command)."""
    door.shell_answer("ifconfig " + interface, 0, "%-9s Link encap:Ethernet\n          inet addr:%s  "
                      "Bcast:169.254.255.255  Mask:255.255.0.0\n" % (interface, DOOR_ADDRESS))


def activate(door, cloud_twin):
    """A fresh door with the door's schema, activated and online; its id and local key."""
    cloud_twin.write_device_bin()
    cloud_twin.start("api,mqtt")
    cloud_twin.command({"cmd": "schema", "schema": DOOR_SCHEMA})
    answer_station_address(door, "eth0")
    door.start()
    door.wait_for(r"Dbg:init ring buffer success\. channel:9")
    send_token(door, cloud_twin)
    issued = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]
    door.wait_for(r"Dbg:mqtt is online", timeout=60)
    return issued["devId"], issued["localKey"]


def lan_app(door, *argv, timeout=60):
    """Runs the LAN client in the peer namespace; its JSON lines (the time
    limit stretches with the time scale)."""
    process = door.peer(sys.executable, os.path.join(HERE, "lan_app.py"), *argv, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
    out, err = process.communicate(timeout=scaled(timeout))
    assert process.returncode == 0, err
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def test_an_app_on_the_lan_unlocks_the_door_once(door, cloud_twin):
    dev_id, local_key = activate(door, cloud_twin)

    found = lan_app(door, "discover", DISCOVERY_KEY_TEXT, str(scaled(20)))[0]
    assert found["cmd"] == 19 and found["code"] == 0 and found["crc"]
    announced = json.loads(found["text"])
    assert list(announced) == ["ip", "gwId", "active", "ablilty", "encrypt", "productKey", "version", "token"]
    assert announced["ip"] == DOOR_ADDRESS
    assert announced["gwId"] == dev_id
    assert announced["active"] == 2
    assert announced["version"] == "3.3"

    frames = lan_app(door, "command", DOOR_ADDRESS, local_key, json.dumps({"148": True}))
    heartbeat = [f for f in frames if f["phase"] == "heartbeat"]
    assert [(f["cmd"], f["code"]) for f in heartbeat] == [(9, 0)]
    command = [f for f in frames if f["phase"] == "command"]
    assert (7, 0) in [(f["cmd"], f["code"]) for f in command], frames
    reports = [json.loads(f["text"]) for f in command if f["cmd"] == 8 and "text" in f]
    assert any(r.get("dps", {}).get("148") is True for r in reports), command
    door.wait_until(lambda: len(door.pulses(LOCK_GPIO)) >= 1, timeout=30, what="the lock pulse")

    # The same frame on a new connection: refused, no answer, no second pulse.
    replay = [f for f in frames if f["phase"] == "replay"]
    assert 7 not in [f.get("cmd") for f in replay], replay
    door.wait_for(r"lan command refused: stale or replayed", timeout=10)
    door.wait_until(lambda: len(door.pulses(LOCK_GPIO)) == 1 and door.pulses(LOCK_GPIO)[0][1] > 0, timeout=30,
                    what="the one pulse ended")
    assert len(door.pulses(LOCK_GPIO)) == 1


def test_an_app_on_the_lan_hands_the_door_a_router(door, cloud_twin):
    """Command 15 carries a router's SSID and password: the answer is code 0,
    the door's Wi-Fi hook stores them, and the password stays out of the log.
    A bind token too long for its field and a permit-join request (no
    sub-devices here) are refused with their texts; the link stays up."""
    _, local_key = activate(door, cloud_twin)

    def config(cmd, request):
        replies = lan_app(door, "config", DOOR_ADDRESS, local_key, str(cmd), json.dumps(request))
        return [r for r in replies if r.get("cmd") == cmd]

    mark = len(door.lines)
    replies = config(15, {"ssid": "newrouter", "passwd": "routerpass1"})
    assert [(r["seq"], r["code"], r["len"]) for r in replies] == [(3, 0, 0)], replies
    door.wait_for(r"^ssid 9$", after=mark)
    wifi_conf = door.path("/DeviceInfo/Wifi.conf")
    door.wait_until(lambda: os.path.exists(wifi_conf) and "WifiSSID=newrouter" in door.read("/DeviceInfo/Wifi.conf"),
                    timeout=20, what="the router stored")
    assert "WifiPWD=routerpass1" in door.read("/DeviceInfo/Wifi.conf")
    assert not any("routerpass1" in line for line in door.lines)

    replies = config(12, {"token": "AZ12345678abcdefg"})
    assert [(r["code"], r.get("text")) for r in replies] == [(1, "inner process failed")], replies
    replies = config(14, {"type": 1, "time": 60})
    assert [(r["code"], r.get("text")) for r in replies] == [(1, "permit join set error")], replies
    # The app's link still works: the door's heartbeat answer.
    frames = lan_app(door, "command", DOOR_ADDRESS, local_key, json.dumps({"148": True}))
    assert [(f["cmd"], f["code"]) for f in frames if f["phase"] == "heartbeat"] == [(9, 0)]


def test_a_host_holding_every_place_with_heartbeats_does_not_keep_the_app_out(door, cloud_twin):
    """Another host on the LAN holds all three places with heartbeats and
    comes back the moment it loses one: the app still gets in, its command is
    answered and opens the lock, and the host lost a place to it."""
    _, local_key = activate(door, cloud_twin)
    door.add_peer_address(FLOODER_ADDRESS)
    flooder = door.peer(sys.executable, os.path.join(HERE, "lan_app.py"), "flood", DOOR_ADDRESS, FLOODER_ADDRESS,
                        "3", stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert json.loads(flooder.stdout.readline()) == {"held": 3}
        frames = lan_app(door, "command", DOOR_ADDRESS, local_key, json.dumps({"148": True}))
        assert [(f["cmd"], f["code"]) for f in frames if f["phase"] == "heartbeat"] == [(9, 0)], frames
        command = [f for f in frames if f["phase"] == "command"]
        assert (7, 0) in [(f.get("cmd"), f.get("code")) for f in command], frames
        assert not [f for f in command if f.get("closed")], frames
        door.wait_until(lambda: len(door.pulses(LOCK_GPIO)) >= 1, timeout=30, what="the lock pulse")
        flooder.stdin.close()
        assert json.loads(flooder.stdout.readline())["closed"] >= 1
    finally:
        flooder.kill()
        flooder.wait()
