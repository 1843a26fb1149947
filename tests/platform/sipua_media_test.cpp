// The pure parts of our SIP layer: G.711, the RFC 6184 and RFC 7798
// packetizers, the in-band DTMF detector, address-of-record parsing and the
// configuration file.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SipuaDepacketize.h"
#include "sipua/media.h"

namespace {
// ---- G.711 -------------------------------------------------------------------

TEST(SipuaG711, KnownCodesAndRoundTrips) {
  // The expected codes are the fixed G.711 codes for silence and for both ends of the 16-bit
  // range, checked for each law.
  EXPECT_EQ(g711_linear2ulaw(0), 0xFF);
  EXPECT_EQ(g711_linear2alaw(0), 0xD5);
  EXPECT_EQ(g711_linear2ulaw(32767), 0x80);
  EXPECT_EQ(g711_linear2ulaw(-32768), 0x00);
  EXPECT_EQ(g711_linear2alaw(32767), 0xAA);
  EXPECT_EQ(g711_linear2alaw(-32768), 0x2A);
  // Every code decodes to a value that encodes back to the same code
  // (A-law and mu-law each have one code pair for zero).
  for (int code = 0; code < 256; ++code) {
    uint8_t u = static_cast<uint8_t>(code);
    // Mu-law code 0x7F decodes to the same linear zero as 0xFF, and zero encodes to 0xFF (checked
    // above), so 0x7F alone cannot survive a round trip.
    if (u != 0x7F) {
      EXPECT_EQ(g711_linear2ulaw(g711_ulaw2linear(u)), u) << code;
    }
    EXPECT_EQ(g711_linear2alaw(g711_alaw2linear(u)), u) << code;
  }
  // The quantisation error stays within the segment's step (under 1/16 of the value + 16).
  for (int value = -32000; value <= 32000; value += 37) {
    int16_t sample = static_cast<int16_t>(value);
    // For example, at 16000 the allowed error is 16000 / 16 + 16 = 1016; the loop steps by 37, so
    // it samples both signs rather than every value.
    int limit = abs(value) / 16 + 16;
    EXPECT_LE(abs(g711_ulaw2linear(g711_linear2ulaw(sample)) - value), limit) << value;
    EXPECT_LE(abs(g711_alaw2linear(g711_linear2alaw(sample)) - value), limit) << value;
  }
}

// ---- packetizers --------------------------------------------------------------

int Collect(bool marker, uint64_t rtp_ts, const uint8_t* hdr, size_t hdr_len, const uint8_t* pld, size_t pld_len,
            void* arg) {
  // Rebuilds one RTP payload as the packetizer's header bytes followed by its payload bytes, which
  // is the layout the depacketizer checks; arg must point at the std::vector<Payload> given to the
  // packetizer, and returning 0 lets packetizing go on.
  Payload payload{marker, rtp_ts, std::vector<uint8_t>(hdr, hdr + hdr_len)};
  payload.bytes.insert(payload.bytes.end(), pld, pld + pld_len);
  static_cast<std::vector<Payload>*>(arg)->push_back(payload);
  return 0;
}

// Appends body bytes following seed + i*7 + 1 to the header bytes, so units with different seeds
// differ and a lost or reordered byte shows up in the comparison after reassembly.
std::vector<uint8_t> Nal(std::vector<uint8_t> header, size_t body, uint8_t seed) {
  for (size_t i = 0; i < body; ++i) header.push_back(static_cast<uint8_t>(seed + i * 7 + 1));
  return header;
}

// Joins units into one Annex B stream, each after a 3-byte start code or, with four_byte, a 4-byte
// one, so the packetizers are run on both start code forms.
std::vector<uint8_t> AnnexB(const std::vector<std::vector<uint8_t>>& nals, bool four_byte) {
  std::vector<uint8_t> out;
  for (const auto& nal : nals) {
    if (four_byte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

TEST(SipuaPacketize, H264UnitsFitOrFragmentAndComeBackWhole) {
  // Unit lengths are 13, 4 and 2501 bytes, so only the slice exceeds the 1000-byte packet size.
  // Its 2500 body bytes go into FU-A fragments of at most 998 bytes after the 2-byte fragment
  // header: 998, 998 and 504.
  const std::vector<std::vector<uint8_t>> nals = {Nal({0x67}, 12, 1), Nal({0x68}, 3, 2), Nal({0x65}, 2500, 3)};
  for (bool four_byte : {false, true}) {
    std::vector<uint8_t> buffer = AnnexB(nals, four_byte);
    std::vector<Payload> payloads;
    ASSERT_EQ(h264_packetize(90000, buffer.data(), buffer.size(), 1000, Collect, &payloads), 0);
    // SPS, PPS, then the 2501-byte slice in three FU-A fragments.
    ASSERT_EQ(payloads.size(), 5u);
    for (size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_LE(payloads[i].bytes.size(), 1000u);
      // Only the last payload of the access unit carries the marker bit.
      EXPECT_EQ(payloads[i].marker, i == payloads.size() - 1);
      EXPECT_EQ(payloads[i].ts, 90000u);
    }
    // The FU indicator keeps the NRI bits of 0x65 (0x60) with type 28. The FU header carries type
    // 5 from 0x65 & 0x1F, with the start bit on the first fragment, neither bit in the middle one
    // and the end bit on the last.
    EXPECT_EQ(payloads[2].bytes[0], 0x60 | 28);  // NRI kept
    EXPECT_EQ(payloads[2].bytes[1], 0x80 | 5);   // start, IDR
    EXPECT_EQ(payloads[3].bytes[1], 5);
    EXPECT_EQ(payloads[4].bytes[1], 0x40 | 5);  // end
    // Reassembly must give back every unit byte for byte, header included.
    EXPECT_EQ(DepacketizeH264(payloads), nals);
  }
}

TEST(SipuaPacketize, H265UnitsFitOrFragmentAndComeBackWhole) {
  // VPS, SPS, PPS and an IDR_W_RADL slice (type 19).
  const std::vector<std::vector<uint8_t>> nals = {Nal({0x40, 0x01}, 20, 1), Nal({0x42, 0x01}, 30, 2),
                                                  Nal({0x44, 0x01}, 5, 3), Nal({0x26, 0x01}, 3000, 4)};
  // The IDR unit is 3002 bytes. With 1200-byte packets and a 3-byte fragment header (2-byte
  // payload header plus FU header), its 3000 body bytes split into 1197, 1197 and 606, so three
  // whole units plus three fragments make six payloads.
  std::vector<uint8_t> buffer = AnnexB(nals, true);
  std::vector<Payload> payloads;
  ASSERT_EQ(h265_packetize(1234, buffer.data(), buffer.size(), 1200, Collect, &payloads), 0);
  ASSERT_EQ(payloads.size(), 6u);
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_LE(payloads[i].bytes.size(), 1200u);
    EXPECT_EQ(payloads[i].marker, i == payloads.size() - 1);
  }
  // The payload header holds type 49 in bits 1 to 6 of its first byte. The FU header's low bits
  // hold the unit's own type 19 (0x26 >> 1), with the start bit on the first fragment and the end
  // bit on the last.
  EXPECT_EQ(payloads[3].bytes[0], 49 << 1);
  EXPECT_EQ(payloads[3].bytes[2], 0x80 | 19);
  EXPECT_EQ(payloads[5].bytes[2], 0x40 | 19);
  EXPECT_EQ(DepacketizeH265(payloads), nals);
}

TEST(SipuaPacketize, EdgeCases) {
  std::vector<Payload> payloads;
  // A unit exactly as long as the packet size is sent whole.
  std::vector<uint8_t> exact = AnnexB({Nal({0x41}, 99, 5)}, false);
  // The unit is 0x41 plus 99 body bytes, 100 bytes in all. That equals the packet size, so it
  // needs no fragmenting.
  ASSERT_EQ(h264_packetize(0, exact.data(), exact.size(), 100, Collect, &payloads), 0);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_TRUE(payloads[0].marker);
  // Without a start code the buffer is one unit.
  payloads.clear();
  const uint8_t raw[] = {0x41, 1, 2, 3};
  ASSERT_EQ(h264_packetize(0, raw, sizeof(raw), 100, Collect, &payloads), 0);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].bytes, std::vector<uint8_t>(raw, raw + 4));
  // Trailing start codes and zeros add nothing.
  payloads.clear();
  // After the unit 0x41 9 the stream ends in a start code with no unit behind it. Nothing is sent
  // for that, so the only payload is the two unit bytes.
  const uint8_t tail[] = {0, 0, 1, 0x41, 9, 0, 0, 0, 1};
  ASSERT_EQ(h264_packetize(0, tail, sizeof(tail), 100, Collect, &payloads), 0);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].bytes, (std::vector<uint8_t>{0x41, 9}));
  EXPECT_TRUE(payloads[0].marker);
  // Packet sizes too small for a fragment header are refused.
  EXPECT_EQ(h264_packetize(0, raw, sizeof(raw), 2, Collect, &payloads), EINVAL);
  EXPECT_EQ(h265_packetize(0, raw, sizeof(raw), 3, Collect, &payloads), EINVAL);
  // The RTP video clock runs at 90 kHz: 1000000 microseconds give 90000 ticks, and 40000
  // microseconds (one frame at 25 fps) give 3600.
  EXPECT_EQ(video_calc_rtp_timestamp(1000000), 90000u);
  EXPECT_EQ(video_calc_rtp_timestamp(40000), 3600u);
}

// ---- in-band DTMF ------------------------------------------------------------

std::vector<int16_t> Tones(const std::string& keys, int tone_ms, int gap_ms, double amplitude) {
  // Keys must be characters of kLayout. The key at index i mixes row tone kRows[i / 4] with column
  // tone kCols[i % 4], so '5' at index 5 gives 770 and 1336 Hz.
  static const char kLayout[] = "123A456B789C*0#D";
  static const double kRows[] = {697, 770, 852, 941};
  static const double kCols[] = {1209, 1336, 1477, 1633};
  // Samples are at 8 kHz, 8 per millisecond. The signal starts with one gap of silence, so the
  // first tone does not begin at sample zero.
  std::vector<int16_t> samples(8000 * gap_ms / 1000, 0);
  for (char key : keys) {
    int index = static_cast<int>(strchr(kLayout, key) - kLayout);
    double row = kRows[index / 4], col = kCols[index % 4];
    for (int n = 0; n < 8 * tone_ms; ++n) {
      double t = n / 8000.0;
      // The two sines together peak near twice the amplitude, so amplitudes up to about 16000 stay
      // within int16_t.
      samples.push_back(static_cast<int16_t>(amplitude * (sin(2 * M_PI * row * t) + sin(2 * M_PI * col * t))));
    }
    samples.insert(samples.end(), 8 * gap_ms, 0);
  }
  return samples;
}

// Appends the key on a press and '-' on its release, so each detected press reads as the key
// followed by a dash.
void Key(char key, bool end, void* arg) { static_cast<std::string*>(arg)->append(end ? "-" : std::string(1, key)); }

// Feeds the samples to an 8000 Hz detector in pieces of chunk samples, with a shorter last piece,
// and returns everything the detector reported. The detector is freed before returning.
std::string Detect(const std::vector<int16_t>& samples, size_t chunk) {
  std::string keys;
  struct dtmf_detector* det = nullptr;
  EXPECT_EQ(dtmf_detector_alloc(&det, 8000, Key, &keys), 0);
  for (size_t at = 0; at < samples.size(); at += chunk) {
    dtmf_detector_feed(det, samples.data() + at, std::min(chunk, samples.size() - at));
  }
  mem_deref(det);
  return keys;
}

TEST(SipuaDtmf, EveryKeyIsReportedOnceWithItsRelease) {
  std::vector<int16_t> all = Tones("0123456789*#ABCD", 100, 80, 6000);
  // Pieces of 160 samples are 20 ms each. Every 100 ms tone followed by an 80 ms gap must give
  // exactly one press and one release.
  EXPECT_EQ(Detect(all, 160), "0-1-2-3-4-5-6-7-8-9-*-#-A-B-C-D-");
  // The same in odd-sized pieces, and a repeated key.
  EXPECT_EQ(Detect(Tones("11#", 80, 80, 3000), 37), "1-1-#-");
}

TEST(SipuaDtmf, SpeechLikeAndQuietSignalsGiveNoKey) {
  // One second of a single 440 Hz tone lacks the row and column pair a key needs, so it must not
  // be taken as a key.
  std::vector<int16_t> hum(8000);
  for (size_t n = 0; n < hum.size(); ++n) hum[n] = static_cast<int16_t>(8000 * sin(2 * M_PI * 440 * n / 8000.0));
  EXPECT_EQ(Detect(hum, 160), "");
  EXPECT_EQ(Detect(Tones("5", 200, 50, 20), 160), "");   // below the level floor
  EXPECT_EQ(Detect(Tones("5", 20, 50, 6000), 160), "");  // too short
  struct dtmf_detector* det = nullptr;
  EXPECT_EQ(dtmf_detector_alloc(&det, 8000, nullptr, nullptr), EINVAL);
}

// ---- accounts ------------------------------------------------------------------

TEST(SipuaAccount, AddressesOfRecordAndTheirParameters) {
  // Each case pairs an address of record with what the account must parse from it. A null string
  // means the value is absent, port 0 means the URI names no port, and 3600 is the interval used
  // when regint is not given.
  struct Case {
    const char* aor;
    const char* uri;
    const char* user;
    const char* host;
    uint16_t port;
    const char* dispname;
    uint32_t regint;
    const char* type;
  } cases[] = {
      {"<sip:100@sip.example.com:5080>;auth_pass=p4ss", "sip:100@sip.example.com:5080", "100", "sip.example.com", 5080,
       nullptr, 3600, nullptr},
      {"\"Front Door\" <sip:door@10.0.0.9>;regint=0;type=directip", "sip:door@10.0.0.9", "door", "10.0.0.9", 0,
       "Front Door", 0, "directip"},
      {"sip:10.0.0.9@10.0.0.9:5060", "sip:10.0.0.9@10.0.0.9:5060", "10.0.0.9", "10.0.0.9", 5060, nullptr, 3600,
       nullptr},
  };
  // The agent calls run between libre_init and libre_close, which bracket each account test.
  libre_init();
  for (const Case& c : cases) {
    struct ua* ua = nullptr;
    ASSERT_EQ(ua_alloc(&ua, c.aor), 0) << c.aor;
    const struct account* acc = ua_account(ua);
    EXPECT_STREQ(ua_aor(ua), c.uri);
    EXPECT_STREQ(account_user(acc), c.user);
    EXPECT_STREQ(account_host(acc), c.host);
    EXPECT_EQ(account_port(acc), c.port);
    EXPECT_STREQ(account_display_name(acc), c.dispname);
    EXPECT_EQ(account_regint(acc), c.regint);
    EXPECT_STREQ(account_param(acc, "type"), c.type);
    EXPECT_EQ(account_answer_delay(acc), 0u);
    ua_destroy(ua);
  }
  // An empty string, a non-SIP URI and free text are each refused with EINVAL.
  for (const char* bad : {"", "<tel:100>", "not an address"}) {
    struct ua* ua = nullptr;
    EXPECT_EQ(ua_alloc(&ua, bad), EINVAL) << bad;
  }
  // No agent is left in the global list: destroyed agents and refused ones alike are absent from
  // it.
  EXPECT_TRUE(list_isempty(uag_list()));
  libre_close();
}

TEST(SipuaAccount, SettersChangeWhatTheAgentUses) {
  libre_init();
  struct ua* ua = nullptr;
  ASSERT_EQ(ua_alloc(&ua, "<sip:100@pbx.example.com>;auth_pass=x;outbound=\"sip:proxy.example.com:5070\""), 0);
  struct account* acc = ua_account(ua);
  EXPECT_STREQ(account_outbound(acc), "sip:proxy.example.com:5070");
  // Setting a null outbound proxy, or an empty display name, clears the value, so the getter
  // returns null rather than an empty string.
  EXPECT_EQ(account_set_outbound(acc, nullptr), 0);
  EXPECT_EQ(account_outbound(acc), nullptr);
  EXPECT_EQ(account_set_display_name(acc, "Gate"), 0);
  EXPECT_STREQ(account_display_name(acc), "Gate");
  EXPECT_EQ(account_set_display_name(acc, ""), 0);
  EXPECT_EQ(account_display_name(acc), nullptr);
  EXPECT_EQ(account_set_auth_user(acc, "auth100"), 0);
  EXPECT_STREQ(account_auth_user(acc), "auth100");
  account_set_answer_delay(acc, 1500);
  EXPECT_EQ(account_answer_delay(acc), 1500u);
  // Setting the same parameter twice replaces the first value instead of adding a second one.
  EXPECT_EQ(account_set_param(acc, "type", "directip"), 0);
  EXPECT_EQ(account_set_param(acc, "type", "other"), 0);
  EXPECT_STREQ(account_param(acc, "type"), "other");
  // Transport is UDP until it is set otherwise.
  EXPECT_EQ(account_transport(acc), SIP_TRANSP_UDP);
  account_set_transport(acc, SIP_TRANSP_TCP);
  EXPECT_EQ(account_transport(acc), SIP_TRANSP_TCP);
  ua_destroy(ua);
  libre_close();
}

// ---- configuration ---------------------------------------------------------------

class SipuaConfig : public testing::Test {
 protected:
  // mkdtemp fills in the Xs of the local template in place. Its result is copied into folder_
  // before the array goes out of scope, and each test gets its own directory.
  void SetUp() override {
    char folder[] = "/tmp/sipuaconf.XXXXXX";
    folder_ = mkdtemp(folder);
    path_ = folder_ + "/config";
  }
  // The file is removed before the directory, because rmdir only removes an empty directory.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  std::string folder_, path_;
};

TEST_F(SipuaConfig, AMissingFileIsWrittenWithTheDefaults) {
  // The path is set to the directory. The getter returns it with a trailing slash, and the file
  // used is folder_/config.
  sipua_conf_path_set(folder_.c_str());
  EXPECT_EQ(std::string(sipua_conf_path()), folder_ + "/");
  // With no file present, sipua_configure writes one holding the defaults, and the loaded values
  // equal those defaults.
  ASSERT_EQ(sipua_configure(), 0);
  std::ifstream written(path_);
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_NE(text.str().find("video_source\t\tMimedia,Mimedia\n"), std::string::npos);
  const struct sipua_config* config = sipua_config();
  EXPECT_STREQ(config->video_source[0], "Mimedia");
  EXPECT_STREQ(config->video_source[1], "Mimedia");
  EXPECT_STREQ(config->audio_player[0], "Mimedia");
  EXPECT_STREQ(config->net_ifname, "eth0");
  EXPECT_EQ(config->sip_port, 5060);
  EXPECT_EQ(config->video_width, 1920u);
  EXPECT_EQ(config->video_height, 1080u);
  char value[32];
  // A key that the written defaults lack gives ENOENT.
  EXPECT_EQ(sipua_conf_get_str("avcodec_profile_level_id", value, sizeof(value)), ENOENT);
}

TEST_F(SipuaConfig, TheFileOverridesTheDefaultsAndBadValuesAreIgnored) {
  // Keys are separated from values by a space here, and the file has a comment line. The value 0
  // for video_fps is one the parser must reject.
  std::ofstream(path_) << "# test\n"
                          "net_interface wlan0\n"
                          "video_size 640x360\n"
                          "rtp_ports 20000-20100\n"
                          "video_fps 0\n"
                          "audio_source ausrc,dev1\n"
                          "avcodec_profile_level_id 640c1f\n";
  sipua_conf_path_set(folder_.c_str());
  ASSERT_EQ(sipua_configure(), 0);
  const struct sipua_config* config = sipua_config();
  EXPECT_STREQ(config->net_ifname, "wlan0");
  EXPECT_EQ(config->video_width, 640u);
  EXPECT_EQ(config->video_height, 360u);
  EXPECT_EQ(config->rtp_port_min, 20000);
  EXPECT_EQ(config->rtp_port_max, 20100);
  // The rejected fps of 0 leaves the default of 25 in place.
  EXPECT_EQ(config->video_fps, 25u);
  // A comma splits the value into its two entries, module and device.
  EXPECT_STREQ(config->audio_source[0], "ausrc");
  EXPECT_STREQ(config->audio_source[1], "dev1");
  // Keys absent from the file keep their defaults.
  EXPECT_STREQ(config->video_source[0], "Mimedia");
  char value[32];
  // A key outside the config struct is still readable as a string.
  ASSERT_EQ(sipua_conf_get_str("avcodec_profile_level_id", value, sizeof(value)), 0);
  EXPECT_STREQ(value, "640c1f");
}
}  // namespace
