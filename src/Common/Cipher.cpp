// Packet cipher and check. The ciphers run through OpenSSL's EVP interface;
// with OpenSSL 3, DES lives in the legacy provider, which is loaded into a
// library context of this module's own so the rest of the program keeps the
// default algorithm set.
#include "Cipher.h"

#include <openssl/evp.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "DebugLog.h"
#include "platform/Paths.h"

namespace {
// SetPacketCipherDefaults copies these two arrays. LoadPacketCipherSetting starts from them and
// replaces each one only when its settings line holds 16 valid hex digits.
constexpr uint8_t kDefaultDesKey[8] = {0x3c, 0x5d, 0x2a, 0x7b, 0x41, 0x6e, 0xb2, 0xc5};
constexpr uint8_t kDefaultDesIv[8] = {'p', 'q', 'w', 'l', 'z', 'm', 'n', 'd'};
// Every Aes call starts CBC from this same IV, so each call's output depends only on the key and
// that call's input.
constexpr uint8_t kZeroAesIv[16] = {};
// Frame layout: marks at 0, 1 and 6 + L, command at 2, L at 3 and 4.
constexpr uint8_t kStartMark = 0xFD;
// Example frame with L = 10: the check byte is at 15, the end mark at 16, and CheckXorPacket needs
// at least 17 received bytes.
constexpr uint8_t kSecondMark = 0x0C;
constexpr uint8_t kEndMark = 0x03;
// Declared body lengths of 1024 or more are refused, though bytes 3 and 4 could encode up to
// 65535.
constexpr size_t kBodyLimit = 1024;

// The lock guards setting and setting_ready together, so a reader never sees a half-stored key and
// IV pair.
std::mutex setting_lock;
PacketCipherSetting setting;
bool setting_ready = false;

// A member stays null when its cipher could not be fetched; RunCipher then returns 0 for every
// call that uses it.
struct CipherSet {
  const EVP_CIPHER* des = nullptr;
  const EVP_CIPHER* aes = nullptr;
};
// FetchCiphers runs exactly once, even with concurrent first callers. A failed fetch is not
// retried, so its null pointer lasts for the whole process.
std::once_flag ciphers_once;
CipherSet ciphers;

void FetchCiphers() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  // Both providers go into this context only. Once a provider is loaded explicitly, OpenSSL does
  // not add the default provider by itself, so "default" is loaded too, for AES-128-CBC.
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  // Returning here leaves both pointers null, so every later Des and Aes call fails with 0.
  if (context == nullptr) {
    LOG_ERROR("cipher library context not created");
    return;
  }
  if (OSSL_PROVIDER_load(context, "legacy") == nullptr) LOG_ERROR("OpenSSL legacy provider not loaded: no DES");
  if (OSSL_PROVIDER_load(context, "default") == nullptr) LOG_ERROR("OpenSSL default provider not loaded");
  ciphers.des = EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
  ciphers.aes = EVP_CIPHER_fetch(context, "AES-128-CBC", nullptr);
  if (ciphers.des == nullptr) LOG_ERROR("DES-CBC not available");
  if (ciphers.aes == nullptr) LOG_ERROR("AES-128-CBC not available");
#else
  // Before OpenSSL 3 the built-in cipher objects need no context and no fetch.
  ciphers.des = EVP_des_cbc();
  ciphers.aes = EVP_aes_128_cbc();
#endif
}

const CipherSet& Ciphers() {
  std::call_once(ciphers_once, FetchCiphers);
  return ciphers;
}

// One whole CBC run without padding; 1 or 0.
int RunCipher(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, int encrypt, const uint8_t* input,
              uint8_t* output, size_t length) {
  // EVP takes the length as an int, so larger lengths are refused before the cast.
  if (cipher == nullptr || length > static_cast<size_t>(INT32_MAX)) return 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return 0;
  int done = 0;
  int written = 0;
  int tail = 0;
  // With padding off, EVP_CipherFinal_ex writes nothing for whole blocks. The total must still
  // equal length; for example, 32 bytes in means 32 written plus 0 tail.
  if (EVP_CipherInit_ex(context, cipher, nullptr, key, iv, encrypt) == 1 && EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
      EVP_CipherUpdate(context, output, &written, input, static_cast<int>(length)) == 1 &&
      EVP_CipherFinal_ex(context, output + written, &tail) == 1 && static_cast<size_t>(written + tail) == length) {
    done = 1;
  }
  // The context is freed on the success path and on every failure path alike.
  EVP_CIPHER_CTX_free(context);
  return done;
}

int Des(const uint8_t* input, uint8_t* output, size_t length, int encrypt) {
  // DES needs whole 8-byte blocks: 24 bytes is three blocks, 20 bytes returns 0. A zero length
  // succeeds without touching the cipher.
  if (input == nullptr || output == nullptr || length % 8 != 0) return 0;
  if (length == 0) return 1;
  // The key and IV come out as one copy taken under the lock, so a concurrent reload cannot pair a
  // new key with an old IV.
  PacketCipherSetting keys = GetPacketCipherSetting();
  return RunCipher(Ciphers().des, keys.des_key, keys.des_iv, encrypt, input, output, length);
}

int Aes(const uint8_t* input, const uint8_t* key, uint8_t* output, size_t length, int encrypt) {
  if (input == nullptr || key == nullptr || output == nullptr || length % 16 != 0) return 0;
  if (length == 0) return 1;
  return RunCipher(Ciphers().aes, key, kZeroAesIv, encrypt, input, output, length);
}

// Exactly 16 hex digits into 8 bytes; 0 or -1.
int ParseHex8(const char* text, uint8_t out[8]) {
  // The length check alone refuses a "0x" prefix, surrounding spaces and a too-short value.
  if (strlen(text) != 16) return -1;
  uint8_t value[8];
  for (int i = 0; i < 8; ++i) {
    unsigned byte = 0;
    // The isxdigit tests come first because %2x alone would also accept a sign or leading white
    // space.
    if (!isxdigit(static_cast<unsigned char>(text[2 * i])) || !isxdigit(static_cast<unsigned char>(text[2 * i + 1])) ||
        sscanf(text + 2 * i, "%2x", &byte) != 1) {
      return -1;
    }
    value[i] = static_cast<uint8_t>(byte);
  }
  // The output is written only after all eight bytes parse, so a bad value leaves the target's
  // previous bytes untouched.
  memcpy(out, value, 8);
  return 0;
}
}  // namespace

void SetPacketCipherDefaults(PacketCipherSetting* target) {
  memcpy(target->des_key, kDefaultDesKey, sizeof(kDefaultDesKey));
  memcpy(target->des_iv, kDefaultDesIv, sizeof(kDefaultDesIv));
}

int LoadPacketCipherSetting() {
  PacketCipherSetting loaded;
  SetPacketCipherDefaults(&loaded);
  int result = 0;
  // A missing file is not an error: the defaults are stored and 0 is returned.
  FILE* file = fopen(Plat_Path(kPacketCipherFile).c_str(), "r");
  if (file != nullptr) {
    char line[128];
    while (fgets(line, sizeof(line), file) != nullptr) {
      // Stripping CR as well as LF lets lines with CRLF endings parse.
      line[strcspn(line, "\r\n")] = '\0';
      char* equals = strchr(line, '=');
      if (equals == nullptr) continue;
      *equals = '\0';
      const char* value = equals + 1;
      uint8_t* target = nullptr;
      // Key names must match exactly, so "DesKey " with a trailing space is ignored like any
      // unknown key.
      if (strcmp(line, "DesKey") == 0) target = loaded.des_key;
      if (strcmp(line, "DesIV") == 0) target = loaded.des_iv;
      if (target == nullptr) continue;
      // The value is a secret: only its key name is logged.
      if (ParseHex8(value, target) != 0) {
        LOG_ERROR("%s: %s is not 16 hex digits, default kept", kPacketCipherFile, line);
        // The error is recorded, but the remaining lines are still read.
        result = -1;
      }
    }
    fclose(file);
  }
  // The settings are built in a local copy and published in one step, so readers see either the
  // old pair or the new one.
  std::lock_guard<std::mutex> guard(setting_lock);
  setting = loaded;
  setting_ready = true;
  return result;
}

// If two threads arrive before the first load, both may read the file. Each stores a full pair,
// and the later store wins.
PacketCipherSetting GetPacketCipherSetting() {
  {
    std::lock_guard<std::mutex> guard(setting_lock);
    if (setting_ready) return setting;
  }
  // This call runs without holding the lock, because LoadPacketCipherSetting takes it itself.
  LoadPacketCipherSetting();
  std::lock_guard<std::mutex> guard(setting_lock);
  return setting;
}

int Cipher_DesEncrypt(const uint8_t* input, uint8_t* output, size_t length) { return Des(input, output, length, 1); }
int Cipher_DesDecrypt(const uint8_t* input, uint8_t* output, size_t length) { return Des(input, output, length, 0); }

int Cipher_AesEncrypt(const uint8_t* input, const uint8_t* key, uint8_t* output, size_t length) {
  return Aes(input, key, output, length, 1);
}
int Cipher_AesDecrypt(const uint8_t* input, const uint8_t* key, uint8_t* output, size_t length) {
  return Aes(input, key, output, length, 0);
}

uint8_t CalcXorCheck(const uint8_t* data, size_t length) {
  uint8_t check = 0;
  // A null pointer and an empty range both give 0.
  if (data == nullptr) return 0;
  for (size_t i = 0; i < length; ++i) check ^= data[i];
  return check;
}

int CheckXorPacket(const uint8_t* frame, size_t length) {
  // Seven bytes is the smallest frame: two marks, the command, two length bytes, the check byte
  // and the end mark, with an empty body.
  if (frame == nullptr || length < 7) return -1;
  size_t body = static_cast<size_t>(frame[3]) << 8 | frame[4];
  if (body >= kBodyLimit) return -1;
  // The end mark must lie inside what was received.
  if (length < 7 + body) return -1;
  if (frame[0] != kStartMark || frame[1] != kSecondMark || frame[6 + body] != kEndMark) return -1;
  // The XOR covers bytes 0 through 4 + L, meaning the marks, command, length and body, and is
  // compared with the byte at 5 + L.
  return CalcXorCheck(frame, 5 + body) == frame[5 + body] ? 0 : -1;
}
