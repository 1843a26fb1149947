// Wire format of the HomePlug AV management messages.
#include "MmeFrame.h"

#include <ctype.h>

#include <cstdio>
#include <cstring>

const uint8_t kMmeOuiB052[3] = {0x00, 0xB0, 0x52};
const uint8_t kMmeOui13D7[3] = {0x00, 0x13, 0xD7};

namespace {
constexpr size_t kEthernetHeader = 14;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

int MmeIsVendorType(uint16_t mmtype) { return mmtype >= 0xA000 && mmtype <= 0xAFFF ? 1 : 0; }

size_t MmeMaxPayload(uint16_t mmtype) { return MmeIsVendorType(mmtype) ? kMmeVendorPayloadMax : kMmePublicPayloadMax; }

int MmeFragmentCount(uint16_t mmtype, size_t payload_length) {
  size_t maximum = MmeMaxPayload(mmtype);
  // Rounds up, and an empty payload still needs one frame. Example: a vendor type with 3000 bytes
  // gives (3000 + 1491) / 1492 = 3 fragments.
  size_t count = payload_length == 0 ? 1 : (payload_length + maximum - 1) / maximum;
  // More than 16 cannot be encoded, because the count travels as count - 1 in one nibble.
  return count > static_cast<size_t>(kMmeFragmentsMax) ? 0 : static_cast<int>(count);
}

int MmeBuildFrame(uint8_t* frame, size_t size, const uint8_t destination[6], const uint8_t source[6], int with_fmi,
                  uint16_t mmtype, int fragment_count, int fragment_index, uint8_t sequence, int oui_select,
                  const uint8_t* payload, size_t payload_length) {
  bool vendor = MmeIsVendorType(mmtype) != 0;
  // The full maximum is required even for short payloads, because the largest header plus the
  // largest payload is exactly 1514 (22 + 1492 for vendor types, 19 + 1495 for public ones).
  if (frame == nullptr || size < kMmeFrameMax || destination == nullptr || source == nullptr) return -1;
  if (payload == nullptr && payload_length > 0) return -1;
  if (payload_length > MmeMaxPayload(mmtype)) return -1;
  if (fragment_count < 1 || fragment_count > kMmeFragmentsMax || fragment_index < 0 ||
      fragment_index >= fragment_count || (!with_fmi && fragment_count != 1)) {
    return -1;
  }
  size_t at = 0;
  memcpy(frame, destination, 6);
  memcpy(frame + 6, source, 6);
  frame[12] = 0x88;
  frame[13] = 0xE1;
  at = kEthernetHeader;
  frame[at++] = with_fmi ? 1 : 0;
  MmePutLe16(frame + at, mmtype);
  at += 2;
  if (with_fmi) {
    // Example: count 3, index 1 gives 0x21.
    frame[at++] = static_cast<uint8_t>(((fragment_count - 1) << 4) | (fragment_index & 0x0F));
    frame[at++] = sequence;
  }
  if (vendor) {
    // Any oui_select other than kMmeOuiSecond picks 00 B0 52.
    memcpy(frame + at, oui_select == kMmeOuiSecond ? kMmeOui13D7 : kMmeOuiB052, 3);
    at += 3;
  }
  size_t minimum = vendor ? kMmeVendorPayloadMin : kMmePublicPayloadMin;
  if (payload_length > 0) memcpy(frame + at, payload, payload_length);
  // Short payloads are zero-padded. Example: a 5-byte payload of a vendor type with FMI gives a
  // frame of 22 + 42 = 64 bytes.
  size_t padded = payload_length < minimum ? minimum : payload_length;
  memset(frame + at + payload_length, 0, padded - payload_length);
  return static_cast<int>(at + padded);
}

int MmeParseFrame(const uint8_t* frame, size_t length, MmeFrameInfo* info) {
  // The minimum is 17 bytes: the Ethernet header plus MMV and MMTYPE. The FMI and OUI lengths are
  // checked once the type is known.
  if (frame == nullptr || info == nullptr || length < kEthernetHeader + 3) return -1;
  if (frame[12] != 0x88 || frame[13] != 0xE1) return -1;
  // Cleared so that fields absent from this frame, such as fragment_index or oui, read as zero.
  memset(info, 0, sizeof(*info));
  memcpy(info->destination, frame, 6);
  memcpy(info->source, frame + 6, 6);
  size_t at = kEthernetHeader;
  info->mmv = frame[at++];
  info->mmtype = MmeGetLe16(frame + at);
  at += 2;
  // Any non-zero MMV is taken to carry FMI.
  info->has_fmi = info->mmv != 0;
  info->fragment_count = 1;
  if (info->has_fmi) {
    if (length < at + 2) return -1;
    // The high nibble is stored as count - 1, so 0x21 reads as count 3, index 1.
    info->fragment_count = static_cast<uint8_t>((frame[at] >> 4) + 1);
    info->fragment_index = frame[at] & 0x0F;
    info->sequence = frame[at + 1];
    at += 2;
  }
  info->vendor = MmeIsVendorType(info->mmtype) != 0;
  if (info->vendor) {
    if (length < at + 3) return -1;
    memcpy(info->oui, frame + at, 3);
    at += 3;
  }
  info->payload = frame + at;
  // The frame carries no payload length, so this includes any padding the sender added.
  info->payload_length = length - at;
  return 0;
}

int MacTextToBytes(const char* text, uint8_t mac[6]) {
  // Only the two hex digits of each pair are checked, at positions 0-1, 3-4, and so on. The
  // separators at 2, 5, 8, 11 and 14 may be any character.
  if (text == nullptr || mac == nullptr || strlen(text) != 17) return -1;
  for (int i = 0; i < 6; ++i) {
    int high = HexValue(text[i * 3]);
    int low = HexValue(text[i * 3 + 1]);
    if (high < 0 || low < 0) return -1;
    mac[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return 0;
}

void MacBytesToText(const uint8_t mac[6], char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  if (mac == nullptr) {
    text[0] = '\0';
    return;
  }
  // snprintf truncates and terminates when size is under 18.
  snprintf(text, size, "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int64_t FragmentChecksum(const void* data, size_t length, uint32_t previous) {
  if (length >= 1 && length <= 3) return -1;
  if (data == nullptr && length > 0) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The returned checksum is a complement, so ~previous restores the running XOR. Example: words 1
  // and 2 in one call give 0xFFFFFFFC. Word 1 alone gives 0xFFFFFFFE; continuing with word 2 gives
  // ~0xFFFFFFFE ^ 2 = 3, which is again 0xFFFFFFFC.
  uint32_t sum = previous != 0 ? ~previous : 0;
  for (size_t at = 0; at + 4 <= length; at += 4) sum ^= MmeGetLe32(bytes + at);
  // Passing through uint32_t keeps every checksum non-negative, so -1 can only mean a refused
  // input.
  return static_cast<int64_t>(static_cast<uint32_t>(~sum));
}

void MmePutLe16(uint8_t* at, uint16_t value) {
  // Low byte first: 0x1234 is stored as 34 12.
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void MmePutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t MmeGetLe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

uint32_t MmeGetLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}
