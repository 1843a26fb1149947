// H.265 track with FU fragmentation.
#include "rtsp/H265Source.h"

#include "rtsp/Base64.h"

namespace rtsp {

namespace {
constexpr uint8_t kFu = 49;
constexpr uint8_t kFirstIrap = 16;  // BLA_W_LP
constexpr uint8_t kLastIrap = 21;   // CRA_NUT
constexpr uint8_t kVps = 32;
constexpr uint8_t kPps = 34;

uint8_t NalType(const uint8_t* nal) { return (nal[0] >> 1) & 0x3F; }
}  // namespace

H265Source* H265Source::CreateNew(uint32_t framerate) { return new H265Source(framerate); }

H265Source::H265Source(uint32_t framerate) : VideoSource(H265, "H.265", framerate) {}

// H.265 has no packetization mode; the fmtp line carries the parameter sets
// as far as they are known.
std::string H265Source::GetAttribute() {
  std::string sets[kParameterSetKinds];
  CopyParameterSets(sets);
  static const char* const kNames[kParameterSetKinds] = {"sprop-vps=", "sprop-sps=", "sprop-pps="};
  std::string text = "a=rtpmap:96 H265/90000";
  std::string parameters;
  for (int slot = 0; slot < kParameterSetKinds; ++slot) {
    if (sets[slot].empty()) continue;
    if (!parameters.empty()) parameters += ";";
    parameters += kNames[slot] + Base64Encode(sets[slot]);
  }
  if (!parameters.empty()) text += "\r\na=fmtp:96 " + parameters;
  return text;
}

bool H265Source::IsKeyNal(const uint8_t* nal, uint32_t size) {
  return ParameterSetSlotOf(nal, size) >= 0 || IsKeyPictureNal(nal, size);
}

int H265Source::ParameterSetSlotOf(const uint8_t* nal, uint32_t size) {
  if (nal == nullptr || size < 3) return -1;
  const uint8_t type = NalType(nal);
  return type >= kVps && type <= kPps ? type - kVps : -1;
}

bool H265Source::IsKeyPictureNal(const uint8_t* nal, uint32_t size) {
  if (nal == nullptr || size < 2) return false;
  const uint8_t type = NalType(nal);
  return type >= kFirstIrap && type <= kLastIrap;
}

// Payload header: type 49 with the F bit and the layer id's high bit kept;
// then the FU header. The two NAL header bytes are carried by them.
uint32_t H265Source::WriteFuHead(const uint8_t* nal, uint8_t* head) const {
  head[0] = static_cast<uint8_t>((nal[0] & 0x81) | (kFu << 1));
  head[1] = nal[1];
  head[2] = (nal[0] >> 1) & 0x3F;
  return 3;
}

int H265Source::ParameterSetSlot(const uint8_t* nal, uint32_t size) const {
  return ParameterSetSlotOf(nal, size);
}

bool H265Source::IsKeyPicture(const uint8_t* nal, uint32_t size) const {
  return IsKeyPictureNal(nal, size);
}

}  // namespace rtsp
