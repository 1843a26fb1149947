"""An app on the door's LAN opens a P2P session with its signalling carried
over the LAN control link instead of MQTT: the app twin's library (lan mode)
hands its LAN signalling to lan_app.py in the peer namespace, which sends it
to TCP 6668 as command 32 under the local key and prints the door's command-32
answers back. What the app's library would send through the cloud is dropped.
The P2P library never offers link-local addresses, so the link gets a private
network as well, where ICE pairs the host candidates of both ends (a
Binding-only STUN server in the peer namespace gives their sockets); then the
app logs in and gets live video."""
import json
import os
import subprocess
import sys
import threading

from test_p2p_live import App, Apps, pytestmark  # noqa: F401
from app import formats
from harness import DOOR_ADDRESS, run

HERE = os.path.dirname(os.path.abspath(__file__))
STUN_PORT = 3478
LAN_DOOR, LAN_APP = "192.168.77.2", "192.168.77.1"


class LanApp(App):
    """An app whose signalling goes over the LAN link only."""

    def __init__(self, door, cloud_twin, dev_id, name, local_key):
        self.cloud_dropped = []
        self.link = door.peer(sys.executable, os.path.join(HERE, "lan_app.py"), "signal", DOOR_ADDRESS, local_key,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        super().__init__(door, cloud_twin, dev_id, name)
        self.shim.on_lan_signal = self.to_lan
        threading.Thread(target=self.from_lan, daemon=True).start()

    def to_door(self, text):
        self.cloud_dropped.append(text)

    def from_door(self):
        pass  # nothing comes through the cloud

    def to_lan(self, text):
        self.link.stdin.write(json.dumps(text) + "\n")
        self.link.stdin.flush()

    def from_lan(self):
        for line in self.link.stdout:
            message = json.loads(line)
            if isinstance(message, str):
                self.shim.signal(message)

    def close(self):
        super().close()
        self.link.kill()
        self.link.wait()


def test_an_app_on_the_lan_opens_a_session_without_mqtt_signalling(door, cloud_twin):
    run("ip", "-n", door.netns, "addr", "add", LAN_DOOR + "/24", "dev", "eth0")
    run("ip", "-n", door.peer_ns, "addr", "add", LAN_APP + "/24", "dev", door._peer_eth)
    apps = Apps(door, cloud_twin)
    stun = door.peer(sys.executable, os.path.join(HERE, "stun_binding.py"), LAN_APP, str(STUN_PORT),
                     stdout=subprocess.PIPE, text=True)
    app = None
    try:
        assert stun.stdout.readline().startswith("READY")
        app = LanApp(door, cloud_twin, apps.dev_id, "app-lan", apps.local_key)
        token = json.dumps({"ices": [{"urls": "stun:%s:%d" % (LAN_APP, STUN_PORT)}]})
        assert app.shim.connect(apps.dev_id, token, lan=True) > 0, "the LAN session did not open"
        app.shim.write(0, formats.user_record(apps.password, apps.local_key))
        R = 0x7101
        packets = app.start_video(R, 50)[1]
        assert app.replies[0]["request"] == R
        assert {p["request"] for p in packets} == {R}
        # The app's library tried the cloud too; the door answered on the LAN
        # only: it published no signalling of its own.
        assert app.cloud_dropped
        assert not [e for e in cloud_twin.events
                    if e.get("event") == "mqtt" and e.get("message", {}).get("protocol") == 302]
    finally:
        if app is not None:
            app.close()
        stun.kill()
        stun.wait()
