// The pre-shared key of the TLS layer. The identity carries 16 random bytes
// and the MD5 of the device's two identity texts; the key is derived from the
// identity and the hint the server sends in its key exchange, so the server
// can derive it again from what it receives. mbedtls has no client-side PSK
// callback, so the hint is read from the server's handshake messages as the
// handshake's own receive callback passes them on.
#include <atomic>
#include <cstring>

#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_middleware/tls/orvi_tls_internal.h"

namespace {

std::atomic<const char*> g_psk_first{nullptr};
std::atomic<const char*> g_psk_second{nullptr};

const uint8_t kHandshake = 22;
const uint8_t kServerHello = 2;
const uint8_t kServerKeyExchange = 12;
const uint8_t kServerHelloDone = 14;
const int32_t kPskSuite = 0x00AE;   // TLS_PSK_WITH_AES_128_CBC_SHA256

// One whole handshake message. Returns false when sniffing is over.
bool on_message(TlsHintSniffer* s, uint8_t type, const uint8_t* body, uint32_t len,
                void (*on_hint)(void*, const uint8_t*, size_t), void* arg) {
  if (type == kServerHello) {
    // version (2), random (32), session id (1 + n), cipher suite (2)
    if (len < 35 || len < 35u + body[34] + 2u) return false;
    uint32_t at = 35u + body[34];
    s->suite = (body[at] << 8) | body[at + 1];
    return s->suite == kPskSuite;
  }
  if (s->suite != kPskSuite) return false;
  if (type == kServerKeyExchange) {
    if (len < 2) return false;
    uint32_t hint_len = (static_cast<uint32_t>(body[0]) << 8) | body[1];
    if (hint_len > len - 2) return false;
    on_hint(arg, body + 2, hint_len);
    return false;
  }
  return type != kServerHelloDone;
}

}  // namespace

void orvi_tls_set_psk_source(const char* first, const char* second) {
  g_psk_first.store(first);
  g_psk_second.store(second);
}

bool tls_psk_make_identity(uint8_t identity[ORVI_TLS_PSK_IDENTITY_LEN]) {
  const char* first = g_psk_first.load();
  const char* second = g_psk_second.load();
  if (first == nullptr || second == nullptr) return false;
  identity[0] = 0x01;
  if (uni_random_bytes(identity + 1, 16, 0) != 0) return false;
  uni_md5_digest(reinterpret_cast<const uint8_t*>(first), strlen(first), identity + 17);
  identity[33] = '_';
  uni_md5_digest(reinterpret_cast<const uint8_t*>(second), strlen(second), identity + 34);
  // The identity travels as text on some servers: no zero bytes in it.
  for (int i = 0; i < ORVI_TLS_PSK_IDENTITY_LEN; ++i) {
    if (identity[i] == 0) identity[i] = '?';
  }
  return true;
}

void tls_psk_make_key(const uint8_t identity[ORVI_TLS_PSK_IDENTITY_LEN], const uint8_t* hint, size_t hint_len,
                      uint8_t key[ORVI_TLS_PSK_KEY_LEN]) {
  uint8_t aes_key[16];
  uint8_t iv[16];
  uni_md5_digest(hint, hint_len, aes_key);
  uni_md5_digest(identity + 1, 49, iv);
  aes128_cbc_encode_raw(identity + 1, 32, aes_key, iv, key);
  memset(aes_key, 0, sizeof(aes_key));
}

void tls_sniffer_init(TlsHintSniffer* sniffer) {
  memset(sniffer, 0, sizeof(*sniffer));
  sniffer->suite = -1;
}

void tls_sniffer_feed(TlsHintSniffer* s, const uint8_t* data, size_t len,
                      void (*on_hint)(void* arg, const uint8_t* hint, size_t hint_len), void* arg) {
  size_t at = 0;
  while (s->done == 0 && at < len) {
    if (s->header_got < sizeof(s->header)) {
      s->header[s->header_got++] = data[at++];
      if (s->header_got == sizeof(s->header)) {
        s->content_type = s->header[0];
        s->body_left = (static_cast<uint32_t>(s->header[3]) << 8) | s->header[4];
        // Past the handshake records in the clear there is nothing to learn.
        if (s->content_type != kHandshake) s->done = 1;
        if (s->body_left == 0) s->header_got = 0;
      }
      continue;
    }
    size_t take = len - at < s->body_left ? len - at : s->body_left;
    if (take > sizeof(s->hs) - s->hs_len) {
      s->done = 1;
      break;
    }
    memcpy(s->hs + s->hs_len, data + at, take);
    s->hs_len += static_cast<uint32_t>(take);
    s->body_left -= static_cast<uint32_t>(take);
    at += take;
    if (s->body_left == 0) s->header_got = 0;
    while (s->done == 0 && s->hs_len >= 4) {
      uint32_t msg_len = (static_cast<uint32_t>(s->hs[1]) << 16) | (s->hs[2] << 8) | s->hs[3];
      if (msg_len > sizeof(s->hs) - 4) {
        s->done = 1;
        break;
      }
      if (s->hs_len < 4 + msg_len) break;
      if (!on_message(s, s->hs[0], s->hs + 4, msg_len, on_hint, arg)) s->done = 1;
      memmove(s->hs, s->hs + 4 + msg_len, s->hs_len - 4 - msg_len);
      s->hs_len -= 4 + msg_len;
    }
  }
}
