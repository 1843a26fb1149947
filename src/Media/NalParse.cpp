// NAL scanners of the stream pump.
#include "NalParse.h"

#include <cstring>

namespace {
// Slots of the wanted units; kUnits sizes the arrays in Scan.
enum Unit { kVps, kSps, kPps, kIdr, kUnits };

// Maps a NAL header byte to its slot, -1 for any other type.
int UnitOf(bool h265, const uint8_t header) {
  if (h265) {
    switch ((header >> 1) & 0x3F) {
      case 32:
        return kVps;
      case 33:
        return kSps;
      case 34:
        return kPps;
      case 19:
        return kIdr;
      default:
        return -1;
    }
  }
  switch (header & 0x1F) {
    case 7:
      return kSps;
    case 8:
      return kPps;
    case 5:
      return kIdr;
    default:
      return -1;
  }
}

// Walks the packet for 4-byte start codes up to the IDR; records the first
// unit of each wanted type and measures it to the following start code.
int Scan(const uint8_t* data, uint32_t length, bool h265, NalInfo* info) {
  // Cleared first, so units that are not found stay null with length 0.
  memset(info, 0, sizeof(*info));
  if (data == nullptr) return -1;
  long position[kUnits] = {-1, -1, -1, -1};
  uint32_t size[kUnits] = {0, 0, 0, 0};
  int open_unit = -1;
  // i + 4 < length keeps the header byte after the start code inside the packet; only four-byte
  // start codes are recognised.
  for (uint32_t i = 0; i + 4 < length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 0 || data[i + 3] != 1) continue;
    // Any start code ends the open unit: SPS at 0, PPS at 20 and IDR at 30 in a 1000-byte packet
    // give lengths 20, 10 and 970.
    if (open_unit >= 0) {
      size[open_unit] = i - static_cast<uint32_t>(position[open_unit]);
      open_unit = -1;
    }
    int unit = UnitOf(h265, data[i + 4]);
    // Repeats of a type already found are skipped, as are unwanted types, which still end the unit
    // before them.
    if (unit < 0 || position[unit] >= 0) continue;
    position[unit] = i;
    open_unit = unit;
    if (unit == kIdr) break;
  }
  if (open_unit >= 0) size[open_unit] = length - static_cast<uint32_t>(position[open_unit]);
  const uint8_t** pointers[kUnits] = {&info->vps, &info->sps, &info->pps, &info->idr};
  uint32_t* lengths[kUnits] = {&info->vps_length, &info->sps_length, &info->pps_length, &info->idr_length};
  int result = 0;
  // H.264 has no VPS, so its slot is neither required nor filled; any missing required unit makes
  // the result -1, while the units found are still filled in.
  for (int unit = h265 ? kVps : kSps; unit < kUnits; ++unit) {
    if (position[unit] < 0) {
      result = -1;
      continue;
    }
    *pointers[unit] = data + position[unit];
    *lengths[unit] = size[unit];
  }
  return result;
}
}  // namespace

int ParseH264Nal(const uint8_t* data, uint32_t length, NalInfo* info) { return Scan(data, length, false, info); }

int ParseH265Nal(const uint8_t* data, uint32_t length, NalInfo* info) { return Scan(data, length, true, info); }
