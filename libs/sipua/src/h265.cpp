// RFC 7798 packetization: single NAL unit packets and fragmentation units.
#include "internal.h"

namespace {
constexpr uint8_t kFu = 49;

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
  if (size <= ctx->pktsize || size < 3) {
    ctx->err = ctx->pkth(last, ctx->rtp_ts, nullptr, 0, nal, size, ctx->arg);
    return;
  }
  uint8_t type = (nal[0] >> 1) & 0x3F;
  // Payload header with the unit's F bit, layer and TID, then the FU header.
  uint8_t header[3] = {static_cast<uint8_t>((nal[0] & 0x81) | (kFu << 1)), nal[1], static_cast<uint8_t>(0x80 | type)};
  const uint8_t* p = nal + 2;
  size_t left = size - 2;
  size_t chunk = ctx->pktsize - sizeof(header);
  while (left > chunk && ctx->err == 0) {
    ctx->err = ctx->pkth(false, ctx->rtp_ts, header, sizeof(header), p, chunk, ctx->arg);
    header[2] = type;
    p += chunk;
    left -= chunk;
  }
  if (ctx->err != 0) return;
  header[2] = static_cast<uint8_t>(0x40 | type);
  ctx->err = ctx->pkth(last, ctx->rtp_ts, header, sizeof(header), p, left, ctx->arg);
}
}  // namespace

int h265_packetize(uint64_t rtp_ts, const uint8_t* buf, size_t size, size_t pktsize, videnc_packet_h* pkth, void* arg) {
  if (buf == nullptr || pkth == nullptr || pktsize < 4) return EINVAL;
  Context ctx = {rtp_ts, pktsize, pkth, arg, 0};
  annexb_split(buf, size, SendUnit, &ctx);
  return ctx.err;
}
