"""SIP media across NATs, in a lab of namespaces (natlab.py): the door
station behind one masquerading router, Debian's baresip behind another, a
registrar and coturn on the public net between them. A call-button press
calls the phone through the registrar; with ICE on both ends they meet
through their server-reflexive addresses, and where the routers let nothing
pass between the NATs, the door station's media go through its TURN relay
(the phone then offers its server-reflexive addresses from STUN), set up by
its TURN module or found by its ICE checks. Either way the phone hears
the door station's microphone and the door station's loudspeaker plays the
phone's voice."""
import re

import pytest

from harness import Door
from natlab import NatLab, ROUTER_B, SERVER, PHONE, TURN_USERS
from sipphone import SipPhone
from test_audio import sox_stat
from test_sip import tone_heard

CALL_BUTTON_0 = 47
PHONE_VOICE_HZ = 440  # sipphone.write_voice


def lab_door(lab, stack_config, callee="phone"):
    """A door station in the lab's door namespace whose account registers at
    the lab's registrar and whose talk slot 1 calls the callee there."""
    door = Door(netns=False)
    door.netns = lab.ns["door"]
    door.peer_ns = lab.ns["phone"]
    door.write("/DeviceInfo/UserSetting.conf",
               "[SIP]\nSIPEn=1\nSIPUsername=door\nSIPPassword=door-sip-pass\nSIPServer=%s\nSIPServerPort=5060\n"
               "[SIPAccount1]\nAccount1=sip:%s@%s\n" % (SERVER, callee, SERVER))
    # The stack's own configuration: values it lacks keep their defaults.
    door.write("/tmp/config", stack_config)
    return door


def lab_phone(door, medianat):
    return SipPhone(door, user="phone", address=PHONE, route=False, modules=(medianat,),
                    account="<sip:phone@%s>;auth_pass=phone-sip-pass;regint=600;medianat=%s;"
                            "stunserver=stun:%s:3478" % (SERVER, medianat, SERVER))


def speaker_frequency(door, seconds=0.5):
    """The rough frequency of the last stretch the loudspeaker played."""
    path = door.path("/sim/speaker.wav")
    total = sox_stat(path, 0, 3600).get("Length (seconds)", 0)
    if total < seconds + 0.1:
        return 0
    return sox_stat(path, total - seconds, seconds).get("Rough   frequency", 0)


@pytest.mark.parametrize("relay_only, stack_config, phone_nat, path", [
    # The checks pick the pair to the phone's outside address.
    (False, "medianat ice\nstunserver stun:%s:3478\n" % SERVER, "ice",
     r"ice: audio: selected pair (host|srflx) \S+ <-> \S+ %s:" % re.escape(ROUTER_B)),
    (True, "medianat turn\nstunserver turn:%s:3478\nstunuser door\nstunpass %s\n" % (SERVER, TURN_USERS["door"]),
     "stun", r"turn: audio: RTP relayed address %s:" % re.escape(SERVER)),
    # The door station's ICE over its relayed candidate: only that reaches
    # the phone, whose NAT lets the door's checks in once the phone's own
    # check went out to the relay.
    (True, "medianat ice\nstunserver turn:%s:3478\nstunuser door\nstunpass %s\n" % (SERVER, TURN_USERS["door"]),
     "ice", r"ice: audio: selected pair relay %s:\d+ <-> srflx %s:" % (re.escape(SERVER), re.escape(ROUTER_B))),
], ids=["server-reflexive", "turn-relay", "ice-relay"])
def test_a_call_across_two_nats_carries_audio_both_ways(relay_only, stack_config, phone_nat, path):
    lab = NatLab(relay_only=relay_only)
    door = phone = None
    try:
        lab.start_servers()
        door = lab_door(lab, stack_config)
        phone = lab_phone(door, phone_nat)
        assert lab.wait_registered("phone").startswith(ROUTER_B + ":")
        door.start()
        assert lab.wait_registered("door", timeout=60).startswith("203.0.113.1:")
        door.wait_for(r"Created IP UA", timeout=40)
        mark = len(door.lines)
        door.push(CALL_BUTTON_0)
        phone.wait_event("event CALL_ESTABLISHED", timeout=45)
        door.wait_for(r"MEDIA_STATUS_TALKING_SIP", after=mark)
        door.wait_for(path, after=mark, timeout=45)
        # Door -> phone: the phone's RTCP reports count the door's packets.
        assert phone.received_packets(timeout=30) > 0
        # Phone -> door: the loudspeaker plays the phone's voice.
        door.wait_until(lambda: abs(speaker_frequency(door) - PHONE_VOICE_HZ) < 40, timeout=30,
                        what="the phone's voice on the loudspeaker")
        phone.hangup()
        phone.wait_event("event CALL_CLOSED")
        door.wait_for(r"MEDIA_STATUS_NORMAL", after=mark)
        assert door.stop() == 0
        # The relay's password is a secret: never in the log.
        assert not [line for line in door.lines if TURN_USERS["door"] in line]
    finally:
        if phone:
            phone.close()
        if door:
            door.close()
        lab.close()


@pytest.mark.parametrize("callee, status, tone, hz", [
    ("nobody", 404, "notfound", 1800),  # not registered: the registrar does not find it
    ("broken", 503, "error", 620),      # the registrar answers for it with a server error
], ids=["not-found", "error"])
def test_a_call_the_server_refuses_plays_the_tone_of_its_answer(callee, status, tone, hz):
    """The call-progress tones end to end: a callee the server does not find or
    a server error ends the call with the stack's tone for that answer, and the
    loudspeaker plays its last note."""
    lab = NatLab()
    door = None
    try:
        lab.start_servers(answers=["broken=503"])
        door = lab_door(lab, "redial_attempts 0\n", callee=callee)
        door.start()
        assert lab.wait_registered("door", timeout=60).startswith("203.0.113.1:")
        door.wait_for(r"Created IP UA", timeout=40)
        mark = len(door.lines)
        door.push(CALL_BUTTON_0)
        door.wait_for(r"menu: %s tone \(%d\)" % (tone, status), after=mark, timeout=30)
        door.wait_for(r"call progress: %s tone" % tone, after=mark)
        door.wait_until(lambda: tone_heard(door, hz), timeout=10, what="the %s tone on the loudspeaker" % tone)
        assert door.stop() == 0
    finally:
        if door:
            door.close()
        lab.close()
