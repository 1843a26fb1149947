// Wire formats of the P2P viewing sessions (see transfer_wire.h).
#include "orvi_ipc_sdk/transfer/transfer_wire.h"

#include <cstdio>
#include <cstring>

#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/rtp_pack/rtp_pack.h"

namespace {

// Wire index i stands for this table's rate. transfer_wire_sample_index and transfer_sample_rate
// map the nine entries both ways.
const uint32_t kSampleRates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
constexpr uint32_t kSampleRateCount = sizeof(kSampleRates) / sizeof(kSampleRates[0]);

// All multi-byte fields are little-endian: 0x1234 is written as 0x34, 0x12.
void PutU16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void PutU64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A text field of the record: at most field bytes, cut at the first zero.
void TakeField(const uint8_t* field, size_t size, char* out) {
  // strnlen bounds the copy to size bytes, so out must hold size + 1 bytes.
  size_t n = strnlen(reinterpret_cast<const char*>(field), size);
  memcpy(out, field, n);
  out[n] = '\0';
}

}  // namespace

uint32_t transfer_get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void transfer_put_u32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t transfer_wire_audio_codec(uint32_t media_codec) {
  // Media codecs 101 to 109 become wire codecs 129 to 137 (+28); anything else is logged and sent
  // as 129.
  if (media_codec >= 101 && media_codec <= 109) return media_codec + 28;
  PR_ERR("video type error[%d]", static_cast<int>(media_codec));
  return 129;
}

uint32_t transfer_wire_sample_index(uint32_t hz) {
  for (uint32_t i = 0; i < kSampleRateCount; ++i) {
    if (kSampleRates[i] == hz) return i;
  }
  PR_ERR("not support type[%d]", static_cast<int>(hz));
  // An unknown rate falls back to index 0 (8000).
  return 0;
}

uint32_t transfer_wire_databits(uint32_t bits) {
  // 8 bits maps to 0. Anything else maps to 1 (16 bits), with a log for values other than 16.
  if (bits == 8) return 0;
  if (bits != 16) PR_ERR("not support databits[%d]", static_cast<int>(bits));
  return 1;
}

uint32_t transfer_wire_channel_mode(uint32_t mode) {
  if (mode <= 1) return mode;
  PR_ERR("not support channel[%d]", static_cast<int>(mode));
  return 0;
}

uint32_t transfer_wire_video_codec(uint32_t media_codec) {
  // Video codecs 1 to 4 become 17 to 20; any other value becomes 18.
  return media_codec >= 1 && media_codec <= 4 ? media_codec + 16 : 18;
}

int transfer_wire_audio_packable(uint32_t wire_codec) {
  // Only AAC and wire codecs 129, 133 and 134 have packers. The sender thread takes frames of
  // other codecs off the ring buffer unsent.
  return wire_codec == TRANSFER_WIRE_AAC || wire_codec == 129 || wire_codec == 133 || wire_codec == 134;
}

int transfer_device_audio_codec(uint32_t wire_codec) {
  // Reverses the +28 over wire codecs 128 to 137; any other value gives -1.
  return wire_codec >= 128 && wire_codec <= 137 ? static_cast<int>(wire_codec) - 28 : -1;
}

int transfer_sample_rate(uint32_t index) {
  return index < kSampleRateCount ? static_cast<int>(kSampleRates[index]) : -1;
}

int transfer_databits(uint32_t index) {
  if (index == 0) return 8;
  if (index == 1) return 16;
  return -1;
}

int transfer_channel_mode(uint32_t mode) { return mode <= 1 ? static_cast<int>(mode) : -1; }

int transfer_stream_channel(uint32_t stream) {
  // Stream 1 maps to channel 2, stream 2 to channel 1, and any other stream to 0.
  if (stream == 1) return 2;
  if (stream == 2) return 1;
  return 0;
}

int transfer_parse_user_info(const uint8_t* data, size_t len, TransferUserInfo* out) {
  // Record layout: the mark at byte 0, the name field at 8 and the proof field at 40.
  if (data == nullptr || out == nullptr || len < TRANSFER_USER_INFO_LEN) return TRANSFER_USER_SHORT;
  memset(out, 0, sizeof(*out));
  out->mark = transfer_get_u32(data);
  if (out->mark != TRANSFER_MARK) return TRANSFER_USER_BAD_MARK;
  TakeField(data + 8, TRANSFER_USER_NAME_LEN, out->name);
  TakeField(data + 40, TRANSFER_PROOF_FIELD_LEN, out->proof);
  return TRANSFER_USER_OK;
}

void transfer_make_proof(const char* password, const char* local_key, char out[TRANSFER_PROOF_HEX_LEN + 1]) {
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, reinterpret_cast<const uint8_t*>(password), strlen(password));
  uni_md5_update(&ctx, reinterpret_cast<const uint8_t*>("||"), 2);
  uni_md5_update(&ctx, reinterpret_cast<const uint8_t*>(local_key), strlen(local_key));
  uint8_t digest[16];
  uni_md5_final(&ctx, digest);
  // The proof is the lowercase hex MD5 of password, "||" and local_key. Each snprintf of size 3
  // writes two digits and a zero, which the next pair overwrites.
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

int transfer_check_user(const TransferUserInfo* info, const char* user, const char* password,
                        const char* local_key) {
  // Any null argument is a refusal (0).
  if (info == nullptr || user == nullptr || password == nullptr || local_key == nullptr) return 0;
  char proof[TRANSFER_PROOF_HEX_LEN + 1];
  transfer_make_proof(password, local_key, proof);
  // Whole texts: a proof with trailing bytes or a longer name is refused.
  int ok = strcmp(info->name, user) == 0 && strcmp(info->proof, proof) == 0;
  // The locally computed proof is wiped before returning.
  memset(proof, 0, sizeof(proof));
  return ok;
}

uint32_t transfer_build_frame_header(uint8_t* out, uint32_t request_id, uint64_t pts, const TransferExt* ext) {
  // The whole maximum area is zeroed first, so unset fields of the short form are zero. Either
  // form ends in the four bytes transfer_set_packet_len fills.
  memset(out, 0, TRANSFER_FRAME_HEADER_MAX);
  transfer_put_u32(out, request_id);
  PutU64(out + 8, pts);
  if (ext == nullptr) return TRANSFER_FRAME_HEADER_MIN;
  // With an extension, word 16 holds 8, and the type and three values follow as 16-bit fields at
  // bytes 24 to 31.
  transfer_put_u32(out + 16, 8);
  PutU16(out + 24, ext->type);
  PutU16(out + 26, ext->v1);
  PutU16(out + 28, ext->v2);
  PutU16(out + 30, ext->v3);
  return TRANSFER_FRAME_HEADER_MAX;
}

void transfer_set_packet_len(uint8_t* header, uint32_t header_len, uint32_t packet_len) {
  transfer_put_u32(header + header_len - 4, packet_len);
}

int transfer_parse_talk_header(const uint8_t* data, size_t len, TransferTalkHeader* out) {
  if (data == nullptr || out == nullptr || len < TRANSFER_TALK_HEADER_LEN) return -1;
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = transfer_get_u32(data + 4 * i);
  out->mark = words[0];
  out->request_id = words[1];
  out->codec = words[2];
  out->sample_index = words[3];
  out->databits_index = words[4];
  out->channel_mode = words[5];
  out->timestamp = words[6];
  out->payload_len = words[7];
  // out is filled even on error, so callers can log mark and payload_len. A bad mark (-2) is
  // checked before length (-3).
  if (out->mark != TRANSFER_MARK) return -2;
  // -3 means the payload would not fit beside the header in a buffer of TRANSFER_TALK_FRAME_MAX
  // bytes.
  if (out->payload_len > TRANSFER_TALK_FRAME_MAX - TRANSFER_TALK_HEADER_LEN) return -3;
  return 0;
}

void transfer_build_talk_header(uint8_t* out, const TransferTalkHeader* h) {
  const uint32_t words[8] = {h->mark,           h->request_id,   h->codec,     h->sample_index,
                             h->databits_index, h->channel_mode, h->timestamp, h->payload_len};
  for (int i = 0; i < 8; ++i) transfer_put_u32(out + 4 * i, words[i]);
}

int transfer_parse_cmd_header(const uint8_t* data, size_t len, TransferCmdHeader* out) {
  if (data == nullptr || out == nullptr || len < TRANSFER_CMD_HEADER_LEN) return -1;
  out->mark = transfer_get_u32(data);
  out->request = transfer_get_u32(data + 4);
  out->reply = transfer_get_u32(data + 8);
  // The type and op are 16-bit fields at bytes 12 and 14; the other fields are 32-bit.
  out->type = GetU16(data + 12);
  out->op = GetU16(data + 14);
  out->payload_len = transfer_get_u32(data + 16);
  return 0;
}

void transfer_build_cmd_header(uint8_t* out, const TransferCmdHeader* h) {
  transfer_put_u32(out, h->mark);
  transfer_put_u32(out + 4, h->request);
  transfer_put_u32(out + 8, h->reply);
  PutU16(out + 12, h->type);
  PutU16(out + 14, h->op);
  transfer_put_u32(out + 16, h->payload_len);
}

uint32_t transfer_pack_reply(const TransferCmdHeader* request, const void* payload, uint32_t payload_len,
                             uint8_t* out, uint32_t out_size) {
  // A payload that does not fit in out returns 0 and writes nothing.
  if (request == nullptr || out == nullptr || out_size < TRANSFER_CMD_HEADER_LEN ||
      payload_len > out_size - TRANSFER_CMD_HEADER_LEN) {
    return 0;
  }
  // The reply copies the request's header, so its request, type and op are echoed; only reply (set
  // to 1) and payload_len change.
  TransferCmdHeader reply = *request;
  reply.reply = 1;
  reply.payload_len = payload_len;
  transfer_build_cmd_header(out, &reply);
  if (payload_len > 0) memcpy(out + TRANSFER_CMD_HEADER_LEN, payload, payload_len);
  return TRANSFER_CMD_HEADER_LEN + payload_len;
}

uint32_t transfer_cmd_word(const uint8_t* payload, uint32_t payload_len, uint32_t n) {
  // Word n needs 4*(n+1) payload bytes; a missing word reads as 0.
  if (payload == nullptr || payload_len < 4 * (n + 1)) return 0;
  return transfer_get_u32(payload + 4 * n);
}

uint32_t transfer_fragment_count(uint32_t nal_len) {
  if (nal_len <= TRANSFER_FRAGMENT_PAYLOAD) return 1;
  // With P = TRANSFER_FRAGMENT_PAYLOAD, longer units get ceil((nal_len-1)/P) fragments, at least
  // 2: nal_len 2P+1 gives (3P-1)/P = 2, and nal_len P+1 gives 1, raised to 2.
  uint32_t n = (nal_len - 1 + TRANSFER_FRAGMENT_PAYLOAD - 1) / TRANSFER_FRAGMENT_PAYLOAD;
  return n < 2 ? 2 : n;
}

uint32_t transfer_fragment_offset(uint32_t nal_len, uint32_t index) {
  uint32_t count = transfer_fragment_count(nal_len);
  if (count == 1 || index == 0) return 0;
  // The last fragment always starts at P*(count-1); middle fragments start at P*index.
  if (index + 1 >= count) return TRANSFER_FRAGMENT_PAYLOAD * (count - 1);
  return TRANSFER_FRAGMENT_PAYLOAD * index;
}

int transfer_fragment_kind(uint32_t nal_len, uint32_t index) {
  uint32_t count = transfer_fragment_count(nal_len);
  // One fragment is a single packet. Otherwise index 0 is first, the last index is last, and the
  // rest are middle.
  if (count == 1) return ORVI_IPC_RTP_SINGLE;
  if (index == 0) return ORVI_IPC_RTP_FU_FIRST;
  return index + 1 >= count ? ORVI_IPC_RTP_FU_LAST : ORVI_IPC_RTP_FU_MIDDLE;
}
