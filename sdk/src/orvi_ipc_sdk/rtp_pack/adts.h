// AAC ADTS headers (ISO/IEC 13818-7): parsing the 7-byte header in front of
// each AAC frame, logging it, and building one.
#pragma once

#include <cstdint>

#define ORVI_ADTS_HEADER_LEN 7
#define ORVI_ADTS_COMB_BUF_LEN 60  // bytes orvi_ipc_comb_adts_header clears

struct AdtsHeader {
  uint32_t id;  // 0 MPEG-4, 1 MPEG-2
  uint32_t layer;
  uint32_t protection_absent;
  uint32_t profile;
  uint32_t sampling_frequency_index;
  uint32_t private_bit;
  uint32_t channel_configuration;
  uint32_t original;
  uint32_t home;
  uint32_t copyright_identification_bit;
  uint32_t frame_length;  // header included
  uint32_t buffer_fullness;
  uint32_t raw_data_blocks;  // number of raw data blocks in the frame - 1
};

// Reads the header at data (len bytes there). 0; -1 "not aac data" when no
// syncword starts there or fewer than 7 bytes are left; -2 for null arguments.
int orvi_ipc_parse_adts_header(const uint8_t* data, uint32_t len, AdtsHeader* header);
// Logs the record at trace level.
void orvi_ipc_show_adts_info(const AdtsHeader* header);
// Clears ORVI_ADTS_COMB_BUF_LEN bytes of out and writes an MPEG-2 ADTS header
// without CRC (buffer fullness 0x7FF, one raw data block). 0; -2 for a null
// buffer or a frame length of 6 or less.
int orvi_ipc_comb_adts_header(uint32_t profile, uint32_t sampling_frequency_index, uint32_t channels,
                              uint32_t frame_length, uint8_t* out);
