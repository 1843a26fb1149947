// Signalling messages of P2P sessions as they reach a session: the checks of
// the text and its header for this device, the per-session record that drops
// repeated messages, and what a session does with an offer or an answer (the
// SDP parsed into its bounded record and matched with the device's own) or a
// candidate (into the bounded list); then the device's answer SDP is built.
//
// The first byte chooses: bit 0 the rest is an SDP text alone instead of a
// message; bit 1 the device's side is WebRTC media (audio, video and their
// codecs) rather than the data channel; bit 2 the device made the offer.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtc/orvi_p2p_sdp.h"
#include "rtc/orvi_p2p_signaling.h"
#include "util/orvi_p2p_log.h"

namespace {

constexpr char kLocalId[] = "fuzzdoor000000000001";

// The device's SDP as a session makes it.
void LocalSdp(orvi_p2p_sdp* sdp, bool webrtc, bool offerer) {
  orvi_p2p_sdp_init(sdp, "sess0001", kLocalId, "", "ufrg1", "pwd0000000000000000000001",
                    offerer ? ORVI_P2P_SDP_SETUP_ACTPASS : ORVI_P2P_SDP_SETUP_ACTIVE);
  if (webrtc) {
    if (offerer) {
      orvi_p2p_sdp_add_media(sdp, "audio0", "audio");
      orvi_p2p_sdp_add_media(sdp, "video0", "video");
    }
    orvi_p2p_sdp_add_audio_codec(sdp, "PCMU", 0, 0x1111, 8000, 1);
    orvi_p2p_sdp_add_video_codec(sdp, "H264", 96, 0x2223, 90000, "42001f");
    orvi_p2p_sdp_add_rtx_codec(sdp, 97, 96, 0x3335, 90000);
  } else {
    if (offerer) {
      orvi_p2p_sdp_add_media(sdp, "orvi0", "orvi");
      const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      orvi_p2p_sdp_set_aes_key(sdp, key, sizeof(key));
    }
    orvi_p2p_sdp_add_data_codec(sdp, "AES/KCP", 6001, 2);
  }
}

// A remote SDP text through the parser, the matching and the answer.
void TakeSdp(orvi_p2p_sdp* local, orvi_p2p_sdp* remote, const char* text, const char* type) {
  if (orvi_p2p_sdp_parse(remote, text) != 0) return;
  if (remote->candidate_count > ORVI_P2P_SDP_MAX_CANDIDATES || remote->media_count > ORVI_P2P_SDP_MAX_MEDIA) abort();
  uint8_t key[32];
  size_t key_len = sizeof(key);
  orvi_p2p_sdp_get_aes_key(remote, key, &key_len);
  if (orvi_p2p_sdp_negotiate(local, remote, type) != 0) return;
  static char answer[65536];
  int n = orvi_p2p_sdp_build(local, strcmp(type, "offer") == 0 ? "answer" : "offer", answer, sizeof(answer));
  if (n >= static_cast<int>(sizeof(answer)) || (n >= 0 && strlen(answer) != static_cast<size_t>(n))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lines are not formatted: the library writes them to standard error.
  orvi_p2p_log_set_level(ORVI_P2P_LOG_FATAL + 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  bool webrtc = (mode & 2) != 0;
  bool offerer = (mode & 4) != 0;
  // The records are large: kept, and cleared per input as a session starts them.
  static orvi_p2p_sdp local, remote;
  LocalSdp(&local, webrtc, offerer);
  orvi_p2p_sdp_init(&remote, "", "", "", "", "", offerer ? ORVI_P2P_SDP_SETUP_ACTIVE : ORVI_P2P_SDP_SETUP_ACTPASS);
  // Signalling arrives as text (up to a zero byte); an exact-size copy
  // without the terminating zero, so a read past the text is caught.
  size_t len = strnlen(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<char> text(data + 1, data + 1 + len);
  if ((mode & 1) != 0) {
    std::string sdp(text.begin(), text.end());
    TakeSdp(&local, &remote, sdp.c_str(), offerer ? "answer" : "offer");
    return 0;
  }
  SignalingHeader header;
  cJSON* message = nullptr;
  if (orvi_p2p_signaling_check_incoming(text.data(), text.size(), kLocalId, &header, &message) != 0) return 0;
  if (strnlen(header.from, sizeof(header.from)) == sizeof(header.from) ||
      strnlen(header.type, sizeof(header.type)) == sizeof(header.type)) {
    abort();
  }
  SignalingRecords records;
  orvi_p2p_signaling_records_init(&records);
  // A repeated message is recorded once.
  if (orvi_p2p_signaling_records_add(&records, header.type, 1, text.data(), text.size()) != 0 ||
      orvi_p2p_signaling_records_add(&records, header.type, 2, text.data(), text.size()) != 1) {
    abort();
  }
  const cJSON* msg = cJSON_GetObjectItemCaseSensitive(message, "msg");
  if (strcmp(header.type, "candidate") == 0) {
    const cJSON* candidate = cJSON_GetObjectItemCaseSensitive(msg, "candidate");
    if (cJSON_IsString(candidate)) orvi_p2p_sdp_add_candidate(&remote, candidate->valuestring);
  } else if (strcmp(header.type, "offer") == 0 || strcmp(header.type, "answer") == 0) {
    const cJSON* sdp = cJSON_GetObjectItemCaseSensitive(msg, "sdp");
    if (cJSON_IsString(sdp)) TakeSdp(&local, &remote, sdp->valuestring, header.type);
  }
  char* reply = orvi_p2p_signaling_build_disconnect(&header, kLocalId, 1, 2);
  if (reply != nullptr) {
    SignalingHeader back;
    cJSON* parsed = nullptr;
    // The answer goes back to the sender: it must pass the sender's checks.
    if (orvi_p2p_signaling_check_incoming(reply, strlen(reply), header.from, &back, &parsed) != 0) abort();
    cJSON_Delete(parsed);
    cJSON_free(reply);
  }
  orvi_p2p_signaling_records_free(&records);
  cJSON_Delete(message);
  return 0;
}
