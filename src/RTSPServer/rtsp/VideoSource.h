// Base of the video tracks: one NAL unit per frame on payload type 96 and the
// 90 kHz clock, fragmented when it exceeds one packet's payload. The codecs
// differ only in their rtpmap line and the head of their fragments.
#pragma once

#include "rtsp/MediaSource.h"

namespace rtsp {

class VideoSource : public MediaSource {
 public:
  std::string GetMediaDescription(uint16_t port = 0) override;
  // A time stamp of 0 is replaced by the current 90 kHz time.
  bool HandleFrame(uint32_t channel, RtspFrame frame) override;

  // Rounded steady-clock milliseconds x 90, reduced to 32 bits.
  static uint32_t GetTimestamp();
  uint32_t GetFramerate() const { return framerate_; }

 protected:
  static constexpr uint32_t kMaxFuHead = 3;

  // codec_name: how the log names the codec.
  VideoSource(MediaType type, const char* codec_name, uint32_t framerate);

  // Writes the head of every fragment of this NAL unit: the payload header,
  // then an FU header with the NAL type and neither start nor end bit set.
  // Returns its length (at most kMaxFuHead); the NAL unit's own header, one
  // byte shorter, is carried by it and not repeated in the fragments. Only
  // called for a NAL unit longer than one packet's payload.
  virtual uint32_t WriteFuHead(const uint8_t* nal, uint8_t* head) const = 0;

 private:
  const char* codec_name_;
  uint32_t framerate_;
};

}  // namespace rtsp
