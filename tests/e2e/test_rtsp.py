"""The RTSP service of the running program: the public streams pulled by
ffprobe and ffmpeg from the peer namespace with the settings' credentials,
over TCP and UDP, refused with wrong ones, the client count the program
reports while a client watches, a client served while another LAN host keeps
every place it can take from many addresses (asking nothing, or only what
holds no stream) and a player keeps its stream, and the players of the old
streams ended by a codec switch."""
import json
import re
import subprocess
import sys
import threading
import time

from harness import DOOR_ADDRESS, scaled

CAP = 64                       # the default RTSP connection cap
# A second LAN host that floods from many addresses of its own.
FLOODER_ADDRESSES = ["169.254.78.%d" % n for n in range(1, 71)]

# Keeps count connections to the RTSP port open, spread over the given
# addresses (comma-separated); on each it does what kind says, then waits:
#   silent      asks nothing;
#   options     one OPTIONS;
#   options-25s an OPTIONS at once and every 25 s on the same connection;
#   describe    one DESCRIBE without credentials (answered 401).
# Each connection the door closes is opened again at once. Prints
# "reopened <n>" twice a second and ends when standard input closes.
FLOOD = r"""
import itertools, select, socket, sys, time
host, kind, count, addresses = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split(",")
url = "rtsp://%s/01/main" % host
request = {"silent": "",
           "describe": "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url,
           }.get(kind, "OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url).encode()
again = 25.0 if kind == "options-25s" else None
watch = select.poll()
socks, due = {}, {}
source = itertools.cycle(addresses)
def open_one():
    s = socket.socket()
    s.bind((next(source), 0))
    s.setblocking(False)
    s.connect_ex((host, 554))
    socks[s.fileno()] = s
    watch.register(s.fileno(), select.POLLIN | (select.POLLOUT if request else 0))
for _ in range(count):
    open_one()
watch.register(sys.stdin.fileno(), select.POLLIN)
reopened, said = 0, time.monotonic()
while True:
    for fd, events in watch.poll(200):
        if fd == sys.stdin.fileno():
            if not sys.stdin.readline():
                sys.exit(0)
            continue
        s = socks[fd]
        closed = bool(events & (select.POLLERR | select.POLLHUP))
        if not closed and events & select.POLLIN:
            try:
                closed = not s.recv(4096)
            except OSError:
                closed = True
        if not closed and events & select.POLLOUT:
            watch.modify(fd, select.POLLIN)
            try:
                s.send(request)
                if again:
                    due[fd] = time.monotonic() + again
            except OSError:
                closed = True
        if closed:
            watch.unregister(fd)
            socks.pop(fd).close()
            due.pop(fd, None)
            open_one()
            reopened += 1
    for fd, when in list(due.items()):
        if time.monotonic() >= when:
            try:
                socks[fd].send(request)
            except OSError:
                pass
            due[fd] = when + again
    if time.monotonic() - said >= 0.5:
        print("reopened", reopened, flush=True)
        said = time.monotonic()
"""

# An RTSP client with digest authentication, run in the peer namespace
# (WAIT: the seconds it waits for the connection and for each answer):
#   describe HOST SUFFIX USER PASSWORD WAIT  prints the SDP;
#   play HOST SUFFIX USER PASSWORD WAIT      plays the video track over
#     interleaved TCP: prints "playing" once PLAY is answered, then "received
#     <bytes>" twice a second, and "closed" when the door closes the
#     connection; ends when standard input closes.
CLIENT = r"""
import hashlib, re, select, socket, sys, time
mode, host, suffix, user, password, wait = sys.argv[1:7]
url = "rtsp://%s/%s" % (host, suffix)
sock = socket.create_connection((host, 554), timeout=float(wait))
data, cseq = b"", 0
md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
def exchange(method, uri, extra):
    global data, cseq
    cseq += 1
    sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, uri, cseq, extra)).encode())
    while True:
        while data[:1] == b"$" and len(data) >= 4 + int.from_bytes(data[2:4], "big"):
            data = data[4 + int.from_bytes(data[2:4], "big"):]  # media before the answer
        end = data.find(b"\r\n\r\n")
        if end >= 0 and data[:1] != b"$":
            head = data[:end].decode()
            length = int((re.search(r"Content-Length: (\d+)", head) or [0, 0])[1])
            if len(data) >= end + 4 + length:
                body, data = data[end + 4:end + 4 + length].decode(), data[end + 4 + length:]
                return head, body
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("closed during " + method)
        data += chunk
def ask(method, uri, extra=""):
    head, body = exchange(method, uri, extra)
    if head.startswith("RTSP/1.0 401"):
        realm, nonce = re.search(r'realm="([^"]*)", nonce="([^"]*)"', head).groups()
        ha1 = md5("%s:%s:%s" % (user, realm, password))
        response = md5("%s:%s:%s" % (ha1, nonce, md5("%s:%s" % (method, uri))))
        head, body = exchange(method, uri, extra + 'Authorization: Digest username="%s", realm="%s", '
                              'nonce="%s", uri="%s", response="%s"\r\n' % (user, realm, nonce, uri, response))
    assert head.startswith("RTSP/1.0 200"), head
    return head, body
_, sdp = ask("DESCRIBE", url, "Accept: application/sdp\r\n")
if mode == "describe":
    print(sdp)
    sys.exit(0)
head, _ = ask("SETUP", url + "/track0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
ask("PLAY", url, "Session: %s\r\n" % re.search(r"Session: ([^;\r\n]+)", head).group(1))
print("playing", flush=True)
received, said = len(data), time.monotonic()
sock.setblocking(False)
while True:
    ready = select.select([sock, sys.stdin], [], [], 0.2)[0]
    if sys.stdin in ready and not sys.stdin.readline():
        sys.exit(0)
    if sock in ready:
        try:
            chunk = sock.recv(262144)
        except BlockingIOError:
            chunk = None
        if chunk == b"":
            print("closed", flush=True)
            sys.exit(0)
        received += len(chunk or b"")
    if time.monotonic() - said >= 0.5:
        print("received", received, flush=True)
        said = time.monotonic()
"""


def pull(door, *args, timeout=60):
    """Runs a client to its end (the time limit stretches with the time scale)."""
    process = door.peer(*args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = process.communicate(timeout=scaled(timeout))
    return process.returncode, out, err


def probe(door, suffix, password="pilot527", transport="tcp"):
    # No microphone audio is captured in the simulation: a short analysis
    # keeps ffprobe from waiting for the audio track's first packet.
    return pull(door, "ffprobe", "-v", "error", "-analyzeduration", "1500000", "-rtsp_transport", transport,
                "-show_entries",
                "stream=codec_name,width,height", "-of", "json",
                "rtsp://admin:%s@%s/%s" % (password, DOOR_ADDRESS, suffix))


def last_count(door, suffix):
    """The count the last "[url] Online: N" line of the stream said, or None."""
    pattern = re.compile(r"\[rtsp://%s/%s\] Online: (\d+)" % (re.escape(DOOR_ADDRESS), re.escape(suffix)))
    counts = [int(m.group(1)) for m in map(pattern.search, list(door.lines)) if m]
    return counts[-1] if counts else None


def started(door):
    door.start()
    door.wait_for(r"startup complete", timeout=30)
    door.wait_for(r"URL: rtsp://%s/01/sub" % DOOR_ADDRESS, timeout=30)


def test_public_streams_their_credentials_and_the_client_count(door):
    started(door)
    # A client that decodes pictures is counted while it watches. First: the
    # count lines of a stream come once a period (10 s) at most.
    after = len(door.lines)
    status, _, err = pull(door, "ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
                          "rtsp://admin:pilot527@%s/01/main" % DOOR_ADDRESS, "-frames:v", "10", "-f", "null", "-")
    assert status == 0, err
    index, _ = door.wait_for(r"\[rtsp://%s/01/main\] Online: 1" % DOOR_ADDRESS, after=after)
    door.wait_for(r"\[rtsp://%s/01/main\] Online: 0" % DOOR_ADDRESS, after=index)

    for suffix, transport in (("01/main", "tcp"), ("01/sub", "udp")):
        status, out, err = probe(door, suffix, transport=transport)
        assert status == 0, err
        streams = {s["codec_name"]: s for s in json.loads(out)["streams"]}
        assert set(streams) == {"hevc", "pcm_alaw"}, out
        assert streams["hevc"]["width"] > 0 and streams["hevc"]["height"] > 0
    status, _, err = probe(door, "01/main", password="wrong")
    assert status != 0 and "401" in err, err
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
        status, sdp, err = pull(door, sys.executable, "-c", CLIENT, "describe", DOOR_ADDRESS,
                                "%s-SubStream" % evidence, "admin", "panel", str(scaled(10)))
        assert status == 0, err
        assert "m=video 0 RTP/AVP 96" in sdp and "m=audio" not in sdp, sdp
        # The evidence is a secret: the URLs are printed without it.
        assert not any(evidence in line for line in door.lines)
        assert door.stop() == 0
    finally:
        monitor.close()


class Said:
    """Reads a helper's standard output in a thread and keeps the last number
    said with each word: lines "word <n>" or "word=<n>" (ffmpeg's progress),
    a lone word counting as 0."""

    def __init__(self, process):
        self.process = process
        self.last = {}
        self.done = False
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            words = line.strip().replace("=", " ", 1).split()
            with self._cond:
                if words:
                    try:
                        self.last[words[0]] = int(words[1]) if len(words) > 1 else 0
                    except ValueError:
                        pass
                self._cond.notify_all()
        with self._cond:
            self.done = True
            self._cond.notify_all()

    def wait(self, word, timeout, holds=lambda number: True):
        """The last number said with word, once one is said that holds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while word not in self.last or not holds(self.last[word]):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.done:
                    raise AssertionError("%s: not said in time (last: %s)" % (word, self.last))
                self._cond.wait(remaining)
            return self.last[word]


def ended(process, timeout=10):
    if process.poll() is None:
        process.stdin.close()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


FLOOD_KINDS = ["silent", "options", "options-25s", "describe"]


def test_a_client_is_served_while_another_host_floods_the_places_from_many_addresses(door):
    started(door)
    for address in FLOODER_ADDRESSES:
        door.add_peer_address(address)
    player = door.peer(sys.executable, "-c", CLIENT, "play", DOOR_ADDRESS, "01/main", "admin", "pilot527",
                       str(scaled(10)), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    playing = Said(player)
    try:
        playing.wait("playing", scaled(20))
        first_flood = len(door.lines)
        flooded_since = time.monotonic()
        for kind in FLOOD_KINDS:
            flood_start = len(door.lines)
            before = playing.wait("received", scaled(5))
            flood = door.peer(sys.executable, "-c", FLOOD, DOOR_ADDRESS, kind, str(CAP + 36),
                              ",".join(FLOODER_ADDRESSES),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            flooding = Said(flood)
            try:
                # The door is full: it has been closing the flood's connections,
                # and they keep coming back.
                count = flooding.wait("reopened", scaled(20), lambda n: n >= CAP)
                status, out, err = probe(door, "01/main")
                assert status == 0, (kind, err)
                codecs = {s["codec_name"] for s in json.loads(out)["streams"]}
                assert codecs == {"hevc", "pcm_alaw"}, (kind, out)
                # The flood went on all the while, and so did the player's stream.
                flooding.wait("reopened", scaled(20), lambda n: n > count)
                assert flood.poll() is None, kind
                playing.wait("received", scaled(5), lambda n: n > before)
                assert "closed" not in playing.last, kind
            finally:
                ended(flood)
            flood_lines = door.lines[flood_start:]
            # A bounded log: a line when the door is full, none per closed connection.
            assert len(flood_lines) < 100, "\n".join(flood_lines[-50:])
        flooded = time.monotonic() - flooded_since
        # The door said it made room, at most once every 10 s however often
        # the floods made it, and counted the clients it closed for them.
        def closed():
            counts = (re.search(r"at the most clients allowed: \d+ refused, (\d+) without", line)
                      for line in door.lines[first_flood:])
            return sum(int(found.group(1)) for found in counts if found)

        door.wait_until(lambda: closed() >= CAP, timeout=30, what="the count of clients closed to make room")
        making_room = [line for line in door.lines[first_flood:] if "clients without a stream make room" in line]
        assert 1 <= len(making_room) <= 1 + flooded // 10, making_room
        assert player.poll() is None and "closed" not in playing.last
    finally:
        ended(player)
    assert door.stop() == 0


def test_a_codec_switch_ends_the_players_of_the_old_streams(door):
    """Monitor command 64 switches the video codec and makes the streams
    anew: the players of the old ones, over TCP and UDP, see their
    connections close at once, the count drops to 0, and a new client gets
    the new codec. Both ways: H.265 to H.264 and back."""
    from monitor import Monitor, text

    monitor = Monitor(door)
    players = []
    try:
        started(door)
        evidence = monitor.bind(2, 102)
        for codec, name in (("H264", "h264"), ("H265", "hevc")):
            players = []
            for transport in ("tcp", "udp"):
                process = door.peer("ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", transport,
                                    "-i", "rtsp://admin:pilot527@%s/01/main" % DOOR_ADDRESS,
                                    "-f", "null", "-progress", "pipe:1", "-",
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                players.append((transport, process, Said(process)))
            for transport, _, progress in players:
                progress.wait("frame", scaled(30), lambda n: n > 0)
            monitor.send(64, text({"BindEvidence": evidence, "VideoCodeType": codec}))
            for transport, process, _ in players:
                try:
                    process.wait(timeout=scaled(5))
                except subprocess.TimeoutExpired:
                    raise AssertionError("the %s player still runs after the switch to %s"
                                         % (transport, codec))
            # Nobody holds a connection to the door's RTSP port any more.
            door.wait_until(lambda: not door.door_ns("ss", "-Htn", "state", "established", "( sport = :554 )"),
                            what="the players' connections to close")
            # The stream's count lines end on 0: said at the switch, or said
            # before the players came if theirs were held back (a count
            # line comes once a period at most, and never repeats the count
            # the last one said).
            door.wait_until(lambda: last_count(door, "01/main") == 0, what="the count of 01/main to end on 0")
            status, out, err = probe(door, "01/main")
            assert status == 0, err
            assert name in {s["codec_name"] for s in json.loads(out)["streams"]}, out
        assert door.stop() == 0
    finally:
        for _, process, _ in players:
            if process.poll() is None:
                process.kill()
                process.wait()
        monitor.close()
