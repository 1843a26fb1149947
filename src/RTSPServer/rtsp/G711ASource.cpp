// G.711 A-law track.
#include "rtsp/G711ASource.h"

#include <stdio.h>

#include "rtsp/Logger.h"
#include "rtsp/SteadyClock.h"

namespace rtsp {

G711ASource* G711ASource::CreateNew() { return new G711ASource(); }

G711ASource::G711ASource() {
  media_type_ = PCMA;
  payload_type_ = 8;
  clock_rate_ = samplerate_;
}

G711ASource::~G711ASource() = default;

std::string G711ASource::GetMediaDescription(uint16_t port) {
  char line[100];
  snprintf(line, sizeof(line), "m=audio %hu RTP/AVP 8", port);
  return line;
}

std::string G711ASource::GetAttribute() {
  char line[100];
  snprintf(line, sizeof(line), "a=rtpmap:8 PCMA/%u/%u", samplerate_, channels_);
  return line;
}

uint32_t G711ASource::GetTimestamp() {
  uint64_t ms = static_cast<uint64_t>(SteadyNowUs() + 500) / 1000;
  return static_cast<uint32_t>(ms * 8);
}

bool G711ASource::HandleFrame(uint32_t channel, RtspFrame frame) {
  if (!frame.data || frame.size == 0 || frame.size > kMaxRtpPayload) {
    RTSP_LOG_WARNING("G.711 frame of %u bytes refused", frame.size);
    return false;
  }
  Deliver(channel, MakePacket(frame, nullptr, 0, frame.data.get(), frame.size, 0, true));
  return true;
}

}  // namespace rtsp
