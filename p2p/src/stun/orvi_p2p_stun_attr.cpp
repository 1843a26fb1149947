// STUN attribute descriptors, message and attribute builders, and the names
// used in log lines.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stun/orvi_p2p_stun_internal.h"
#include "util/orvi_p2p_random.h"

namespace {

// The table is indexed by type, so entry i must hold type i (0x0000..0x0031). Entries with no name
// and kind 0 are gaps that find_attr_desc treats as unknown.
const StunAttrDesc mandatory_attr_desc[] = {
    {0x0000, nullptr, 0},
    {0x0001, "MAPPED-ADDRESS", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x0002, "RESPONSE-ADDRESS", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x0003, "CHANGE-REQUEST", ORVI_P2P_STUN_KIND_UINT},
    {0x0004, "SOURCE-ADDRESS", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x0005, "CHANGED-ADDRESS", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x0006, "USERNAME", ORVI_P2P_STUN_KIND_STRING},
    {0x0007, "PASSWORD", ORVI_P2P_STUN_KIND_STRING},
    {0x0008, "MESSAGE-INTEGRITY", ORVI_P2P_STUN_KIND_MSGINT},
    {0x0009, "ERROR-CODE", ORVI_P2P_STUN_KIND_ERRCODE},
    {0x000A, "UNKNOWN-ATTRIBUTES", ORVI_P2P_STUN_KIND_UNKNOWN_ATTR},
    {0x000B, "REFLECTED-FROM", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x000C, "CHANNEL-NUMBER", ORVI_P2P_STUN_KIND_UINT},
    {0x000D, "LIFETIME", ORVI_P2P_STUN_KIND_UINT},
    {0x000E, nullptr, 0},
    {0x000F, "MAGIC-COOKIE", ORVI_P2P_STUN_KIND_UINT},
    {0x0010, "BANDWIDTH", ORVI_P2P_STUN_KIND_UINT},
    {0x0011, nullptr, 0},
    {0x0012, "XOR-PEER-ADDRESS", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x0013, "DATA", ORVI_P2P_STUN_KIND_BINARY},
    {0x0014, "REALM", ORVI_P2P_STUN_KIND_STRING},
    {0x0015, "NONCE", ORVI_P2P_STUN_KIND_STRING},
    {0x0016, "XOR-RELAYED-ADDRESS", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x0017, "REQUESTED-ADDRESS-FAMILY", ORVI_P2P_STUN_KIND_UINT},
    {0x0018, "EVEN-PORT", ORVI_P2P_STUN_KIND_UINT},
    {0x0019, "REQUESTED-TRANSPORT", ORVI_P2P_STUN_KIND_UINT},
    {0x001A, "DONT-FRAGMENT", ORVI_P2P_STUN_KIND_EMPTY},
    {0x001B, nullptr, 0},
    {0x001C, nullptr, 0},
    {0x001D, nullptr, 0},
    {0x001E, nullptr, 0},
    {0x001F, nullptr, 0},
    {0x0020, "XOR-MAPPED-ADDRESS", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x0021, "TIMER-VAL", ORVI_P2P_STUN_KIND_UINT},
    {0x0022, "RESERVATION-TOKEN", ORVI_P2P_STUN_KIND_UINT64},
    {0x0023, "XOR-REFLECTED-FROM", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x0024, "PRIORITY", ORVI_P2P_STUN_KIND_UINT},
    {0x0025, "USE-CANDIDATE", ORVI_P2P_STUN_KIND_EMPTY},
    {0x0026, nullptr, 0},
    {0x0027, nullptr, 0},
    {0x0028, nullptr, 0},
    {0x0029, nullptr, 0},
    {0x002A, nullptr, 0},
    {0x002B, nullptr, 0},
    {0x002C, nullptr, 0},
    {0x002D, nullptr, 0},
    {0x002E, nullptr, 0},
    {0x002F, nullptr, 0},
    {0x0030, "ICMP", ORVI_P2P_STUN_KIND_UINT},
    {0x0031, nullptr, 0},
};

// Covers the contiguous types 0x8021..0x802A and is indexed by type - 0x8021.
const StunAttrDesc kExtended[] = {
    {0x8021, nullptr, 0},
    {0x8022, "SOFTWARE", ORVI_P2P_STUN_KIND_STRING},
    {0x8023, "ALTERNATE-SERVER", ORVI_P2P_STUN_KIND_ADDRESS},
    {0x8024, "REFRESH-INTERVAL", ORVI_P2P_STUN_KIND_UINT},
    {0x8025, nullptr, 0},
    {0x8026, nullptr, 0},
    {0x8027, nullptr, 0},
    {0x8028, "FINGERPRINT", ORVI_P2P_STUN_KIND_UINT},
    {0x8029, "ICE-CONTROLLED", ORVI_P2P_STUN_KIND_UINT64},
    {0x802A, "ICE-CONTROLLING", ORVI_P2P_STUN_KIND_UINT64},
};

// Examples: 0x8028 maps to kExtended[7] (FINGERPRINT), while 0x0032 and 0x8020 give nullptr. The
// entry may still be a gap.
const StunAttrDesc* table_entry(uint16_t type) {
  if (type < sizeof(mandatory_attr_desc) / sizeof(mandatory_attr_desc[0])) return &mandatory_attr_desc[type];
  if (type >= 0x8021 && type <= 0x802A) return &kExtended[type - 0x8021];
  return nullptr;
}

// Must stay sorted by ascending code, because orvi_p2p_stun_get_err_reason searches it by
// bisection.
const struct {
  int code;
  const char* reason;
} kReasons[] = {
    {300, "Try Alternate"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {420, "Unknown Attribute"},
    {437, "Allocation Mismatch"},
    {438, "Stale Nonce"},
    {439, "Active Destination Already Set"},
    {441, "Wrong Credentials"},
    {442, "Unsupported Transport Protocol"},
    {445, "Operation for TCP Only"},
    {446, "Connection Failure"},
    {447, "Connection Timeout"},
    {486, "Allocation Quota Reached"},
    {487, "Role Conflict"},
    {500, "Server Error"},
    {508, "Insufficient Capacity"},
    {600, "Global Failure"},
};

// calloc zeroes every field, so data, value, flags and the address start empty.
orvi_p2p_stun_attr* new_attr(uint16_t type, uint16_t length, uint32_t kind) {
  auto* attr = static_cast<orvi_p2p_stun_attr*>(calloc(1, sizeof(orvi_p2p_stun_attr)));
  if (attr == nullptr) return nullptr;
  attr->type = type;
  attr->length = length;
  attr->kind = kind;
  return attr;
}

// Gives the message ownership of a newly built attribute. If building failed there is nothing to
// free. If adding fails, for example on ETOOMANY, the attribute is freed, so the caller never owns
// it afterwards.
int add_created(orvi_p2p_stun_msg* msg, orvi_p2p_stun_attr* attr, int status) {
  if (status != 0) return status;
  status = orvi_p2p_stun_msg_add_attr(msg, attr);
  if (status != 0) orvi_p2p_stun_attr_free(attr);
  return status;
}

}  // namespace

// Only entries with a non-zero kind count as known types.
const StunAttrDesc* find_attr_desc(uint16_t type) {
  const StunAttrDesc* desc = table_entry(type);
  return (desc != nullptr && desc->kind != 0) ? desc : nullptr;
}

void orvi_p2p_stun_attr_free(orvi_p2p_stun_attr* attr) {
  if (attr == nullptr) return;
  orvi_p2p_buf_free(&attr->data);
  free(attr);
}

// The struct is copied, then given its own copy of data. Empty data leaves the copy with a null
// buffer.
orvi_p2p_stun_attr* orvi_p2p_stun_attr_clone(const orvi_p2p_stun_attr* attr) {
  auto* copy = static_cast<orvi_p2p_stun_attr*>(malloc(sizeof(orvi_p2p_stun_attr)));
  if (copy == nullptr) return nullptr;
  *copy = *attr;
  copy->data.data = nullptr;
  copy->data.len = 0;
  if (attr->data.len > 0) {
    copy->data = orvi_p2p_buf_dup(attr->data.data, attr->data.len);
    if (copy->data.data == nullptr) {
      free(copy);
      return nullptr;
    }
  }
  return copy;
}

// A non-null, non-zero tsx_id is used as given. Otherwise a fresh id is made, and when a buffer
// was passed (an all-zero one), the new id is written back into it.
int orvi_p2p_stun_msg_init(orvi_p2p_stun_msg* msg, uint16_t type, uint32_t magic, uint8_t* tsx_id) {
  msg->type = type;
  msg->length = 0;
  msg->magic = magic;
  msg->attr_count = 0;
  static const uint8_t kZero[12] = {0};
  if (tsx_id != nullptr && memcmp(tsx_id, kZero, 12) != 0) {
    memcpy(msg->tsx_id, tsx_id, 12);
  } else {
    // A guessable id would let an off-path host answer for the server and
    // hand us a forged mapped address: the 8 bytes after "IVRO" are drawn
    // from the CSPRNG.
    memcpy(msg->tsx_id, "IVRO", 4);
    orvi_p2p_random_bytes(msg->tsx_id + 4, 8);
    if (tsx_id != nullptr) memcpy(tsx_id, msg->tsx_id, 12);
  }
  return 0;
}

// Type 0 is rejected. The message is zero-filled before it is initialised.
int orvi_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t* tsx_id, orvi_p2p_stun_msg** out) {
  if (type == 0 || out == nullptr) return ORVI_P2P_EINSTUNMSG;
  auto* msg = static_cast<orvi_p2p_stun_msg*>(calloc(1, sizeof(orvi_p2p_stun_msg)));
  if (msg == nullptr) return ORVI_P2P_ENOMEM;
  orvi_p2p_stun_msg_init(msg, type, magic, tsx_id);
  *out = msg;
  return 0;
}

// Only requests are answered: both class bits (0x0110) must be clear. The method keeps the
// request's bits outside the class bits (mask 0xFEEF) and gets the success class when err_code is
// 0, the error class otherwise. The magic is copied from the request.
int orvi_p2p_stun_msg_create_response(const orvi_p2p_stun_msg* request, int err_code, const char* err_reason,
                                      orvi_p2p_stun_msg** out) {
  if (request == nullptr || out == nullptr) return ORVI_P2P_EINVAL;
  if ((request->type & 0x0110) != ORVI_P2P_STUN_REQUEST_CLASS) return ORVI_P2P_EINSTUNMSGTYPE;
  uint16_t method = request->type & 0xFEEF;
  uint16_t type = method | (err_code == 0 ? ORVI_P2P_STUN_SUCCESS_CLASS : ORVI_P2P_STUN_ERROR_CLASS);
  uint8_t tsx[12];
  memcpy(tsx, request->tsx_id, 12);
  orvi_p2p_stun_msg* response = nullptr;
  int status = orvi_p2p_stun_msg_create(type, request->magic, tsx, &response);
  if (status != 0) return status;
  // An all-zero id (RFC 3489 peers may send one) is kept as it was.
  memcpy(response->tsx_id, request->tsx_id, 12);
  if (err_code != 0) {
    char reason[81];
    // A code missing from kReasons, such as 499, gets the text "Unknown error 499".
    if (err_reason == nullptr) err_reason = orvi_p2p_stun_get_err_reason(err_code);
    if (err_reason == nullptr) {
      snprintf(reason, sizeof(reason), "Unknown error %d", err_code);
      err_reason = reason;
    }
    status = orvi_p2p_stun_msg_add_errcode_attr(response, err_code, err_reason);
    if (status != 0) {
      orvi_p2p_stun_msg_destroy(response);
      return status;
    }
  }
  *out = response;
  return 0;
}

// Ownership passes to the message only on success; after ORVI_P2P_ETOOMANY the caller still owns
// attr.
int orvi_p2p_stun_msg_add_attr(orvi_p2p_stun_msg* msg, orvi_p2p_stun_attr* attr) {
  if (msg == nullptr || attr == nullptr) return ORVI_P2P_EINSTUNMSG;
  if (msg->attr_count >= ORVI_P2P_STUN_MAX_ATTR) return ORVI_P2P_ETOOMANY;
  msg->attr[msg->attr_count++] = attr;
  return 0;
}

// The message gets a copy of attr. Unknown types are refused unless they carry the binary marker
// set by orvi_p2p_stun_binary_attr_create.
int orvi_p2p_stun_msg_add_attr2(orvi_p2p_stun_msg* msg, const orvi_p2p_stun_attr* attr) {
  if (msg == nullptr || attr == nullptr) return ORVI_P2P_EINSTUNMSG;
  if (find_attr_desc(attr->type) == nullptr &&
      !(attr->kind == ORVI_P2P_STUN_KIND_BINARY && attr->magic == ORVI_P2P_STUN_BINARY_MARKER))
    return ORVI_P2P_EUNKNOWN_ATTR_DESC;
  orvi_p2p_stun_attr* copy = orvi_p2p_stun_attr_clone(attr);
  if (copy == nullptr) return ORVI_P2P_ENOMEM;
  return add_created(msg, copy, 0);
}

// The search starts at start_index, so a caller can skip earlier attributes of the same type; it
// returns the first match from there.
orvi_p2p_stun_attr* orvi_p2p_stun_msg_find_attr(const orvi_p2p_stun_msg* msg, uint16_t type, unsigned start_index) {
  for (unsigned i = start_index; i < msg->attr_count; ++i)
    if (msg->attr[i]->type == type) return msg->attr[i];
  return nullptr;
}

void orvi_p2p_stun_msg_destroy(orvi_p2p_stun_msg* msg) {
  if (msg == nullptr) return;
  for (unsigned i = 0; i < msg->attr_count; ++i) orvi_p2p_stun_attr_free(msg->attr[i]);
  free(msg);
}

// The length is 20 for IPv6 (4 header bytes plus 16 address bytes) and 8 otherwise (4 plus 4).
int orvi_p2p_stun_sockaddr_attr_create(uint16_t type, int xor_flag, const orvi_p2p_sockaddr* addr,
                                       orvi_p2p_stun_attr** out) {
  if (out == nullptr || addr == nullptr) return ORVI_P2P_EINVAL;
  uint16_t length = addr->family == AF_INET6 ? 20 : 8;
  orvi_p2p_stun_attr* attr = new_attr(type, length, ORVI_P2P_STUN_KIND_ADDRESS);
  if (attr == nullptr) return ORVI_P2P_ENOMEM;
  attr->xor_flag = xor_flag ? 1 : 0;
  attr->sockaddr = *addr;
  *out = attr;
  return 0;
}

int orvi_p2p_stun_msg_add_sockaddr_attr(orvi_p2p_stun_msg* msg, uint16_t type, int xor_flag,
                                        const orvi_p2p_sockaddr* addr) {
  orvi_p2p_stun_attr* attr = nullptr;
  int status = orvi_p2p_stun_sockaddr_attr_create(type, xor_flag, addr, &attr);
  return add_created(msg, attr, status);
}

int orvi_p2p_stun_string_attr_create(uint16_t type, const char* text, size_t len, orvi_p2p_stun_attr** out) {
  if (out == nullptr) return ORVI_P2P_EINVAL;
  // Texts longer than 65531 bytes are refused.
  if (len > 0xFFFF - 4) return ORVI_P2P_EINVAL;
  orvi_p2p_stun_attr* attr = new_attr(type, static_cast<uint16_t>(len), ORVI_P2P_STUN_KIND_STRING);
  if (attr == nullptr) return ORVI_P2P_ENOMEM;
  if (len > 0) {
    attr->data = orvi_p2p_buf_dup(text, len);
    if (attr->data.data == nullptr) {
      free(attr);
      return ORVI_P2P_ENOMEM;
    }
  }
  *out = attr;
  return 0;
}

int orvi_p2p_stun_uint_attr_create(uint16_t type, uint32_t value, orvi_p2p_stun_attr** out) {
  if (out == nullptr) return ORVI_P2P_EINVAL;
  orvi_p2p_stun_attr* attr = new_attr(type, 4, ORVI_P2P_STUN_KIND_UINT);
  if (attr == nullptr) return ORVI_P2P_ENOMEM;
  attr->value = value;
  *out = attr;
  return 0;
}

int orvi_p2p_stun_uint64_attr_create(uint16_t type, uint64_t value, orvi_p2p_stun_attr** out) {
  if (out == nullptr) return ORVI_P2P_EINVAL;
  orvi_p2p_stun_attr* attr = new_attr(type, 8, ORVI_P2P_STUN_KIND_UINT64);
  if (attr == nullptr) return ORVI_P2P_ENOMEM;
  attr->value64 = value;
  *out = attr;
  return 0;
}

int orvi_p2p_stun_msgint_attr_create(orvi_p2p_stun_attr** out) {
  if (out == nullptr) return ORVI_P2P_EINVAL;
  orvi_p2p_stun_attr* attr = new_attr(ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 20, ORVI_P2P_STUN_KIND_MSGINT);
  if (attr == nullptr) return ORVI_P2P_ENOMEM;
  *out = attr;
  return 0;
}

// The length is the reason plus 4 bytes for the code word, so reasons longer than 65527 bytes are
// refused.
int orvi_p2p_stun_errcode_attr_create(int err_code, const char* reason, orvi_p2p_stun_attr** out) {
  if (out == nullptr) return ORVI_P2P_EINVAL;
  size_t len = reason != nullptr ? strlen(reason) : 0;
  if (len > 0xFFFF - 8) return ORVI_P2P_EINVAL;
  orvi_p2p_stun_attr* attr =
      new_attr(ORVI_P2P_STUN_ATTR_ERROR_CODE, static_cast<uint16_t>(len + 4), ORVI_P2P_STUN_KIND_ERRCODE);
  if (attr == nullptr) return ORVI_P2P_ENOMEM;
  attr->value = static_cast<uint32_t>(err_code);
  if (len > 0) {
    attr->data = orvi_p2p_buf_dup(reason, len);
    if (attr->data.data == nullptr) {
      free(attr);
      return ORVI_P2P_ENOMEM;
    }
  }
  *out = attr;
  return 0;
}

// At most ORVI_P2P_STUN_MAX_UNKNOWN - 1 types; the length is 2 bytes per type, so 3 types give 6.
int orvi_p2p_stun_unknown_attr_create(unsigned count, const uint16_t* types, orvi_p2p_stun_attr** out) {
  if (out == nullptr || count > ORVI_P2P_STUN_MAX_UNKNOWN - 1 || (count > 0 && types == nullptr))
    return ORVI_P2P_EINVAL;
  orvi_p2p_stun_attr* attr =
      new_attr(ORVI_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, static_cast<uint16_t>(count * 2), ORVI_P2P_STUN_KIND_UNKNOWN_ATTR);
  if (attr == nullptr) return ORVI_P2P_ENOMEM;
  attr->unknown_count = static_cast<uint16_t>(count);
  for (unsigned i = 0; i < count; ++i) attr->unknown[i] = types[i];
  *out = attr;
  return 0;
}

// The marker lets orvi_p2p_stun_msg_add_attr2 accept this attribute even when its type has no
// descriptor.
int orvi_p2p_stun_binary_attr_create(uint16_t type, const uint8_t* data, size_t len, orvi_p2p_stun_attr** out) {
  if (out == nullptr || len > 0xFFFF - 4 || (len > 0 && data == nullptr)) return ORVI_P2P_EINVAL;
  orvi_p2p_stun_attr* attr = new_attr(type, static_cast<uint16_t>(len), ORVI_P2P_STUN_KIND_BINARY);
  if (attr == nullptr) return ORVI_P2P_ENOMEM;
  attr->magic = ORVI_P2P_STUN_BINARY_MARKER;
  if (len > 0) {
    attr->data = orvi_p2p_buf_dup(data, len);
    if (attr->data.data == nullptr) {
      free(attr);
      return ORVI_P2P_ENOMEM;
    }
  }
  *out = attr;
  return 0;
}

int orvi_p2p_stun_empty_attr_create(uint16_t type, orvi_p2p_stun_attr** out) {
  if (out == nullptr) return ORVI_P2P_EINVAL;
  orvi_p2p_stun_attr* attr = new_attr(type, 0, ORVI_P2P_STUN_KIND_EMPTY);
  if (attr == nullptr) return ORVI_P2P_ENOMEM;
  *out = attr;
  return 0;
}

int orvi_p2p_stun_msg_add_string_attr(orvi_p2p_stun_msg* msg, uint16_t type, const char* text, size_t len) {
  orvi_p2p_stun_attr* attr = nullptr;
  int status = orvi_p2p_stun_string_attr_create(type, text, len, &attr);
  return add_created(msg, attr, status);
}

int orvi_p2p_stun_msg_add_uint_attr(orvi_p2p_stun_msg* msg, uint16_t type, uint32_t value) {
  orvi_p2p_stun_attr* attr = nullptr;
  int status = orvi_p2p_stun_uint_attr_create(type, value, &attr);
  return add_created(msg, attr, status);
}

int orvi_p2p_stun_msg_add_uint64_attr(orvi_p2p_stun_msg* msg, uint16_t type, uint64_t value) {
  orvi_p2p_stun_attr* attr = nullptr;
  int status = orvi_p2p_stun_uint64_attr_create(type, value, &attr);
  return add_created(msg, attr, status);
}

int orvi_p2p_stun_msg_add_msgint_attr(orvi_p2p_stun_msg* msg) {
  orvi_p2p_stun_attr* attr = nullptr;
  int status = orvi_p2p_stun_msgint_attr_create(&attr);
  return add_created(msg, attr, status);
}

int orvi_p2p_stun_msg_add_errcode_attr(orvi_p2p_stun_msg* msg, int err_code, const char* reason) {
  orvi_p2p_stun_attr* attr = nullptr;
  int status = orvi_p2p_stun_errcode_attr_create(err_code, reason, &attr);
  return add_created(msg, attr, status);
}

int orvi_p2p_stun_msg_add_unknown_attr(orvi_p2p_stun_msg* msg, unsigned count, const uint16_t* types) {
  orvi_p2p_stun_attr* attr = nullptr;
  int status = orvi_p2p_stun_unknown_attr_create(count, types, &attr);
  return add_created(msg, attr, status);
}

int orvi_p2p_stun_msg_add_binary_attr(orvi_p2p_stun_msg* msg, uint16_t type, const uint8_t* data, size_t len) {
  orvi_p2p_stun_attr* attr = nullptr;
  int status = orvi_p2p_stun_binary_attr_create(type, data, len, &attr);
  return add_created(msg, attr, status);
}

int orvi_p2p_stun_msg_add_empty_attr(orvi_p2p_stun_msg* msg, uint16_t type) {
  orvi_p2p_stun_attr* attr = nullptr;
  int status = orvi_p2p_stun_empty_attr_create(type, &attr);
  return add_created(msg, attr, status);
}

const char* orvi_p2p_stun_get_method_name(uint16_t type) {
  static const char* const kMethods[] = {"Unknown", "Binding", "SharedSecret",     "Allocate", "Refresh",
                                         "???",     "Send",    "Data",             "CreatePermission",
                                         "ChannelBind"};
  unsigned method = type & 0xFEEF;
  return method <= 9 ? kMethods[method] : "???";
}

// Only the two class bits are read. 0x0010 alone is the indication class.
const char* orvi_p2p_stun_get_class_name(uint16_t type) {
  switch (type & 0x0110) {
    case 0x0000: return "request";
    case 0x0100: return "success response";
    case 0x0110: return "error response";
    default: return "indication";
  }
}

const char* orvi_p2p_stun_get_attr_name(uint16_t type) {
  const StunAttrDesc* desc = table_entry(type);
  return (desc != nullptr && desc->name != nullptr) ? desc->name : "???";
}

// Bisection over kReasons. For 438: mid 8 (441) sets high to 7, mid 3 (403) sets low to 4, mid 5
// (437) sets low to 6, and mid 6 matches, giving "Stale Nonce". An unlisted code gives nullptr.
const char* orvi_p2p_stun_get_err_reason(int code) {
  int low = 0;
  int high = static_cast<int>(sizeof(kReasons) / sizeof(kReasons[0])) - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    if (kReasons[mid].code == code) return kReasons[mid].reason;
    if (kReasons[mid].code < code) low = mid + 1;
    else high = mid - 1;
  }
  return nullptr;
}
