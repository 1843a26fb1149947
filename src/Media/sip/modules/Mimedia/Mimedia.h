// The SIP stack's media module "Mimedia": sources, codecs and player that
// connect the stack to the device's media pipeline.
#pragma once

// Registers the video codecs again for the current video codec; -1 when the
// SIP stack is not running.
int Mimedia_VidCodec_update();
