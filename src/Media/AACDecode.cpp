// AAC decoders (not built yet: the decoder never opens, frames are dropped).
#include "AACDecode.h"

int AACAsyncDecoderDeInit(const uint8_t* data, uint32_t length) {
  (void)data;
  (void)length;
  return -1;
}

void AACAsyncDecoderPushData(const uint8_t* data, uint32_t length) {
  (void)data;
  (void)length;
}

void AACAsyncDecoderRelease() {}

uint8_t AACAsyncDecoderIsOpen() { return 0; }
