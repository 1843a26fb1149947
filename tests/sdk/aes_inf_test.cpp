// AES helpers: FIPS-197 and SP 800-38A vectors, PKCS#7 padding, the hooks of a
// hardware engine and the operations table of the media encryptor.
#include "orvi_base/crypto/aes_inf.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <string>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "sdk_test_env.h"
#include "sdk_test_hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

using sdktest::FromHex;
using sdktest::Hex;

// Each test starts from the shared base setup with no hardware hooks registered, so hooks
// installed by one test cannot change the results of the next.
class AesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    aes_hooks_unregister();
  }
};

TEST_F(AesTest, BlockCipherVectors) {
  Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
  Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  uint8_t out[16];
  // FIPS-197 AES-128 vector. The decrypt below runs in place, with out as both input and output,
  // and gives the plaintext back.
  ASSERT_EQ(0, aes128_ecb_encrypt_raw(plain.data(), 16, out, key.data()));
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", Hex(out, 16));
  ASSERT_EQ(0, aes128_ecb_decrypt_raw(out, 16, out, key.data()));
  EXPECT_EQ(Hex(plain.data(), 16), Hex(out, 16));

  // SP 800-38A F.2.1 and F.2.3: CBC over two blocks; the IV ends as the last cipher block.
  Bytes cbc_plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes key128 = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
  uint8_t cipher[32];
  // The raw CBC calls update iv in place to the last ciphertext block. That is why iv is reset
  // before every further encode or decode.
  ASSERT_EQ(0, aes128_cbc_encode_raw(cbc_plain.data(), 32, key128.data(), iv.data(), cipher));
  EXPECT_EQ("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2", Hex(cipher, 32));
  EXPECT_EQ("5086cb9b507219ee95db113a917678b2", Hex(iv.data(), 16));
  iv = FromHex("000102030405060708090a0b0c0d0e0f");
  uint8_t back[32];
  ASSERT_EQ(0, aes128_cbc_decode_raw(cipher, 32, key128.data(), iv.data(), back));
  EXPECT_EQ(Hex(cbc_plain.data(), 32), Hex(back, 32));
  // Decoding also leaves iv at the last ciphertext block, the same value encryption ended with.
  EXPECT_EQ("5086cb9b507219ee95db113a917678b2", Hex(iv.data(), 16));

  Bytes key192 = FromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
  iv = FromHex("000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(0, aes192_cbc_encode_raw(cbc_plain.data(), 32, key192.data(), iv.data(), cipher));
  EXPECT_EQ("4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a", Hex(cipher, 32));
  iv = FromHex("000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(0, aes192_cbc_decode_raw(cipher, 32, key192.data(), iv.data(), back));
  EXPECT_EQ(Hex(cbc_plain.data(), 32), Hex(back, 32));
}

// Each call here is refused with -ENOENT. The cases are lengths that are zero or not a multiple of
// 16, such as 15, 17, 8 or 20, null input or IV pointers, and a null buffer to free.
TEST_F(AesTest, BadArgumentsAreRefused) {
  uint8_t key[16] = {}, iv[16] = {}, buf[32] = {};
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  EXPECT_EQ(-ENOENT, aes128_ecb_encrypt_raw(buf, 15, buf, key));
  EXPECT_EQ(-ENOENT, aes128_ecb_encrypt_raw(buf, 0, buf, key));
  EXPECT_EQ(-ENOENT, aes128_ecb_decrypt_raw(nullptr, 16, buf, key));
  EXPECT_EQ(-ENOENT, aes128_cbc_encode_raw(buf, 17, key, iv, buf));
  EXPECT_EQ(-ENOENT, aes128_cbc_decode_raw(buf, 16, key, nullptr, buf));
  EXPECT_EQ(-ENOENT, aes192_cbc_encode_raw(buf, 8, key, iv, buf));
  EXPECT_EQ(-ENOENT, aes128_ecb_encode(buf, 0, &out, &out_len, key));
  EXPECT_EQ(-ENOENT, aes128_ecb_encode(nullptr, 4, &out, &out_len, key));
  EXPECT_EQ(-ENOENT, aes128_ecb_decode(buf, 20, &out, &out_len, key));
  EXPECT_EQ(-ENOENT, aes128_cbc_decode(buf, 0, key, iv, &out, &out_len));
  EXPECT_EQ(-ENOENT, aes_free_buf(nullptr));
}

// PKCS#7 always adds 1 to 16 bytes. The padded size is (len / 16 + 1) * 16: len 15 gives 16, len
// 16 gives 32, len 17 gives 32 and len 100 gives 112.
TEST_F(AesTest, PaddingAlwaysAddsBytes) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  for (uint32_t len : {1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    Bytes plain(len);
    for (uint32_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i);
    uint8_t* coded = nullptr;
    uint32_t coded_len = 0;
    ASSERT_EQ(0, aes128_ecb_encode(plain.data(), len, &coded, &coded_len, key));
    EXPECT_EQ((len / 16 + 1) * 16, coded_len) << len;
    uint8_t* decoded = nullptr;
    uint32_t decoded_len = 0;
    ASSERT_EQ(0, aes128_ecb_decode(coded, coded_len, &decoded, &decoded_len, key));
    // Decode returns the padded length and writes a zero byte just past it, so
    // decoded[decoded_len] is readable. aes_get_unpadded_len then recovers the plaintext length
    // from the padding.
    EXPECT_EQ(coded_len, decoded_len);   // the padding stays
    EXPECT_EQ(0, decoded[decoded_len]);
    EXPECT_EQ(static_cast<int>(len), aes_get_unpadded_len(decoded, decoded_len));
    EXPECT_EQ(0, memcmp(decoded, plain.data(), len));
    EXPECT_EQ(0, aes_free_buf(coded));
    EXPECT_EQ(0, aes_free_buf(decoded));
  }
  // CBC decode keeps the padding too.
  uint8_t iv[16] = {};
  uint8_t block[32];
  memcpy(block, "sixteen bytes!!!", 16);
  // aes_pkcs7_pad works in place and returns the new length, so the buffer needs room for a whole
  // extra block. 16 bytes grow to 32, each added byte holding 16.
  uint32_t padded = aes_pkcs7_pad(block, 16);
  EXPECT_EQ(32u, padded);
  EXPECT_EQ(16, block[31]);
  uint8_t enc[32];
  ASSERT_EQ(0, aes128_cbc_encode_raw(block, 32, key, iv, enc));
  // The IV is zeroed again because the raw encode moved it to the last cipher block.
  memset(iv, 0, sizeof(iv));
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  ASSERT_EQ(0, aes128_cbc_decode(enc, 32, key, iv, &out, &out_len));
  EXPECT_EQ(32u, out_len);
  EXPECT_EQ(16, aes_get_unpadded_len(out, out_len));
  aes_free_buf(out);
}

// The last byte gives the pad length n, which must be 1..16 and no more than the data length, and
// each of the last n bytes must equal n. For example, {1,2,3,1} gives 3. {5,5,5,5} fails because n
// = 5 exceeds 4 bytes. {9,9,7,2} fails because the byte before the last is 7, not 2. Bytes(16,16)
// gives 0.
TEST_F(AesTest, UnpaddedLengthRefusesImpossiblePads) {
  struct Case {
    Bytes data;
    int expected;
  } cases[] = {
      {Bytes(16, 16), 0},      {Bytes{1, 2, 3, 1}, 3}, {Bytes{1, 2, 3, 0}, -1},
      {Bytes{1, 2, 3, 17}, -1}, {Bytes{5, 5, 5, 5}, -1}, {Bytes(32, 200), -1},
      {Bytes{9, 9, 2, 2}, 2},  {Bytes{9, 9, 7, 2}, -1},  // every pad byte must hold the pad length
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, aes_get_unpadded_len(c.data.data(), static_cast<uint32_t>(c.data.size())));
  }
  EXPECT_EQ(-1, aes_get_unpadded_len(nullptr, 16));
}

// Counts how often each hook ran. The hook lambdas capture nothing, so the counts live in the
// global g_hooks.
struct HookLog {
  int ecb_enc = 0;
  int ecb_dec = 0;
  int cbc_enc = 0;
  int cbc_dec = 0;
};
HookLog g_hooks;

// An "engine" that XORs with the key, so its use is visible.
int XorEcb(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* out) {
  // The 16-byte key repeats over the input. XOR undoes itself, so the same function serves as both
  // encrypt and decrypt.
  for (uint32_t i = 0; i < len; ++i) out[i] = in[i] ^ key[i % 16];
  return 0;
}

TEST_F(AesTest, HardwareHooksTakeOver) {
  // The zero-initialised struct leaves every hook not set here null, including cbc_decrypt.
  AesHwHooks hooks{};
  hooks.ecb_encrypt = [](const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* out) {
    g_hooks.ecb_enc++;
    return XorEcb(in, len, key, out);
  };
  hooks.ecb_decrypt = [](const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* out) {
    g_hooks.ecb_dec++;
    return XorEcb(in, len, key, out);
  };
  // This hook returns -77 so the test can see an engine error passed through to the caller.
  hooks.cbc_encrypt = [](const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint8_t*) {
    g_hooks.cbc_enc++;
    return -77;
  };
  // The second argument is the operations table. It is left null here.
  ASSERT_EQ(0, aes_hooks_register(&hooks, nullptr));
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t* coded = nullptr;
  uint32_t len = 0;
  // "abc" is padded to one 16-byte block before the hook runs, so coded[0] is 'a' XOR key[0],
  // which is 'a' ^ 1.
  ASSERT_EQ(0, aes128_ecb_encode(reinterpret_cast<const uint8_t*>("abc"), 3, &coded, &len, key));
  EXPECT_EQ(1, g_hooks.ecb_enc);
  EXPECT_EQ('a' ^ 1, coded[0]);
  uint8_t* plain = nullptr;
  ASSERT_EQ(0, aes128_ecb_decode(coded, len, &plain, &len, key));
  EXPECT_EQ(1, g_hooks.ecb_dec);
  EXPECT_EQ(0, memcmp(plain, "abc", 3));
  aes_free_buf(coded);
  aes_free_buf(plain);

  // A failing engine is reported; the decrypt side has no hook and uses software.
  uint8_t iv[16] = {}, buf[16] = {};
  EXPECT_EQ(-77, aes128_cbc_encode_raw(buf, 16, key, iv, buf));
  // No cbc_decrypt hook is set, so decoding goes through software: it returns 0 and cbc_dec stays
  // 0.
  EXPECT_EQ(0, aes128_cbc_decode_raw(buf, 16, key, iv, buf));
  EXPECT_EQ(0, g_hooks.cbc_dec);

  // A cipher error frees the buffer and clears the out pointer.
  hooks.ecb_encrypt = [](const uint8_t*, uint32_t, const uint8_t*, uint8_t*) { return -5; };
  aes_hooks_register(&hooks, nullptr);
  // coded is given a non-null value so that the check below proves the failing encode writes
  // nullptr to it.
  coded = reinterpret_cast<uint8_t*>(&len);
  EXPECT_EQ(-5, aes128_ecb_encode(reinterpret_cast<const uint8_t*>("abc"), 3, &coded, &len, key));
  EXPECT_EQ(nullptr, coded);

  // With the hooks removed, software gives the FIPS-197 result again. The key is bytes 0..15 and
  // the plaintext is i * 0x11, that is 00 11 22 .. ff, the same inputs as the first test.
  aes_hooks_unregister();
  uint8_t out[16];
  Bytes fips_key(16);
  for (int i = 0; i < 16; ++i) fips_key[i] = static_cast<uint8_t>(i);
  uint8_t fips_plain[16];
  for (int i = 0; i < 16; ++i) fips_plain[i] = static_cast<uint8_t>(i * 0x11);
  ASSERT_EQ(0, aes128_ecb_encrypt_raw(fips_plain, 16, out, fips_key.data()));
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", Hex(out, 16));
}

// An operations table backed by mbedtls AES-128-CBC.
struct FakeCtx {
  // The mbedtls context holds the key schedule, and param is copied at create time so the test can
  // read the direction and mode it was given.
  mbedtls_aes_context aes;
  AesOpsParam param;
};
// These counters run over the whole process and are never reset. The counts 1 and 2 expected in
// OperationsTableSessions assume no other test creates or destroys contexts through this table.
int g_created = 0;
int g_destroyed = 0;
// When set, OpsSetKey fails before touching mbedtls, which exercises the init path that fails
// after create.
bool g_fail_set_key = false;

int OpsCreate(void** ctx, const AesOpsParam* param, uint32_t) {
  auto* c = new FakeCtx;
  mbedtls_aes_init(&c->aes);
  c->param = *param;
  *ctx = c;
  g_created++;
  return 0;
}
int OpsDestroy(void* ctx) {
  auto* c = static_cast<FakeCtx*>(ctx);
  mbedtls_aes_free(&c->aes);
  delete c;
  g_destroyed++;
  return 0;
}
int OpsSetKey(void* ctx, const uint8_t* key, uint32_t bits) {
  if (g_fail_set_key) return -1;
  // Only the encryption key schedule is set up, since this table offers encryption only.
  return mbedtls_aes_setkey_enc(&static_cast<FakeCtx*>(ctx)->aes, key, bits);
}
int OpsEncrypt(void* ctx, uint8_t* iv, uint32_t, const uint8_t* in, uint32_t len, uint8_t* out) {
  // mbedtls CBC updates iv in place and refuses any len that is not a multiple of 16.
  return mbedtls_aes_crypt_cbc(&static_cast<FakeCtx*>(ctx)->aes, MBEDTLS_AES_ENCRYPT, len, iv, in, out);
}

TEST_F(AesTest, OperationsTableSessions) {
  uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  AesSession session{};
  // No table is registered, so init fails and the session stays unusable.
  EXPECT_EQ(-1, aes_ops_init(&session, key));   // nothing registered
  EXPECT_EQ(0, session.usable);

  // Fields are positional: create, destroy, set key, two entries left null, and encrypt.
  AesOps ops{OpsCreate, OpsDestroy, OpsSetKey, nullptr, nullptr, OpsEncrypt};
  ASSERT_EQ(0, aes_hooks_register(nullptr, &ops));
  ASSERT_EQ(0, aes_ops_init(&session, key));
  EXPECT_EQ(1, session.usable);
  // The param the session passed to create has direction 0 and mode 1.
  EXPECT_EQ(0u, static_cast<FakeCtx*>(session.ctx)->param.direction);
  EXPECT_EQ(1u, static_cast<FakeCtx*>(session.ctx)->param.mode);

  const char text[] = "twenty-one bytes long";   // 21 bytes
  uint8_t out[64];
  uint8_t iv[16] = {};
  // cap is in/out. 21 bytes pad to 32, so a capacity of 31 is refused and cap is left as it was.
  // With 64 bytes of room, cap comes back as 32.
  uint32_t cap = 31;
  EXPECT_EQ(-1, aes_ops_encrypt_padded(&session, iv, 0, reinterpret_cast<const uint8_t*>(text), 21, out, &cap));
  EXPECT_EQ(31u, cap);
  cap = sizeof(out);
  ASSERT_EQ(0, aes_ops_encrypt_padded(&session, iv, 0, reinterpret_cast<const uint8_t*>(text), 21, out, &cap));
  EXPECT_EQ(32u, cap);
  uint8_t iv2[16] = {};
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  // Software CBC with the same key and a zero IV decodes the table's output, which shows it is
  // plain AES-128-CBC with PKCS#7 padding.
  ASSERT_EQ(0, aes128_cbc_decode(out, 32, key, iv2, &plain, &plain_len));
  EXPECT_EQ(21, aes_get_unpadded_len(plain, plain_len));
  EXPECT_EQ(0, memcmp(plain, text, 21));
  aes_free_buf(plain);
  EXPECT_EQ(0, aes_ops_set_key(&session, key));
  EXPECT_EQ(0, aes_ops_destroy(&session));
  // Destroying the session calls OpsDestroy once.
  EXPECT_EQ(1, g_destroyed);

  // A failing set key destroys the new context and leaves the session unusable.
  g_fail_set_key = true;
  // The context is created (g_created 2), set key fails, and that same context is destroyed
  // (g_destroyed 2) before -1 is returned.
  EXPECT_EQ(-1, aes_ops_init(&session, key));
  EXPECT_EQ(0, session.usable);
  EXPECT_EQ(2, g_created);
  EXPECT_EQ(2, g_destroyed);
  g_fail_set_key = false;

  // Without an encrypt entry, init still succeeds but a padded encrypt returns -1.
  AesOps no_encrypt{OpsCreate, OpsDestroy, OpsSetKey, nullptr, nullptr, nullptr};
  aes_hooks_register(nullptr, &no_encrypt);
  ASSERT_EQ(0, aes_ops_init(&session, key));
  cap = sizeof(out);
  EXPECT_EQ(-1, aes_ops_encrypt_padded(&session, iv, 0, reinterpret_cast<const uint8_t*>(text), 21, out, &cap));
  aes_ops_destroy(&session);
}

}  // namespace
