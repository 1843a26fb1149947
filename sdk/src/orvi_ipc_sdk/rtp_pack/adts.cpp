// ADTS header parsing and building.
#include "orvi_ipc_sdk/rtp_pack/adts.h"

#include <cstring>

#include "orvi_base/log/uni_log.h"

// Decodes each field by shifting and masking bytes 1 to 6 in the ISO/IEC 13818-7 bit order; any
// CRC that follows when protection_absent is 0 is not read.
int orvi_ipc_parse_adts_header(const uint8_t* data, uint32_t len, AdtsHeader* header) {
  if (data == nullptr || header == nullptr) {
    PR_ERR("input param error[%p][%p]", data, header);
    return -2;
  }
  // The record is cleared before the sync check, so a -1 result leaves every field 0.
  memset(header, 0, sizeof(*header));
  // 0xFF and the high nibble of byte 1 form the 12-bit syncword; the length test runs first, so no
  // byte at or past len is read.
  if (len < ORVI_ADTS_HEADER_LEN || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
    PR_DEBUG("not aac data");
    return -1;
  }
  header->id = (data[1] >> 3) & 0x01;
  header->layer = (data[1] >> 1) & 0x03;
  header->protection_absent = data[1] & 0x01;
  header->profile = (data[2] >> 6) & 0x03;
  header->sampling_frequency_index = (data[2] >> 2) & 0x0F;
  header->private_bit = (data[2] >> 1) & 0x01;
  header->channel_configuration = ((data[2] & 0x01) << 2) | ((data[3] >> 6) & 0x03);
  header->original = (data[3] >> 5) & 0x01;
  header->home = (data[3] >> 4) & 0x01;
  header->copyright_identification_bit = (data[3] >> 3) & 0x01;
  // The 13-bit length spans three bytes: the 2 low bits of byte 3, all of byte 4 and the 3 high
  // bits of byte 5; with byte 3's low bits 0, bytes 0x34 and 0x7F give (0x34 << 3) | 3 = 419.
  header->frame_length = ((data[3] & 0x03) << 11) | (data[4] << 3) | ((data[5] >> 5) & 0x07);
  header->buffer_fullness = ((data[5] & 0x1F) << 6) | ((data[6] >> 2) & 0x3F);
  header->raw_data_blocks = data[6] & 0x03;
  return 0;
}

void orvi_ipc_show_adts_info(const AdtsHeader* header) {
  if (header == nullptr) return;
  PR_TRACE("ADTS INFO:");
  PR_TRACE("id: %u", header->id);
  PR_TRACE("layer: %u", header->layer);
  PR_TRACE("protection_absent: %u", header->protection_absent);
  PR_TRACE("profile: %u", header->profile);
  PR_TRACE("sampling_frequency_index: %u", header->sampling_frequency_index);
  PR_TRACE("private_bit: %u", header->private_bit);
  PR_TRACE("channel_configuration: %u", header->channel_configuration);
  PR_TRACE("original: %u", header->original);
  PR_TRACE("home: %u", header->home);
  PR_TRACE("copyright_identification_bit: %u", header->copyright_identification_bit);
  PR_TRACE("frame_length: %u", header->frame_length);
  PR_TRACE("buffer_fullness: %u", header->buffer_fullness);
  PR_TRACE("raw_data_blocks: %u", header->raw_data_blocks);
}

int orvi_ipc_comb_adts_header(uint32_t profile, uint32_t sampling_frequency_index, uint32_t channels,
                              uint32_t frame_length, uint8_t* out) {
  if (out == nullptr || frame_length <= 6) {
    PR_ERR("input param error[%d][%p]", static_cast<int>(frame_length), out);
    return -2;
  }
  // out must hold ORVI_ADTS_COMB_BUF_LEN bytes, not just the 7 header bytes written.
  memset(out, 0, ORVI_ADTS_COMB_BUF_LEN);
  out[0] = 0xFF;
  // 0xF9 finishes the syncword and sets ID 1 (MPEG-2), layer 0 and protection_absent 1.
  out[1] = 0xF9;
  // Fields are ORed in without masking, so the caller keeps profile within 2 bits, the index
  // within 4 and channels within 3; the top channel bit lands here, the two low ones at the top of
  // byte 3.
  out[2] = static_cast<uint8_t>((profile << 6) | (sampling_frequency_index << 2) | (channels >> 2));
  out[3] = static_cast<uint8_t>((channels << 6) | (frame_length >> 11));
  out[4] = static_cast<uint8_t>(frame_length >> 3);
  // For frame_length 419, byte 3 gets 0 in its low bits, byte 4 0x34 and byte 5 0x7F; the 0x1F
  // here and the 0xFC below make buffer fullness 0x7FF with raw_data_blocks 0.
  out[5] = static_cast<uint8_t>((frame_length << 5) | 0x1F);
  out[6] = 0xFC;
  return 0;
}
