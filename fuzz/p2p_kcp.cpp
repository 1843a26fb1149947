// Packets of a data-mode P2P channel as a peer sends them: the tag check,
// the reliable transport's input (segments, acknowledgements, window probes,
// the receive window and reassembly of fragments), the decrypt hook of data
// segments, the transport's own output (acknowledgements, retransmissions)
// on its timer, what the application reads, and the in-band frames the
// extra channel carries inside what it reads.
//
// The first byte chooses: bit 0 the extra channel (in-band frames) instead
// of channel 0; bit 1 sealed segments instead of raw packets. A raw input is
// a run of packets, each a 2-byte little-endian length and its bytes (tag
// included). A sealed input is a run of segments, each a command byte, a
// fragment byte, window (2), time stamp, number and una (4 each, little-
// endian), a length byte and the user bytes: the target encrypts data
// segments and frames and tags them as the peer does, so the fuzzer works on
// the transport behind the tag and the encryption.
#include <mbedtls/aes.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pool/orvi_p2p_slab.h"
#include "rtc/orvi_p2p_datachan.h"
#include "util/orvi_p2p_log.h"

namespace {

const uint8_t kKey[16] = {'f', 'u', 'z', 'z', '-', 'c', 'h', 'a', 'n', 'n', 'e', 'l', '-', 'k', 'e', 'y'};
orvi_p2p_slab_allocator* g_slab = nullptr;

int DropOutput(const uint8_t*, int, ikcpcb*, void*) { return 0; }

void PutLe(std::vector<uint8_t>* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// A data segment's payload as the peer makes it: IV, then the user bytes
// AES-128-CBC encrypted with padding.
std::vector<uint8_t> EncryptedPayload(const uint8_t* plain, size_t len, uint32_t sn) {
  std::vector<uint8_t> out(16, static_cast<uint8_t>(sn));
  size_t pad = 16 - len % 16;
  std::vector<uint8_t> padded(plain, plain + len);
  padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
  std::vector<uint8_t> cipher(padded.size());
  uint8_t iv[16];
  memcpy(iv, out.data(), 16);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, kKey, 128);
  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, padded.size(), iv, padded.data(), cipher.data());
  mbedtls_aes_free(&aes);
  out.insert(out.end(), cipher.begin(), cipher.end());
  return out;
}

std::vector<std::vector<uint8_t>> SealedPackets(const uint8_t* data, size_t size, uint32_t conv) {
  std::vector<std::vector<uint8_t>> packets;
  constexpr size_t kHead = 1 + 1 + 2 + 4 + 4 + 4 + 1;
  size_t at = 0;
  while (at + kHead <= size) {
    const uint8_t* h = data + at;
    uint32_t cmd = h[0];
    uint32_t sn = Le(h + 8, 4);
    size_t len = std::min<size_t>(h[16], size - at - kHead);
    const uint8_t* user = h + kHead;
    at += kHead + len;
    std::vector<uint8_t> payload =
        cmd == IKCP_CMD_PUSH ? EncryptedPayload(user, len, sn) : std::vector<uint8_t>(user, user + len);
    std::vector<uint8_t> packet;
    PutLe(&packet, conv, 4);
    packet.push_back(static_cast<uint8_t>(cmd));
    packet.push_back(h[1]);
    PutLe(&packet, Le(h + 2, 2), 2);
    PutLe(&packet, Le(h + 4, 4), 4);
    PutLe(&packet, sn, 4);
    PutLe(&packet, Le(h + 12, 4), 4);
    PutLe(&packet, static_cast<uint32_t>(payload.size()), 4);
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet.resize(packet.size() + DATACHAN_TAG_LEN);
    datachan_seal(kKey, packet.data(), packet.size() - DATACHAN_TAG_LEN);
    packets.push_back(std::move(packet));
  }
  return packets;
}

std::vector<std::vector<uint8_t>> RawPackets(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> packets;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = std::min<size_t>(Le(data + at, 2), size - at - 2);
    packets.emplace_back(data + at + 2, data + at + 2 + len);
    at += 2 + len;
  }
  return packets;
}

// What the application reads; on the extra channel, its in-band frames.
void Drain(DataChannel* ch, bool extra) {
  static InbandBuffer inband;
  inband.used = 0;
  static uint8_t buf[64 * 1024];
  for (int round = 0; round < 256; ++round) {
    int len = sizeof(buf);
    if (datachan_read(ch, buf, &len, 0) != 0) break;
    if (len < 0 || len > static_cast<int>(sizeof(buf))) abort();
    if (!extra) continue;
    size_t taken = 0;
    while (taken < static_cast<size_t>(len)) {
      size_t n = inband_feed(&inband, buf + taken, static_cast<size_t>(len) - taken);
      taken += n;
      uint16_t type = 0;
      static uint8_t value[DATACHAN_INBAND_SIZE];
      size_t value_len = 0;
      int got;
      while ((got = inband_next(&inband, &type, value, sizeof(value), &value_len)) != 0) {
        if (got == 1 && value_len > sizeof(value)) abort();
      }
      if (inband.used > DATACHAN_INBAND_SIZE) abort();
      if (n == 0) break;  // a full buffer that yields no frame
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvi_p2p_log_set_level(ORVI_P2P_LOG_FATAL + 1);
  g_slab = orvi_p2p_slab_create(1600, 100);
  if (g_slab == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool extra = (data[0] & 1) != 0;
  uint32_t conv = extra ? DATACHAN_EXTRA_CONV : 0;
  DataChannel* ch = datachan_create(0, conv, g_slab, 64 * 1600, 64 * 1600, kKey, nullptr, DropOutput, nullptr);
  if (ch == nullptr) abort();
  std::vector<std::vector<uint8_t>> packets =
      (data[0] & 2) != 0 ? SealedPackets(data + 1, size - 1, conv) : RawPackets(data + 1, size - 1);
  uint32_t now = 1000;
  for (const auto& packet : packets) {
    long body = datachan_open(kKey, packet.data(), packet.size());
    if (body >= 0) datachan_input(ch, packet.data(), static_cast<size_t>(body), now);
    now += 7;
    datachan_update(ch, now);
    Drain(ch, extra);
  }
  // Long enough for every retransmission and probe timer to fire once.
  datachan_update(ch, now + 60000);
  datachan_destroy(ch);
  return 0;
}
