"""The cloud twin's fixture pieces: a test CA made by openssl, the cloud's
host names for the door's namespace, the door's credential file and the twin
process (twin.py) in the peer namespace.

Everything is made at test time and removed afterwards; the twin's output is
kept in a log file whose path the fixture prints.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import PEER_ADDRESS, scaled  # noqa: E402

# Every cloud host the twin plays; one certificate names them all.
CLOUD_HOSTS = ["cfg-ay.orvi.example", "cfg-az.orvi.example", "cfg-eu.orvi.example", "cfg-ue.orvi.example",
               "cfg-we.orvi.example", "api.orvi.example", "mq.orvi.example", "mqm.orvi.example",
               # the door's built-in fallback pair of region AZ
               "api-az.orvi.example", "mqm-az.orvi.example"]
# Storage hosts ("bucket.endpoint", or the access key and endpoint for azure)
# the storage tests hand out; they resolve to the twin as well.
STORAGE_HOSTS = ["media.s3.orvi.example", "media.oss.orvi.example", "doorstore.blob.orvi.example",
                 "other.s3.orvi.example"]
# The door's DES key and IV of its packet cipher (a setting), chosen here.
DES_KEY = "0123456789abcdef"
DES_IV = "fedcba9876543210"


def openssl(*argv, data=None):
    done = subprocess.run(["openssl"] + list(argv), input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=False)
    if done.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (" ".join(argv), done.stderr.decode(errors="replace")))
    return done.stdout


def make_ca(folder, hosts=CLOUD_HOSTS):
    """A CA and one server certificate for the hosts: (ca.pem, cert.pem, key.pem)."""
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, name) for name in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "san.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
            "-subj", "/CN=Orvi Twin Test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + hosts[0])
    with open(ext, "w") as out:
        out.write("subjectAltName=" + ",".join("DNS:" + host for host in hosts) + "\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext)
    return ca_pem, cert, key


def device_bin(uuid, auth_key, key=DES_KEY, iv=DES_IV):
    """The credential file: uuid and auth key, each zero-padded to 64 bytes, DES-CBC."""
    blocks = b""
    for text in (uuid, auth_key):
        plain = text.encode().ljust(64, b"\0")
        blocks += openssl("enc", "-des-cbc", "-nopad", "-K", key, "-iv", iv, "-provider", "legacy", "-provider",
                          "default", data=plain)
    return blocks


class CloudTwin:
    """The twin around one Door (made, not started)."""

    def __init__(self, door, uuid="orvitwin0000000000000001", auth_key="AuthKeyOfTheTwinTestDevice000001"):
        self.door = door
        self.uuid = uuid
        self.auth_key = auth_key
        self.folder = tempfile.mkdtemp(prefix="twin.", dir="/tmp")
        self.ca, self.cert, self.key = make_ca(self.folder, CLOUD_HOSTS + STORAGE_HOSTS)
        self.hosts_dir = "/etc/netns/" + door.netns
        os.makedirs(self.hosts_dir, exist_ok=True)
        with open(os.path.join(self.hosts_dir, "hosts"), "w") as out:
            out.write("127.0.0.1 localhost\n%s %s\n" % (PEER_ADDRESS, " ".join(CLOUD_HOSTS + STORAGE_HOSTS)))
        with open(self.ca) as src:
            door.write("/DeviceInfo/orvi/orvi_ca.pem", src.read())
        door.write("/DeviceInfo/PacketCipher.conf", "DesKey=%s\nDesIV=%s\n" % (DES_KEY, DES_IV))
        self.process = None
        self.broker = None
        self.events = []
        self._cond = threading.Condition()
        self._command_lock = threading.Lock()
        self.log_path = os.path.join("/tmp", "cloud-twin-%s.log" % door.netns)

    def write_device_bin(self, uuid=None, auth_key=None):
        path = self.door.path("/DeviceInfo/device.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(device_bin(uuid or self.uuid, auth_key or self.auth_key))

    def broker_path(self, name):
        return os.path.join(self.folder, "broker." + name)

    def start_broker(self):
        """mosquitto in the peer namespace: TLS on 8883 with the password file the twin
        writes (no anonymous logins), and a plain local listener for the twin."""
        if not os.path.exists(self.broker_path("passwd")):
            open(self.broker_path("passwd"), "w").close()
        with open(self.broker_path("conf"), "w") as out:
            out.write("per_listener_settings true\nuser root\npersistence false\n"
                      "pid_file %s\nlog_dest file %s\nlog_type all\n"
                      "listener 8883 %s\nallow_anonymous false\npassword_file %s\ncertfile %s\nkeyfile %s\n"
                      "listener 1883 127.0.0.1\nallow_anonymous true\n"
                      % (self.broker_path("pid"), self.broker_path("log"), PEER_ADDRESS, self.broker_path("passwd"),
                         self.cert, self.key))
        mark = os.path.getsize(self.broker_path("log")) if os.path.exists(self.broker_path("log")) else 0
        self.broker = self.door.peer("mosquitto", "-c", self.broker_path("conf"), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + scaled(20)
        while time.monotonic() < deadline:
            if self.broker.poll() is not None:
                raise AssertionError("mosquitto ended: see %s" % self.broker_path("log"))
            if os.path.exists(self.broker_path("log")):
                with open(self.broker_path("log")) as log:
                    log.seek(mark)
                    if log.read().count("Opening ipv4 listen socket") >= 2:
                        return
            time.sleep(0.05)
        raise AssertionError("mosquitto did not listen")

    def stop_broker(self):
        if self.broker is not None and self.broker.poll() is None:
            self.broker.kill()
            self.broker.wait()
        self.broker = None

    def start(self, pieces="api", extra=()):
        self.store_dir = os.path.join(self.folder, "objects")
        os.makedirs(self.store_dir, exist_ok=True)
        argv = [sys.executable, os.path.join(HERE, "twin.py"), "--pieces", pieces, "--cert", self.cert,
                "--key", self.key, "--bind", PEER_ADDRESS, "--ca", self.ca, "--store-dir", self.store_dir] + list(extra)
        if "mqtt" in pieces.split(","):
            self.start_broker()
            argv += ["--broker-passwd", self.broker_path("passwd"), "--broker-pid", self.broker_path("pid")]
        self.process = self.door.peer(*argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        for piece in pieces.split(","):
            self.wait_event(lambda e, p=piece: e.get("event") == "ready" and e.get("piece") == p, what="READY " + piece)
        self.command({"cmd": "device", "uuid": self.uuid, "auth_key": self.auth_key})
        return self

    def _read(self):
        with open(self.log_path, "w") as log:
            for line in self.process.stdout:
                log.write(line)
                log.flush()
                if not line.startswith("{"):
                    continue
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                with self._cond:
                    self.events.append(event)
                    self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def command(self, command):
        # One command at a time: two callers counting the same "ok"s would both
        # take the first answer as theirs.
        with self._command_lock:
            with self._cond:
                count = len([e for e in self.events if e.get("event") == "ok"])
            self.process.stdin.write(json.dumps(command) + "\n")
            self.process.stdin.flush()
            self.wait_event(lambda e: e.get("event") == "ok", what="command", count=count + 1)

    def wait_event(self, predicate, timeout=30.0, what="event", count=1):
        """Waits until count events match; returns the matching events."""
        deadline = time.monotonic() + scaled(timeout)
        with self._cond:
            while True:
                found = [e for e in self.events if predicate(e)]
                if len(found) >= count:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.process.poll() is not None:
                    raise AssertionError("twin: no %s within %.0f s (log %s)" % (what, timeout, self.log_path))
                self._cond.wait(min(remaining, 0.5))

    def sync(self):
        """Returns once every line the twin wrote before now has been read. The
        twin writes a request's line before it answers, so after a sync every
        request the door has had an answer to is among the events."""
        if self.process is None or self.process.poll() is not None:
            return  # an ended twin writes nothing more
        try:
            self.command({"cmd": "sync"})
        except (AssertionError, BrokenPipeError):
            if self.process.poll() is None:
                raise

    def requests(self, api=None):
        self.sync()
        with self._cond:
            return [e for e in self.events if e.get("event") == "request" and (api is None or e.get("api") == api)]

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stop_broker()
        if os.path.exists(self.broker_path("log")):
            shutil.copy(self.broker_path("log"), self.log_path.replace("cloud-twin-", "cloud-broker-"))
        shutil.rmtree(self.hosts_dir, ignore_errors=True)
        shutil.rmtree(self.folder, ignore_errors=True)
