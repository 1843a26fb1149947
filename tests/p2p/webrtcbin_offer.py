#!/usr/bin/env python3
"""A GStreamer webrtcbin viewer (bundle-policy max-bundle, PCMU audio both
ways, H.264 video received) makes an offer, has the P2P library's answerer
(the command line after the script: its path, behind the emulator in a
cross build) answer it, and applies the answer. Prints the offer, the answer
and "ACCEPTED" when webrtcbin took the answer and is stable again."""
import subprocess
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import Gst, GstSdp, GstWebRTC  # noqa: E402


def main(answerer):
    Gst.init(None)
    pipe = Gst.Pipeline.new("viewer")
    webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
    if webrtc is None:
        print("webrtcbin is not installed (gstreamer1.0-plugins-bad, gstreamer1.0-nice)")
        return 1
    webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    pipe.add(webrtc)
    audio = Gst.Caps.from_string("application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000,ssrc=(uint)1111")
    video = Gst.Caps.from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,ssrc=(uint)2222,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f")
    webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.SENDRECV, audio)
    webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, video)
    pipe.set_state(Gst.State.PLAYING)

    promise = Gst.Promise.new()
    webrtc.emit("create-offer", None, promise)
    promise.wait()
    # The reply owns the offer: it is kept while the offer is used.
    offer_reply = promise.get_reply()
    offer = offer_reply.get_value("offer")
    local_promise = Gst.Promise.new()
    webrtc.emit("set-local-description", offer, local_promise)
    local_promise.wait()
    offer_text = offer.sdp.as_text()
    print("OFFER\n" + offer_text)

    result = subprocess.run(answerer, input=offer_text.encode(), capture_output=True, timeout=60)
    if result.returncode != 0:
        print("answerer refused the offer: %d %s" % (result.returncode, result.stderr.decode()))
        return 1
    answer_text = result.stdout.decode()
    print("ANSWER\n" + answer_text)

    res, message = GstSdp.SDPMessage.new_from_text(answer_text)
    if res != GstSdp.SDPResult.OK:
        print("webrtcbin's SDP parser refused the answer")
        return 1
    answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, message)
    promise = Gst.Promise.new()
    webrtc.emit("set-remote-description", answer, promise)
    promise.wait()
    reply = promise.get_reply()
    if reply is not None and reply.has_field("error"):
        print("webrtcbin refused the answer: %s" % reply.get_value("error"))
        return 1
    state = webrtc.get_property("signaling-state")
    remote = webrtc.get_property("remote-description")
    pipe.set_state(Gst.State.NULL)
    if state != GstWebRTC.WebRTCSignalingState.STABLE or remote is None:
        print("webrtcbin did not take the answer: %s" % state)
        return 1
    print("ACCEPTED")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
