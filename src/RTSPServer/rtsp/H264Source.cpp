// H.264 track with FU-A fragmentation.
#include "rtsp/H264Source.h"

#include <stdio.h>

#include "rtsp/Base64.h"

namespace rtsp {

namespace {
constexpr uint8_t kFuA = 28;
constexpr uint8_t kIdr = 5;
constexpr uint8_t kSps = 7;
constexpr uint8_t kPps = 8;

uint8_t NalType(const uint8_t* nal) { return nal[0] & 0x1F; }
}  // namespace

H264Source* H264Source::CreateNew(uint32_t framerate) { return new H264Source(framerate); }

H264Source::H264Source(uint32_t framerate) : VideoSource(H264, "H.264", framerate) {}

// Without an SPS yet the client still learns the mode; the parameter sets
// then come in the stream, in front of the first key picture.
std::string H264Source::GetAttribute() {
  std::string sets[kParameterSetKinds];
  CopyParameterSets(sets);
  const std::string& sps = sets[0];
  const std::string& pps = sets[1];
  std::string text = "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1";
  if (sps.size() >= 4) {
    char profile[40];
    snprintf(profile, sizeof(profile), ";profile-level-id=%02x%02x%02x", uint8_t(sps[1]),
             uint8_t(sps[2]), uint8_t(sps[3]));
    text += profile;
  }
  if (!sps.empty() && !pps.empty()) {
    text += ";sprop-parameter-sets=" + Base64Encode(sps) + "," + Base64Encode(pps);
  }
  return text;
}

bool H264Source::IsKeyNal(const uint8_t* nal, uint32_t size) {
  return ParameterSetSlotOf(nal, size) >= 0 || IsKeyPictureNal(nal, size);
}

int H264Source::ParameterSetSlotOf(const uint8_t* nal, uint32_t size) {
  if (nal == nullptr || size < 2) return -1;
  const uint8_t type = NalType(nal);
  return type == kSps ? 0 : type == kPps ? 1 : -1;
}

bool H264Source::IsKeyPictureNal(const uint8_t* nal, uint32_t size) {
  return nal != nullptr && size > 0 && NalType(nal) == kIdr;
}

// The NAL header byte is carried by the FU indicator and header.
uint32_t H264Source::WriteFuHead(const uint8_t* nal, uint8_t* head) const {
  head[0] = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
  head[1] = nal[0] & 0x1F;
  return 2;
}

int H264Source::ParameterSetSlot(const uint8_t* nal, uint32_t size) const {
  return ParameterSetSlotOf(nal, size);
}

bool H264Source::IsKeyPicture(const uint8_t* nal, uint32_t size) const {
  return IsKeyPictureNal(nal, size);
}

}  // namespace rtsp
