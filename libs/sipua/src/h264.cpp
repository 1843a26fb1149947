// RFC 6184 packetization: single NAL unit packets and FU-A fragments.
#include "internal.h"

namespace {
constexpr uint8_t kFuA = 28;

struct Context {
  uint64_t rtp_ts;
  size_t pktsize;
  videnc_packet_h* pkth;
  void* arg;
  int err;
};

void SendUnit(const uint8_t* nal, size_t size, bool last, void* arg) {
  Context* ctx = static_cast<Context*>(arg);
  if (ctx->err != 0) return;
  if (size <= ctx->pktsize) {
    ctx->err = ctx->pkth(last, ctx->rtp_ts, nullptr, 0, nal, size, ctx->arg);
    return;
  }
  uint8_t header[2] = {static_cast<uint8_t>((nal[0] & 0xE0) | kFuA), static_cast<uint8_t>(0x80 | (nal[0] & 0x1F))};
  const uint8_t* p = nal + 1;
  size_t left = size - 1;
  size_t chunk = ctx->pktsize - sizeof(header);
  while (left > chunk && ctx->err == 0) {
    ctx->err = ctx->pkth(false, ctx->rtp_ts, header, sizeof(header), p, chunk, ctx->arg);
    header[1] &= 0x7F;
    p += chunk;
    left -= chunk;
  }
  if (ctx->err != 0) return;
  header[1] = static_cast<uint8_t>((header[1] & 0x1F) | 0x40);
  ctx->err = ctx->pkth(last, ctx->rtp_ts, header, sizeof(header), p, left, ctx->arg);
}
}  // namespace

int h264_packetize(uint64_t rtp_ts, const uint8_t* buf, size_t size, size_t pktsize, videnc_packet_h* pkth, void* arg) {
  if (buf == nullptr || pkth == nullptr || pktsize < 3) return EINVAL;
  Context ctx = {rtp_ts, pktsize, pkth, arg, 0};
  annexb_split(buf, size, SendUnit, &ctx);
  return ctx.err;
}
