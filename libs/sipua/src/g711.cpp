// G.711 mu-law ("PCMU", payload type 0) and A-law ("PCMA", 8) at 8000 Hz.
#include "internal.h"

namespace {
// The bias (132) is added to the clipped magnitude so that each segment starts at a power of two.
// The decoder subtracts it again.
constexpr int kUlawBias = 0x84;
// With the bias added, 32635 + 132 = 32767, so the biased value fits in 15 bits and the exponent
// search starting at 0x4000 always finds its top bit.
constexpr int kUlawClip = 32635;

void EncodeUlaw(uint8_t* out, const int16_t* in, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = g711_linear2ulaw(in[i]);
}
void DecodeUlaw(int16_t* out, const uint8_t* in, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = g711_ulaw2linear(in[i]);
}
void EncodeAlaw(uint8_t* out, const int16_t* in, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = g711_linear2alaw(in[i]);
}
void DecodeAlaw(int16_t* out, const uint8_t* in, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = g711_alaw2linear(in[i]);
}

// The payload type is given as a string. Both codecs run at 8000 Hz mono, and each one turns every
// 16-bit sample into one byte and back.
const struct aucodec kPcmu = {"0", "PCMU", 8000, 1, EncodeUlaw, DecodeUlaw};
const struct aucodec kPcma = {"8", "PCMA", 8000, 1, EncodeAlaw, DecodeAlaw};
}  // namespace

uint8_t g711_linear2ulaw(int16_t sample) {
  int value = sample;
  int sign = 0;
  if (value < 0) {
    sign = 0x80;
    // The value is held in an int, so -32768 becomes 32768 here and the clip below brings it into
    // range.
    value = -value;
  }
  if (value > kUlawClip) value = kUlawClip;
  value += kUlawBias;
  int exponent = 7;
  // The exponent is the position of the highest set bit, counted down from bit 14. For example,
  // sample 1000 becomes 1132 (0x46C), whose top bit is 0x400, so the exponent is 3. The mantissa
  // is then (1132 >> 6) & 0x0F = 1.
  for (int mask = 0x4000; (value & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  int mantissa = (value >> (exponent + 3)) & 0x0F;
  // All code bits are inverted on the wire. For sample 1000 that gives ~0x31 = 0xCE.
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

int16_t g711_ulaw2linear(uint8_t code) {
  int value = static_cast<uint8_t>(~code);
  int exponent = (value >> 4) & 0x07;
  int mantissa = value & 0x0F;
  // This rebuilds the segment's value from the mantissa and then removes the bias. For code 0xCE:
  // ~0xCE = 0x31, so the exponent is 3 and the mantissa is 1, giving ((8 + 132) << 3) - 132 = 988.
  int sample = (((mantissa << 3) + kUlawBias) << exponent) - kUlawBias;
  return static_cast<int16_t>((value & 0x80) != 0 ? -sample : sample);
}

uint8_t g711_linear2alaw(int16_t sample) {
  // 13-bit magnitude; the segment is the position of its highest bit.
  int value = sample >> 3;
  // 0xD5 is 0x55 (which inverts the even bits) plus the sign bit, so the sign bit is set for
  // non-negative samples and clear for negative ones.
  int mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    // Using one's complement maps -8 to 0 and keeps -32768 >> 3 = -4096 at 4095, inside 13 bits.
    value = -value - 1;
  }
  // Segment 0 covers magnitudes 0 to 31, segment 1 covers 32 to 63, segment 2 covers 64 to 127,
  // and so on, each one doubling.
  int segment = 0;
  while (segment < 8 && value > (0x20 << segment) - 1) ++segment;
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int code = segment << 4;
  // Segments 0 and 1 share a step of 2, and higher segments shift by the segment number. For
  // sample 1000: value 125 is in segment 2, giving 0x20 | (31 & 0x0F) = 0x2F, and 0x2F ^ 0xD5 =
  // 0xFA.
  code |= (segment < 2 ? (value >> 1) : (value >> segment)) & 0x0F;
  return static_cast<uint8_t>(code ^ mask);
}

int16_t g711_alaw2linear(uint8_t code) {
  int value = code ^ 0x55;
  int sample = (value & 0x0F) << 4;
  int segment = (value & 0x70) >> 4;
  // Adding 8 centres the value in its step. Above segment 0, the implicit leading bit 0x100 is
  // added too. For code 0xFA: 0xAF gives 240 + 0x108 = 504, which is shifted once to 1008.
  if (segment == 0) {
    sample += 8;
  } else {
    sample += 0x108;
    if (segment > 1) sample <<= segment - 1;
  }
  // After the XOR, a set top bit means the sample was non-negative, the reverse of mu-law.
  return static_cast<int16_t>((value & 0x80) != 0 ? sample : -sample);
}

int g711_init() {
  int err = aucodec_register(&kPcmu);
  // PCMA is still registered when PCMU was already there. If PCMU fails with any other error, that
  // error is returned and PCMA is not tried.
  if (err == 0 || err == EALREADY) err = aucodec_register(&kPcma);
  // A repeated init counts as success.
  return err == EALREADY ? 0 : err;
}

void g711_close() {
  aucodec_unregister(&kPcmu);
  aucodec_unregister(&kPcma);
}
