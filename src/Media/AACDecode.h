// AAC decoders: the asynchronous one that plays a monitor's AAC talk-back and
// the tone player's synchronous one, with the PCM playout buffer they share.
#pragma once

#include <stdint.h>

// Closes the asynchronous decoder (its worker, queue and handle); nothing when closed.
void AACAsyncDecoderRelease();
uint8_t AACAsyncDecoderIsOpen();
