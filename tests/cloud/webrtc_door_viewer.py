#!/usr/bin/env python3
"""A GStreamer webrtcbin viewer of the running door, its signalling carried
by the test: it prints "SIGNAL <json>" for every message to the door and
reads the door's messages, one JSON object a line, from standard input.
It offers WebRTC mode (PCMU sent from a 440 Hz tone, H.264 received with
NACK), writes the received H.264 from its first key picture as Annex-B to
VIDEO_OUT and the received audio as 16-bit 8 kHz PCM to AUDIO_OUT.

Pictures of another size than those before start a new file, VIDEO_OUT
with the size added ("<VIDEO_OUT>.<w>x<h>"), from their first key picture.
The one line from the test besides the door's messages:
  {"cmd": "bye"}  sends "disconnect" and ends

It prints "ANSWERED", "VIDEO", "SIZE <w> <h> <path>" for each new size,
"PICTURES <path> <n>" every 10 pictures of the current file,
"DISCONNECTED <msg>" and "BYE".

usage: webrtc_door_viewer.py APP_ID DEVICE_ID SESSION_ID AUTH TOKEN_JSON VIDEO_OUT AUDIO_OUT
"""
import json
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

from gi_wrappers import resolve_all  # noqa: E402


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Viewer:
    def __init__(self, app_id, dev_id, session, auth, token, video_out, audio_out):
        self.app_id, self.dev_id, self.session, self.auth, self.token = app_id, dev_id, session, auth, token
        self.loop = GLib.MainLoop()
        self.pipe = Gst.parse_launch(
            "webrtcbin name=webrtc bundle-policy=max-bundle latency=500 "
            "audiotestsrc is-live=true wave=sine freq=440 samplesperbuffer=160 ! audioconvert ! audioresample ! "
            "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay pt=0 min-ptime=20000000 max-ptime=20000000 ! "
            "application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000 ! webrtc.")
        self.webrtc = self.pipe.get_by_name("webrtc")
        video = Gst.Caps.from_string("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
                                     "packetization-mode=(string)1,profile-level-id=(string)42e01f")
        transceiver = self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, video)
        transceiver.set_property("do-nack", True)
        self.video_base = self.video_path = video_out
        self.video = open(video_out, "wb")
        self.pictures = 0
        self.started = False
        self.size = None
        self.audio = open(audio_out, "wb")
        self.webrtc.connect("on-negotiation-needed", self.on_negotiation_needed)
        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("pad-added", self.on_pad_added)
        threading.Thread(target=self.read_input, daemon=True).start()

    def send(self, kind, msg):
        header = {"from": self.app_id, "to": self.dev_id, "sessionid": self.session, "type": kind}
        say("SIGNAL " + json.dumps({"header": header, "msg": msg}))

    def on_negotiation_needed(self, webrtc):
        self.offered = False
        webrtc.emit("create-offer", None, Gst.Promise.new_with_change_func(self.on_offer, webrtc, None))

    def on_offer(self, promise, webrtc, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer") if reply is not None else None
        if offer is None:
            # Asked before the sending branch had its caps: ask again.
            GLib.timeout_add(200, self.on_negotiation_needed, webrtc)
            return
        if self.offered:
            return
        self.offered = True
        webrtc.emit("set-local-description", offer, Gst.Promise.new())
        self.send("offer", {"sdp": offer.sdp.as_text(), "token": self.token, "mode": "webrtc", "auth": self.auth,
                            "stream_type": 1})

    def on_ice_candidate(self, webrtc, mline, candidate):
        self.send("candidate", {"candidate": candidate})

    def read_input(self):
        for line in sys.stdin:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            GLib.idle_add(self.on_message, message)
        GLib.idle_add(self.loop.quit)

    def on_message(self, message):
        if message.get("cmd") == "bye":
            self.send("disconnect", {"close_reason_local": 0, "close_reason": 0})
            say("BYE")
            self.loop.quit()
            return False
        header = message.get("header", {})
        if header.get("sessionid") != self.session:
            return False
        kind = header.get("type")
        msg = message.get("msg", {})
        if kind == "answer":
            res, sdp = GstSdp.SDPMessage.new_from_text(msg["sdp"])
            if res != GstSdp.SDPResult.OK:
                say("BAD ANSWER")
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
        return False

    def on_pad_added(self, webrtc, pad):
        caps = pad.get_current_caps()
        media = caps.get_structure(0).get_value("media") if caps else ""
        if media == "audio":
            chain = Gst.parse_bin_from_description(
                "rtppcmudepay ! mulawdec ! audioconvert ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! "
                "appsink name=sound emit-signals=true sync=false", True)
            self.pipe.add(chain)
            chain.get_by_name("sound").connect("new-sample", self.on_sound)
        else:
            chain = Gst.parse_bin_from_description(
                "rtph264depay ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                "appsink name=pictures emit-signals=true sync=false", True)
            self.pipe.add(chain)
            chain.get_by_name("pictures").connect("new-sample", self.on_picture)
            say("VIDEO")
        chain.sync_state_with_parent()
        pad.link(chain.get_static_pad("sink"))

    def on_sound(self, sink):
        buf = sink.emit("pull-sample").get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        if ok:
            self.audio.write(bytes(info.data))
            self.audio.flush()
            buf.unmap(info)
        return Gst.FlowReturn.OK

    def on_picture(self, sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        key = not buf.has_flags(Gst.BufferFlags.DELTA_UNIT)
        caps = sample.get_caps().get_structure(0)
        size = (caps.get_value("width"), caps.get_value("height")) if caps.has_field("width") else None
        if key and size is not None and size != self.size:
            if self.size is not None:
                self.video.close()
                self.video_path = "%s.%dx%d" % (self.video_base, size[0], size[1])
                self.video = open(self.video_path, "wb")
                self.pictures = 0
                self.started = False
            self.size = size
            say("SIZE %d %d %s" % (size[0], size[1], self.video_path))
        if not self.started:
            if not key:
                return Gst.FlowReturn.OK
            self.started = True
        ok, info = buf.map(Gst.MapFlags.READ)
        if ok:
            self.video.write(bytes(info.data))
            self.video.flush()
            buf.unmap(info)
        self.pictures += 1
        if self.pictures % 10 == 0:
            say("PICTURES %s %d" % (self.video_path, self.pictures))
        return Gst.FlowReturn.OK

    def run(self):
        self.pipe.set_state(Gst.State.PLAYING)
        self.loop.run()
        self.pipe.set_state(Gst.State.NULL)
        self.video.close()
        self.audio.close()


def main():
    Gst.init(None)
    if Gst.ElementFactory.find("webrtcbin") is None:
        say("NO WEBRTCBIN")
        return 1
    # The callbacks run on GStreamer's threads, two or more at once: the
    # classes they meet are made here first (see gi_wrappers.py).
    resolve_all()
    app_id, dev_id, session, auth, token, video_out, audio_out = sys.argv[1:8]
    Viewer(app_id, dev_id, session, auth, json.loads(token), video_out, audio_out).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
