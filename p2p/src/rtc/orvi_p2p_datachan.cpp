// Data-mode channels: chunking, padding and encryption of user bytes, the
// packet tag, the channel's reliable transport, and in-band frames.
#include "rtc/orvi_p2p_datachan.h"

#include <mbedtls/aes.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "stun/orvi_p2p_digest.h"
#include "util/orvi_p2p_bytes.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

namespace {

// The transport's output: tagged, then handed to the session's sender.
int seal_and_send(const uint8_t* buf, int len, ikcpcb*, void* user) {
  // user is the DataChannel passed to ikcp_create in datachan_create.
  auto* ch = static_cast<DataChannel*>(user);
  // Room for three 1400-byte transport packets with overhead plus the tag; larger outputs are
  // refused with -1.
  uint8_t packet[(1400 + IKCP_OVERHEAD) * 3 + DATACHAN_TAG_LEN];
  if (len <= 0 || static_cast<size_t>(len) + DATACHAN_TAG_LEN > sizeof(packet)) return -1;
  memcpy(packet, buf, static_cast<size_t>(len));
  // The tag goes after the len bytes, so the sent packet is len + DATACHAN_TAG_LEN bytes.
  datachan_seal(ch->key, packet, static_cast<size_t>(len));
  if (ch->output != nullptr) ch->output(packet, len + DATACHAN_TAG_LEN, ch->kcp, ch->output_user);
  return 0;
}

// Decode hook of the transport: each received segment goes through the channel's cipher record,
// which datachan_create fills with the same key and callbacks.
int decode_segment(void* user, int len, const uint8_t* src, uint8_t* dst) {
  auto* ch = static_cast<DataChannel*>(user);
  return ctx_session_chan_process_pkt(&ch->cipher, len, src, dst);
}

// len is a multiple of 16. The IV is copied because mbedtls advances it, and the caller's IV is
// the segment prefix that must go out unchanged.
int encrypt(DataChannel* ch, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out) {
  if (ch->aes != nullptr && ch->aes->on_create != nullptr)
    return ch->aes->on_encrypt(ch->encrypt_ctx, static_cast<int>(len), iv, in, out);
  uint8_t iv_copy[16];
  memcpy(iv_copy, iv, 16);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int ret = mbedtls_aes_setkey_enc(&aes, ch->key, 128);
  if (ret == 0) ret = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, len, iv_copy, in, out);
  mbedtls_aes_free(&aes);
  return ret;
}

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

}  // namespace

// Writes the HMAC-SHA1 of the first len bytes, keyed with the 16-byte channel key, directly after
// them; packet needs room for the tag.
void datachan_seal(const uint8_t key[16], uint8_t* packet, size_t len) {
  orvi_p2p_hmac_sha1(packet, len, key, 16, packet + len);
}

// Recomputes the tag over everything before it and compares in constant time. Returns the length
// without the tag, or -1 when the packet is too short for a transport header plus tag or the tags
// differ.
long datachan_open(const uint8_t key[16], const uint8_t* packet, size_t len) {
  if (packet == nullptr || len < IKCP_OVERHEAD + DATACHAN_TAG_LEN) {
    P2P_LOGW("recv invalid packet, len = %d\n", static_cast<int>(len));
    return -1;
  }
  size_t body = len - DATACHAN_TAG_LEN;
  uint8_t tag[20];
  orvi_p2p_hmac_sha1(packet, body, key, 16, tag);
  if (orvi_p2p_const_time_diff(tag, packet + body, DATACHAN_TAG_LEN) != 0) {
    P2P_LOGW("invalid md code\n");
    return -1;
  }
  return static_cast<long>(body);
}

// Pools bounded by send_limit and recv_limit feed a transport bound to conv, with optional AES
// callback contexts for each direction. On any failure the parts made so far are released and
// nothing is returned.
DataChannel* datachan_create(uint32_t index, uint32_t conv, orvi_p2p_slab_allocator* slab, uint32_t send_limit,
                             uint32_t recv_limit, const uint8_t key[16], const RtcAesCallbacks* aes,
                             ikcp_output_fn output, void* user) {
  auto* ch = static_cast<DataChannel*>(calloc(1, sizeof(DataChannel)));
  if (ch == nullptr) return nullptr;
  ch->index = index;
  ch->conv = conv;
  memcpy(ch->key, key, 16);
  memcpy(ch->cipher.key, key, 16);
  ch->aes = aes;
  ch->cipher.aes = aes;
  ch->output = output;
  ch->output_user = user;
  ch->snd_pool = orvi_p2p_mbuf_pool_create(send_limit, slab);
  ch->rcv_pool = orvi_p2p_mbuf_pool_create(recv_limit, slab);
  ch->kcp = (ch->snd_pool != nullptr && ch->rcv_pool != nullptr) ? ikcp_create(conv, ch, ch->snd_pool, ch->rcv_pool)
                                                                  : nullptr;
  bool ok = ch->kcp != nullptr;
  if (ok && aes != nullptr && aes->on_create != nullptr) {
    ok = aes->on_create(&ch->encrypt_ctx, "cbc", "encrypt", key, 128) == 0 &&
         aes->on_create(&ch->cipher.decrypt_ctx, "cbc", "decrypt", key, 128) == 0;
  }
  if (!ok) {
    datachan_destroy(ch);
    return nullptr;
  }
  pthread_mutex_init(&ch->mutex, nullptr);
  ikcp_setoutput(ch->kcp, seal_and_send);
  ikcp_set_decode(ch->kcp, decode_segment);
  // Window sizes count packets: each limit divided by 1600 bytes, so an 819200-byte limit gives
  // 512.
  ikcp_wndsize(ch->kcp, static_cast<int>(send_limit / 1600), static_cast<int>(recv_limit / 1600));
  ikcp_nodelay(ch->kcp, 0, 10, 20, 1);
  ikcp_setmtu(ch->kcp, 1400);
  return ch;
}

// Used both for live channels and for partly built ones left by a failed datachan_create.
void datachan_destroy(DataChannel* ch) {
  if (ch == nullptr) return;
  if (ch->kcp != nullptr) {
    ikcp_release(ch->kcp);
    pthread_mutex_destroy(&ch->mutex);
  }
  if (ch->aes != nullptr && ch->aes->on_destroy != nullptr) {
    if (ch->encrypt_ctx != nullptr) ch->aes->on_destroy(ch->encrypt_ctx);
    if (ch->cipher.decrypt_ctx != nullptr) ch->aes->on_destroy(ch->cipher.decrypt_ctx);
  }
  orvi_p2p_mbuf_pool_destroy(ch->snd_pool);
  orvi_p2p_mbuf_pool_destroy(ch->rcv_pool);
  free(ch);
}

// Splits data into chunks of at most DATACHAN_MAX_CHUNK, pads each to a multiple of 16 with the
// pad count as fill byte, and encrypts it behind a random 16-byte IV in one pool buffer. Returns
// the bytes accepted, -EACCES if the pool closed before any, else -ESRCH when none. timeout_ms 0
// stops at the first full pool; a negative one waits without limit, polling every 20 ms.
int datachan_write(DataChannel* ch, const uint8_t* data, int len, int timeout_ms) {
  if (len < 1 || data == nullptr) return -ESRCH;
  int accepted = 0;
  uint64_t wait_start = 0;
  while (accepted < len) {
    if (orvi_p2p_mbuf_pool_is_closed(ch->snd_pool) != 0) {
      P2P_LOGI("rtc %d channel %d over\n", ch->rtc, static_cast<int>(ch->index));
      if (accepted > 0) return accepted;
      P2P_LOGI("rtc %d channel %d send rc = %d\n", ch->rtc, static_cast<int>(ch->index), -EACCES);
      return -EACCES;
    }
    if (orvi_p2p_mbuf_pool_room(ch->snd_pool) <= 0) {
      if (timeout_ms == 0) break;
      if (wait_start == 0) wait_start = orvi_p2p_time_ms();
      if (timeout_ms > 0 && orvi_p2p_time_expired(wait_start, static_cast<uint32_t>(timeout_ms))) break;
      usleep(20000);
      continue;
    }
    size_t chunk = static_cast<size_t>(len - accepted);
    if (chunk > DATACHAN_MAX_CHUNK) chunk = DATACHAN_MAX_CHUNK;
    // A chunk already a multiple of 16 gets a whole pad block, so the receiver can always strip
    // padding: 32 bytes become 48, 30 become 32.
    size_t pad = 16 - chunk % 16;  // 1 to 16
    uint8_t plain[DATACHAN_MAX_CHUNK + 16];
    memcpy(plain, data + accepted, chunk);
    memset(plain + chunk, static_cast<int>(pad), pad);
    // E.g. a 30-byte chunk: 16 IV + 30 + 2 pad = 48 bytes handed to the transport.
    size_t payload = 16 + chunk + pad;
    orvi_p2p_mbuf* b = orvi_p2p_mbuf_alloc(ch->snd_pool, static_cast<uint32_t>(IKCP_SEND_HEADROOM + payload),
                                           IKCP_SEND_HEADROOM);
    if (b == nullptr) break;
    // The IV is written into the buffer first; encrypt reads it there and writes the ciphertext
    // right after it.
    orvi_p2p_random_bytes(b->data, 16);
    int ret = encrypt(ch, b->data, plain, chunk + pad, b->data + 16);
    if (ret != 0) {
      P2P_LOGE("aes encrypt failed, ret = %d\n", ret);
      orvi_p2p_mbuf_free(b);
      break;
    }
    if (ikcp_send_mbuf(ch->kcp, b, static_cast<uint32_t>(payload)) != 0) break;
    accepted += static_cast<int>(chunk);
  }
  return accepted > 0 ? accepted : -ESRCH;
}

// *len carries the capacity in and the bytes read out. Polls every 10 ms: 0 once a message
// arrives, -EACCES when the pool closes or the transport errs, -ESRCH after timeout_ms; a negative
// timeout waits without limit.
int datachan_read(DataChannel* ch, uint8_t* buf, int* len, int timeout_ms) {
  int capacity = *len;
  *len = 0;
  uint64_t start = orvi_p2p_time_ms();
  // Only the first read attempt on the channel sets this stamp.
  datachan_stamp_first(&ch->first_read_try_ms);
  for (;;) {
    if (orvi_p2p_mbuf_pool_is_closed(ch->rcv_pool) != 0) return -EACCES;
    int n = ikcp_recv_mbufwithdata(ch->kcp, buf, capacity);
    if (n < 0) return -EACCES;
    if (n > 0) {
      *len = n;
      ch->bytes_read += static_cast<uint64_t>(n);
      datachan_stamp_first(&ch->first_read_ms);
      return 0;
    }
    if (timeout_ms >= 0 && orvi_p2p_time_expired(start, static_cast<uint32_t>(timeout_ms))) return -ESRCH;
    usleep(10000);
  }
}

// Input, update and flush all take the channel mutex, so one caller at a time changes the
// transport state.
int datachan_input(DataChannel* ch, const uint8_t* packet, size_t len, uint32_t now_ms) {
  pthread_mutex_lock(&ch->mutex);
  int result = ikcp_input(ch->kcp, packet, static_cast<long>(len), now_ms);
  pthread_mutex_unlock(&ch->mutex);
  return result;
}

void datachan_update(DataChannel* ch, uint32_t now_ms) {
  pthread_mutex_lock(&ch->mutex);
  ikcp_update(ch->kcp, now_ms);
  pthread_mutex_unlock(&ch->mutex);
}

void datachan_flush(DataChannel* ch, uint32_t now_ms) {
  if (ch == nullptr) return;
  pthread_mutex_lock(&ch->mutex);
  // An update first: it schedules the transport when nothing has yet (and
  // may flush on its own); the flush then sends whatever is still queued.
  ikcp_update(ch->kcp, now_ms);
  ikcp_flush(ch->kcp);
  pthread_mutex_unlock(&ch->mutex);
}

// Stores the current time only while *at still holds 0; returns 1 to the call that stored it, 0 to
// every later one.
int datachan_stamp_first(std::atomic<uint64_t>* at) {
  uint64_t unset = 0;
  return at->compare_exchange_strong(unset, orvi_p2p_time_ms()) ? 1 : 0;
}

// Frame layout: big-endian 16-bit type, 16-bit length, then the value zero-padded to a multiple of
// 4. A 5-byte value makes a 12-byte frame. Returns -1 when len exceeds 65535 or out is too small.
int inband_encode(uint16_t type, const uint8_t* value, size_t len, uint8_t* out, size_t size) {
  if (len > 0xFFFF) return -1;
  size_t total = 4 + pad4(len);
  if (out == nullptr || total > size) return -1;
  out[0] = static_cast<uint8_t>(type >> 8);
  out[1] = static_cast<uint8_t>(type);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  if (len > 0) memcpy(out + 4, value, len);
  memset(out + 4 + len, 0, total - 4 - len);
  return static_cast<int>(total);
}

// Takes only what fits; the caller feeds the rest after frames have been taken out.
size_t inband_feed(InbandBuffer* buf, const uint8_t* data, size_t len) {
  size_t room = sizeof(buf->data) - buf->used;
  size_t take = len < room ? len : room;
  if (take > 0) memcpy(buf->data + buf->used, data, take);
  buf->used += take;
  return take;
}

// 1 with one frame taken out, 0 while the header or padded frame is incomplete, -1 when the
// declared frame can never fit, which drops everything buffered. A value longer than value_size is
// cut, but the whole frame is consumed.
int inband_next(InbandBuffer* buf, uint16_t* type, uint8_t* value, size_t value_size, size_t* value_len) {
  if (buf->used < 4) return 0;
  size_t len = static_cast<size_t>(buf->data[2] << 8 | buf->data[3]);
  size_t total = 4 + pad4(len);
  if (total > sizeof(buf->data)) {
    P2P_LOGW("in-band frame of %u bytes does not fit, dropped\n", static_cast<unsigned>(len));
    buf->used = 0;
    return -1;
  }
  if (buf->used < total) return 0;
  *type = static_cast<uint16_t>(buf->data[0] << 8 | buf->data[1]);
  size_t n = len < value_size ? len : value_size;
  if (n > 0) memcpy(value, buf->data + 4, n);
  *value_len = n;
  // The remaining bytes move to the front so the next header starts at offset 0.
  memmove(buf->data, buf->data + total, buf->used - total);
  buf->used -= total;
  return 1;
}

// Microseconds to an 8 kHz RTP clock: 1000000 us gives 8000.
uint32_t datachan_audio_rtp_ts(uint64_t clock_us) { return static_cast<uint32_t>(clock_us * 8 / 1000); }
