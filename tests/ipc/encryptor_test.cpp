// The media encryptor against openssl's command line: padded lengths and
// ciphertexts for 0, 15 and 16 bytes, damaged paddings refused, no key means
// no encryption, and fresh vectors from the CSPRNG.
#include "orvi_ipc_sdk/encryptor/encryptor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "sdk_temp_store.h"
#include "sdk_test_env.h"

namespace fs = std::filesystem;

namespace {

// Sixteen characters each, used as the raw bytes of the AES-128 key and IV. Each array holds 17
// bytes with its terminating zero, which is why the key is stored below with length 17.
const char kKey[] = "0123456789abcdef";
const char kIv[] = "fedcba9876543210";

// Two lowercase hex digits per byte, the form openssl's -K and -iv take; for example "AB" gives
// "4142".
std::string Hex(const std::string& text) {
  std::string out;
  char two[3];
  for (unsigned char c : text) {
    snprintf(two, sizeof(two), "%02x", c);
    out += two;
  }
  return out;
}

class EncryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    // The encryptor is one shared instance. Resetting it before and after each test makes the test
    // load its key from its own fresh store.
    ResetEncryptorInstance();
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    dir_ = sdktest::OpenTempStore("/tmp/encryptor", key);
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    ResetEncryptorInstance();
    sdktest::CloseTempStore(dir_);
  }
  // openssl enc over bytes in a file: its output, or "<failed>".
  std::string Openssl(const std::string& data, bool decrypt, bool nopad = false) {
    // The same input file is rewritten on every call.
    std::string in = dir_ + "in.bin";
    std::ofstream(in, std::ios::binary) << data;
    std::vector<std::string> argv = {"openssl", "enc", decrypt ? "-d" : "-e", "-aes-128-cbc", "-K", Hex(kKey),
                                     "-iv",     Hex(kIv), "-in", in};
    // With -nopad, openssl neither adds nor strips padding, so whole blocks pass through as they
    // are.
    if (nopad) argv.push_back("-nopad");
    int status = 0;
    std::string out = RunProgram(argv, &status);
    // Only a normal exit with status 0 counts; any other outcome returns "<failed>".
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<failed>";
  }
  std::string dir_;
};

TEST_F(EncryptorTest, PaddedLengthsAndCiphertextsMatchOpenssl) {
  // Padding always adds 1 to 16 bytes, so 0 and 15 bytes pad to 16, 16 to 32, and 33 to 48.
  const struct {
    size_t len;
    uint32_t padded;
  } kCases[] = {{0, 16}, {15, 16}, {16, 32}, {33, 48}};
  for (const auto& c : kCases) {
    std::string plain(c.len, '\0');
    // The letters A to Z, repeating.
    for (size_t i = 0; i < c.len; ++i) plain[i] = static_cast<char>('A' + i % 26);
    // ENCRYPTOR_PADDED_LEN sizes the output buffer for the padded ciphertext.
    std::vector<uint8_t> out(ENCRYPTOR_PADDED_LEN(c.len));
    uint32_t out_len = 0;
    uint8_t iv[16];
    memcpy(iv, kIv, 16);
    ASSERT_EQ(0, OpensslAES_CBC128_encrypt(reinterpret_cast<const uint8_t*>(plain.data()),
                                           static_cast<uint32_t>(c.len), out.data(), &out_len,
                                           reinterpret_cast<const uint8_t*>(kKey), iv))
        << c.len;
    EXPECT_EQ(c.padded, out_len) << c.len;
    EXPECT_EQ(0, memcmp(iv, kIv, 16)) << "the caller's vector is not changed";
    std::string cipher(reinterpret_cast<char*>(out.data()), out_len);
    // The ciphertext must equal openssl's for the same key and IV, and openssl must decrypt it
    // back to the plain text.
    EXPECT_EQ(Openssl(plain, false), cipher) << c.len;
    EXPECT_EQ(Openssl(cipher, true), plain) << c.len;
    // And back through the decryption routine.
    std::vector<uint8_t> back(out_len);
    uint32_t back_len = 0;
    // iv still holds kIv, as checked above, so it serves for decryption as well.
    ASSERT_EQ(0, OpensslAES_CBC128_decrypt(out.data(), out_len, back.data(), &back_len,
                                           reinterpret_cast<const uint8_t*>(kKey), iv));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(back.data()), back_len));
  }
}

TEST_F(EncryptorTest, DecryptionChecksTheWholePadding) {
  // Plain blocks encrypted by openssl without padding, so the pad is ours to damage.
  const struct {
    // Pad 1 leaves 31 bytes, and a whole block of 0x10 leaves 16. Three bytes of 3 leave 29. A
    // mismatched pad byte, or a pad of 0 or 17, is refused with -1.
    std::string last_block;
    int result;
    uint32_t out_len;
  } kCases[] = {
      {std::string(15, 'x') + "\x01", 0, 31},
      {std::string(16, '\x10'), 0, 16},                       // a whole block of 16 is dropped
      {std::string(13, 'x') + "\x03\x03\x03", 0, 29},
      {std::string(13, 'x') + "\x02\x03\x03", -1, 0},          // one pad byte differs
      {std::string(15, 'x') + std::string(1, '\0'), -1, 0},    // pad 0
      {std::string(15, 'x') + "\x11", -1, 0},                  // pad 17
  };
  for (const auto& c : kCases) {
    // A block of 'p' in front puts the pad under test in the second of two blocks.
    std::string plain = std::string(16, 'p') + c.last_block;
    // With no padding, openssl encrypts the 32 bytes exactly, so the last block's pad bytes are
    // whatever the case put there.
    std::string cipher = Openssl(plain, false, true);
    ASSERT_EQ(32u, cipher.size());
    std::vector<uint8_t> out(32);
    uint32_t out_len = 0;
    int ret = OpensslAES_CBC128_decrypt(reinterpret_cast<const uint8_t*>(cipher.data()), 32, out.data(), &out_len,
                                        reinterpret_cast<const uint8_t*>(kKey),
                                        reinterpret_cast<const uint8_t*>(kIv));
    EXPECT_EQ(c.result, ret) << Hex(c.last_block);
    if (ret == 0) {
      EXPECT_EQ(c.out_len, out_len) << Hex(c.last_block);
    }
  }
  // Lengths that are no multiple of 16, and null arguments.
  uint8_t buf[32] = {0};
  uint32_t n = 0;
  // Zero and 17 are not multiples of 16 and give -1; a null pointer gives -2.
  EXPECT_EQ(-1, OpensslAES_CBC128_decrypt(buf, 0, buf, &n, buf, buf));
  EXPECT_EQ(-1, OpensslAES_CBC128_decrypt(buf, 17, buf, &n, buf, buf));
  EXPECT_EQ(-2, OpensslAES_CBC128_decrypt(nullptr, 16, buf, &n, buf, buf));
  EXPECT_EQ(-2, OpensslAES_CBC128_encrypt(buf, 16, buf, &n, nullptr, buf));
}

TEST_F(EncryptorTest, WithoutAKeyNothingIsEncrypted) {
  // A 15-character stored key does not count, and no cloud answers the fetch.
  ASSERT_EQ(0, kvs_write(ENCRYPTOR_KV_KEY, reinterpret_cast<const uint8_t*>("0123456789abcde"), 16));
  // The 16 bytes written above are fifteen characters and their zero.
  Encryptor* enc = GetEncryptorInstance();
  ASSERT_NE(nullptr, enc);
  // The instance initializes even with no usable key; key_present tells whether one was loaded.
  EXPECT_EQ(1u, enc->inited);
  EXPECT_EQ(0u, enc->key_present);
  uint8_t in[20] = {1, 2, 3};
  uint8_t out[32];
  memset(out, 0xEE, sizeof(out));
  uint32_t out_len = 0;
  uint8_t iv[16];
  // Encrypt refuses with -1, sets out_len to zero and leaves out untouched, as the 0xEE fill
  // shows.
  EXPECT_EQ(-1, enc->Encrypt(in, sizeof(in), out, &out_len, iv));
  EXPECT_EQ(0u, out_len);
  EXPECT_EQ(0xEE, out[0]);
  EXPECT_EQ(-1, enc->Decrypt(out, 32, in, &out_len, iv));
  char key[17];
  // With no key, copying it fails too.
  EXPECT_EQ(-1, EncryptorCopyKey(key));
  EXPECT_TRUE(sdktest::LogHas("no encrypt key, update"));
}

TEST_F(EncryptorTest, AKeyWhoseDigestDiffersIsDroppedWhenNoNewOneComes) {
  // Storing all 17 bytes, zero included, loads the key.
  ASSERT_EQ(0, kvs_write(ENCRYPTOR_KV_KEY, reinterpret_cast<const uint8_t*>(kKey), 17));
  Encryptor* enc = GetEncryptorInstance();
  ASSERT_EQ(1u, enc->key_present);
  // With a digest that does not match the stored key and no cloud to send a new one, the check
  // fails and clears key_present, after which Encrypt refuses.
  EXPECT_NE(0, enc->CheckAndUpdateEncKey("00000000000000000000000000000000"));
  EXPECT_EQ(0u, enc->key_present);
  uint8_t in[4] = {0}, out[16], iv[16];
  uint32_t n = 0;
  EXPECT_EQ(-1, enc->Encrypt(in, 4, out, &n, iv));
}

TEST_F(EncryptorTest, StoredKeyEncryptsWithFreshVectorsAndIsNeverLogged) {
  sdktest::ClearLog();
  ASSERT_EQ(0, kvs_write(ENCRYPTOR_KV_KEY, reinterpret_cast<const uint8_t*>(kKey), 17));
  Encryptor* enc = GetEncryptorInstance();
  ASSERT_EQ(1u, enc->key_present);
  std::string plain = "two calls in one second";
  // Seventeen zeroed bytes; the loop below accepts each byte as either zero or a lowercase hex
  // digit.
  uint8_t out1[32], out2[32], iv1[17] = {0}, iv2[17] = {0};
  uint32_t len1 = 0, len2 = 0;
  ASSERT_EQ(0, enc->Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()), out1,
                            &len1, iv1));
  ASSERT_EQ(0, enc->Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()), out2,
                            &len2, iv2));
  // The 23 plain bytes pad to 32.
  EXPECT_EQ(32u, len1);
  EXPECT_NE(0, memcmp(iv1, iv2, 16)) << "vectors come from the CSPRNG";
  EXPECT_NE(0, memcmp(out1, out2, 32));
  // The vector is made of hex digit characters, and openssl is handed those characters themselves
  // as IV bytes through Hex.
  for (uint8_t c : iv1) EXPECT_TRUE(c == 0 || strchr("0123456789abcdef", c) != nullptr);
  // openssl decrypts it with the key and the vector's characters.
  std::string in = dir_ + "c.bin";
  // The first ciphertext goes through openssl; the second comes back through Decrypt with its own
  // vector.
  std::ofstream(in, std::ios::binary) << std::string(reinterpret_cast<char*>(out1), len1);
  int status = 0;
  std::string back = RunProgram({"openssl", "enc", "-d", "-aes-128-cbc", "-K", Hex(kKey), "-iv",
                                 Hex(std::string(reinterpret_cast<char*>(iv1), 16)), "-in", in},
                                &status);
  EXPECT_EQ(plain, back);
  uint8_t dec[32];
  uint32_t dec_len = 0;
  ASSERT_EQ(0, enc->Decrypt(out2, len2, dec, &dec_len, iv2));
  EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(dec), dec_len));
  // The MD5 check of the key: a match keeps it.
  EXPECT_EQ(0, enc->CheckAndUpdateEncKey("4032af8d61035123906e58e067140cc5"));
  EXPECT_TRUE(sdktest::LogHas("CHECK cloud enc key success"));
  // No log line may contain the key's text.
  for (const auto& line : sdktest::LogLines()) EXPECT_EQ(std::string::npos, line.find(kKey)) << line;
}

}  // namespace
