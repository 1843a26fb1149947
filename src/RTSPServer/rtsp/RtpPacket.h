// The frames that media sources take in and the RTP packets they hand out.
#pragma once

#include <stdint.h>
#include <string.h>

#include "rtsp/Bytes.h"

namespace rtsp {

// Frame types as the media glue marks them. A client's video starts at the
// first key unit (a key picture with the parameter sets in front); the video
// tracks mark key pictures so whoever pushed them.
constexpr uint8_t kFrameVideo = 0;
constexpr uint8_t kFrameVideoKey = 1;
constexpr uint8_t kFrameAudio = 17;

// One encoded frame handed to a media source. Video frames are one NAL unit
// without its start code.
struct RtspFrame {
  SharedBytes data;
  uint32_t size = 0;
  uint8_t type = kFrameVideo;
  uint32_t timestamp = 0;  // RTP clock; 0 on video asks for the current time
  // Video: the MediaType (H264, H265) the unit was encoded in; a track of the
  // other codec refuses it. 0: not known, every video track takes it.
  uint32_t codec = 0;
};

// A frame with its own copy of the bytes, to be shared by every session it is
// pushed to.
inline RtspFrame CopyFrame(const void* bytes, uint32_t size, uint8_t type, uint32_t timestamp) {
  RtspFrame frame;
  frame.size = size;
  frame.data = MakeSharedBytes(size);
  if (size > 0) memcpy(frame.data.get(), bytes, size);
  frame.type = type;
  frame.timestamp = timestamp;
  return frame;
}

// Bytes 0-3 of a packet are left for the interleaved prefix and 4-15 for the
// RTP header; the payload starts at kRtpPayloadOffset. The shared bytes are
// never written after the source built them: each client sends its own
// prefix and header in front of them.
constexpr uint32_t kRtpPrefixSize = 4;
constexpr uint32_t kRtpHeaderSize = 12;
constexpr uint32_t kRtpPayloadOffset = kRtpPrefixSize + kRtpHeaderSize;
constexpr uint32_t kRtpPacketStorage = 1600;
constexpr uint32_t kMaxRtpPayload = 1420;

struct RtpPacket {
  SharedBytes data;
  uint32_t size = 0;       // all bytes from 0, prefix included
  uint32_t timestamp = 0;  // RTP time stamp in the channel's clock
  uint8_t type = 0;        // type of the frame it came from
  uint8_t last = 0;        // 1 on the last packet of a frame (RTP marker)
  uint16_t index = 0;      // position of the packet within its frame, 0 first
};

}  // namespace rtsp
