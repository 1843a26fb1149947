// One track of a media session: its SDP lines, payload type and clock, and
// the packetiser that turns each encoded frame into RTP packets. Each frame
// is packetised once; the packets are shared by every client.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "rtsp/RtpPacket.h"

namespace rtsp {

enum MediaType : uint32_t {
  PCM = 0,
  PCMA = 8,
  AAC = 37,
  H264 = 96,
  H265 = 265,
};

class MediaSource {
 public:
  // False stops the sending of the rest of a video frame.
  using SendFrameCallback = std::function<bool(uint32_t channel, RtpPacket packet)>;

  virtual ~MediaSource();

  virtual uint32_t GetMediaType() const { return media_type_; }
  // The "m=" line for the given port.
  virtual std::string GetMediaDescription(uint16_t port = 0) = 0;
  // The "a=" line or lines.
  virtual std::string GetAttribute() = 0;
  virtual bool HandleFrame(uint32_t channel, RtspFrame frame) = 0;
  virtual void SetSendFrameCallback(SendFrameCallback callback) {
    send_frame_callback_ = std::move(callback);
  }
  virtual uint32_t GetPayloadType() const { return payload_type_; }
  virtual uint32_t GetClockRate() const { return clock_rate_; }
  // Video: keeps the frame when it is a parameter set (true) and sends
  // nothing. The session hands frames over this way while nobody watches, so
  // that a client's first SDP already names the stream's parameter sets.
  virtual bool KeepParameterSet(const RtspFrame& frame) {
    (void)frame;
    return false;
  }
  // Counts the changes of what the SDP lines describe (0: nothing learnt).
  virtual uint32_t GetParameterSetsVersion() { return 0; }

 protected:
  // Fresh 1600-byte storage with the payload copied in at byte 16.
  static RtpPacket MakePacket(const RtspFrame& frame, const uint8_t* head, uint32_t head_size,
                              const uint8_t* payload, uint32_t payload_size, uint16_t index,
                              bool last);
  // Hands a packet on; true when no callback is set.
  bool Deliver(uint32_t channel, RtpPacket packet);
  // The "m=" line of a track of this kind ("video", "audio") on our payload type.
  std::string MediaLine(const char* kind, uint16_t port) const;
  // Rounded steady-clock milliseconds in units of the given clock, reduced to 32 bits.
  static uint32_t ClockTimestamp(uint32_t clock_rate);

  uint32_t media_type_ = 0;
  uint32_t payload_type_ = 0;
  uint32_t clock_rate_ = 0;
  SendFrameCallback send_frame_callback_;
};

}  // namespace rtsp
