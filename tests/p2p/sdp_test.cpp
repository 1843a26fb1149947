// SDP records: building offers and answers, parsing into bounded fields,
// negotiation, and real viewers (webrtcbin with max-bundle, aiortc) taking
// our answers to their offers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ProgramRunner.h"
#include "SelfCommand.h"
#include "rtc/orvi_p2p_sdp.h"

namespace {

// Fingerprint text given to `local_` and to the data-mode callee. The data offer built from
// `local_` must still carry no `a=fingerprint` line.
const char* kFingerprint = "sha-256 01:02:03";

// `local_` is our side with setup 1, which `SetupRoles` shows is written as `a=setup:active`.
// `remote_` starts empty with setup 2 and is filled only by `orvi_p2p_sdp_parse` in the cases that
// use it.
class P2pSdp : public ::testing::Test {
 protected:
  void SetUp() override {
    orvi_p2p_sdp_init(&local_, "SESSIONID", "devid", kFingerprint, "ufrg", "pwd0123456789012345678901", 1);
    orvi_p2p_sdp_init(&remote_, "", "", "", "", "", 2);
  }
  // Uses the returned count rather than `strlen`. On failure it records the error and returns an
  // empty string, so the later `find` checks fail instead of reading an unset buffer.
  std::string Build(const char* type) {
    char buf[4096];
    int n = orvi_p2p_sdp_build(&local_, type, buf, sizeof(buf));
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  orvi_p2p_sdp local_;
  orvi_p2p_sdp remote_;
};

// Returns the text from the first `m=<m>` up to the next `m=` or the end, or an empty string if
// there is no such section. For example, `Section(answer, "audio")` stops where `m=video` begins.
std::string Section(const std::string& sdp, const std::string& m) {
  size_t start = sdp.find("m=" + m);
  if (start == std::string::npos) return "";
  size_t end = sdp.find("m=", start + 2);
  return sdp.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The search resumes one character past each hit, so overlapping matches count: `Count("aaa",
// "aa")` is 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(P2pSdp, DataOfferAndAnswerCodecLines) {
  orvi_p2p_sdp_add_media(&local_, "orvi0", "orvi");
  orvi_p2p_sdp_add_data_codec(&local_, "AES/KCP", 6001, 4);
  uint8_t key[16];
  // `i * 17` gives the bytes 0x00, 0x11, … 0xff, so the key's hex text reads `0011…eeff` in
  // lowercase.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 17);
  ASSERT_EQ(orvi_p2p_sdp_set_aes_key(&local_, key, 16), 0);
  // 16 key bytes become 32 hex characters.
  EXPECT_EQ(strlen(local_.aes_key), 32u);
  std::string offer = Build("offer");
  EXPECT_NE(offer.find("m=application 9 orvi 6001\r\n"), std::string::npos) << offer;
  EXPECT_NE(offer.find("a=rtpmap:6001 AES/KCP 4\r\n"), std::string::npos);
  EXPECT_NE(offer.find("a=aes-key:00112233445566778899aabbccddeeff\r\n"), std::string::npos);
  EXPECT_NE(offer.find("a=group:BUNDLE orvi0\r\n"), std::string::npos);
  EXPECT_EQ(offer.find("a=fingerprint"), std::string::npos);

  orvi_p2p_sdp callee;
  orvi_p2p_sdp_init(&callee, "OTHER", "app", kFingerprint, "abcd", "pwdpwdpwdpwdpwdpwdpwdpwd", 1);
  orvi_p2p_sdp from_caller;
  // A blank record that the offer text fills. The callee negotiates against it as the offerer.
  orvi_p2p_sdp_init(&from_caller, "", "", "", "", "", 0);
  ASSERT_EQ(orvi_p2p_sdp_parse(&from_caller, offer.c_str()), 0);
  EXPECT_STREQ(from_caller.aes_key, "00112233445566778899aabbccddeeff");
  ASSERT_EQ(orvi_p2p_sdp_negotiate(&callee, &from_caller, "offer"), 0);
  char buf[4096];
  ASSERT_GT(orvi_p2p_sdp_build(&callee, "answer", buf, sizeof(buf)), 0);
  std::string answer(buf);
  EXPECT_NE(answer.find("a=rtpmap:6001 AES/KCP 3\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=aes-key:00112233445566778899aabbccddeeff\r\n"), std::string::npos);
  // `back_len` goes in as the buffer size (32) and comes back as the key's length (16).
  uint8_t back[32];
  size_t back_len = sizeof(back);
  ASSERT_EQ(orvi_p2p_sdp_get_aes_key(&callee, back, &back_len), 0);
  EXPECT_EQ(back_len, 16u);
  EXPECT_EQ(memcmp(back, key, 16), 0);
  uint8_t long_key[24] = {0};
  // A 24-byte key is refused with -1, while the 16-byte key above was taken.
  EXPECT_EQ(orvi_p2p_sdp_set_aes_key(&local_, long_key, 24), -1);
}

// Our codecs use payload types 96/97 and SSRCs 2222/3333. The offer uses 98/99 and SSRCs 55/66,
// and also offers PCMA, which is dropped. The checks below show which side each value in the
// answer comes from.
TEST_F(P2pSdp, AnswerWithRetransmission) {
  orvi_p2p_sdp_add_audio_codec(&local_, "PCMU", 0, 1111, 8000, 1);
  orvi_p2p_sdp_add_video_codec(&local_, "H264", 96, 2222, 90000, "42001f");
  orvi_p2p_sdp_add_rtx_codec(&local_, 97, 96, 3333, 90000);
  const char* offer =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS st\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 8 0\r\na=mid:0\r\na=ice-ufrag:rmte\r\na=ice-pwd:remotepasswordremotepass\r\n"
      "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=msid:st audiotrack\r\na=ssrc:44 cname:peer\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 98 99\r\na=mid:1\r\na=rtpmap:98 H264/90000\r\na=rtpmap:99 rtx/90000\r\n"
      "a=fmtp:99 apt=98\r\na=ssrc-group:FID 55 66\r\na=ssrc:55 cname:peer\r\na=ssrc:66 cname:peer\r\n"
      "a=candidate:1 1 udp 2130706431 192.0.2.5 5000 typ host\r\n";
  ASSERT_EQ(orvi_p2p_sdp_parse(&remote_, offer), 0);
  ASSERT_EQ(remote_.audio.codec_count, 1u);  // PCMA is not spoken
  EXPECT_EQ(remote_.audio.codecs[0].pt, 0);
  EXPECT_STREQ(remote_.ice_ufrag, "rmte");
  EXPECT_STREQ(remote_.stream_id, "st");
  EXPECT_STREQ(remote_.audio.track_id, "audiotrack");
  EXPECT_EQ(remote_.candidate_count, 1u);
  ASSERT_EQ(orvi_p2p_sdp_negotiate(&local_, &remote_, "offer"), 0);
  // `negotiate` fills the remote record's video fields. The retransmission payload type comes from
  // the offer's `rtx` rtpmap (`apt=98`), and the two SSRCs come from the FID group in its order,
  // 55 then 66.
  EXPECT_EQ(remote_.video.rtx_mode, static_cast<uint32_t>(ORVI_P2P_SDP_RTX_ON));
  EXPECT_EQ(remote_.video.rtx_pt, 99);
  EXPECT_EQ(remote_.video.codec.ssrc, 55u);
  EXPECT_EQ(remote_.video.rtx_ssrc, 66u);
  std::string answer = Build("answer");
  std::string video = Section(answer, "video");
  // The answer keeps the offer's payload types 98 and 99, not our 96/97, but puts our own SSRCs in
  // the FID group.
  EXPECT_NE(video.find("m=video 9 UDP/TLS/RTP/SAVPF 98 99\r\n"), std::string::npos) << answer;
  EXPECT_NE(video.find("a=ssrc-group:FID 2222 3333\r\n"), std::string::npos) << answer;
  EXPECT_NE(video.find("a=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\n"), std::string::npos);
  EXPECT_NE(video.find("profile-level-id=42001f"), std::string::npos);
  EXPECT_NE(video.find("a=setup:active\r\n"), std::string::npos);
  EXPECT_NE(video.find("a=sendonly\r\n"), std::string::npos);
  std::string audio = Section(answer, "audio");
  // Only PCMU (pt 0) remains on the audio line, since PCMA was not kept at parse.
  EXPECT_NE(audio.find("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"), std::string::npos) << answer;
  EXPECT_NE(audio.find("a=ssrc:1111 cname:devid\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
  // The sections follow the offer's order, audio (mid 0) before video (mid 1).
  EXPECT_LT(answer.find("m=audio"), answer.find("m=video"));
}

// With no `rtx` in the offer, the answer lists only the offered 102. It has a single `a=ssrc`
// line, for the primary stream, even though we added an rtx codec.
TEST_F(P2pSdp, OfferWithoutRtxLeavesRetransmissionOff) {
  orvi_p2p_sdp_add_video_codec(&local_, "H264", 96, 2222, 90000, "42001f");
  orvi_p2p_sdp_add_rtx_codec(&local_, 97, 96, 3333, 90000);
  const char* offer =
      "v=0\r\na=group:BUNDLE v\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:v\r\na=rtpmap:102 H264/90000\r\n";
  ASSERT_EQ(orvi_p2p_sdp_parse(&remote_, offer), 0);
  ASSERT_EQ(orvi_p2p_sdp_negotiate(&local_, &remote_, "offer"), 0);
  std::string video = Section(Build("answer"), "video");
  EXPECT_NE(video.find("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), std::string::npos) << video;
  EXPECT_EQ(Count(video, "a=ssrc:"), 1u) << video;
  EXPECT_EQ(video.find("rtx"), std::string::npos);
}

TEST_F(P2pSdp, SetupRoles) {
  struct {
    uint32_t role;
    const char* text;
  } cases[] = {{1, "a=setup:active"}, {2, "a=setup:passive"}, {0, "a=setup:actpass"}};
  for (const auto& c : cases) {
    local_.setup = c.role;
    // Clearing `media_count` before each case keeps one audio section per build instead of piling
    // up sections from earlier cases.
    local_.media_count = 0;
    orvi_p2p_sdp_add_media(&local_, "audio0", "audio");
    orvi_p2p_sdp_add_audio_codec(&local_, nullptr, 0, 1, 0, 0);
    EXPECT_NE(Build("offer").find(c.text), std::string::npos) << c.text;
  }
}

// The build needs room for a terminator beyond its returned length. For example, if n is 300, a
// 300-byte buffer gives -1 and a 301-byte buffer gives 300.
TEST_F(P2pSdp, BuildFailsWhenTheBufferIsTooSmall) {
  orvi_p2p_sdp_add_media(&local_, "audio0", "audio");
  orvi_p2p_sdp_add_audio_codec(&local_, nullptr, 0, 1, 0, 0);
  char buf[4096];
  int n = orvi_p2p_sdp_build(&local_, "offer", buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(orvi_p2p_sdp_build(&local_, "offer", buf, static_cast<size_t>(n)), -1);
  EXPECT_EQ(orvi_p2p_sdp_build(&local_, "offer", buf, static_cast<size_t>(n) + 1), n);
}

// Each line is parsed alone after a video m-line and must be accepted or refused as listed. Read
// together, the cases show ufrag takes 127 characters but not 128, and cname takes 64 but not 65.
// The aes-key must be exactly 32 hex digits in either case. A BUNDLE group of nine ids is refused,
// an oversized candidate is skipped without failing the parse, and an SSRC too big for 32 bits is
// still accepted.
TEST_F(P2pSdp, ReceivedValuesStayWithinTheirFields) {
  std::string long_ufrag(128, 'u');
  std::string long_fp = "sha-256 " + std::string(250, 'A');
  struct Case {
    std::string line;
    bool accepted;
  } cases[] = {
      {"a=ice-ufrag:" + std::string(127, 'u'), true},
      {"a=ice-ufrag:" + long_ufrag, false},
      {"a=ice-pwd:" + std::string(128, 'p'), false},
      {"a=fingerprint:" + long_fp, false},
      {"a=aes-key:00112233445566778899aabbccddeeff", true},
      {"a=aes-key:00112233445566778899AABBCCDDEEFF", true},
      {"a=aes-key:00112233445566778899aabbccddee", false},
      {"a=aes-key:00112233445566778899aabbccddeeff00", false},
      {"a=aes-key:0011223344556677zz99aabbccddeeff", false},
      {"a=msid-semantic: WMS " + std::string(65, 's'), false},
      {"a=ssrc:5 cname:" + std::string(64, 'c'), true},
      {"a=ssrc:5 cname:" + std::string(65, 'c'), false},
      {"a=mid:" + std::string(65, 'm'), false},
      {"a=group:BUNDLE a b c d e f g h i", false},
      {"a=candidate:" + std::string(300, 'x'), true},  // dropped, not fatal
      {"a=ssrc:99999999999 cname:x", true},
  };
  for (const Case& c : cases) {
    orvi_p2p_sdp remote;
    // A fresh record for each line, so an earlier case's values cannot make a later one pass or
    // fail.
    orvi_p2p_sdp_init(&remote, "", "", "", "", "", 2);
    std::string text = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + c.line + "\r\n";
    EXPECT_EQ(orvi_p2p_sdp_parse(&remote, text.c_str()) == 0, c.accepted) << c.line.substr(0, 40);
    // No case leaves a candidate behind, including the accepted 300-character one.
    EXPECT_EQ(remote.candidate_count, 0u);
  }
  // At most 64 candidates are kept; duplicates once.
  std::string many = "v=0\r\n";
  // 70 distinct candidates plus a repeat of candidate 0. Only 64 are kept.
  for (int i = 0; i < 70; ++i) many += "a=candidate:" + std::to_string(i) + " 1 udp 1 192.0.2.1 5000 typ host\r\n";
  many += "a=candidate:0 1 udp 1 192.0.2.1 5000 typ host\r\n";
  ASSERT_EQ(orvi_p2p_sdp_parse(&remote_, many.c_str()), 0);
  EXPECT_EQ(remote_.candidate_count, 64u);
}

// Truncated or malformed lines must still parse with result 0. Negotiation then runs on whatever
// was kept, and its result is not checked, only that it returns.
TEST_F(P2pSdp, ShortAndOddLinesAreHarmless) {
  const char* texts[] = {
      "", "\r\n\r\n", "m=", "m=video", "m=audio 9", "a=rtpmap:", "a=rtpmap:96", "a=rtpmap:x H264/90000",
      "a=fmtp:", "a=fmtp:96 apt=", "a=ssrc-group:FID", "a=ssrc-group:FID 1", "a=ssrc:", "a=mid:", "a=msid:",
      "m=video 9 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 H264", "m=video 9 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 H264/",
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\na=rtpmap:0 PCMU/8000/", "a=rtpmap:0 PCMU/8000",
  };
  for (const char* text : texts) {
    orvi_p2p_sdp remote;
    orvi_p2p_sdp_init(&remote, "", "", "", "", "", 2);
    EXPECT_EQ(orvi_p2p_sdp_parse(&remote, text), 0) << text;
    // `local_` is reused across texts, so each negotiation also starts from whatever the previous
    // texts left in it.
    orvi_p2p_sdp_negotiate(&local_, &remote, "answer");
  }
}

// Peer scripts live in the source tree, not the build directory.
std::string Script(const char* name) { return std::string(P2P_TEST_SOURCE_DIR) + "/" + name; }

// The Python peer's command line: it starts our answerer with the words
// after its script name.
std::vector<std::string> AnswererUnder(const char* script) {
  // The interpreter and script come first, then the answerer's own command words, which the script
  // runs as its child.
  std::vector<std::string> argv = {P2P_TEST_PYTHON, Script(script)};
  std::vector<std::string> answerer = ProgramCommand(P2P_SDP_ANSWERER);
  argv.insert(argv.end(), answerer.begin(), answerer.end());
  return argv;
}

// Pass requires exit status 0, the peer's `ACCEPTED` mark, and our PCMU rtpmap in the printed
// output, within 90 seconds.
TEST(P2pSdpPeers, WebrtcbinAcceptsOurAnswer) {
  auto result = test_support::RunProgram(AnswererUnder("webrtcbin_offer.py"), std::chrono::seconds(90));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("ACCEPTED"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << result.output;
}

TEST(P2pSdpPeers, AiortcAcceptsOurAnswer) {
  auto result = test_support::RunProgram(AnswererUnder("aiortc_offer.py"), std::chrono::seconds(90));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("ACCEPTED"), std::string::npos) << result.output;
  // The answer picks aiortc's first H.264 entry and its rtx.
  size_t answer = result.output.find("ANSWER");
  // The FID search starts at the `ANSWER` mark so that a FID group printed earlier in the output,
  // before the answer, cannot satisfy it.
  ASSERT_NE(answer, std::string::npos);
  EXPECT_NE(result.output.find("a=ssrc-group:FID", answer), std::string::npos) << result.output;
}

}  // namespace
