// The token broadcast provisioning decoder.
#include "orvi_iot_sdk/wifi/token_bc.h"

#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/log/uni_log.h"

namespace {

// Allocated by the first token_bc_init, reset by later ones and freed by token_bc_stop.
TokenBcDecoder* s_tk = nullptr;

// Any result other than a captured base or a mismatch is passed back unchanged; on capture, later
// frames are read against the base.
int Capture(TokenBcDecoder* dec, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir,
            uint8_t channel) {
  uint16_t base = 0;
  int r = bc_capture_step(dec->cap, &dec->lock_called, dec->lock_cb, WF_CFG_TOKEN_BC, src, bssid, len, dir, channel,
                          &base);
  if (r == 0) {
    dec->base = base;
    dec->bc_locked = 1;
    dec->state = 1;
  } else if (r == BC_CAP_MISMATCH) {
    r = WF_CFG_PENDING;
  }
  return r;
}

// Four values with high nibbles 1, 2, 3, 4: a length byte and its CRC-8.
bool LengthCode(const uint16_t* w, uint8_t* len) {
  // E.g. {0x12, 0x2A, 0x3C, 0x4D} gives length 0x2A = 42 and CRC 0xCD, taken only if uni_crc8 of
  // that byte matches.
  if ((w[0] >> 4) != 1 || (w[1] >> 4) != 2 || (w[2] >> 4) != 3 || (w[3] >> 4) != 4) return false;
  uint8_t l = static_cast<uint8_t>((w[0] & 0xF) << 4 | (w[1] & 0xF));
  uint8_t crc = static_cast<uint8_t>((w[2] & 0xF) << 4 | (w[3] & 0xF));
  if (crc != uni_crc8(&l, 1)) return false;
  *len = l;
  return true;
}

// Takes values with high nibbles 1..6: a length code and a payload CRC-8 sample in nibbles 5 and
// 6; once settled or verified it ignores values.
void CrcParser(TokenBcDecoder* dec, uint16_t v) {
  if (v < 16 || v > 111 || dec->crc_state == 2 || dec->crc_state == 3) return;
  bc_window_push(dec->crc_ring, &dec->crc_fill, 6, v);
  if (dec->crc_fill < 6) return;
  const uint16_t* w = dec->crc_ring;
  uint8_t len = 0;
  if (!LengthCode(w, &len) || (w[4] >> 4) != 5 || (w[5] >> 4) != 6) return;
  uint8_t sample = static_cast<uint8_t>((w[4] & 0xF) << 4 | (w[5] & 0xF));
  PR_DEBUG("crc_da:%02x %02x %02x %02x %02x %02x", w[0], w[1], w[2], w[3], w[4], w[5]);
  // The window is emptied so the next sample is built from new values only.
  dec->crc_fill = 0;
  dec->crc_samples[dec->crc_cnt++] = sample;
  dec->crc_state = 1;
  uint8_t* s = dec->crc_samples;
  if (dec->crc_cnt == 2 && s[0] == s[1]) {
    dec->data_crc = s[0];
    dec->crc_state = 2;
  } else if (dec->crc_cnt == 3) {
    // Samples 0x11, 0x22, 0x22 settle on 0x22; 0x11, 0x22, 0x33 start over, so crc_samples never
    // holds more than three.
    if (s[0] == s[2] || s[2] == s[1]) {
      dec->data_crc = s[2];
      dec->crc_state = 2;
      PR_DEBUG("data crc settled:%02x", dec->data_crc);
    } else {
      PR_ERR("crc samples differ:%02x %02x %02x", s[0], s[1], s[2]);
      dec->crc_cnt = 0;
      dec->crc_state = 0;
    }
  }
}

// 0 when this value completed the length code.
int LengthParser(TokenBcDecoder* dec, uint16_t v) {
  // Takes values with high nibbles 1..4; the first valid code fixes the length, later codes are
  // ignored.
  if (dec->len_done || v < 16 || v > 79) return -1;
  bc_window_push(dec->len_ring, &dec->len_fill, 4, v);
  if (dec->len_fill < 4) return -1;
  const uint16_t* w = dec->len_ring;
  PR_TRACE("mgk data:%04x %04x %04x %04x", w[0], w[1], w[2], w[3]);
  uint8_t len = 0;
  if ((w[0] >> 4) != 1 || (w[1] >> 4) != 2 || (w[2] >> 4) != 3 || (w[3] >> 4) != 4) return -1;
  // Only a CRC failure empties the window; a misaligned one is kept.
  if (!LengthCode(w, &len)) {
    dec->len_fill = 0;
    return -1;
  }
  dec->total_len = len;
  // Four bytes a sequence, rounded up: length 42 needs 11 sequences, mask 0x7FF; 255 needs 64,
  // whose mask is set directly since a 64-bit shift is undefined.
  dec->needed = static_cast<uint8_t>(len / 4 + (len % 4 != 0 ? 1 : 0));
  dec->needed_mask = dec->needed >= 64 ? ~0ull : (1ull << dec->needed) - 1ull;
  PR_DEBUG("t_len check ok.Need Seq:%d Flag:%llx", dec->needed, static_cast<unsigned long long>(dec->needed_mask));
  dec->len_done = 1;
  return 0;
}

// Payload layout: password length, password, token length, token, then the SSID filling the rest;
// e.g. total 20 with lengths 8 and 4 leaves a 6-byte SSID.
int Split(TokenBcDecoder* dec) {
  const uint8_t* p = dec->buf;
  unsigned total = dec->total_len;
  WfCfgResult& r = dec->result;
  memset(&r, 0, sizeof(r));
  unsigned at = 0;
  // Every length is checked against the payload before its bytes are read.
  if (total < 2) goto bad;
  r.passwd_len = p[at++];
  PR_DEBUG("Parse Passwd Len:%d", r.passwd_len);
  // The + 1 keeps room for the token's length byte.
  if (r.passwd_len > 64 || at + r.passwd_len + 1 > total) goto bad;
  memcpy(r.passwd, p + at, r.passwd_len);
  at += r.passwd_len;
  PR_DEBUG("Parse Passwd :%s", r.passwd_len ? "***" : "");
  r.token_len = p[at++];
  PR_DEBUG("Parse Token Len:%d", r.token_len);
  if (r.token_len > 16 || at + r.token_len > total) goto bad;
  memcpy(r.token, p + at, r.token_len);
  at += r.token_len;
  PR_DEBUG("Parse Token:%s", r.token_len ? "***" : "");
  r.ssid_len = static_cast<uint8_t>(total - at);
  PR_DEBUG("Parse SSID Len:%d", r.ssid_len);
  if (r.ssid_len > 32) goto bad;
  memcpy(r.ssid, p + at, r.ssid_len);
  PR_DEBUG("Parse SSID:%s", r.ssid);
  return 0;
bad:
  PR_ERR("token payload lengths do not fit %u bytes", total);
  // Clearing the received sequences makes collection start over.
  memset(&r, 0, sizeof(r));
  dec->recv_mask = 0;
  dec->data_done = 0;
  return -1;
}

// Six values 128..511: two with bits 8..7 = 01 (the 7-bit CRC, then the index), then four with bit
// 8 set carrying payload bytes.
int DataParser(TokenBcDecoder* dec, uint16_t v) {
  if (dec->data_done) return 0;
  if (v < 128 || v > 511) return WF_CFG_PENDING;
  bc_window_push(dec->data_ring, &dec->data_fill, 6, v);
  if (dec->data_fill < 6) return WF_CFG_PENDING;
  const uint16_t* w = dec->data_ring;
  if ((w[0] & 0x180) != 0x80 || (w[1] & 0x180) != 0x80) return WF_CFG_PENDING;
  for (int i = 2; i < 6; ++i) {
    if ((w[i] & 0x100) == 0) return WF_CFG_PENDING;
  }
  uint8_t index = w[1] & 0x7F;
  // A sequence already held is not checked or written again.
  bool held = index < TOKEN_BC_MAX_SEQ && (dec->recv_mask & (1ull << index)) != 0;
  if (!held) {
    uint8_t seq[5] = {index, static_cast<uint8_t>(w[2]), static_cast<uint8_t>(w[3]), static_cast<uint8_t>(w[4]),
                      static_cast<uint8_t>(w[5])};
    dec->data_fill = 0;
    if ((uni_crc8(seq, 5) & 0x7F) != (w[0] & 0x7F)) return -1;
    if (index >= TOKEN_BC_MAX_SEQ) {
      // No payload has that many sequences: another phone's, or garbage.
      // Start collecting afresh, as for any index past the needed ones.
      dec->recv_mask = 0;
      return WF_CFG_PENDING;
    }
    // index is below 64, so the write ends at byte 255 of the 256-byte buffer.
    memcpy(dec->buf + index * 4, seq + 1, 4);
    dec->recv_mask |= 1ull << index;
    PR_DEBUG("from:%d index:%d crc ok. finish_flag:0x%llx recv_da_flag:0x%llx\n", 0, index,
             static_cast<unsigned long long>(dec->needed_mask), static_cast<unsigned long long>(dec->recv_mask));
  }
  // Sequences that came before the length code are kept until it names the
  // ones needed; one past them means the set cannot be trusted.
  if (dec->needed_mask == 0) return WF_CFG_PENDING;
  // E.g. with mask 0x7FF a valid index 12 lies past the needed ones and clears everything
  // received.
  if ((dec->recv_mask & ~dec->needed_mask) != 0) {
    dec->recv_mask = 0;
    return WF_CFG_PENDING;
  }
  if (dec->recv_mask != dec->needed_mask) return WF_CFG_PENDING;
  PR_DEBUG("ALL Rev Finish");
  dec->data_done = 1;
  return Split(dec);
}

// A payload with no CRC samples seen is accepted; with samples still coming only the first is
// compared, and a miss stays pending with data_done kept, so later values retry this check.
int PayloadCheck(TokenBcDecoder* dec) {
  uint8_t crc = uni_crc8(dec->buf, dec->total_len);
  if (dec->crc_state == 2) {
    if (crc == dec->data_crc) {
      PR_DEBUG("data crc is success, crc_cnt:%d", dec->crc_cnt);
      dec->crc_state = 3;
      return 0;
    }
    // A settled CRC that does not match discards the samples and the sequences, and both are
    // collected again.
    PR_ERR("data crc is failed %02X %02X", crc, dec->data_crc);
    dec->recv_mask = 0;
    dec->crc_cnt = 0;
    dec->crc_state = 0;
    dec->data_done = 0;
    return -1;
  }
  if (dec->crc_state == 1) {
    if (dec->crc_cnt > 0) {
      PR_DEBUG("total_len: %02X ", dec->total_len);
      if (crc == dec->crc_samples[0]) {
        dec->crc_state = 3;
        return 0;
      }
    }
    return WF_CFG_PENDING;
  }
  return 0;
}

// A value above the base, from a frame or a report, in the data state.
int Value(TokenBcDecoder* dec, uint16_t v) {
  CrcParser(dec, v);
  if (LengthParser(dec, v) == 0) return WF_CFG_PENDING;
  int r = DataParser(dec, v);
  if (r != 0) return r;
  r = PayloadCheck(dec);
  if (r != 0) return r;
  dec->state = 3;
  PR_NOTICE("token broadcast complete ssid:%s passwd:%s token:%s", dec->result.ssid,
            dec->result.passwd_len ? "***" : "", dec->result.token_len ? "***" : "");
  return 0;
}

// The first frame or report after completion hands the result over, once.
int Deliver(TokenBcDecoder* dec) {
  // Later frames return 0 without calling the result callback again.
  if (!dec->delivered) {
    dec->delivered = 1;
    dec->result_cb(WF_CFG_TOKEN_BC, dec->result.ssid, dec->result.passwd, dec->result.token);
  }
  return 0;
}

}  // namespace

int token_dec_init(TokenBcDecoder* dec, WfLockChanCb lock_cb, WfNwCfgResultCb result_cb) {
  if (dec == nullptr || lock_cb == nullptr || result_cb == nullptr) return OPRT_INVALID_PARM;
  // Zeroing clears every window, mask and flag, including delivered.
  memset(dec, 0, sizeof(*dec));
  dec->lock_cb = lock_cb;
  dec->result_cb = result_cb;
  return 0;
}

int token_dec_feed(TokenBcDecoder* dec, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir,
                   uint8_t channel) {
  if (dec == nullptr || dir > 1) return OPRT_INVALID_PARM;
  if (dec->state == 3) return Deliver(dec);
  // Until a base is captured frames only feed the capture; after it, each length becomes a value
  // relative to the base.
  if (!dec->bc_locked) return Capture(dec, src, bssid, len, dir, channel);
  return Value(dec, bc_value(len, dec->base));
}

int token_dec_mimo_feed(TokenBcDecoder* dec, uint8_t type, int8_t rssi, uint16_t len, uint8_t channel) {
  if (dec == nullptr || type >= BC_MIMO_TYPES) return OPRT_INVALID_PARM;
  if (dec->state == 3) return Deliver(dec);
  uint16_t v = 0;
  // Reports keep their own capture in mimo and never set bc_locked; 1 means v holds a value, 0 a
  // lock.
  int r = bc_mimo_step(&dec->mimo, &dec->lock_called, dec->lock_cb, WF_CFG_TOKEN_BC, type, rssi, len, channel, &v);
  if (r == 0) {
    if (dec->state == 0) dec->state = 1;
    return 0;
  }
  if (r == BC_CAP_MISMATCH) return WF_CFG_PENDING;
  if (r != 1) return r;
  return Value(dec, v);
}

// The record is reused across inits; token_dec_init resets it.
int token_bc_init(WfLockChanCb lock_cb, WfNwCfgResultCb result_cb) {
  if (lock_cb == nullptr || result_cb == nullptr) return OPRT_INVALID_PARM;
  if (s_tk == nullptr) {
    s_tk = static_cast<TokenBcDecoder*>(Malloc(sizeof(TokenBcDecoder)));
    if (s_tk == nullptr) return OPRT_MALLOC_FAILED;
  }
  return token_dec_init(s_tk, lock_cb, result_cb);
}

int token_bc_sniffer_cb(const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir, uint8_t channel) {
  // Before init or after stop frames get OPRT_COM_ERROR.
  if (s_tk == nullptr) return OPRT_COM_ERROR;
  return token_dec_feed(s_tk, src, bssid, len, dir, channel);
}

int token_bc_mimo_cb(uint8_t type, int8_t rssi, uint16_t len, uint8_t channel) {
  if (s_tk == nullptr) return OPRT_COM_ERROR;
  return token_dec_mimo_feed(s_tk, type, rssi, len, channel);
}

void token_bc_stop(void) {
  Free(s_tk);
  // Nulling the pointer makes later callbacks return an error instead of reaching freed memory.
  s_tk = nullptr;
}
