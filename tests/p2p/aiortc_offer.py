#!/usr/bin/env python3
"""An aiortc viewer (PCMU audio both ways, video received; aiortc offers
several H.264 entries, each with rtx, and 32-character candidate
foundations) makes an offer, has the P2P library's answerer (the command
line after the script: its path, behind the emulator in a cross build)
answer it, and applies the answer. Prints "ACCEPTED" with the negotiated
video codecs when aiortc took it."""
import asyncio
import subprocess
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


async def run(answerer):
    pc = RTCPeerConnection()
    pc.addTransceiver("audio", direction="sendrecv")
    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    offer_text = pc.localDescription.sdp
    print("OFFER\n" + offer_text)
    result = subprocess.run(answerer, input=offer_text.encode(), capture_output=True, timeout=60)
    if result.returncode != 0:
        print("answerer refused the offer: %d %s" % (result.returncode, result.stderr.decode()))
        await pc.close()
        return 1
    answer_text = result.stdout.decode()
    print("ANSWER\n" + answer_text)
    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer_text, type="answer"))
    except Exception as error:  # aiortc reports a refused answer by raising
        print("aiortc refused the answer: %r" % error)
        await pc.close()
        return 1
    state = pc.signalingState
    video = [t for t in pc.getTransceivers() if t.kind == "video"][0]
    codecs = [c.mimeType for c in getattr(video, "_codecs", [])]
    await pc.close()
    if state != "stable":
        print("aiortc did not take the answer: %s" % state)
        return 1
    print("ACCEPTED " + " ".join(codecs))
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(run(sys.argv[1:])))
