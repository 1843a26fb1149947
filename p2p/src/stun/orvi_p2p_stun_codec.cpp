// STUN wire codec: encoder, header and FINGERPRINT check, decoder, and the
// MESSAGE-INTEGRITY verification of received datagrams. Every length read
// from the wire is checked against the bytes actually there before a value
// is read; received pad bytes are skipped whatever they hold.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "stun/orvi_p2p_digest.h"
#include "stun/orvi_p2p_stun_internal.h"
#include "util/orvi_p2p_bytes.h"
#include "util/orvi_p2p_log.h"

namespace {

// Rounds up to the next multiple of 4, the padded size of an attribute value: 0 stays 0, 5 becomes
// 8, 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// The decoder uses this to choose whether an address value is XORed with the cookie and id. The
// encoder goes by the attribute's xor_flag instead.
bool is_xor_type(uint16_t type) {
  return type == ORVI_P2P_STUN_ATTR_XOR_PEER_ADDR || type == ORVI_P2P_STUN_ATTR_XOR_RELAYED_ADDR ||
         type == ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR || type == ORVI_P2P_STUN_ATTR_XOR_REFLECTED_FROM;
}

// The 16 bytes an IPv6 address is XORed with: the cookie, then the id.
void xor_pad(const uint8_t tsx_id[12], uint8_t out[16]) {
  // Cookie in network byte order in bytes 0-3, then the 12-byte transaction id in bytes 4-15.
  orvi_p2p_put32(out, ORVI_P2P_STUN_MAGIC);
  memcpy(out + 4, tsx_id, 12);
}

// Writes one attribute as type, length and value at p, and reports in *used how many bytes it
// took, padding included. Each kind checks room against its full need before writing anything, so
// ETOOSMALL leaves the caller's position unchanged.
int encode_attr(const orvi_p2p_stun_msg* msg, const orvi_p2p_stun_attr* a, uint8_t* p, size_t room, size_t* used) {
  const StunAttrDesc* desc = find_attr_desc(a->type);
  uint32_t kind = a->kind;
  if (desc == nullptr) {
    // A type with no descriptor can still be encoded, but only as a binary attribute that carries
    // the binary marker.
    if (!(kind == ORVI_P2P_STUN_KIND_BINARY && a->magic == ORVI_P2P_STUN_BINARY_MARKER))
      return ORVI_P2P_EUNKNOWN_ATTR_DESC;
  }
  size_t need = 0;
  switch (kind) {
    case ORVI_P2P_STUN_KIND_ADDRESS: {
      bool v6 = a->sockaddr.family == AF_INET6;
      if (!v6 && a->sockaddr.family != AF_INET) return ORVI_P2P_EINVAF;
      // 4 header bytes plus 8 value bytes (zero, family, port, IPv4 address), or plus 20 for IPv6.
      need = v6 ? 24 : 12;
      if (room < need) return ORVI_P2P_ETOOSMALL;
      orvi_p2p_put16(p, a->type);
      orvi_p2p_put16(p + 2, v6 ? 20 : 8);
      p[4] = 0;
      p[5] = v6 ? 2 : 1;
      // The port is taken in host order, so the XOR with the cookie's top 16 bits happens on the
      // value that put16 then writes big-endian.
      uint16_t port = v6 ? ntohs(a->sockaddr.addr.ipv6.sin6_port) : ntohs(a->sockaddr.addr.ipv4.sin_port);
      if (a->xor_flag) port ^= static_cast<uint16_t>(ORVI_P2P_STUN_MAGIC >> 16);
      orvi_p2p_put16(p + 6, port);
      if (v6) {
        memcpy(p + 8, a->sockaddr.addr.ipv6.sin6_addr.s6_addr, 16);
        if (a->xor_flag) {
          uint8_t pad[16];
          xor_pad(msg->tsx_id, pad);
          for (int i = 0; i < 16; ++i) p[8 + i] ^= pad[i];
        }
      } else {
        uint32_t addr = ntohl(a->sockaddr.addr.ipv4.sin_addr.s_addr);
        if (a->xor_flag) addr ^= ORVI_P2P_STUN_MAGIC;
        orvi_p2p_put32(p + 8, addr);
      }
      break;
    }
    case ORVI_P2P_STUN_KIND_STRING:
    case ORVI_P2P_STUN_KIND_BINARY: {
      size_t len = a->data.len;
      // For example, len 5 needs 4 + 8 = 12 bytes, and three of them are zero padding written
      // below.
      need = 4 + pad4(len);
      // The length field is 16 bits, so a padded value over 0xFFFF cannot be described.
      if (need > 0xFFFF + 4) return ORVI_P2P_EINVAL;
      if (room < need) return ORVI_P2P_ETOOSMALL;
      size_t field = len;
      // SOFTWARE, and every string of an RFC 3489 message, carries its
      // padded length.
      if (kind == ORVI_P2P_STUN_KIND_STRING &&
          (a->type == ORVI_P2P_STUN_ATTR_SOFTWARE || msg->magic != ORVI_P2P_STUN_MAGIC))
        field = pad4(len);
      orvi_p2p_put16(p, a->type);
      // Except for the padded-length cases above, the field carries the unpadded length; the
      // reader finds the padding by rounding up itself.
      orvi_p2p_put16(p + 2, static_cast<uint16_t>(field));
      if (len > 0) memcpy(p + 4, a->data.data, len);
      memset(p + 4 + len, 0, pad4(len) - len);
      break;
    }
    case ORVI_P2P_STUN_KIND_ERRCODE: {
      size_t len = a->data.len;
      need = 8 + pad4(len);
      if (room < need) return ORVI_P2P_ETOOSMALL;
      orvi_p2p_put16(p, a->type);
      // The length counts the 4 class/number bytes plus the unpadded reason. With reason length 0,
      // the field is 4.
      orvi_p2p_put16(p + 2, static_cast<uint16_t>(len + 4));
      p[4] = 0;
      p[5] = 0;
      // The code is split into hundreds and remainder, for example 401 gives class 4 and number 1.
      p[6] = static_cast<uint8_t>(a->value / 100);
      p[7] = static_cast<uint8_t>(a->value % 100);
      if (len > 0) memcpy(p + 8, a->data.data, len);
      memset(p + 8 + len, 0, pad4(len) - len);
      break;
    }
    case ORVI_P2P_STUN_KIND_UNKNOWN_ATTR: {
      // Two bytes per listed type: 3 types give len 6, need 4 + 8 = 12, and 2 pad bytes.
      size_t len = 2u * a->unknown_count;
      need = 4 + pad4(len);
      if (room < need) return ORVI_P2P_ETOOSMALL;
      orvi_p2p_put16(p, a->type);
      orvi_p2p_put16(p + 2, static_cast<uint16_t>(len));
      for (unsigned i = 0; i < a->unknown_count; ++i) orvi_p2p_put16(p + 4 + 2 * i, a->unknown[i]);
      memset(p + 4 + len, 0, pad4(len) - len);
      break;
    }
    case ORVI_P2P_STUN_KIND_UINT:
      need = 8;
      if (room < need) return ORVI_P2P_ETOOSMALL;
      orvi_p2p_put16(p, a->type);
      orvi_p2p_put16(p + 2, 4);
      orvi_p2p_put32(p + 4, a->value);
      break;
    case ORVI_P2P_STUN_KIND_UINT64:
      need = 12;
      if (room < need) return ORVI_P2P_ETOOSMALL;
      orvi_p2p_put16(p, a->type);
      orvi_p2p_put16(p + 2, 8);
      // The high 32 bits go first, so the 64-bit value is big-endian on the wire.
      orvi_p2p_put32(p + 4, static_cast<uint32_t>(a->value64 >> 32));
      orvi_p2p_put32(p + 8, static_cast<uint32_t>(a->value64));
      break;
    case ORVI_P2P_STUN_KIND_EMPTY:
      need = 4;
      if (room < need) return ORVI_P2P_ETOOSMALL;
      orvi_p2p_put16(p, a->type);
      orvi_p2p_put16(p + 2, 0);
      break;
    default:
      return ORVI_P2P_EUNKNOWN_ATTR_DESC;
  }
  *used = need;
  return 0;
}

}  // namespace

// Writes the header with a zero length, then the ordinary attributes in order. It then computes
// MESSAGE-INTEGRITY and FINGERPRINT over the bytes written so far. The digest values are also
// stored back into those attribute objects, and msg->length is set to the final body length.
int orvi_p2p_stun_msg_encode(orvi_p2p_stun_msg* msg, uint8_t* buf, size_t buf_size, unsigned options,
                             const uint8_t* key, size_t key_len, size_t* out_len) {
  // No option bits are accepted.
  if (msg == nullptr || options != 0 || buf == nullptr || buf_size == 0) return ORVI_P2P_EINVAL;
  if (buf_size < ORVI_P2P_STUN_HEADER_LEN) return ORVI_P2P_ETOOSMALL;
  orvi_p2p_put16(buf, msg->type);
  // Zero length for now; the field is rewritten before each digest and once more at the end.
  orvi_p2p_put16(buf + 2, 0);
  orvi_p2p_put32(buf + 4, msg->magic);
  memcpy(buf + 8, msg->tsx_id, 12);
  size_t pos = ORVI_P2P_STUN_HEADER_LEN;
  unsigned i = 0;
  for (; i < msg->attr_count; ++i) {
    const orvi_p2p_stun_attr* a = msg->attr[i];
    // The first MESSAGE-INTEGRITY or FINGERPRINT ends normal encoding. From here on, only the
    // ordering checks and the digest writers below handle attributes.
    if (a->type == ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY || a->type == ORVI_P2P_STUN_ATTR_FINGERPRINT) break;
    size_t used = 0;
    int status = encode_attr(msg, a, buf + pos, buf_size - pos, &used);
    if (status != 0) return status;
    pos += used;
  }
  // Only MESSAGE-INTEGRITY, then FINGERPRINT, may follow.
  int integrity = -1;
  int fingerprint = -1;
  // For example, [MI, FP] passes, [FP, MI] fails on the second step because a fingerprint was
  // already seen, and [MI, MI] fails as a repeated integrity.
  for (unsigned j = i; j < msg->attr_count; ++j) {
    uint16_t type = msg->attr[j]->type;
    if (fingerprint >= 0) return ORVI_P2P_ESTUNFINGERPOS;
    if (type == ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
      if (integrity >= 0) return ORVI_P2P_ESTUNMSGINTPOS;
      integrity = static_cast<int>(j);
    } else if (type == ORVI_P2P_STUN_ATTR_FINGERPRINT) {
      fingerprint = static_cast<int>(j);
    } else {
      // Anything else behind MESSAGE-INTEGRITY is refused.
      return ORVI_P2P_ESTUNMSGINTPOS;
    }
  }
  if (integrity >= 0) {
    if (key == nullptr) return ORVI_P2P_ENOKEY;
    // encode_attr never lets pos pass buf_size, so this subtraction cannot wrap.
    if (buf_size - pos < 24) return ORVI_P2P_ETOOSMALL;
    // The length must already include the 24-byte MESSAGE-INTEGRITY before hashing.
    // orvi_p2p_stun_msg_verify_integrity rebuilds that same length on the receiving side.
    orvi_p2p_put16(buf + 2, static_cast<uint16_t>(pos - ORVI_P2P_STUN_HEADER_LEN + 24));
    uint8_t hmac[20];
    // Covers the header and all attributes before MESSAGE-INTEGRITY, but not the attribute itself.
    orvi_p2p_hmac_sha1(buf, pos, key, key_len, hmac);
    memcpy(msg->attr[integrity]->hmac, hmac, 20);
    orvi_p2p_put16(buf + pos, ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY);
    orvi_p2p_put16(buf + pos + 2, 20);
    memcpy(buf + pos + 4, hmac, 20);
    pos += 24;
  }
  if (fingerprint >= 0) {
    if (buf_size - pos < 8) return ORVI_P2P_ETOOSMALL;
    // Likewise, FINGERPRINT's 8 bytes are counted in the length before the CRC is taken over
    // everything written so far, MESSAGE-INTEGRITY included.
    orvi_p2p_put16(buf + 2, static_cast<uint16_t>(pos - ORVI_P2P_STUN_HEADER_LEN + 8));
    uint32_t crc = orvi_p2p_crc32_calc(buf, pos) ^ ORVI_P2P_STUN_FINGERPRINT_XOR;
    msg->attr[fingerprint]->value = crc;
    orvi_p2p_put16(buf + pos, ORVI_P2P_STUN_ATTR_FINGERPRINT);
    orvi_p2p_put16(buf + pos + 2, 4);
    orvi_p2p_put32(buf + pos + 4, crc);
    pos += 8;
  }
  // Attributes can add up past what the 16-bit length can hold; that case is refused only here,
  // after the buffer is filled.
  if (pos - ORVI_P2P_STUN_HEADER_LEN > 0xFFFF) return ORVI_P2P_EINVAL;
  orvi_p2p_put16(buf + 2, static_cast<uint16_t>(pos - ORVI_P2P_STUN_HEADER_LEN));
  msg->length = static_cast<uint16_t>(pos - ORVI_P2P_STUN_HEADER_LEN);
  // out_len is optional; the body length is also left in msg->length.
  if (out_len != nullptr) *out_len = pos;
  return 0;
}

namespace {

// The header of the message's last attribute, found by walking them (the
// last 8 bytes can also be the end of another attribute's value, such as a
// MESSAGE-INTEGRITY digest); null when the walk does not end at the end.
const uint8_t* last_attribute(const uint8_t* pdu, size_t msg_len) {
  // Walks the TLVs from the first attribute. Each step moves by 4 plus the padded length, and a
  // length reaching past the end aborts with null.
  const uint8_t* at = pdu + ORVI_P2P_STUN_HEADER_LEN;
  const uint8_t* end = at + msg_len;
  const uint8_t* last = nullptr;
  while (end - at >= 4) {
    size_t len = orvi_p2p_get16(at + 2);
    size_t room = static_cast<size_t>(end - at) - 4;
    size_t padded = (len + 3) & ~static_cast<size_t>(3);
    if (padded > room) return nullptr;
    last = at;
    at += 4 + padded;
  }
  // For example, msg_len 32 holding a 24-byte MESSAGE-INTEGRITY and then an 8-byte FINGERPRINT
  // ends exactly at end and returns the FINGERPRINT header. A stray tail of 1-3 bytes leaves at
  // short of end, so the result is null.
  return at == end ? last : nullptr;
}

}  // namespace

// Checks the header and, when it can, the FINGERPRINT without decoding anything. It returns 0 both
// when the fingerprint matches and when no fingerprint is checked.
int orvi_p2p_stun_msg_check(const uint8_t* pdu, size_t pdu_len, unsigned options) {
  if (pdu == nullptr) return ORVI_P2P_EINSTUNMSG;
  if (pdu_len < ORVI_P2P_STUN_HEADER_LEN) return ORVI_P2P_EINSTUNMSGLEN;
  // Only 0 or 1 is accepted as the first type byte, which limits message types to 0x0000-0x01FF.
  if (pdu[0] != 0 && pdu[0] != 1) return ORVI_P2P_EINSTUNMSGTYPE;
  size_t msg_len = orvi_p2p_get16(pdu + 2);
  // The body must be present and a multiple of 4. With IS_DATAGRAM, no trailing bytes may follow
  // it either.
  if (pdu_len < ORVI_P2P_STUN_HEADER_LEN + msg_len || (msg_len & 3) != 0 ||
      ((options & ORVI_P2P_STUN_IS_DATAGRAM) && pdu_len != ORVI_P2P_STUN_HEADER_LEN + msg_len))
    return ORVI_P2P_EINSTUNMSGLEN;
  // Fingerprints are checked only for messages with the magic cookie, only when not disabled, and
  // only if the body can hold an 8-byte attribute.
  if (orvi_p2p_get32(pdu + 4) == ORVI_P2P_STUN_MAGIC && !(options & ORVI_P2P_STUN_NO_FINGERPRINT_CHECK) && msg_len >= 8) {
    const uint8_t* fp = pdu + ORVI_P2P_STUN_HEADER_LEN + msg_len - 8;
    // The last 8 bytes count as a FINGERPRINT only if the attribute walk really ends there with
    // that type. Otherwise no check is made and the message passes.
    if (last_attribute(pdu, msg_len) == fp && orvi_p2p_get16(fp) == ORVI_P2P_STUN_ATTR_FINGERPRINT) {
      if (orvi_p2p_get16(fp + 2) != 4) return ORVI_P2P_ESTUNINATTRLEN;
      // The CRC spans from the header up to the FINGERPRINT attribute, with the header length as
      // received.
      uint32_t crc = orvi_p2p_crc32_calc(pdu, static_cast<size_t>(fp - pdu)) ^ ORVI_P2P_STUN_FINGERPRINT_XOR;
      if (crc != orvi_p2p_get32(fp + 4)) {
        P2P_LOGE("fingerprint err\n");
        return ORVI_P2P_ESTUNFINGERPRINT;
      }
    }
  }
  return 0;
}

namespace {

// The decode of an attribute without a value (USE-CANDIDATE, DONT-FRAGMENT).
int orvi_p2p_decode_empty_attr(uint16_t type, size_t len, orvi_p2p_stun_attr** out) {
  // An attribute of the empty kind is valid only when its length is 0.
  if (len != 0) return ORVI_P2P_ESTUNINATTRLEN;
  return orvi_p2p_stun_empty_attr_create(type, out);
}

// Decodes one known attribute's value (len bytes, all present).
int decode_value(const orvi_p2p_stun_msg* msg, const StunAttrDesc* desc, uint16_t type, const uint8_t* v,
                 uint16_t len, orvi_p2p_stun_attr** out) {
  // Each case builds one attribute object in a. Any object built before a failure is freed at the
  // bottom, so the caller gets an attribute only on success.
  orvi_p2p_stun_attr* a = nullptr;
  int status = 0;
  switch (desc->kind) {
    case ORVI_P2P_STUN_KIND_ADDRESS: {
      // The family byte must match the size. Family 1 needs length 8 and family 2 needs length 20;
      // any other pairing is a length error.
      if (len != 8 && len != 20) return ORVI_P2P_ESTUNINATTRLEN;
      if (v[1] != 1 && v[1] != 2) return ORVI_P2P_EINVAF;
      if ((v[1] == 1) != (len == 8)) return ORVI_P2P_ESTUNINATTRLEN;
      orvi_p2p_sockaddr addr;
      memset(&addr, 0, sizeof(addr));
      // Whether to un-XOR follows from the attribute type alone; the flag handed to the create
      // call below reflects the same choice.
      bool x = is_xor_type(type);
      uint16_t port = orvi_p2p_get16(v + 2);
      if (x) port ^= static_cast<uint16_t>(ORVI_P2P_STUN_MAGIC >> 16);
      if (v[1] == 1) {
        addr.family = AF_INET;
        addr.addr.ipv4.sin_family = AF_INET;
        addr.addr.ipv4.sin_port = htons(port);
        uint32_t a4 = orvi_p2p_get32(v + 4);
        if (x) a4 ^= ORVI_P2P_STUN_MAGIC;
        addr.addr.ipv4.sin_addr.s_addr = htonl(a4);
      } else {
        addr.family = AF_INET6;
        addr.addr.ipv6.sin6_family = AF_INET6;
        addr.addr.ipv6.sin6_port = htons(port);
        memcpy(addr.addr.ipv6.sin6_addr.s6_addr, v + 4, 16);
        if (x) {
          uint8_t pad[16];
          xor_pad(msg->tsx_id, pad);
          for (int i = 0; i < 16; ++i) addr.addr.ipv6.sin6_addr.s6_addr[i] ^= pad[i];
        }
      }
      status = orvi_p2p_stun_sockaddr_attr_create(type, x, &addr, &a);
      break;
    }
    case ORVI_P2P_STUN_KIND_UINT:
      if (len != 4) return ORVI_P2P_ESTUNINATTRLEN;
      status = orvi_p2p_stun_uint_attr_create(type, orvi_p2p_get32(v), &a);
      break;
    case ORVI_P2P_STUN_KIND_UINT64:
      if (len != 8) return ORVI_P2P_ESTUNINATTRLEN;
      status = orvi_p2p_stun_uint64_attr_create(type, static_cast<uint64_t>(orvi_p2p_get32(v)) << 32 | orvi_p2p_get32(v + 4), &a);
      break;
    case ORVI_P2P_STUN_KIND_STRING:
      // len is the field value, so a padded SOFTWARE field keeps its pad bytes here. Otherwise
      // padding is outside v's range and the caller skips it.
      status = orvi_p2p_stun_string_attr_create(type, reinterpret_cast<const char*>(v), len, &a);
      break;
    case ORVI_P2P_STUN_KIND_BINARY:
      status = orvi_p2p_stun_binary_attr_create(type, v, len, &a);
      break;
    case ORVI_P2P_STUN_KIND_MSGINT:
      if (len != 20) return ORVI_P2P_ESTUNINATTRLEN;
      status = orvi_p2p_stun_msgint_attr_create(&a);
      if (status == 0) memcpy(a->hmac, v, 20);
      break;
    case ORVI_P2P_STUN_KIND_ERRCODE: {
      if (len < 4) return ORVI_P2P_ESTUNINATTRLEN;
      // The class is the low 3 bits of byte 2. For example, bytes 0x04 and 0x01 give 401, and 0x0C
      // and 0x01 give 401 too.
      int code = (v[2] & 0x07) * 100 + v[3];
      status = orvi_p2p_stun_errcode_attr_create(code, nullptr, &a);
      if (status == 0 && len > 4) {
        // The reason phrase is the bytes after the 4-byte code field, copied without padding.
        a->data = orvi_p2p_buf_dup(v + 4, len - 4u);
        if (a->data.data == nullptr) status = ORVI_P2P_ENOMEM;
        a->length = len;
      }
      break;
    }
    case ORVI_P2P_STUN_KIND_UNKNOWN_ATTR: {
      // Each listed type is 2 bytes, so an odd length cannot be split into types.
      if (len & 1) return ORVI_P2P_ESTUNINATTRLEN;
      unsigned count = len / 2u;
      if (count > ORVI_P2P_STUN_MAX_UNKNOWN) return ORVI_P2P_ETOOMANY;
      status = orvi_p2p_stun_unknown_attr_create(0, nullptr, &a);
      if (status == 0) {
        a->unknown_count = static_cast<uint16_t>(count);
        a->length = len;
        for (unsigned i = 0; i < count; ++i) a->unknown[i] = orvi_p2p_get16(v + 2 * i);
      }
      break;
    }
    case ORVI_P2P_STUN_KIND_EMPTY:
      status = orvi_p2p_decode_empty_attr(type, len, &a);
      if (status == ORVI_P2P_ESTUNINATTRLEN) return status;
      break;
    default:
      return ORVI_P2P_EUNKNOWN_ATTR_DESC;
  }
  // Frees whatever was built, which may be null if creation itself failed.
  if (status != 0) {
    orvi_p2p_stun_attr_free(a);
    return status;
  }
  // The recorded length is the field value read from the wire.
  a->length = len;
  *out = a;
  return 0;
}

}  // namespace

// Decodes one message into a new orvi_p2p_stun_msg that the caller owns. For a request that fails
// with a known error code, it can also build a ready error response. Outputs are cleared first, so
// any failure leaves them null or zero.
int orvi_p2p_stun_msg_decode(const uint8_t* pdu, size_t pdu_len, unsigned options, orvi_p2p_stun_msg** out_msg,
                             size_t* out_parsed_len, orvi_p2p_stun_msg** out_error_response) {
  if (out_msg == nullptr) return ORVI_P2P_EINVAL;
  *out_msg = nullptr;
  if (out_parsed_len != nullptr) *out_parsed_len = 0;
  if (out_error_response != nullptr) *out_error_response = nullptr;
  // The full check is optional; the decoder below still bounds every length against pdu_len by
  // itself.
  if (options & ORVI_P2P_STUN_CHECK_PACKET) {
    int status = orvi_p2p_stun_msg_check(pdu, pdu_len, options);
    if (status != 0) return status;
  }
  if (pdu == nullptr) return ORVI_P2P_EINSTUNMSG;
  // Without the check, the header's length is still held to the bytes there.
  if (pdu_len < ORVI_P2P_STUN_HEADER_LEN) return ORVI_P2P_EINSTUNMSGLEN;
  size_t msg_len = orvi_p2p_get16(pdu + 2);
  // Bytes after the body are ignored here; out_parsed_len tells the caller where this message
  // ended.
  if (pdu_len < ORVI_P2P_STUN_HEADER_LEN + msg_len) return ORVI_P2P_EINSTUNMSGLEN;

  orvi_p2p_stun_msg* msg = nullptr;
  uint8_t tsx[12];
  memcpy(tsx, pdu + 8, 12);
  // A wire type of 0 is passed to create as 0xFFFF. The real wire type and id are then stored
  // directly over whatever create set.
  int status = orvi_p2p_stun_msg_create(orvi_p2p_get16(pdu) == 0 ? 0xFFFF : orvi_p2p_get16(pdu), orvi_p2p_get32(pdu + 4), tsx, &msg);
  if (status != 0) return status;
  msg->type = orvi_p2p_get16(pdu);
  memcpy(msg->tsx_id, pdu + 8, 12);
  msg->length = static_cast<uint16_t>(msg_len);
  // Bits 0x0110 hold the message class, so only requests, and only when the caller asked, get an
  // error response.
  bool want_response = out_error_response != nullptr && (msg->type & 0x0110) == ORVI_P2P_STUN_REQUEST_CLASS;
  int err_code = 0;
  char err_reason[80] = "";
  uint16_t unknown_type = 0;

  // A body of 1-3 bytes cannot hold even one attribute header. Flagging it here stops the loop
  // before any read.
  if (msg_len > 0 && msg_len < 4) {
    P2P_LOGE("Error decoding ORVI_P2P_STUN message: unparsed trailing %d bytes\n", static_cast<int>(msg_len));
    status = ORVI_P2P_EINSTUNMSGLEN;
  }
  size_t pos = ORVI_P2P_STUN_HEADER_LEN;
  size_t end = ORVI_P2P_STUN_HEADER_LEN + msg_len;
  while (status == 0 && pos < end) {
    size_t remain = end - pos;
    if (remain < 4) {
      P2P_LOGE("Error decoding ORVI_P2P_STUN message: unparsed trailing %d bytes\n", static_cast<int>(remain));
      status = ORVI_P2P_EINSTUNMSGLEN;
      break;
    }
    uint16_t type = orvi_p2p_get16(pdu + pos);
    uint16_t len = orvi_p2p_get16(pdu + pos + 2);
    // For example, len 5 with only 8 bytes left fails, because it needs 4 + 8 = 12.
    if (4 + pad4(len) > remain) {
      snprintf(err_reason, sizeof(err_reason), "Attribute %s has invalid length", orvi_p2p_stun_get_attr_name(type));
      P2P_LOGE("Error decoding message: %.*s\n", static_cast<int>(strlen(err_reason)), err_reason);
      err_code = 400;
      status = ORVI_P2P_ESTUNINATTRLEN;
      break;
    }
    // The attribute table is bounded by ORVI_P2P_STUN_MAX_ATTR; a longer message yields a 500
    // response.
    if (msg->attr_count >= ORVI_P2P_STUN_MAX_ATTR) {
      err_code = 500;
      status = ORVI_P2P_ESTUNTOOMANYATTR;
      break;
    }
    const uint8_t* value = pdu + pos + 4;
    orvi_p2p_stun_attr* attr = nullptr;
    const StunAttrDesc* desc = find_attr_desc(type);
    if (desc != nullptr) {
      status = decode_value(msg, desc, type, value, len, &attr);
      if (status != 0) {
        char text[128];
        orvi_p2p_strerror(status, text, sizeof(text));
        P2P_LOGE("Error parsing ORVI_P2P_STUN attribute %s: %s\n", desc->name, text);
        err_code = 400;
        char reason[256];
        snprintf(reason, sizeof(reason), "%s in %s", text, desc->name);
        snprintf(err_reason, sizeof(err_reason), "%.79s", reason);
        break;
      }
    } else if (type < 0x8000) {
      // A comprehension-required attribute we do not know.
      err_code = 420;
      unknown_type = type;
      status = 420;
      break;
    } else {
      // Unknown types from 0x8000 up are optional and are kept as raw binary attributes.
      status = orvi_p2p_stun_binary_attr_create(type, value, len, &attr);
      if (status != 0) {
        P2P_LOGE("Error parsing unknown ORVI_P2P_STUN attribute type %d\n", type);
        err_code = 500;
        break;
      }
    }
    // The message now owns the attribute and frees it in orvi_p2p_stun_msg_destroy.
    msg->attr[msg->attr_count++] = attr;
    pos += 4 + pad4(len);
  }

  if (status != 0) {
    // Failures that set no err_code, such as the short-body and trailing-byte cases, give no
    // response even for requests.
    if (want_response && err_code != 0) {
      orvi_p2p_stun_msg* response = nullptr;
      if (orvi_p2p_stun_msg_create_response(msg, err_code, err_reason[0] != '\0' ? err_reason : nullptr,
                                            &response) == 0) {
        // A 420 response lists the one unknown type that stopped decoding.
        if (err_code == 420) orvi_p2p_stun_msg_add_unknown_attr(response, 1, &unknown_type);
        *out_error_response = response;
      }
    }
    // Every attribute decoded before the failure is freed with the message.
    orvi_p2p_stun_msg_destroy(msg);
    return status;
  }
  *out_msg = msg;
  if (out_parsed_len != nullptr) *out_parsed_len = end;
  return 0;
}

// Finds the first MESSAGE-INTEGRITY by walking the attributes and recomputes its HMAC with the
// given key. Attributes after it, such as FINGERPRINT, are neither hashed nor needed.
int orvi_p2p_stun_msg_verify_integrity(const uint8_t* pdu, size_t pdu_len, const uint8_t* key, size_t key_len) {
  if (pdu == nullptr || pdu_len < ORVI_P2P_STUN_HEADER_LEN) return ORVI_P2P_EINSTUNMSG;
  size_t end = ORVI_P2P_STUN_HEADER_LEN + orvi_p2p_get16(pdu + 2);
  if (end > pdu_len) return ORVI_P2P_EINSTUNMSG;
  size_t pos = ORVI_P2P_STUN_HEADER_LEN;
  // A length reaching past the body is an error, so a broken walk never reads beyond end.
  while (pos + 4 <= end) {
    uint16_t type = orvi_p2p_get16(pdu + pos);
    size_t len = orvi_p2p_get16(pdu + pos + 2);
    if (pos + 4 + pad4(len) > end) return ORVI_P2P_EINSTUNMSG;
    if (type == ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
      if (len != 20) return ORVI_P2P_EINSTUNMSG;
      // The HMAC covers the header, with its length ending at this
      // attribute, and everything before the attribute.
      uint8_t header[4];
      memcpy(header, pdu, 2);
      // For example, MESSAGE-INTEGRITY at pos 32 gives a length of 32 + 24 - 20 = 36. That matches
      // what the encoder wrote before hashing, even if a FINGERPRINT was added afterwards.
      orvi_p2p_put16(header + 2, static_cast<uint16_t>(pos + 24 - ORVI_P2P_STUN_HEADER_LEN));
      orvi_p2p_hmac_sha1_context ctx;
      orvi_p2p_hmac_sha1_init(&ctx, key, key_len);
      orvi_p2p_hmac_sha1_update(&ctx, header, 4);
      // Cookie, transaction id and every attribute before MESSAGE-INTEGRITY: pos - 4 bytes
      // starting at offset 4.
      orvi_p2p_hmac_sha1_update(&ctx, pdu + 4, pos - 4);
      uint8_t hmac[20];
      orvi_p2p_hmac_sha1_final(&ctx, hmac);
      // The 20 received bytes are compared with the recomputed HMAC in constant time, and that
      // comparison's result is returned as is.
      return orvi_p2p_const_time_diff(hmac, pdu + pos + 4, 20);
    }
    pos += 4 + pad4(len);
  }
  // Reached when no MESSAGE-INTEGRITY is present, or when a 1-3 byte tail ends the walk.
  return ORVI_P2P_EINSTUNMSG;
}
