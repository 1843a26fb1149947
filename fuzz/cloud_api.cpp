// Answers of the cloud's HTTP API: the envelope verified and decrypted with
// the device's key (or taken unsigned where that is allowed), the time it
// carries, the error codes, and the result handed to the readers of the
// activation answer (with the product schema it brings), of a firmware offer
// and of the P2P identity in the skill result.
//
// The first byte chooses: bit 0 the answer came over plain HTTP; bit 1 seals
// the rest as the cloud does (the text encrypted with the key, Base64, the
// time and the signature around it), else the rest is the answer as
// received; bit 2 no key (an answer to a call that has none); bits 3-4 the
// device's ability "abi"; bit 5 first-app provisioning; bit 6 the firmware
// offer must name its type; bit 7 the answer is one of a storage call.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCloud.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"

namespace {

std::string Md5Hex(const std::string& text) {
  uint8_t digest[16];
  uni_md5_digest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// The cloud's envelope around a plain answer text.
std::string Sealed(const std::string& plain, const char* key) {
  uint8_t aes[16] = {0};
  memcpy(aes, key, strnlen(key, 16));
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  if (aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()), &cipher,
                        &cipher_len, aes) != 0) {
    return "";
  }
  std::vector<char> b64((cipher_len + 2) / 3 * 4 + 4, '\0');
  uni_base64_encode(cipher, b64.data(), static_cast<int>(cipher_len));
  aes_free_buf(cipher);
  std::string result = b64.data();
  std::string t = std::to_string(fuzz::kCloudTime);
  std::string sign = Md5Hex("result=" + result + "||t=" + t + "||" + key);
  return "{\"result\":\"" + result + "\",\"t\":" + t + ",\"sign\":\"" + sign + "\"}";
}

void ReadResult(const cJSON* result, uint8_t mode) {
  GwActivationAnswer answer;
  if (gw_read_activation_answer(result, static_cast<uint8_t>((mode >> 3) & 3), (mode >> 5) & 1, &answer) == 0) {
    if (strlen(answer.key) > GW_SECRET_KEY_LEN || strlen(answer.dev_id) > GW_DEV_ID_LEN) abort();
    if (answer.schema != nullptr) {
      DpDesc* dps = nullptr;
      uint8_t count = 0;
      if (gw_parse_schema(answer.schema, &dps, &count) == 0) gw_free_dps(dps, count);
    }
  }
  FwInfo fw;
  memset(&fw, 0, sizeof(fw));
  gw_upgrade_parse_offer(result, (mode >> 6) & 1, 0, &fw);
  char p2p_id[64];
  if (httpc_ipc_skill_result(result, p2p_id, sizeof(p2p_id)) == 0 && strlen(p2p_id) >= sizeof(p2p_id)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::CloudSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  int plain_http = mode & 1;
  const char* key = (mode & 4) != 0 ? nullptr : fuzz::kCloudSecretKey;
  fuzz::CloudBeforeInput();
  std::string text;
  if ((mode & 2) != 0) {
    if (key == nullptr) return 0;
    text = Sealed(fuzz::TextOf(data + 1, size - 1), key);
  } else {
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  // An exact-size copy without a terminating zero, so a read past it is caught.
  std::vector<char> answer(text.begin(), text.end());
  cJSON* result = nullptr;
  int storage = (mode >> 7) & 1;
  if (httpc_decode_answer(answer.data(), answer.size(), key, plain_http, storage, &result) == 0 && result != nullptr) {
    ReadResult(result, mode);
  }
  cJSON_Delete(result);
  return 0;
}
