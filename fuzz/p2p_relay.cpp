// What a relay server sends to the P2P library's relay sockets: TLV records
// (decoded plain and with the signature check), the handshake records of a
// session (signature, the encrypted body, the response's authorisation and
// the completion, then the device's acknowledgement) and data records.
//
// The first byte chooses: 0 the rest is one handshake record as received; 1
// sealed handshake records: a run of records, each a kind byte, a 2-byte
// little-endian length and the body text, encrypted and signed with the
// session's keys as a relay does (a "$SIG" in the text becomes the
// signature the session expects), so the fuzzer works on the bodies; 2 a
// data record; 3 any record through both TLV decoders.
#include <mbedtls/md.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "relay/orvi_p2p_relay_handshake.h"
#include "relay/orvi_p2p_tlv.h"
#include "util/orvi_p2p_log.h"

namespace {

constexpr char kCredential[] = "fuzz-relay-credential-0123456789";
orvi_p2p_relay_keys g_keys;

void NewSession(orvi_p2p_relay_session* rs) {
  memset(rs, 0, sizeof(*rs));
  strcpy(rs->session_id, "sess0001");
  strcpy(rs->user_name, "user0001");
  strcpy(rs->local_id, "fuzzdoor000000000001");
  strcpy(rs->remote_id, "fuzzapp0000000000001");
  memset(rs->client_random, 'r', RELAY_RANDOM_LEN);
  rs->client_type = 0;
  orvi_p2p_relay_session_bind_keys(rs, &g_keys);
}

// The signature a relay's response carries for this session.
std::string ExpectedSignature(const orvi_p2p_relay_session* rs) {
  std::string msg = std::string(rs->user_name) + ":" + rs->session_id + ":" + rs->local_id + ":" + rs->client_random;
  uint8_t digest[32];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), g_keys.credential, RELAY_CREDENTIAL_SIZE,
                  reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), digest);
  char hex[65];
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

void Handle(orvi_p2p_relay_session* rs, const uint8_t* record, size_t len) {
  std::vector<uint8_t> copy(record, record + len);
  int ret = orvi_p2p_relay_handle_handshake_pkt(rs, copy.data(), copy.size());
  if (ret == RELAY_HS_RESPONSE) {
    // The device acknowledges a good response.
    static uint8_t out[RELAY_HANDSHAKE_BUF];
    memset(out, 0, sizeof(out));
    size_t pos = 0;
    if (orvi_p2p_relay_encode_handshake_ack(rs, out, sizeof(out), &pos) == 0 && pos > sizeof(out)) abort();
  }
}

void Sealed(orvi_p2p_relay_session* rs, const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + 3 <= size) {
    uint16_t kind = data[at];
    size_t len = std::min<size_t>(static_cast<size_t>(data[at + 1] | data[at + 2] << 8), size - at - 3);
    std::string body(reinterpret_cast<const char*>(data + at + 3), len);
    at += 3 + len;
    for (size_t sig = body.find("$SIG"); sig != std::string::npos; sig = body.find("$SIG")) {
      body.replace(sig, 4, ExpectedSignature(rs));
    }
    if (body.size() >= RELAY_BODY_MAX) continue;
    orvi_p2p_handshake_pkt pkt = {};
    pkt.kind = kind;
    strcpy(pkt.session_id, rs->session_id);
    strcpy(pkt.user_name, rs->user_name);
    pkt.body = body.c_str();
    pkt.body_len = static_cast<uint16_t>(body.size());
    static uint8_t record[RELAY_DATA_BUF * 2];
    memset(record, 0, sizeof(record));
    size_t pos = 0;
    if (orvi_p2p_relay_encode_handshake_pkt(rs, &pkt, record, sizeof(record), &pos) != 0) continue;
    Handle(rs, record, pos);
  }
}

void BothDecoders(const std::vector<uint8_t>& in) {
  root_tlv_t root = {};
  if (orvi_p2p_root_tlv_decode(&root, in.data(), in.size()) == 0) {
    if (root.count > TLV_MAX_CHILDREN) abort();
    for (uint16_t i = 0; i < root.count; ++i) {
      const orvi_p2p_tlv_child& c = root.children[i];
      const uint8_t* end = static_cast<const uint8_t*>(c.value) + c.length;
      if (c.length > 0 && (end > in.data() + in.size() || c.value < in.data())) abort();
    }
  }
  root_tlv_t verified = {};
  verified.hmac = &g_keys.hmac;
  verified.md_info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  verified.key = g_keys.credential;
  verified.key_len = RELAY_KEY_LEN;
  orvi_p2p_root_tlv_decode_verified(&verified, in.data(), in.size());
  uint16_t type = 0, length = 0;
  orvi_p2p_tlv_read_header(in.data(), in.size(), &type, &length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvi_p2p_log_set_level(ORVI_P2P_LOG_FATAL + 1);
  if (orvi_p2p_relay_keys_init(&g_keys, kCredential) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  orvi_p2p_relay_session rs;
  NewSession(&rs);
  std::vector<uint8_t> rest(data + 1, data + size);
  switch (data[0] & 3) {
    case 0:
      Handle(&rs, rest.data(), rest.size());
      break;
    case 1:
      Sealed(&rs, rest.data(), rest.size());
      break;
    case 2: {
      size_t len = 0;
      const uint8_t* payload = orvi_p2p_relay_decode_data(&rs, rest.data(), rest.size(), &len);
      if (payload != nullptr && (payload < rest.data() || payload + len > rest.data() + rest.size())) abort();
      break;
    }
    default:
      BothDecoders(rest);
      break;
  }
  orvi_p2p_relay_session_clear(&rs);
  return 0;
}
