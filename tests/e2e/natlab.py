"""A NAT lab of network namespaces for SIP media tests, on documentation
address ranges and with no link to the test machine's namespace:

  door (192.0.2.2) -- router A (192.0.2.1 | 203.0.113.1, masquerade)
                                   |
                      public net 203.0.113.0/24: server 203.0.113.3
                      (coturn as STUN/TURN server, sip_proxy.py as registrar)
                                   |
  phone (198.51.100.2) -- router B (198.51.100.1 | 203.0.113.2, masquerade)

With relay_only the routers also drop what their inside sends to the other
router's outside address, so media can meet only through the TURN relay.
The public net's default route leads nowhere: what goes to an inside address
is silently lost there, as on the internet.
"""
import itertools
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness import run, scaled

HERE = os.path.dirname(os.path.abspath(__file__))
DOOR = "192.0.2.2"
DOOR_GATEWAY = "192.0.2.1"
ROUTER_A = "203.0.113.1"
ROUTER_B = "203.0.113.2"
SERVER = "203.0.113.3"
PHONE = "198.51.100.2"
PHONE_GATEWAY = "198.51.100.1"
VOID_GATEWAY = "169.254.0.1"  # the public net's default route: a gateway nobody answers for
TURN_USERS = {"door": "door-relay-pass"}
_names = itertools.count()

# What arrives from outside for the router itself is dropped before its
# connection entry is kept: an early packet of the other side's hole punching
# must not take the port its own outgoing packets will need.
MASQUERADE = """
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" drop
  }
}
"""

# Inside hosts may reach the public server, never the other NAT's outside address.
RELAY_ONLY = """
table ip lab {
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "lan" ip daddr { %s, %s } drop
  }
}
""" % (ROUTER_A, ROUTER_B)


class NatLab:
    def __init__(self, relay_only=False):
        tag = "%d-%d" % (os.getpid() % 100000, next(_names))
        self.ns = {role: "dpn-%s-%s" % (role, tag) for role in ("door", "rta", "net", "rtb", "phone")}
        self.folder = tempfile.mkdtemp(prefix="natlab.", dir="/tmp")
        self.processes = []
        for name in self.ns.values():
            run("ip", "netns", "add", name)
            self.ip(name, "link", "set", "lo", "up")
        self._link("door", "eth0", DOOR + "/24", "rta", "lan", DOOR_GATEWAY + "/24")
        self._link("phone", "eth0", PHONE + "/24", "rtb", "lan", PHONE_GATEWAY + "/24")
        self.ip(self.ns["net"], "link", "add", "br0", "type", "bridge")
        self.ip(self.ns["net"], "addr", "add", SERVER + "/24", "dev", "br0")
        self.ip(self.ns["net"], "link", "set", "br0", "up")
        # As on the internet, what the server sends to an address nobody routes
        # (an inside host candidate a relayed check goes to) is lost on the way.
        # Without a route the send would fail at once, and coturn then closes
        # the whole allocation the check came through.
        self._link("net", "void", None, "net", "void-end", None)
        self.ip(self.ns["net"], "neigh", "add", VOID_GATEWAY, "lladdr", "02:00:00:00:00:01", "dev", "void",
                "nud", "permanent")
        self.ip(self.ns["net"], "route", "add", "default", "via", VOID_GATEWAY, "dev", "void", "onlink")
        for router, port, address in (("rta", "pa", ROUTER_A), ("rtb", "pb", ROUTER_B)):
            self._link(router, "wan", address + "/24", "net", port, None)
            self.ip(self.ns["net"], "link", "set", port, "master", "br0")
            self.exec(router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
            self.nft(router, MASQUERADE + (RELAY_ONLY if relay_only else ""))
        self.ip(self.ns["door"], "route", "add", "default", "via", DOOR_GATEWAY)
        self.ip(self.ns["phone"], "route", "add", "default", "via", PHONE_GATEWAY)

    # --- plumbing ---------------------------------------------------------
    @staticmethod
    def ip(ns, *argv):
        return run("ip", "-n", ns, *argv)

    def exec(self, role, *argv):
        return run("ip", "netns", "exec", self.ns[role], *argv)

    def nft(self, role, rules):
        done = subprocess.run(["ip", "netns", "exec", self.ns[role], "nft", "-f", "-"], input=rules, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert done.returncode == 0, done.stderr

    def _link(self, role_a, name_a, address_a, role_b, name_b, address_b):
        run("ip", "link", "add", "name", name_a, "netns", self.ns[role_a], "type", "veth", "peer", "name", name_b,
            "netns", self.ns[role_b])
        for role, name, address in ((role_a, name_a, address_a), (role_b, name_b, address_b)):
            if address:
                self.ip(self.ns[role], "addr", "add", address, "dev", name)
            self.ip(self.ns[role], "link", "set", name, "up")

    def start(self, role, *argv, **kwargs):
        process = subprocess.Popen(["ip", "netns", "exec", self.ns[role]] + list(argv), **kwargs)
        self.processes.append(process)
        return process

    def wait_listening(self, role, port, timeout=15.0):
        deadline = time.monotonic() + scaled(timeout)
        while ":%d " % port not in self.exec(role, "ss", "-uln").stdout:
            assert time.monotonic() < deadline, "nothing listens on UDP port %d in %s" % (port, role)
            time.sleep(0.05)

    # --- servers ----------------------------------------------------------
    def start_servers(self, answers=()):
        """coturn (STUN and TURN with long-term credentials) and the SIP registrar on the server;
        answers: "<user>=<status>" texts, users the registrar answers with that status."""
        argv = ["turnserver", "-n", "--listening-ip=" + SERVER, "--relay-ip=" + SERVER, "--listening-port=3478",
                "--min-port=49152", "--max-port=49999", "--lt-cred-mech", "--realm=natlab", "--fingerprint",
                "--no-tls", "--no-dtls", "--no-cli", "--simple-log", "--log-file=" + os.path.join(self.folder, "turn.log"),
                "--userdb=" + os.path.join(self.folder, "turndb"), "--pidfile=" + os.path.join(self.folder, "turn.pid")]
        argv += ["--user=%s:%s" % pair for pair in TURN_USERS.items()]
        self.start("net", *argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proxy = self.start("net", sys.executable, os.path.join(HERE, "sip_proxy.py"), SERVER, "5060", *answers,
                                stdout=subprocess.PIPE, text=True)
        assert self.proxy.stdout.readline().strip() == "ready"
        self.registrations = queue.Queue()
        threading.Thread(target=self._read_proxy, daemon=True).start()
        self.wait_listening("net", 3478)

    def _read_proxy(self):
        for line in self.proxy.stdout:
            if line.startswith("registered "):
                self.registrations.put(line.split()[1:3])

    def wait_registered(self, user, timeout=30.0):
        """Waits for the registrar's line of user's registration; returns the address it came from."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            try:
                name, address = self.registrations.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("%s never registered" % user)
            if name == user:
                return address

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for name in self.ns.values():
            run("ip", "netns", "del", name, check=False)
        shutil.rmtree(self.folder, ignore_errors=True)
