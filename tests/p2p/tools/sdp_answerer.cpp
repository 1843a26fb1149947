// Answers an SDP offer read from standard input the way a callee session
// does: a fresh DTLS identity, random ICE credentials, PCMU and H.264 (with
// retransmission) on offer, parse, negotiate, build. Prints the answer; exit
// status 1 when the offer is refused. Run by the viewer peers' scripts.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "rtc/orvi_p2p_sdp.h"
#include "util/orvi_p2p_identity.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_random.h"

int main() {
  orvi_p2p_log_set_level(ORVI_P2P_LOG_WARN);
  std::string offer((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  static char key[8192], cert[8192], fingerprint[1024];
  size_t key_len = sizeof(key), cert_len = sizeof(cert);
  if (orvi_p2p_gen_ec_key(key, &key_len) != 0 || orvi_p2p_gen_cert(key, key_len, cert, &cert_len) != 0 ||
      orvi_p2p_cert_fingerprint("sha-256", cert, cert_len, fingerprint, sizeof(fingerprint)) != 0)
    return 2;
  char session_id[33], ufrag[5], pwd[25];
  orvi_p2p_random_string(session_id, sizeof(session_id));
  orvi_p2p_random_string(ufrag, sizeof(ufrag));
  orvi_p2p_random_string(pwd, sizeof(pwd));
  static orvi_p2p_sdp local, remote;
  orvi_p2p_sdp_init(&local, session_id, "doorpanel", fingerprint, ufrag, pwd, ORVI_P2P_SDP_SETUP_ACTIVE);
  orvi_p2p_sdp_init(&remote, "", "", "", "", "", ORVI_P2P_SDP_SETUP_PASSIVE);
  orvi_p2p_sdp_add_audio_codec(&local, "PCMU", 0, orvi_p2p_random_u32() | 1, 8000, 1);
  orvi_p2p_sdp_add_video_codec(&local, "H264", 96, orvi_p2p_random_u32() | 1, 90000, "42001f");
  orvi_p2p_sdp_add_rtx_codec(&local, 97, 96, orvi_p2p_random_u32() | 1, 90000);
  if (orvi_p2p_sdp_parse(&remote, offer.c_str()) != 0) return 1;
  if (orvi_p2p_sdp_negotiate(&local, &remote, "offer") != 0) return 1;
  static char answer[4096];
  if (orvi_p2p_sdp_build(&local, "answer", answer, sizeof(answer)) < 0) return 1;
  fputs(answer, stdout);
  return 0;
}
