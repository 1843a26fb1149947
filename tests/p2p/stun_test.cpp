// STUN codec: the RFC 5769 sample messages, encoder and decoder edge cases,
// malformed input, and real peers (python3-aioice's parser and builder,
// coturn's Binding answer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../sdk/sdk_test_hex.h"
#include "ProgramRunner.h"
#include "RunProgram.h"
#include "stun/orvi_p2p_digest.h"
#include "stun/orvi_p2p_stun_msg.h"

namespace {

using sdktest::FromHex;
using sdktest::Hex;

// Strips only spaces and newlines before calling FromHex, so the hex constants can be grouped by
// field for reading; any other separator, such as a tab, would reach FromHex unchanged.
std::vector<uint8_t> Vec(const std::string& spaced_hex) {
  std::string hex;
  for (char c : spaced_hex)
    if (c != ' ' && c != '\n') hex += c;
  return FromHex(hex);
}

// RFC 5769 2.1: sample request (short-term credentials).
const char* kSampleRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
// RFC 5769 2.2: sample IPv4 response.
const char* kSampleIpv4Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
// RFC 5769 2.3: sample IPv6 response.
const char* kSampleIpv6Response =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf1"
    "1784c97c8292c275bfe3ed4180280004c8fb0b4c";
// RFC 5769 2.4: sample request with long-term credentials.
const char* kSampleLongTermRequest =
    "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e6f726700"
    "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666";

// Short-term key for the sample request and both sample responses; it is used as raw bytes with
// its length taken from size(), so no terminator is part of the key.
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Hands out the string's own bytes without copying. With a literal argument the temporary string
// lives until the end of the full call expression, so the pointer stays valid for that one call.
const uint8_t* Key(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Default options 0x3 are what most cases decode with. The last argument is the error-response
// out-parameter, so passing nullptr asks for no generated answer. msg stays nullptr unless
// decoding succeeds, as the malformed-input table checks.
orvi_p2p_stun_msg* Decode(const std::vector<uint8_t>& pdu, int* status, unsigned options = 0x3) {
  orvi_p2p_stun_msg* msg = nullptr;
  *status = orvi_p2p_stun_msg_decode(pdu.data(), pdu.size(), options, &msg, nullptr, nullptr);
  return msg;
}

// Decodes a Binding request and checks its USERNAME; nothing on failure.
orvi_p2p_stun_msg* DecodeRequest(const std::vector<uint8_t>& pdu, const std::string& username) {
  // Starts at -1 so that a decode which never writes the status cannot pass the check for 0.
  int status = -1;
  orvi_p2p_stun_msg* msg = Decode(pdu, &status);
  EXPECT_EQ(status, 0);
  // Returns before any attribute lookup, since every following step would dereference the decoded
  // message.
  if (msg == nullptr) return nullptr;
  EXPECT_EQ(msg->type, ORVI_P2P_STUN_BINDING_REQUEST);
  // Index 0 selects the first USERNAME if several are present.
  orvi_p2p_stun_attr* user = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_USERNAME, 0);
  EXPECT_NE(user, nullptr);
  if (user != nullptr) {
    // The value is compared by its stored length rather than as a C string, so pad bytes after the
    // name are not part of it.
    EXPECT_EQ(std::string(user->data.data, user->data.len), username);
  }
  return msg;
}

TEST(P2pStunRfc5769, SampleRequestVerifies) {
  std::vector<uint8_t> pdu = Vec(kSampleRequest);
  // Option 0x1 makes the check validate the FINGERPRINT, which is what the bit flip at the end of
  // this test relies on.
  EXPECT_EQ(orvi_p2p_stun_msg_check(pdu.data(), pdu.size(), 0x1), 0);
  EXPECT_EQ(orvi_p2p_stun_msg_verify_integrity(pdu.data(), pdu.size(), Key(kShortTermPassword),
                                               kShortTermPassword.size()),
            0);
  // A wrong key gives 1, a value kept apart from the codec's error numbers, so callers can tell a
  // bad key from a broken message.
  EXPECT_EQ(orvi_p2p_stun_msg_verify_integrity(pdu.data(), pdu.size(), Key("wrong"), 5), 1);
  // The pad bytes of the sample's USERNAME are blanks: they are skipped, not
  // checked.
  orvi_p2p_stun_msg* msg = DecodeRequest(pdu, "evtj:h6vY");
  ASSERT_NE(msg, nullptr);
  orvi_p2p_stun_attr* software = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_SOFTWARE, 0);
  ASSERT_NE(software, nullptr);
  EXPECT_EQ(std::string(software->data.data, software->data.len), "STUN test client");
  // A 32-bit attribute is read through value and a 64-bit one through value64; both are taken
  // straight from the sample's bytes.
  EXPECT_EQ(orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_PRIORITY, 0)->value, 0x6e0001ffu);
  EXPECT_EQ(orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_ICE_CONTROLLED, 0)->value64, 0x932ff9b151263b36ull);
  orvi_p2p_stun_msg_destroy(msg);

  // A flipped bit anywhere before the fingerprint fails the check.
  pdu[30] ^= 0x01;
  // Offset 30 is past the 20-byte header, inside the body the CRC covers. The check takes no key,
  // so integrity is not what fails here.
  EXPECT_EQ(orvi_p2p_stun_msg_check(pdu.data(), pdu.size(), 0x1), ORVI_P2P_ESTUNFINGERPRINT);
}

TEST(P2pStunRfc5769, SampleResponsesCarryTheMappedAddress) {
  // Each case pairs a sample response with the text its decoded mapped address must print as; both
  // use port 32853.
  struct {
    const char* hex;
    const char* address;
  } cases[] = {{kSampleIpv4Response, "192.0.2.1"}, {kSampleIpv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> pdu = Vec(c.hex);
    // Both responses are signed with the same short-term password as the request.
    EXPECT_EQ(orvi_p2p_stun_msg_verify_integrity(pdu.data(), pdu.size(), Key(kShortTermPassword),
                                                 kShortTermPassword.size()),
              0);
    int status = -1;
    orvi_p2p_stun_msg* msg = Decode(pdu, &status);
    ASSERT_EQ(status, 0) << c.address;
    orvi_p2p_stun_attr* mapped = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0);
    ASSERT_NE(mapped, nullptr);
    // xor_flag set to 1 records that the address arrived in its XORed form and was turned back
    // into the plain address.
    EXPECT_EQ(mapped->xor_flag, 1u);
    EXPECT_STREQ(orvi_p2p_sockaddr_str(&mapped->sockaddr), c.address);
    EXPECT_EQ(orvi_p2p_sockaddr_get_port(&mapped->sockaddr), 32853);
    orvi_p2p_stun_msg_destroy(msg);
  }
}

// Unlike the short-term samples, the integrity key here is a 16-byte MD5 digest built from the
// credentials, not the password itself.
TEST(P2pStunRfc5769, LongTermRequestVerifiesWithTheMd5Key) {
  std::vector<uint8_t> pdu = Vec(kSampleLongTermRequest);
  int status = -1;
  orvi_p2p_stun_msg* msg = Decode(pdu, &status);
  ASSERT_EQ(status, 0);
  orvi_p2p_stun_attr* user = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_USERNAME, 0);
  orvi_p2p_stun_attr* realm = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_REALM, 0);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(realm, nullptr);
  EXPECT_EQ(std::string(realm->data.data, realm->data.len), "example.org");
  // key = MD5(username ":" realm ":" SASLprep(password)).
  std::string material = std::string(user->data.data, user->data.len) + ":example.org:TheMatrIX";
  orvi_p2p_md5_context md5;
  orvi_p2p_md5_init(&md5);
  orvi_p2p_md5_update(&md5, Key(material), material.size());
  // Sixteen bytes is the MD5 digest size, and the whole digest is passed as the key.
  uint8_t key[16];
  orvi_p2p_md5_final(&md5, key);
  EXPECT_EQ(orvi_p2p_stun_msg_verify_integrity(pdu.data(), pdu.size(), key, 16), 0);
  orvi_p2p_stun_msg_destroy(msg);
}

// Encodes into a 1500-byte buffer and trims it to the reported length. An empty key is passed as
// nullptr with length 0. len starts at 0, so an encode that never reports a length leaves an empty
// vector.
std::vector<uint8_t> Encode(orvi_p2p_stun_msg* msg, int* status, const std::string& key = "") {
  std::vector<uint8_t> out(1500);
  size_t len = 0;
  *status = orvi_p2p_stun_msg_encode(msg, out.data(), out.size(), 0, key.empty() ? nullptr : Key(key), key.size(), &len);
  out.resize(len);
  return out;
}

TEST(P2pStunCodec, FingerprintOnlyRequestIs28Bytes) {
  orvi_p2p_stun_msg* msg = nullptr;
  ASSERT_EQ(orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, nullptr, &msg), 0);
  // With a null transaction id the creator fills one in whose first four bytes are the fixed
  // prefix checked here.
  EXPECT_EQ(memcmp(msg->tsx_id, "IVRO", 4), 0);
  // The value 0 is only a placeholder; the encoder computes the real CRC.
  ASSERT_EQ(orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
  int status = -1;
  std::vector<uint8_t> pdu = Encode(msg, &status);
  ASSERT_EQ(status, 0);
  // 28 = 20-byte header + 4-byte attribute header + 4-byte CRC. The header length in bytes 2 and 3
  // is therefore 8.
  ASSERT_EQ(pdu.size(), 28u);
  EXPECT_EQ(pdu[2], 0);
  EXPECT_EQ(pdu[3], 8);
  // The CRC covers only the 20 header bytes before the fingerprint, and that header already
  // carries the final length 8. It is XORed with the fixed constant and stored big-endian in bytes
  // 24 to 27.
  uint32_t crc = orvi_p2p_crc32_calc(pdu.data(), 20) ^ 0x5354554Eu;
  EXPECT_EQ(Hex(pdu.data() + 24, 4), Hex(std::vector<uint8_t>{uint8_t(crc >> 24), uint8_t(crc >> 16),
                                                              uint8_t(crc >> 8), uint8_t(crc)}.data(), 4));
  EXPECT_EQ(orvi_p2p_stun_msg_check(pdu.data(), pdu.size(), 0x1), 0);
  orvi_p2p_stun_msg_destroy(msg);
}

TEST(P2pStunCodec, TransactionIdsAreUnpredictable) {
  // Both buffers start zeroed and come back filled, with the prefix followed by eight bytes that
  // differ between the two calls.
  uint8_t a[12] = {0}, b[12] = {0};
  orvi_p2p_stun_msg msg;
  orvi_p2p_stun_msg_init(&msg, ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, a);
  orvi_p2p_stun_msg_init(&msg, ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, b);
  EXPECT_EQ(memcmp(a, "IVRO", 4), 0);
  EXPECT_EQ(memcmp(b, "IVRO", 4), 0);
  // Only the last eight bytes are compared, since the first four are the same fixed prefix in
  // every generated id.
  EXPECT_NE(memcmp(a + 4, b + 4, 8), 0);
  uint8_t given[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // An id supplied by the caller is copied into msg.tsx_id as given.
  orvi_p2p_stun_msg_init(&msg, ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, given);
  EXPECT_EQ(memcmp(msg.tsx_id, given, 12), 0);
}

// The length field the encoder writes depends on both attribute type and magic. For a 19-character
// value, SOFTWARE gets 20 (the padded length), while USERNAME gets 19 under the standard magic but
// 20 under another magic. Either way the body is padded to 20, so the message is 44 bytes. An
// empty value gives length 0 and a 24-byte message.
TEST(P2pStunCodec, StringLengthFields) {
  struct {
    uint16_t type;
    uint32_t magic;
    const char* value;
    int length_field;
  } cases[] = {
      {ORVI_P2P_STUN_ATTR_SOFTWARE, ORVI_P2P_STUN_MAGIC, "orvi_p2p_sdk_v3.3.1", 20},
      {ORVI_P2P_STUN_ATTR_USERNAME, ORVI_P2P_STUN_MAGIC, "orvi_p2p_sdk_v3.3.1", 19},
      {ORVI_P2P_STUN_ATTR_USERNAME, 0x01020304, "orvi_p2p_sdk_v3.3.1", 20},
      {ORVI_P2P_STUN_ATTR_USERNAME, ORVI_P2P_STUN_MAGIC, "", 0},
  };
  for (const auto& c : cases) {
    orvi_p2p_stun_msg* msg = nullptr;
    orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, c.magic, nullptr, &msg);
    ASSERT_EQ(orvi_p2p_stun_msg_add_string_attr(msg, c.type, c.value, strlen(c.value)), 0);
    int status = -1;
    std::vector<uint8_t> pdu = Encode(msg, &status);
    ASSERT_EQ(status, 0);
    // Bytes 22 and 23 are the length field of the first attribute, right after its 2-byte type at
    // offset 20.
    EXPECT_EQ(pdu[22] << 8 | pdu[23], c.length_field) << c.value;
    EXPECT_EQ(pdu.size(), 24u + ((strlen(c.value) + 3) & ~3u));
    // Every pad byte after the value must be zero, whatever the length field says.
    for (size_t i = 24 + strlen(c.value); i < pdu.size(); ++i) EXPECT_EQ(pdu[i], 0);
    orvi_p2p_stun_msg_destroy(msg);
  }
}

TEST(P2pStunCodec, XorMappedAddressRoundTrip) {
  orvi_p2p_sockaddr addr;
  ASSERT_EQ(orvi_p2p_sockaddr_parse(&addr, "192.0.2.1", 32853), 0);
  orvi_p2p_stun_msg* msg = nullptr;
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_RESPONSE, ORVI_P2P_STUN_MAGIC, nullptr, &msg);
  ASSERT_EQ(orvi_p2p_stun_msg_add_sockaddr_attr(msg, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &addr), 0);
  int status = -1;
  std::vector<uint8_t> pdu = Encode(msg, &status);
  ASSERT_EQ(status, 0);
  // Bytes 26 and 27 hold the port after the reserved byte and the family byte. It is XORed with
  // 0x2112, the upper half of the magic cookie: 32853 is 0x8055, and 0x8055 ^ 0x2112 = 0xA147.
  EXPECT_EQ(pdu[26] << 8 | pdu[27], 32853 ^ 0x2112);
  orvi_p2p_stun_msg* back = Decode(pdu, &status);
  ASSERT_EQ(status, 0);
  orvi_p2p_stun_attr* mapped = orvi_p2p_stun_msg_find_attr(back, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0);
  ASSERT_NE(mapped, nullptr);
  // Decoding undoes the XOR, so the address and port compare equal to the original.
  EXPECT_EQ(orvi_p2p_sockaddr_cmp(&mapped->sockaddr, &addr), 0);
  orvi_p2p_stun_msg_destroy(back);
  orvi_p2p_stun_msg_destroy(msg);
}

TEST(P2pStunCodec, ForeignMagicSkipsTheFingerprintCheck) {
  orvi_p2p_stun_msg* msg = nullptr;
  // With a magic other than ORVI_P2P_STUN_MAGIC, decoding does not validate the CRC.
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, 0x01020304, nullptr, &msg);
  orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_CHANGE_REQUEST, 6);
  orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_FINGERPRINT, 0);
  int status = -1;
  std::vector<uint8_t> pdu = Encode(msg, &status);
  ASSERT_EQ(status, 0);
  // The last byte belongs to the CRC value, so this corrupts only the fingerprint.
  pdu.back() ^= 0xFF;  // a wrong fingerprint is not looked at
  orvi_p2p_stun_msg* back = Decode(pdu, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(orvi_p2p_stun_msg_find_attr(back, ORVI_P2P_STUN_ATTR_CHANGE_REQUEST, 0)->value, 6u);
  orvi_p2p_stun_msg_destroy(back);
  orvi_p2p_stun_msg_destroy(msg);
}

// The last 8 bytes of a message whose last attribute is MESSAGE-INTEGRITY
// are the end of its digest, whatever they look like: no FINGERPRINT.
TEST(P2pStunCodec, DigestEndingLikeAFingerprintIsNoFingerprint) {
  // Each tail overwrites the last eight bytes of the sample's MESSAGE-INTEGRITY digest. Neither
  // check nor decode is given a key, so the now-wrong digest goes unnoticed; what is tested is
  // that these bytes are not taken as a separate attribute.
  for (const std::string tail : {"80280014a1b2c3d4", "80280004a1b2c3d4"}) {
    std::vector<uint8_t> pdu = Vec(kSampleLongTermRequest);
    std::vector<uint8_t> patch = Vec(tail);
    std::copy(patch.begin(), patch.end(), pdu.end() - 8);
    EXPECT_EQ(orvi_p2p_stun_msg_check(pdu.data(), pdu.size(), 0x1), 0) << tail;
    int status = -1;
    orvi_p2p_stun_msg* msg = Decode(pdu, &status);
    EXPECT_EQ(status, 0) << tail;
    orvi_p2p_stun_msg_destroy(msg);
  }
}

// A request header with the given attribute bytes behind it.
std::vector<uint8_t> Request(const std::string& attrs_hex) {
  // The header's length bytes are set from the attribute bytes actually appended, so the header
  // always matches what follows. Only the lengths inside attributes can lie, which the malformed
  // cases use.
  std::vector<uint8_t> attrs = Vec(attrs_hex);
  std::vector<uint8_t> pdu = Vec("0001 0000 2112a442 494e564f0102030405060708");
  pdu[2] = static_cast<uint8_t>(attrs.size() >> 8);
  pdu[3] = static_cast<uint8_t>(attrs.size());
  pdu.insert(pdu.end(), attrs.begin(), attrs.end());
  return pdu;
}

TEST(P2pStunCodec, UnknownComprehensionRequiredAttributeGets420) {
  // Type 0x0031 is below 0x8000 and so is comprehension-required, and the codec does not know it.
  std::vector<uint8_t> pdu = Request("0031 0004 00000000");
  orvi_p2p_stun_msg* msg = nullptr;
  orvi_p2p_stun_msg* response = nullptr;
  // The return value is the STUN error code itself. No message is produced, but a ready-made error
  // response is.
  EXPECT_EQ(orvi_p2p_stun_msg_decode(pdu.data(), pdu.size(), 0x3, &msg, nullptr, &response), 420);
  EXPECT_EQ(msg, nullptr);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->type, ORVI_P2P_STUN_BINDING_ERROR_RESPONSE);
  // The error response reuses the request's transaction id, bytes 8 to 19 of the header.
  EXPECT_EQ(memcmp(response->tsx_id, pdu.data() + 8, 12), 0);
  orvi_p2p_stun_attr* err = orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_ERROR_CODE, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->value, 420u);
  orvi_p2p_stun_attr* unknown = orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 0);
  ASSERT_NE(unknown, nullptr);
  ASSERT_EQ(unknown->unknown_count, 1);
  EXPECT_EQ(unknown->unknown[0], 0x0031);
  // The answer encodes and decodes again.
  int status = -1;
  // The generated answer must also pass through the encoder (without a key) and decode again with
  // status 0.
  std::vector<uint8_t> wire = Encode(response, &status);
  ASSERT_EQ(status, 0);
  orvi_p2p_stun_msg* again = Decode(wire, &status);
  EXPECT_EQ(status, 0);
  orvi_p2p_stun_msg_destroy(again);
  orvi_p2p_stun_msg_destroy(response);

  // Type 0x8030 is comprehension-optional, so it is kept as raw data. Its length 3 excludes the
  // pad byte.
  std::vector<uint8_t> optional = Request("8030 0003 aabbcc00");
  msg = Decode(optional, &status);
  ASSERT_EQ(status, 0);
  orvi_p2p_stun_attr* kept = orvi_p2p_stun_msg_find_attr(msg, 0x8030, 0);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->data.len, 3u);
  orvi_p2p_stun_msg_destroy(msg);
}

TEST(P2pStunCodec, ThirtyThreeAttributesAreRefused) {
  orvi_p2p_stun_msg* msg = nullptr;
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, nullptr, &msg);
  // Thirty-two additions succeed; the 33rd is refused with 1010, so the message holds at most 32
  // attributes.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_PRIORITY, i), 0);
  EXPECT_EQ(orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_PRIORITY, 33), 1010);
  orvi_p2p_stun_msg_destroy(msg);

  std::string attrs;
  // Thirty-three 8-byte PRIORITY attributes make a 264-byte body, one over the same limit on the
  // decode side.
  for (int i = 0; i < 33; ++i) attrs += "0024 0004 00000001 ";
  std::vector<uint8_t> pdu = Request(attrs);
  orvi_p2p_stun_msg* response = nullptr;
  // Decode reports 10021 here, yet still builds an error response, which carries ERROR-CODE 500.
  EXPECT_EQ(orvi_p2p_stun_msg_decode(pdu.data(), pdu.size(), 0x3, &msg, nullptr, &response), 10021);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_ERROR_CODE, 0)->value, 500u);
  orvi_p2p_stun_msg_destroy(response);
}

// Each row gives the bytes, the decode options and the expected status. The case names say what is
// wrong: 10022 marks an attribute whose length does not fit its type, 10002 a header length that
// disagrees with the datagram, and 10042 an address family 3.
TEST(P2pStunCodec, MalformedInputTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pdu;
    unsigned options;
    int result;
  } cases[] = {
      {"attribute longer than the message", Request("0024 0008 00000001"), 0x3, 10022},
      {"one empty attribute", Request("0025 0000"), 0x3, 0},
      {"error code under 4 bytes", Request("0009 0002 0004 0000"), 0x3, 10022},
      {"odd unknown attributes", Request("000a 0003 00010002"), 0x3, 10022},
      {"number with length 2", Request("0024 0002 00000000"), 0x3, 10022},
      {"integrity with length 16", Request("0008 0010 00000000000000000000000000000000"), 0x3, 10022},
      {"address family 3", Request("0001 0008 00031234 01020304"), 0x3, 10042},
      {"ipv4 family with 20 bytes", Request("0001 0014 0001123401020304 0000000000000000 00000000"), 0x3, 10022},
      {"fingerprint length 8",
       Request("8028 0008 0000000000000000"), 0x3, 10022},
      {"empty attribute with length 4", Request("0025 0004 00000000"), 0x3, 10022},
      {"trailing 2 bytes", Vec("0001 0002 2112a442 494e564f0102030405060708 0000"), 0x0, 10002},
      {"length not a multiple of 4 (checked)", Vec("0001 0002 2112a442 494e564f0102030405060708 0000"), 0x3, 10002},
      {"header says more than is there", Vec("0001 0010 2112a442 494e564f0102030405060708 00250000"), 0x0, 10002},
      {"short header", Vec("0001 0000 2112a442 494e"), 0x3, 10002},
      {"first byte 0x80", Vec("8001 0000 2112a442 494e564f0102030405060708"), 0x3, 10003},
      {"datagram longer than the message", Vec("0001 0000 2112a442 494e564f0102030405060708 00000000"), 0x3, 10002},
      {"error reason decodes", Request("0009 0008 00000401 61626364"), 0x3, 0},
      {"over 32 unknown types", Request(std::string("000a 0042 ") + std::string(0x44 * 2, '0')), 0x3, 1010},
  };
  for (Case& c : cases) {
    orvi_p2p_stun_msg* msg = nullptr;
    int status = orvi_p2p_stun_msg_decode(c.pdu.data(), c.pdu.size(), c.options, &msg, nullptr, nullptr);
    EXPECT_EQ(status, c.result) << c.name;
    // A message is handed back exactly when the status is 0.
    EXPECT_EQ(msg != nullptr, c.result == 0) << c.name;
    orvi_p2p_stun_msg_destroy(msg);
  }
  // Every cut of a valid message fails cleanly, never reads past the input.
  std::vector<uint8_t> whole = Vec(kSampleRequest);
  // Each prefix, from the empty one up to one byte short of the whole sample, is copied into its
  // own vector. The buffer then ends exactly at the cut, so any read past n falls outside its
  // storage.
  for (size_t n = 0; n < whole.size(); ++n) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
    orvi_p2p_stun_msg* msg = nullptr;
    // Options 0x0 are used so the cut is refused by length and structure alone.
    EXPECT_NE(orvi_p2p_stun_msg_decode(cut.data(), cut.size(), 0x0, &msg, nullptr, nullptr), 0) << n;
    EXPECT_NE(orvi_p2p_stun_msg_check(cut.data(), cut.size(), 0x0), 0) << n;
    EXPECT_NE(orvi_p2p_stun_msg_verify_integrity(cut.data(), cut.size(), Key("k"), 1), 0) << n;
  }
}

TEST(P2pStunCodec, IntegrityAndFingerprintPlacement) {
  struct {
    std::vector<uint16_t> order;
    int result;
  } cases[] = {
      {{ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY, ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY}, 10031},
      {{ORVI_P2P_STUN_ATTR_FINGERPRINT, ORVI_P2P_STUN_ATTR_PRIORITY}, 10033},
      {{ORVI_P2P_STUN_ATTR_FINGERPRINT, ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY}, 10033},
      {{ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY, ORVI_P2P_STUN_ATTR_FINGERPRINT}, 0},
      {{ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY}, 0},
  };
  for (const auto& c : cases) {
    orvi_p2p_stun_msg* msg = nullptr;
    orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, nullptr, &msg);
    // USERNAME comes first in every case, so only the order of the trailing attributes varies.
    orvi_p2p_stun_msg_add_string_attr(msg, ORVI_P2P_STUN_ATTR_USERNAME, "a:b", 3);
    for (uint16_t type : c.order) {
      if (type == ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY) orvi_p2p_stun_msg_add_msgint_attr(msg);
      else orvi_p2p_stun_msg_add_uint_attr(msg, type, 0);
    }
    int status = -1;
    std::vector<uint8_t> pdu = Encode(msg, &status, "secret");
    EXPECT_EQ(status, c.result);
    if (status == 0) {
      // Only successful encodings are checked, with the same key they were signed with.
      EXPECT_EQ(orvi_p2p_stun_msg_verify_integrity(pdu.data(), pdu.size(), Key("secret"), 6), 0);
    }
    orvi_p2p_stun_msg_destroy(msg);
  }
  // Integrity without a key.
  orvi_p2p_stun_msg* msg = nullptr;
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, nullptr, &msg);
  orvi_p2p_stun_msg_add_msgint_attr(msg);
  int status = -1;
  Encode(msg, &status);
  // MESSAGE-INTEGRITY with no key is refused with 1013.
  EXPECT_EQ(status, 1013);
  // Nineteen bytes cannot even hold the 20-byte header.
  uint8_t small[19];
  EXPECT_EQ(orvi_p2p_stun_msg_encode(msg, small, sizeof(small), 0, nullptr, 0, nullptr), 1019);
  // For the same undersized buffer, the fourth argument changes which error comes back: 1019 with
  // 0 and 1004 with 1.
  EXPECT_EQ(orvi_p2p_stun_msg_encode(msg, small, sizeof(small), 1, nullptr, 0, nullptr), 1004);
  orvi_p2p_stun_msg_destroy(msg);
}

TEST(P2pStunCodec, Names) {
  EXPECT_STREQ(orvi_p2p_stun_get_method_name(0x0111), "Binding");
  EXPECT_STREQ(orvi_p2p_stun_get_method_name(0x0003), "Allocate");
  EXPECT_STREQ(orvi_p2p_stun_get_method_name(0x000C), "???");
  // 0x0111 carries the error-response class bits on the Binding method, 0x0011 the indication
  // bits.
  EXPECT_STREQ(orvi_p2p_stun_get_class_name(0x0111), "error response");
  EXPECT_STREQ(orvi_p2p_stun_get_class_name(0x0011), "indication");
  EXPECT_STREQ(orvi_p2p_stun_get_attr_name(0x0020), "XOR-MAPPED-ADDRESS");
  EXPECT_STREQ(orvi_p2p_stun_get_attr_name(0x0031), "???");
  EXPECT_STREQ(orvi_p2p_stun_get_err_reason(438), "Stale Nonce");
  EXPECT_EQ(orvi_p2p_stun_get_err_reason(499), nullptr);
  orvi_p2p_stun_msg* req = nullptr;
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, nullptr, &req);
  orvi_p2p_stun_msg* resp = nullptr;
  ASSERT_EQ(orvi_p2p_stun_msg_create_response(req, 499, nullptr, &resp), 0);
  orvi_p2p_stun_attr* err = orvi_p2p_stun_msg_find_attr(resp, ORVI_P2P_STUN_ATTR_ERROR_CODE, 0);
  // For a code with no listed reason, create_response writes a generated text with the number into
  // ERROR-CODE.
  EXPECT_EQ(std::string(err->data.data, err->data.len), "Unknown error 499");
  orvi_p2p_stun_msg* not_request = nullptr;
  // Answering a message that is not a request is refused with 10003, the same status as a datagram
  // whose first byte is 0x80.
  EXPECT_EQ(orvi_p2p_stun_msg_create_response(resp, 0, nullptr, &not_request), 10003);
  orvi_p2p_stun_msg_destroy(resp);
  orvi_p2p_stun_msg_destroy(req);
}

// The script is found through the compile-time P2P_TEST_SOURCE_DIR, so it works from any build
// directory.
std::string PeerScript() { return std::string(P2P_TEST_SOURCE_DIR) + "/stun_peer.py"; }

TEST(P2pStunPeers, AioiceReadsOurMessageWithTheSameKey) {
  orvi_p2p_stun_msg* msg = nullptr;
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, nullptr, &msg);
  orvi_p2p_stun_msg_add_string_attr(msg, ORVI_P2P_STUN_ATTR_USERNAME, "abcd:efgh", 9);
  orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_PRIORITY, 1853759231);
  orvi_p2p_stun_msg_add_uint64_attr(msg, ORVI_P2P_STUN_ATTR_ICE_CONTROLLING, 0x1122334455667788ull);
  orvi_p2p_stun_msg_add_empty_attr(msg, ORVI_P2P_STUN_ATTR_USE_CANDIDATE);
  orvi_p2p_sockaddr addr;
  orvi_p2p_sockaddr_parse(&addr, "198.51.100.7", 40000);
  orvi_p2p_stun_msg_add_sockaddr_attr(msg, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &addr);
  orvi_p2p_stun_msg_add_msgint_attr(msg);
  orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_FINGERPRINT, 0);
  int status = -1;
  // The encoded message carries MESSAGE-INTEGRITY and FINGERPRINT keyed with "sharedpassword",
  // which the script receives as its key argument.
  std::vector<uint8_t> pdu = Encode(msg, &status, "sharedpassword");
  ASSERT_EQ(status, 0);
  orvi_p2p_stun_msg_destroy(msg);
  // The script's "parse" mode gets the message as hex and prints one NAME=value line per
  // attribute. A 30-second limit keeps a stuck interpreter from hanging the run.
  auto result = test_support::RunProgram({P2P_TEST_PYTHON, PeerScript(), "parse", Hex(pdu.data(), pdu.size()), "sharedpassword"},
                                         std::chrono::seconds(30));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("USERNAME=abcd:efgh"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("PRIORITY=1853759231"), std::string::npos) << result.output;
  // 1234605616436508552 is 0x1122334455667788 written in decimal.
  EXPECT_NE(result.output.find("ICE-CONTROLLING=1234605616436508552"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("XOR-MAPPED-ADDRESS=198.51.100.7:40000"), std::string::npos) << result.output;
  // The wrong key is refused by aioice.
  auto wrong = test_support::RunProgram({P2P_TEST_PYTHON, PeerScript(), "parse", Hex(pdu.data(), pdu.size()), "otherpassword"},
                                        std::chrono::seconds(30));
  // With a different key the script exits nonzero, so aioice itself rejects the integrity.
  EXPECT_NE(wrong.status, 0) << wrong.output;
}

TEST(P2pStunPeers, WeReadAioiceMessagesWithTheSameKey) {
  auto result = test_support::RunProgram({P2P_TEST_PYTHON, PeerScript(), "build", "sharedpassword"}, std::chrono::seconds(30));
  ASSERT_EQ(result.status, 0) << result.output;
  // In "build" mode the script prints the message hex on its first line; anything after that line
  // is ignored.
  std::string hex = result.output.substr(0, result.output.find('\n'));
  std::vector<uint8_t> pdu = FromHex(hex);
  ASSERT_GT(pdu.size(), 20u);
  // Option 0x1 validates aioice's FINGERPRINT before integrity is checked with both keys.
  EXPECT_EQ(orvi_p2p_stun_msg_check(pdu.data(), pdu.size(), 0x1), 0);
  EXPECT_EQ(orvi_p2p_stun_msg_verify_integrity(pdu.data(), pdu.size(), Key("sharedpassword"), 14), 0);
  EXPECT_EQ(orvi_p2p_stun_msg_verify_integrity(pdu.data(), pdu.size(), Key("otherpassword"), 13), 1);
  orvi_p2p_stun_msg* msg = DecodeRequest(pdu, "wxyz:stuv");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_PRIORITY, 0)->value, 12345u);
  EXPECT_EQ(orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_ICE_CONTROLLED, 0)->value64, 987654321ull);
  orvi_p2p_stun_attr* mapped = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0);
  ASSERT_NE(mapped, nullptr);
  EXPECT_STREQ(orvi_p2p_sockaddr_str(&mapped->sockaddr), "203.0.113.9");
  EXPECT_EQ(orvi_p2p_sockaddr_get_port(&mapped->sockaddr), 5555);
  orvi_p2p_stun_msg_destroy(msg);
}

TEST(P2pStunPeers, CoturnAnswersWithOurOwnAddress) {
  // Skipped rather than failed when turnserver is absent.
  if (!HaveProgram("turnserver")) GTEST_SKIP() << "coturn is not installed";
  test_support::Program server;
  ASSERT_TRUE(server.Start({"turnserver", "-n", "--no-tls", "--no-dtls", "--no-cli", "--listening-ip=127.0.0.1",
                            "--listening-port=3478", "--log-file=stdout", "--simple-log", "--no-auth"}));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  // local is zeroed, so port 0 lets the kernel choose a port. getsockname then reads the chosen
  // port back for the final comparison.
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)), 0);
  socklen_t local_len = sizeof(local);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &local_len);
  struct sockaddr_in server_addr = {};
  server_addr.sin_family = AF_INET;
  server_addr.sin_port = htons(3478);
  inet_pton(AF_INET, "127.0.0.1", &server_addr.sin_addr);

  orvi_p2p_stun_msg* req = nullptr;
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, nullptr, &req);
  orvi_p2p_stun_msg_add_string_attr(req, ORVI_P2P_STUN_ATTR_SOFTWARE, "orvi_p2p_sdk_v3.3.1", 19);
  // Only FINGERPRINT is added and no integrity, matching the server's --no-auth.
  orvi_p2p_stun_msg_add_uint_attr(req, ORVI_P2P_STUN_ATTR_FINGERPRINT, 0);
  int status = -1;
  std::vector<uint8_t> pdu = Encode(req, &status);
  ASSERT_EQ(status, 0);
  // The server needs a moment to open its port: the request is sent again
  // until an answer comes, as a STUN client retransmits.
  std::vector<uint8_t> answer(1500);
  ssize_t got = -1;
  // Up to 100 sends with a 200 ms wait each, so at most about 20 seconds. The loop stops at the
  // first datagram with a positive length.
  for (int attempt = 0; attempt < 100 && got <= 0; ++attempt) {
    sendto(fd, pdu.data(), pdu.size(), 0, reinterpret_cast<struct sockaddr*>(&server_addr), sizeof(server_addr));
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) == 1) got = recv(fd, answer.data(), answer.size(), 0);
  }
  // The socket is closed before the assertions, so a failing run does not leak it.
  close(fd);
  ASSERT_GT(got, 0) << "no answer from coturn";
  answer.resize(static_cast<size_t>(got));
  orvi_p2p_stun_msg* resp = Decode(answer, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(resp->type, ORVI_P2P_STUN_BINDING_RESPONSE);
  // The answer must echo the transaction id the request was created with.
  EXPECT_EQ(memcmp(resp->tsx_id, req->tsx_id, 12), 0);
  orvi_p2p_stun_attr* mapped = orvi_p2p_stun_msg_find_attr(resp, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0);
  ASSERT_NE(mapped, nullptr);
  orvi_p2p_sockaddr own;
  orvi_p2p_sockaddr_from_system(&own, reinterpret_cast<struct sockaddr*>(&local));
  // On loopback there is no translation, so the mapped address and port must equal the socket's
  // own bound address.
  EXPECT_EQ(orvi_p2p_sockaddr_cmp(&mapped->sockaddr, &own), 0)
      << orvi_p2p_sockaddr_str(&mapped->sockaddr) << ":" << orvi_p2p_sockaddr_get_port(&mapped->sockaddr);
  orvi_p2p_stun_msg_destroy(resp);
  orvi_p2p_stun_msg_destroy(req);
}

}  // namespace
