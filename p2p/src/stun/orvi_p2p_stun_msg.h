// STUN messages (RFC 5389 with the TURN, ICE and RFC 3489 attributes): the
// in-memory model, its builders, the wire encoder with MESSAGE-INTEGRITY and
// FINGERPRINT, and the checking decoder that can produce the error response
// a bad request deserves. No I/O; callers hand in every buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pool/orvi_p2p_alloc.h"
#include "stun/orvi_p2p_errno.h"
#include "stun/orvi_p2p_sockaddr.h"

#define ORVI_P2P_STUN_MAGIC 0x2112A442u
#define ORVI_P2P_STUN_FINGERPRINT_XOR 0x5354554Eu
#define ORVI_P2P_STUN_HEADER_LEN 20
#define ORVI_P2P_STUN_MAX_ATTR 32
#define ORVI_P2P_STUN_MAX_UNKNOWN 32
#define ORVI_P2P_STUN_BINARY_MARKER 0x2112A442u

// Methods and classes (type = method | class bits).
enum {
  ORVI_P2P_STUN_BINDING_METHOD = 1,
  ORVI_P2P_STUN_SHARED_SECRET_METHOD = 2,
  ORVI_P2P_STUN_ALLOCATE_METHOD = 3,
  ORVI_P2P_STUN_REFRESH_METHOD = 4,
  ORVI_P2P_STUN_SEND_METHOD = 6,
  ORVI_P2P_STUN_DATA_METHOD = 7,
  ORVI_P2P_STUN_CREATE_PERM_METHOD = 8,
  ORVI_P2P_STUN_CHANNEL_BIND_METHOD = 9,
  ORVI_P2P_STUN_REQUEST_CLASS = 0x0000,
  ORVI_P2P_STUN_INDICATION_CLASS = 0x0010,
  ORVI_P2P_STUN_SUCCESS_CLASS = 0x0100,
  ORVI_P2P_STUN_ERROR_CLASS = 0x0110,
  ORVI_P2P_STUN_BINDING_REQUEST = 0x0001,
  ORVI_P2P_STUN_BINDING_RESPONSE = 0x0101,
  ORVI_P2P_STUN_BINDING_ERROR_RESPONSE = 0x0111,
  ORVI_P2P_STUN_BINDING_INDICATION = 0x0011,
};

enum {
  ORVI_P2P_STUN_ATTR_MAPPED_ADDR = 0x0001,
  ORVI_P2P_STUN_ATTR_RESPONSE_ADDR = 0x0002,
  ORVI_P2P_STUN_ATTR_CHANGE_REQUEST = 0x0003,
  ORVI_P2P_STUN_ATTR_SOURCE_ADDR = 0x0004,
  ORVI_P2P_STUN_ATTR_CHANGED_ADDR = 0x0005,
  ORVI_P2P_STUN_ATTR_USERNAME = 0x0006,
  ORVI_P2P_STUN_ATTR_PASSWORD = 0x0007,
  ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  ORVI_P2P_STUN_ATTR_ERROR_CODE = 0x0009,
  ORVI_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
  ORVI_P2P_STUN_ATTR_REFLECTED_FROM = 0x000B,
  ORVI_P2P_STUN_ATTR_CHANNEL_NUMBER = 0x000C,
  ORVI_P2P_STUN_ATTR_LIFETIME = 0x000D,
  ORVI_P2P_STUN_ATTR_MAGIC_COOKIE = 0x000F,
  ORVI_P2P_STUN_ATTR_BANDWIDTH = 0x0010,
  ORVI_P2P_STUN_ATTR_XOR_PEER_ADDR = 0x0012,
  ORVI_P2P_STUN_ATTR_DATA = 0x0013,
  ORVI_P2P_STUN_ATTR_REALM = 0x0014,
  ORVI_P2P_STUN_ATTR_NONCE = 0x0015,
  ORVI_P2P_STUN_ATTR_XOR_RELAYED_ADDR = 0x0016,
  ORVI_P2P_STUN_ATTR_REQ_ADDR_TYPE = 0x0017,
  ORVI_P2P_STUN_ATTR_EVEN_PORT = 0x0018,
  ORVI_P2P_STUN_ATTR_REQ_TRANSPORT = 0x0019,
  ORVI_P2P_STUN_ATTR_DONT_FRAGMENT = 0x001A,
  ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR = 0x0020,
  ORVI_P2P_STUN_ATTR_TIMER_VAL = 0x0021,
  ORVI_P2P_STUN_ATTR_RESERVATION_TOKEN = 0x0022,
  ORVI_P2P_STUN_ATTR_XOR_REFLECTED_FROM = 0x0023,
  ORVI_P2P_STUN_ATTR_PRIORITY = 0x0024,
  ORVI_P2P_STUN_ATTR_USE_CANDIDATE = 0x0025,
  ORVI_P2P_STUN_ATTR_ICMP = 0x0030,
  ORVI_P2P_STUN_ATTR_END_MANDATORY_ATTR = 0x0031,
  ORVI_P2P_STUN_ATTR_SOFTWARE = 0x8022,
  ORVI_P2P_STUN_ATTR_ALTERNATE_SERVER = 0x8023,
  ORVI_P2P_STUN_ATTR_REFRESH_INTERVAL = 0x8024,
  ORVI_P2P_STUN_ATTR_FINGERPRINT = 0x8028,
  ORVI_P2P_STUN_ATTR_ICE_CONTROLLED = 0x8029,
  ORVI_P2P_STUN_ATTR_ICE_CONTROLLING = 0x802A,
};

// Check and decode options.
#define ORVI_P2P_STUN_IS_DATAGRAM 0x1
#define ORVI_P2P_STUN_CHECK_PACKET 0x2
#define ORVI_P2P_STUN_NO_FINGERPRINT_CHECK 0x8

// Attribute kinds (how the value is held and coded).
enum {
  ORVI_P2P_STUN_KIND_ADDRESS = 1,
  ORVI_P2P_STUN_KIND_UINT,
  ORVI_P2P_STUN_KIND_UINT64,
  ORVI_P2P_STUN_KIND_STRING,
  ORVI_P2P_STUN_KIND_BINARY,
  ORVI_P2P_STUN_KIND_MSGINT,
  ORVI_P2P_STUN_KIND_ERRCODE,
  ORVI_P2P_STUN_KIND_UNKNOWN_ATTR,
  ORVI_P2P_STUN_KIND_EMPTY,
};

// One attribute. The header (type, length) is common; which value fields
// count depends on the kind.
typedef struct orvi_p2p_stun_attr {
  uint16_t type;
  uint16_t length;
  uint32_t kind;
  uint32_t xor_flag;             // address
  orvi_p2p_sockaddr sockaddr;    // address
  uint32_t value;                // 32-bit number; error code (e.g. 401)
  uint64_t value64;              // 64-bit number
  orvi_p2p_buf data;             // string, binary, error reason
  uint32_t magic;                // binary: ORVI_P2P_STUN_BINARY_MARKER
  uint8_t hmac[20];              // message integrity
  uint16_t unknown_count;        // unknown attributes
  uint16_t unknown[ORVI_P2P_STUN_MAX_UNKNOWN];
} orvi_p2p_stun_attr;

typedef struct orvi_p2p_stun_msg {
  uint16_t type;
  uint16_t length;
  uint32_t magic;
  uint8_t tsx_id[12];
  uint16_t attr_count;
  orvi_p2p_stun_attr* attr[ORVI_P2P_STUN_MAX_ATTR];
} orvi_p2p_stun_msg;

// Building.
int orvi_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t* tsx_id, orvi_p2p_stun_msg** out);
// A missing or all-zero tsx_id gets a new id ("IVRO" and 8 CSPRNG bytes),
// written back when tsx_id is given.
int orvi_p2p_stun_msg_init(orvi_p2p_stun_msg* msg, uint16_t type, uint32_t magic, uint8_t* tsx_id);
int orvi_p2p_stun_msg_create_response(const orvi_p2p_stun_msg* request, int err_code, const char* err_reason,
                                      orvi_p2p_stun_msg** out);
int orvi_p2p_stun_msg_add_attr(orvi_p2p_stun_msg* msg, orvi_p2p_stun_attr* attr);
int orvi_p2p_stun_msg_add_attr2(orvi_p2p_stun_msg* msg, const orvi_p2p_stun_attr* attr);
orvi_p2p_stun_attr* orvi_p2p_stun_msg_find_attr(const orvi_p2p_stun_msg* msg, uint16_t type, unsigned start_index);
void orvi_p2p_stun_msg_destroy(orvi_p2p_stun_msg* msg);

int orvi_p2p_stun_sockaddr_attr_create(uint16_t type, int xor_flag, const orvi_p2p_sockaddr* addr,
                                       orvi_p2p_stun_attr** out);
int orvi_p2p_stun_msg_add_sockaddr_attr(orvi_p2p_stun_msg* msg, uint16_t type, int xor_flag,
                                        const orvi_p2p_sockaddr* addr);
int orvi_p2p_stun_string_attr_create(uint16_t type, const char* text, size_t len, orvi_p2p_stun_attr** out);
int orvi_p2p_stun_msg_add_string_attr(orvi_p2p_stun_msg* msg, uint16_t type, const char* text, size_t len);
int orvi_p2p_stun_uint_attr_create(uint16_t type, uint32_t value, orvi_p2p_stun_attr** out);
int orvi_p2p_stun_msg_add_uint_attr(orvi_p2p_stun_msg* msg, uint16_t type, uint32_t value);
int orvi_p2p_stun_uint64_attr_create(uint16_t type, uint64_t value, orvi_p2p_stun_attr** out);
int orvi_p2p_stun_msg_add_uint64_attr(orvi_p2p_stun_msg* msg, uint16_t type, uint64_t value);
int orvi_p2p_stun_msgint_attr_create(orvi_p2p_stun_attr** out);
int orvi_p2p_stun_msg_add_msgint_attr(orvi_p2p_stun_msg* msg);
int orvi_p2p_stun_errcode_attr_create(int err_code, const char* reason, orvi_p2p_stun_attr** out);
int orvi_p2p_stun_msg_add_errcode_attr(orvi_p2p_stun_msg* msg, int err_code, const char* reason);
int orvi_p2p_stun_unknown_attr_create(unsigned count, const uint16_t* types, orvi_p2p_stun_attr** out);
int orvi_p2p_stun_msg_add_unknown_attr(orvi_p2p_stun_msg* msg, unsigned count, const uint16_t* types);
int orvi_p2p_stun_binary_attr_create(uint16_t type, const uint8_t* data, size_t len, orvi_p2p_stun_attr** out);
int orvi_p2p_stun_msg_add_binary_attr(orvi_p2p_stun_msg* msg, uint16_t type, const uint8_t* data, size_t len);
int orvi_p2p_stun_empty_attr_create(uint16_t type, orvi_p2p_stun_attr** out);
int orvi_p2p_stun_msg_add_empty_attr(orvi_p2p_stun_msg* msg, uint16_t type);

// Coding. options must be 0; *out_len gets the datagram's length.
int orvi_p2p_stun_msg_encode(orvi_p2p_stun_msg* msg, uint8_t* buf, size_t buf_size, unsigned options,
                             const uint8_t* key, size_t key_len, size_t* out_len);
int orvi_p2p_stun_msg_check(const uint8_t* pdu, size_t pdu_len, unsigned options);
int orvi_p2p_stun_msg_decode(const uint8_t* pdu, size_t pdu_len, unsigned options, orvi_p2p_stun_msg** out_msg,
                             size_t* out_parsed_len, orvi_p2p_stun_msg** out_error_response);
// Verifies the MESSAGE-INTEGRITY of a received datagram with the key, in
// constant time: 0 when it matches, ORVI_P2P_EINSTUNMSG when the message has
// none or is malformed, 1 when the HMAC differs.
int orvi_p2p_stun_msg_verify_integrity(const uint8_t* pdu, size_t pdu_len, const uint8_t* key, size_t key_len);

// Names for log lines.
const char* orvi_p2p_stun_get_method_name(uint16_t type);
const char* orvi_p2p_stun_get_class_name(uint16_t type);
const char* orvi_p2p_stun_get_attr_name(uint16_t type);
// Nothing for a code outside the table.
const char* orvi_p2p_stun_get_err_reason(int code);
