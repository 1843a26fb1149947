"""A session whose signalling a media ("moto") server relays: the app twin's
messages reach the door as protocol 302 on the door's moto topic
"/av/d/<device id>", marked with the server's moto id; the door's answers go
back to that server's topic "/av/moto/<moto id>/d/<device id>" and never to
its own report topic. The session comes up through the UDP relay twin and
the app logs in."""
import json

from test_p2p_live import App, Apps, RelayTwin, pytestmark  # noqa: F401
from app import formats

MOTO_ID = "moto-1"


class MotoApp(App):
    """An app whose signalling goes through the moto server MOTO_ID."""

    def server_topic(self):
        return "/av/moto/%s/d/%s" % (MOTO_ID, self.dev_id)

    def to_door(self, text):
        data = json.loads(text)
        data["header"]["moto_id"] = MOTO_ID
        self.cloud_twin.command({"cmd": "publish", "devId": self.dev_id, "protocol": 302,
                                 "topic": "/av/d/" + self.dev_id, "data": data})

    def from_door(self):
        while not self.stop:
            with self.cloud_twin._cond:
                events = [e for e in self.cloud_twin.events
                          if e.get("event") == "mqtt" and e.get("topic") == self.server_topic()
                          and e.get("message", {}).get("protocol") == 302]
                fresh = events[self.seen:]
                self.seen = len(events)
                if not fresh:
                    self.cloud_twin._cond.wait(0.2)
            for event in fresh:
                self.shim.signal(json.dumps(event["message"]["data"]))


def test_signalling_relayed_by_a_moto_server_opens_a_session(door, cloud_twin):
    apps = Apps(door, cloud_twin)
    app = MotoApp(door, cloud_twin, apps.dev_id, "app-moto")
    apps.append(app)
    try:
        app.relay = RelayTwin(door, 7441)
        assert app.connect(app.relay.tokens["udpRelay"]) > 0, "the relayed session did not open"
        app.shim.write(0, formats.user_record(apps.password, apps.local_key))
        app.command(0x7201, 10, [])  # answered only on an admitted session
        assert app.wait_replies(1)[0]["words"] == [0x00010001]
        # The door's answers reach the twin's broker on their own way, which
        # a crowded machine can make later than the session's data.
        answers = cloud_twin.wait_event(lambda e: e.get("event") == "mqtt" and e.get("topic") == app.server_topic(),
                                        what="the door's answer on the moto server's topic")
        assert all(e["message"]["data"]["header"]["moto_id"] == MOTO_ID for e in answers)
        # Nothing of the session went to the door's own report topic.
        assert not [e for e in cloud_twin.events if e.get("event") == "mqtt" and e.get("topic") != app.server_topic()
                    and e.get("message", {}).get("protocol") == 302]
    finally:
        for one in apps:
            one.close()
