// Data-mode channels: each is a reliable transport (KCP) over the session's
// paths with its own send and receive buffers. Every packet on a path is the
// transport's output followed by a 20-byte HMAC-SHA1 tag keyed with the
// session's AES key; every data segment is a random IV and the AES-128-CBC
// ciphertext of at most 1300 user bytes (pad 1-16). The extra channel also
// carries in-band frames (signalling through a relay).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kcp/orvi_p2p_kcp.h"
#include "pool/orvi_p2p_mbuf.h"
#include "rtc/orvi_p2p_chan_crypto.h"

#define DATACHAN_EXTRA_CONV 0x10000F3u
#define DATACHAN_TAG_LEN 20
#define DATACHAN_MAX_CHUNK 1300
#define DATACHAN_INBAND_SIZE 4096

// Appends the tag over the len bytes at packet (room for 20 more needed).
void datachan_seal(const uint8_t key[16], uint8_t* packet, size_t len);
// Checks the tag of a received packet in constant time before anything else
// of it is used: the length without the tag, or -1 ("invalid md code").
long datachan_open(const uint8_t key[16], const uint8_t* packet, size_t len);

typedef struct DataChannel {
  int rtc;  // the session's handle, for the log
  uint32_t index;
  uint32_t conv;
  orvi_p2p_mbuf_pool* snd_pool;
  orvi_p2p_mbuf_pool* rcv_pool;
  ikcpcb* kcp;
  RtcChannelCipher cipher;
  const RtcAesCallbacks* aes;
  void* encrypt_ctx;
  pthread_mutex_t mutex;  // serialises input and update (worker side)
  uint8_t key[16];        // the session's AES key, also the tag key
  ikcp_output_fn output;  // gets sealed packets
  void* output_user;
  // Counters and first times (ms clock, 0 until set) of the connection
  // record. The user's side (write, read) runs on the caller's threads and
  // the record is built on the worker: those are atomic. The rest is the
  // worker's own.
  std::atomic<uint64_t> bytes_written;  // user bytes accepted by a public send
  std::atomic<uint64_t> bytes_read;     // user bytes handed out by a read
  std::atomic<uint64_t> first_write_ms;
  std::atomic<uint64_t> first_read_ms;      // the first read that returned data
  std::atomic<uint64_t> first_read_try_ms;  // the first read asked for
  uint64_t bytes_sent;           // the transport's output (segments with headers, tags off)
  uint64_t socket_send_bytes;    // tagged packets handed to the paths, counted once per path taken
  uint64_t bytes_received;       // from the paths, tags off
  uint64_t socket_recv_bytes;    // tagged packets as they came from the paths
  uint64_t first_send_ms;
  uint64_t first_data_ms;
} DataChannel;

// A channel on the given slab with its limits; conv is the index, or the
// extra channel's id. output gets every sealed packet's bytes.
DataChannel* datachan_create(uint32_t index, uint32_t conv, orvi_p2p_slab_allocator* slab, uint32_t send_limit,
                             uint32_t recv_limit, const uint8_t key[16], const RtcAesCallbacks* aes,
                             ikcp_output_fn output, void* user);
void datachan_destroy(DataChannel* ch);
// Accepted bytes, -ESRCH when len < 1 or nothing fits within the time-out
// (0: no wait, negative: no limit), -EACCES when the send buffer closed.
int datachan_write(DataChannel* ch, const uint8_t* data, int len, int timeout_ms);
// 0 with *len set, -ESRCH on time-out, -EACCES when closed.
int datachan_read(DataChannel* ch, uint8_t* buf, int* len, int timeout_ms);
// Feeds a packet whose tag was checked (tag removed); 1 when data became
// readable.
int datachan_input(DataChannel* ch, const uint8_t* packet, size_t len, uint32_t now_ms);
void datachan_update(DataChannel* ch, uint32_t now_ms);
// Sends what the transport holds now, without waiting for its interval: a
// closing session's last in-band message goes out before the paths close.
void datachan_flush(DataChannel* ch, uint32_t now_ms);
// Sets *at to now when it is still 0; 1 when this call set it.
int datachan_stamp_first(std::atomic<uint64_t>* at);

// In-band frames: type (u16 BE), length (u16 BE), value, zeros to a multiple
// of 4. Encodes into out; the frame size or -1 when it does not fit.
int inband_encode(uint16_t type, const uint8_t* value, size_t len, uint8_t* out, size_t size);

typedef struct InbandBuffer {
  uint8_t data[DATACHAN_INBAND_SIZE];
  size_t used;
} InbandBuffer;

// Takes at most the room left; the bytes taken.
size_t inband_feed(InbandBuffer* buf, const uint8_t* data, size_t len);
// The next complete frame: 1 with its type and value copied into value (up to
// value_size), 0 when more bytes are needed. A frame that can never fit the
// buffer is discarded (-1) so the channel does not stall.
int inband_next(InbandBuffer* buf, uint16_t* type, uint8_t* value, size_t value_size, size_t* value_len);

// RTP timestamp of the audio microsecond clock at 8000 Hz: computed in 64
// bits, cut to 32 at the end.
uint32_t datachan_audio_rtp_ts(uint64_t clock_us);
