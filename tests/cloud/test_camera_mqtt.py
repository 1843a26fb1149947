"""The camera layer's MQTT protocols on a running door, through mosquitto and
the MQTT twin: the P2P password reported (in its form, never logged) before
the door goes online and the P2P parameters fetched for our library's type;
moto ids that could name another topic are refused with a log line; a moto message for a module the door does not run is dropped."""
import json
import re

from test_command_link import activate


def offer(dev_id, moto_id):
    """A WebRTC-mode offer with a wrong proof: the door's library refuses it at
    once and says so to the sender."""
    return {"header": {"from": "app-moto", "to": dev_id, "sessionid": "sid-" + str(len(moto_id)) + moto_id[:1],
                       "type": "offer", "moto_id": moto_id, "sub_dev_id": "", "trace_id": ""},
            "msg": {"mode": "webrtc", "auth": "wrong-proof", "sdp": "v=0\r\n"}}


def test_moto_signalling_reaches_its_server_and_bad_moto_ids_are_refused(door, cloud_twin):
    dev_id = activate(door, cloud_twin)
    door.wait_for(r"try listen", timeout=90)
    reports = cloud_twin.requests("orvi.device.ipc.password.update")
    assert len(reports) == 1
    password = json.loads(reports[0]["body"])["password"]
    assert re.fullmatch(r"[a-z]{2}[0-9a-f]{6}", password)
    fetches = cloud_twin.requests("orvi.device.ipc.p2p.config.get")
    assert len(fetches) == 1 and json.loads(fetches[0]["body"])["type"] == 4
    assert not any(password in line for line in door.lines)

    mark = len(door.lines)
    for bad in ("a/b", "+"):
        cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 302, "data": offer(dev_id, bad)})
        door.wait_for(r"moto id refused", after=mark)
        mark = len(door.lines)
    # Nothing went to a topic the refused ids would have named.
    assert not any(e.get("event") == "mqtt" and "/av/moto/" in e["topic"] for e in cloud_twin.events)

    # On the door's moto topic: a message for a module this door does not run,
    # then one for the cloud streamer ("wg") that names no gateway.
    mark = len(door.lines)
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 312, "topic": "/av/d/" + dev_id,
                        "data": {"header": {"moto_id": "moto-1"}, "msg": {"mode": "nobody"}}})
    door.wait_for(r"no module recv the msg", after=mark)
    mark = len(door.lines)
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 312, "topic": "/av/d/" + dev_id,
                        "data": {"header": {"moto_id": "moto-1"}, "msg": {"mode": "wg"}}})
    door.wait_for(r"mqtt message format error", after=mark)
