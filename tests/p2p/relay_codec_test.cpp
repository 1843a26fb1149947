// Relay records and the relay handshake: every expected byte is written out
// from the record layout here (with mbedtls' own HMAC and AES for digests
// and ciphertext), never produced by the codec under test.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "relay/orvi_p2p_relay_handshake.h"
#include "relay/orvi_p2p_tlv.h"
#include "util/orvi_p2p_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian: the high byte goes first, so 0xF400 becomes F4 00.
Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// One child by the layout: type, length, value, zeros to a multiple of 4.
Bytes Child(uint16_t type, const Bytes& value) {
  Bytes out = Be16(type);
  Append(&out, Be16(static_cast<uint16_t>(value.size())));
  Append(&out, value);
  // Pads the value to a multiple of 4 while the length field keeps the unpadded size: a 5-byte
  // value gets 3 zeros, and 4 or 0 bytes get none.
  out.resize(out.size() + (4 - value.size() % 4) % 4, 0);
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Hmac256(const uint8_t* key, size_t key_len, const Bytes& data) {
  Bytes digest(32);
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_len, data.data(), data.size(),
                  digest.data());
  return digest;
}

// Lowercase hex of the SHA-256 HMAC, 64 characters, the form the handshake bodies carry.
std::string HexHmac(const uint8_t* key, size_t key_len, const std::string& text) {
  Bytes digest = Hmac256(key, key_len, Text(text));
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

// A root record: header with the given length field, then the children.
Bytes Root(uint16_t type, const Bytes& children, int extra = 0) {
  Bytes out = Be16(type);
  // extra lets the length field count bytes appended later, as Signed does for its signature
  // child.
  Append(&out, Be16(static_cast<uint16_t>(children.size() + extra)));
  Append(&out, children);
  return out;
}

// The signed form: the signature child's header is inside the signed range
// and the root length already counts the whole 36-byte child.
Bytes Signed(uint16_t type, const Bytes& children, const uint8_t* key, size_t key_len) {
  // 36 is the 4-byte signature header plus the 32-byte digest. The HMAC is taken over everything
  // before the digest, from the root header through the signature header 00 08 00 20.
  Bytes out = Root(type, children, 36);
  Append(&out, {0x00, 0x08, 0x00, 0x20});
  Append(&out, Hmac256(key, key_len, out));
  return out;
}

// Holds a SHA-256 context set up for HMAC (the final 1) and frees it when the test ends.
struct Md {
  mbedtls_md_context_t ctx;
  Md() {
    mbedtls_md_init(&ctx);
    mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  }
  ~Md() { mbedtls_md_free(&ctx); }
};

const uint8_t kKey[16] = {'k', 'e', 'y', '-', 'o', 'f', '-', 's', 'i', 'x', 't', 'e', 'e', 'n', '!', '!'};

TEST(P2pRelayTlv, HeartbeatIsFourBytes) {
  uint8_t out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  size_t pos = 0;
  ASSERT_EQ(orvi_p2p_tlv_write_header(TLV_ROOT_HEARTBEAT, out, sizeof(out), &pos), 0);
  EXPECT_EQ(pos, 4u);
  // The root type is 0xF500 and the length field 0. The fifth byte keeps its 0xAA, so nothing
  // beyond the header is written.
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{0xF5, 0x00, 0x00, 0x00, 0xAA}));
  pos = 6;
  // At offset 6 only 2 of the 8 bytes remain, too few for a 4-byte header.
  EXPECT_EQ(orvi_p2p_tlv_write_header(TLV_ROOT_HEARTBEAT, out, sizeof(out), &pos), -1);
}

TEST(P2pRelayTlv, UnsignedRecordsByTheLayout) {
  // Root lengths by hand: 12 is a 4-byte child header, 5 value bytes and 3 pad bytes; 4 is a
  // header with no value; 16 is two 8-byte children.
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, Bytes>> children;
    Bytes want;
  } cases[] = {
      {"5-byte payload", {{7, Text("abcde")}},
       {0xF6, 0x00, 0x00, 0x0C, 0x00, 0x07, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
      {"empty payload", {{7, {}}}, {0xF6, 0x00, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00}},
      {"two children", {{3, Text("s")}, {4, Text("uuuu")}},
       {0xF6, 0x00, 0x00, 0x10, 0x00, 0x03, 0x00, 0x01, 's', 0, 0, 0, 0x00, 0x04, 0x00, 0x04, 'u', 'u', 'u', 'u'}},
  };
  for (const Case& c : cases) {
    root_tlv_t* root = orvi_p2p_root_tlv_create(TLV_ROOT_DATA, nullptr, nullptr, nullptr, 0);
    for (const auto& child : c.children)
      orvi_p2p_root_tlv_add(root, child.first, static_cast<uint16_t>(child.second.size()), child.second.data(),
                            TLV_VALUE_BYTES);
    uint8_t out[64] = {};
    size_t pos = 0;
    ASSERT_EQ(orvi_p2p_root_tlv_encode(root, out, sizeof(out), &pos), 0) << c.name;
    EXPECT_EQ(Bytes(out, out + pos), c.want) << c.name;
    orvi_p2p_root_tlv_destroy(root);
  }
}

TEST(P2pRelayTlv, KindChildTakesEightBytes) {
  uint16_t kind = 3;
  root_tlv_t* root = orvi_p2p_root_tlv_create(TLV_ROOT_HANDSHAKE, nullptr, nullptr, nullptr, 0);
  // The U16 value 3 is written big-endian as 00 03 with length 2, then padded with two zeros to 8
  // bytes.
  orvi_p2p_root_tlv_add(root, TLV_CHILD_KIND, 2, &kind, TLV_VALUE_U16);
  uint8_t out[16] = {};
  size_t pos = 0;
  ASSERT_EQ(orvi_p2p_root_tlv_encode(root, out, sizeof(out), &pos), 0);
  EXPECT_EQ(Bytes(out, out + pos), (Bytes{0xF4, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00}));
  orvi_p2p_root_tlv_destroy(root);
}

TEST(P2pRelayTlv, SignedRecordMatchesLayoutAndEveryByteIsCovered) {
  Md md;
  uint16_t kind = 1;
  root_tlv_t* root = orvi_p2p_root_tlv_create(TLV_ROOT_HANDSHAKE, &md.ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                                              kKey, sizeof(kKey));
  orvi_p2p_root_tlv_add(root, TLV_CHILD_KIND, 2, &kind, TLV_VALUE_U16);
  orvi_p2p_root_tlv_add(root, TLV_CHILD_SESSION_ID, 3, "abc", TLV_VALUE_TEXT);
  uint8_t out[RELAY_HANDSHAKE_BUF] = {};
  size_t pos = 0;
  ASSERT_EQ(orvi_p2p_root_tlv_encode_signed(root, out, sizeof(out), &pos), 0);
  orvi_p2p_root_tlv_destroy(root);
  Bytes children = Child(1, {0, 1});
  Append(&children, Child(3, Text("abc")));
  Bytes want = Signed(0xF400, children, kKey, sizeof(kKey));
  ASSERT_EQ(Bytes(out, out + pos), want);
  // The children are 8 bytes for the kind and 4 + 3 + 1 for "abc", 16 in all; the root length adds
  // the 36-byte signature child.
  EXPECT_EQ(want[2] << 8 | want[3], 16 + 36);

  root_tlv_t check = {};
  check.hmac = &md.ctx;
  check.md_info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  check.key = kKey;
  check.key_len = sizeof(kKey);
  // The check root holds only the digest context, the algorithm and the key, which is what the
  // verifying decoder is given.
  ASSERT_EQ(orvi_p2p_root_tlv_decode_verified(&check, want.data(), want.size()), 0);
  EXPECT_EQ(check.count, 2);
  // Any change before the digest, the root length included, is caught.
  for (size_t i = 0; i < want.size() - 32; ++i) {
    Bytes bad = want;
    bad[i] ^= 0x01;
    EXPECT_EQ(orvi_p2p_root_tlv_decode_verified(&check, bad.data(), bad.size()), -1) << "byte " << i;
  }
  Bytes bad = want;
  // Flipping a bit of the digest itself must fail as well.
  bad.back() ^= 0x80;
  EXPECT_EQ(orvi_p2p_root_tlv_decode_verified(&check, bad.data(), bad.size()), -1);
}

TEST(P2pRelayTlv, DecoderRefusals) {
  Md md;
  // Two children and no signature: the length field is first 8, then set by hand to 16 once the
  // 8-byte "body" child is appended.
  Bytes two_children = Root(0xF400, Child(1, {0, 1}) /* 8 */);
  Append(&two_children, Child(7, Text("body")));
  two_children[3] = 16;
  Bytes twenty;
  Bytes twenty_one;
  // Each one-byte child takes 8 bytes, so twenty is 160 bytes; the 21st child is one over what the
  // decoder accepts.
  for (int i = 0; i < 20; ++i) Append(&twenty, Child(7, Text("x")));
  twenty_one = twenty;
  Append(&twenty_one, Child(7, Text("x")));
  // A payload child with 3 value bytes left in the input.
  auto payload_of = [](uint8_t length) { return Root(0xF600, {0x00, 0x07, 0x00, length, 'a', 'b', 'c'}); };
  Bytes cut_header = Root(0xF600, {0x00, 0x07});
  // A signature child of type 8 whose length is 4 instead of 32: it is read as a plain child and
  // refused by verification.
  Bytes wrong_sig_len = Root(0xF400, {0x00, 0x08, 0x00, 0x04, 1, 2, 3, 4});
  struct Case {
    const char* name;
    Bytes input;
    int plain;     // result of the decoder without verification
    int verified;  // result of the verifying decoder
    int children;  // after the plain decoder
  } cases[] = {
      {"3 bytes", {0xF6, 0x00, 0x00}, -1, -1, 0},
      {"4 bytes: no children", {0xF5, 0x00, 0x00, 0x00}, 0, -1, 0},
      {"no signature child", two_children, 0, -1, 2},
      {"20 children", Root(0xF600, twenty), 0, -1, 20},
      {"21 children", Root(0xF600, twenty_one), -1, -1, 0},
      {"child ending at the end of the input, unpadded", payload_of(3), 0, -1, 1},
      {"child 1 byte past the input", payload_of(4), -1, -1, 0},
      {"child 4 bytes past the input", payload_of(7), -1, -1, 0},
      {"child 6 bytes past the input", payload_of(9), -1, -1, 0},
      {"cut child header", cut_header, -1, -1, 0},
      {"signature of 4 bytes", wrong_sig_len, 0, -1, 1},
      {"signed", Signed(0xF400, Child(1, {0, 2}), kKey, sizeof(kKey)), 0, 0, 2},
  };
  // Cases with no signature or a malformed one still decode plainly but fail verification. Only
  // the signed case passes both, counting its kind child and its signature child.
  for (const Case& c : cases) {
    // A fresh root for each case holds only what verification needs, so counts from one case never
    // carry into the next.
    root_tlv_t root = {};
    root.hmac = &md.ctx;
    root.md_info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    root.key = kKey;
    root.key_len = sizeof(kKey);
    EXPECT_EQ(orvi_p2p_root_tlv_decode(&root, c.input.data(), c.input.size()), c.plain) << c.name;
    if (c.plain == 0) {
      EXPECT_EQ(root.count, c.children) << c.name;
    }
    EXPECT_EQ(orvi_p2p_root_tlv_decode_verified(&root, c.input.data(), c.input.size()), c.verified) << c.name;
  }
}

TEST(P2pRelayTlv, EncodersStopAtTheOutputSize) {
  Md md;
  uint8_t value[100];
  memset(value, 'v', sizeof(value));
  root_tlv_t* root = orvi_p2p_root_tlv_create(TLV_ROOT_HANDSHAKE, &md.ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                                              kKey, sizeof(kKey));
  // Twenty 100-byte children fill the root; one more, even of 1 byte, is refused.
  for (int i = 0; i < TLV_MAX_CHILDREN; ++i) ASSERT_EQ(orvi_p2p_root_tlv_add(root, 7, 100, value, TLV_VALUE_BYTES), 0);
  EXPECT_EQ(orvi_p2p_root_tlv_add(root, 7, 1, value, TLV_VALUE_BYTES), -1);
  // 4 + 20 * 104 = 2084 bytes unsigned, 2120 signed.
  for (size_t size : {size_t{1024}, size_t{2048}, size_t{2083}, size_t{2119}}) {
    // Each size is at least one byte short of the encoding: 1024, 2048 and 2083 for the unsigned
    // form and 2119 for the signed one. The 16 guard bytes from size onward must keep 0xEE, so
    // nothing is written past the given limit.
    Bytes out(size + 16, 0xEE);
    size_t pos = 0;
    int ret = size < 2084 ? orvi_p2p_root_tlv_encode(root, out.data(), size, &pos)
                          : orvi_p2p_root_tlv_encode_signed(root, out.data(), size, &pos);
    EXPECT_EQ(ret, -1) << size;
    for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << size;
  }
  Bytes out(2120);
  size_t pos = 0;
  EXPECT_EQ(orvi_p2p_root_tlv_encode_signed(root, out.data(), out.size(), &pos), 0);
  // Exactly 2120 bytes fit: 2084 plus the 36-byte signature child.
  EXPECT_EQ(pos, 2120u);
  orvi_p2p_root_tlv_destroy(root);
}

// The server's side of the handshake, built here from the layout table.
class RelayHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&rs_, 0, sizeof(rs_));
    // The session's keys come from the credential. credential_ keeps the same text, zero-padded to
    // 64 bytes, for the test's own crypto.
    ASSERT_EQ(orvi_p2p_relay_keys_init(&keys_, kCredential), 0);
    orvi_p2p_relay_session_bind_keys(&rs_, &keys_);
    strcpy(rs_.session_id, "relay-session-7");
    strcpy(rs_.user_name, "user-42");
    strcpy(rs_.local_id, "door0001");
    strcpy(rs_.remote_id, "app0002");
    strcpy(rs_.client_random, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    rs_.client_type = 0;
    memset(credential_, 0, sizeof(credential_));
    // The first 16 bytes of credential_ serve as the AES-128 key and the record HMAC key. Body
    // signatures use all 64, zero padding included, as their HMAC key.
    memcpy(credential_, kCredential, strlen(kCredential));
  }
  void TearDown() override {
    orvi_p2p_relay_session_clear(&rs_);
    orvi_p2p_relay_keys_free(&keys_);
    // Restores the log level that the debug-log test raises.
    orvi_p2p_log_set_level(ORVI_P2P_LOG_INFO);
  }

  // A handshake record by the layout, body padded and encrypted here.
  Bytes Record(uint16_t kind, const std::string& body, bool sign = true, size_t iv_len = 16,
               std::string session = "relay-session-7", std::string user = "user-42", int pad_override = -1) {
    Bytes plain = Text(body);
    // Padding is always 1 to 16 bytes, each holding the count, so a 32-byte body grows to 48 and
    // an empty one becomes a full block of 16s.
    size_t n = 16 - plain.size() % 16;
    plain.insert(plain.end(), n, static_cast<uint8_t>(n));
    // pad_override replaces only the last pad byte, for example with 0 or 17, to test refusal.
    if (pad_override >= 0) plain.back() = static_cast<uint8_t>(pad_override);
    // IV lengths other than 16 go into the record as given, but only the first 16 bytes feed the
    // encryption.
    Bytes iv(iv_len, 0x5A);
    Bytes cipher(plain.size());
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, credential_, 128);
    uint8_t work_iv[16];
    memcpy(work_iv, iv.data(), 16);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), work_iv, plain.data(), cipher.data());
    mbedtls_aes_free(&aes);
    // Children in layout order: kind (1), IV (2), session (3), user (4), then the encrypted body
    // (7), signed with the 16-byte key.
    Bytes children = Child(1, Be16(kind));
    Append(&children, Child(2, iv));
    Append(&children, Child(3, Text(session)));
    Append(&children, Child(4, Text(user)));
    Append(&children, Child(7, cipher));
    return sign ? Signed(0xF400, children, credential_, 16) : Root(0xF400, children);
  }

  std::string GoodSignature() {
    // The expected server signature: HMAC with the 64-byte key over user, session, local id and
    // client random, joined by colons.
    return HexHmac(credential_, 64, "user-42:relay-session-7:door0001:ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  }
  std::string Response(int status, const std::string& sig, const std::string& random = "R4nd0m") {
    return "{\"statuscode\":" + std::to_string(status) + ",\"authorization\":\"signature=" + sig +
           ",random=" + random + "\"}";
  }
  int Handle(const Bytes& record) { return orvi_p2p_relay_handle_handshake_pkt(&rs_, record.data(), record.size()); }

  // Decrypts an encoded record of ours by the layout; the JSON body.
  std::string Open(const uint8_t* rec, size_t len, size_t* cipher_len = nullptr) {
    // The header and kind child take 12 bytes and the IV child 20, so the session child starts at
    // 32 with its length at 34-35. Each later offset skips a header, the value and its padding.
    size_t s = static_cast<size_t>(rec[34] << 8 | rec[35]);  // 00 03 S at offset 32
    size_t off_user = 36 + s + (4 - s % 4) % 4;
    size_t u = static_cast<size_t>(rec[off_user + 2] << 8 | rec[off_user + 3]);
    size_t off_body = off_user + 4 + u + (4 - u % 4) % 4;
    size_t b = static_cast<size_t>(rec[off_body + 2] << 8 | rec[off_body + 3]);
    // The body must be the last child before the 36-byte signature, with a length that needs no
    // padding.
    EXPECT_EQ(off_body + 4 + b + 36, len);
    if (cipher_len != nullptr) *cipher_len = b;
    Bytes plain(b);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, credential_, 128);
    uint8_t iv[16];
    memcpy(iv, rec + 16, 16);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, b, iv, rec + off_body + 4, plain.data());
    mbedtls_aes_free(&aes);
    size_t n = plain.empty() ? 0 : plain.back();
    // A pad byte outside 1..16, or longer than the plaintext, is reported as a test failure before
    // any stripping.
    if (n < 1 || n > 16 || n > plain.size()) {
      ADD_FAILURE() << "pad byte " << n;
      return "";
    }
    return std::string(plain.begin(), plain.end() - static_cast<long>(n));
  }

  static constexpr const char* kCredential = "credential-of-the-relay-token";
  uint8_t credential_[64];
  orvi_p2p_relay_keys keys_;
  orvi_p2p_relay_session rs_;
};

TEST_F(RelayHandshake, ThirtyTwoByteBodyBecomesFortyEightByLayout) {
  orvi_p2p_handshake_pkt pkt = {};
  pkt.kind = RELAY_PKT_REQUEST;
  strcpy(pkt.session_id, "sid");
  strcpy(pkt.user_name, "user5");
  std::string body = "{\"a\":\"0123456789012345678901\"}xx";
  ASSERT_EQ(body.size(), 32u);
  pkt.body = body.c_str();
  pkt.body_len = 32;
  uint8_t out[RELAY_HANDSHAKE_BUF] = {};
  size_t pos = 0;
  ASSERT_EQ(orvi_p2p_relay_encode_handshake_pkt(&rs_, &pkt, out, sizeof(out), &pos), 0);
  // S = 3 (pad 1), U = 5 (pad 3), B = 48: L = 76 + 4 + 8 + 48.
  size_t L = 76 + 3 + 1 + 5 + 3 + 48;
  // 76 is the kind child 8, the IV child 20, the session, user and body headers 12, and the
  // signature child 36. With L = 136 and the root header, the record is 140 bytes.
  ASSERT_EQ(pos, L + 4);
  Bytes want_head = {0xF4, 0x00, static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L), 0x00, 0x01, 0x00, 0x02,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x10};
  // The kind child carries the value 00 00 for a request, and the IV child header gives type 2,
  // length 16.
  EXPECT_EQ(Bytes(out, out + 16), want_head);
  EXPECT_EQ(Bytes(out + 32, out + 40), (Bytes{0x00, 0x03, 0x00, 0x03, 's', 'i', 'd', 0}));
  EXPECT_EQ(Bytes(out + 40, out + 52), (Bytes{0x00, 0x04, 0x00, 0x05, 'u', 's', 'e', 'r', '5', 0, 0, 0}));
  // The body header sits at 52 with length 0x30 = 48, so the body ends at 104, where the signature
  // header begins.
  EXPECT_EQ(Bytes(out + 52, out + 56), (Bytes{0x00, 0x07, 0x00, 0x30}));
  EXPECT_EQ(Bytes(out + 104, out + 108), (Bytes{0x00, 0x08, 0x00, 0x20}));
  // The digest covers bytes 0 to 107, up to and including the signature header, with the 16-byte
  // key.
  EXPECT_EQ(Bytes(out + 108, out + 140), Hmac256(credential_, 16, Bytes(out, out + 108)));
  // The IV left in pkt.iv must match the bytes in the record.
  EXPECT_EQ(Bytes(out + 16, out + 32), Bytes(pkt.iv, pkt.iv + 16));
  size_t cipher_len = 0;
  EXPECT_EQ(Open(out, pos, &cipher_len), body);
  EXPECT_EQ(cipher_len, 48u);
}

TEST_F(RelayHandshake, IvsComeFromTheWholeByteRange) {
  // rand() mod 255 never gives 255; 200 IVs of the CSPRNG miss it with a
  // probability of about 4e-6.
  bool saw_255 = false;
  Bytes first;
  for (int i = 0; i < 200; ++i) {
    uint8_t out[RELAY_HANDSHAKE_BUF] = {};
    size_t pos = 0;
    ASSERT_EQ(orvi_p2p_relay_encode_handshake_request(&rs_, out, sizeof(out), &pos), 0);
    // Bytes 16 to 31 of each request are its IV.
    for (int j = 16; j < 32; ++j) saw_255 = saw_255 || out[j] == 255;
    if (i == 0) first.assign(out + 16, out + 32);
    if (i == 1) {
      // Two successive requests must not reuse an IV.
      EXPECT_NE(first, Bytes(out + 16, out + 32));
    }
  }
  EXPECT_TRUE(saw_255);
}

TEST_F(RelayHandshake, RequestAndAckBodiesNameTheAnsweringSideAsDevice) {
  for (uint32_t type : {0u, 1u}) {
    rs_.client_type = type;
    uint8_t out[RELAY_HANDSHAKE_BUF] = {};
    size_t pos = 0;
    ASSERT_EQ(orvi_p2p_relay_encode_handshake_request(&rs_, out, sizeof(out), &pos), 0);
    // Type 0 puts local_id in devId and remote_id in uId; type 1 swaps them.
    std::string dev = type == 0 ? "door0001" : "app0002";
    std::string uid = type == 0 ? "app0002" : "door0001";
    EXPECT_EQ(Open(out, pos), "{\"clientType\":" + std::to_string(type) + ",\"method\":\"request\",\"devId\":\"" + dev +
                                  "\",\"uId\":\"" + uid + "\",\"authorization\":\"random=" + rs_.client_random + "\"}");
  }
  rs_.client_type = 0;
  // Handling a good response stores the server signature and the random "SRV", both of which the
  // ack signature covers.
  ASSERT_EQ(Handle(Record(1, Response(200, GoodSignature(), "SRV"))), RELAY_HS_RESPONSE);
  uint8_t out[RELAY_HANDSHAKE_BUF] = {};
  size_t pos = 0;
  ASSERT_EQ(orvi_p2p_relay_encode_handshake_ack(&rs_, out, sizeof(out), &pos), 0);
  // The ack signature is an HMAC with the 64-byte key over user, session, local id, the server
  // signature and its random.
  std::string ack_sig = HexHmac(credential_, 64, "user-42:relay-session-7:door0001:" + GoodSignature() + ":SRV");
  EXPECT_EQ(Open(out, pos), "{\"clientType\":0,\"method\":\"ack\",\"devId\":\"door0001\",\"uId\":\"app0002\","
                            "\"statuscode\":200,\"authorization\":\"signature=" + ack_sig + "\"}");
}

TEST_F(RelayHandshake, HmacDebugLineNeverPrintsTheKey) {
  // The debug level makes the ack's HMAC input appear on stderr. The check is that neither the
  // credential nor its first 13 characters show up in it.
  orvi_p2p_log_set_level(ORVI_P2P_LOG_DEBUG);
  testing::internal::CaptureStderr();
  ASSERT_EQ(Handle(Record(1, Response(200, GoodSignature()))), RELAY_HS_RESPONSE);
  uint8_t out[RELAY_HANDSHAKE_BUF] = {};
  size_t pos = 0;
  ASSERT_EQ(orvi_p2p_relay_encode_handshake_ack(&rs_, out, sizeof(out), &pos), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("hmac msg:"), std::string::npos);
  EXPECT_EQ(log.find(kCredential), std::string::npos);
  EXPECT_EQ(log.find("credential-of"), std::string::npos);
}

TEST_F(RelayHandshake, ResponseAndCompleteTable) {
  std::string good = GoodSignature();
  std::string bad = std::string(64, 'a');
  // Returns by step: 2 for an accepted response and 3 for an accepted complete. -1 means an
  // unreadable or non-200 response, 0 a signature mismatch, -3 a complete that is not 200, and
  // -EINTR any kind already handled or not expected.
  struct Step {
    uint16_t kind;
    std::string body;
    int want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"good response then complete", {{1, Response(200, good), 2}, {3, "{\"method\":\"complete\",\"statuscode\":200}", 3}}},
      {"occupied even when signed right", {{1, Response(1000, good), -1}}},
      {"bad request", {{1, Response(400, good), -1}}},
      {"session not exist", {{1, Response(1001, good), -1}}},
      {"no authorization", {{1, "{\"statuscode\":200}", -1}}},
      {"not JSON", {{1, "{statuscode", -1}}},
      {"wrong signature, then the right one is a duplicate",
       {{1, Response(200, bad), 0}, {1, Response(200, good), -EINTR}}},
      {"second response is a duplicate", {{1, Response(200, good), 2}, {1, Response(200, good, "other"), -EINTR}}},
      {"no signature= is a mismatch", {{1, "{\"statuscode\":200,\"authorization\":\"sig=" + good + ",random=R\"}", 0}}},
      {"no ,random= is a mismatch", {{1, "{\"statuscode\":200,\"authorization\":\"signature=" + good + "\"}", 0}}},
      {"complete 201", {{3, "{\"method\":\"complete\",\"statuscode\":201}", -3}}},
      {"complete without method", {{3, "{\"statuscode\":200}", -1}}},
      {"second complete", {{3, "{\"method\":\"complete\",\"statuscode\":200}", 3},
                           {3, "{\"method\":\"complete\",\"statuscode\":200}", -EINTR}}},
      {"other kinds are duplicates", {{0, "{}", -EINTR}, {2, "{}", -EINTR}}},
  };
  for (const Case& c : cases) {
    orvi_p2p_relay_session_clear(&rs_);
    // The seen flags are zeroed explicitly before every case, so no case sees what an earlier one
    // accepted.
    rs_.response_seen = rs_.complete_seen = 0;
    // A mismatch still counts as the response, which is why a later correct one in the same case
    // is a duplicate.
    for (const Step& step : c.steps) EXPECT_EQ(Handle(Record(step.kind, step.body)), step.want) << c.name;
  }
  // A refused duplicate leaves the kept signature and random alone.
  orvi_p2p_relay_session_clear(&rs_);
  rs_.response_seen = 0;
  ASSERT_EQ(Handle(Record(1, Response(200, good, "first"))), 2);
  ASSERT_EQ(Handle(Record(1, Response(200, good, "second"))), -EINTR);
  EXPECT_STREQ(rs_.server_signature, good.c_str());
  EXPECT_STREQ(rs_.server_random, "first");
}

TEST_F(RelayHandshake, UnreadableRecordsAreRefusedWithoutMarkingAnything) {
  std::string body = Response(200, GoodSignature());
  // 2100 leading spaces push the plaintext past the 2048-byte body limit while keeping the JSON
  // valid.
  Bytes long_body = Record(1, std::string(2100, ' ') + body);
  struct Case {
    const char* name;
    Bytes record;
  } cases[] = {
      {"unsigned", Record(1, body, false)},
      {"IV of 17 bytes", Record(1, body, true, 17)},
      {"session id of 129", Record(1, body, true, 16, std::string(129, 's'))},
      {"user name of 129", Record(1, body, true, 16, "relay-session-7", std::string(129, 'u'))},
      {"body over 2048", long_body},
      {"pad byte 0", Record(1, body, true, 16, "relay-session-7", "user-42", 0)},
      {"pad byte 17", Record(1, body, true, 16, "relay-session-7", "user-42", 17)},
  };
  // Each case is refused with -1, whether for its signature, a field size or its padding.
  for (const Case& c : cases) EXPECT_EQ(Handle(c.record), -1) << c.name;
  // A 16-byte body whose pad byte is 16 leaves nothing: refused.
  EXPECT_EQ(Handle(Record(1, "", true)), -1);
  // 128 characters still fit their fields.
  EXPECT_EQ(rs_.response_seen, 0);
  // None of the refusals set response_seen, so a good record afterwards is still taken as the
  // response.
  EXPECT_EQ(Handle(Record(1, body)), RELAY_HS_RESPONSE);
}

TEST_F(RelayHandshake, OverlongBodiesAreRefusedBeforeEncryption) {
  std::string body(2048, 'x');
  orvi_p2p_handshake_pkt pkt = {};
  pkt.body = body.c_str();
  pkt.body_len = 2048;
  uint8_t out[4096] = {};
  size_t pos = 0;
  // 2048 bytes is refused outright, even though 4096 bytes of output could hold it.
  EXPECT_EQ(orvi_p2p_relay_encode_handshake_pkt(&rs_, &pkt, out, sizeof(out), &pos), -1);
  pkt.body_len = 960;  // fits 2048 but not the 1024-byte packet buffer
  EXPECT_EQ(orvi_p2p_relay_encode_handshake_pkt(&rs_, &pkt, out, RELAY_HANDSHAKE_BUF, &pos), -1);
  // Every byte of out is still zero, so neither refusal wrote anything.
  for (size_t i = 0; i < sizeof(out); ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST_F(RelayHandshake, DataRecordsRoundTripByLayout) {
  uint8_t out[RELAY_DATA_BUF] = {};
  size_t pos = 0;
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(orvi_p2p_relay_encode_data(&rs_, payload, 5, out, sizeof(out), &pos), 0);
  // Same layout as the plain records: type 0xF600, length 12, then the 5 bytes and 3 zero pad
  // bytes.
  EXPECT_EQ(Bytes(out, out + pos), (Bytes{0xF6, 0, 0, 12, 0, 7, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));
  Bytes two = Root(0xF600, Child(7, Text("first")));
  Append(&two, Child(7, Text("last")));
  // Setting the length to 20 covers both children: 12 for "first" with its pad and 8 for "last".
  two[3] = static_cast<uint8_t>(two.size() - 4);
  size_t len = 0;
  const uint8_t* got = orvi_p2p_relay_decode_data(&rs_, two.data(), two.size(), &len);
  ASSERT_NE(got, nullptr);
  // With two payload children, the decoder returns the last one.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), len), "last");
  Bytes none = Root(0xF600, Child(3, Text("x")));
  // A root with no payload child (type 7) gives null.
  EXPECT_EQ(orvi_p2p_relay_decode_data(&rs_, none.data(), none.size(), &len), nullptr);
  Bytes too_big(2048 + 16);
  // A 2041-byte payload is refused by the encoder, even with the full data buffer as output.
  EXPECT_EQ(orvi_p2p_relay_encode_data(&rs_, too_big.data(), 2041, out, sizeof(out), &pos), -1);
}

}  // namespace
