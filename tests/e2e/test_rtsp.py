"""The RTSP service of the running program: the public streams pulled by
ffprobe and ffmpeg from the peer namespace with the settings' credentials,
over TCP and UDP, refused with wrong ones, the client count the program
reports while a client watches, and a client served while another LAN host
keeps more idle connections open than the door takes."""
import json
import select
import subprocess
import sys

from harness import DOOR_ADDRESS, scaled

CAP = 64                       # the default RTSP connection cap
FLOODER_ADDRESS = "169.254.77.3"

# Keeps count connections to the RTSP port open from the given address and
# asks nothing on them; each one the door closes is opened again at once.
# Prints "reopened <n>" twice a second and ends when standard input closes.
FLOOD = r"""
import select, socket, sys, time
host, me, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
watch = select.poll()
socks = {}
def open_one():
    s = socket.socket()
    s.bind((me, 0))
    s.setblocking(False)
    s.connect_ex((host, 554))
    socks[s.fileno()] = s
    watch.register(s.fileno(), select.POLLIN)
for _ in range(count):
    open_one()
watch.register(sys.stdin.fileno(), select.POLLIN)
reopened, said = 0, time.monotonic()
while True:
    for fd, _ in watch.poll(200):
        if fd == sys.stdin.fileno():
            if not sys.stdin.readline():
                sys.exit(0)
            continue
        watch.unregister(fd)
        socks.pop(fd).close()
        open_one()
        reopened += 1
    if time.monotonic() - said >= 0.5:
        print("reopened", reopened, flush=True)
        said = time.monotonic()
"""


# DESCRIBE with digest authentication, run in the peer namespace: prints the SDP.
DESCRIBE = r"""
import hashlib, re, socket, sys
host, suffix, user, password = sys.argv[1:5]
url = "rtsp://%s/%s" % (host, suffix)
sock = socket.create_connection((host, 554), timeout=10)
def ask(cseq, extra=""):
    sock.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\n%s\r\n" % (url, cseq, extra)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(4096)
    head, _, body = data.partition(b"\r\n\r\n")
    head = head.decode()
    length = int((re.search(r"Content-Length: (\d+)", head) or [0, 0])[1])
    while len(body) < length:
        body += sock.recv(4096)
    return head, body.decode()
head, _ = ask(1)
realm, nonce = re.search(r'realm="([^"]*)", nonce="([^"]*)"', head).groups()
md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (user, realm, password)), nonce, md5("DESCRIBE:" + url)))
head, body = ask(2, 'Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n'
                 % (user, realm, nonce, url, response))
assert head.startswith("RTSP/1.0 200"), head
print(body)
"""


def pull(door, *args, timeout=60):
    process = door.peer(*args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = process.communicate(timeout=timeout)
    return process.returncode, out, err


def probe(door, suffix, password="pilot527", transport="tcp"):
    # No microphone audio is captured in the simulation: a short analysis
    # keeps ffprobe from waiting for the audio track's first packet.
    return pull(door, "ffprobe", "-v", "error", "-analyzeduration", "1500000", "-rtsp_transport", transport,
                "-show_entries",
                "stream=codec_name,width,height", "-of", "json",
                "rtsp://admin:%s@%s/%s" % (password, DOOR_ADDRESS, suffix))


def started(door):
    door.start()
    door.wait_for(r"startup complete", timeout=30)
    door.wait_for(r"URL: rtsp://%s/01/sub" % DOOR_ADDRESS, timeout=30)


def test_public_streams_their_credentials_and_the_client_count(door):
    started(door)
    for suffix, transport in (("01/main", "tcp"), ("01/sub", "udp")):
        status, out, err = probe(door, suffix, transport=transport)
        assert status == 0, err
        streams = {s["codec_name"]: s for s in json.loads(out)["streams"]}
        assert set(streams) == {"hevc", "pcm_alaw"}, out
        assert streams["hevc"]["width"] > 0 and streams["hevc"]["height"] > 0
    status, _, err = probe(door, "01/main", password="wrong")
    assert status != 0 and "401" in err, err

    # A client that decodes pictures is counted while it watches.
    after = len(door.lines)
    status, _, err = pull(door, "ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
                          "rtsp://admin:pilot527@%s/01/main" % DOOR_ADDRESS, "-frames:v", "10", "-f", "null", "-")
    assert status == 0, err
    index, _ = door.wait_for(r"\[rtsp://%s/01/main\] Online: 1" % DOOR_ADDRESS, after=after)
    door.wait_for(r"\[rtsp://%s/01/main\] Online: 0" % DOOR_ADDRESS, after=index)
    assert door.stop() == 0


def test_bound_button_streams_with_the_private_password(door):
    from monitor import Monitor, body_json, text

    monitor = Monitor(door)
    try:
        started(door)
        monitor.send(9, text({"BindButton": 2, "Mac": "AA:BB:CC:DD:EE:02", "RoomNo": 102}))
        answer = monitor.receive(10)
        assert answer is not None, "no bind answer"
        evidence = body_json(answer[0])["BindEvidence"]
        door.wait_for(r"URL: rtsp://%s/\*\*\*-ThirdStream" % DOOR_ADDRESS)
        third = "%s-ThirdStream" % evidence
        status, out, err = probe(door, third, password="panel")
        assert status == 0, err
        assert {s["codec_name"] for s in json.loads(out)["streams"]} == {"hevc", "pcm_alaw"}
        status, _, err = probe(door, third, password="pilot527")  # the public password opens no button stream
        assert status != 0 and "401" in err, err
        # The sub stream has no audio track (its media goes only to the ring's
        # online monitors, so its description is read, not its pictures).
        status, sdp, err = pull(door, sys.executable, "-c", DESCRIBE, DOOR_ADDRESS, "%s-SubStream" % evidence,
                                "admin", "panel")
        assert status == 0, err
        assert "m=video 0 RTP/AVP 96" in sdp and "m=audio" not in sdp, sdp
        # The evidence is a secret: the URLs are printed without it.
        assert not any(evidence in line for line in door.lines)
        assert door.stop() == 0
    finally:
        monitor.close()


def reopened(flood, timeout):
    """The flooder's next count of connections the door closed and it opened again."""
    ready, _, _ = select.select([flood.stdout], [], [], timeout)
    assert ready, "the flooder said nothing"
    line = flood.stdout.readline().split()
    assert line and line[0] == "reopened", line
    return int(line[1])


def test_a_client_is_served_while_another_host_keeps_the_places_full_of_idle_connections(door):
    started(door)
    door.add_peer_address(FLOODER_ADDRESS)
    flood_start = len(door.lines)
    flood = door.peer(sys.executable, "-c", FLOOD, DOOR_ADDRESS, FLOODER_ADDRESS, str(CAP + 36),
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The door is full: it has been closing the flood's connections, and
        # they keep coming back.
        count = reopened(flood, scaled(20))
        while count < CAP:
            count = reopened(flood, scaled(20))
        status, out, err = probe(door, "01/main")
        assert status == 0, err
        assert {s["codec_name"] for s in json.loads(out)["streams"]} == {"hevc", "pcm_alaw"}, out
        # The flood went on all the while.
        assert reopened(flood, scaled(20)) > count
        assert flood.poll() is None
        flood_lines = door.lines[flood_start:]
        assert any("clients that asked nothing make room" in line for line in flood_lines)
        # A bounded log: a line when the door is full, none per closed connection.
        assert len(flood_lines) < 100, "\n".join(flood_lines[-50:])
    finally:
        if flood.poll() is None:
            flood.stdin.close()
            try:
                flood.wait(timeout=10)
            except subprocess.TimeoutExpired:
                flood.kill()
                flood.wait()
    assert door.stop() == 0
