#!/usr/bin/env python3
"""A GStreamer webrtcbin viewer of the device's live view, run in the NAT
lab: it registers as app-1 at the signalling bridge, offers (max-bundle,
PCMU sent from a 440 Hz tone in 20 ms packets as browsers send it, H.264 received with NACK), carries ICE
candidates both ways through the bridge, and writes the received H.264 from
its first key picture as an Annex-B file. After FRAMES pictures it says
goodbye to the device ("disconnect") and prints "FRAMES <n>".

usage: webrtcbin_viewer.py BRIDGE_HOST BRIDGE_PORT SERVERS_JSON OUT_FILE FRAMES
"""
import json
import os
import random
import socket
import string
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

from gi_wrappers import resolve_all  # noqa: E402

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import scaled  # noqa: E402  (time limits stretched with DOORPANEL_TEST_TIME_SCALE)

VIDEO_BYTES_PER_SECOND = 250000  # the test device is set up for 2 Mbit/s of video


def say(text):
    print(text, flush=True)


class Viewer:
    def __init__(self, bridge, servers, out_path, frames):
        self.bridge = bridge
        self.servers = servers
        self.frames_wanted = frames
        self.frames = 0
        self.started = False
        self.session = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(32))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(scaled(10))
        self.sock.sendto(b"HELLO app-1", bridge)
        if self.sock.recv(100) != b"OK":
            raise RuntimeError("the bridge did not take us")
        self.sock.settimeout(None)
        self.loop = GLib.MainLoop()
        self.pipe = Gst.parse_launch(
            # A jitter buffer of a second: this machine's programs may stall
            # for a while, and NACK needs room for a retry or two.
            "webrtcbin name=webrtc bundle-policy=max-bundle latency=1000 "
            "audiotestsrc is-live=true wave=sine freq=440 samplesperbuffer=160 ! audioconvert ! audioresample ! "
            "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay pt=0 min-ptime=20000000 max-ptime=20000000 ! "
            "application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000 ! webrtc.")
        self.webrtc = self.pipe.get_by_name("webrtc")
        for server in servers:
            url = server["urls"]
            if url.startswith("stun:"):
                self.webrtc.set_property("stun-server", "stun://" + url[5:])
            elif url.startswith("turn:"):
                self.webrtc.emit("add-turn-server", "turn://%s:%s@%s" % (server["username"], server["credential"],
                                                                         url[5:]))
        video = Gst.Caps.from_string("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
                                     "packetization-mode=(string)1,profile-level-id=(string)42e01f")
        transceiver = self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, video)
        transceiver.set_property("do-nack", True)
        self.out = open(out_path, "wb")
        self.webrtc.connect("on-negotiation-needed", self.on_negotiation_needed)
        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("pad-added", self.on_pad_added)
        self.jitterbuffers = []
        for child in self.webrtc.children:
            if child.get_factory() is not None and child.get_factory().get_name() == "rtpbin":
                child.connect("new-jitterbuffer", lambda _bin, jb, _session, _ssrc: self.jitterbuffers.append(jb))
        self.pipe.connect("deep-element-added", self.on_element)
        threading.Thread(target=self.receive, daemon=True).start()

    def on_element(self, _pipe, _bin, element):
        # The RTP session learns its bandwidth from what it sends, here 64
        # kbit/s of audio, and sends its feedback (the NACKs too) with its
        # reports, a third of a second apart or more: a lost NACK or resend
        # then costs more than the jitter buffer holds. With the video's rate
        # as session bandwidth NACKs go out as losses are seen, as browsers
        # send them.
        #
        # Its source probation goes: by default a new SSRC's packets count
        # only after two with consecutive sequence numbers, the first held
        # back and any out of turn dropped. The retransmission stream is a
        # new SSRC whose first packet answers the session's first NACK: held
        # until the next resend, and lost with it when a resend is lost, so
        # the first NACKed packet used up the door's resend budget. Both
        # SSRCs are named in the door's answer (ssrc-group FID), which is
        # all a browser needs to take them from their first packet.
        factory = element.get_factory()
        if factory is not None and factory.get_name() == "rtpsession":
            element.set_property("bandwidth", float(VIDEO_BYTES_PER_SECOND))
            element.set_property("probation", 0)

    def send(self, kind, msg):
        text = json.dumps({"header": {"from": "app-1", "to": "device-1", "sessionid": self.session, "type": kind},
                           "msg": msg})
        self.sock.sendto(text.encode(), self.bridge)

    def on_negotiation_needed(self, webrtc):
        promise = Gst.Promise.new_with_change_func(self.on_offer, webrtc, None)
        webrtc.emit("create-offer", None, promise)

    def on_offer(self, promise, webrtc, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        webrtc.emit("set-local-description", offer, Gst.Promise.new())
        self.send("offer", {"sdp": offer.sdp.as_text(), "token": self.servers, "mode": "webrtc",
                            "auth": "app-proof", "stream_type": 1})

    def on_ice_candidate(self, webrtc, mline, candidate):
        self.send("candidate", {"candidate": candidate})

    def receive(self):
        while True:
            data, _ = self.sock.recvfrom(65536)
            try:
                message = json.loads(data.decode())
            except ValueError:
                continue
            GLib.idle_add(self.on_message, message)

    def on_message(self, message):
        kind = message.get("header", {}).get("type")
        msg = message.get("msg", {})
        if kind == "answer":
            res, sdp = GstSdp.SDPMessage.new_from_text(msg["sdp"])
            if res != GstSdp.SDPResult.OK:
                say("BAD ANSWER")
                self.loop.quit()
                return False
            answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
            self.webrtc.emit("set-remote-description", answer, Gst.Promise.new())
            say("ANSWERED")
        elif kind == "candidate" and msg.get("candidate"):
            # The door writes the SDP attribute line ("a=candidate:...\r\n");
            # webrtcbin takes the attribute's value.
            value = msg["candidate"].strip()
            self.webrtc.emit("add-ice-candidate", 0, value[2:] if value.startswith("a=") else value)
        elif kind == "disconnect":
            say("DISCONNECTED %s" % json.dumps(msg))
            self.loop.quit()
        return False

    def on_pad_added(self, webrtc, pad):
        caps = pad.get_current_caps()
        media = caps.get_structure(0).get_value("media") if caps else ""
        if media != "video":
            sink = Gst.ElementFactory.make("fakesink")
            self.pipe.add(sink)
            sink.sync_state_with_parent()
            pad.link(sink.get_static_pad("sink"))
            return
        chain = Gst.parse_bin_from_description(
            "rtph264depay ! h264parse config-interval=-1 ! "
            "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=pictures emit-signals=true sync=false",
            True)
        self.pipe.add(chain)
        chain.get_by_name("pictures").connect("new-sample", self.on_picture)
        chain.sync_state_with_parent()
        pad.link(chain.get_static_pad("sink"))
        say("VIDEO")

    def on_picture(self, sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        if self.frames >= self.frames_wanted:
            return Gst.FlowReturn.OK
        if not self.started:
            # From the first key picture: what came before cannot be decoded.
            if buf.has_flags(Gst.BufferFlags.DELTA_UNIT):
                return Gst.FlowReturn.OK
            self.started = True
        ok, info = buf.map(Gst.MapFlags.READ)
        if ok:
            self.out.write(bytes(info.data))
            buf.unmap(info)
        self.frames += 1
        if self.frames == self.frames_wanted:
            GLib.idle_add(self.finish)
        return Gst.FlowReturn.OK

    def finish(self):
        self.out.close()
        # The jitter buffers' loss and retransmission figures, for a failing run's log.
        for jb in self.jitterbuffers:
            sys.stderr.write("jitterbuffer %s\n" % jb.get_property("stats").to_string())
        self.send("disconnect", {"close_reason": 0})
        say("FRAMES %d" % self.frames)
        self.loop.quit()
        return False

    def run(self):
        self.pipe.set_state(Gst.State.PLAYING)
        self.loop.run()
        self.pipe.set_state(Gst.State.NULL)


def main():
    Gst.init(None)
    host, port, servers, out_path, frames = sys.argv[1:6]
    if Gst.ElementFactory.find("webrtcbin") is None:
        say("NO WEBRTCBIN")
        return 1
    # The callbacks run on GStreamer's threads, two or more at once: the
    # classes they meet are made here first (see gi_wrappers.py).
    resolve_all()
    Viewer((host, int(port)), json.loads(servers), out_path, int(frames)).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
