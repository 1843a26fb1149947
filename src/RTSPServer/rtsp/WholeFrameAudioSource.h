// Base of the 8000 Hz mono audio tracks that send each frame whole in one
// packet; the codecs differ only in their payload type and rtpmap name.
#pragma once

#include "rtsp/MediaSource.h"

namespace rtsp {

class WholeFrameAudioSource : public MediaSource {
 public:
  std::string GetMediaDescription(uint16_t port = 0) override;
  std::string GetAttribute() override;
  // Frames over 1420 bytes are refused; the time stamp is kept as given.
  bool HandleFrame(uint32_t channel, RtspFrame frame) override;

  // Rounded steady-clock milliseconds x 8, reduced to 32 bits.
  static uint32_t GetTimestamp();

 protected:
  // encoding: the name in the rtpmap line; codec_name: how the log names it.
  WholeFrameAudioSource(MediaType type, uint32_t payload_type, const char* encoding,
                        const char* codec_name);

 private:
  const char* encoding_;
  const char* codec_name_;
  uint32_t samplerate_ = 8000;
  uint32_t channels_ = 1;
};

}  // namespace rtsp
