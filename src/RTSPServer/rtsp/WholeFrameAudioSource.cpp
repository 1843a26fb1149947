// 8000 Hz mono audio, one frame per packet.
#include "rtsp/WholeFrameAudioSource.h"

#include <stdio.h>

#include "rtsp/Logger.h"

namespace rtsp {

WholeFrameAudioSource::WholeFrameAudioSource(MediaType type, uint32_t payload_type,
                                             const char* encoding, const char* codec_name)
    : encoding_(encoding), codec_name_(codec_name) {
  media_type_ = type;
  payload_type_ = payload_type;
  // samplerate_ has its default of 8000 before this body runs, so the RTP clock rate is 8000.
  clock_rate_ = samplerate_;
}

std::string WholeFrameAudioSource::GetMediaDescription(uint16_t port) {
  return MediaLine("audio", port);
}

std::string WholeFrameAudioSource::GetAttribute() {
  char line[100];
  // With payload type 8 this gives "a=rtpmap:8 " followed by the encoding name and "/8000/1".
  snprintf(line, sizeof(line), "a=rtpmap:%u %s/%u/%u", payload_type_, encoding_, samplerate_,
           channels_);
  return line;
}

uint32_t WholeFrameAudioSource::GetTimestamp() { return ClockTimestamp(8000); }

bool WholeFrameAudioSource::HandleFrame(uint32_t channel, RtspFrame frame) {
  // Frames are never fragmented, so a frame must fit one packet's payload.
  if (!frame.data || frame.size == 0 || frame.size > kMaxRtpPayload) {
    RTSP_LOG_WARNING("%s frame of %u bytes refused", codec_name_, frame.size);
    return false;
  }
  // Each frame is one packet, so its index is 0 and it carries the marker.
  Deliver(channel, MakePacket(frame, nullptr, 0, frame.data.get(), frame.size, 0, true));
  return true;
}

}  // namespace rtsp
