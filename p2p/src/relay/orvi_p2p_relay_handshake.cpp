// Relay handshake packets and relay data records.
#include "relay/orvi_p2p_relay_handshake.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/orvi_p2p_tlv.h"
#include "util/orvi_p2p_bytes.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

// Keys are zeroed first, so the credential is zero-padded to RELAY_CREDENTIAL_SIZE bytes; at most
// RELAY_CREDENTIAL_SIZE - 1 bytes are copied.
int orvi_p2p_relay_keys_init(orvi_p2p_relay_keys* keys, const char* credential) {
  memset(keys, 0, sizeof(*keys));
  if (credential != nullptr) {
    size_t len = strnlen(credential, RELAY_CREDENTIAL_SIZE - 1);
    memcpy(keys->credential, credential, len);
  }
  mbedtls_md_init(&keys->hmac);
  mbedtls_aes_init(&keys->aes_enc);
  mbedtls_aes_init(&keys->aes_dec);
  // ready is set before the setup steps that can fail, so orvi_p2p_relay_keys_free still releases
  // the contexts after a -1 return.
  keys->ready = 1;
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  // The final argument 1 prepares the context for HMAC use.
  if (info == nullptr || mbedtls_md_setup(&keys->hmac, info, 1) != 0) {
    P2P_LOGE("get info of SHA256 failed\n");
    return -1;
  }
  // AES-128 takes its 16-byte key from the start of the credential buffer; the same key serves
  // encryption and decryption.
  if (mbedtls_aes_setkey_enc(&keys->aes_enc, keys->credential, 128) != 0 ||
      mbedtls_aes_setkey_dec(&keys->aes_dec, keys->credential, 128) != 0) {
    P2P_LOGE("set relay aes key failed\n");
    return -1;
  }
  return 0;
}

void orvi_p2p_relay_keys_free(orvi_p2p_relay_keys* keys) {
  // The closing memset clears ready, so a second call, or one on zeroed keys, does nothing.
  if (!keys->ready) return;
  mbedtls_md_free(&keys->hmac);
  mbedtls_aes_free(&keys->aes_enc);
  mbedtls_aes_free(&keys->aes_dec);
  memset(keys, 0, sizeof(*keys));
}

// The session borrows pointers into keys, so keys must stay initialised and alive while the
// session is used; record signing and the auth HMAC both key on the credential.
void orvi_p2p_relay_session_bind_keys(orvi_p2p_relay_session* rs, orvi_p2p_relay_keys* keys) {
  rs->hmac = &keys->hmac;
  rs->md_info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  rs->record_key = keys->credential;
  rs->auth_key = keys->credential;
  rs->aes_enc = &keys->aes_enc;
  rs->aes_dec = &keys->aes_dec;
}

// Called before HandleResponse stores a new pair, so only the latest server values are kept.
void orvi_p2p_relay_session_clear(orvi_p2p_relay_session* rs) {
  free(rs->server_signature);
  free(rs->server_random);
  rs->server_signature = nullptr;
  rs->server_random = nullptr;
}

// HMAC-SHA256 with the auth key, as 64 lowercase hex digits. 0 or the
// mbedtls error; what failed is logged with the caller's wording.
static int AuthSignature(orvi_p2p_relay_session* rs, const char* msg, char hex[65], const char* when) {
  P2P_LOGD("hmac msg: [%d] [%d] [%s] [%s]\n", static_cast<int>(strlen(msg)), RELAY_CREDENTIAL_SIZE, msg, "***");
  uint8_t digest[32];
  // The key is the whole RELAY_CREDENTIAL_SIZE buffer, zero padding included, not just the
  // credential's text.
  int ret = mbedtls_md_hmac_starts(rs->hmac, rs->auth_key, RELAY_CREDENTIAL_SIZE);
  if (ret != 0) {
    P2P_LOGE("hmac starts error when %s\n", when);
    return ret;
  }
  ret = mbedtls_md_hmac_update(rs->hmac, reinterpret_cast<const uint8_t*>(msg), strlen(msg));
  if (ret != 0) {
    P2P_LOGE("%s update error when %s\n", strcmp(when, "send handshake ack") == 0 ? "hmac" : "hamc", when);
    return ret;
  }
  ret = mbedtls_md_hmac_finish(rs->hmac, digest);
  if (ret != 0) {
    P2P_LOGE("hmac finish error when %s\n", when);
    return ret;
  }
  // 32 digest bytes become 64 hex digits plus a terminator, filling hex[65].
  orvi_p2p_hex_encode(hex, 65, digest, sizeof(digest), 0);
  return 0;
}

// "devId" always names the side that answered the offer.
static int AddIds(cJSON* body, const orvi_p2p_relay_session* rs) {
  // An offerer puts the remote id in devId and its own in uId, an answerer the reverse, so both
  // peers name the same pair.
  int offerer = rs->client_type == 1;
  return cJSON_AddStringToObject(body, "devId", offerer ? rs->remote_id : rs->local_id) != nullptr &&
         cJSON_AddStringToObject(body, "uId", offerer ? rs->local_id : rs->remote_id) != nullptr;
}

static int EncodeBody(orvi_p2p_relay_session* rs, uint16_t kind, cJSON* body, const char* name, uint8_t* out,
                      size_t out_size, size_t* pos) {
  // The body is deleted here on every path, so callers hand over ownership and must not delete it
  // afterwards.
  char* text = cJSON_PrintUnformatted(body);
  cJSON_Delete(body);
  if (text == nullptr) {
    P2P_LOGE("handshake %s JSON to string error", name);
    return -1;
  }
  P2P_LOGD("handshake %s:[%s]\n", name, text);
  orvi_p2p_handshake_pkt pkt = {};
  pkt.kind = kind;
  snprintf(pkt.session_id, sizeof(pkt.session_id), "%s", rs->session_id);
  snprintf(pkt.user_name, sizeof(pkt.user_name), "%s", rs->user_name);
  size_t len = strlen(text);
  // Refused before the length is narrowed to 16 bits.
  if (len >= RELAY_BODY_MAX) {
    P2P_LOGE("handshake %s body of %zu bytes refused\n", name, len);
    cJSON_free(text);
    return -1;
  }
  pkt.body = text;
  pkt.body_len = static_cast<uint16_t>(len);
  int ret = orvi_p2p_relay_encode_handshake_pkt(rs, &pkt, out, out_size, pos);
  cJSON_free(text);
  return ret;
}

int orvi_p2p_relay_encode_handshake_request(orvi_p2p_relay_session* rs, uint8_t* out, size_t out_size, size_t* pos) {
  cJSON* body = cJSON_CreateObject();
  // "random=" is 7 characters, so 8 + RELAY_RANDOM_LEN holds it, the random text and the
  // terminator.
  char auth[8 + RELAY_RANDOM_LEN] = {};
  snprintf(auth, sizeof(auth), "random=%s", rs->client_random);
  if (body == nullptr || cJSON_AddNumberToObject(body, "clientType", rs->client_type) == nullptr ||
      cJSON_AddStringToObject(body, "method", "request") == nullptr || !AddIds(body, rs) ||
      cJSON_AddStringToObject(body, "authorization", auth) == nullptr) {
    P2P_LOGE("handshake request JSON error\n");
    cJSON_Delete(body);
    return -1;
  }
  return EncodeBody(rs, RELAY_PKT_REQUEST, body, "request", out, out_size, pos);
}

int orvi_p2p_relay_encode_handshake_ack(orvi_p2p_relay_session* rs, uint8_t* out, size_t out_size, size_t* pos) {
  // The ack signs the server's signature and random from the response, so it can only be built
  // after HandleResponse stored them.
  if (rs->server_signature == nullptr || rs->server_random == nullptr) {
    P2P_LOGE("handshake ack without server signature\n");
    return -1;
  }
  // Five extra bytes: four colons and the terminator of "user:session:local:signature:random".
  size_t msg_size = strlen(rs->user_name) + strlen(rs->session_id) + strlen(rs->local_id) +
                    strlen(rs->server_signature) + strlen(rs->server_random) + 5;
  char* msg = static_cast<char*>(malloc(msg_size));
  if (msg == nullptr) return -1;
  snprintf(msg, msg_size, "%s:%s:%s:%s:%s", rs->user_name, rs->session_id, rs->local_id, rs->server_signature,
           rs->server_random);
  char hex[65];
  int ret = AuthSignature(rs, msg, hex, "send handshake ack");
  free(msg);
  if (ret != 0) return ret;
  // "signature=" is 10 characters, plus 64 hex digits and a terminator.
  char auth[11 + 64];
  snprintf(auth, sizeof(auth), "signature=%s", hex);
  cJSON* body = cJSON_CreateObject();
  if (body == nullptr || cJSON_AddNumberToObject(body, "clientType", rs->client_type) == nullptr ||
      cJSON_AddStringToObject(body, "method", "ack") == nullptr || !AddIds(body, rs) ||
      cJSON_AddNumberToObject(body, "statuscode", 200) == nullptr ||
      cJSON_AddStringToObject(body, "authorization", auth) == nullptr) {
    P2P_LOGE("handshake ack JSON error\n");
    cJSON_Delete(body);
    return -1;
  }
  return EncodeBody(rs, RELAY_PKT_ACK, body, "ack", out, out_size, pos);
}

int orvi_p2p_relay_encode_handshake_pkt(orvi_p2p_relay_session* rs, orvi_p2p_handshake_pkt* pkt, uint8_t* out,
                                        size_t out_size, size_t* pos) {
  if (rs == nullptr || pkt == nullptr || out == nullptr || pos == nullptr || pkt->body == nullptr) return -1;
  if (pkt->body_len >= RELAY_BODY_MAX) {
    P2P_LOGE("handshake body of %u bytes refused\n", pkt->body_len);
    return -1;
  }
  // The IV protects the body: from the CSPRNG, every byte value possible.
  orvi_p2p_random_bytes(pkt->iv, sizeof(pkt->iv));
  // Thread-local so encoders on different threads do not share scratch space; each call on one
  // thread reuses them.
  static thread_local uint8_t plain[RELAY_BODY_MAX];
  static thread_local uint8_t cipher[RELAY_BODY_MAX];
  memset(plain, 0, sizeof(plain));
  memcpy(plain, pkt->body, pkt->body_len);
  // PKCS#7-style padding of 1 to 16 bytes, each holding the count: a 30-byte body gets two bytes
  // of 2 (32 in all), a 32-byte body a full block of 16 (48).
  size_t pad = 16 - pkt->body_len % 16;
  memset(plain + pkt->body_len, static_cast<int>(pad), pad);
  size_t padded = pkt->body_len + pad;
  uint8_t iv[16];
  // CBC overwrites the IV buffer it is given, so a copy is used and pkt->iv stays the IV written
  // into the record.
  memcpy(iv, pkt->iv, sizeof(iv));
  int ret = mbedtls_aes_crypt_cbc(rs->aes_enc, MBEDTLS_AES_ENCRYPT, padded, iv, plain, cipher);
  if (ret != 0) {
    P2P_LOGE("cbc enc handshake packet error\n");
    P2P_LOGE("handshake pkt encrypt fail: %d\n", ret);
    return -1;
  }
  // The root is given the HMAC context and record key so the encoded record carries a signature
  // the receiver verifies.
  root_tlv_t* root = orvi_p2p_root_tlv_create(TLV_ROOT_HANDSHAKE, rs->hmac, rs->md_info, rs->record_key, RELAY_KEY_LEN);
  if (root == nullptr) {
    P2P_LOGE("create root tlv for handshake fail\n");
    return -1;
  }
  orvi_p2p_root_tlv_add(root, TLV_CHILD_KIND, 2, &pkt->kind, TLV_VALUE_U16);
  orvi_p2p_root_tlv_add(root, TLV_CHILD_IV, 16, pkt->iv, TLV_VALUE_BYTES);
  orvi_p2p_root_tlv_add(root, TLV_CHILD_SESSION_ID, static_cast<uint16_t>(strlen(pkt->session_id)), pkt->session_id,
                        TLV_VALUE_TEXT);
  orvi_p2p_root_tlv_add(root, TLV_CHILD_USER_NAME, static_cast<uint16_t>(strlen(pkt->user_name)), pkt->user_name,
                        TLV_VALUE_TEXT);
  // The payload is the padded ciphertext, a multiple of 16 bytes, which the decoder requires.
  orvi_p2p_root_tlv_add(root, TLV_CHILD_PAYLOAD, static_cast<uint16_t>(padded), cipher, TLV_VALUE_BYTES);
  *pos = 0;
  // Writing starts at offset 0 of out, since *pos was just reset.
  ret = orvi_p2p_root_tlv_encode_signed(root, out, out_size, pos);
  orvi_p2p_root_tlv_destroy(root);
  if (ret != 0) {
    P2P_LOGE("root tlv encode fail: %d\n", ret);
    return -1;
  }
  return 0;
}

// Copies a received text child into a field; refused when it is longer.
static int CopyField(const orvi_p2p_tlv_child* child, char* field, size_t size) {
  if (child == nullptr) {
    field[0] = '\0';
    return 0;
  }
  // A length equal to size is refused too, leaving room for the terminator: a 128-byte field takes
  // at most 127 bytes.
  if (child->length >= size) return -1;
  memcpy(field, child->value, child->length);
  field[child->length] = '\0';
  return 0;
}

static int HandleResponse(orvi_p2p_relay_session* rs, const char* text) {
  cJSON* json = cJSON_Parse(text);
  if (json == nullptr) {
    P2P_LOGE("parse handshake response JSON failed\n");
    return -1;
  }
  int ret = -1;
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(json, "statuscode");
  const cJSON* auth = cJSON_GetObjectItemCaseSensitive(json, "authorization");
  // A missing or non-number statuscode reads as 0 and falls through to the authorization check.
  int code = cJSON_IsNumber(status) ? status->valueint : 0;
  if (code == 400) {
    P2P_LOGE("Bad Request 400\n");
  } else if (code == 1000) {
    P2P_LOGE("session occupied\n");
  } else if (code == 1001) {
    P2P_LOGE("session not exist\n");
  } else if (!cJSON_IsString(auth)) {
    P2P_LOGE("not auth in handshake response\n");
  } else {
    P2P_LOGI("auth: [%s]\n", auth->valuestring);
    // Expected form "signature=<hex>,random=<text>": the signature is what lies between the two
    // markers, the random everything after ",random=".
    const char* sig = strstr(auth->valuestring, "signature=");
    const char* rnd = strstr(auth->valuestring, ",random=");
    // rnd < sig + 10 rejects a ",random=" that starts before the signature value does.
    if (sig == nullptr || rnd == nullptr || rnd < sig + 10) {
      // Nothing to compare: taken as a signature that does not match.
      P2P_LOGE("hmac not match when handling handshake response: [%s] != [%s]\n", "(none)", auth->valuestring);
      cJSON_Delete(json);
      return RELAY_HS_MISMATCH;
    }
    // Values from any earlier response are freed before being replaced.
    orvi_p2p_relay_session_clear(rs);
    rs->server_signature = strndup(sig + 10, static_cast<size_t>(rnd - sig - 10));
    rs->server_random = strdup(rnd + 8);
    // Four extra bytes: three colons and the terminator; the client random is counted as
    // RELAY_RANDOM_LEN.
    size_t msg_size = strlen(rs->user_name) + strlen(rs->session_id) + strlen(rs->local_id) + RELAY_RANDOM_LEN + 4;
    char* msg = static_cast<char*>(malloc(msg_size));
    char expect[65] = {};
    // A failed allocation returns -1, leaving any stored value for the next clear.
    if (msg == nullptr || rs->server_signature == nullptr || rs->server_random == nullptr) {
      free(msg);
      cJSON_Delete(json);
      return -1;
    }
    // The server's signature is checked against user:session:local:client_random, where
    // client_random is the value this side sent in its request.
    snprintf(msg, msg_size, "%s:%s:%s:%s", rs->user_name, rs->session_id, rs->local_id, rs->client_random);
    ret = AuthSignature(rs, msg, expect, "handle handshake response");
    free(msg);
    if (ret == 0) {
      // The length is checked first, so the 64-byte comparison never reads past a shorter
      // signature.
      if (strlen(rs->server_signature) == 64 &&
          orvi_p2p_const_time_diff(reinterpret_cast<const uint8_t*>(expect),
                                   reinterpret_cast<const uint8_t*>(rs->server_signature), 64) == 0) {
        P2P_LOGD("handshake response handled\n");
        ret = RELAY_HS_RESPONSE;
      } else {
        P2P_LOGE("hmac not match when handling handshake response: [%s] != [%s]\n", expect, rs->server_signature);
        ret = RELAY_HS_MISMATCH;
      }
    }
  }
  cJSON_Delete(json);
  return ret;
}

static int HandleComplete(const char* text) {
  P2P_LOGI("handshake complete:[%s]\n", text);
  cJSON* json = cJSON_Parse(text);
  if (json == nullptr) {
    P2P_LOGE("parse handshake complete body JSON failed\n");
    return -1;
  }
  const cJSON* method = cJSON_GetObjectItemCaseSensitive(json, "method");
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(json, "statuscode");
  int ret;
  // A missing method or statuscode is an error (-1); present but anything other than "complete"
  // with 200 gives RELAY_HS_BAD_COMPLETE, so callers can tell a malformed body from a refusal.
  if (method == nullptr || status == nullptr) {
    P2P_LOGE("handshake complete without method or statuscode");
    ret = -1;
  } else if (cJSON_IsString(method) && strcmp(method->valuestring, "complete") == 0 && cJSON_IsNumber(status) &&
             status->valueint == 200) {
    P2P_LOGI("relay handshake completed with 200 OK\n");
    ret = RELAY_HS_COMPLETE;
  } else {
    ret = RELAY_HS_BAD_COMPLETE;
  }
  cJSON_Delete(json);
  return ret;
}

// Verifies the record, checks its children, decrypts the body and hands it to the response or
// complete handler by kind, returning that handler's result, -1 for a bad record, or -EINTR for a
// repeat.
int orvi_p2p_relay_handle_handshake_pkt(orvi_p2p_relay_session* rs, const uint8_t* record, size_t len) {
  if (rs == nullptr || record == nullptr) return -1;
  root_tlv_t root = {};
  root.hmac = rs->hmac;
  root.md_info = rs->md_info;
  root.key = rs->record_key;
  root.key_len = RELAY_KEY_LEN;
  // The signature is checked with the record key before any child is read.
  if (orvi_p2p_root_tlv_decode_verified(&root, record, len) != 0 || root.type != TLV_ROOT_HANDSHAKE) {
    P2P_LOGE("decode handshake tlv fail\n");
    return -1;
  }
  const orvi_p2p_tlv_child* kind_child = orvi_p2p_root_tlv_find(&root, TLV_CHILD_KIND);
  const orvi_p2p_tlv_child* iv_child = orvi_p2p_root_tlv_find(&root, TLV_CHILD_IV);
  const orvi_p2p_tlv_child* body_child = orvi_p2p_root_tlv_find(&root, TLV_CHILD_PAYLOAD);
  orvi_p2p_handshake_pkt pkt = {};
  // The ciphertext must be a whole, non-zero number of 16-byte blocks no larger than
  // RELAY_BODY_MAX; absent session or user name children leave empty fields.
  if (kind_child == nullptr || kind_child->length != 2 || iv_child == nullptr || iv_child->length != 16 ||
      body_child == nullptr || body_child->length == 0 || body_child->length % 16 != 0 ||
      body_child->length > RELAY_BODY_MAX ||
      CopyField(orvi_p2p_root_tlv_find(&root, TLV_CHILD_SESSION_ID), pkt.session_id, sizeof(pkt.session_id)) != 0 ||
      CopyField(orvi_p2p_root_tlv_find(&root, TLV_CHILD_USER_NAME), pkt.user_name, sizeof(pkt.user_name)) != 0) {
    P2P_LOGE("decode handshake tlv fail\n");
    return -1;
  }
  pkt.kind = orvi_p2p_get16(static_cast<const uint8_t*>(kind_child->value));
  memcpy(pkt.iv, iv_child->value, 16);
  size_t body_len = body_child->length;
  auto* body = static_cast<uint8_t*>(malloc(body_len + 1));
  if (body == nullptr) return -1;
  // CBC changes pkt.iv in place, which is not read afterwards.
  int ret = mbedtls_aes_crypt_cbc(rs->aes_dec, MBEDTLS_AES_DECRYPT, body_len, pkt.iv,
                                  static_cast<const uint8_t*>(body_child->value), body);
  if (ret != 0) {
    P2P_LOGE("cbc decrypt handshake error: %d\n", ret);
    free(body);
    return -1;
  }
  // The last byte gives the pad count, 1 to 16 and less than the body, so at least one text byte
  // stays: 32 bytes ending in 5 leave 27 bytes of text, terminated at index 27.
  size_t pad = body[body_len - 1];
  if (pad < 1 || pad > 16 || pad >= body_len) {
    P2P_LOGE("padding size [%d] error when decrypt\n", static_cast<int>(pad));
    free(body);
    return -1;
  }
  body[body_len - pad] = '\0';
  const char* text = reinterpret_cast<const char*>(body);
  P2P_LOGD("raw body: [%d] [%s]\n", static_cast<int>(body_len - pad), text);
  // Response and complete are each handled at most once per session; the flag is set before
  // handling, so a failed one is not retried.
  if (pkt.kind == RELAY_PKT_RESPONSE && !rs->response_seen) {
    rs->response_seen = 1;
    ret = HandleResponse(rs, text);
  } else if (pkt.kind == RELAY_PKT_COMPLETE && !rs->complete_seen) {
    rs->complete_seen = 1;
    ret = HandleComplete(text);
  } else {
    P2P_LOGW("duplicated handshake pkt [%d] from server\n", pkt.kind);
    // Repeats and unknown kinds return -EINTR, apart from the -1 of a bad record.
    ret = -EINTR;
  }
  free(body);
  return ret;
}

int orvi_p2p_relay_encode_data(orvi_p2p_relay_session* rs, const uint8_t* payload, size_t len, uint8_t* out,
                               size_t out_size, size_t* pos) {
  (void)rs;
  // The payload length is stored in 16 bits, hence the 0xFFFF cap; data records are neither
  // encrypted nor signed, and rs is unused.
  if (payload == nullptr || out == nullptr || pos == nullptr || len > 0xFFFF) return -1;
  root_tlv_t root = {};
  root.type = TLV_ROOT_DATA;
  orvi_p2p_root_tlv_add(&root, TLV_CHILD_PAYLOAD, static_cast<uint16_t>(len), payload, TLV_VALUE_BYTES);
  *pos = 0;
  return orvi_p2p_root_tlv_encode(&root, out, out_size, pos);
}

const uint8_t* orvi_p2p_relay_decode_data(orvi_p2p_relay_session* rs, const uint8_t* record, size_t len,
                                          size_t* payload_len) {
  (void)rs;
  // No key is set, so decoding is the unsigned form written by orvi_p2p_relay_encode_data.
  root_tlv_t root = {};
  if (orvi_p2p_root_tlv_decode(&root, record, len) != 0) {
    P2P_LOGE("decode tcp data tlv fail\n");
    return nullptr;
  }
  const orvi_p2p_tlv_child* child = orvi_p2p_root_tlv_find(&root, TLV_CHILD_PAYLOAD);
  // A record without a payload child returns nullptr with payload_len untouched.
  if (child == nullptr) return nullptr;
  *payload_len = child->length;
  return static_cast<const uint8_t*>(child->value);
}
