// Root TLV records exchanged with relay servers: a 4-byte type/length header
// and up to 20 children (type, length, value, zero padding to 4 bytes), all
// 16-bit fields big-endian. Handshake records end in an HMAC-SHA256 child
// over everything before its value. The codec does no I/O and owns no
// buffers: encoders write into the caller's buffer of the given size, and
// decoded children point into the input.
#pragma once

#include <mbedtls/md.h>
#include <stddef.h>
#include <stdint.h>

enum {
  TLV_ROOT_HANDSHAKE = 0xF400,
  TLV_ROOT_HEARTBEAT = 0xF500,
  TLV_ROOT_DATA = 0xF600,
};

enum {
  TLV_CHILD_KIND = 1,
  TLV_CHILD_IV = 2,
  TLV_CHILD_SESSION_ID = 3,
  TLV_CHILD_USER_NAME = 4,
  TLV_CHILD_PAYLOAD = 7,
  TLV_CHILD_SIGNATURE = 8,
};

// How an added child's value is written.
enum {
  TLV_VALUE_U16 = 0,
  TLV_VALUE_U32 = 1,
  TLV_VALUE_BYTES = 2,
  TLV_VALUE_TEXT = 3,
};

#define TLV_MAX_CHILDREN 20
#define TLV_HEADER_LEN 4

typedef struct orvi_p2p_tlv_child {
  uint16_t type;
  uint16_t length;  // value bytes, without padding
  const void* value;
  uint32_t kind;
  uint16_t padding;
} orvi_p2p_tlv_child;

typedef struct root_tlv_t {
  uint16_t type;
  uint16_t length;
  orvi_p2p_tlv_child children[TLV_MAX_CHILDREN];
  uint16_t count;
  mbedtls_md_context_t* hmac;  // set up for HMAC, owned by the caller
  const mbedtls_md_info_t* md_info;
  const uint8_t* key;  // owned by the caller
  uint32_t key_len;
} root_tlv_t;

// (4 - n mod 4) mod 4.
static inline uint16_t orvi_p2p_tlv_pad(size_t n) { return (uint16_t)((4 - n % 4) % 4); }

root_tlv_t* orvi_p2p_root_tlv_create(uint16_t type, mbedtls_md_context_t* hmac, const mbedtls_md_info_t* md_info,
                                     const uint8_t* key, uint32_t key_len);
// Appends a child; -1 when the record already holds 20.
int orvi_p2p_root_tlv_add(root_tlv_t* root, uint16_t type, uint16_t length, const void* value, uint32_t kind);
// Write the record from offset 0 of out (out_size bytes, zero-filled by the
// caller); *pos becomes the number of bytes to send. -1 when the record does
// not fit out_size or the 16-bit root length, or the signature fails.
int orvi_p2p_root_tlv_encode_signed(root_tlv_t* root, uint8_t* out, size_t out_size, size_t* pos);
int orvi_p2p_root_tlv_encode(root_tlv_t* root, uint8_t* out, size_t out_size, size_t* pos);
// Fill the record from a whole received record. Both refuse a child whose
// value runs past the input and a 21st child. The verifying decoder also
// refuses a record that has no signature child, and compares the digest in
// constant time; children after the signature are not read.
int orvi_p2p_root_tlv_decode_verified(root_tlv_t* root, const uint8_t* in, size_t len);
int orvi_p2p_root_tlv_decode(root_tlv_t* root, const uint8_t* in, size_t len);
void orvi_p2p_root_tlv_destroy(root_tlv_t* root);
// HMAC-SHA256 of data with the record's key into digest (32 bytes); 0 or -1.
int orvi_p2p_tlv_sign(root_tlv_t* root, const uint8_t* data, size_t len, uint8_t* digest);
// Writes type and a zero length at *pos and advances it by 4; -1 without room.
int orvi_p2p_tlv_write_header(uint16_t type, uint8_t* out, size_t out_size, size_t* pos);
// Type and root length of the record at the start of in; -1 under 4 bytes.
int orvi_p2p_tlv_read_header(const uint8_t* in, size_t len, uint16_t* type, uint16_t* length);
// The value of the last child of the given type, or null.
const orvi_p2p_tlv_child* orvi_p2p_root_tlv_find(const root_tlv_t* root, uint16_t type);
