"""The app's data points drive an activated door through the command link:
the MQTT twin publishes protocol-5 commands and protocol-31 queries and
decodes the door's protocol-4 reports; a monitor in the peer namespace is
bound to the call button, the relays are read from the GPIO journal and the
operation log from the database with sqlite3."""
import json
import subprocess

import cloudtwin
import monitor as monitor_protocol
from monitor import Monitor
from test_activation import send_token
from test_alarm import STILL, recordings
from test_command_link import messages

LOCK_GPIO = 34
GATE_GPIO = 31
DATABASE = "/DeviceInfo/Database/Operation.db"
SETTINGS = "/DeviceInfo/orvi.cfgs/"


def boolean(dp):
    return {"id": dp, "type": "obj", "mode": "rw", "property": {"type": "bool"}}


def value(dp, low, high):
    return {"id": dp, "type": "obj", "mode": "rw", "property": {"type": "value", "min": low, "max": high, "scale": 0}}


def enum(dp, texts):
    return {"id": dp, "type": "obj", "mode": "rw", "property": {"type": "enum", "range": texts}}


def string(dp, maxlen):
    return {"id": dp, "type": "obj", "mode": "rw", "property": {"type": "string", "maxlen": maxlen}}


# The door station's product schema, as the cloud hands it out at activation.
DOOR_SCHEMA = ([boolean(dp) for dp in (101, 103, 104, 105, 107, 111, 112, 134, 148, 150, 168, 170, 232, 235, 236,
                                       242)]
               + [enum(108, ["0", "1", "2"]), enum(106, ["0", "1", "2"]), enum(151, ["0", "1", "2"]),
                  string(169, 255), string(109, 255), value(110, 0, 5), value(117, 0, 100), value(160, 0, 100)])


def sqlite3(door, sql):
    return subprocess.run(["sqlite3", "-cmd", ".timeout 5000", door.path(DATABASE), sql], check=True,
                          stdout=subprocess.PIPE, text=True).stdout


def reports(cloud_twin):
    """Every dps object of the door's protocol-4 reports, in order."""
    return [m["data"]["dps"] for m in messages(cloud_twin, 4)]


def wait_report(cloud_twin, dp, expected, timeout=30):
    """Waits for a report of dp with that value."""
    def found(event):
        message = event.get("message", {})
        return message.get("protocol") == 4 and message.get("data", {}).get("dps", {}).get(str(dp), None) == expected
    cloud_twin.wait_event(lambda e: e.get("event") == "mqtt" and found(e), timeout=timeout,
                          what="report of dp %d = %r" % (dp, expected))


def command(cloud_twin, dev_id, dps):
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 5, "data": {"dps": dps}})


def setting(door, key):
    try:
        return door.read(SETTINGS + key).strip()
    except FileNotFoundError:
        return None


def activate_with_monitor(door, cloud_twin):
    cloud_twin.write_device_bin()
    cloud_twin.start("api,mqtt")
    cloud_twin.command({"cmd": "schema", "schema": DOOR_SCHEMA})
    door.start()
    door.wait_for(r"Dbg:init ring buffer success\. channel:9")
    door.wait_for(r"NetWork Ready, Init ComListenThread", timeout=30)
    door.wait_for(r"NetWork Ready, Init ComListenGroupThread", timeout=30)
    door.wait_udp_bound(13554, 13555)
    # The twin's credential file set the door's packet cipher: the monitor speaks with it.
    monitor_protocol.DES_KEY = cloudtwin.DES_KEY
    monitor_protocol.DES_IV = cloudtwin.DES_IV
    monitor = Monitor(door)
    monitor.bind(0, 101)
    send_token(door, cloud_twin)
    issued = cloud_twin.wait_event(lambda e: e.get("event") == "issued")[0]
    door.wait_for(r"Dbg:mqtt is online", timeout=60)
    return issued["devId"], monitor


def test_the_app_unlocks_the_door_and_the_gate(door, cloud_twin):
    dev_id, monitor = activate_with_monitor(door, cloud_twin)
    try:
        monitor.drain()
        command(cloud_twin, dev_id, {"148": True})
        wait_report(cloud_twin, 148, True)
        wait_report(cloud_twin, 242, True)
        assert monitor.receive(94, timeout=10) is not None, "the bound monitor was not told of the unlock"
        # The relay opened for the configured time (5 s by default; longer only
        # when the machine is slow) and closed again.
        door.wait_until(lambda: len(door.pulses(LOCK_GPIO)) == 1, timeout=30, what="the lock pulse")
        assert door.pulses(LOCK_GPIO)[0][1] >= 4.5
        wait_report(cloud_twin, 242, False)
        door.wait_until(lambda: "6|0" in sqlite3(door, "select method,lock from T_LOG;").split(), timeout=10,
                        what="the operation-log row of the cloud unlock")

        # The gate: reported open, then closed a second later; the relay pulsed.
        command(cloud_twin, dev_id, {"232": True})
        wait_report(cloud_twin, 232, True)
        wait_report(cloud_twin, 232, False)
        door.wait_until(lambda: len(door.pulses(GATE_GPIO)) == 1, timeout=10, what="the gate pulse")
        assert monitor.receive(112, timeout=10) is not None
        door.wait_until(lambda: "6|1" in sqlite3(door, "select method,lock from T_LOG;").split(), timeout=10,
                        what="the operation-log row of the cloud gate opening")
    finally:
        monitor.close()


def test_settings_are_stored_reported_and_out_of_range_values_change_nothing(door, cloud_twin):
    dev_id, monitor = activate_with_monitor(door, cloud_twin)
    monitor.close()
    pulses = len(door.pulses(LOCK_GPIO))

    zone = {"num": 1, "region0": {"x": 10, "y": 20, "xlen": 50, "ylen": 40}}
    command(cloud_twin, dev_id, {"169": json.dumps(zone)})
    cloud_twin.wait_event(lambda e: e.get("event") == "mqtt" and "169" in e.get("message", {}).get("data", {})
                          .get("dps", {}), what="the zone report")
    reported = [dps["169"] for dps in reports(cloud_twin) if "169" in dps][0]
    assert json.loads(reported) == zone
    stored = setting(door, "alarm_zone_cloud")
    assert json.loads(stored) == zone

    # Past the picture's right edge: refused, nothing stored.
    mark = len(door.lines)
    command(cloud_twin, dev_id, {"169": json.dumps({"num": 1, "region0": {"x": 60, "y": 0, "xlen": 50, "ylen": 10}})})
    door.wait_for(r"zone outside the picture", after=mark)
    assert setting(door, "alarm_zone_cloud") == stored

    # A bool of 2: refused by the data-point engine, the setting unchanged.
    mark = len(door.lines)
    command(cloud_twin, dev_id, {"150": 2})
    door.wait_for(r"dp 150 command of type 0 refused", after=mark)
    assert setting(door, "orvi_sd_record_on_off") is None

    # Night mode, alarm, SD recording and volume: stored and reported.
    command(cloud_twin, dev_id, {"108": "2", "134": True, "150": True, "160": 55})
    wait_report(cloud_twin, 108, "2")
    wait_report(cloud_twin, 134, True)
    wait_report(cloud_twin, 150, True)
    wait_report(cloud_twin, 160, 55)
    assert [setting(door, key) for key in ("orvi_night_mode", "orvi_alarm_on_off", "orvi_sd_record_on_off",
                                           "VolPresent")] == ["2", "1", "1", "55"]
    # A volume past the schema's maximum changes nothing.
    mark = len(door.lines)
    command(cloud_twin, dev_id, {"160": 101})
    door.wait_for(r"dp 160 value command refused", after=mark)
    assert setting(door, "VolPresent") == "55"

    # A query reports the stored value and the card state, and acts on nothing.
    # The answers may come in one report or several (a report carries any
    # number of data points).
    before = len(reports(cloud_twin))
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 31, "data": {"dpId": [150, 110]}})

    def answered_so_far():
        answered = {}
        for dps in reports(cloud_twin)[before:]:
            answered.update(dps)
        return answered
    cloud_twin.wait_event(lambda e: {"150", "110"} <= set(answered_so_far()), what="the answers to the query")
    answered = answered_so_far()
    assert answered["150"] is True
    assert answered["110"] in (1, 2, 5)
    assert len(door.pulses(LOCK_GPIO)) == pulses
    assert setting(door, "orvi_sd_record_on_off") == "1"


def test_the_sd_record_mode_survives_a_restart(door, cloud_twin):
    dev_id, monitor = activate_with_monitor(door, cloud_twin)
    monitor.close()
    # The app turns SD recording on, all the time.
    command(cloud_twin, dev_id, {"150": True, "151": "1"})
    wait_report(cloud_twin, 150, True)
    wait_report(cloud_twin, 151, "1")
    assert door.stop() == 0

    # Restarted before a scene where nothing moves: only all-time recording
    # puts anything on the card now.
    door.write("/sim/camera.ini", STILL)
    before = set(recordings(door))
    mark = len(door.lines)
    door.start()
    door.wait_for(r"curr sd_record_mode:1", after=mark, timeout=30)
    door.wait_until(lambda: set(recordings(door)) - before, timeout=60, what="a recording of the still scene")
