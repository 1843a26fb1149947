#!/usr/bin/python3
"""Benchmark peer: GStreamer's RTSP server with one shared session "01/main"
playing the benchmark's H.264 stream (in a Matroska file, for its time stamps)
in real time. Prints "ready <port>" and runs
until stdin closes."""
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    path, port = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( filesrc location=%s ! matroskademux ! h264parse "
        "! rtph264pay name=pay0 pt=96 config-interval=1 )" % path)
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
