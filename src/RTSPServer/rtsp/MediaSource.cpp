// One track of a media session.
#include "rtsp/MediaSource.h"

#include <stdio.h>
#include <string.h>

#include "rtsp/SteadyClock.h"

namespace rtsp {

MediaSource::~MediaSource() = default;

// Builds the packet from fresh kRtpPacketStorage bytes, with head then payload copied in at
// kRtpPayloadOffset. The bytes before that offset stay free, because each connection writes its
// own transport prefix and RTP header elsewhere. The caller must keep kRtpPayloadOffset plus
// head_size plus payload_size within the storage.
RtpPacket MediaSource::MakePacket(const RtspFrame& frame, const uint8_t* head, uint32_t head_size,
                                  const uint8_t* payload, uint32_t payload_size, uint16_t index,
                                  bool last) {
  RtpPacket packet;
  packet.data = MakeSharedBytes(kRtpPacketStorage);
  uint8_t* out = packet.data.get() + kRtpPayloadOffset;
  if (head_size > 0) memcpy(out, head, head_size);
  if (payload_size > 0) memcpy(out + head_size, payload, payload_size);
  // The size counts the reserved offset, so RtpConnection subtracts kRtpPayloadOffset to get the
  // payload length and kRtpPrefixSize to get the interleaved length.
  packet.size = kRtpPayloadOffset + head_size + payload_size;
  packet.timestamp = frame.timestamp;
  packet.type = frame.type;
  packet.last = last ? 1 : 0;
  packet.index = index;
  return packet;
}

bool MediaSource::Deliver(uint32_t channel, RtpPacket packet) {
  // With no callback the packet is dropped but reported as sent, so the packetiser goes on with
  // the frame.
  if (!send_frame_callback_) return true;
  return send_frame_callback_(channel, std::move(packet));
}

std::string MediaSource::MediaLine(const char* kind, uint16_t port) const {
  char line[100];
  snprintf(line, sizeof(line), "m=%s %hu RTP/AVP %u", kind, port, payload_type_);
  return line;
}

uint32_t MediaSource::ClockTimestamp(uint32_t clock_rate) {
  // Adding 500 rounds microseconds to the nearest millisecond. With a 90000 Hz clock, 1234 ms
  // gives 1234 * 90000 / 1000 = 111060. The 64-bit product is then cut to 32 bits, so the value
  // wraps.
  uint64_t ms = static_cast<uint64_t>(SteadyNowUs() + 500) / 1000;
  return static_cast<uint32_t>(ms * clock_rate / 1000);
}

}  // namespace rtsp
