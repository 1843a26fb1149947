#!/usr/bin/python3
"""RTSP join benchmark (not a test): what a new client waits for and what it
costs the viewers already watching. The real door station program (simulated
camera at 1920x1080, 25 pictures a second, H.264) and GStreamer's RTSP server
(x264 on a live test pattern of the same size, a key frame every 50 pictures)
run side by side in the same run, each serving "01/main"; the clients run in
a network namespace beside them. GStreamer's encoder is fed the bitrate that
a watcher of the door station measured, so both servers carry the same
load; both measured bitrates are printed at the end. Prints, per server:

- the time to a client's first decoded picture, from the client's start and
  from its PLAY request (seen by a relay on the client's side), for ffmpeg
  with "-fflags nobuffer -flags low_delay -probesize 32 -analyzeduration 0"
  and for GStreamer's rtspsrc (median, lowest and highest of --tries), while
  one other client watches;
- the video bitrate and the key frames that a watching client receives before
  and while --joiners other clients join 0.1 s apart, and the bitrate's rise.

    bench/rtsp_join_bench.py [--build build-release] [--door-bin PATH] [--tries 7] [--joiners 64]

Needs root (network namespaces), ffmpeg, gir1.2-gst-rtsp-server-1.0,
python3-gi, gstreamer1.0-plugins-{good,bad,ugly} and gstreamer1.0-libav.
Nothing leaves the machine: the door station and GStreamer run in the door's
namespace, the clients in the peer namespace (tests/e2e/harness.py).
"""
import argparse
import json
import os
import select
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GST_PORT = 8554
JOIN_INTERVAL = 0.1


# --- client side (runs in the peer namespace) -------------------------------

class Discard:
    """A joiner's media is read and forgotten."""

    def feed(self, data):
        pass


class Drainer(threading.Thread):
    """Reads every playing client's socket, so that no server holds its
    stream for a client that does not read."""

    def __init__(self):
        super().__init__(daemon=True)
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.running = True

    def add(self, sock, sink):
        with self.lock:
            self.selector.register(sock, selectors.EVENT_READ, sink)

    def remove(self, sock):
        with self.lock:
            self.selector.unregister(sock)
        sock.close()

    def run(self):
        while self.running:
            with self.lock:
                events = self.selector.select(0.01) if self.selector.get_map() else []
                for key, _ in events:
                    try:
                        data = key.fileobj.recv(262144)
                    except (BlockingIOError, ConnectionError):
                        continue
                    if data:
                        key.data.feed(data)
            if not events:
                time.sleep(0.002)


class PlayWatch(threading.Thread):
    """A relay on 127.0.0.1 between one client and the server that notes when
    the client's PLAY request passes."""

    def __init__(self, host, port):
        super().__init__(daemon=True)
        self.upstream = (host, port)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.play_time = None
        self.running = True
        self.start()

    def run(self):
        self.listener.settimeout(20)
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        server = socket.create_connection(self.upstream)
        peers = {client: server, server: client}
        while self.running:
            for sock in select.select(list(peers), [], [], 0.05)[0]:
                try:
                    data = sock.recv(262144)
                except OSError:
                    data = b""
                if not data:
                    self.running = False
                    break
                if sock is client and self.play_time is None and b"PLAY " in data:
                    self.play_time = time.monotonic()
                try:
                    peers[sock].sendall(data)
                except OSError:
                    self.running = False
                    break
        client.close()
        server.close()

    def stop(self):
        self.running = False
        self.listener.close()


def first_picture(argv, watch, timeout=15.0):
    """(seconds from starting the client, seconds from its PLAY request) to
    the first byte of a decoded picture on its standard output; None when
    none came in time."""
    started = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    took = None
    if select.select([process.stdout], [], [], timeout)[0] and os.read(process.stdout.fileno(), 1):
        now = time.monotonic()
        took = (now - started, now - watch.play_time if watch.play_time else None)
    process.kill()
    process.wait()
    watch.stop()
    return took


def client_role(args):
    sys.path.insert(0, HERE)
    from rtsp_bench import Puller

    host, port, suffix = args.host, args.port, "01/main"
    credentials = {"user": args.user, "password": args.password} if args.user else {}
    login = "%s:%s@" % (args.user, args.password) if args.user else ""
    drainer = Drainer()
    drainer.start()

    # One viewer watches throughout: the stream runs, as at a door with a monitor open.
    watcher = Puller(port, host=host, suffix=suffix, **credentials)
    watcher.play()
    drainer.add(watcher.sock, watcher)
    time.sleep(2.0)  # a benchmark's pause, not a wait for an event

    def ffmpeg(relay):
        return ["ffmpeg", "-v", "error", "-nostdin", "-fflags", "nobuffer", "-flags", "low_delay",
                "-probesize", "32", "-analyzeduration", "0", "-rtsp_transport", "tcp",
                "-i", "rtsp://%s127.0.0.1:%d/%s" % (login, relay, suffix),
                "-map", "0:v:0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"]

    def rtspsrc(relay):
        argv = ["gst-launch-1.0", "-q", "rtspsrc", "name=src", "location=rtsp://127.0.0.1:%d/%s" % (relay, suffix),
                "latency=0", "protocols=tcp"]
        if args.user:
            argv += ["user-id=" + args.user, "user-pw=" + args.password]
        argv += ["src.", "!", "application/x-rtp,media=video", "!", "rtph264depay", "!", "avdec_h264",
                 "!", "videoconvert", "!", "video/x-raw,format=GRAY8", "!", "fdsink", "fd=1"]
        if args.audio:
            argv += ["src.", "!", "application/x-rtp,media=audio", "!", "fakesink"]
        return argv

    def first_packet():
        # The server's part alone: from the PLAY answer to the first key
        # frame (its SPS), for a client that decodes nothing.
        puller = Puller(port, host=host, suffix=suffix, **credentials)
        puller.play()
        played = time.monotonic()
        puller.feed(b"")
        while puller.key_frames == 0 and time.monotonic() - played < 15:
            if select.select([puller.sock], [], [], 0.5)[0]:
                puller.feed(puller.sock.recv(262144))
        took = time.monotonic() - played if puller.key_frames else None
        puller.sock.close()
        return (None, took) if took is not None else None

    times = {"ffmpeg": [], "rtspsrc": [], "packet": []}
    for _ in range(args.tries):
        for name, argv in (("ffmpeg", ffmpeg), ("rtspsrc", rtspsrc), ("packet", None)):
            if argv is None:
                times[name].append(first_packet())
            else:
                watch = PlayWatch(host, port)
                times[name].append(first_picture(argv(watch.port), watch))
            # Apart by more than a second, so no try rides on the last one's key frame.
            time.sleep(1.5)

    # The watcher's bitrate, before and while the others join.
    time.sleep(1.0)
    with drainer.lock:
        watcher.video_bytes = watcher.key_frames = 0
    started = time.monotonic()
    time.sleep(args.baseline)
    with drainer.lock:
        seconds = time.monotonic() - started
        before = watcher.video_bytes * 8 / seconds / 1000
        keys_before = watcher.key_frames / seconds
        watcher.video_bytes = watcher.key_frames = 0
    started = time.monotonic()
    joiners, errors = [], []
    for index in range(args.joiners):
        slot = started + index * JOIN_INTERVAL
        time.sleep(max(0.0, slot - time.monotonic()))
        try:
            joiner = Puller(port, host=host, suffix=suffix, **credentials)
            joiner.play()
            drainer.add(joiner.sock, Discard())
            joiners.append(joiner)
        except Exception as error:  # reported, the run goes on without it
            errors.append(str(error))
    time.sleep(max(0.0, started + args.joiners * JOIN_INTERVAL - time.monotonic()))
    with drainer.lock:
        seconds = time.monotonic() - started
        during = watcher.video_bytes * 8 / seconds / 1000
        keys_during = watcher.key_frames / seconds
    for joiner in joiners:
        drainer.remove(joiner.sock)
    drainer.running = False
    print(json.dumps({"first_picture": times, "before_kbps": before, "during_kbps": during,
                      "keys_before": keys_before, "keys_during": keys_during,
                      "joined": len(joiners), "errors": errors[:3]}), flush=True)


# --- the servers (root, beside the namespaces) -----------------------------

def summary(values):
    got = [value for value in values if value is not None]
    if not got:
        return "no picture"

    def spread(seconds):
        seconds = [value for value in seconds if value is not None]
        if not seconds:
            return "?"
        return "%4.0f ms (%4.0f-%4.0f)" % (statistics.median(seconds) * 1000, min(seconds) * 1000,
                                           max(seconds) * 1000)

    text = "from start %s, from PLAY %s" % (spread([v[0] for v in got]), spread([v[1] for v in got]))
    if len(got) < len(values):
        text += ", %d without a picture" % (len(values) - len(got))
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build-release"))
    parser.add_argument("--door-bin", help="the doorpanel program (default: BUILD/src/doorpanel)")
    parser.add_argument("--tries", type=int, default=7)
    parser.add_argument("--joiners", type=int, default=64)
    parser.add_argument("--baseline", type=float, default=6.0, help="seconds of the watcher's bitrate before the joins")
    parser.add_argument("--role", help=argparse.SUPPRESS)
    parser.add_argument("--host", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--user", help=argparse.SUPPRESS)
    parser.add_argument("--password", help=argparse.SUPPRESS)
    parser.add_argument("--audio", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role == "client":
        client_role(args)
        return

    binary = args.door_bin or os.path.join(args.build, "src", "doorpanel")
    if not args.door_bin:
        if not os.path.isdir(args.build):
            subprocess.run(["cmake", "-S", os.path.join(HERE, ".."), "-B", args.build, "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", args.build, "doorpanel"], check=True, stdout=subprocess.DEVNULL)
    os.environ["DOORPANEL_BIN"] = os.path.abspath(binary)
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    from harness import DOOR_ADDRESS, Door

    # A kill unwinds like Ctrl-C: the door's root and namespaces go with the run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    door = Door(camera="fps=25\n")
    gst = None
    rates = {}
    try:
        door.write("/DeviceInfo/CustomerConfig.txt", json.dumps({"VideoCodeType": "H264"}) + "\0")
        door.start()
        door.wait_for(r"URL: rtsp://%s/01/sub" % DOOR_ADDRESS, timeout=60)
        servers = (("doorpanel", ["--port", "554", "--user", "admin", "--password", "pilot527", "--audio"]),
                   ("gstreamer", ["--port", str(GST_PORT)]))
        for name, extra in servers:
            if name == "gstreamer":
                # Fed what the door's watcher received, so that neither server
                # carries less than the other.
                fed = max(100, int(round(rates["doorpanel"])))
                gst = subprocess.Popen(["ip", "netns", "exec", door.netns, "/usr/bin/python3",
                                        os.path.join(HERE, "gst_rtsp_server.py"), "live:1920x1080@%d" % fed,
                                        str(GST_PORT), DOOR_ADDRESS],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                if not gst.stdout.readline().startswith("ready"):
                    raise RuntimeError("GStreamer's RTSP server did not start")
            out = door.peer(sys.executable, os.path.abspath(__file__), "--role", "client", "--host", DOOR_ADDRESS,
                            "--tries", str(args.tries), "--joiners", str(args.joiners),
                            "--baseline", str(args.baseline), *extra,
                            stdout=subprocess.PIPE, text=True).communicate(timeout=600)[0]
            figures = json.loads(out.strip().splitlines()[-1])
            rates[name] = figures["before_kbps"]
            rise = (figures["during_kbps"] / figures["before_kbps"] - 1) * 100 if figures["before_kbps"] else float("nan")
            print("%-9s first picture, median (range): ffmpeg low-delay %s" % (
                name, summary(figures["first_picture"]["ffmpeg"])))
            print("%-9s first picture, median (range): rtspsrc %s" % (
                name, summary(figures["first_picture"]["rtspsrc"])))
            print("%-9s first key frame after PLAY (no decoding), median (range): %s" % (
                name, summary(figures["first_picture"]["packet"]).replace("from start ?, from PLAY ", "")))
            print("%-9s watcher: %.0f kbit/s and %.2f key frames/s before, %.0f kbit/s and %.2f key frames/s "
                  "while %d join 0.1 s apart: %+.0f %%%s" % (
                      name, figures["before_kbps"], figures["keys_before"], figures["during_kbps"],
                      figures["keys_during"], figures["joined"], rise,
                      "; errors: %s" % figures["errors"] if figures["errors"] else ""), flush=True)
        ours, theirs = rates["doorpanel"], rates["gstreamer"]
        print("video to one watcher: doorpanel %.0f kbit/s, gstreamer %.0f kbit/s (fed %d kbit/s): %+.0f %%" % (
            ours, theirs, fed, (theirs / ours - 1) * 100 if ours else float("nan")))
    finally:
        if gst:
            gst.stdin.close()
            try:
                gst.wait(10)
            except subprocess.TimeoutExpired:
                gst.kill()
        door.close()


if __name__ == "__main__":
    main()
