"""The web and maintenance channel of the running program, driven from outside
as the local web process drives it: coded commands on the System V queue,
JSON actions on the web socket, replies on a reply socket, and their effects
on the settings files, the card database, the watchdog and the reboot."""
import hashlib
import json
import os
import re
import socket
import sqlite3
import time

import sysv_ipc

from harness import scaled

COMMAND, PROGRESS, ONVIF = 1024, 1025, 1026
WEB_SOCKET = "/tmp/Process/Web.sock"
REBOOT_STATUS = 86


class WebProcess:
    """The web process's end: one reply socket, the queue and the web socket."""

    def __init__(self, door, number=17):
        self.door = door
        self.number = number
        door.wait_until(lambda: os.path.exists(door.path(WEB_SOCKET)), timeout=60, what="the web socket")
        key_file = door.path("/sim/queue.1250.key")
        door.wait_until(lambda: os.path.exists(key_file), timeout=10, what="the queue key")
        with open(key_file) as src:
            key = int(src.read())
        self.queue = door.wait_until(lambda: self._open_queue(key), timeout=10, what="the queue")
        os.makedirs(door.path("/tmp"), exist_ok=True)
        self.reply_path = door.path("/tmp/%d.sock" % number)
        if os.path.exists(self.reply_path):
            os.remove(self.reply_path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.reply_path)

    @staticmethod
    def _open_queue(key):
        try:
            return sysv_ipc.MessageQueue(key)
        except sysv_ipc.ExistentialError:
            return None

    def close(self):
        self.sock.close()

    def command(self, code, data=b""):
        if isinstance(data, dict):
            data = json.dumps(data).encode()
        elif isinstance(data, str):
            data = data.encode()
        payload = bytearray(256)
        payload[1] = code
        payload[2:2 + len(data)] = data
        payload[255] = self.number
        self.queue.send(bytes(payload), type=COMMAND)

    def action(self, body):
        text = body if isinstance(body, bytes) else json.dumps(body).encode()
        sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sender.sendto(b"\x01" + text + bytes([self.number]), self.door.path(WEB_SOCKET))
        sender.close()

    def reply(self, timeout=10.0):
        """The door's reply; the time limit stretches with the time scale."""
        self.sock.settimeout(scaled(timeout))
        try:
            return self.sock.recv(1024)
        except socket.timeout:
            return None

    def ask(self, code, data=b""):
        self.command(code, data)
        return self.reply()

    def act(self, body):
        self.action(body)
        return self.reply()

    def progress(self, timeout=10.0):
        """The next progress message of type 1025 as (code, text); the time limit stretches with the time scale."""
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            try:
                payload, _ = self.queue.receive(block=False, type=PROGRESS)
                return payload[1], payload[2:].split(b"\0")[0].decode()
            except sysv_ipc.BusyError:
                time.sleep(0.05)
        return None


def start_again(door):
    """Starts the stopped door station once more and waits until it is up."""
    restarted = len(door.lines)
    door.start()
    door.wait_for(r"startup complete", timeout=40, after=restarted)


def customer(door):
    return json.loads(door.read("/DeviceInfo/CustomerConfig.txt").rstrip("\0"))


def rows(path, sql):
    with sqlite3.connect(path, timeout=5) as db:
        return db.execute(sql).fetchall()


def test_settings_cards_database_and_restart(door):
    door.start()
    web = WebProcess(door)
    try:
        # A progress message left for the web process is never taken by the door station.
        web.queue.send(b"\0\x05left for the web process".ljust(256, b"\0"), type=PROGRESS)

        assert web.ask(14) == b"\0"
        document = json.loads(door.read("/tmp/WebConfig.json"))
        # The default root configures eth0 statically.
        assert document["DevName"] == "K7731M_APP.bin" and document["Network"]["DHCP"] == "0|1"

        assert web.ask(17, {"GateT": 2, "SpkVol": 4, "UnlockT": 2}) == b"Success"
        assert customer(door)["GateTime"] == "1" and customer(door)["Volume"] == "4"
        assert customer(door)["UnlockTime"] == "3"
        assert json.loads(door.read("/tmp/WebConfig.json"))["GateTime"] == "2|0"
        # A value the door cannot take is refused, and the command changes nothing.
        assert web.ask(17, {"SpkVol": 111}) == b"Fail"
        assert web.ask(17, {"GateT": 0, "SpkVol": 10}) == b"Fail"
        assert customer(door)["GateTime"] == "1" and customer(door)["Volume"] == "4"

        database = door.path("/DeviceInfo/card.sqlite")
        assert web.ask(34, {"USERID": "7", "PASS": "2580"}) == b"Success"
        assert web.ask(28, {"USERID": "7", "CARDNO": "1234"}) == b"Success"
        assert web.ask(28, {"USERID": "7", "CARDNO": "1234"}) == b"Same"
        assert web.ask(28, {"USERID": "0123", "CARDNO": "99"}) == b"Fail"
        assert rows(database, "select card from T_CARD") == [(1234,)]
        assert rows(database, "select room,password from T_PASS") == [(7, "2580")]

        assert web.ask(40) == b"/tmp/settings.bin"
        assert rows(door.path("/tmp/settings.bin"), "select card from T_CARD") == [(1234,)]

        upload = door.path("/tmp/upload.db")
        with sqlite3.connect(upload) as db:
            db.execute("CREATE TABLE T_CARD(room INTEGER,card INTEGER,attri INTEGER)")
            db.executemany("INSERT INTO T_CARD VALUES(1,?,0)", [(501,), (502,)])
        db.close()
        with open(upload, "rb") as src:
            md5 = hashlib.md5(src.read()).hexdigest()
        # Names outside the upload folder, a wrong checksum and bad JSON change nothing.
        assert web.ask(41, {"Filename": "../DeviceInfo/card.sqlite", "MD5": md5}) == b"Fail"
        assert web.ask(41, {"Filename": "upload.db;reboot", "MD5": md5}) == b"Fail"
        assert web.ask(41, {"Filename": "upload.db", "MD5": "0" * 32}) == b"Fail"
        assert web.ask(17, "{\"GateT\":") == b"Fail"
        assert rows(database, "select card from T_CARD") == [(1234,)]
        assert web.ask(41, {"Filename": "upload.db", "MD5": md5}) == b"Success"
        assert rows(database, "select card from T_CARD order by card") == [(501,), (502,)]

        # Codes outside the handled range, or without a handler, get no reply.
        for code in (5, 12, 50):
            web.command(code)
        assert web.ask(14) == b"\0"

        web.command(46)
        # The message left on the queue is still first in line for the web process.
        assert web.progress() == (5, "left for the web process")
        assert web.progress() == (47, "Success")
        door.wait_until(lambda: any(text == "setoptions disablecard" for _, text in door.record("/dev/watchdog")),
                        timeout=5, what="the watchdog switched off")

        # Web socket actions.
        assert web.act({"Action": "GetSipStatus"}) == b"Disable"
        assert web.act({"Action": "SetSip", "En": 1, "Server": "10.0.0.9;transport=tcp"}) == b"Fail"
        assert web.act({"Action": "SetSip", "En": 0, "Server": "10.0.0.9", "Password": "s3cret"}) == b"Success"
        assert "\nSIPServer=10.0.0.9\n" in door.read("/DeviceInfo/UserSetting.conf")
        assert web.act({"Action": "SetRelay", "DTMFLockCode": "1357#"}) == b'{"Res":"Success"}'
        assert web.act({"Action": "SetTime", "NTPUpdateCycle": 0, "DateFormat": 1}) == b"Fail"
        assert "\nDateFormat=1\n" in door.read("/DeviceInfo/UserSetting.conf")
        assert "\nNTPUpdateCycle=60\n" in door.read("/DeviceInfo/UserSetting.conf")
        web.action(b"{\"Action\":")
        web.action(b"{\"Action\":\"Reboot\"}")
        web.action(b"{\"Action\":\"GetSipStatus\",\"x\":\"" + b"a" * 20000 + b"\"}")
        assert web.act({"Action": "GetSipStatus"}) == b"Disable"
        assert not any("s3cret" in line or "1357#" in line for line in door.lines)

        assert web.ask(20) == b"Success"
        door.wait_for(r"-R-E-B-O-O-T-845")
        assert door.process.wait(scaled(20)) == REBOOT_STATUS
        assert door.journal("shell.log")[-1][1] == "reboot"
    finally:
        web.close()


def test_a_card_database_that_a_full_flash_cut_off_is_made_whole_by_the_next_start(door):
    door.small_folder("/DeviceInfo", 4096)
    door.start()
    web = WebProcess(door)
    database = door.path("/DeviceInfo/card.sqlite")
    try:
        door.wait_for(r"startup complete", timeout=40)
        door.fill("/DeviceInfo")
        assert web.ask(28, {"USERID": "7", "CARDNO": "1234"}) == b"Fail"
        assert web.ask(34, {"USERID": "7", "PASS": "2580"}) == b"Fail"
        # SQLite made the file before the tables that did not fit.
        assert os.path.getsize(database) == 0
        door.unfill("/DeviceInfo")
        assert door.stop() == 0
    finally:
        web.close()

    restarted = len(door.lines)
    start_again(door)
    # The start made the tables, before anything asked for them: ahead of the
    # network step, which first builds the web configuration document (that
    # only reads the file).
    repaired, _ = door.wait_for(r"lacked its tables: made them again", after=restarted)
    network, _ = door.wait_for(r"startup 11:", after=restarted)
    assert repaired < network
    assert rows(database, "select name from sqlite_master order by name") == [("T_CARD",), ("T_PASS",)]
    web = WebProcess(door)
    try:
        assert web.ask(34, {"USERID": "7", "PASS": "2580"}) == b"Success"
        assert web.ask(28, {"USERID": "7", "CARDNO": "1234"}) == b"Success"
        assert rows(database, "select card from T_CARD") == [(1234,)]
        assert rows(database, "select room,password from T_PASS") == [(7, "2580")]
        assert door.stop() == 0
    finally:
        web.close()


def test_factory_restore_from_the_web(door):
    door.start()
    web = WebProcess(door)
    try:
        assert web.ask(17, {"SpkVol": 2}) == b"Success"
        assert web.act({"Action": "SetSip", "DisplayName": "Old door"}) == b"Success"
        assert "Old door" in door.read("/DeviceInfo/UserSetting.conf")
        assert web.ask(22) == b"Success"
        door.wait_for(r"-R-E-B-O-O-T-900")
        assert door.process.wait(scaled(20)) == REBOOT_STATUS
        assert "Old door" not in door.read("/DeviceInfo/UserSetting.conf")
        assert customer(door)["Volume"] == "7"
    finally:
        web.close()


EXIT_BUTTON, LOCK_RELAY, GATE_RELAY = 54, 34, 31


def pulses(door, gpio):
    """Lengths in seconds of the high pulses written to a GPIO."""
    return [length for _, length in door.pulses(gpio)]


def test_web_settings_choose_the_relay_and_time_of_the_exit_button(door):
    door.write_static_config()  # a lock, a gate relay and an exit button
    door.start()
    web = WebProcess(door)
    try:
        door.wait_for(r"startup 23:", timeout=30)  # the keyboard thread runs
        # The exit button opens the gate once the web selects it, for the chosen gate time.
        assert web.ask(17, {"ExitBtn": 1, "GateT": 1}) == b"Success"
        door.push(EXIT_BUTTON)
        gate = door.wait_until(lambda: pulses(door, GATE_RELAY), timeout=5, what="gate pulse")
        # By the relay's own stamps; it goes off once the timer thread has
        # run, later on a crowded machine.
        assert 0.45 <= gate[0] <= 0.5 + scaled(0.45), gate
        assert pulses(door, LOCK_RELAY) == []
        # Back to the lock, open for one second.
        assert web.ask(17, {"ExitBtn": 0, "UnlockT": 0}) == b"Success"
        door.push(EXIT_BUTTON)
        lock = door.wait_until(lambda: pulses(door, LOCK_RELAY), timeout=5, what="lock pulse")
        assert 0.95 <= lock[0] <= 1.0 + scaled(0.7), lock
        assert len(pulses(door, GATE_RELAY)) == 1
        assert door.stop() == 0
    finally:
        web.close()


def test_settings_a_full_flash_cannot_keep_answer_fail_and_a_restart_keeps_the_stored_ones(door):
    door.small_folder("/DeviceInfo", 4096)
    door.start()
    web = WebProcess(door)
    try:
        door.wait_for(r"startup complete", timeout=40)
        assert web.ask(17, {"SpkVol": 4}) == b"Success"
        assert web.act({"Action": "SetSip", "DisplayName": "Old door"}) == b"Success"
        assert web.act({"Action": "setSystemLog", "LogLevel": 3}) == b"Success"
        door.fill("/DeviceInfo")
        # Nothing the flash cannot keep is reported as done, nor kept in the running door.
        assert web.ask(17, {"SpkVol": 2, "GateT": 4}) == b"Fail"
        assert web.act({"Action": "SetSip", "DisplayName": "New door", "Server": "10.0.0.9"}) == b"Fail"
        assert web.act({"Action": "SetRelay", "DTMFLockCode": "1357#"}) == b'{"Res":"Fail"}'
        assert web.act({"Action": "setSystemLog", "LogLevel": 1, "RemoteSysLogServer": "169.254.77.1",
                        "RemoteSyslogEn": 1}) == b"Fail"
        assert json.loads(door.read("/tmp/WebConfig.json"))["Volume"] == "4|7"
        assert any("No space left on device" in line for line in door.lines)
        # No temporary file of a refused write is left behind.
        temporary = re.compile(
            r"(CustomerConfig\.txt|UserSetting\.conf|maintenance\.conf)\.doorpanel-tmp\.[A-Za-z0-9]{6}")
        assert not [name for name in os.listdir(door.path("/DeviceInfo")) if temporary.fullmatch(name)]
        door.unfill("/DeviceInfo")
        assert door.stop() == 0
    finally:
        web.close()

    start_again(door)
    assert customer(door)["Volume"] == "4"
    user = door.read("/DeviceInfo/UserSetting.conf")
    assert "\nSIPDisplayName=Old door\n" in user and "1357#" not in user
    assert json.loads(door.read("/tmp/WebConfig.json"))["Volume"] == "4|7"
    log_settings = json.loads(door.read("/DeviceInfo/maintenance.conf"))["DebugLog"]
    assert log_settings["Level"] == 3 and log_settings["RemoteLogEn"] == 0, log_settings
    assert door.stop() == 0
