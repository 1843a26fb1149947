// H.265 track with FU fragmentation.
#include "rtsp/H265Source.h"

#include <stdio.h>

#include "rtsp/Logger.h"
#include "rtsp/SteadyClock.h"

namespace rtsp {

namespace {
constexpr uint8_t kFu = 49;
// Two payload-header bytes and the FU header take three bytes of each fragment.
constexpr uint32_t kFragmentPayload = kMaxRtpPayload - 3;
}  // namespace

H265Source* H265Source::CreateNew(uint32_t framerate) { return new H265Source(framerate); }

H265Source::H265Source(uint32_t framerate) : framerate_(framerate) {
  media_type_ = H265;
  payload_type_ = 96;
  clock_rate_ = 90000;
}

H265Source::~H265Source() = default;

std::string H265Source::GetMediaDescription(uint16_t port) {
  char line[100];
  snprintf(line, sizeof(line), "m=video %hu RTP/AVP 96", port);
  return line;
}

std::string H265Source::GetAttribute() { return "a=rtpmap:96 H265/90000"; }

uint32_t H265Source::GetTimestamp() {
  uint64_t ms = static_cast<uint64_t>(SteadyNowUs() + 500) / 1000;
  return static_cast<uint32_t>(ms * 90);
}

bool H265Source::HandleFrame(uint32_t channel, RtspFrame frame) {
  if (!frame.data || frame.size == 0) {
    RTSP_LOG_WARNING("empty H.265 frame dropped");
    return false;
  }
  if (frame.timestamp == 0) frame.timestamp = GetTimestamp();
  const uint8_t* nal = frame.data.get();
  if (frame.size <= kMaxRtpPayload) {
    return Deliver(channel, MakePacket(frame, nullptr, 0, nal, frame.size, 0, true));
  }
  // Payload header: type 49 with the F bit and the layer id's high bit kept.
  const uint8_t header0 = static_cast<uint8_t>((nal[0] & 0x81) | (kFu << 1));
  const uint8_t header1 = nal[1];
  const uint8_t nal_type = (nal[0] >> 1) & 0x3F;
  const uint8_t* payload = nal + 2;
  uint32_t remaining = frame.size - 2;
  uint16_t index = 0;
  uint8_t fu_header = static_cast<uint8_t>(0x80 | nal_type);
  while (remaining > kFragmentPayload) {
    uint8_t head[3] = {header0, header1, fu_header};
    if (!Deliver(channel, MakePacket(frame, head, 3, payload, kFragmentPayload, index++, false))) {
      return false;
    }
    payload += kFragmentPayload;
    remaining -= kFragmentPayload;
    fu_header = nal_type;
  }
  uint8_t head[3] = {header0, header1, static_cast<uint8_t>(0x40 | nal_type)};
  return Deliver(channel, MakePacket(frame, head, 3, payload, remaining, index, true));
}

}  // namespace rtsp
