// Annex-B start codes and NAL unit descriptions.
#include "orvi_ipc_sdk/rtp_pack/nalu.h"

#include <cstring>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"

namespace {

// Length of the start code at p (3 or 4), 0 when none begins there; at most
// `left` bytes are read.
uint32_t StartCodeAt(const uint8_t* p, uint32_t left) {
  // Testing the 3-byte code first is safe: 00 00 00 01 fails it because p[2] is 0, then matches
  // the 4-byte test.
  if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

}  // namespace

uint32_t orvi_ipc_max_frame_size(void) {
  // A non-positive size from the ring buffer falls back to the default, so callers always get a
  // usable bound.
  int size = orvi_ipc_ring_buffer_get_max_frame_size();
  return size > 0 ? static_cast<uint32_t>(size) : ORVI_IPC_DEFAULT_MAX_FRAME_SIZE;
}

int orvi_ipc_get_nal_offset(const uint8_t* buffer, uint32_t length, uint32_t* nal_len) {
  if (buffer == nullptr || nal_len == nullptr || length < 5) {
    PR_ERR("input param error [%p] [%p] [%d]", buffer, nal_len, static_cast<int>(length));
    return -1;
  }
  uint32_t start = 0;
  uint32_t code = 0;
  // Requiring length >= 5 keeps length - 4 from wrapping; offsets 0 to length - 5 are scanned.
  for (; start < length - 4; ++start) {
    code = StartCodeAt(buffer + start, length - start);
    if (code != 0) break;
  }
  if (code == 0) return -1;
  // Example: for 00 00 00 01 65 AA BB 00 00 01 41, start is 0 and code 4; next stops at 7, so
  // *nal_len is 7, start code included.
  uint32_t next = start + code;
  while (next < length && StartCodeAt(buffer + next, length - next) == 0) ++next;
  *nal_len = next - start;
  return static_cast<int>(start);
}

int orvi_ipc_get_annexb_nalu(NaluInfo* nalu, const uint8_t* data, uint32_t length) {
  // Lengths above the largest frame are refused, matching the frame buffer that
  // orvi_ipc_nalu_ctx_create allocates.
  if (nalu == nullptr || data == nullptr || length < 4 || length > orvi_ipc_max_frame_size()) {
    PR_ERR("error param [%p] [%p] [%d]", nalu, data, static_cast<int>(length));
    return -1;
  }
  const uint32_t code = StartCodeAt(data, length);
  // code >= length means no header byte follows the start code.
  if (code == 0 || code >= length) {
    PR_ERR("nalu head not 00 00 00 01 or 00 00 01");
    return -1;
  }
  nalu->start_code_len = code;
  nalu->nalu_len = length - code;
  nalu->header = data + code;
  nalu->forbidden_bit = nalu->header[0] & 0x80;
  // NRI is kept in place, not shifted, so the packers OR it straight into the H.264 header and FU
  // indicator.
  nalu->nri = nalu->header[0] & 0x60;
  nalu->type = nalu->header[0] & 0x1F;
  return 0;
}

NaluCtx* orvi_ipc_nalu_ctx_create(void) {
  NaluCtx* ctx = static_cast<NaluCtx*>(Malloc(sizeof(NaluCtx)));
  if (ctx == nullptr) return nullptr;
  memset(ctx, 0, sizeof(*ctx));
  // The buffer is sized once here; a later change of the largest frame size does not resize an
  // existing context.
  ctx->frame_size = orvi_ipc_max_frame_size();
  ctx->frame = static_cast<uint8_t*>(Malloc(ctx->frame_size));
  // The context is freed too, so a null result leaves nothing allocated.
  if (ctx->frame == nullptr) {
    Free(ctx);
    return nullptr;
  }
  memset(ctx->frame, 0, ctx->frame_size);
  return ctx;
}

void orvi_ipc_nalu_ctx_destroy(NaluCtx* ctx) {
  if (ctx == nullptr) return;
  Free(ctx->frame);
  Free(ctx);
}
