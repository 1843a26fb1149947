// The AirKiss broadcast provisioning decoder.
#include "orvi_iot_sdk/wifi/airkiss_bc.h"

#include <cstring>
#include <initializer_list>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/log/uni_log.h"

namespace {

// The service's one decoder: airkiss_bc_init allocates it and airkiss_bc_stop frees it. While it
// is null, the sniffer and MIMO callbacks return OPRT_COM_ERROR and airkiss_bc_get_random returns
// -1.
AirkissDecoder* s_ak = nullptr;

// Feeds the frame length to the capture of its own direction. Only two equal bases from that
// direction lock the frames and switch to the data state. A mismatch also drops the magic window
// and its remembered reading, so a magic code must again be read twice. Other results (pending,
// -1) pass through.
int Capture(AirkissDecoder* dec, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir,
            uint8_t channel) {
  uint16_t base = 0;
  int r = bc_capture_step(dec->cap, &dec->lock_called, dec->lock_cb, WF_CFG_AIRKISS, src, bssid, len, dir, channel,
                          &base);
  if (r == 0) {
    dec->base = base;
    dec->bc_locked = 1;
    dec->state = 1;
  } else if (r == BC_CAP_MISMATCH) {
    dec->magic_fill = 0;
    dec->magic_have_prev = 0;
    r = WF_CFG_PENDING;
  }
  return r;
}

// Values below 64: the total length and the SSID's CRC, twice alike.
void Magic(AirkissDecoder* dec, uint16_t v) {
  // The window keeps sliding after magic_done; only the decoding stops.
  bc_window_push(dec->magic_ring, &dec->magic_fill, 4, v);
  if (dec->magic_done || dec->magic_fill < 4) return;
  const uint16_t* m = dec->magic_ring;
  if (m[0] > 15 || (m[1] >> 4) != 1 || (m[2] >> 4) != 2 || (m[3] >> 4) != 3) return;
  // Each value carries its nibble in the low four bits and a tag in the high ones. With m = {0x00,
  // 0x1A, 0x2C, 0x35}: total = 0x0A = 10, crc = 0xC5. A first value of 8 adds no high nibble, the
  // same as 0.
  uint8_t total = static_cast<uint8_t>((m[0] == 8 ? 0 : (m[0] & 0xF) << 4) | (m[1] & 0xF));
  uint8_t crc = static_cast<uint8_t>((m[2] & 0xF) << 4 | (m[3] & 0xF));
  // A full match empties the window, so the next reading is built from four new values.
  dec->magic_fill = 0;
  if (total > AIRKISS_MAX_TOTAL) return;
  // Two readings in a row must agree. Otherwise the newer one replaces the remembered one.
  // Example: total 10 gives needed 3 and needed_mask 0b111.
  if (dec->magic_have_prev && dec->magic_prev[0] == total && dec->magic_prev[1] == crc) {
    dec->magic_done = 1;
    dec->total_len = total;
    dec->ssid_crc = crc;
    dec->needed = static_cast<uint8_t>((total + 3) / 4);
    dec->needed_mask = dec->needed >= 32 ? 0xFFFFFFFFu : (1u << dec->needed) - 1u;
    PR_NOTICE("Rev mgk Success,totalLen %02x, finish_flag:%x need_seq:%d", total, dec->magic_done, dec->needed);
    return;
  }
  dec->magic_prev[0] = total;
  dec->magic_prev[1] = crc;
  dec->magic_have_prev = 1;
}

// Values 64..127: the password length and its CRC-8.
void Prefix(AirkissDecoder* dec, uint16_t v) {
  bc_window_push(dec->prefix_ring, &dec->prefix_fill, 4, v);
  if (dec->prefix_done || dec->prefix_fill < 4) return;
  const uint16_t* p = dec->prefix_ring;
  if ((p[0] >> 4) != 4 || (p[1] >> 4) != 5 || (p[2] >> 4) != 6 || (p[3] >> 4) != 7) return;
  uint8_t len = static_cast<uint8_t>((p[0] & 0xF) << 4 | (p[1] & 0xF));
  uint8_t crc = static_cast<uint8_t>((p[2] & 0xF) << 4 | (p[3] & 0xF));
  // The CRC-8 is taken over the single length byte. Repeated matches after prefix_done change
  // nothing.
  if (len > 64 || crc != uni_crc8(&len, 1)) return;
  dec->pass_len = len;
  dec->pass_crc = crc;
  dec->prefix_done = 1;
  PR_NOTICE("Rev mgk_prefix Success,p_len %02x, finish_flag:%x", len, dec->prefix_done);
}

// buf holds the password, then the random byte, then the SSID. Example: total 10 and password 4
// give passwd buf[0..3], random buf[4] and SSID buf[5..9], length 5. On a misfit recv_mask is
// cleared so that every sequence is collected again. Value then returns -1 and the state stays
// where it was.
int Split(AirkissDecoder* dec) {
  WfCfgResult& r = dec->result;
  if (dec->pass_len + 1 > dec->total_len || dec->total_len - 1 - dec->pass_len > 32) {
    PR_ERR("airkiss lengths do not fit: total %d passwd %d", dec->total_len, dec->pass_len);
    dec->recv_mask = 0;
    return -1;
  }
  memset(&r, 0, sizeof(r));
  memcpy(r.passwd, dec->buf, dec->pass_len);
  r.passwd_len = dec->pass_len;
  r.random = dec->buf[dec->pass_len];
  uint8_t ssid_len = static_cast<uint8_t>(dec->total_len - 1 - dec->pass_len);
  memcpy(r.ssid, dec->buf + dec->pass_len + 1, ssid_len);
  r.ssid_len = ssid_len;
  PR_NOTICE("Rev Data Success,ssid:%s pwd:%s random:%02x", r.ssid, r.passwd_len ? "***" : "", r.random);
  return 0;
}

// Values 128..511: a sequence {0x80|crc7, 0x80|index, 0x100|byte x 4 (fewer for the last)}.
int Data(AirkissDecoder* dec, uint16_t v) {
  // The newest cnt + 2 values are tried as one sequence: first as a full one of 4 bytes, then as
  // the short last one. Example: total 10 gives last_cnt 2.
  bc_window_push(dec->data_ring, &dec->data_fill, 6, v);
  if (!dec->magic_done || dec->needed == 0) return WF_CFG_PENDING;
  uint8_t last_cnt = dec->total_len % 4 != 0 ? dec->total_len % 4 : 4;
  for (uint8_t cnt : {static_cast<uint8_t>(4), last_cnt}) {
    if (dec->data_fill < cnt + 2) continue;
    const uint16_t* w = dec->data_ring + (dec->data_fill - (cnt + 2));
    if ((w[0] & 0x180) != 0x80 || (w[1] & 0x180) != 0x80) continue;
    bool bytes = true;
    for (int i = 0; i < cnt; ++i) bytes = bytes && (w[2 + i] & 0x100) != 0 && w[2 + i] < 0x200;
    if (!bytes) continue;
    uint8_t index = w[1] & 0x7F;
    // An index past the needed sequences is dropped before anything is stored.
    if (index >= dec->needed) continue;
    uint8_t want = index == dec->needed - 1 ? last_cnt : 4;
    if (want != cnt || (dec->recv_mask & (1u << index)) != 0) continue;
    uint8_t seq[5] = {index, 0, 0, 0, 0};
    for (int i = 0; i < cnt; ++i) seq[1 + i] = static_cast<uint8_t>(w[2 + i] & 0xFF);
    if ((uni_crc8(seq, 1u + cnt) & 0x7F) != (w[0] & 0x7F)) continue;
    PR_DEBUG("index:%d data:%02x %02x %02x %02x", index, seq[1], seq[2], seq[3], seq[4]);
    memcpy(dec->buf + index * 4, seq + 1, cnt);
    dec->recv_mask |= 1u << index;
    PR_DEBUG("index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x\n", index, dec->needed_mask, dec->recv_mask);
    // The window restarts after an accepted sequence, so its values are not read a second time.
    dec->data_fill = 0;
    break;
  }
  // Completion is checked on every value in 128..511, even one that matched nothing. A prefix that
  // arrives last is therefore taken up by the next data value.
  if (dec->recv_mask == dec->needed_mask && dec->magic_done && dec->prefix_done) return Split(dec);
  return WF_CFG_PENDING;
}

// A value above the base, from a frame or a report, in the data state.
int Value(AirkissDecoder* dec, uint16_t v) {
  if (v < 64) {
    Magic(dec, v);
    return WF_CFG_PENDING;
  }
  if (v < 128) {
    Prefix(dec, v);
    return WF_CFG_PENDING;
  }
  // Example: base 50 and length 40 give (40 - 50) & 0xFFFF = 65526, which is refused here.
  if (v >= 512) return -1;
  int r = Data(dec, v);
  if (r == 0) dec->state = 4;
  return r;
}

// The first frame or report after completion hands the result over, once.
int Deliver(AirkissDecoder* dec) {
  // Returns 0 on every call; the callback runs only on the first, with an empty token.
  if (!dec->delivered) {
    dec->delivered = 1;
    dec->result_cb(WF_CFG_AIRKISS, dec->result.ssid, dec->result.passwd, "");
  }
  return 0;
}

}  // namespace

int airkiss_dec_init(AirkissDecoder* dec, WfLockChanCb lock_cb, WfNwCfgResultCb result_cb) {
  if (dec == nullptr || lock_cb == nullptr || result_cb == nullptr) return OPRT_INVALID_PARM;
  // Zeroing leaves state 0, no captures, no lock call made and nothing received.
  memset(dec, 0, sizeof(*dec));
  dec->lock_cb = lock_cb;
  dec->result_cb = result_cb;
  return 0;
}

int airkiss_dec_feed(AirkissDecoder* dec, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir,
                     uint8_t channel) {
  // dir indexes the two-entry cap array, so only 0 and 1 are accepted.
  if (dec == nullptr || dir > 1) return OPRT_INVALID_PARM;
  if (dec->state == 4) return Deliver(dec);
  if (!dec->bc_locked) return Capture(dec, src, bssid, len, dir, channel);
  return Value(dec, bc_value(len, dec->base));
}

int airkiss_dec_mimo_feed(AirkissDecoder* dec, uint8_t type, int8_t rssi, uint16_t len, uint8_t channel) {
  if (dec == nullptr || type >= BC_MIMO_TYPES) return OPRT_INVALID_PARM;
  if (dec->state == 4) return Deliver(dec);
  uint16_t v = 0;
  int r = bc_mimo_step(&dec->mimo, &dec->lock_called, dec->lock_cb, WF_CFG_AIRKISS, type, rssi, len, channel, &v);
  // Reports locked now. This does not set bc_locked, so frames still go through their own capture
  // until it locks them too.
  if (r == 0) {
    if (dec->state == 0) dec->state = 1;
    return 0;
  }
  if (r == BC_CAP_MISMATCH) {
    dec->magic_fill = 0;
    dec->magic_have_prev = 0;
    return WF_CFG_PENDING;
  }
  // Any other result (pending, or -1 for a report outside the locked type or signal) is returned
  // as it is. A value is taken only on 1.
  if (r != 1) return r;
  return Value(dec, v);
}

int airkiss_dec_random(const AirkissDecoder* dec) {
  if (dec == nullptr || dec->state != 4) return -1;
  return dec->result.random;
}

int airkiss_bc_init(WfLockChanCb lock_cb, WfNwCfgResultCb result_cb) {
  if (lock_cb == nullptr || result_cb == nullptr) return OPRT_INVALID_PARM;
  // A second init reuses the record and zeroes it, which restarts decoding.
  if (s_ak == nullptr) {
    s_ak = static_cast<AirkissDecoder*>(Malloc(sizeof(AirkissDecoder)));
    if (s_ak == nullptr) return OPRT_MALLOC_FAILED;
  }
  return airkiss_dec_init(s_ak, lock_cb, result_cb);
}

int airkiss_bc_sniffer_cb(const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir, uint8_t channel) {
  if (s_ak == nullptr) return OPRT_COM_ERROR;
  return airkiss_dec_feed(s_ak, src, bssid, len, dir, channel);
}

int airkiss_bc_mimo_cb(uint8_t type, int8_t rssi, uint16_t len, uint8_t channel) {
  if (s_ak == nullptr) return OPRT_COM_ERROR;
  return airkiss_dec_mimo_feed(s_ak, type, rssi, len, channel);
}

int airkiss_bc_get_random(void) { return airkiss_dec_random(s_ak); }

void airkiss_bc_stop(void) {
  Free(s_ak);
  s_ak = nullptr;
}
