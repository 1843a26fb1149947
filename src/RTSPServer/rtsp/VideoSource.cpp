// Video tracks: whole NAL units or fragmentation units.
#include "rtsp/VideoSource.h"

#include "rtsp/Logger.h"

namespace rtsp {

namespace {
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
}  // namespace

VideoSource::VideoSource(MediaType type, const char* codec_name, uint32_t framerate)
    : codec_name_(codec_name), framerate_(framerate) {
  media_type_ = type;
  payload_type_ = 96;
  clock_rate_ = 90000;
}

std::string VideoSource::GetMediaDescription(uint16_t port) { return MediaLine("video", port); }

uint32_t VideoSource::GetTimestamp() { return ClockTimestamp(90000); }

bool VideoSource::HandleFrame(uint32_t channel, RtspFrame frame) {
  if (!frame.data || frame.size == 0) {
    RTSP_LOG_WARNING("empty %s frame dropped", codec_name_);
    return false;
  }
  if (frame.timestamp == 0) frame.timestamp = GetTimestamp();
  const uint8_t* nal = frame.data.get();
  if (frame.size <= kMaxRtpPayload) {
    return Deliver(channel, MakePacket(frame, nullptr, 0, nal, frame.size, 0, true));
  }
  uint8_t head[kMaxFuHead];
  const uint32_t head_size = WriteFuHead(nal, head);
  const uint32_t fragment_payload = kMaxRtpPayload - head_size;
  uint8_t& fu_header = head[head_size - 1];
  const uint8_t nal_type = fu_header;
  const uint8_t* payload = nal + (head_size - 1);
  uint32_t remaining = frame.size - (head_size - 1);
  uint16_t index = 0;
  fu_header = static_cast<uint8_t>(kFuStart | nal_type);
  while (remaining > fragment_payload) {
    if (!Deliver(channel,
                 MakePacket(frame, head, head_size, payload, fragment_payload, index++, false))) {
      return false;
    }
    payload += fragment_payload;
    remaining -= fragment_payload;
    fu_header = nal_type;
  }
  fu_header = static_cast<uint8_t>(kFuEnd | nal_type);
  return Deliver(channel, MakePacket(frame, head, head_size, payload, remaining, index, true));
}

}  // namespace rtsp
