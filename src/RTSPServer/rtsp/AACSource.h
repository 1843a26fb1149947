// AAC track (RFC 3640, AAC-hbr): one access unit per packet.
#pragma once

#include "rtsp/MediaSource.h"

namespace rtsp {

class AACSource : public MediaSource {
 public:
  static AACSource* CreateNew(uint32_t samplerate = 44100, uint32_t channels = 2,
                              bool has_adts = true);
  AACSource(uint32_t samplerate, uint32_t channels, bool has_adts);
  ~AACSource() override;

  std::string GetMediaDescription(uint16_t port = 0) override;
  // rtpmap and fmtp with the AudioSpecificConfig; empty for a sample rate
  // that AAC does not know.
  std::string GetAttribute() override;
  // Frames over 1416 bytes (ADTS header included) are refused.
  bool HandleFrame(uint32_t channel, RtspFrame frame) override;

  static uint32_t GetTimestamp(uint32_t samplerate = 44100);

 private:
  uint32_t samplerate_;
  uint32_t channels_;
  bool has_adts_;
};

}  // namespace rtsp
