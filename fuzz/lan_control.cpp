// What apps on the LAN send: the byte stream of a control connection (TCP
// 6668), kept across reads by the receive buffer, split into frames and
// decoded and handled command by command, data-point commands through the
// engine; and the access-point provisioning datagrams of UDP 6669.
//
// The first byte chooses: bit 0 the device activated (payloads under the
// local key) or not (the pre-activation key); bit 1 the provisioning
// datagram instead of the stream; bit 2 sealed records (below) instead of
// raw bytes; bits 3-4 the device's LAN protocol version. The second byte
// sets how many bytes each read hands over. A sealed input is a run of
// records, each a command byte, a 2-byte little-endian length and its text,
// which the target frames as an app does: the data-point commands (7, 13)
// packed with the local key, the others encrypted with the payload key, the
// provisioning command 20 with the access-point key; so the fuzzer works on
// the texts behind the CRC and the encryption as well.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCloud.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/lan/lan_ap_cfg.h"
#include "orvi_iot_sdk/lan/lan_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"

namespace {

constexpr int kNoClient = -1;  // answers to a socket that is no client are dropped

void PutBe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> AppFrame(uint32_t seq, uint32_t cmd, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame;
  PutBe32(&frame, LAN_FRAME_PREFIX);
  PutBe32(&frame, seq);
  PutBe32(&frame, cmd);
  PutBe32(&frame, static_cast<uint32_t>(payload.size() + 8));
  frame.insert(frame.end(), payload.begin(), payload.end());
  PutBe32(&frame, uni_crc32(frame.data(), frame.size()));
  PutBe32(&frame, LAN_FRAME_SUFFIX);
  return frame;
}

std::vector<uint8_t> Encrypted(const std::string& text, const uint8_t key[16]) {
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  if (aes128_ecb_encode(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), &cipher,
                        &cipher_len, key) != 0) {
    return {};
  }
  std::vector<uint8_t> out(cipher, cipher + cipher_len);
  aes_free_buf(cipher);
  return out;
}

void KeyOfSetting(const char* setting, uint8_t key[16]) {
  const char* text = cloud_conf_get("Keys", setting);
  uni_md5_digest(reinterpret_cast<const uint8_t*>(text), strlen(text), key);
}

// The payload of one sealed record as an app sends it.
std::vector<uint8_t> Seal(uint32_t cmd, const std::string& text, bool activated, const char* version) {
  if (cmd == 7 || cmd == 13) {
    uint8_t* frame = nullptr;
    uint32_t len = 0;
    if (com_pack(COM_CHANNEL_LAN, version, fuzz::kCloudLocalKey, text.c_str(), static_cast<int32_t>(cmd), 1,
                 fuzz::kCloudTime, &frame, &len) != 0) {
      return {};
    }
    std::vector<uint8_t> out(frame, frame + len);
    Free(frame);
    return out;
  }
  if (cmd == 1) return std::vector<uint8_t>(text.begin(), text.end());
  uint8_t key[16];
  if (cmd == 20) {
    KeyOfSetting("lan_ap_key_text", key);
  } else if (activated) {
    memcpy(key, fuzz::kCloudLocalKey, 16);
  } else {
    lan_pre_active_key(key);
  }
  return Encrypted(text, key);
}

// Sealed records into one stream of frames (or datagrams).
std::vector<std::vector<uint8_t>> SealedFrames(const uint8_t* data, size_t size, bool activated, const char* version) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  uint32_t seq = 1;
  while (at + 3 <= size) {
    uint32_t cmd = data[at];
    size_t len = static_cast<size_t>(data[at + 1] | data[at + 2] << 8);
    at += 3;
    len = std::min(len, size - at);
    std::string text(reinterpret_cast<const char*>(data + at), len);
    at += len;
    frames.push_back(AppFrame(seq++, cmd, Seal(cmd, text.c_str(), activated, version)));
  }
  return frames;
}

void HandleFrame(const LanFrameIn* frame, void*) { lan_handle_frame(kNoClient, frame); }

int ApResult(const char* ssid, const char* passwd, const char* token) {
  if (ssid == nullptr || token == nullptr) abort();
  if (passwd != nullptr && passwd[0] == '\0') abort();  // an empty password is passed as none
  return 1;
}

// The stream in reads of a fixed size, each an exact-size copy.
void FeedStream(const std::vector<uint8_t>& stream, size_t chunk) {
  static LanRx rx;
  rx.fill = 0;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    size_t n = std::min(chunk, stream.size() - at);
    std::vector<uint8_t> read(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
    if (lan_rx_feed(&rx, read.data(), static_cast<uint32_t>(n), HandleFrame, nullptr) != 0) return;  // closed
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::CloudSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kVersions[] = {"3.1", "3.2", "3.3", "3.3"};
  uint8_t mode = data[0];
  bool activated = (mode & 1) != 0;
  bool datagram = (mode & 2) != 0;
  bool sealed = (mode & 4) != 0;
  const char* version = kVersions[(mode >> 3) & 3];
  size_t chunk = 1 + data[1];
  fuzz::CloudBeforeInput();
  GwCntl* gw = get_gw_cntl();
  gw->gw_wsm.stat = activated ? GW_STAT_ACTIVATED : GW_STAT_REGISTERED;
  strcpy(gw->gw_if.lpv, version);
  mqc_guard_forget_lan();
  data += 2;
  size -= 2;

  std::vector<std::vector<uint8_t>> frames;
  if (sealed) {
    frames = SealedFrames(data, size, activated, version);
  } else {
    frames.emplace_back(data, data + size);
  }
  if (datagram) {
    for (const auto& frame : frames) {
      std::vector<uint8_t> copy(frame);
      lan_ap_handle_datagram(copy.data(), static_cast<uint32_t>(copy.size()), ApResult);
    }
  } else {
    std::vector<uint8_t> stream;
    for (const auto& frame : frames) stream.insert(stream.end(), frame.begin(), frame.end());
    FeedStream(stream, chunk);
  }
  fuzz::Drain();
  return 0;
}
