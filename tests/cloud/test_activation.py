"""Activation of a fresh wired door against the API twin: a token sent to the
access-point listener (UDP 6669, a plain command-1 frame) leads to the signed
endpoint request and the activation; the activation survives a restart; and
each error answer of the activation call leads to its state."""
import json
import os
import struct
import subprocess
import sys
import zlib

import pytest

from harness import DOOR_ADDRESS, scaled
from kvstore import read_value

TOKEN = "AZ12345678abcd"
# The door has no stored device id, no serial number and no feature text;
# its camera layer describes its skills.
ACTIVE_FIELDS = ["token", "softVer", "productKey", "protocolVer", "baselineVer", "modules", "skillParam", "cadVer",
                 "cdVer", "options", "t"]


def ap_frame(payload, command=1, number=1):
    """An app-to-device LanFrame: prefix, number, command, L, payload, CRC-32, suffix."""
    head = struct.pack(">IIII", 0x000055AA, number, command, len(payload) + 8) + payload
    return head + struct.pack(">II", zlib.crc32(head), 0x0000AA55)


def send_frames(door, frame, address=DOOR_ADDRESS):
    """A phone in the peer namespace sending the frame to UDP 6669 once a
    second (for a minute, stretched with the time scale as the waits for
    what it brings about are)."""
    sender = ("import socket,sys,time\n"
              "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "for i in range(int(sys.argv[3])):\n"
              "    s.sendto(bytes.fromhex(sys.argv[1]),(sys.argv[2],6669))\n"
              "    time.sleep(1)\n")
    return door.peer(sys.executable, "-c", sender, frame.hex(), address, str(int(scaled(60))))


def send_token(door, cloud_twin, token=TOKEN):
    """Sends the frame once a second until the twin sees the endpoint request."""
    process = send_frames(door, ap_frame(json.dumps({"ssid": "", "token": token}).encode()))
    try:
        cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == "orvi.device.config.get",
                              timeout=60, what="orvi.device.config.get")
    finally:
        process.kill()
        process.wait()


def start(door, cloud_twin):
    cloud_twin.write_device_bin()
    cloud_twin.start("api")
    door.start()
    door.wait_for(r"Dbg:init ring buffer success\. channel:9")


def test_a_token_on_udp_6669_activates_the_door_and_it_stays_activated(door, cloud_twin):
    start(door, cloud_twin)
    send_token(door, cloud_twin)
    config = cloud_twin.requests("orvi.device.config.get")[0]
    assert config["signed"] and config["uuid"] == cloud_twin.uuid
    assert config["host"].startswith("cfg-az.orvi.example")
    assert json.loads(config["body"])["region"] == "AZ"
    active = cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == "orvi.device.active",
                                   what="orvi.device.active")[0]
    assert active["signed"] and active["v"] == "4.1"
    assert active["fields"] == ACTIVE_FIELDS
    body = json.loads(active["body"])
    assert body["token"] == "12345678"
    assert json.loads(body["options"]) == {"isFK": False}
    # The skill description travels as a text: {"type":4,"skill":{...}}.
    skill_param = json.loads(body["skillParam"])
    assert skill_param["type"] == 4
    skill = skill_param["skill"]
    assert list(skill) == ["localStorage", "cloudStorage", "webrtc", "video_num", "sdk_version"]
    assert (skill["localStorage"], skill["cloudStorage"], skill["webrtc"]) == (1, 1, 3)
    assert isinstance(skill["video_num"], int) and 1 <= skill["video_num"] <= 8
    assert skill["sdk_version"] == "4.8.10"
    first, _ = door.wait_for(r"Dbg:Net status change to:1$", timeout=30)
    door.wait_for(r"Dbg:Net status change to:3$", after=first, timeout=30)
    issued = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]
    stored = json.loads(read_value(door.path("/DeviceInfo/orvi/"), "gw_di"))
    assert stored["id"] == issued["devId"]
    assert json.loads(read_value(door.path("/DeviceInfo/orvi/"), "gw_wsm"))["stat"] == 2
    # The P2P id of the answer's "skillResult" is kept for the camera layer.
    assert read_value(door.path("/DeviceInfo/orvi/"), "skill_p2p_id") == issued["p2pId"].encode()
    # Keys and the token never reach the log.
    for secret in (issued["secretKey"], "12345678abcd", cloud_twin.auth_key):
        assert not any(secret in line for line in door.lines), secret

    door.stop()
    mark = len(door.lines)
    door.start()
    door.wait_for(r"Dbg:Net status change to:3$", after=mark, timeout=30)
    assert len(cloud_twin.requests("orvi.device.active")) == 1


ORDINARY = "REMOTE_API_RUN_UNKNOW_FAILED"


@pytest.mark.parametrize("code,times", [("DEVICE_ALREADY_BIND", 1), ("DEV_ID_ILLEGAL", 1),
                                        ("SOMETHING_NOBODY_KNOWS", 1), (ORDINARY, 20)])
def test_activation_errors_lead_to_their_states(door, cloud_twin, code, times):
    start(door, cloud_twin)
    cloud_twin.command({"cmd": "answer", "api": "orvi.device.active", "error": code, "times": times})
    send_token(door, cloud_twin)
    folder = door.path("/DeviceInfo/orvi/")
    if code == "DEVICE_ALREADY_BIND":
        door.wait_for(r"Dbg:Net status change to:13$", timeout=30)
        assert len(cloud_twin.requests("orvi.device.active")) == 1
    elif code == "DEV_ID_ILLEGAL":
        # Registered again, then activated.
        door.wait_for(r"Dbg:Net status change to:3$", timeout=30)
        assert len(cloud_twin.requests("orvi.device.active")) == 2
    elif code == ORDINARY:
        door.wait_for(r"Dbg:Net status change to:9$", timeout=90)
        assert len(cloud_twin.requests("orvi.device.active")) == 20
    else:
        # Un-activated: the door removes the cloud link's store and reboots.
        door.wait_for(r"reset ipc success\. please restart the ipc 2", timeout=30)
        door.wait_for(r"-R-E-B-O-O-T-40")
        assert door.process.wait(scaled(20)) == 86
        assert not os.path.exists(folder + "orvi_user.db")


def activate_without_psk_url(door, cloud_twin):
    """A door activated from an endpoint answer without an HTTPS pre-shared-key URL."""
    start(door, cloud_twin)
    hosts = {"httpUrl": "http://api.orvi.example/api", "httpsUrl": "https://api.orvi.example/api",
             "httpsPSKUrl": "", "mqttsUrl": "mq.orvi.example", "mqttUrl": "mq.orvi.example",
             "mediaMqttUrl": "mqm.orvi.example", "stdTimeZone": "+01:00"}
    cloud_twin.command({"cmd": "result", "api": "orvi.device.config.get", "result": hosts})
    send_token(door, cloud_twin)
    door.wait_for(r"Dbg:Net status change to:3$", timeout=30)
    return cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]


@pytest.mark.parametrize("answer", ["fallback", "answered"])
def test_an_activated_door_asks_its_region_for_endpoints(door, cloud_twin, answer):
    """Restarted without a pre-shared-key URL, the activated door asks its
    region's endpoints; a region that does not offer the call (-948) gives the
    built-in API and media MQTT host of the region, the stored rest stays."""
    issued = activate_without_psk_url(door, cloud_twin)
    door.stop()
    if answer == "fallback":
        cloud_twin.command({"cmd": "answer", "api": "orvi.device.region.config.get",
                            "error": "API_OR_API_VERSION_WRONG"})
    mark = len(door.lines)
    door.start()
    door.wait_for(r"Dbg:Net status change to:3$", after=mark, timeout=30)
    asked = cloud_twin.requests("orvi.device.region.config.get")
    assert len(asked) == 1
    assert asked[0]["signed"] and asked[0]["devId"] == issued["devId"] and asked[0]["uuid"] is None
    assert asked[0]["host"].startswith("cfg-az.orvi.example") and asked[0]["v"] == "1.0"
    assert json.loads(asked[0]["body"])["region"] == "AZ"
    assert len(cloud_twin.requests("orvi.device.active")) == 1
    door.stop()
    stored = json.loads(read_value(door.path("/DeviceInfo/orvi/"), "gw_ai"))
    if answer == "fallback":
        assert stored["hs_url"] == "https://api-az.orvi.example/api"
        assert stored["mqm_url"] == "mqm-az.orvi.example"
        assert stored["h_url"] == "http://api.orvi.example/api" and stored["mq_url"] == "mq.orvi.example"
        assert not stored["hs_psk"]
    else:
        # The region's answer is kept: the next start needs no endpoint request.
        assert stored["hs_psk"] == "https://api.orvi.example/api"
        mark = len(door.lines)
        door.start()
        door.wait_for(r"Dbg:Net status change to:3$", after=mark, timeout=30)
        assert len(cloud_twin.requests("orvi.device.region.config.get")) == 1
