// 16-bit linear PCM track (L16).
#include "rtsp/PCMSource.h"

#include <stdio.h>

#include "rtsp/Logger.h"
#include "rtsp/SteadyClock.h"

namespace rtsp {

PCMSource* PCMSource::CreateNew() { return new PCMSource(); }

PCMSource::PCMSource() {
  media_type_ = PCM;
  payload_type_ = 0;
  clock_rate_ = samplerate_;
}

PCMSource::~PCMSource() = default;

std::string PCMSource::GetMediaDescription(uint16_t port) {
  char line[100];
  snprintf(line, sizeof(line), "m=audio %hu RTP/AVP 0", port);
  return line;
}

std::string PCMSource::GetAttribute() {
  char line[100];
  snprintf(line, sizeof(line), "a=rtpmap:0 L16/%u/%u", samplerate_, channels_);
  return line;
}

uint32_t PCMSource::GetTimestamp() {
  uint64_t ms = static_cast<uint64_t>(SteadyNowUs() + 500) / 1000;
  return static_cast<uint32_t>(ms * 8);
}

bool PCMSource::HandleFrame(uint32_t channel, RtspFrame frame) {
  if (!frame.data || frame.size == 0 || frame.size > kMaxRtpPayload) {
    RTSP_LOG_WARNING("PCM frame of %u bytes refused", frame.size);
    return false;
  }
  Deliver(channel, MakePacket(frame, nullptr, 0, frame.data.get(), frame.size, 0, true));
  return true;
}

}  // namespace rtsp
