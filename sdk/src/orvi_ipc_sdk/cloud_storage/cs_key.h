// The media key of cloud event storage and its stored record
// "md5_encrypt_key" ("md5_value" 32 hex characters, "md5_len", the 16-byte
// "encrypt_key_value", "encrypt_key_len"). The key's MD5 text goes with every
// group start; "0000" tells the cloud that no valid key is stored, and the
// cloud's answer then carries a new one.
#pragma once

#include <cstdint>

struct cJSON;

#define CS_KEY_LEN 16
#define CS_MD5_TEXT_LEN 32
#define CS_KEY_RECORD "md5_encrypt_key"

struct CsKeyState {
  uint8_t key[CS_KEY_LEN];
  char md5[CS_MD5_TEXT_LEN + 1];   // lower-case hex, or "0000"
  bool valid;
};

// The lower-case hex MD5 of len bytes into out (33 bytes).
void cs_md5_text(const uint8_t* data, uint32_t len, char out[CS_MD5_TEXT_LEN + 1]);
// Reads and checks the stored key: 0 with the key valid; otherwise the MD5
// text becomes "0000" and the result is the failure (-1 lengths or MD5, the
// store's code).
int __check_md5_encrypt_key(CsKeyState* state);
// The first 16 characters of text become the key, stored with their MD5 text
// (the record is logged with its key masked). 0; -2 bad input; -934 store.
int __update_md5_encrypt_key(CsKeyState* state, const char* text);
// A group-start answer: "needUpdate" nonzero carries "encryptKey" (16 to 64
// characters; its first 16 become the key). 1 a new key was taken, 0 none
// needed; -1 a missing or refused value.
int cs_take_new_key(const cJSON* answer, CsKeyState* state);
