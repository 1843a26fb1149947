// Base of the video tracks: one NAL unit per frame on payload type 96 and the
// 90 kHz clock, fragmented when it exceeds one packet's payload. The codecs
// differ in their SDP lines, the head of their fragments and which NAL types
// are parameter sets and key pictures.
//
// The track keeps the stream's current parameter sets: the SDP announces
// them, and they go out again in front of every key picture, in the same
// unit, so a client that starts at a key picture has all it needs and gets
// it in one piece. A parameter set is therefore never sent on its own.
//
// A unit tagged with the other codec is refused: during a codec change the
// encoders and the sessions are rebuilt one after the other, so units of
// both codecs are under way, and one codec's unit read as the other's is
// nonsense (an H.264 slice header reads as an H.265 VPS).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "rtsp/MediaSource.h"

namespace rtsp {

class VideoSource : public MediaSource {
 public:
  std::string GetMediaDescription(uint16_t port = 0) override;
  // A time stamp of 0 is replaced by the current 90 kHz time.
  bool HandleFrame(uint32_t channel, RtspFrame frame) override;

  // Rounded steady-clock milliseconds x 90, reduced to 32 bits.
  static uint32_t GetTimestamp();
  uint32_t GetFramerate() const { return framerate_; }

  bool KeepParameterSet(const RtspFrame& frame) override;
  uint32_t GetParameterSetsVersion() override;

 protected:
  static constexpr uint32_t kMaxFuHead = 3;
  // H.264 keeps two kinds (SPS, PPS), H.265 three (VPS, SPS, PPS).
  static constexpr int kParameterSetKinds = 3;

  // codec_name: how the log names the codec.
  VideoSource(MediaType type, const char* codec_name, uint32_t framerate);

  // Writes the head of every fragment of this NAL unit: the payload header,
  // then an FU header with the NAL type and neither start nor end bit set.
  // Returns its length (at most kMaxFuHead); the NAL unit's own header, one
  // byte shorter, is carried by it and not repeated in the fragments. Only
  // called for a NAL unit longer than one packet's payload.
  virtual uint32_t WriteFuHead(const uint8_t* nal, uint8_t* head) const = 0;
  // The slot (0 .. kParameterSetKinds - 1, in the order they are sent) of a
  // parameter set; -1 for any other NAL unit.
  virtual int ParameterSetSlot(const uint8_t* nal, uint32_t size) const = 0;
  virtual bool IsKeyPicture(const uint8_t* nal, uint32_t size) const = 0;

  // The kept parameter sets by slot (empty where none came).
  void CopyParameterSets(std::string* sets);

 private:
  // A unit of the other codec; the first one a track meets is logged.
  bool IsOtherCodec(const RtspFrame& frame);

  // Packetises one NAL unit, its packets numbered from first_index.
  bool SendNal(uint32_t channel, const RtspFrame& frame, const uint8_t* nal, uint32_t size,
               uint16_t first_index, bool last_of_unit, uint16_t* next_index);

  const char* codec_name_;
  uint32_t framerate_;
  std::mutex parameter_mutex_;  // parameter_sets_, parameter_version_
  std::string parameter_sets_[kParameterSetKinds];
  uint32_t parameter_version_ = 0;
  std::atomic<bool> other_codec_seen_{false};
};

}  // namespace rtsp
