// AAC track (RFC 3640, AAC-hbr).
#include "rtsp/AACSource.h"

#include <stdio.h>

#include "rtsp/Logger.h"

namespace rtsp {

namespace {
constexpr uint32_t kMaxFrame = 1416;
constexpr uint32_t kAdtsHeader = 7;
constexpr uint32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
}  // namespace

AACSource* AACSource::CreateNew(uint32_t samplerate, uint32_t channels, bool has_adts) {
  return new AACSource(samplerate, channels, has_adts);
}

AACSource::AACSource(uint32_t samplerate, uint32_t channels, bool has_adts)
    : samplerate_(samplerate), channels_(channels), has_adts_(has_adts) {
  media_type_ = AAC;
  payload_type_ = 97;
  clock_rate_ = samplerate;
}

AACSource::~AACSource() = default;

std::string AACSource::GetMediaDescription(uint16_t port) { return MediaLine("audio", port); }

std::string AACSource::GetAttribute() {
  int index = -1;
  // Linear search of the AAC sampling-frequency table; index stays -1 for a rate not listed, so
  // 16000 gives 8 while 22000 gives -1 and an empty attribute.
  for (int i = 0; i < static_cast<int>(sizeof(kSampleRates) / sizeof(kSampleRates[0])); ++i) {
    if (kSampleRates[i] == samplerate_) index = i;
  }
  if (index < 0) return "";
  char text[500];
  // AudioSpecificConfig of AAC LC: object type 2, frequency index, channels.
  uint8_t config0 = static_cast<uint8_t>(0x10 | (index >> 1));
  // The 5-bit object type and the top three bits of the frequency index fill config0; the index's
  // low bit and the 4-bit channel count lead config1. For 44100 Hz stereo (index 4) config0 = 0x10
  // | 2 = 0x12 and config1 = 0 | (2 << 3) = 0x10, so the SDP carries config=1210; 8000 Hz mono
  // (index 11) gives 0x15 and 0x88.
  uint8_t config1 = static_cast<uint8_t>(((index & 1) << 7) | ((channels_ & 0x0F) << 3));
  snprintf(text, sizeof(text),
           "a=rtpmap:97 MPEG4-GENERIC/%u/%u\r\n"
           "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
           "indexdeltalength=3;config=%02x%02x",
           samplerate_, channels_, config0, config1);
  return text;
}

uint32_t AACSource::GetTimestamp(uint32_t samplerate) { return ClockTimestamp(samplerate); }

bool AACSource::HandleFrame(uint32_t channel, RtspFrame frame) {
  // A null frame or one above kMaxFrame is dropped before any header is stripped, so the limit
  // counts the ADTS header too.
  if (!frame.data || frame.size > kMaxFrame) {
    RTSP_LOG_WARNING("AAC frame of %u bytes refused", frame.size);
    return false;
  }
  const uint8_t* payload = frame.data.get();
  uint32_t length = frame.size;
  if (has_adts_) {
    // With ADTS the first 7 bytes are the header and are not sent; a frame of 7 bytes or fewer has
    // nothing left to carry.
    if (length <= kAdtsHeader) {
      RTSP_LOG_WARNING("AAC frame of %u bytes has no payload after its ADTS header", length);
      return false;
    }
    payload += kAdtsHeader;
    length -= kAdtsHeader;
  }
  // AU-header section: 16 bits of headers, one 13-bit size and a 3-bit index.
  uint8_t head[4] = {0x00, 0x10, static_cast<uint8_t>((length >> 5) & 0xFF),
                     static_cast<uint8_t>((length << 3) & 0xFF)};
  // Worked numbers: a 300-byte payload gives the header bytes 00 10 09 60, the 13-bit size split
  // as 300 >> 5 = 9 and (300 << 3) & 0xFF = 0x60, with index 0 in the last three bits.
  Deliver(channel, MakePacket(frame, head, 4, payload, length, 0, true));
  return true;
}

}  // namespace rtsp
