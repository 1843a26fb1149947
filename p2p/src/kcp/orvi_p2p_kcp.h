// The reliable transport of a data channel: the KCP protocol on the wire
// (24-byte little-endian segment headers, PUSH/ACK/WASK/WINS, una and
// selective acknowledgement, fast retransmission, windows), with segments
// kept in the channel's pool buffers, delayed and thinned acknowledgements,
// and a send and a receive mutex so application threads and the event loop
// share one control block. Nothing is acknowledged that was not kept.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "pool/orvi_p2p_mbuf.h"

enum { IKCP_CMD_PUSH = 81, IKCP_CMD_ACK = 82, IKCP_CMD_WASK = 83, IKCP_CMD_WINS = 84 };
#define IKCP_OVERHEAD 24

typedef struct IKCPSEG {
  struct IKCPSEG* prev;
  struct IKCPSEG* next;
  uint32_t conv, cmd, frg, wnd, ts, sn, una, len;
  uint32_t resendts, rto, fastack, xmit;
  uint32_t flags;  // bit 0: lives inside a pool buffer
  uint32_t note;   // the output's own word for this segment (0 when queued)
  orvi_p2p_mbuf* buf;
  uint8_t* data;
  uint32_t read_off;  // bytes of a received segment already taken
} IKCPSEG;

// Head room a send buffer must leave in front of its payload.
#define IKCP_SEND_HEADROOM ((uint32_t)((sizeof(IKCPSEG) + 7) / 8 * 8 + IKCP_OVERHEAD))

typedef struct IKCPQUEUE {
  IKCPSEG head;  // sentinel
  // Changed under the queue's owner (the event loop for the send buffer,
  // the send mutex for the send queue) but read by application threads
  // (ikcp_waitsnd) without the event loop's knowledge: atomic.
  std::atomic<uint32_t> count;
} IKCPQUEUE;

typedef struct ikcpcb ikcpcb;
typedef int (*ikcp_output_fn)(const uint8_t* buf, int len, ikcpcb* kcp, void* user);
typedef int (*ikcp_decode_fn)(void* user, int len, const uint8_t* src, uint8_t* dst);

struct ikcpcb {
  uint32_t conv, mtu, mss;
  int32_t state;
  uint32_t snd_una, snd_nxt, rcv_nxt;
  uint32_t ssthresh;
  int32_t rx_rttval, rx_srtt, rx_rto, rx_minrto;
  uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
  uint32_t current, interval, ts_flush, xmit;
  uint32_t nodelay, updated;
  uint32_t ts_probe, probe_wait;
  uint32_t dead_link, incr;
  IKCPQUEUE snd_queue, rcv_queue, snd_buf, rcv_buf;
  uint32_t* acklist;  // pairs (sn, ts)
  uint32_t ackcount, ackblock;
  void* user;
  uint8_t* buffer;
  uint32_t fastresend;
  uint32_t nocwnd, stream;
  ikcp_output_fn output;
  // Additions to the published control block.
  uint32_t recovery_point;
  std::atomic<uint64_t> inflight_bytes;  // read by ikcp_wait_snd_bytes from any thread
  uint64_t rcv_bytes;
  uint32_t cum_ack, cum_ack_time, cum_ack_ts;
  uint32_t first_ack_time;
  std::atomic<uint32_t> tell_window;  // a reader reopened a full receive queue (set by readers)
  uint32_t wnd_told;              // last receive window computed for the peer (receive mutex)
  uint32_t wins_left;             // window announcements still to repeat after a reopening
  uint32_t out_timed_out;         // while output runs: the data segment is resent after its time-out:
                                  // its transmission count, else 0
  // While output runs for a data segment: that segment's note, else null.
  uint32_t* out_note;
  pthread_mutex_t snd_mutex;
  pthread_mutex_t rcv_mutex;
  orvi_p2p_mbuf_pool* snd_pool;
  orvi_p2p_mbuf_pool* rcv_pool;
  ikcp_decode_fn decode;
  // Counters for tests and statistics.
  uint32_t rtt_updates;
  uint32_t out_transmissions;
};

ikcpcb* ikcp_create(uint32_t conv, void* user, orvi_p2p_mbuf_pool* snd_pool, orvi_p2p_mbuf_pool* rcv_pool);
void ikcp_release(ikcpcb* kcp);
void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn output);
void ikcp_set_decode(ikcpcb* kcp, ikcp_decode_fn decode);
// Queues one pool buffer (its data: len bytes of payload) as one segment;
// -1 in stream mode or without IKCP_SEND_HEADROOM (the buffer is released).
int ikcp_send_mbuf(ikcpcb* kcp, orvi_p2p_mbuf* buf, uint32_t len);
// Copies up to len bytes of the first received segment; 0 when none waits.
int ikcp_recv_mbufwithdata(ikcpcb* kcp, uint8_t* buf, int len);
// -1 short or foreign datagram, -2 a length beyond it, -3 an unknown command;
// else the outcome of the last data segment: 1 data became readable, 0
// duplicate or nothing readable, -1 no data segment or it was dropped.
int ikcp_input(ikcpcb* kcp, const uint8_t* data, long size, uint32_t current);
void ikcp_update(ikcpcb* kcp, uint32_t current);
void ikcp_flush(ikcpcb* kcp);
int ikcp_setmtu(ikcpcb* kcp, int mtu);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_waitsnd(ikcpcb* kcp);
uint32_t ikcp_getconv(const void* ptr);
uint64_t ikcp_wait_snd_bytes(ikcpcb* kcp);
uint64_t ikcp_wait_rcv_bytes(ikcpcb* kcp);
int ikcp_get_cmd(const uint8_t* ptr);
uint32_t ikcp_get_sn(const uint8_t* ptr);
