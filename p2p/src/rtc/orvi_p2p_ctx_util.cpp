// Context helpers without threads: option clamps, secret masking of log
// texts, DTLS identities and the channel decrypt hook.
#include <mbedtls/aes.h>

#include <cstring>

#include "rtc/orvi_p2p_chan_crypto.h"
#include "rtc/orvi_p2p_ctx.h"
#include "util/orvi_p2p_identity.h"
#include "util/orvi_p2p_log.h"

namespace {

const uint32_t kMaxBufferSize = 819200;

}  // namespace

// Clamps in place: channel count to ORVI_P2P_MAX_CHANNELS, session count to 1024, video bitrate
// into 600..4000 kbps, then each channel's buffer sizes. For example a bitrate of 250 becomes 600,
// and a send size of 1000000 on channel 1 becomes 819200.
void ctx_clamp_options(RtcOptions* o) {
  if (o->max_channel_number > ORVI_P2P_MAX_CHANNELS) o->max_channel_number = ORVI_P2P_MAX_CHANNELS;
  if (o->max_session_number > 1024) o->max_session_number = 1024;
  if (o->video_bitrate_kbps < 600) o->video_bitrate_kbps = 600;
  if (o->video_bitrate_kbps > 4000) o->video_bitrate_kbps = 4000;
  for (uint32_t i = 0; i < ORVI_P2P_MAX_CHANNELS; ++i) {
    // Channels past the configured count get zero-sized buffers, so no earlier sizes remain for
    // them.
    if (i >= o->max_channel_number) {
      o->max_send_buffer_size[i] = 0;
      o->max_recv_buffer_size[i] = 0;
      continue;
    }
    // Channels 1 and 3 carry video: a larger floor.
    uint32_t floor = (i == 1 || i == 3) ? 512000 : 51200;
    // Both sizes of a channel get the same floor and ceiling; a receive size of 0 on channel 2
    // becomes 51200.
    uint32_t* sizes[2] = {&o->max_send_buffer_size[i], &o->max_recv_buffer_size[i]};
    for (uint32_t* size : sizes) {
      if (*size < floor) *size = floor;
      if (*size > kMaxBufferSize) *size = kMaxBufferSize;
    }
  }
}

// Copies text byte by byte unless a secret key starts at the current position. Output stops at
// out_size - 1 bytes and is terminated when out_size > 0; the return is the byte count written.
// Example: {"aesKey": "abc"} becomes {"aesKey": "***"}.
size_t ctx_mask_secrets(const char* text, size_t len, char* out, size_t out_size) {
  static const char* const kJsonKeys[] = {"\"aesKey\"", "\"icePassword\"", "\"credential\""};
  static const char* const kSdpKeys[] = {"a=aes-key:", "a=ice-pwd:"};
  size_t o = 0;
  auto put = [&](const char* s, size_t n) {
    for (size_t k = 0; k < n && o + 1 < out_size; ++k) out[o++] = s[k];
  };
  size_t i = 0;
  while (i < len) {
    bool masked = false;
    for (const char* key : kJsonKeys) {
      size_t n = strlen(key);
      if (i + n > len || memcmp(text + i, key, n) != 0) continue;
      size_t j = i + n;
      while (j < len && (text[j] == ' ' || text[j] == ':')) ++j;
      if (j >= len || text[j] != '"') continue;
      // Copy up to and with the opening quote, then skip the value.
      put(text + i, j + 1 - i);
      put("***", 3);
      ++j;
      while (j < len && text[j] != '"') j += (text[j] == '\\' && j + 1 < len) ? 2 : 1;
      i = j;
      masked = true;
      break;
    }
    if (masked) continue;
    for (const char* key : kSdpKeys) {
      size_t n = strlen(key);
      if (i + n > len || memcmp(text + i, key, n) != 0) continue;
      put(text + i, n);
      put("***", 3);
      size_t j = i + n;
      while (j < len && text[j] != '\r' && text[j] != '\n' && text[j] != '\\' && text[j] != '"') ++j;
      i = j;
      masked = true;
      break;
    }
    if (masked) continue;
    put(text + i, 1);
    ++i;
  }
  if (out_size > 0) out[o] = '\0';
  return o;
}

// Three dependent steps: key, then a certificate made from that key, then its sha-256 fingerprint.
// Any failure returns -1 with the record partly filled. The length variables start at the buffer
// capacities and are passed by address; their final values are stored.
int ctx_make_identity(DtlsIdentity* identity) {
  memset(identity, 0, sizeof(*identity));
  size_t key_len = sizeof(identity->key);
  size_t cert_len = sizeof(identity->cert);
  if (orvi_p2p_gen_ec_key(identity->key, &key_len) != 0) return -1;
  if (orvi_p2p_gen_cert(identity->key, key_len, identity->cert, &cert_len) != 0) return -1;
  if (orvi_p2p_cert_fingerprint("sha-256", identity->cert, cert_len, identity->fingerprint,
                                sizeof(identity->fingerprint)) != 0)
    return -1;
  identity->key_len = static_cast<uint32_t>(key_len);
  identity->cert_len = static_cast<uint32_t>(cert_len);
  return 0;
}

// Decrypts one segment laid out as a 16-byte IV then ciphertext, which must be a nonzero multiple
// of 16 bytes. Returns the plaintext length without padding, 0 for a bad pad, or -1 or the decrypt
// error. E.g. len 48: payload 32, last byte 5, result 27.
int ctx_session_chan_process_pkt(RtcChannelCipher* chan, int len, const uint8_t* in, uint8_t* out) {
  if (chan == nullptr || in == nullptr || out == nullptr) return -1;
  int payload = len - 16;
  if (payload < 1 || payload % 16 != 0) return -1;
  uint8_t iv[16];
  // CBC decryption updates the IV in place, so a copy keeps the input unchanged.
  memcpy(iv, in, 16);
  if (chan->aes != nullptr && chan->aes->on_create != nullptr) {
    int ret = chan->aes->on_decrypt(chan->decrypt_ctx, payload, iv, in + 16, out);
    if (ret != 0) return ret;
  } else {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int ret = mbedtls_aes_setkey_dec(&aes, chan->key, 128);
    if (ret == 0) ret = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, static_cast<size_t>(payload), iv, in + 16, out);
    mbedtls_aes_free(&aes);
    if (ret != 0) return ret;
  }
  // Only pad counts 1 to 16 are padding; anything else marks a bad segment.
  int pad = out[payload - 1];
  if (pad >= 1 && pad <= 16 && pad < payload) return payload - pad;
  return 0;
}
