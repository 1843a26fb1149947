#!/usr/bin/env python3
"""A bare SIP callee for the video test, run in the peer namespace: it answers
the first INVITE on 169.254.77.1:5060 with an SDP that takes the door
station's video (H.265, or H.264 in packetization mode 1) on the given port,
and answers BYE. It never sends media.
  argv    <video port>
  stdout  ready | answered <codec> <payload type> | acked | bye
"""
import re
import socket
import sys

ADDRESS = "169.254.77.1"


def headers(message):
    head = message.split("\r\n\r\n", 1)[0]
    lines = head.split("\r\n")
    found = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        found.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0], found


def reply(sock, source, found, status, tag, body=""):
    lines = ["SIP/2.0 " + status]
    lines += ["Via: " + via for via in found.get("via", [])]
    lines.append("From: " + found["from"][0])
    to = found["to"][0]
    lines.append("To: " + (to if ";tag=" in to else to + ";tag=" + tag))
    lines.append("Call-ID: " + found["call-id"][0])
    lines.append("CSeq: " + found["cseq"][0])
    lines.append("Contact: <sip:cam@%s:5060>" % ADDRESS)
    if body:
        lines.append("Content-Type: application/sdp")
    lines.append("Content-Length: %d" % len(body))
    sock.sendto(("\r\n".join(lines) + "\r\n\r\n" + body).encode(), source)


def answer_sdp(offer, video_port):
    """The offer's video codec and payload type we take, and our answer."""
    codec, pt, fmtp = None, None, ""
    for match in re.finditer(r"a=rtpmap:(\d+) H265/90000", offer):
        codec, pt = "H265", int(match.group(1))
    for match in re.finditer(r"a=fmtp:(\d+) ([^\r\n]*)", offer):
        if codec is None and "packetization-mode=1" in match.group(2):
            codec, pt, fmtp = "H264", int(match.group(1)), "a=fmtp:%s packetization-mode=1\r\n" % match.group(1)
    body = ("v=0\r\no=- 1 1 IN IP4 {a}\r\ns=-\r\nc=IN IP4 {a}\r\nt=0 0\r\n"
            "m=audio 5010 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n"
            "m=video {port} RTP/AVP {pt}\r\na=rtpmap:{pt} {codec}/90000\r\n{fmtp}"
            "a=recvonly\r\n").format(a=ADDRESS, port=video_port, pt=pt, codec=codec, fmtp=fmtp)
    return codec, pt, body


def main():
    video_port = int(sys.argv[1])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((ADDRESS, 5060))
    print("ready", flush=True)
    answered = set()
    while True:
        data, source = sock.recvfrom(65536)
        message = data.decode("utf-8", "replace")
        start, found = headers(message)
        method = start.split(" ", 1)[0]
        if method == "INVITE":
            call_id = found["call-id"][0]
            if call_id in answered:
                continue
            answered.add(call_id)
            codec, pt, body = answer_sdp(message.split("\r\n\r\n", 1)[1], video_port)
            reply(sock, source, found, "180 Ringing", "cam1")
            reply(sock, source, found, "200 OK", "cam1", body)
            print("answered %s %s" % (codec, pt), flush=True)
        elif method == "ACK":
            print("acked", flush=True)
        elif method == "BYE":
            reply(sock, source, found, "200 OK", "cam1")
            print("bye", flush=True)
        elif method in ("OPTIONS", "INFO"):
            reply(sock, source, found, "200 OK", "cam1")


if __name__ == "__main__":
    main()
