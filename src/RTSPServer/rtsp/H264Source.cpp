// H.264 track with FU-A fragmentation.
#include "rtsp/H264Source.h"

#include <stdio.h>

#include "rtsp/Logger.h"
#include "rtsp/SteadyClock.h"

namespace rtsp {

namespace {
constexpr uint8_t kFuA = 28;
// FU indicator and header take two bytes of each fragment.
constexpr uint32_t kFragmentPayload = kMaxRtpPayload - 2;
}  // namespace

H264Source* H264Source::CreateNew(uint32_t framerate) { return new H264Source(framerate); }

H264Source::H264Source(uint32_t framerate) : framerate_(framerate) {
  media_type_ = H264;
  payload_type_ = 96;
  clock_rate_ = 90000;
}

H264Source::~H264Source() = default;

std::string H264Source::GetMediaDescription(uint16_t port) {
  char line[100];
  snprintf(line, sizeof(line), "m=video %hu RTP/AVP 96", port);
  return line;
}

std::string H264Source::GetAttribute() { return "a=rtpmap:96 H264/90000"; }

uint32_t H264Source::GetTimestamp() {
  uint64_t ms = static_cast<uint64_t>(SteadyNowUs() + 500) / 1000;
  return static_cast<uint32_t>(ms * 90);
}

bool H264Source::HandleFrame(uint32_t channel, RtspFrame frame) {
  if (!frame.data || frame.size == 0) {
    RTSP_LOG_WARNING("empty H.264 frame dropped");
    return false;
  }
  if (frame.timestamp == 0) frame.timestamp = GetTimestamp();
  const uint8_t* nal = frame.data.get();
  if (frame.size <= kMaxRtpPayload) {
    return Deliver(channel, MakePacket(frame, nullptr, 0, nal, frame.size, 0, true));
  }
  // The NAL header byte is carried by the FU indicator and header.
  const uint8_t fu_indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
  const uint8_t nal_type = nal[0] & 0x1F;
  const uint8_t* payload = nal + 1;
  uint32_t remaining = frame.size - 1;
  uint16_t index = 0;
  uint8_t fu_header = static_cast<uint8_t>(0x80 | nal_type);
  while (remaining > kFragmentPayload) {
    uint8_t head[2] = {fu_indicator, fu_header};
    if (!Deliver(channel, MakePacket(frame, head, 2, payload, kFragmentPayload, index++, false))) {
      return false;
    }
    payload += kFragmentPayload;
    remaining -= kFragmentPayload;
    fu_header = nal_type;
  }
  uint8_t head[2] = {fu_indicator, static_cast<uint8_t>(0x40 | nal_type)};
  return Deliver(channel, MakePacket(frame, head, 2, payload, remaining, index, true));
}

}  // namespace rtsp
