#!/usr/bin/python3
"""Benchmark peer: GStreamer's RTSP server with one shared session "01/main".

    gst_rtsp_server.py FILE.mkv PORT [ADDRESS]
        plays the benchmark's H.264 stream (in a Matroska file, for its time
        stamps) in real time;
    gst_rtsp_server.py live:WIDTHxHEIGHT[@KBPS] PORT [ADDRESS]
        encodes a moving test pattern live with x264 at 25 pictures a second,
        a key frame every 50 (as the door station's encoders do), at KBPS
        kbit/s (default 2000). The pattern (colour bars scrolling) has
        detail enough for the encoder to reach that rate: a benchmark that
        compares servers feeds them alike.

Listens on ADDRESS (default 127.0.0.1), prints "ready <port>" and runs until
stdin closes."""
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def launch_line(source):
    if source.startswith("live:"):
        size, _, kbps = source[len("live:"):].partition("@")
        width, height = size.split("x")
        return ("( videotestsrc is-live=true pattern=smpte horizontal-speed=8 "
                "! video/x-raw,width=%s,height=%s,framerate=25/1 "
                "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=50 bitrate=%d threads=1 "
                "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 )"
                % (width, height, int(kbps or 2000)))
    return ("( filesrc location=%s ! matroskademux ! h264parse "
            "! rtph264pay name=pay0 pt=96 config-interval=1 )" % source)


def main():
    source, port = sys.argv[1], sys.argv[2]
    address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(address)
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(source))
    factory.set_shared(True)
    server.get_mount_points().add_factory("/01/main", factory)
    server.attach(None)
    loop = GLib.MainLoop()

    def wait_for_stdin():
        sys.stdin.read()
        GLib.idle_add(loop.quit)

    threading.Thread(target=wait_for_stdin, daemon=True).start()
    print("ready %s" % server.get_bound_port(), flush=True)
    loop.run()


if __name__ == "__main__":
    main()
