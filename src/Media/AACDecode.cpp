// AAC decoders (not built yet: the asynchronous decoder is never opened).
#include "AACDecode.h"

void AACAsyncDecoderRelease() {}
uint8_t AACAsyncDecoderIsOpen() { return 0; }
