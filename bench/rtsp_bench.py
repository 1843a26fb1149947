#!/usr/bin/python3
"""RTSP fan-out benchmark (not a test): N clients pull "01/main" over
interleaved TCP from the door station's RtspServer and from GStreamer's RTSP
server, both fed the same H.264 stream (1280x720, 25 pictures a second) in
the same run. Prints, per server and client count, the server's CPU seconds
per client-minute, its peak resident memory and the pictures lost, then the
ratios.

    bench/rtsp_bench.py [--build build-release] [--seconds 20] [--clients 16,64]

The door station's server is measured as built for the board: an optimised
build tree (made with CMAKE_BUILD_TYPE=Release when it is missing).

Needs ffmpeg, gir1.2-gst-rtsp-server-1.0, python3-gi and
gstreamer1.0-plugins-{good,bad}. Everything runs on 127.0.0.1.
"""
import argparse
import hashlib
import multiprocessing
import os
import re
import select
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS_PER_WORKER = 8
FRAME_TICKS = 3600  # 90 kHz clock at 25 pictures a second


# --- client side -----------------------------------------------------------

class Puller:
    """One RTSP client: DESCRIBE, SETUP of the video track over TCP, PLAY, then
    counting pictures by their RTP time stamps."""

    def __init__(self, port, others=None, host="127.0.0.1", suffix="01/main", user=None, password=None):
        # others() reads the clients that already play while this one waits
        # for an answer: a server may hold its stream for a client that does
        # not read, and the answer behind it.
        self.others = others or (lambda: None)
        self.url = "rtsp://%s:%d/%s" % (host, port, suffix)
        self.user, self.password = user, password
        self.authorization = None
        self.sock = socket.create_connection((host, port), timeout=10)
        self.buffer = b""
        self.cseq = 0
        self.reset()

    def reset(self):
        self.first = None
        self.last = None
        self.pictures = 0
        self.packets = 0
        self.video_bytes = 0
        self.key_frames = 0
        self.key_time = None

    def request(self, method, url, headers=""):
        head, body = self.exchange(method, url, headers)
        if head.startswith("RTSP/1.0 401") and self.user is not None:
            # Digest authentication (RFC 2617 without qop), once per request.
            realm, nonce = re.search(r'realm="([^"]*)", nonce="([^"]*)"', head).groups()
            md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
            response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (self.user, realm, self.password)), nonce,
                                         md5("%s:%s" % (method, url))))
            head, body = self.exchange(method, url, headers + (
                'Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n'
                % (self.user, realm, nonce, url, response)))
        if not head.startswith("RTSP/1.0 200"):
            raise RuntimeError("%s answered %s" % (method, head.splitlines()[0]))
        return head, body

    def exchange(self, method, url, headers):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%sUser-Agent: bench\r\n\r\n" % (method, url, self.cseq, headers)
        self.sock.sendall(text.encode())
        deadline = time.monotonic() + 20
        while True:
            self.skip_interleaved()
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0 and not self.buffer.startswith(b"$"):
                head = self.buffer[:end].decode(errors="replace")
                length = int((re.search(r"Content-Length:\s*(\d+)", head, re.I) or [0, 0])[1])
                if len(self.buffer) >= end + 4 + length:
                    body = self.buffer[end + 4:end + 4 + length].decode(errors="replace")
                    self.buffer = self.buffer[end + 4 + length:]
                    return head, body
            if not select.select([self.sock], [], [], 0.01)[0]:
                if time.monotonic() > deadline:
                    raise RuntimeError("no answer to " + method)
                self.others()
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("closed during " + method)
            self.buffer += chunk

    def skip_interleaved(self):
        while self.buffer.startswith(b"$") and len(self.buffer) >= 4:
            length = struct.unpack(">H", self.buffer[2:4])[0]
            if len(self.buffer) < length + 4:
                return
            self.buffer = self.buffer[length + 4:]

    def play(self):
        head, sdp = self.request("DESCRIBE", self.url, "Accept: application/sdp\r\n")
        base = (re.search(r"Content-Base:\s*(\S+)", head, re.I) or [None, self.url + "/"])[1]
        video = sdp[sdp.find("m=video"):]
        control = re.search(r"a=control:(\S+)", video).group(1)
        track = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
        head, _ = self.request("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        session = re.search(r"Session:\s*([^;\r\n]+)", head).group(1).strip()
        # No Range: a PLAY from 0 makes GStreamer seek the shared stream back
        # for everybody.
        self.request("PLAY", base, "Session: %s\r\n" % session)
        self.sock.setblocking(False)

    def feed(self, data):
        self.buffer += data
        offset = 0
        size = len(self.buffer)
        while size - offset >= 4:
            if self.buffer[offset] != 0x24:  # "$": anything else is an answer, skipped
                end = self.buffer.find(b"\r\n\r\n", offset)
                if end < 0:
                    break
                offset = end + 4
                continue
            length = (self.buffer[offset + 2] << 8) | self.buffer[offset + 3]
            if size - offset < length + 4:
                break
            if self.buffer[offset + 1] == 0 and length >= 12:
                timestamp = struct.unpack_from(">I", self.buffer, offset + 8)[0]
                self.packets += 1
                self.video_bytes += length
                # An H.264 SPS (once per time stamp): a key frame begins.
                if length > 12 and self.buffer[offset + 16] & 0x1F == 7 and timestamp != self.key_time:
                    self.key_frames += 1
                    self.key_time = timestamp
                if timestamp != self.last:
                    if self.first is None:
                        self.first = timestamp
                    self.pictures += 1
                    self.last = timestamp
            offset += length + 4
        self.buffer = self.buffer[offset:]

    def lost(self):
        if self.first is None:
            return None
        expected = ((self.last - self.first) & 0xFFFFFFFF) // FRAME_TICKS + 1
        return max(0, expected - self.pictures)


def drain(selector, timeout):
    for key, _ in selector.select(timeout):
        try:
            key.data.feed(key.fileobj.recv(262144))
        except BlockingIOError:
            pass


def worker(port, count, setup_lock, ready, go, seconds, results):
    pullers = []
    selector = selectors.DefaultSelector()
    try:
        for _ in range(count):
            # One set-up at a time across the workers: GStreamer's server
            # aborts on many concurrent PLAYs of one shared media.
            while not setup_lock.acquire(timeout=0.01):
                drain(selector, 0)
            try:
                puller = Puller(port, lambda: drain(selector, 0))
                puller.play()
            finally:
                setup_lock.release()
            pullers.append(puller)
            selector.register(puller.sock, selectors.EVENT_READ, puller)
            # Clients that play are read while the next ones set up: a server
            # may stall its stream for a client that does not read.
            drain(selector, 0)
    except Exception as error:  # reported, the run goes on without them
        results.put(("error", str(error)))
    ready.release()
    # Until the window opens, read and forget.
    while not go.is_set():
        drain(selector, 0.05)
    for puller in pullers:
        puller.reset()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in selector.select(0.05):
            try:
                data = key.fileobj.recv(262144)
            except BlockingIOError:
                continue
            if data:
                key.data.feed(data)
    for puller in pullers:
        results.put(("client", puller.pictures, puller.lost(), puller.packets, puller.video_bytes))
        puller.sock.close()
    results.put(("done",))


# --- server side -----------------------------------------------------------

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, name, argv):
        self.name = name
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"ready (\d+)", line)
        if not match:
            raise RuntimeError("%s did not start: %r" % (name, line))
        self.port = int(match.group(1))

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def measure(server, clients, seconds):
    setup_lock = multiprocessing.Lock()
    ready = multiprocessing.Semaphore(0)
    go = multiprocessing.Event()
    results = multiprocessing.Queue()
    workers = []
    left = clients
    while left > 0:
        count = min(CLIENTS_PER_WORKER, left)
        left -= count
        process = multiprocessing.Process(target=worker, args=(server.port, count, setup_lock, ready, go, seconds, results))
        process.start()
        workers.append(process)
    try:
        for _ in workers:
            ready.acquire()
        time.sleep(1.0)  # every client past its first picture
        cpu_before = cpu_seconds(server.process.pid)
        started = time.monotonic()
        go.set()
        pictures, lost, errors, done, video_bytes = [], 0, [], 0, 0
        while done < len(workers):
            message = results.get(timeout=seconds + 30)
            if message[0] == "client":
                pictures.append(message[1])
                video_bytes += message[4]
                lost += message[2] if message[2] is not None else 0
                if message[2] is None:
                    errors.append("a client got no picture")
            elif message[0] == "error":
                errors.append(message[1])
            else:
                done += 1
        elapsed = time.monotonic() - started
        cpu = cpu_seconds(server.process.pid) - cpu_before
    finally:
        # The workers end by themselves after their window; cut short (an
        # error, Ctrl-C, a kill), their clients go at once.
        for process in workers:
            if process.is_alive():
                process.terminate()
            process.join()
    return {
        "cpu_per_client_minute": cpu / (clients * elapsed / 60.0),
        "cpu": cpu,
        "peak_rss_mib": peak_rss_kib(server.process.pid) / 1024.0,
        "lost": lost,
        "served": len(pictures),
        "min_pictures": min(pictures) if pictures else 0,
        # What one client received of the video, RTP headers included.
        "client_kbps": video_bytes * 8 / 1000.0 / elapsed / max(len(pictures), 1),
        "errors": errors,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build-release"))
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--clients", default="16,64")
    args = parser.parse_args()
    bench_server = os.path.join(args.build, "bench", "rtsp_bench_server")
    if not os.path.isdir(args.build):
        subprocess.run(["cmake", "-S", os.path.join(HERE, ".."), "-B", args.build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", args.build, "rtsp_bench_server"], check=True, stdout=subprocess.DEVNULL)

    # The test stream goes with the run, whichever way it ends (a kill too:
    # SIGTERM unwinds like Ctrl-C).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    with tempfile.TemporaryDirectory(prefix="rtspbench.") as work:
        stream = os.path.join(work, "stream.h264")
        container = os.path.join(work, "stream.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                        "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1500k", "-g", "50",
                        "-bf", "0", "-x264-params", "repeat-headers=1", "-f", "h264", stream], check=True)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-r", "25", "-i", stream, "-c", "copy", container], check=True)

        rows = []
        for clients in [int(n) for n in args.clients.split(",")]:
            # Fresh servers per client count, so the peak memory belongs to it.
            for name, argv in (("doorpanel", [bench_server, stream, "0"]),
                               ("gstreamer", ["/usr/bin/python3", os.path.join(HERE, "gst_rtsp_server.py"),
                                              container, "0"])):
                server = Server(name, argv)
                try:
                    figures = measure(server, clients, args.seconds)
                finally:
                    server.stop()
                rows.append((name, clients, figures))
                print("%-9s %3d clients: %.4f CPU s per client-minute (%.2f s in %.0f s), peak RSS %.1f MiB, "
                      "%.0f kbit/s of video per client, %d pictures lost, fewest pictures per client %d%s" % (
                          name, clients, figures["cpu_per_client_minute"], figures["cpu"], args.seconds,
                          figures["peak_rss_mib"], figures["client_kbps"], figures["lost"], figures["min_pictures"],
                          "; errors: %s" % figures["errors"][:3] if figures["errors"] else ""), flush=True)
    for clients in sorted({row[1] for row in rows}):
        ours = next(row[2] for row in rows if row[0] == "doorpanel" and row[1] == clients)
        theirs = next(row[2] for row in rows if row[0] == "gstreamer" and row[1] == clients)
        ratio = ours["cpu_per_client_minute"] / theirs["cpu_per_client_minute"] if theirs["cpu_per_client_minute"] else float("nan")
        print("%3d clients: doorpanel/gstreamer CPU per client %.2f, peak RSS %.2f" % (
            clients, ratio, ours["peak_rss_mib"] / max(theirs["peak_rss_mib"], 0.001)))


if __name__ == "__main__":
    main()
