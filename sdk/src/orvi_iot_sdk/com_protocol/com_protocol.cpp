// Packing and parsing of the cloud link's and the LAN control's frames.
#include "orvi_iot_sdk/com_protocol/com_protocol.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"

namespace {

// Selects the Base64 and MD5 form: "2.1" on the MQTT channel and "3.1" on any other channel value.
// The match is on the exact text, so "2.10" or " 2.1" match neither form.
bool FormA(uint32_t channel, const char* v) {
  return channel == COM_CHANNEL_MQTT ? strcmp(v, "2.1") == 0 : strcmp(v, "3.1") == 0;
}
// Selects the CRC form: "2.2" on MQTT, and "3.2" or "3.3" otherwise. com_pack and com_parse both
// refuse a version that neither FormA nor FormB accepts.
bool FormB(uint32_t channel, const char* v) {
  return channel == COM_CHANNEL_MQTT ? strcmp(v, "2.2") == 0 : (strcmp(v, "3.2") == 0 || strcmp(v, "3.3") == 0);
}

// The AES key is the first 16 bytes of the key text, zero-filled when the text is shorter. A
// 10-character key gives 10 key bytes followed by 6 zeros, and any characters past the 16th are
// ignored.
void Key16(const char* key, uint8_t out[16]) {
  memset(out, 0, 16);
  memcpy(out, key, strnlen(key, 16));
}

// Writes big-endian, so 0x01020304 becomes the bytes 01 02 03 04. GetBe32 reads the CRC, serial
// and source fields back in the same order.
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t GetBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The 16 signature characters: digest bytes 4 to 11 of MD5("data=" + b64 + "||" + prefix + version + "||" + key).
void Signature(uint32_t channel, const char* version, const char* key, const char* b64, size_t b64_len, char out[17]) {
  // The prefix names the channel ("pv=" on MQTT, "lpv=" otherwise). A frame signed for one channel
  // therefore fails the check on the other, even with the same key and version.
  std::string text = "data=" + std::string(b64, b64_len) + "||" + (channel == COM_CHANNEL_MQTT ? "pv=" : "lpv=") +
                     version + "||" + key;
  uint8_t digest[16];
  uni_md5_digest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  // Each of the 8 middle digest bytes becomes two lowercase hex digits. snprintf with size 3
  // writes a terminator each time, so out ends with '\0' at index 16, which is why it needs 17
  // bytes.
  for (int i = 0; i < 8; ++i) snprintf(out + 2 * i, 3, "%02x", digest[4 + i]);
}

// The plain text of a message; empty on failure.
std::string PlainText(uint32_t channel, bool form_a, const char* json, int32_t protocol, int32_t serial, uint32_t now) {
  char head[96];
  if (channel == COM_CHANNEL_MQTT) {
    // On MQTT the caller's JSON becomes the value of "data" next to protocol and time. In form A,
    // protocol 5, time 1700 and serial 7 give {"protocol":5,"t":1700,"data":{...},"s":7}; form B
    // leaves out "s".
    snprintf(head, sizeof(head), "{\"protocol\":%d,\"t\":%u,\"data\":", protocol, now);
    std::string text = std::string(head) + json;
    if (form_a) text += ",\"s\":" + std::to_string(serial);
    return text + "}";
  }
  // On the LAN the caller's object is reopened at its last '}' and "t" (plus "s" in form A) is
  // added inside it, so {"a":1} becomes {"a":1,"t":1700}. Text without any '}' gives an empty
  // result, which com_pack treats as failure.
  const char* last = strrchr(json, '}');
  if (last == nullptr) {
    PR_ERR("Find last } fails %d", -1);
    return "";
  }
  std::string text(json, static_cast<size_t>(last - json));
  text += ",\"t\":" + std::to_string(now);
  if (form_a) text += ",\"s\":" + std::to_string(serial);
  return text + "}";
}

// Form A: version, signature over the Base64 text, then the Base64 text of
// the ciphertext (one zero byte behind it).
int __pack_data_with_cmd_pv21_lpv31(uint32_t channel, const char* version, const char* key, const uint8_t* cipher,
                                    uint32_t cipher_len, uint8_t** frame, uint32_t* frame_len) {
  // Base64 needs 4 characters for every started group of 3 bytes, and 20 bytes are spare. With 32
  // cipher bytes that is (34/3)*4 = 44 characters and a capacity of 64; the memset below keeps the
  // text zero-terminated.
  uint32_t b64_cap = (cipher_len + 2) / 3 * 4 + 20;
  uint8_t* out = static_cast<uint8_t*>(Malloc(19 + b64_cap));
  if (out == nullptr) {
    PR_ERR("Malloc Fails %d", OPRT_MALLOC_FAILED);
    return OPRT_MALLOC_FAILED;
  }
  memset(out, 0, 19 + b64_cap);
  char* b64 = reinterpret_cast<char*>(out + 19);
  uni_base64_encode(cipher, b64, static_cast<int>(cipher_len));
  size_t b64_len = strlen(b64);
  char sign[17];
  Signature(channel, version, key, b64, b64_len, sign);
  // Bytes 0-2 hold the three version characters and bytes 3-18 the hex signature, with the Base64
  // text after them. frame_len counts neither the spare space nor the terminator.
  memcpy(out, version, 3);
  memcpy(out + 3, sign, 16);
  *frame = out;
  *frame_len = static_cast<uint32_t>(19 + b64_len);
  return 0;
}

// Form B: version, CRC-32 (MQTT; zeros on the LAN), serial number, source id
// 1, then the ciphertext.
int __pack_data_with_cmd_pv22_lpv32(uint32_t channel, const char* version, int32_t serial, const uint8_t* cipher,
                                    uint32_t cipher_len, uint8_t** frame, uint32_t* frame_len) {
  // Layout: bytes 0-2 are the version, 3-6 the CRC, 7-10 the serial, 11-14 the source id, and the
  // ciphertext starts at byte 15. One zero byte follows the ciphertext and is not counted in
  // frame_len.
  uint8_t* out = static_cast<uint8_t*>(Malloc(15 + cipher_len + 1));
  if (out == nullptr) {
    PR_ERR("Malloc Fails %d", OPRT_MALLOC_FAILED);
    return OPRT_MALLOC_FAILED;
  }
  memset(out, 0, 15 + cipher_len + 1);
  memcpy(out, version, 3);
  PutBe32(out + 7, static_cast<uint32_t>(serial));
  PutBe32(out + 11, 1);
  memcpy(out + 15, cipher, cipher_len);
  uint32_t len = 15 + cipher_len;
  // The CRC covers the frame from the serial onward, so it is computed only after serial, source
  // id and ciphertext are in place. LAN frames keep bytes 3-6 zero from the memset.
  if (channel == COM_CHANNEL_MQTT) PutBe32(out + 3, uni_crc32(out + 7, (len - 7) & 0xffff));
  *frame = out;
  *frame_len = len;
  return 0;
}

// Form A: the signature over the Base64 text as received must match; the
// ciphertext is decoded into a Malloc'd buffer (*decoded, the caller frees it).
int __parse_data_with_pv21_lpv31(uint32_t channel, const char* version, const char* key, const uint8_t* frame,
                                 uint32_t frame_len, uint8_t** decoded, uint32_t* cipher_len) {
  // Version and signature take 19 bytes; a frame that ends within them
  // carries no text at all.
  if (frame_len < 19) {
    PR_ERR("data Len Invalid %u", frame_len);
    return OPRT_INVALID_PARM;
  }
  // The Base64 text runs to the end of the frame (or an earlier zero).
  std::string b64(reinterpret_cast<const char*>(frame + 19),
                  strnlen(reinterpret_cast<const char*>(frame + 19), frame_len - 19));
  // The decoded bytes need at most 3/4 of the Base64 text's length, and that text is shorter than
  // frame_len, so a buffer of frame_len bytes is enough.
  uint8_t* out = static_cast<uint8_t*>(Malloc(frame_len));
  if (out == nullptr) {
    PR_ERR("Malloc %u Fails", frame_len);
    return OPRT_MALLOC_FAILED;
  }
  // Decoding happens before the signature check. On a mismatch the decoded bytes are freed below
  // and never reach the caller.
  uint32_t len = static_cast<uint32_t>(uni_base64_decode(b64.c_str(), out));
  char sign[17];
  Signature(channel, version, key, b64.data(), b64.size(), sign);
  // The signature is recomputed over the Base64 text exactly as received and compared with the 16
  // characters at bytes 3-18.
  if (memcmp(sign, frame + 3, 16) != 0) {
    PR_ERR("md5 check not match %.16s-%s", reinterpret_cast<const char*>(frame + 3), sign);
    Free(out);
    return OPRT_COM_ERROR;
  }
  *decoded = out;
  *cipher_len = len;
  return 0;
}

// Form B: on MQTT the CRC-32 must match; the ciphertext follows the 15-byte head.
int __parse_data_with_pv22_lpv32(uint32_t channel, const uint8_t* frame, uint32_t frame_len, const uint8_t** cipher,
                                 uint32_t* cipher_len) {
  if (channel == COM_CHANNEL_MQTT) {
    // The CRC runs over the same span as in packing, from byte 7 to the end of the frame, and is
    // compared with the big-endian value at bytes 3-6. com_parse has already required at least 15
    // bytes, so the whole head is present.
    uint32_t crc = uni_crc32(frame + 7, (frame_len - 7) & 0xffff);
    if (crc != GetBe32(frame + 3)) {
      PR_ERR("crc check fails %x %x", crc, GetBe32(frame + 3));
      return COM_ERR_CRC;
    }
  }
  *cipher = frame + 15;
  *cipher_len = frame_len - 15;
  return 0;
}

}  // namespace

// The plain text, with time now, is encrypted with AES-128-ECB under Key16(key) and then wrapped
// in the form the version selects. *frame is Malloc'd by the form's packer and is set only when
// that packer succeeds.
int com_pack(uint32_t channel, const char* version, const char* key, const char* json, int32_t protocol,
             int32_t serial, uint32_t now, uint8_t** frame, uint32_t* frame_len) {
  if (json == nullptr || frame == nullptr || frame_len == nullptr || version == nullptr || key == nullptr) {
    PR_ERR("Invalid Param");
    return OPRT_INVALID_PARM;
  }
  // Only LAN (0) and MQTT (1) pass; any larger channel value is refused.
  if (channel > COM_CHANNEL_MQTT) {
    PR_ERR("Invlaid Cmd:%u", channel);
    return OPRT_COM_ERROR;
  }
  bool form_a = FormA(channel, version);
  if (!form_a && !FormB(channel, version)) {
    PR_ERR(channel == COM_CHANNEL_MQTT ? "Data To MQTT But No Match Parse %s" : "Data To LAN But No Match Parse %s",
           version);
    return OPRT_COM_ERROR;
  }
  PR_TRACE(channel == COM_CHANNEL_MQTT ? "Data To MQTT AND V=%s" : "Data To LAN AND V=%s", version);
  std::string plain = PlainText(channel, form_a, json, protocol, serial, now);
  if (plain.empty()) return OPRT_COM_ERROR;
  uint8_t aes[16];
  Key16(key, aes);
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  int ret = aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()),
                              &cipher, &cipher_len, aes);
  if (ret != 0) {
    PR_ERR("aes128_ecb_encode error:%d", ret);
    return ret;
  }
  ret = form_a ? __pack_data_with_cmd_pv21_lpv31(channel, version, key, cipher, cipher_len, frame, frame_len)
               : __pack_data_with_cmd_pv22_lpv32(channel, version, serial, cipher, cipher_len, frame, frame_len);
  // The frame holds its own copy of the ciphertext (a memcpy in form B, the Base64 text in form
  // A), so the AES buffer is released whether the wrapping succeeded or failed.
  aes_free_buf(cipher);
  return ret;
}

int com_parse(uint32_t channel, const char* version, const char* key, const uint8_t* frame, uint32_t frame_len,
              char** json) {
  // 15 bytes is the form-B head. Form A needs 19 bytes, which its own parser checks next.
  if (frame == nullptr || frame_len <= 14) {
    PR_ERR("data is NULL OR Len Invalid %u", frame_len);
    return OPRT_INVALID_PARM;
  }
  if (json == nullptr || version == nullptr || key == nullptr) return OPRT_INVALID_PARM;
  if (channel > COM_CHANNEL_MQTT) {
    PR_ERR("Invlaid Cmd:%u", channel);
    return OPRT_COM_ERROR;
  }
  bool form_a = FormA(channel, version);
  if (!form_a && !FormB(channel, version)) {
    PR_ERR(channel == COM_CHANNEL_MQTT ? "Data From MQTT But No Match Parse %s"
                                       : "Data From LAN But No Match Parse %s",
           version);
    return OPRT_COM_ERROR;
  }
  PR_TRACE(channel == COM_CHANNEL_MQTT ? "Data From MQTT AND V=%s" : "Data From LAN AND V=%s", version);
  uint8_t aes[16];
  Key16(key, aes);
  const uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  uint8_t* decoded = nullptr;
  int ret = form_a ? __parse_data_with_pv21_lpv31(channel, version, key, frame, frame_len, &decoded, &cipher_len)
                   : __parse_data_with_pv22_lpv32(channel, frame, frame_len, &cipher, &cipher_len);
  if (ret != 0) return ret;
  // From here on both forms decrypt through the same cipher pointer. In form A it points into the
  // decoded buffer, which must stay alive until decryption ends.
  if (form_a) cipher = decoded;
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  // AES-ECB works on whole 16-byte blocks. An empty length or one that is not a multiple of 16 is
  // refused with -1 without calling the decoder, so 40 bytes fail and 48 pass.
  ret = cipher_len > 0 && cipher_len % 16 == 0 ? aes128_ecb_decode(cipher, cipher_len, &plain, &plain_len, aes) : -1;
  // The decoded buffer is freed on every path here; form B leaves it null.
  Free(decoded);
  if (ret != 0) {
    PR_ERR("aes128_ecb_decode error:%d", ret);
    return ret;
  }
  // n is the plain-text length once the padding is removed. A negative value is an error and is
  // returned unchanged.
  int n = aes_get_unpadded_len(plain, plain_len);
  if (n < 0) {
    aes_free_buf(plain);
    PR_ERR("aes128_ecb_decode error:%d", n);
    return n;
  }
  // The text ends at its last "}".
  int end = n - 1;
  while (end >= 0 && plain[end] != '}') --end;
  // Trailing bytes after the last '}' inside the unpadded length are dropped. Text with no '}' at
  // all is refused.
  if (end < 0) {
    PR_ERR("find last } fails %d", -1);
    aes_free_buf(plain);
    return OPRT_COM_ERROR;
  }
  // The buffer holds bytes 0 to end plus a terminator, so a '}' at index 9 needs 11 bytes. The
  // caller frees *json with Free.
  char* out = static_cast<char*>(Malloc(static_cast<size_t>(end) + 2));
  if (out == nullptr) {
    aes_free_buf(plain);
    return OPRT_MALLOC_FAILED;
  }
  memcpy(out, plain, static_cast<size_t>(end) + 1);
  out[end + 1] = '\0';
  aes_free_buf(plain);
  *json = out;
  return 0;
}

int pack_data_with_cmd(uint32_t channel, const char* json, int32_t protocol, int32_t serial, uint8_t** frame,
                       uint32_t* frame_len) {
  GwCntl* gw = get_gw_cntl();
  // The version text comes from the gateway record per channel: pv on MQTT and lpv on the LAN.
  const char* version = channel == COM_CHANNEL_MQTT ? gw->gw_if.pv : gw->gw_if.lpv;
  return com_pack(channel, version, gw->gw_ai.lckey, json, protocol, serial, uni_get_posix_time(), frame, frame_len);
}

int parse_data_with_cmd(uint32_t channel, const uint8_t* frame, uint32_t frame_len, char** json) {
  GwCntl* gw = get_gw_cntl();
  const char* version = channel == COM_CHANNEL_MQTT ? gw->gw_if.pv : gw->gw_if.lpv;
  int ret = com_parse(channel, version, gw->gw_ai.lckey, frame, frame_len, json);
  // The sequence check of the command link (it passes while the link runs
  // over verified TLS). It runs once the frame decrypted with our key, so a
  // frame forged with a high number cannot shut out the real ones.
  if (ret == 0 && channel == COM_CHANNEL_MQTT && FormB(channel, version)) {
    // The source id is read from bytes 11-14 and the serial from bytes 7-10 of the form-B head; a
    // successful com_parse guarantees at least 15 bytes. If the sequence check refuses, the JSON
    // is freed and *json is nulled, so the caller gets only the error.
    ret = mqc_seq_replay_check(GetBe32(frame + 11), GetBe32(frame + 7));
    if (ret != 0) {
      Free(*json);
      *json = nullptr;
    } else {
      PR_TRACE("pcmcd check success! from %u %u", GetBe32(frame + 11), GetBe32(frame + 7));
    }
  }
  return ret;
}
