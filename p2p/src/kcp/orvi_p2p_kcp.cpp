// KCP engine of the data channels. Sequence numbers are compared by signed
// difference; received lengths are checked against the bytes there without
// 32-bit overflow. A PUSH that is dropped (outside the receive window, no
// receive buffer, too long for one, refused by the decode hook) is never
// acknowledged, so the sender keeps it and sends it again.
#include "kcp/orvi_p2p_kcp.h"

#include <cstdlib>
#include <cstring>

#include "util/orvi_p2p_log.h"

namespace {

const uint32_t kRtoMax = 60000;
const uint32_t kAckDelay = 100;
const int kMaxTransmissions = 31;
const uint32_t kProbeFirst = 500;
const uint32_t kProbeLimit = 2000;
const uint32_t kAskSend = 1;
const uint32_t kAskTell = 2;
const uint32_t kSegmentInPool = 1;
const uint32_t kWinsRepeats = 3;

inline int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

void encode32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t decode32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint8_t* encode_header(uint8_t* p, const IKCPSEG* seg) {
  encode32(p, seg->conv);
  p[4] = static_cast<uint8_t>(seg->cmd);
  p[5] = static_cast<uint8_t>(seg->frg);
  p[6] = static_cast<uint8_t>(seg->wnd);
  p[7] = static_cast<uint8_t>(seg->wnd >> 8);
  encode32(p + 8, seg->ts);
  encode32(p + 12, seg->sn);
  encode32(p + 16, seg->una);
  encode32(p + 20, seg->len);
  return p + IKCP_OVERHEAD;
}

void queue_init(IKCPQUEUE* q) {
  q->head.prev = q->head.next = &q->head;
  q->count = 0;
}

bool queue_empty(const IKCPQUEUE* q) { return q->head.next == &q->head; }

void queue_insert_after(IKCPQUEUE* q, IKCPSEG* pos, IKCPSEG* seg) {
  seg->prev = pos;
  seg->next = pos->next;
  pos->next->prev = seg;
  pos->next = seg;
  q->count++;
}

void queue_append(IKCPQUEUE* q, IKCPSEG* seg) { queue_insert_after(q, q->head.prev, seg); }

void queue_remove(IKCPQUEUE* q, IKCPSEG* seg) {
  seg->prev->next = seg->next;
  seg->next->prev = seg->prev;
  seg->prev = seg->next = nullptr;
  q->count--;
}

void segment_free(IKCPSEG* seg) {
  if (seg->flags & kSegmentInPool) orvi_p2p_mbuf_free(seg->buf);
  else free(seg);
}

void queue_free_all(IKCPQUEUE* q) {
  while (!queue_empty(q)) {
    IKCPSEG* seg = q->head.next;
    queue_remove(q, seg);
    segment_free(seg);
  }
}

// The receive window told to the peer: what the pool can really take. Every
// kept segment (in order or not) holds a pool buffer, so the window is the
// free buffers plus those already holding segments inside it, never more
// than rcv_wnd minus the unread segments. Its right edge then only moves
// forward while this control block alone uses the pool, and a segment
// inside it (rcv_nxt above all) always finds a buffer: were the window
// counted from the unread segments alone, out-of-order segments could fill
// the pool and the one missing segment would be dropped until a reader
// freed a buffer and the sender's next time-out.
uint32_t wnd_unused(ikcpcb* kcp) {
  pthread_mutex_lock(&kcp->rcv_mutex);
  uint32_t queued = kcp->rcv_queue.count;
  uint32_t wnd = queued < kcp->rcv_wnd ? kcp->rcv_wnd - queued : 0;
  int64_t room = orvi_p2p_mbuf_pool_room(kcp->rcv_pool);
  uint64_t free_bufs = room > 0 ? static_cast<uint64_t>((room + ORVI_P2P_MBUF_CHARGE - 1) / ORVI_P2P_MBUF_CHARGE) : 0;
  uint64_t can_take = free_bufs + kcp->rcv_buf.count;
  if (can_take < wnd) wnd = static_cast<uint32_t>(can_take);
  if (wnd > 0xFFFF) wnd = 0xFFFF;  // the header's field
  kcp->wnd_told = wnd;
  pthread_mutex_unlock(&kcp->rcv_mutex);
  return wnd;
}

void output(ikcpcb* kcp, const uint8_t* data, int size) {
  if (size <= 0 || kcp->output == nullptr) return;
  kcp->out_transmissions++;
  kcp->output(data, size, kcp, kcp->user);
}

void update_rtt(ikcpcb* kcp, int32_t rtt) {
  kcp->rtt_updates++;
  if (kcp->rx_srtt == 0) {
    kcp->rx_srtt = rtt;
    kcp->rx_rttval = 2 * rtt;
  } else {
    if (rtt >= kcp->rx_srtt) {
      kcp->rx_rttval += (rtt - kcp->rx_srtt) - kcp->rx_rttval / 4;
    } else {
      int32_t m = (kcp->rx_srtt - rtt) - kcp->rx_rttval / 4;
      kcp->rx_rttval += m > 0 ? m / 8 : m;
    }
    kcp->rx_srtt += (rtt - kcp->rx_srtt) / 8;
    if (kcp->rx_srtt < 1) kcp->rx_srtt = 1;
  }
  int32_t rto = kcp->rx_srtt + (static_cast<int32_t>(kcp->interval) > kcp->rx_rttval ? static_cast<int32_t>(kcp->interval)
                                                                                     : kcp->rx_rttval);
  if (rto < kcp->rx_minrto) rto = kcp->rx_minrto;
  if (rto > static_cast<int32_t>(kRtoMax)) rto = kRtoMax;
  kcp->rx_rto = rto;
}

void shrink_buf(ikcpcb* kcp) {
  kcp->snd_una = queue_empty(&kcp->snd_buf) ? kcp->snd_nxt : kcp->snd_buf.head.next->sn;
}

// Grows the congestion window for one segment that left the send buffer.
void grow_cwnd(ikcpcb* kcp) {
  uint32_t mss = kcp->mss;
  if (kcp->cwnd >= kcp->rmt_wnd) return;
  if (kcp->cwnd < kcp->ssthresh) {
    kcp->cwnd++;
    kcp->incr += mss;
  } else {
    if (kcp->incr < mss) kcp->incr = mss;
    kcp->incr += mss * mss / kcp->incr + mss / 4;
    if ((kcp->cwnd + 1) * mss <= kcp->incr) kcp->cwnd++;
  }
  if (kcp->cwnd > kcp->rmt_wnd) {
    kcp->cwnd = kcp->rmt_wnd;
    kcp->incr = kcp->rmt_wnd * mss;
  }
}

void remove_acked(ikcpcb* kcp, IKCPSEG* seg) {
  kcp->inflight_bytes -= seg->len;
  queue_remove(&kcp->snd_buf, seg);
  segment_free(seg);
  grow_cwnd(kcp);
}

// Removes everything below una; an RTT candidate when none was resent.
void parse_una(ikcpcb* kcp, uint32_t una, int32_t* rtt_una) {
  bool any = false, resent = false;
  uint32_t first_ts = 0;
  while (!queue_empty(&kcp->snd_buf)) {
    IKCPSEG* seg = kcp->snd_buf.head.next;
    if (seq_diff(una, seg->sn) <= 0) break;
    if (!any) first_ts = seg->ts;
    any = true;
    if (seg->xmit > 1) resent = true;
    remove_acked(kcp, seg);
  }
  if (any && !resent && seq_diff(kcp->current, first_ts) >= 0) *rtt_una = seq_diff(kcp->current, first_ts);
}

void send_segment(ikcpcb* kcp, IKCPSEG* seg) {
  seg->ts = kcp->current;
  seg->wnd = wnd_unused(kcp);
  seg->una = kcp->rcv_nxt;
  uint8_t* header = seg->data - IKCP_OVERHEAD;
  encode_header(header, seg);
  kcp->out_note = &seg->note;
  output(kcp, header, static_cast<int>(IKCP_OVERHEAD + seg->len));
  kcp->out_note = nullptr;
  kcp->cum_ack = 0;  // data segments carry una
}

void parse_ack(ikcpcb* kcp, uint32_t sn, int32_t* rtt_once) {
  if (seq_diff(sn, kcp->snd_una) < 0 || seq_diff(sn, kcp->snd_nxt) >= 0) return;
  for (IKCPSEG* seg = kcp->snd_buf.head.next; seg != &kcp->snd_buf.head;) {
    IKCPSEG* next = seg->next;
    if (seq_diff(seg->sn, sn) < 0) {
      // Sent once and still not acknowledged while a later one was: lost.
      if (seg->xmit % 4 == 1) {
        seg->xmit++;
        kcp->xmit++;
        send_segment(kcp, seg);
        seg->resendts = kcp->current + static_cast<uint32_t>(kcp->rx_srtt);
      }
    } else if (seg->sn == sn) {
      if (seg->xmit == 1 && seq_diff(kcp->current, seg->ts) >= 0) *rtt_once = seq_diff(kcp->current, seg->ts);
      remove_acked(kcp, seg);
      break;
    } else {
      break;
    }
    seg = next;
  }
}

void parse_fastack(ikcpcb* kcp, uint32_t maxack) {
  for (IKCPSEG* seg = kcp->snd_buf.head.next; seg != &kcp->snd_buf.head; seg = seg->next) {
    if (seq_diff(maxack, seg->sn) <= 0) break;
    seg->fastack++;
  }
}

void ack_push(ikcpcb* kcp, uint32_t sn, uint32_t ts) {
  if (seq_diff(sn, kcp->rcv_nxt) < 0 && !kcp->cum_ack) {
    // Covered by una: one cumulative acknowledgement is owed instead.
    kcp->cum_ack = 1;
    kcp->cum_ack_ts = ts;
    kcp->cum_ack_time = kcp->current;
    return;
  }
  if (kcp->ackcount + 1 > kcp->ackblock) {
    uint32_t block = kcp->ackblock < 8 ? 8 : kcp->ackblock * 2;
    auto* grown = static_cast<uint32_t*>(realloc(kcp->acklist, block * 2 * sizeof(uint32_t)));
    if (grown == nullptr) return;
    kcp->acklist = grown;
    kcp->ackblock = block;
  }
  if (kcp->ackcount == 0) kcp->first_ack_time = kcp->current;
  kcp->acklist[kcp->ackcount * 2] = sn;
  kcp->acklist[kcp->ackcount * 2 + 1] = ts;
  kcp->ackcount++;
}

// Moves in-order segments to the receive queue; true when any moved.
bool move_in_order(ikcpcb* kcp) {
  bool moved = false;
  pthread_mutex_lock(&kcp->rcv_mutex);
  while (!queue_empty(&kcp->rcv_buf)) {
    IKCPSEG* seg = kcp->rcv_buf.head.next;
    if (seg->sn != kcp->rcv_nxt) break;
    queue_remove(&kcp->rcv_buf, seg);
    queue_append(&kcp->rcv_queue, seg);
    kcp->rcv_bytes += seg->len;
    kcp->rcv_nxt++;
    moved = true;
  }
  pthread_mutex_unlock(&kcp->rcv_mutex);
  return moved;
}

// A PUSH inside the window: kept (and acknowledged) or dropped unacknowledged.
int take_push(ikcpcb* kcp, const IKCPSEG* hdr, const uint8_t* payload) {
  IKCPSEG* pos = kcp->rcv_buf.head.prev;
  for (; pos != &kcp->rcv_buf.head; pos = pos->prev) {
    if (pos->sn == hdr->sn) {
      ack_push(kcp, hdr->sn, hdr->ts);  // already kept
      return 0;
    }
    if (seq_diff(hdr->sn, pos->sn) > 0) break;
  }
  uint32_t record = static_cast<uint32_t>((sizeof(IKCPSEG) + 7) / 8 * 8);
  if (hdr->len > orvi_p2p_mbuf_capacity() || record + hdr->len > orvi_p2p_mbuf_capacity()) return -1;
  orvi_p2p_mbuf* buf = orvi_p2p_mbuf_alloc(kcp->rcv_pool, record + hdr->len, record);
  if (buf == nullptr) return -1;
  auto* seg = reinterpret_cast<IKCPSEG*>(buf->area);
  *seg = *hdr;
  seg->prev = seg->next = nullptr;
  seg->flags = kSegmentInPool;
  seg->buf = buf;
  seg->data = buf->data;
  seg->read_off = 0;
  if (kcp->decode != nullptr) {
    int n = kcp->decode(kcp->user, static_cast<int>(hdr->len), payload, seg->data);
    // Undecodable bytes are never delivered as data.
    if (n <= 0 || static_cast<uint32_t>(n) > hdr->len) {
      orvi_p2p_mbuf_free(buf);
      return -1;
    }
    seg->len = static_cast<uint32_t>(n);
  } else if (hdr->len > 0) {
    memcpy(seg->data, payload, hdr->len);
  }
  queue_insert_after(&kcp->rcv_buf, pos, seg);
  bool moved = move_in_order(kcp);
  // Acknowledged after the move: an in-order segment is then below rcv_nxt
  // and owed only a cumulative acknowledgement; an out-of-order one is
  // acknowledged on its own.
  ack_push(kcp, hdr->sn, hdr->ts);
  return moved ? 1 : 0;
}

}  // namespace

ikcpcb* ikcp_create(uint32_t conv, void* user, orvi_p2p_mbuf_pool* snd_pool, orvi_p2p_mbuf_pool* rcv_pool) {
  auto* kcp = static_cast<ikcpcb*>(calloc(1, sizeof(ikcpcb)));
  if (kcp == nullptr) return nullptr;
  kcp->conv = conv;
  kcp->user = user;
  kcp->snd_pool = snd_pool;
  kcp->rcv_pool = rcv_pool;
  kcp->mtu = 1400;
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  kcp->snd_wnd = kcp->rcv_wnd = kcp->rmt_wnd = kcp->cwnd = 200;
  kcp->rx_rto = 200;
  kcp->rx_minrto = 100;
  kcp->interval = 100;
  kcp->ts_flush = 100;
  kcp->ssthresh = 2;
  kcp->dead_link = 20;
  kcp->buffer = static_cast<uint8_t*>(malloc((kcp->mtu + IKCP_OVERHEAD) * 3));
  if (kcp->buffer == nullptr) {
    free(kcp);
    return nullptr;
  }
  queue_init(&kcp->snd_queue);
  queue_init(&kcp->rcv_queue);
  queue_init(&kcp->snd_buf);
  queue_init(&kcp->rcv_buf);
  pthread_mutex_init(&kcp->snd_mutex, nullptr);
  pthread_mutex_init(&kcp->rcv_mutex, nullptr);
  return kcp;
}

void ikcp_release(ikcpcb* kcp) {
  if (kcp == nullptr) return;
  queue_free_all(&kcp->snd_buf);
  queue_free_all(&kcp->rcv_buf);
  pthread_mutex_lock(&kcp->snd_mutex);
  queue_free_all(&kcp->snd_queue);
  pthread_mutex_unlock(&kcp->snd_mutex);
  pthread_mutex_lock(&kcp->rcv_mutex);
  queue_free_all(&kcp->rcv_queue);
  pthread_mutex_unlock(&kcp->rcv_mutex);
  free(kcp->acklist);
  free(kcp->buffer);
  pthread_mutex_destroy(&kcp->snd_mutex);
  pthread_mutex_destroy(&kcp->rcv_mutex);
  free(kcp);
}

void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn out) { kcp->output = out; }

void ikcp_set_decode(ikcpcb* kcp, ikcp_decode_fn decode) { kcp->decode = decode; }

int ikcp_send_mbuf(ikcpcb* kcp, orvi_p2p_mbuf* buf, uint32_t len) {
  if (buf == nullptr) return -1;
  size_t headroom = static_cast<size_t>(buf->data - buf->area);
  if (kcp->stream || headroom < IKCP_SEND_HEADROOM || len > buf->len || len > kcp->mss) {
    orvi_p2p_mbuf_free(buf);
    return -1;
  }
  auto* seg = reinterpret_cast<IKCPSEG*>(buf->area);
  memset(seg, 0, sizeof(*seg));
  seg->flags = kSegmentInPool;
  seg->buf = buf;
  seg->data = buf->data;
  seg->len = len;
  pthread_mutex_lock(&kcp->snd_mutex);
  queue_append(&kcp->snd_queue, seg);
  pthread_mutex_unlock(&kcp->snd_mutex);
  return 0;
}

int ikcp_recv_mbufwithdata(ikcpcb* kcp, uint8_t* out, int len) {
  if (out == nullptr || len <= 0) return 0;
  pthread_mutex_lock(&kcp->rcv_mutex);
  if (queue_empty(&kcp->rcv_queue)) {
    pthread_mutex_unlock(&kcp->rcv_mutex);
    return 0;
  }
  IKCPSEG* seg = kcp->rcv_queue.head.next;
  uint32_t left = seg->len - seg->read_off;
  uint32_t n = static_cast<uint32_t>(len) < left ? static_cast<uint32_t>(len) : left;
  memcpy(out, seg->data + seg->read_off, n);
  seg->read_off += n;
  if (seg->read_off == seg->len) {
    bool was_full = kcp->rcv_queue.count >= kcp->rcv_wnd;
    queue_remove(&kcp->rcv_queue, seg);
    kcp->rcv_bytes -= seg->len;
    pthread_mutex_unlock(&kcp->rcv_mutex);
    segment_free(seg);
    // The buffer is back in the pool; a window computed before this sees
    // it closed, one computed after sees it open. The receive mutex orders
    // the two, so a closed window told to the peer is always reopened.
    pthread_mutex_lock(&kcp->rcv_mutex);
    if (was_full || kcp->wnd_told == 0) kcp->tell_window = 1;
    pthread_mutex_unlock(&kcp->rcv_mutex);
    return static_cast<int>(n);
  }
  pthread_mutex_unlock(&kcp->rcv_mutex);
  return static_cast<int>(n);
}

int ikcp_input(ikcpcb* kcp, const uint8_t* data, long size, uint32_t current) {
  if (data == nullptr || size < IKCP_OVERHEAD) return -1;
  kcp->current = current;
  uint32_t prev_una = kcp->snd_una;
  int32_t rtt_una = -1, rtt_once = -1, rtt_ts = -1;
  bool have_maxack = false;
  uint32_t maxack = 0;
  int result = -1;
  while (size >= IKCP_OVERHEAD) {
    IKCPSEG hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.conv = decode32(data);
    if (hdr.conv != kcp->conv) return -1;
    hdr.cmd = data[4];
    hdr.frg = data[5];
    hdr.wnd = static_cast<uint32_t>(data[6] | data[7] << 8);
    hdr.ts = decode32(data + 8);
    hdr.sn = decode32(data + 12);
    hdr.una = decode32(data + 16);
    hdr.len = decode32(data + 20);
    data += IKCP_OVERHEAD;
    size -= IKCP_OVERHEAD;
    if (static_cast<unsigned long>(size) < hdr.len) return -2;
    if (hdr.cmd < IKCP_CMD_PUSH || hdr.cmd > IKCP_CMD_WINS) return -3;
    kcp->rmt_wnd = hdr.wnd;
    parse_una(kcp, hdr.una, &rtt_una);
    shrink_buf(kcp);
    if (hdr.cmd == IKCP_CMD_ACK) {
      if (hdr.una != hdr.sn + 1 && seq_diff(current, hdr.ts) >= 0) rtt_ts = seq_diff(current, hdr.ts);
      parse_ack(kcp, hdr.sn, &rtt_once);
      shrink_buf(kcp);
      if (!have_maxack || seq_diff(hdr.sn, maxack) > 0) maxack = hdr.sn;
      have_maxack = true;
    } else if (hdr.cmd == IKCP_CMD_PUSH) {
      kcp->wins_left = 0;  // the peer sends again: it knows the window
      if (seq_diff(hdr.sn, kcp->rcv_nxt) < 0) {
        // Delivered already: una tells the sender.
        ack_push(kcp, hdr.sn, hdr.ts);
        result = 0;
      } else if (seq_diff(hdr.sn, kcp->rcv_nxt + wnd_unused(kcp)) >= 0) {
        result = -1;  // beyond the window told: dropped, not acknowledged
      } else {
        result = take_push(kcp, &hdr, data);
      }
    } else if (hdr.cmd == IKCP_CMD_WASK) {
      kcp->probe |= kAskTell;
    }
    data += hdr.len;
    size -= static_cast<long>(hdr.len);
  }
  if (have_maxack) parse_fastack(kcp, maxack);
  if (prev_una > 10) {
    int32_t rtt = rtt_una >= 0 ? rtt_una : (rtt_once >= 0 ? rtt_once : rtt_ts);
    if (rtt >= 0) update_rtt(kcp, rtt);
  }
  return result;
}

void ikcp_flush(ikcpcb* kcp) {
  if (!kcp->updated) return;
  uint32_t current = kcp->current;
  uint8_t* buffer = kcp->buffer;
  uint8_t* ptr = buffer;
  int transmissions = 0;
  auto flush_buffer = [&]() {
    if (ptr > buffer) {
      output(kcp, buffer, static_cast<int>(ptr - buffer));
      transmissions++;
      ptr = buffer;
    }
  };
  auto room_for = [&](uint32_t bytes) {
    if (static_cast<uint32_t>(ptr - buffer) + bytes > kcp->mtu) flush_buffer();
  };
  IKCPSEG seg;
  memset(&seg, 0, sizeof(seg));
  seg.conv = kcp->conv;
  seg.cmd = IKCP_CMD_ACK;
  seg.wnd = wnd_unused(kcp);
  seg.una = kcp->rcv_nxt;

  // Queued acknowledgements go out once the oldest waited 100 ms.
  if (kcp->ackcount > 0 && seq_diff(current, kcp->first_ack_time) > static_cast<int32_t>(kAckDelay)) {
    bool written = false;
    for (uint32_t i = 0; i < kcp->ackcount; ++i) {
      seg.sn = kcp->acklist[i * 2];
      seg.ts = kcp->acklist[i * 2 + 1];
      if (seq_diff(seg.sn, kcp->rcv_nxt) < 0) continue;  // una covers it
      room_for(IKCP_OVERHEAD);
      ptr = encode_header(ptr, &seg);
      written = true;
    }
    kcp->ackcount = 0;
    // A written acknowledgement carries una and stands for the cumulative
    // one. When every queued one was left out, the cumulative one is still
    // owed (it was set before them, so it is due now): clearing it here left
    // in-order data unacknowledged until the sender's time-out resent it,
    // whenever no data of our own went back to carry una.
    if (written) kcp->cum_ack = 0;
  }
  if (kcp->cum_ack && seq_diff(current, kcp->cum_ack_time) > static_cast<int32_t>(kAckDelay)) {
    seg.sn = kcp->rcv_nxt - 1;
    seg.ts = kcp->cum_ack_ts;
    room_for(IKCP_OVERHEAD);
    ptr = encode_header(ptr, &seg);
    kcp->cum_ack = 0;
  }

  // Window probing while the peer's window is closed.
  if (kcp->rmt_wnd == 0) {
    if (kcp->probe_wait == 0) {
      kcp->probe_wait = kProbeFirst;
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= kAskSend;
    } else if (seq_diff(current, kcp->ts_probe) >= 0) {
      kcp->probe_wait = kcp->probe_wait < kProbeFirst ? 750 : kcp->probe_wait + kcp->probe_wait / 2;
      if (kcp->probe_wait > kProbeLimit) kcp->probe_wait = kProbeLimit;
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= kAskSend;
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }
  // Taken and cleared in one step: a reader may set it again meanwhile.
  if (kcp->tell_window.exchange(0) != 0) kcp->wins_left = kWinsRepeats;
  // A reopened window is told on a few flushes in a row (until the peer
  // sends again): one lost announcement would otherwise leave the sender
  // waiting for its next probe, 500 ms to 2 s away.
  if (kcp->wins_left > 0 && seg.wnd > 0) {
    kcp->wins_left--;
    kcp->probe |= kAskTell;
  }
  if (kcp->probe & kAskSend) {
    seg.cmd = IKCP_CMD_WASK;
    room_for(IKCP_OVERHEAD);
    ptr = encode_header(ptr, &seg);
  }
  if (kcp->probe & kAskTell) {
    seg.cmd = IKCP_CMD_WINS;
    room_for(IKCP_OVERHEAD);
    ptr = encode_header(ptr, &seg);
  }
  kcp->probe = 0;

  uint32_t cwnd = kcp->snd_wnd < kcp->rmt_wnd ? kcp->snd_wnd : kcp->rmt_wnd;
  if (!kcp->nocwnd && kcp->cwnd < cwnd) cwnd = kcp->cwnd;
  pthread_mutex_lock(&kcp->snd_mutex);
  while (seq_diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !queue_empty(&kcp->snd_queue)) {
    IKCPSEG* next = kcp->snd_queue.head.next;
    queue_remove(&kcp->snd_queue, next);
    next->conv = kcp->conv;
    next->cmd = IKCP_CMD_PUSH;
    next->sn = kcp->snd_nxt++;
    next->ts = current;
    next->resendts = current;
    next->rto = static_cast<uint32_t>(kcp->rx_rto);
    next->fastack = 0;
    next->xmit = 0;
    queue_append(&kcp->snd_buf, next);
    kcp->inflight_bytes += next->len;
  }
  pthread_mutex_unlock(&kcp->snd_mutex);

  uint32_t resent = kcp->fastresend > 0 ? kcp->fastresend : 0xFFFFFFFFu;
  uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto) >> 3 : 0;
  bool lost = false, fast = false;
  for (IKCPSEG* s = kcp->snd_buf.head.next; s != &kcp->snd_buf.head; s = s->next) {
    if (transmissions >= kMaxTransmissions) break;
    bool needsend = false;
    bool timed_out = false;
    if (s->xmit == 0) {
      needsend = true;
      s->rto = static_cast<uint32_t>(kcp->rx_rto);
      s->resendts = current + s->rto + rtomin;
    } else if (seq_diff(current, s->resendts) >= 0) {
      needsend = true;
      kcp->xmit++;
      s->resendts = current + static_cast<uint32_t>(kcp->rx_rto);
      lost = true;
      timed_out = true;
    } else if (s->fastack >= resent) {
      needsend = true;
      s->fastack = 0;
      s->resendts = current + s->rto;
      fast = true;
    }
    if (!needsend) continue;
    s->xmit++;
    // The packed control segments go first, then the segment on its own.
    flush_buffer();
    if (transmissions >= kMaxTransmissions) break;
    // The output learns why the segment goes again, and how often it went
    // (the session lets only a timed-out one take the TCP relay twice, and
    // ever more rarely).
    kcp->out_timed_out = timed_out ? s->xmit : 0;
    send_segment(kcp, s);
    kcp->out_timed_out = 0;
    transmissions++;
  }
  flush_buffer();

  if (fast && seq_diff(kcp->snd_una, kcp->recovery_point) >= 0) {
    kcp->recovery_point = kcp->snd_nxt;
    uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
    kcp->ssthresh = inflight * 7 / 10;
    if (kcp->ssthresh < 2) kcp->ssthresh = 2;
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  if (lost) {
    kcp->ssthresh = kcp->cwnd / 2;
    if (kcp->ssthresh < 2) kcp->ssthresh = 2;
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
  if (kcp->cwnd < 1) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

void ikcp_update(ikcpcb* kcp, uint32_t current) {
  kcp->current = current;
  if (!kcp->updated) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  int32_t slap = seq_diff(current, kcp->ts_flush);
  if (slap >= 10000 || slap < -10000) {
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    kcp->ts_flush += kcp->interval;
    if (seq_diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    ikcp_flush(kcp);
  }
}

int ikcp_setmtu(ikcpcb* kcp, int mtu) {
  if (mtu < 50 || mtu < static_cast<int>(IKCP_OVERHEAD)) return -1;
  auto* buffer = static_cast<uint8_t*>(malloc((static_cast<size_t>(mtu) + IKCP_OVERHEAD) * 3));
  if (buffer == nullptr) return -2;
  kcp->mtu = static_cast<uint32_t>(mtu);
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  free(kcp->buffer);
  kcp->buffer = buffer;
  return 0;
}

int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd) {
  if (sndwnd > 0) kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) kcp->rcv_wnd = static_cast<uint32_t>(rcvwnd);
  return 0;
}

int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    kcp->nodelay = static_cast<uint32_t>(nodelay);
    kcp->rx_minrto = nodelay ? 30 : 100;
  }
  if (interval >= 0) {
    if (interval > 5000) interval = 5000;
    if (interval < 10) interval = 10;
    kcp->interval = static_cast<uint32_t>(interval);
  }
  if (resend >= 0) kcp->fastresend = static_cast<uint32_t>(resend);
  if (nc >= 0) kcp->nocwnd = static_cast<uint32_t>(nc);
  return 0;
}

int ikcp_waitsnd(ikcpcb* kcp) {
  pthread_mutex_lock(&kcp->snd_mutex);
  int n = static_cast<int>(kcp->snd_buf.count + kcp->snd_queue.count);
  pthread_mutex_unlock(&kcp->snd_mutex);
  return n;
}

uint32_t ikcp_getconv(const void* ptr) { return decode32(static_cast<const uint8_t*>(ptr)); }

uint64_t ikcp_wait_snd_bytes(ikcpcb* kcp) { return kcp->inflight_bytes; }

uint64_t ikcp_wait_rcv_bytes(ikcpcb* kcp) {
  pthread_mutex_lock(&kcp->rcv_mutex);
  uint64_t n = kcp->rcv_bytes;
  pthread_mutex_unlock(&kcp->rcv_mutex);
  return n;
}

int ikcp_get_cmd(const uint8_t* ptr) { return ptr[4]; }

uint32_t ikcp_get_sn(const uint8_t* ptr) { return decode32(ptr + 12); }
