// NAL scanners of the stream pump: find the parameter sets and the IDR slice
// in an IDR packet of the encoder.
#pragma once

#include <stdint.h>

// Each pointer points at its unit's 4-byte start code 00 00 00 01; each length
// runs to the next unit's start code, the IDR's to the end of the packet.
struct NalInfo {
  const uint8_t* vps;  // H.265 only
  uint32_t vps_length;
  const uint8_t* sps;
  uint32_t sps_length;
  const uint8_t* pps;
  uint32_t pps_length;
  const uint8_t* idr;
  uint32_t idr_length;
};

// H.264: SPS 7, PPS 8, IDR 5. 0 when all were found, -1 otherwise.
int ParseH264Nal(const uint8_t* data, uint32_t length, NalInfo* info);
// H.265: VPS 32, SPS 33, PPS 34, IDR 19. 0 when all were found, -1 otherwise.
int ParseH265Nal(const uint8_t* data, uint32_t length, NalInfo* info);
