"""The app's doorbell answer (protocol 308) on a running door: an "accept" is
published back on the command link (and handed to the door station's
callback); a "stop" is only handed to the callback."""
from test_command_link import activate, messages, wait_message


def answer(event):
    return {"type": "ac_doorbell", "data": {"event": event, "devId": "app-1"}}


def test_an_accepted_call_is_answered_back_and_a_stop_is_not(door, cloud_twin):
    dev_id = activate(door, cloud_twin)
    door.wait_for(r"Dbg:video msg inited", timeout=90)
    for event in ("stop", "accept"):
        cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 308, "data": answer(event)})
    sent = wait_message(cloud_twin, 308)
    assert [m["data"] for m in sent] == [answer("accept")]
    # The door is still on its link and answers the next one.
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 308, "data": answer("accepted")})
    sent = wait_message(cloud_twin, 308, count=2)
    assert [m["data"]["data"]["event"] for m in sent] == ["accept", "accepted"]
    assert len(messages(cloud_twin, 308)) == 2
