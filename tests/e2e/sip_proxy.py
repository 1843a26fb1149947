#!/usr/bin/env python3
"""A small SIP registrar and stateless proxy over UDP for the NAT lab: it
stands on the public side where both NATs reach it, keeps the address each
REGISTER came from (the NAT's outside address), routes requests by the user
part of their URI to that address, and record-routes dialogs through itself
so that in-dialog requests cross the NATs too.
  argv    <address> <port> [<user>=<status> ...]  (requests to such a user
          are answered with that final status instead of being routed)
  stdout  ready, then "registered <user> <address>:<port>" per registration
"""
import hashlib
import re
import socket
import sys

VIA = re.compile(r"^(via|v)\s*:", re.I)
ROUTE = re.compile(r"^route\s*:", re.I)
USER = re.compile(r"sips?:([^@;>:]+)@([^;>:]+)(?::(\d+))?", re.I)


def split(data):
    text = data.decode("utf-8", "replace")
    head, _, body = text.partition("\r\n\r\n")
    lines = head.split("\r\n")
    return lines[0], lines[1:], body


def header(lines, *names):
    for line in lines:
        name, _, value = line.partition(":")
        if name.strip().lower() in names:
            return value.strip()
    return ""


def join(first, lines, body):
    return ("\r\n".join([first] + lines) + "\r\n\r\n" + body).encode()


class Proxy:
    def __init__(self, address, port, answers=None):
        self.address, self.port = address, port
        self.answers = answers or {}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.by_user = {}
        self.by_contact = {}
        self.me = "%s:%d" % (address, port)

    def lookup(self, uri):
        found = USER.search(uri)
        if not found:
            return None
        user, host, port = found.group(1), found.group(2), found.group(3) or "5060"
        return self.by_user.get(user) or self.by_contact.get(user) or self.by_contact.get("%s:%s" % (host, port))

    def reply(self, lines, source, code, reason, extra=()):
        out = []
        for line in lines:
            if VIA.match(line) and not out:
                out.append(line + ";received=%s;rport=%d" % source if ";rport" not in line
                           else re.sub(r";rport(=\d*)?", ";received=%s;rport=%d" % source, line))
            elif VIA.match(line):
                out.append(line)
            elif re.match(r"^(from|f|call-id|i|cseq)\s*:", line, re.I):
                out.append(line)
            elif re.match(r"^(to|t)\s*:", line, re.I):
                out.append(line if ";tag=" in line else line + ";tag=proxy")
        out.extend(extra)
        out.append("Content-Length: 0")
        self.sock.sendto(join("SIP/2.0 %d %s" % (code, reason), out, ""), source)

    def request(self, first, lines, body, source):
        method, uri = first.split()[:2]
        if method == "REGISTER":
            user = USER.search(header(lines, "to", "t"))
            contact = header(lines, "contact", "m")
            if user:
                self.by_user[user.group(1)] = source
                found = USER.search(contact)
                if found:
                    self.by_contact[found.group(1)] = source
                    self.by_contact["%s:%s" % (found.group(2), found.group(3) or "5060")] = source
                print("registered %s %s:%d" % (user.group(1), source[0], source[1]), flush=True)
            self.reply(lines, source, 200, "OK", ["Contact: %s;expires=600" % contact.split(";expires")[0]])
            return
        called = USER.search(uri)
        if called and called.group(1) in self.answers:
            if method != "ACK":
                self.reply(lines, source, self.answers[called.group(1)], "Lab Answer")
            return
        target = self.lookup(uri)
        if target is None:
            if method != "ACK":
                self.reply(lines, source, 404, "Not Found")
            return
        out = []
        via_done = False
        routes_dropped = False
        for line in lines:
            if ROUTE.match(line) and not routes_dropped and self.address in line:
                routes_dropped = True  # our own Route entry: we are this hop
                continue
            if VIA.match(line) and not via_done:
                branch = re.search(r"branch=([^;,\s]+)", line)
                key = (branch.group(1) if branch else line) + method.replace("ACK", "INVITE").replace("CANCEL", "INVITE")
                ours = "z9hG4bK" + hashlib.sha1(key.encode()).hexdigest()[:16]
                out.append("Via: SIP/2.0/UDP %s;branch=%s" % (self.me, ours))
                if ";rport" in line:
                    line = re.sub(r";rport(=\d*)?", ";received=%s;rport=%d" % source, line)
                else:
                    line += ";received=%s;rport=%d" % source
                via_done = True
            out.append(line)
        if method == "INVITE":
            out.insert(1, "Record-Route: <sip:%s;lr>" % self.me)
        self.sock.sendto(join(first, out, body), target)

    def response(self, first, lines, body):
        vias = [index for index, line in enumerate(lines) if VIA.match(line)]
        if len(vias) < 2:
            return
        lines = lines[:vias[0]] + lines[vias[0] + 1:]
        nxt = lines[vias[1] - 1]
        received = re.search(r"received=([\d.]+)", nxt)
        rport = re.search(r"rport=(\d+)", nxt)
        sent = re.search(r"SIP/2\.0/UDP\s+([^;:\s]+)(?::(\d+))?", nxt, re.I)
        host = received.group(1) if received else sent.group(1)
        port = int(rport.group(1)) if rport else int(sent.group(2) or 5060)
        self.sock.sendto(join(first, lines, body), (host, port))

    def serve(self):
        print("ready", flush=True)
        while True:
            data, source = self.sock.recvfrom(65535)
            try:
                first, lines, body = split(data)
                if first.startswith("SIP/2.0"):
                    self.response(first, lines, body)
                elif first.strip():
                    self.request(first, lines, body, source)
            except (ValueError, IndexError, AttributeError) as error:
                print("dropped a message: %s" % error, flush=True)


if __name__ == "__main__":
    fixed = dict((user, int(status)) for user, _, status in (arg.partition("=") for arg in sys.argv[3:]))
    Proxy(sys.argv[1], int(sys.argv[2]), fixed).serve()
