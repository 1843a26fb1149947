// The SIP stack's media module "Mimedia": a video source and an audio source
// reading the device's SIP media sockets, video codecs that only packetize the
// device encoder's packets, a player that plays nothing (received audio goes
// to the loudspeaker through the stack hook) and a display that shows nothing.
#pragma once

// Registers the player, the sources, the display and the video codecs of the
// configured encoding (SIPThread). 0.
int Mimedia_Init();
// Registers the video codecs again for the current video codec; -1 when the
// SIP stack is not running.
int Mimedia_VidCodec_update();
