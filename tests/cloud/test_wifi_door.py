"""A fresh door on a Wi-Fi board (USB module, no cable): the provisioning
access point with the SDK's SSID and the MAC suffix; the phone's SSID,
password and token on UDP 6669 stop it, the WPA client starts with the SSID
in hex, the door activates over wlan0; and the cloud's thing-config command
(protocol 51) makes the door announce its network as multicast datagrams,
captured and decoded in the peer namespace."""
import json
import subprocess
import sys
import threading
import zlib

import pytest

from harness import Door, WIFI_AP_ADDRESS, scaled
from test_activation import ap_frame, send_frames
from test_data_points import DOOR_SCHEMA
from test_lan_control import DOOR_ADDRESS, answer_station_address, lan_app

SSID = "Home net 5"
PASSWORD = "s3cret-pass!"
TOKEN = "AZ12345678abcd"
# "HelioHome" and the last two bytes of the radio's MAC, as "ifconfig wlan0" reports it.
WLAN_MAC = "02:D0:0E:77:00:02"
AP_SSID = "HelioHome-0002"
HOSTAPD = "/customer/hostapd /etc/hostapd_none.conf&"
SUPPLICANT = "/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /tmp/wpa.conf &"
WPA_STATUS = "/customer/wpa_cli -p /tmp/wpa_supplicant status"
THING_CONFIG_KEY = b"k8d2m5q7w1e4r9z3"
THING_CONFIG_PORT = 30012
PASSWD, TOKEN_FIELD, SSID_FIELD = 0, 1, 2


@pytest.fixture
def door():
    made = Door(wifi=True)
    yield made
    made.close()


def commands(door):
    return [text for _, text in door.journal("shell.log")]


def send_credentials(door):
    """The phone, joined to the access point, sends its network and the token
    once a second until the door stops the access point."""
    frame = ap_frame(json.dumps({"ssid": SSID, "passwd": PASSWORD, "token": TOKEN}).encode())
    process = send_frames(door, frame, WIFI_AP_ADDRESS)
    try:
        door.wait_until(lambda: "killall hostapd" in commands(door), timeout=60, what="killall hostapd")
    finally:
        process.kill()
        process.wait()


def provision(door, cloud_twin):
    cloud_twin.write_device_bin()
    cloud_twin.start("api,mqtt")
    door.shell_answer("ifconfig wlan0", 0, "wlan0     Link encap:Ethernet  HWaddr %s\n" % WLAN_MAC)
    door.start()
    door.wait_until(lambda: HOSTAPD in commands(door), timeout=60, what="hostapd")
    send_credentials(door)
    door.wait_until(lambda: SUPPLICANT in commands(door), timeout=30, what="wpa_supplicant")
    # The WPA client joins the network.
    door.shell_answer(WPA_STATUS, 0, "wpa_state=COMPLETED\nip_address=" + WIFI_AP_ADDRESS + "\n")


def test_the_access_point_hands_over_to_the_phones_network_and_the_door_activates(door, cloud_twin):
    provision(door, cloud_twin)
    hostapd = door.read("/etc/hostapd_none.conf")
    assert "interface=wlan0\n" in hostapd and "\nssid=%s\n" % AP_SSID in hostapd
    assert "interface        wlan0" in door.read("/etc/udhcpd.conf")
    journal = commands(door)
    assert journal.index("ifconfig wlan0 192.168.1.1") < journal.index(HOSTAPD) < journal.index("killall hostapd")
    wpa = door.read("/tmp/wpa.conf")
    assert "ssid=%s\n" % SSID.encode().hex() in wpa
    assert 'psk="%s"' % PASSWORD in wpa
    assert "Home net 5" in door.read("/DeviceInfo/Wifi.conf")
    active = cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == "orvi.device.active",
                                   timeout=60, what="orvi.device.active")[0]
    assert json.loads(active["body"])["token"] == "12345678"
    door.wait_for(r"Dbg:mqtt is online", timeout=60)
    for secret in (PASSWORD, "12345678abcd"):
        assert not any(secret in line for line in door.lines), secret


CAPTURE = r"""
import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
s.bind((sys.argv[1], 0))
print("ready", flush=True)
while True:
    packet = s.recv(2048)
    if len(packet) < 28 or packet[9] != 17:
        continue
    ihl = (packet[0] & 15) * 4
    port = struct.unpack(">H", packet[ihl + 2:ihl + 4])[0]
    if packet[16] == 226 and port == int(sys.argv[2]):
        print(packet[17:20].hex(), flush=True)
"""


class Collector:
    """The multicast groups the door sends to, read by a packet socket in the peer namespace."""

    def __init__(self, door):
        self.groups = []
        self.cond = threading.Condition()
        self.process = door.peer(sys.executable, "-c", CAPTURE, door.peer_wifi, str(THING_CONFIG_PORT),
                                 stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.cond:
                self.groups.append(bytes.fromhex(line.strip()))
                self.cond.notify_all()

    def fields(self, timeout=60):
        """Waits until the SSID, password and token fields were each seen whole; returns them."""
        with self.cond:
            found = self.cond.wait_for(lambda: decode(self.groups), scaled(timeout))
        assert found, "no whole thing-config fields in %d datagrams" % len(self.groups)
        return found

    def close(self):
        self.process.kill()
        self.process.wait()


def decode(groups):
    """Field type -> (data, crc) once every frame of all three fields was seen."""
    frames = {}
    for first, second, third in groups:
        frames.setdefault(first >> 5, {})[first & 31] = (second, third)
    found = {}
    for kind in (PASSWD, TOKEN_FIELD, SSID_FIELD):
        got = frames.get(kind, {})
        if 0 not in got or 1 not in got or 2 not in got:
            return None
        length = got[0][0]
        needed = 3 + length // 2 + length % 2
        if any(index not in got for index in range(3, needed)):
            return None
        data = bytearray()
        for index in range(3, needed):
            data += bytes((got[index][1], got[index][0]))
        crc = got[2][0] << 24 | got[2][1] << 16 | got[1][0] << 8 | got[1][1]
        found[kind] = (bytes(data[:length]), crc)
    return found


def decrypt(secret):
    plain = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-nopad", "-K", THING_CONFIG_KEY.hex(),
                            "-iv", "00" * 16], input=secret, stdout=subprocess.PIPE, check=True).stdout
    return plain.rstrip(b"\0")


def test_the_clouds_thing_config_command_announces_the_network_by_multicast(door, cloud_twin):
    provision(door, cloud_twin)
    issued = cloud_twin.wait_event(lambda e: e.get("event") == "issued", timeout=60)[0]
    door.wait_for(r"Dbg:mqtt is online", timeout=60)
    collector = Collector(door)
    try:
        cloud_twin.command({"cmd": "publish", "devId": issued["devId"], "protocol": 51,
                            "data": {"stat": "start", "token": "EU77ab", "timeout": 30}})
        fields = collector.fields()
    finally:
        collector.close()
    ssid, ssid_crc = fields[SSID_FIELD]
    token, token_crc = fields[TOKEN_FIELD]
    secret, passwd_crc = fields[PASSWD]
    assert ssid == SSID.encode() and ssid_crc == zlib.crc32(ssid)
    assert token == b"EU77ab" and token_crc == zlib.crc32(token)
    assert len(secret) % 16 == 0 and decrypt(secret) == PASSWORD.encode()
    assert passwd_crc == zlib.crc32(PASSWORD.encode())
    assert not any(PASSWORD in line for line in door.lines)


def test_a_lan_unlock_does_not_wait_behind_the_stations_reconnect(door, cloud_twin):
    """With the router up and the broker gone, the connect monitor reconnects
    the station after 60 disconnected seconds: on a Wi-Fi door at least 4 s of
    supplicant, DHCP and gateway work. A LAN unlock sent as it begins is
    answered while that work still runs, not after it."""
    cloud_twin.write_device_bin()
    cloud_twin.start("api,mqtt")
    cloud_twin.command({"cmd": "schema", "schema": DOOR_SCHEMA})
    answer_station_address(door, "wlan0")
    door.start()
    door.wait_until(lambda: HOSTAPD in commands(door), timeout=60, what="hostapd")
    send_credentials(door)
    door.wait_until(lambda: SUPPLICANT in commands(door), timeout=30, what="wpa_supplicant")
    door.shell_answer(WPA_STATUS, 0, "wpa_state=COMPLETED\nip_address=" + WIFI_AP_ADDRESS + "\n")
    door.wait_for(r"Dbg:mqtt is online", timeout=90)
    local_key = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]["localKey"]
    unlock = json.dumps({"148": True})
    baseline = lan_app(door, "timed", DOOR_ADDRESS, local_key, unlock, timeout=90)[0]["seconds"]
    assert baseline is not None

    cloud_twin.stop_broker()
    mark = len(door.lines)
    # The Wi-Fi hooks print this as the reconnect begins; seconds of
    # supplicant, DHCP and gateway work follow.
    door.wait_for(r"STA Disconn AP", after=mark, timeout=240)
    during = lan_app(door, "timed", DOOR_ADDRESS, local_key, unlock, timeout=90)[0]["seconds"]
    print("LAN unlock answered in %.3f s online, %s s as the station reconnect began" % (baseline, during))
    assert during is not None and during < 3.0, "the unlock waited %s s, behind the reconnect" % during
