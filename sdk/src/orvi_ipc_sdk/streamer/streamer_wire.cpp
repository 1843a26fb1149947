// Wire formats of the streaming gateway link (see streamer_wire.h).
#include "orvi_ipc_sdk/streamer/streamer_wire.h"

#include <mbedtls/md.h>

#include <cstdio>
#include <cstring>

namespace {

// Writes big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04.
void Put32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// Writes the high word first, so the eight bytes are big-endian like Put32.
void Put64(uint8_t* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out + 4, static_cast<uint32_t>(v));
}

uint32_t Get32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
         static_cast<uint32_t>(in[2]) << 8 | in[3];
}

// Reads the high word from the first four bytes and the low word from the next four, which undoes
// Put64.
uint64_t Get64(const uint8_t* in) { return static_cast<uint64_t>(Get32(in)) << 32 | Get32(in + 4); }

}  // namespace

// Lays out version at 0, type at 4, payload length at 8 and the IV at 12, so out must hold 12 +
// TSTREAM_IV_LEN bytes.
void tstream_put_header(uint8_t* out, uint32_t type, uint32_t length, const uint8_t iv[TSTREAM_IV_LEN]) {
  Put32(out, TSTREAM_VERSION);
  Put32(out + 4, type);
  Put32(out + 8, length);
  memcpy(out + 12, iv, TSTREAM_IV_LEN);
}

// Copies the version as read; comparing it with TSTREAM_VERSION is left to the caller.
void tstream_get_header(const uint8_t* in, TStreamHeader* header) {
  header->version = Get32(in);
  header->type = Get32(in + 4);
  header->length = Get32(in + 8);
  memcpy(header->iv, in + 12, TSTREAM_IV_LEN);
}

// The session field is zero-filled first, so an id shorter than TSTREAM_SESSION_LEN ends in zeros,
// while a longer one is cut to that length with no terminator in the field.
void tstream_put_cmd_sub(uint8_t* out, uint32_t cmd, const char* session_id) {
  Put32(out, cmd);
  memset(out + 4, 0, TSTREAM_SESSION_LEN);
  size_t n = strnlen(session_id, TSTREAM_SESSION_LEN);
  memcpy(out + 4, session_id, n);
}

// The added terminator makes session_id a string even when the field is full.
uint32_t tstream_get_cmd_sub(const uint8_t* in, char session_id[TSTREAM_SESSION_LEN + 1]) {
  memcpy(session_id, in + 4, TSTREAM_SESSION_LEN);
  session_id[TSTREAM_SESSION_LEN] = '\0';
  return Get32(in);
}

// Seven 32-bit words fill bytes 0 to 27, then the timestamp sits at 28 and the pts at 36, 44 bytes
// in all.
void tstream_put_video_sub(uint8_t* out, const TStreamVideoSub* sub) {
  Put32(out, sub->stream_bit);
  Put32(out + 4, sub->seq);
  Put32(out + 8, sub->frame_type);
  Put32(out + 12, sub->codec);
  Put32(out + 16, sub->width);
  Put32(out + 20, sub->height);
  Put32(out + 24, sub->fps);
  Put64(out + 28, sub->timestamp);
  Put64(out + 36, sub->pts);
}

void tstream_put_audio_sub(uint8_t* out, const TStreamAudioSub* sub) {
  Put32(out, sub->stream_bit);
  Put32(out + 4, sub->seq);
  Put32(out + 8, sub->databits);
  Put32(out + 12, sub->sample_rate);
  Put32(out + 16, sub->codec);
  // The word at 20 is written as zero, which puts the timestamp at 24 and the pts at 32, 40 bytes
  // in all.
  Put32(out + 20, 0);
  Put64(out + 24, sub->timestamp);
  Put64(out + 32, sub->pts);
}

void tstream_get_audio_sub(const uint8_t* in, TStreamAudioSub* sub) {
  sub->stream_bit = Get32(in);
  sub->seq = Get32(in + 4);
  sub->databits = Get32(in + 8);
  sub->sample_rate = Get32(in + 12);
  sub->codec = Get32(in + 16);
  sub->timestamp = Get64(in + 24);
  sub->pts = Get64(in + 32);
}

// HMAC-SHA256 with the key's strlen bytes as key, over head_len bytes of head and then exactly 16
// bytes of tail; any library error gives -1, and the context is freed in every path.
int tstream_frame_sign(const char* key, const uint8_t* head, size_t head_len, const uint8_t* tail,
                       uint8_t out[TSTREAM_SIGN_LEN]) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  int ret = mbedtls_md_setup(&ctx, info, 1);
  if (ret == 0) ret = mbedtls_md_hmac_starts(&ctx, reinterpret_cast<const uint8_t*>(key), strlen(key));
  if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, head, head_len);
  if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, tail, 16);
  if (ret == 0) ret = mbedtls_md_hmac_finish(&ctx, out);
  mbedtls_md_free(&ctx);
  return ret == 0 ? 0 : -1;
}

int tstream_hmac_hex(const char* key, const char* text, char out[65]) {
  uint8_t digest[32];
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (mbedtls_md_hmac(info, reinterpret_cast<const uint8_t*>(key), strlen(key),
                      reinterpret_cast<const uint8_t*>(text), strlen(text), digest) != 0) {
    out[0] = '\0';
    return -1;
  }
  // Each step writes two lowercase hex digits and a terminator, so out ends as 64 digits and a NUL
  // at out[64].
  for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return 0;
}

// ORs the XOR of every pair over all n bytes, without stopping at the first difference; it returns
// 1 when equal, and also when n is 0.
int tstream_equal(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

// For "sign=ab12,random=9f" the signature is "ab12" and the random is "9f". The first '=' must
// come before the first comma, and no comma may follow the second '='. Each value must be 1 to 64
// characters. On any failure both outputs stay empty.
int tstream_parse_authorization(const char* text, char signature[65], char random[65]) {
  signature[0] = random[0] = '\0';
  if (text == nullptr) return -1;
  const char* comma = strchr(text, ',');
  if (comma == nullptr) return -1;
  const char* eq1 = static_cast<const char*>(memchr(text, '=', comma - text));
  const char* eq2 = strchr(comma + 1, '=');
  if (eq1 == nullptr || eq2 == nullptr || strchr(eq2 + 1, ',') != nullptr) return -1;
  size_t sign_len = comma - (eq1 + 1);
  size_t rand_len = strlen(eq2 + 1);
  if (sign_len == 0 || sign_len > 64 || rand_len == 0 || rand_len > 64) return -1;
  memcpy(signature, eq1 + 1, sign_len);
  signature[sign_len] = '\0';
  memcpy(random, eq2 + 1, rand_len + 1);
  return 0;
}

int tstream_server_sign_text(char* out, size_t size, const char* user, const char* session_id, const char* dev_id,
                             const char* device_random) {
  // Joins the four fields with ':' and returns the length; for example, with size 8 an 8-character
  // text gives n = 8 >= 8, so the result is -1.
  int n = snprintf(out, size, "%s:%s:%s:%s", user, session_id, dev_id, device_random);
  return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int tstream_device_sign_text(char* out, size_t size, const char* user, const char* session_id, const char* dev_id,
                             const char* server_signature, const char* server_random) {
  // Joins five fields with ':', with the same rule that a truncated text or a print error gives
  // -1.
  int n = snprintf(out, size, "%s:%s:%s:%s:%s", user, session_id, dev_id, server_signature, server_random);
  return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}
