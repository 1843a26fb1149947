"""Quick checks from the peer namespace that a service of the door station
answers: an OPTIONS request to its SIP port over UDP or TCP, as a SIP phone
checks that a server is there, and ffprobe reading an RTSP stream."""
import subprocess
import sys

from harness import DOOR_ADDRESS, PEER_ADDRESS, scaled

# Arguments: door address, own address, "udp" or "tcp", seconds to wait for
# the answer. Prints the status line of the answer.
OPTIONS = r"""
import socket, sys
host, me, transport, wait = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
if transport == "tcp":
    sock = socket.create_connection((host, 5060), timeout=wait)
    port = sock.getsockname()[1]
else:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 5080))
    port = 5080
sock.settimeout(wait)
request = ("OPTIONS sip:%s:5060 SIP/2.0\r\nVia: SIP/2.0/%s %s:%d;branch=z9hG4bK-fd1\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:probe@%s:%d>;tag=fd1\r\nTo: <sip:%s:5060>\r\n"
           "Call-ID: fd1@%s\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n") % (
               host, transport.upper(), me, port, me, port, host, me)
if transport == "tcp":
    sock.sendall(request.encode())
else:
    sock.sendto(request.encode(), (host, 5060))
print(sock.recv(4096).decode(errors="replace").splitlines()[0])
"""


def sip_options(door, transport="udp", timeout=20):
    """The status line of the door's answer; fails when none comes (time
    limits stretched with the time scale)."""
    probe = door.peer(sys.executable, "-c", OPTIONS, DOOR_ADDRESS, PEER_ADDRESS, transport, str(scaled(5)),
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = probe.communicate(timeout=scaled(timeout))
    assert probe.returncode == 0, err
    return out.strip()


def rtsp_codecs(door, path="01/sub"):
    """The stream codecs ffprobe reads from an RTSP stream; fails when it cannot."""
    done = subprocess.run(["ip", "netns", "exec", door.peer_ns, "ffprobe", "-v", "error", "-analyzeduration",
                           "1500000", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", "-of", "csv",
                           "rtsp://admin:pilot527@%s/%s" % (DOOR_ADDRESS, path)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=scaled(60))
    assert done.returncode == 0, done.stderr
    return done.stdout
