// The EZ multicast provisioning decoder.
#include "orvi_iot_sdk/wifi/ez_mc.h"

#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"

namespace {

// Header frames each carry one pair of these characters. Header piece s expects kMagic[2s] in d[5]
// and kMagic[2s+1] in d[4].
const char kMagic[] = "OVST01";
// Field capacity in bytes (SSID, password as sent encrypted, token).
const uint8_t kFieldCap[3] = {32, 48, 16};
enum { F_SSID = 0, F_PASSWD = 1, F_TOKEN = 2 };

// Allocated by ez_mc_init and freed by ez_mc_stop. While it is null, ez_mc_sniffer_cb returns
// OPRT_COM_ERROR.
EzDecoder* s_ez = nullptr;

void NoteBssid(EzDecoder* dec, const uint8_t* bssid, const uint8_t* src, uint8_t channel);

// Locks once, on the channel with the most counted header and pattern frames. On a tie the lowest
// channel wins because the comparison is strict. With no counts, the current channel is used.
void Lock(EzDecoder* dec, const uint8_t* src, const uint8_t* bssid, uint8_t channel) {
  if (dec->locked) return;
  uint8_t best = 0;
  uint16_t most = 0;
  for (uint8_t ch = 1; ch <= 14; ++ch) {
    if (dec->counts[ch] > most) {
      most = dec->counts[ch];
      best = ch;
    }
  }
  uint8_t chan = (best != 0 && best != channel && most > 0) ? best : channel;
  PR_NOTICE("EZ Lock Chan %d %d", chan, channel);
  dec->locked = 1;
  dec->lock_cb(WF_CFG_EZ, src, bssid, chan);
}

// Only frames seen after the first header piece and before the lock count. When four noted frames
// in a row name the same BSSID, the decoder locks early, before the header is complete.
void NoteBssid(EzDecoder* dec, const uint8_t* bssid, const uint8_t* src, uint8_t channel) {
  if (dec->locked || dec->hdr_flags == 0) return;
  memcpy(dec->bssid_ring[dec->ring_idx], bssid, 6);
  dec->ring_idx = static_cast<uint8_t>((dec->ring_idx + 1) % 4);
  if (dec->ring_fill < 4) ++dec->ring_fill;
  if (dec->ring_fill < 4) return;
  for (int i = 1; i < 4; ++i) {
    if (memcmp(dec->bssid_ring[0], dec->bssid_ring[i], 6) != 0) return;
  }
  Lock(dec, src, bssid, channel);
}

int HeaderSearch(EzDecoder* dec, const uint8_t* d, const uint8_t* src, const uint8_t* bssid, uint8_t channel) {
  // Example: d[3] of 120, 121 or 122 gives header piece 0, 1 or 2 through the low two bits. A
  // piece already flagged, or one whose characters differ, is still counted for the channel.
  if (d[3] >= 120 && d[3] <= 122) {
    ++dec->counts[channel];
    NoteBssid(dec, bssid, src, channel);
    uint8_t s = d[3] & 3;
    if ((dec->hdr_flags & (1u << s)) == 0 && d[5] == static_cast<uint8_t>(kMagic[2 * s]) &&
        d[4] == static_cast<uint8_t>(kMagic[2 * s + 1])) {
      dec->hdr_flags = static_cast<uint8_t>(dec->hdr_flags | (1u << s));
      PR_DEBUG("EZ Header Find. Seq:%02x flag:%02x", s, dec->hdr_flags);
    }
    if (dec->hdr_flags == 0x7) {
      PR_NOTICE("EZ Header Complete. Lock Chan:%d", channel);
      Lock(dec, src, bssid, channel);
      dec->state = 1;
      // 0 here means only that the header is complete and collection starts; the result comes
      // later.
      return 0;
    }
    return WF_CFG_PENDING;
  }
  // A field frame with index 0..30 is a pattern frame.
  if (dec->hdr_flags != 0 && !dec->locked && d[3] < 95 && (d[3] & 0x1F) != 31) {
    PR_DEBUG("EZ Pattern. Match");
    ++dec->counts[channel];
    NoteBssid(dec, bssid, src, channel);
  }
  return WF_CFG_PENDING;
}

// Bits 0x60 of d[3] choose the field. 0x60 matches none, and Collect refuses it before this point.
int FieldOf(uint8_t group) {
  switch (group) {
    case 0x40:
      return F_SSID;
    case 0x00:
      return F_PASSWD;
    case 0x20:
      return F_TOKEN;
    default:
      return -1;
  }
}

// Stores one field frame; a length or an index that does not fit the field is refused.
int Store(EzDecoder* dec, uint8_t c, uint8_t yy, uint8_t zz) {
  int f = FieldOf(c & 0x60);
  if (f < 0) return -1;
  EzField& field = dec->field[f];
  uint8_t i = c & 0x1F;
  if (i == 0) {
    if (yy > kFieldCap[f] || (f == F_PASSWD && yy % 16 != 0)) {
      PR_ERR("EZ field %d length %d refused", f, yy);
      return -1;
    }
    field.stored_len = static_cast<uint8_t>(yy + 4);
  } else if (i == 1) {
    // Index 1 fills bits 0..15 of the CRC and index 2 fills bits 16..31, with zz as the lower byte
    // each time.
    field.crc = (field.crc & 0xFFFF0000u) | zz | static_cast<uint32_t>(yy) << 8;
  } else if (i == 2) {
    field.crc = (field.crc & 0x0000FFFFu) | static_cast<uint32_t>(zz) << 16 | static_cast<uint32_t>(yy) << 24;
  } else {
    unsigned at = 2u * (i - 3u);
    // Example: with the SSID's 32 bytes, index 18 writes bytes 30 and 31, and index 19 is refused.
    if (at + 1 >= kFieldCap[f]) {
      PR_ERR("EZ field %d index %d refused", f, i);
      return -1;
    }
    field.data[at] = zz;
    field.data[at + 1] = yy;
  }
  field.recv |= 1u << i;
  return 0;
}

bool FieldComplete(const EzField& field) {
  if (field.stored_len == 0) return false;
  // Needs bits 0..k exactly. Example: SSID length 6 gives stored_len 10 and k 5. That is the
  // length frame, the two CRC frames and data frames 3..5. Length 5 needs the same frames, with
  // one spare byte.
  unsigned k = (field.stored_len + 1u) / 2u;
  return field.recv == ((1u << (k + 1)) - 1u);
}

uint8_t FieldLen(const EzField& field) { return static_cast<uint8_t>(field.stored_len - 4); }

// -1 also means "not yet": each frame is stored, then every field is checked. Later frames
// overwrite stored bytes, so a repeat of the broadcast can replace a byte that failed its CRC.
int Collect(EzDecoder* dec, const uint8_t* d) {
  if ((d[3] & 0x60) == 0x60) return -1;
  if (Store(dec, d[3], d[4], d[5]) != 0) return -1;
  for (const EzField& field : dec->field) {
    if (!FieldComplete(field)) return -1;
  }
  const EzField& ssid = dec->field[F_SSID];
  uint8_t n = FieldLen(ssid);
  if (uni_crc32(ssid.data, n) != ssid.crc) return -1;
  const EzField& token = dec->field[F_TOKEN];
  uint8_t t = FieldLen(token);
  if (uni_crc32(token.data, t) != token.crc) return -1;
  WfCfgResult& r = dec->result;
  memset(&r, 0, sizeof(r));
  memcpy(r.ssid, ssid.data, n);
  r.ssid_len = n;
  memcpy(r.token, token.data, t);
  r.token_len = t;
  const EzField& pass = dec->field[F_PASSWD];
  uint8_t p = FieldLen(pass);
  if (p > 0) {
    uint8_t iv[16] = {0};
    uint8_t plain[EZ_FIELD_BYTES + 1] = {0};
    // Decrypts the whole padded field in CBC mode with a zero IV and the decoder's key. The text
    // ends at its first zero byte, and its CRC-32 must match.
    if (aes128_cbc_decode_raw(pass.data, p, dec->key, iv, plain) != 0) {
      PR_ERR("EZ Passwd AES Fail");
      return -1;
    }
    size_t len = strnlen(reinterpret_cast<char*>(plain), p);
    if (uni_crc32(plain, len) != pass.crc) return -1;
    memcpy(r.passwd, plain, len);
    r.passwd_len = static_cast<uint8_t>(len);
  } else {
    PR_DEBUG("Password Len 0");
  }
  PR_NOTICE("EZ complete ssid:%s passwd:%s token:%s", r.ssid, r.passwd_len ? "***" : "", r.token_len ? "***" : "");
  // State 2 makes the next ez_dec_feed call hand the result over.
  dec->state = 2;
  return 0;
}

}  // namespace

int ez_dec_init(EzDecoder* dec, WfLockChanCb lock_cb, WfNwCfgResultCb result_cb, const uint8_t key[16]) {
  if (dec == nullptr || lock_cb == nullptr || result_cb == nullptr || key == nullptr) return OPRT_INVALID_PARM;
  memset(dec, 0, sizeof(*dec));
  dec->field[F_SSID].group = 0x40;
  dec->field[F_PASSWD].group = 0x00;
  dec->field[F_TOKEN].group = 0x20;
  dec->lock_cb = lock_cb;
  dec->result_cb = result_cb;
  memcpy(dec->key, key, 16);
  return 0;
}

int ez_dec_feed(EzDecoder* dec, const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t len,
                uint8_t channel) {
  (void)len;
  // counts is indexed by channel, so only channels 1..14 are accepted.
  if (dec == nullptr || dst == nullptr || src == nullptr || bssid == nullptr || channel < 1 || channel > 14) {
    return OPRT_INVALID_PARM;
  }
  switch (dec->state) {
    case 0:
      return HeaderSearch(dec, dst, src, bssid, channel);
    case 1:
      return Collect(dec, dst);
    default:
      if (!dec->delivered) {
        dec->delivered = 1;
        const WfCfgResult& r = dec->result;
        dec->result_cb(WF_CFG_EZ, r.ssid, r.passwd, r.token);
      }
      return 0;
  }
}

int ez_mc_init(WfLockChanCb lock_cb, WfNwCfgResultCb result_cb) {
  if (lock_cb == nullptr || result_cb == nullptr) return OPRT_INVALID_PARM;
  if (s_ez == nullptr) {
    s_ez = static_cast<EzDecoder*>(Malloc(sizeof(EzDecoder)));
    if (s_ez == nullptr) return OPRT_MALLOC_FAILED;
  }
  uint8_t key[16] = {0};
  const char* text = cloud_conf_get("Keys", "ez_key");
  // Up to 16 bytes of the configured text are copied. Key bytes past a shorter text stay zero.
  if (text != nullptr) memcpy(key, text, strnlen(text, sizeof(key)));
  return ez_dec_init(s_ez, lock_cb, result_cb, key);
}

int ez_mc_sniffer_cb(const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t channel) {
  if (s_ez == nullptr) return OPRT_COM_ERROR;
  return ez_dec_feed(s_ez, dst, src, bssid, len, channel);
}

void ez_mc_stop(void) {
  Free(s_ez);
  s_ez = nullptr;
}
