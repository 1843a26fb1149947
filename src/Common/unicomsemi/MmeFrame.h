// Wire format of the HomePlug AV management messages (MMEs) on raw Ethernet,
// in one place: frame building with fragment information and vendor OUI, frame
// parsing with every length checked, MAC texts and the file-fragment checksum.
//
//   0   6  destination MAC
//   6   6  source MAC
//   12  2  ethertype 0x88 0xE1
//   14  1  MMV: 1 with fragment information, 0 without
//   15  2  MMTYPE, little-endian (request = base, confirmation = base + 1)
//   17  2  FMI (MMV 1 only): fragment count - 1 (high nibble), fragment number
//          (low nibble), sequence byte
//   19  3  OUI (MMTYPE 0xA000-0xAFFF only): 00 B0 52, or 00 13 D7
//   22     payload (offsets 2 less without FMI)
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint16_t kMmeEtherType = 0x88E1;
constexpr size_t kMmeFrameMax = 1514;
constexpr size_t kMmeVendorPayloadMax = 1492;
constexpr size_t kMmePublicPayloadMax = 1495;
constexpr size_t kMmeVendorPayloadMin = 42;
constexpr size_t kMmePublicPayloadMin = 45;
constexpr int kMmeFragmentsMax = 16;  // the count is one nibble

enum MmeOuiSelect { kMmeOuiDefault = 0, kMmeOuiSecond = 1 };
extern const uint8_t kMmeOuiB052[3];  // 00 B0 52
extern const uint8_t kMmeOui13D7[3];  // 00 13 D7

struct MmeFrameInfo {
  uint8_t destination[6];
  uint8_t source[6];
  uint8_t mmv;
  uint16_t mmtype;
  bool has_fmi;
  uint8_t fragment_count;  // 1..16
  uint8_t fragment_index;
  uint8_t sequence;
  bool vendor;
  uint8_t oui[3];
  const uint8_t* payload;  // points into the parsed frame
  size_t payload_length;
};

// 1 for the vendor-specific types 0xA000-0xAFFF, else 0.
int MmeIsVendorType(uint16_t mmtype);
size_t MmeMaxPayload(uint16_t mmtype);
// Fragments a request of this many payload bytes needs (at least 1); 0 when
// more than 16 would be needed.
int MmeFragmentCount(uint16_t mmtype, size_t payload_length);

// One frame of a request into frame (at least kMmeFrameMax bytes): the payload
// is padded with zeros to the minimum. Returns the frame length, or -1 for a
// payload above the maximum or a fragment outside the count.
int MmeBuildFrame(uint8_t* frame, size_t size, const uint8_t destination[6], const uint8_t source[6], int with_fmi,
                  uint16_t mmtype, int fragment_count, int fragment_index, uint8_t sequence, int oui_select,
                  const uint8_t* payload, size_t payload_length);
// Reads the header fields of a received frame; 0, or -1 when the frame is too
// short for its header or is no management message.
int MmeParseFrame(const uint8_t* frame, size_t length, MmeFrameInfo* info);

// "xx:xx:xx:xx:xx:xx": hexadecimal pairs separated by any one character. 0 or -1.
int MacTextToBytes(const char* text, uint8_t mac[6]);
// "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x" (lower case) into at least 18 bytes.
void MacBytesToText(const uint8_t mac[6], char* text, size_t size);

// Checksum of file fragments: the complement of the XOR of all 32-bit
// little-endian words of the data. Lengths of 5 or more count only their whole
// words; 1 to 3 bytes are an error (-1). A non-zero previous value continues a
// running checksum over earlier data.
int64_t FragmentChecksum(const void* data, size_t length, uint32_t previous);

// Little-endian fields of the payloads.
void MmePutLe16(uint8_t* at, uint16_t value);
void MmePutLe32(uint8_t* at, uint32_t value);
uint16_t MmeGetLe16(const uint8_t* at);
uint32_t MmeGetLe32(const uint8_t* at);
