"""The NAT lab: five network namespaces joined by veth pairs only, none
linked to the host's namespace, with documentation addresses only.

    device 192.0.2.10 --- nat-a --- wan --- nat-b --- app 203.0.113.10
    (192.0.2.0/24)        198.51.100.0/28  198.51.100.16/28  (203.0.113.0/24)

The routers translate with nft, one of four behaviours each:
  cone       masquerade                           (endpoint-independent mapping,
                                                   address-and-port filtering)
  symmetric  masquerade fully-random              (port-dependent mapping)
  full-cone  1:1 snat/dnat of the inner host      (no filtering)
  restricted 1:1 plus a dynamic set of (remote address, inner port) that
             lets in only hosts the inner one has sent to
Loss on a router by nft `numgen random mod 100 < N drop` (no netem here).
coturn runs in wan on 198.51.100.100 and 198.51.100.101 (STUN, TURN with
long-term credentials, both detector servers and the alternate port).

With ipv6=True every link also carries IPv6 (documentation prefixes, routed
without translation: 2001:db8:a::10 device, 2001:db8:b::10 app), coturn
listens on 2001:db8:100::100 too, and the device's and the app's namespaces
name it TURN_NAME through a hosts file of their own (/etc/netns/<name>/hosts,
which "ip netns exec" puts in place), so peers given the server by name
gather IPv6 candidates."""
import itertools
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import scaled  # noqa: E402

DEVICE = "192.0.2.10"
APP = "203.0.113.10"
TURN1 = "198.51.100.100"
TURN2 = "198.51.100.101"
TURN_USER = "doorlab"
TURN_PASSWORD = "lab-secret"
TURN_REALM = "nat.lab.example"
NAT_KINDS = ("cone", "symmetric", "full-cone", "restricted")
DEVICE6 = "2001:db8:a::10"
APP6 = "2001:db8:b::10"
TURN6 = "2001:db8:100::100"
TURN_NAME = "turn.nat.lab.example"

_names = itertools.count()


def run(*argv, check=True):
    return subprocess.run(list(argv), check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def _nat_rules(kind, inner_host, outer_addr, loss, spare_port=0):
    """The nft ruleset of a router: wan0 faces wan, lan0 the inner host."""
    lines = ["table ip lab {"]
    if kind == "restricted":
        lines += ["  set seen { type ipv4_addr . inet_service; flags dynamic, timeout; timeout 120s; }"]
    lines += ["  chain nat_in { type nat hook prerouting priority -100;"]
    if kind in ("full-cone", "restricted"):
        lines += ['    iifname "wan0" ip daddr %s dnat to %s' % (outer_addr, inner_host)]
    lines += ["  }", "  chain nat_out { type nat hook postrouting priority 100;"]
    if kind == "cone":
        lines += ['    oifname "wan0" masquerade']
    elif kind == "symmetric":
        lines += ['    oifname "wan0" masquerade fully-random']
    else:
        lines += ['    oifname "wan0" ip saddr %s snat to %s' % (inner_host, outer_addr)]
    lines += ["  }", "  chain filter_fwd { type filter hook forward priority 0;"]
    if loss and spare_port:
        # The signalling (a bus of its own in the field) is not what the
        # loss is for.
        lines += ["    udp dport %d accept" % spare_port, "    udp sport %d accept" % spare_port]
    if loss:
        lines += ["    numgen random mod 100 < %d drop" % loss]
    if kind == "restricted":
        # Outbound: remember (remote address, inner port); inbound new flows
        # only from a remembered address to that port.
        lines += ['    iifname "lan0" udp sport != 0 update @seen { ip daddr . udp sport }',
                  '    iifname "wan0" ct state established,related accept',
                  '    iifname "wan0" ip saddr . udp dport @seen accept',
                  '    iifname "wan0" drop']
    lines += ["  }"]
    # Nothing from outside is for the router itself. Dropping it here also
    # keeps an unsolicited datagram from leaving a conntrack entry that the
    # inner host's own flow to that peer would clash with (the translation
    # would then pick another port and break the hole punched).
    lines += ["  chain filter_in { type filter hook input priority 0;",
              '    iifname "wan0" ct state established,related accept',
              '    iifname "wan0" drop',
              "  }", "}"]
    return "\n".join(lines) + "\n"


class NatLab:
    def __init__(self, nat_a="cone", nat_b="cone", loss_a=0, loss_b=0, spare_port=0, ipv6=False):
        """spare_port: UDP to or from it (the signalling bridge's) is never lost."""
        tag = "%d-%d" % (os.getpid() % 100000, next(_names))
        self.ns = {role: "nl%s-%s" % (role, tag) for role in ("device", "nat-a", "wan", "nat-b", "app")}
        self.ipv6 = ipv6
        self.procs = []
        self.dir = tempfile.mkdtemp(prefix="natlab-")
        try:
            self._build(nat_a, nat_b, loss_a, loss_b, spare_port)
        except Exception:
            self.close()
            raise

    # --- building -----------------------------------------------------
    def _link(self, ns1, if1, ns2, if2):
        # Made inside the namespaces: no end ever sits in the host's.
        run("ip", "-n", self.ns[ns1], "link", "add", if1, "type", "veth", "peer", "name", if2,
            "netns", self.ns[ns2])

    def _ns(self, role, *argv, check=True):
        return run("ip", "netns", "exec", self.ns[role], *argv, check=check)

    def _batch(self, role, lines):
        """ip commands run in one go (in a lab namespace, or the host's for
        "netns add"): one process instead of one per command."""
        path = os.path.join(self.dir, (role or "netns") + ".ip")
        with open(path, "w") as out:
            out.write("\n".join(lines) + "\n")
        if role is None:
            run("ip", "-batch", path)
        else:
            run("ip", "-n", self.ns[role], "-batch", path)

    def _build(self, nat_a, nat_b, loss_a, loss_b, spare_port):
        self._batch(None, ["netns add " + name for name in self.ns.values()])
        self._link("device", "eth0", "nat-a", "lan0")
        self._link("nat-a", "wan0", "wan", "a0")
        self._link("wan", "b0", "nat-b", "wan0")
        self._link("nat-b", "lan0", "app", "eth0")
        addrs = {
            "device": [("eth0", DEVICE + "/24")],
            "nat-a": [("lan0", "192.0.2.1/24"), ("wan0", "198.51.100.1/28")],
            "wan": [("a0", "198.51.100.2/28"), ("b0", "198.51.100.18/28")],
            "nat-b": [("wan0", "198.51.100.17/28"), ("lan0", "203.0.113.1/24")],
            "app": [("eth0", APP + "/24")],
        }
        routes = {
            "device": ["route add default via 192.0.2.1"],
            "app": ["route add default via 203.0.113.1"],
            "nat-a": ["route add default via 198.51.100.2"],
            "nat-b": ["route add default via 198.51.100.18"],
            # The servers' two addresses on wan's loopback device. The
            # inside networks are not reachable from wan: what is sent there
            # (a relay to a peer's private host candidate) is lost on a link
            # that nobody answers, as on the internet, instead of failing
            # the sender with "network unreachable" (coturn then drops the
            # allocation).
            "wan": ["addr add %s/32 dev lo" % TURN1, "addr add %s/32 dev lo" % TURN2,
                    "link add void0 type veth peer name void1", "link set void0 up", "link set void1 up",
                    "route add default dev void0"],
        }
        for role, items in addrs.items():
            lines = ["link set lo up"]
            for dev, cidr in items:
                lines += ["addr add %s dev %s" % (cidr, dev), "link set %s up" % dev]
            self._batch(role, lines + routes[role])
        for role in ("nat-a", "wan", "nat-b"):
            self._ns(role, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        if self.ipv6:
            self._build_ipv6()
        self._nft("nat-a", _nat_rules(nat_a, DEVICE, "198.51.100.1", loss_a, spare_port))
        self._nft("nat-b", _nat_rules(nat_b, APP, "198.51.100.17", loss_b, spare_port))
        self._start_coturn()

    def _build_ipv6(self):
        """The same links with IPv6, routed (no NAT). Addresses skip duplicate
        address detection: they are usable at once."""
        addrs = {
            "device": [("eth0", DEVICE6 + "/64")],
            "nat-a": [("lan0", "2001:db8:a::1/64"), ("wan0", "2001:db8:1::1/64")],
            "wan": [("a0", "2001:db8:1::2/64"), ("b0", "2001:db8:2::2/64"), ("lo", TURN6 + "/128")],
            "nat-b": [("wan0", "2001:db8:2::1/64"), ("lan0", "2001:db8:b::1/64")],
            "app": [("eth0", APP6 + "/64")],
        }
        routes = {
            "device": ["route add ::/0 via 2001:db8:a::1"],
            "nat-a": ["route add ::/0 via 2001:db8:1::2"],
            "wan": ["route add 2001:db8:a::/64 via 2001:db8:1::1", "route add 2001:db8:b::/64 via 2001:db8:2::1"],
            "nat-b": ["route add ::/0 via 2001:db8:2::2"],
            "app": ["route add ::/0 via 2001:db8:b::1"],
        }
        for role, items in addrs.items():
            self._batch(role, ["addr add %s dev %s nodad" % (cidr, dev) for dev, cidr in items] + routes[role])
        for role in ("nat-a", "wan", "nat-b"):
            self._ns(role, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1")
        for role in ("device", "app"):
            folder = os.path.join("/etc/netns", self.ns[role])
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "hosts"), "w") as out:
                out.write("127.0.0.1 localhost\n::1 localhost\n%s %s\n" % (TURN6, TURN_NAME))

    def _nft(self, role, rules):
        path = os.path.join(self.dir, role + ".nft")
        with open(path, "w") as out:
            out.write(rules)
        self._ns(role, "nft", "-f", path)

    def _start_coturn(self):
        self.turn_log = os.path.join(self.dir, "turn.log")
        argv = ["turnserver", "-n", "-v", "--no-tls", "--no-dtls", "--no-cli",
                "--listening-ip=" + TURN1, "--listening-ip=" + TURN2, "--listening-port=3478",
                "--alt-listening-port=3479", "--relay-ip=" + TURN1,
                "--lt-cred-mech", "--user=%s:%s" % (TURN_USER, TURN_PASSWORD), "--realm=" + TURN_REALM,
                "--min-port=49152", "--max-port=49400", "--simple-log", "--no-stdout-log",
                "--log-file=" + self.turn_log, "--userdb=" + os.path.join(self.dir, "turndb"),
                "--pidfile=" + os.path.join(self.dir, "turn.pid")]
        if self.ipv6:
            argv += ["--listening-ip=" + TURN6, "--relay-ip=" + TURN6]
        self.popen("wan", argv)
        self._wait_stun((TURN1, TURN2), 3478)
        if self.ipv6:
            self._wait_stun((TURN6,), 3478)

    def _wait_stun(self, hosts, port):
        """Binding requests from the wan namespace until coturn answers on
        every one of the addresses (one probe process for all; 20 s each at
        most, stretched with the time scale)."""
        probe = ("import socket,sys\n"
                 "fam=socket.AF_INET6 if ':' in sys.argv[3] else socket.AF_INET\n"
                 "s=socket.socket(fam,socket.SOCK_DGRAM);s.settimeout(0.1)\n"
                 "req=bytes.fromhex('000100002112a442')+bytes(range(12))\n"
                 "port=int(sys.argv[1])\n"
                 "for host in sys.argv[3:]:\n"
                 "    for i in range(int(sys.argv[2])):\n"
                 "        s.sendto(req,(host,port))\n"
                 "        try:\n            s.recv(1500);break\n"
                 "        except socket.timeout:\n            pass\n"
                 "    else:\n        sys.exit(1)\n")
        # The interpreter running the tests: a "python3" found on PATH may
        # be a slow-starting shim.
        result = self._ns("wan", sys.executable, "-c", probe, str(port), str(int(scaled(200))), *hosts, check=False)
        if result.returncode != 0:
            raise RuntimeError("coturn does not answer on %s port %d:\n%s" % (", ".join(hosts), port, self.log()))

    # --- use ----------------------------------------------------------
    def popen(self, role, argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.STDOUT)
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns[role]] + list(argv), **kwargs)
        self.procs.append(proc)
        return proc

    def run_in(self, role, argv, timeout):
        return subprocess.run(["ip", "netns", "exec", self.ns[role]] + list(argv), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=timeout)

    def log(self):
        try:
            with open(self.turn_log) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for name in self.ns.values():
            run("ip", "netns", "del", name, check=False)
            shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)
        keep = os.environ.get("NATLAB_KEEP")
        if keep:
            # The peers' logs of the run, for looking into a failure.
            shutil.copytree(self.dir, os.path.join(keep, os.path.basename(self.dir)), dirs_exist_ok=True)
        shutil.rmtree(self.dir, ignore_errors=True)
