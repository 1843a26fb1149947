// Builds and opens monitor-protocol frames.
#include "ComPacket.h"

#include <cstring>

#include "Cipher.h"
#include "DebugLog.h"
#include "platform/Random.h"

namespace {
size_t FillerLength(size_t body, ComFiller filler) {
  // Picks the filler so that 7 + body + filler is a multiple of 8: short filler is 1 to 8 bytes,
  // long filler 65 to 72. A 10-byte body gives used = 1, so 7 short or 71 long, for frames of 24
  // or 88 bytes.
  size_t used = (body + 7) % 8;
  return filler == kComFillerShort ? 8 - used : 72 - used;
}
}  // namespace

int ComPacketBuild(uint8_t command, const void* body, size_t length, ComFiller filler, uint8_t* out, size_t out_size) {
  // kComBodyMax is 1440 - 79, so even the longest filler keeps the frame within kComFrameMax.
  if (out == nullptr || (body == nullptr && length > 0) || length > kComBodyMax) return -1;
  size_t fill = FillerLength(length, filler);
  size_t total = 7 + length + fill;
  if (total > out_size || total > kComFrameMax) return -1;
  uint8_t plain[kComFrameMax];
  memset(plain, 0, sizeof(plain));
  plain[0] = 0xFD;
  plain[1] = 0x0C;
  plain[2] = command;
  plain[3] = static_cast<uint8_t>(length >> 8);
  plain[4] = static_cast<uint8_t>(length & 0xFF);
  if (length > 0) memcpy(plain + 5, body, length);
  plain[5 + length] = CalcXorCheck(plain, 5 + length);
  plain[6 + length] = 0x03;
  uint8_t* tail = plain + 7 + length;
  if (Plat_RandomBytes(tail, fill) != 0) {
    LOG_ERROR("no random filler for command %d", command);
    return -1;
  }
  // 255 becomes 0, so no filler byte is 0xFF.
  for (size_t i = 0; i < fill; ++i) tail[i] = static_cast<uint8_t>(tail[i] % 255);
  if (Cipher_DesEncrypt(plain, out, total) != 1) {
    LOG_ERROR("frame of command %d not enciphered", command);
    return -1;
  }
  return static_cast<int>(total);
}

int ComPacketOpen(uint8_t* data, size_t length, ComFrame* frame) {
  if (data == nullptr || frame == nullptr || length == 0 || length % 8 != 0) return -1;
  if (Cipher_DesDecrypt(data, data, length) != 1) return -1;
  if (CheckXorPacket(data, length) != 0) return -1;
  // The body length is big-endian in bytes 3 and 4.
  uint16_t body = static_cast<uint16_t>(data[3] << 8 | data[4]);
  // This overwrites the check byte, so it must come after CheckXorPacket. The body then ends in a
  // zero.
  data[5 + body] = 0;
  frame->command = data[2];
  frame->body = data + 5;
  frame->length = body;
  return 0;
}
