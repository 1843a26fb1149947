#!/usr/bin/env python3
"""A storm against a running door station, by hand: for some minutes,
several indoor monitors send mixed monitor commands at once (bind and unbind,
open and close video, take up and put down, unlock, ring tone, keep-alive,
time sync, searches, queries), visitors press the call buttons and the exit
button, RTSP clients come and go (ffprobe, ffmpeg and raw connections) and,
with --sip, a SIP phone calls and is called. At the end the door must still
answer a search, and an unlock from a bound monitor must pulse the lock relay.
Counts of what was sent and answered are printed, and for a ThreadSanitizer
door (the default) every race it reported, grouped by place.

    tools/storm.py [--minutes 10] [--door tsan|tsan-cloud|plain] [--binary PATH]
                   [--monitors 4] [--rtsp 2] [--sip] [--camera full|light]
                   [--vary-times] [--out DIR] [--fail-on-race]

The public RTSP streams are switched off and on now and then (command 74),
so some public RTSP clients find no pictures. The door runs as ./run.sh --here [--tsan|--tsan-cloud] runs it (which builds
it first when needed: a first TSan build takes a while), on a fresh root with a
four-button board, in a network namespace this tool makes; the monitors,
clients and phone run in a second namespace joined to it by a veth pair.
Nothing leaves the machine. --binary runs a built program directly instead.
Needs root. The door's output and the TSan reports are kept in --out
(default /tmp/storm.<pid>).
"""
import argparse
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

# The monitors' cipher is single DES, as the protocol has it.
warnings.filterwarnings("ignore", message="Single-key TripleDES")

import harness  # noqa: E402
from monitor import body_json, frame, parse, text  # noqa: E402

DOOR = harness.DOOR_ADDRESS
BROADCAST = "169.254.255.255"
CALL_BUTTONS = (47, 46, 45, 44)
EXIT_BUTTON = 54
LOCK_RELAY = 34
# The anchor monitor keeps button 0 bound all through the storm: unbinding
# the last ring restores the factory settings (and may restart the board).
ANCHOR_BUTTON = 0
ANCHOR_ADDRESS = harness.PEER_ADDRESS
PRIVATE_RTSP_PASSWORD = "panel"
PUBLIC_RTSP = ("admin", "pilot527")


# --- the peer side (runs in the peer namespace) ------------------------------

class Peer:
    """One indoor monitor with an address of its own: its socket is bound to
    (address, 13554), so the door answers it alone."""

    def __init__(self, address, counts, lock):
        self.address = address
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 13554))
        self.bcast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.bcast.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.bcast.bind((address, 0))
        self.counts = counts
        self.lock = lock

    def count(self, key, n=1):
        with self.lock:
            self.counts[key] += n

    def send(self, command, body=b""):
        self.sock.sendto(frame(command, body), (DOOR, 13554))
        self.count("sent %d" % command)

    def broadcast(self, command, body=b""):
        self.bcast.sendto(frame(command, body), (BROADCAST, 13555))
        self.count("sent %d (broadcast)" % command)

    def drain(self, wanted=None, timeout=0.0):
        """Reads what came (counting answers by command); with wanted, waits up
        to timeout for a frame of that command and returns its body."""
        deadline = time.monotonic() + timeout
        while True:
            left = max(0.0, deadline - time.monotonic())
            readable, _, _ = select.select([self.sock, self.bcast], [], [], left)
            if not readable:
                return None
            for sock in readable:
                data = sock.recv(70000)
                opened = parse(data)
                if opened is None:
                    self.count("answers unreadable")
                    continue
                self.count("answered %d" % opened[0])
                if wanted is not None and opened[0] == wanted:
                    return opened[1]

    def close(self):
        self.sock.close()
        self.bcast.close()


def evidence_body(evidence, prefix=b""):
    return prefix + evidence.encode() + b"\0"


def bind(peer, button, room, mac, timeout=3.0):
    peer.drain()
    peer.send(9, text({"BindButton": button, "Mac": mac, "RoomNo": room}))
    body = peer.drain(10, timeout)
    if body is None:
        peer.count("binds without answer")
        return None
    return body_json(body)["BindEvidence"]


def view_and_talk_commands(peer, evidence, uid, vary_times=False):
    """The commands of a bound monitor, as (weight, action)."""
    wrong = "00000000-0000-4000-8000-000000000000"
    return [
        (6, lambda: peer.send(19, evidence_body(evidence))),
        (4, lambda: peer.send(20, evidence_body(evidence))),
        (6, lambda: peer.send(37)),
        (4, lambda: peer.send(2, evidence_body(evidence, bytes([random.choice((0, 0, 1))])))),
        (4, lambda: peer.send(3)),
        (2, lambda: peer.send(14, evidence_body(evidence, b"\0"))),
        (1, lambda: peer.send(36, evidence_body(evidence, b"\0"))),
        (3, lambda: peer.send(15, bytes([11, random.randint(0, 1), random.randint(0, 9), random.randint(0, 1)]))),
        (2, lambda: peer.send(52, text({"Time": int(time.time()), "BindEvidenceJson": evidence}))),
        (2, lambda: peer.send(41, bytes([random.randint(0, 2), random.randint(0, 2)]) + evidence_body(evidence))),
        (1, lambda: peer.send(42)),
        (1, lambda: peer.send(43, bytes([0, random.randint(0, 2), random.randint(0, 2)]) + evidence_body(evidence))),
        (2, lambda: peer.send(24)),
        (1, lambda: peer.send(25)),
        (1, lambda: peer.send(26)),
        (1, lambda: peer.send(45)),
        # The lock time: 1 s, or 1 or 2 s and a gate time of 0.2-0.5 s with --vary-times.
        (1, lambda: peer.send(88, evidence_body(evidence, bytes([random.randint(1, 2) if vary_times else 1])))),
        (1 if vary_times else 0, lambda: peer.send(89, evidence_body(evidence, bytes([random.randint(2, 5)])))),
        (1, lambda: peer.send(70, evidence_body(evidence))),
        # The public RTSP streams on and off (their password stays).
        (1, lambda: peer.send(74, text({"BindEvidence": evidence, "RTSP": random.choice(("true", "false"))}))),
        (1, lambda: peer.send(76, text({"BindEvidence": evidence, "OldPassword": PUBLIC_RTSP[1]}))),
        (1, lambda: peer.send(90, text({"BindEvidence": evidence}))),
        (1, lambda: peer.send(107, text({"result": random.randint(0, 1)}))),
        (1, lambda: peer.send(117, text({"Result": random.randint(0, 1), "BindEvidence": evidence}))),
        (1, lambda: peer.send(19, evidence_body(wrong))),
        (1, lambda: peer.send(12, uid.encode() + b"\0")),
        (1, lambda: peer.broadcast(7)),
    ]


def query_commands(peer, uid):
    """Commands any monitor may send, bound or not."""
    room = random.randint(100, 999)
    return [
        (4, lambda: peer.broadcast(7)),
        (3, lambda: peer.broadcast(12, uid.encode() + b"\0")),
        (2, lambda: peer.send(60)),
        (3, lambda: peer.send(62)),
        (2, lambda: peer.send(28)),
        (2, lambda: peer.send(37)),
        (1, lambda: peer.send(110, text({"Password": "1234"}))),
        (1, lambda: peer.broadcast(0, bytes([3]) + room.to_bytes(4, "little") + b"storm\0")),
        (1, lambda: peer.broadcast(67)),
        (1, lambda: peer.broadcast(114, text({"Mac": "02:00:00:00:00:99"}))),
    ]


def pick(actions):
    total = sum(weight for weight, _ in actions)
    point = random.uniform(0, total)
    for weight, action in actions:
        point -= weight
        if point <= 0:
            return action
    return actions[-1][1]


def pace():
    time.sleep(random.uniform(0.01, 0.08))


def anchor_monitor(peer, evidence, uid, until, stop, vary_times):
    actions = view_and_talk_commands(peer, evidence, uid, vary_times)
    while time.monotonic() < until and not stop.is_set():
        pick(actions)()
        peer.drain()
        pace()


def churn_monitor(peer, button, room, mac, uid, until, stop, vary_times):
    """Binds its button, works it a while, unbinds (by evidence or forced by
    MAC) and binds again."""
    while time.monotonic() < until and not stop.is_set():
        evidence = bind(peer, button, room, mac)
        if evidence is None:
            peer.drain(timeout=0.5)
            continue
        peer.count("binds")
        actions = view_and_talk_commands(peer, evidence, uid, vary_times)
        for _ in range(random.randint(10, 60)):
            if time.monotonic() >= until or stop.is_set():
                break
            pick(actions)()
            peer.drain()
            pace()
        if random.random() < 0.5:
            peer.send(38, evidence_body(evidence))
        else:
            peer.send(46, text({"BindEvidence": evidence, "MonitorMac": mac}))
        peer.count("unbinds")
        peer.drain(timeout=0.2)


def query_monitor(peer, uid, until, stop):
    actions = query_commands(peer, uid)
    while time.monotonic() < until and not stop.is_set():
        pick(actions)()
        peer.drain()
        pace()


RTSP_ANSWER = re.compile(rb"^RTSP/1\.0 (\d+)")


def raw_rtsp(counts, lock):
    """A client that asks without credentials and leaves, or leaves mid-request."""
    try:
        with socket.create_connection((DOOR, 554), timeout=10) as sock:
            url = "rtsp://%s/01/main" % DOOR
            if random.random() < 0.3:
                sock.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n" % url).encode())  # never finished
                outcome = "raw cut"
            else:
                sock.sendall(("OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE %s RTSP/1.0\r\nCSeq: 2\r\n"
                              "Accept: application/sdp\r\n\r\n" % (url, url)).encode())
                data = b""
                while data.count(b"RTSP/1.0 ") < 2:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                outcome = "raw answered" if data.count(b"RTSP/1.0 ") >= 2 else "raw unanswered"
    except OSError:
        outcome = "raw failed"
    with lock:
        counts["rtsp " + outcome] += 1


def rtsp_client(counts, lock, evidences, until, stop):
    while time.monotonic() < until and not stop.is_set():
        kind = random.choice(("probe", "probe", "pull", "raw", "raw"))
        if kind == "raw":
            raw_rtsp(counts, lock)
            time.sleep(random.uniform(0.1, 0.5))
            continue
        with lock:
            bound = list(evidences.values())
        if bound and random.random() < 0.5:
            suffix = "%s-%s" % (random.choice(bound), random.choice(("ThirdStream", "MainStream")))
            user, password = "admin", PRIVATE_RTSP_PASSWORD
        else:
            suffix = random.choice(("01/main", "01/sub"))
            user, password = PUBLIC_RTSP
        url = "rtsp://%s:%s@%s/%s" % (user, password, DOOR, suffix)
        transport = random.choice(("tcp", "udp"))
        if kind == "probe":
            argv = ["ffprobe", "-v", "error", "-analyzeduration", "1500000", "-rtsp_transport", transport, url]
        else:
            argv = ["ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", transport, "-i", url,
                    "-t", str(random.randint(2, 6)), "-f", "null", "-"]
        try:
            done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            outcome = "ok" if done.returncode == 0 else "failed"
        except subprocess.TimeoutExpired:
            outcome = "timed out"
        with lock:
            counts["rtsp %s %s" % (kind, outcome)] += 1


def worker(spec):
    """The peer side of the storm: prints the anchor's evidence, then JSON counts."""
    counts, lock = Counter(), threading.Lock()
    stop = threading.Event()
    until = time.monotonic() + spec["seconds"]
    anchor = Peer(ANCHOR_ADDRESS, counts, lock)
    # The door's UID, for the searches by UID.
    uid = None
    for _ in range(30):
        anchor.broadcast(7)
        found = anchor.drain(8, 2.0)
        if found is not None:
            uid = body_json(found)["Mac"]
            break
    if uid is None:
        raise SystemExit("storm: the door answers no search")
    evidence = None
    for _ in range(10):
        evidence = bind(anchor, ANCHOR_BUTTON, 100, "02:AA:00:00:00:00")
        if evidence:
            break
    if evidence is None:
        raise SystemExit("storm: the anchor monitor cannot bind button %d" % ANCHOR_BUTTON)
    print("anchor %s" % evidence, flush=True)
    evidences = {ANCHOR_BUTTON: evidence}
    threads = [threading.Thread(target=anchor_monitor, args=(anchor, evidence, uid, until, stop,
                                                                spec["vary_times"]))]
    peers = [anchor]
    for index, address in enumerate(spec["addresses"]):
        peer = Peer(address, counts, lock)
        peers.append(peer)
        if index % 2 == 0 or index // 2 >= 3:
            # Buttons 1 to 3, each with rooms of its own.
            button = 1 + (index // 2) % 3
            threads.append(threading.Thread(target=churn_monitor, args=(
                peer, button, 200 + index, "02:AA:00:00:00:%02X" % (index + 1), uid, until, stop, spec["vary_times"])))
        else:
            threads.append(threading.Thread(target=query_monitor, args=(peer, uid, until, stop)))
    for _ in range(spec["rtsp"]):
        threads.append(threading.Thread(target=rtsp_client, args=(counts, lock, evidences, until, stop)))
    for thread in threads:
        thread.daemon = True
        thread.start()
    try:
        for thread in threads:
            while thread.is_alive():
                thread.join(1.0)
    except KeyboardInterrupt:
        stop.set()
    for peer in peers:
        peer.close()
    print("counts " + json.dumps(dict(counts)), flush=True)


# --- the host side ------------------------------------------------------------

class StormDoor(harness.Door):
    """The harness's door, started through run.sh --here (or a given program),
    its output kept in a file as well."""

    def __init__(self, camera, log_path):
        super().__init__(camera=camera)
        self.log = open(log_path, "w", buffering=1, errors="replace")

    def launch(self, argv, env):
        full = dict(os.environ, DOORPANEL_ROOT=self.root, TZ="UTC", **env)
        full.pop("DOORPANEL_REAL_ADDRESS_COMMANDS", None)
        self.process = subprocess.Popen(["ip", "netns", "exec", self.netns] + argv, env=full, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        self._reader = threading.Thread(target=self._read_output, daemon=True)
        self._reader.start()

    def _read_output(self):
        for raw in self.process.stdout:
            line = harness.ANSI.sub("", raw.decode("utf-8", "replace")).rstrip("\r\n")
            self.log.write(line + "\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()


def press_keys(door, counts, lock, until, stop):
    """Visitors: a call button now and then, the exit button less often."""
    while time.monotonic() < until and not stop.is_set():
        key = EXIT_BUTTON if random.random() < 0.25 else random.choice(CALL_BUTTONS)
        door.push(key)
        with lock:
            counts["key %s" % ("exit" if key == EXIT_BUTTON else "call %d" % CALL_BUTTONS.index(key))] += 1
        time.sleep(random.uniform(0.5, 3.0))


def sip_calls(door, phone, counts, lock, until, stop):
    """The phone calls the door's direct-IP agent, talks a little and hangs
    up; the door's own calls (call buttons) it answers by itself."""
    while time.monotonic() < until and not stop.is_set():
        phone.dial("sip:%s" % DOOR)
        try:
            phone.wait_event("event CALL_ESTABLISHED", timeout=10)
            outcome = "established"
            time.sleep(random.uniform(1, 4))
            if random.random() < 0.3:
                phone.keys("1")
        except AssertionError:
            outcome = "not established"
        phone.hangup()
        with lock:
            counts["sip call " + outcome] += 1
        time.sleep(random.uniform(2, 6))


def tsan_reports(folder):
    """(number of reports, Counter of their summary lines) in the log files."""
    reports, summaries = 0, Counter()
    for name in sorted(os.listdir(folder)):
        if not name.startswith("tsan."):
            continue
        with open(os.path.join(folder, name), errors="replace") as src:
            for line in src:
                if line.startswith("WARNING: ThreadSanitizer:"):
                    reports += 1
                elif line.startswith("SUMMARY: ThreadSanitizer:"):
                    summaries[line[len("SUMMARY: ThreadSanitizer: "):].strip()] += 1
    return reports, summaries


def final_checks(door, anchor_evidence):
    """The door answers a search, and the anchor's unlock pulses the lock."""
    from monitor import Monitor

    results = {}
    monitor = Monitor(door)
    try:
        answer = None
        for _ in range(5):
            monitor.send(7, port=13555)
            answer = monitor.receive(8, timeout=5)
            if answer is not None:
                break
        results["search answered"] = answer is not None
        # A pulse still running refuses a new unlock: wait for the relay to rest.
        door.wait_until(lambda: not door.journal("gpio.log") or
                        [t for _, t in door.journal("gpio.log") if t.startswith("gpio%d " % LOCK_RELAY)][-1:] !=
                        ["gpio%d 1" % LOCK_RELAY], timeout=30, what="the lock at rest")
        time.sleep(0.5)
        before = len(door.pulses(LOCK_RELAY))
        sent = time.monotonic()
        monitor.send(14, b"\0" + anchor_evidence.encode() + b"\0")
        try:
            door.wait_until(lambda: [p for p in door.pulses(LOCK_RELAY)[before:] if p[0] >= sent - 0.1],
                            timeout=20, what="a lock pulse")
            results["unlock pulsed"] = True
        except AssertionError:
            results["unlock pulsed"] = False
    finally:
        monitor.close()
    return results


def host(args):
    if os.geteuid() != 0:
        raise SystemExit("storm.py needs root for its network namespaces")
    out = args.out or "/tmp/storm.%d" % os.getpid()
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        if name.startswith("tsan."):
            os.remove(os.path.join(out, name))
    camera = harness.LIGHT_CAMERA if args.camera == "light" else ""
    env = {"TSAN_OPTIONS": "halt_on_error=0 second_deadlock_stack=1 history_size=4 log_path=%s/tsan" % out}
    if args.binary:
        argv = [os.path.abspath(args.binary)]
        os.environ["DOORPANEL_BIN"] = argv[0]  # mkroot.py takes the tones and fonts from that build
    else:
        argv = [os.path.join(TOP, "run.sh"), "--here"] + ({"plain": [], "tsan": ["--tsan"],
                                                          "tsan-cloud": ["--tsan-cloud"]}[args.door])
        build = {"plain": "build", "tsan": "build-tsan", "tsan-cloud": "build-tsan-cloud"}[args.door]
        os.environ["DOORPANEL_BIN"] = os.path.join(TOP, build, "src", "doorpanel")
    # A kill unwinds like Ctrl-C: the root and the namespaces go with the run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    door = StormDoor(camera, os.path.join(out, "door.log"))
    counts, lock = Counter(), threading.Lock()
    stop = threading.Event()
    phone = None
    status = 1
    try:
        door.write_static_config(ring_button="4")
        if args.sip:
            from sipphone import SipPhone
            phone = SipPhone(door)
            # Every call button calls the phone (talk slot 1 of each apartment).
            door.write("/DeviceInfo/UserSetting.conf", "[SIP]\nSIPEn=1\n[SIPAccount1]\nAccount1=%s\n"
                       "Account2=%s\nAccount3=%s\nAccount4=%s\n" % ((phone.uri,) * 4))
        addresses = ["169.254.77.%d" % (11 + i) for i in range(args.monitors)]
        for address in addresses:
            door.add_peer_address(address)
        print("storm: starting the door (%s); its output goes to %s/door.log" % (" ".join(argv), out), flush=True)
        door.launch(argv, env)
        door.wait_for(r"startup complete", timeout=args.start_timeout)
        print("storm: the door runs; %d min of storm with %d monitors + an anchor, %d RTSP clients, keys%s" %
              (args.minutes, args.monitors, args.rtsp, ", SIP" if args.sip else ""), flush=True)
        seconds = args.minutes * 60
        began = time.monotonic()
        until = began + seconds
        spec = {"seconds": seconds, "addresses": addresses, "rtsp": args.rtsp, "vary_times": args.vary_times}
        peer = door.peer(sys.executable, os.path.abspath(__file__), "--worker", json.dumps(spec),
                         stdout=subprocess.PIPE, text=True)
        anchor = peer.stdout.readline().split()
        if len(anchor) != 2 or anchor[0] != "anchor":
            raise SystemExit("storm: the monitors could not start (%s)" % " ".join(anchor))
        helpers = [threading.Thread(target=press_keys, args=(door, counts, lock, until, stop), daemon=True)]
        if phone is not None:
            helpers.append(threading.Thread(target=sip_calls, args=(door, phone, counts, lock, until, stop),
                                            daemon=True))
        for helper in helpers:
            helper.start()
        reported = 0
        while time.monotonic() < until + 5 and peer.poll() is None:
            time.sleep(5)
            if door.process.poll() is not None:
                print("storm: the door ended (status %s)" % door.process.returncode, flush=True)
                break
            races, _ = tsan_reports(out)
            if races != reported:
                print("storm: %.1f min, %d TSan reports so far" % ((time.monotonic() - began) / 60, races), flush=True)
                reported = races
        stop.set()
        for helper in helpers:
            helper.join(30)
        rest, _ = peer.communicate(timeout=120)
        for line in rest.splitlines():
            if line.startswith("counts "):
                counts.update(json.loads(line[len("counts "):]))
        alive = door.process.poll() is None
        checks = final_checks(door, anchor[1]) if alive else {}
        ran = (time.monotonic() - began) / 60
        exit_status = door.stop(timeout=60) if alive else door.process.returncode
        races, summaries = tsan_reports(out)
        print("\n=== storm: %.1f minutes ===" % ran)
        for key in sorted(counts):
            print("  %-34s %8d" % (key, counts[key]))
        print("door alive at the end: %s; exit status after SIGTERM: %s" % (alive, exit_status))
        for key, value in checks.items():
            print("%s: %s" % (key, "yes" if value else "NO"))
        print("ThreadSanitizer reports: %d (log files %s/tsan.*)" % (races, out))
        for summary, number in summaries.most_common():
            print("  %4d x %s" % (number, summary))
        healthy = alive and checks and all(checks.values())
        status = 0 if healthy and not (args.fail_on_race and races) else 1
    finally:
        stop.set()
        if phone is not None:
            phone.close()
        door.close()
        door.log.close()
    return status


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker(json.loads(sys.argv[2]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--door", choices=("tsan", "tsan-cloud", "plain"), default="tsan",
                        help="which ./run.sh build runs: --tsan (default), --tsan-cloud or the plain one")
    parser.add_argument("--binary", help="run this program directly instead of through run.sh")
    parser.add_argument("--monitors", type=int, default=4, help="monitors besides the anchor (1-20)")
    parser.add_argument("--rtsp", type=int, default=2, help="RTSP client threads")
    parser.add_argument("--sip", action="store_true", help="a SIP phone (baresip) calls and is called")
    parser.add_argument("--camera", choices=("full", "light"), default="full",
                        help="the simulated camera's default sizes, or a quarter of them at 10 fps")
    parser.add_argument("--out", help="folder for door.log and the TSan reports (default /tmp/storm.<pid>)")
    parser.add_argument("--start-timeout", type=float, default=3600,
                        help="seconds to wait for the door's start, its build included")
    parser.add_argument("--vary-times", action="store_true",
                        help="monitors also change the lock time (1-2 s) and the gate time: the relay pulses "
                             "read them on other threads")
    parser.add_argument("--fail-on-race", action="store_true", help="exit 1 when TSan reported anything")
    args = parser.parse_args()
    if not 1 <= args.monitors <= 20:
        parser.error("--monitors takes 1 to 20")
    return host(args)


if __name__ == "__main__":
    sys.exit(main())
