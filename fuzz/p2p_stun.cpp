// STUN datagrams as the P2P library's sockets receive them (servers, ICE
// peers, TURN): the packet check, the decoder with its error response, the
// MESSAGE-INTEGRITY check with the session's key, the names for log lines,
// the response a request gets, and a round trip: a decoded message encoded
// again with integrity and fingerprint must pass the packet check, decode
// and verify (for received messages that passed that check themselves).
//
// The first byte chooses the decode options (bit 0 a datagram, bit 1 the
// full packet check, bit 2 no fingerprint check); bit 3 skips the round trip.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "stun/orvi_p2p_stun_msg.h"
#include "util/orvi_p2p_log.h"

namespace {

const uint8_t kKey[] = "VOkJxbRl1RmTxUk/WvJxBt";
constexpr size_t kKeyLen = sizeof(kKey) - 1;

void RoundTrip(orvi_p2p_stun_msg* msg) {
  if (orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0) == nullptr &&
      orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_FINGERPRINT, 0) == nullptr &&
      (orvi_p2p_stun_msg_add_msgint_attr(msg) != 0 ||
       orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_FINGERPRINT, 0) != 0)) {
    return;
  }
  static uint8_t buf[8192];
  size_t len = 0;
  if (orvi_p2p_stun_msg_encode(msg, buf, sizeof(buf), 0, kKey, kKeyLen, &len) != 0) return;
  if (len > sizeof(buf)) abort();
  std::vector<uint8_t> out(buf, buf + len);
  orvi_p2p_stun_msg* again = nullptr;
  if (orvi_p2p_stun_msg_decode(out.data(), out.size(), ORVI_P2P_STUN_IS_DATAGRAM | ORVI_P2P_STUN_CHECK_PACKET, &again,
                               nullptr, nullptr) != 0) {
    abort();
  }
  if (orvi_p2p_stun_msg_find_attr(again, ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0) != nullptr &&
      orvi_p2p_stun_msg_verify_integrity(out.data(), out.size(), kKey, kKeyLen) != 0) {
    abort();
  }
  orvi_p2p_stun_msg_destroy(again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvi_p2p_log_set_level(ORVI_P2P_LOG_FATAL + 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  unsigned options = mode & 7;
  std::vector<uint8_t> pdu(data + 1, data + size);
  orvi_p2p_stun_msg_check(pdu.data(), pdu.size(), options);
  bool well_formed =
      orvi_p2p_stun_msg_check(pdu.data(), pdu.size(), ORVI_P2P_STUN_IS_DATAGRAM | ORVI_P2P_STUN_CHECK_PACKET) == 0;
  orvi_p2p_stun_msg_verify_integrity(pdu.data(), pdu.size(), kKey, kKeyLen);
  orvi_p2p_stun_msg* msg = nullptr;
  orvi_p2p_stun_msg* error = nullptr;
  size_t parsed = 0;
  if (orvi_p2p_stun_msg_decode(pdu.data(), pdu.size(), options, &msg, &parsed, &error) == 0 && msg != nullptr) {
    if (parsed > pdu.size() || msg->attr_count > ORVI_P2P_STUN_MAX_ATTR) abort();
    orvi_p2p_stun_get_method_name(msg->type);
    orvi_p2p_stun_get_class_name(msg->type);
    for (unsigned i = 0; i < msg->attr_count; ++i) orvi_p2p_stun_get_attr_name(msg->attr[i]->type);
    orvi_p2p_stun_msg* response = nullptr;
    if ((msg->type & 0x0110) == 0 && orvi_p2p_stun_msg_create_response(msg, 0, nullptr, &response) == 0) {
      orvi_p2p_stun_msg_destroy(response);
    }
    // Messages that pass the full packet check go round again.
    if ((mode & 8) == 0 && well_formed) RoundTrip(msg);
  }
  orvi_p2p_stun_msg_destroy(msg);
  orvi_p2p_stun_msg_destroy(error);
  return 0;
}
