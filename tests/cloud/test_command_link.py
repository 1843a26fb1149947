"""The command link of an activated door: mosquitto with TLS in the peer
namespace (its password file written by the twin from the secret key it
issued) and the MQTT twin, which publishes framed commands on the door's
inbound topic and reads the door's outbound topic."""
import hashlib
import json
import os

from harness import scaled
from test_activation import send_token, TOKEN  # noqa: F401


def activate(door, cloud_twin, pieces="api,mqtt"):
    """A fresh door activated over UDP 6669 and online on its command link."""
    cloud_twin.write_device_bin()
    cloud_twin.start(pieces)
    door.start()
    door.wait_for(r"Dbg:init ring buffer success\. channel:9")
    send_token(door, cloud_twin)
    issued = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]
    door.wait_for(r"Dbg:mqtt is online", timeout=60)
    return issued["devId"]


def messages(cloud_twin, protocol=None):
    return [e["message"] for e in cloud_twin.events
            if e.get("event") == "mqtt" and "message" in e and (protocol is None or e["message"]["protocol"] == protocol)]


def wait_message(cloud_twin, protocol, count=1, timeout=30):
    cloud_twin.wait_event(lambda e: e.get("event") == "mqtt" and e.get("message", {}).get("protocol") == protocol,
                          count=count, timeout=timeout, what="protocol %d" % protocol)
    return messages(cloud_twin, protocol)


def test_the_door_answers_framed_commands_and_keeps_its_link_through_broker_restarts(door, cloud_twin):
    dev_id = activate(door, cloud_twin)
    # It logged in with its device id and the password from its secret key.
    with open(cloud_twin.broker_path("log")) as src:
        log = src.read()
    assert "as %s (" % dev_id in log and "u'%s'" % dev_id in log, "no login as the device id"
    issued = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]
    password = hashlib.md5(issued["secretKey"].encode()).digest()[4:12].hex()
    assert not any(password in line or issued["localKey"] in line for line in door.lines)

    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 22, "data": {"reqType": "sigQry"},
                        "ackId": "ack-1"})
    answer = wait_message(cloud_twin, 23)[0]
    assert answer["data"] == {"reqType": "sigQry", "data": {"signal": 100}}
    # The acknowledgement came first.
    order = [m["protocol"] for m in messages(cloud_twin)]
    assert order.index(26) < order.index(23)
    assert messages(cloud_twin, 26)[0]["data"] == {"ackId": "ack-1"}

    # One changed bit: dropped (its CRC fails); the next command is answered.
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 22, "data": {"reqType": "sigQry"},
                        "flip": 8 * 40 + 3})
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 22, "data": {"reqType": "sigQry"}})
    wait_message(cloud_twin, 23, count=2)
    door.wait_for(r"parse_data_with_cmd error:-939")
    assert len(messages(cloud_twin, 23)) == 2
    assert len(messages(cloud_twin, 26)) == 1

    # The broker goes away and comes back: offline, then online again.
    mark = len(door.lines)
    cloud_twin.stop_broker()
    door.wait_for(r"mqtt is offline", after=mark, timeout=120)
    cloud_twin.start_broker()
    door.wait_for(r"Dbg:mqtt is online", after=mark, timeout=120)
    cloud_twin.wait_event(lambda e: e.get("event") == "mqtt-connected", count=2, timeout=30)
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 22, "data": {"reqType": "sigQry"}})
    wait_message(cloud_twin, 23, count=3)

    # Once online after activation the door sent the reason of its last reset,
    # without a version parameter, once.
    cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == "nexo.online.debug.log",
                          timeout=60, what="nexo.online.debug.log")
    assert not any("http_put_rst_log err" in line for line in door.lines)
    sent = cloud_twin.requests("nexo.online.debug.log")
    assert len(sent) == 1 and sent[0]["signed"] and sent[0]["v"] is None
    assert json.loads(sent[0]["body"]) == {"data": "do't support get reset reason", "t": json.loads(sent[0]["body"])["t"]}


def test_three_refused_logins_ask_the_delete_status_and_unregister(door, cloud_twin):
    dev_id = activate(door, cloud_twin)
    cloud_twin.command({"cmd": "result", "api": "orvi.device.delete.status.get", "result": 2})
    mark = len(door.lines)
    cloud_twin.command({"cmd": "passwd", "devId": dev_id, "password": "not-the-derived-one"})
    door.wait_for(r"mqtt is offline", after=mark, timeout=30)
    # Three refusals (back-offs of a few seconds each) before the question.
    cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == "orvi.device.delete.status.get",
                          timeout=120, what="orvi.device.delete.status.get")
    refusals = [line for line in open(cloud_twin.broker_path("log")) if "not authorised" in line]
    assert len(refusals) >= 3
    door.wait_for(r"reset ipc success\. please restart the ipc 3", timeout=30)
    door.wait_for(r"-R-E-B-O-O-T-40")
    assert len(cloud_twin.requests("orvi.device.delete.status.get")) == 1


def test_a_factory_reset_command_unregisters_the_door(door, cloud_twin):
    dev_id = activate(door, cloud_twin)
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 11, "data": {},
                        "extra": {"type": "RESET_FACTORY"}})
    door.wait_for(r"reset ipc success\. please restart the ipc 3", timeout=30)
    door.wait_for(r"-R-E-B-O-O-T-40")
    assert door.process.wait(scaled(20)) == 86
    assert not os.path.exists(door.path("/DeviceInfo/orvi/orvi_user.db"))
    # The secret key never reached the door's log.
    issued = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]
    assert not any(issued["secretKey"] in line for line in door.lines)


def test_a_log_request_uploads_the_door_log_and_announces_where_it_went(door, cloud_twin):
    dev_id = activate(door, cloud_twin, "api,mqtt,store")
    cloud_twin.command({"cmd": "storage", "config": {
        "ak": "AKIDEXAMPLE", "sk": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "expiration": "2099-01-01T00:00:00Z",
        "region": "eu-test-1", "mode": "event", "token": "SessionToken", "provider": "s3", "bucket": "media",
        "endpoint": "s3.orvi.example", "msgType": 3, "pathConfig": {"mediaStor": "m", "log": "/logs/", "detect": "d"}}})
    door.write("/tmp/orvi.log", "door log line\n")
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 22,
                        "data": {"reqType": "logQry", "uuid": "req-9"}})
    note = wait_message(cloud_twin, 45, timeout=60)[0]["data"]
    put = cloud_twin.wait_event(lambda e: e.get("event") == "put", what="PUT")[0]
    assert put["verified"] and put["content_type"] == "application/txt"
    with open(put["file"], "rb") as src:
        assert src.read() == b"door log line\n"
    name = put["path"].rsplit("/", 1)[1]
    assert put["path"] == "/logs/" + name and name.startswith(dev_id + "_") and name.endswith(".log")
    assert note == {"success": True, "devId": dev_id, "logUrl": "/logs/" + name, "logSuf": "log", "uuid": "req-9",
                    "bucket": "media"}
    assert not any("wJalrXUtnFEMI" in line or "SessionToken" in line for line in door.lines)
