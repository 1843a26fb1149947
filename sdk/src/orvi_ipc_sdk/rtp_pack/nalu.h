// Annex-B NAL units: finding the start codes of an encoded frame and
// describing one NAL unit for the RTP packers.
#pragma once

#include <cstdint>

// Largest frame when the ring buffer has no channel 0.
#define ORVI_IPC_DEFAULT_MAX_FRAME_SIZE 307200

struct NaluInfo {
  uint32_t start_code_len;  // 3 or 4
  uint32_t nalu_len;        // bytes behind the start code, header included
  uint32_t forbidden_bit;   // top bit of the first header byte, in place
  uint32_t nri;             // first header byte & 0x60
  uint32_t type;            // first header byte & 0x1F
  const uint8_t* header;    // the NAL unit's first header byte
};

// Offset of the first start code (00 00 01 or 00 00 00 01) among the first
// length - 4 bytes; *nal_len gets the distance from it to the next start code
// or to the end of the buffer. -1 when there is none, for null arguments and
// for lengths below 5.
int orvi_ipc_get_nal_offset(const uint8_t* buffer, uint32_t length, uint32_t* nal_len);
// Describes the NAL unit behind the start code at data (length bytes from the
// start code on, at least one header byte, at most the largest frame). 0 or -1.
int orvi_ipc_get_annexb_nalu(NaluInfo* nalu, const uint8_t* data, uint32_t length);

// A NAL description with a frame buffer of the largest frame size, both
// zeroed; null when out of memory. Freed with orvi_ipc_nalu_ctx_destroy.
struct NaluCtx {
  NaluInfo nalu;
  uint8_t* frame;
  uint32_t frame_size;
};
NaluCtx* orvi_ipc_nalu_ctx_create(void);
void orvi_ipc_nalu_ctx_destroy(NaluCtx* ctx);

// The ring buffer's largest frame, or ORVI_IPC_DEFAULT_MAX_FRAME_SIZE.
uint32_t orvi_ipc_max_frame_size(void);
