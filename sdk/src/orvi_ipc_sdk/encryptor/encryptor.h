// The media encryptor: the cloud's media key (16 characters) and AES-128-CBC
// with PKCS#7 padding for the cloud storage, video message, streamer and the
// picture uploads. One instance per process (GetEncryptorInstance); the two
// block routines are exported for callers that bring their own key and vector.
#pragma once

#include <cstdint>
#include <mutex>

#define ENCRYPTOR_KEY_LEN 16
#define ENCRYPTOR_IV_LEN 16
#define ENCRYPTOR_KV_KEY "cloud_enc_key"

// Bytes the output of an encryption of len bytes needs: the next multiple of
// 16 above len (a whole block more when len is already a multiple).
#define ENCRYPTOR_PADDED_LEN(len) ((((len) / 16u) + 1u) * 16u)

struct Encryptor {
  uint32_t inited;
  uint32_t key_present;   // only after a 16-character key was read or fetched
  char key[ENCRYPTOR_KEY_LEN + 1];
  // A fresh vector of 16 characters from "0123456789abcdef" (CSPRNG) into iv,
  // then encryption under the instance's key. out holds ENCRYPTOR_PADDED_LEN.
  // 0; -1 without a key; -2 bad arguments.
  int (*Encrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, uint8_t* iv);
  // Decryption under the instance's key with the given vector: 0; -1 without
  // a key or with a damaged padding; -2 bad arguments.
  int (*Decrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, const uint8_t* iv);
  int (*OpensslAES_CBC128_encrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                                   const uint8_t* key, const uint8_t* iv);
  // Compares the MD5 (32 lower-case hex digits) of the key with md5; on a
  // mismatch the key is fetched again: 0 or the fetch's result.
  int (*CheckAndUpdateEncKey)(const char* md5);
};

// Guards the cloud-storage key: it is read, fetched and replaced only under
// this lock.
extern std::mutex cloud_en_lock;

// The instance, set up on the first call: the stored key, else one fetched
// from the cloud (a failed fetch leaves it without a key).
Encryptor* GetEncryptorInstance(void);
// Forgets the key and the set-up (a cloud reset; tests).
void ResetEncryptorInstance(void);
// Fetches "encryptKey" from the cloud and stores it: 0; -803 missing or not
// 16 characters; the API call's error.
int UpdateEncryptInfo(void);
// Copies the instance's key (16 characters and a zero) under its lock: 0, or
// -1 when none is present.
int EncryptorCopyKey(char key[ENCRYPTOR_KEY_LEN + 1]);

// Copies in to out, pads (PKCS#7) and encrypts in place with AES-128-CBC; the
// caller's vector is not changed. out holds ENCRYPTOR_PADDED_LEN(len) bytes.
// 0; -2 null arguments or a key libcrypto refuses.
int OpensslAES_CBC128_encrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                              const uint8_t* key, const uint8_t* iv);
// Decrypts len bytes (a non-zero multiple of 16) into out (len bytes) and
// removes the padding, which must be 1 to 16 bytes of its own value: 0; -1
// bad length or padding; -2 null arguments or a refused key.
int OpensslAES_CBC128_decrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                              const uint8_t* key, const uint8_t* iv);
