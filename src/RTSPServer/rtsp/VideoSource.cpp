// Video tracks: whole NAL units or fragmentation units; parameter sets kept
// and sent in front of each key picture.
#include "rtsp/VideoSource.h"

#include <string_view>

#include "rtsp/Logger.h"

namespace rtsp {

namespace {
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
// Larger ones are not parameter sets of a stream we could describe.
constexpr uint32_t kMaxParameterSet = 1024;
}  // namespace

VideoSource::VideoSource(MediaType type, const char* codec_name, uint32_t framerate)
    : codec_name_(codec_name), framerate_(framerate) {
  media_type_ = type;
  payload_type_ = 96;
  clock_rate_ = 90000;
}

std::string VideoSource::GetMediaDescription(uint16_t port) { return MediaLine("video", port); }

uint32_t VideoSource::GetTimestamp() { return ClockTimestamp(90000); }

// Expected while a codec change rebuilds the sessions, so one quiet line per
// track, not one per unit.
bool VideoSource::IsOtherCodec(const RtspFrame& frame) {
  if (frame.codec == 0 || frame.codec == media_type_) return false;
  if (!other_codec_seen_.exchange(true)) {
    RTSP_LOG_DEBUG("%s track: units of another codec (%u) refused", codec_name_, frame.codec);
  }
  return true;
}

bool VideoSource::KeepParameterSet(const RtspFrame& frame) {
  if (!frame.data || frame.size == 0 || IsOtherCodec(frame)) return false;
  const int slot = ParameterSetSlot(frame.data.get(), frame.size);
  if (slot < 0 || slot >= kParameterSetKinds) return false;
  if (frame.size > kMaxParameterSet) {
    RTSP_LOG_WARNING("%s parameter set of %u bytes dropped", codec_name_, frame.size);
    return true;
  }
  std::lock_guard<std::mutex> lock(parameter_mutex_);
  std::string& kept = parameter_sets_[slot];
  const std::string_view set(reinterpret_cast<const char*>(frame.data.get()), frame.size);
  if (kept != set) {
    kept.assign(set);
    ++parameter_version_;
  }
  return true;
}

uint32_t VideoSource::GetParameterSetsVersion() {
  std::lock_guard<std::mutex> lock(parameter_mutex_);
  return parameter_version_;
}

void VideoSource::CopyParameterSets(std::string* sets) {
  std::lock_guard<std::mutex> lock(parameter_mutex_);
  for (int slot = 0; slot < kParameterSetKinds; ++slot) sets[slot] = parameter_sets_[slot];
}

bool VideoSource::HandleFrame(uint32_t channel, RtspFrame frame) {
  if (!frame.data || frame.size == 0) {
    RTSP_LOG_WARNING("empty %s frame dropped", codec_name_);
    return false;
  }
  if (IsOtherCodec(frame)) return false;
  if (KeepParameterSet(frame)) return true;
  if (frame.timestamp == 0) frame.timestamp = GetTimestamp();
  const uint8_t* nal = frame.data.get();
  uint16_t index = 0;
  if (IsKeyPicture(nal, frame.size)) {
    // Whoever pushed it, the unit opens a new client's key-frame gate.
    frame.type = kFrameVideoKey;
    std::string sets[kParameterSetKinds];
    CopyParameterSets(sets);
    for (const std::string& set : sets) {
      if (set.empty()) continue;
      if (!SendNal(channel, frame, reinterpret_cast<const uint8_t*>(set.data()),
                   static_cast<uint32_t>(set.size()), index, false, &index)) {
        return false;
      }
    }
  }
  return SendNal(channel, frame, nal, frame.size, index, true, &index);
}

// The RTP marker (last) goes on the final packet of the unit only: the
// parameter sets in front of a key picture belong to its access unit.
bool VideoSource::SendNal(uint32_t channel, const RtspFrame& frame, const uint8_t* nal,
                          uint32_t size, uint16_t first_index, bool last_of_unit,
                          uint16_t* next_index) {
  uint16_t index = first_index;
  if (size <= kMaxRtpPayload) {
    *next_index = static_cast<uint16_t>(index + 1);
    return Deliver(channel, MakePacket(frame, nullptr, 0, nal, size, index, last_of_unit));
  }
  uint8_t head[kMaxFuHead];
  const uint32_t head_size = WriteFuHead(nal, head);
  const uint32_t fragment_payload = kMaxRtpPayload - head_size;
  uint8_t& fu_header = head[head_size - 1];
  const uint8_t nal_type = fu_header;
  const uint8_t* payload = nal + (head_size - 1);
  uint32_t remaining = size - (head_size - 1);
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
  *next_index = static_cast<uint16_t>(index + 1);
  return Deliver(channel, MakePacket(frame, head, head_size, payload, remaining, index, last_of_unit));
}

}  // namespace rtsp
