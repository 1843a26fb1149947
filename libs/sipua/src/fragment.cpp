// What the H.264 and H.265 packetizers share: each NAL unit of an Annex B
// buffer goes as one payload when it fits, else in fragmentation units whose
// last header byte carries the start and end bits.
#include "internal.h"

namespace {
constexpr uint8_t kStart = 0x80;
constexpr uint8_t kEnd = 0x40;
constexpr size_t kMaxHeader = 3;

struct Context {
  uint64_t rtp_ts;
  size_t pktsize;
  size_t header_len;
  fu_header_h* fuh;
  videnc_packet_h* pkth;
  void* arg;
  int err;
};

void SendUnit(const uint8_t* nal, size_t size, bool last, void* arg) {
  Context* ctx = static_cast<Context*>(arg);
  if (ctx->err != 0) return;
  if (size <= ctx->pktsize || size < ctx->header_len) {
    ctx->err = ctx->pkth(last, ctx->rtp_ts, nullptr, 0, nal, size, ctx->arg);
    return;
  }
  uint8_t header[kMaxHeader];
  size_t len = ctx->header_len;
  ctx->fuh(nal, header);
  uint8_t type = header[len - 1];
  header[len - 1] = static_cast<uint8_t>(kStart | type);
  // The unit's own header travels in the fragmentation headers.
  const uint8_t* p = nal + len - 1;
  size_t left = size - (len - 1);
  size_t chunk = ctx->pktsize - len;
  while (left > chunk && ctx->err == 0) {
    ctx->err = ctx->pkth(false, ctx->rtp_ts, header, len, p, chunk, ctx->arg);
    header[len - 1] = type;
    p += chunk;
    left -= chunk;
  }
  if (ctx->err != 0) return;
  header[len - 1] = static_cast<uint8_t>(kEnd | type);
  ctx->err = ctx->pkth(last, ctx->rtp_ts, header, len, p, left, ctx->arg);
}
}  // namespace

int nal_packetize(uint64_t rtp_ts, const uint8_t* buf, size_t size, size_t pktsize, size_t header_len,
                  fu_header_h* fuh, videnc_packet_h* pkth, void* arg) {
  if (buf == nullptr || pkth == nullptr || header_len == 0 || header_len > kMaxHeader || pktsize <= header_len) {
    return EINVAL;
  }
  Context ctx = {rtp_ts, pktsize, header_len, fuh, pkth, arg, 0};
  annexb_split(buf, size, SendUnit, &ctx);
  return ctx.err;
}
