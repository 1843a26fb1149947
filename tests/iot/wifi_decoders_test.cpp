// The provisioning decoders fed by encoders written here from the phone's
// side of each scheme: EZ multicast (group addresses), AirKiss and token
// broadcast (frame lengths), the latter two also through the radio's MIMO
// reports (synthetic reports: frame type, signal, length). Edge cases and
// the indices and lengths that do not fit their fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_iot_sdk/wifi/airkiss_bc.h"
#include "orvi_iot_sdk/wifi/ez_mc.h"
#include "orvi_iot_sdk/wifi/token_bc.h"
#include "sdk_test_env.h"
#include "sdk_test_phone.h"

namespace {

// Records one call of OnLock: the scheme mode, the locked channel and only whether a source
// address pointer was passed, not the bytes it points to.
struct Lock {
  uint8_t mode;
  uint8_t channel;
  bool has_src;
};
// Holds owned copies of the strings passed to OnResult, so the test can check them after the
// decoder call has returned.
struct Result {
  int type;
  std::string ssid, passwd, token;
};
// File-wide so the plain function callbacks can append to them; SetUp clears both, and tests with
// several cases clear them again before each case.
std::vector<Lock> g_locks;
std::vector<Result> g_results;

// The third pointer argument is ignored; has_src lets the MIMO test expect false, because a radio
// report carries no addresses.
void OnLock(uint8_t mode, const uint8_t* src, const uint8_t*, uint8_t channel) {
  g_locks.push_back({mode, channel, src != nullptr});
}
// Copies each C string into the recorded Result and always returns 0.
int OnResult(int type, const char* ssid, const char* passwd, const char* token) {
  g_results.push_back({type, ssid, passwd, token});
  return 0;
}

// Fixed phone and access-point addresses passed on every address-carrying feed, so all frames in a
// test appear to come from one sender to one AP.
const uint8_t kPhone[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kAp[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
// A 16-byte AES-128 key given both to ez_dec_init and to EzEncrypt, so the decoder can decrypt the
// password field that EzEncrypt produced.
const uint8_t kEzKey[16] = {'k', '8', 'd', '2', 'm', '5', 'q', '7', 'w', '1', 'e', '4', 'r', '9', 'z', '3'};

class WifiDecoders : public ::testing::Test {
 protected:
  // ClearLog runs first so the LogHas checks at the end of each test see only that test's log
  // output.
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    g_locks.clear();
    g_results.clear();
  }
};

// --- EZ multicast: each frame is a multicast MAC 01:00:5E:c:y:z ----------

using Mac = std::vector<uint8_t>;
// Builds a 6-byte multicast destination: the fixed 01:00:5E prefix, then c (group bits and index),
// then the data bytes y and z.
Mac EzMac(uint8_t c, uint8_t y, uint8_t z) { return {0x01, 0x00, 0x5e, c, y, z}; }

// Three header frames with c = 0x78, 0x79 and 0x7A; each carries two characters of the magic
// string, the odd-position character in y and the even one in z. For s = 1, y is magic[3] and z is
// magic[2].
std::vector<Mac> EzHeader() {
  const char* magic = "OVST01";
  std::vector<Mac> out;
  for (uint8_t s = 0; s < 3; ++s) out.push_back(EzMac(0x78 + s, magic[2 * s + 1], magic[2 * s]));
  return out;
}

// Group g (0x40 SSID, 0x00 password, 0x20 token): length, CRC low, CRC high, data.
std::vector<Mac> EzField(uint8_t g, const std::string& data, uint32_t crc) {
  std::vector<Mac> out;
  // The length fits in one byte and is sent twice, in both y and z of index 0; data longer than
  // 255 bytes would wrap.
  uint8_t n = static_cast<uint8_t>(data.size());
  out.push_back(EzMac(g | 0, n, n));
  // The 32-bit CRC is split across indices 1 and 2, high byte first within each frame. For crc
  // 0x11223344, index 1 carries y=0x33, z=0x44 and index 2 carries y=0x11, z=0x22.
  out.push_back(EzMac(g | 1, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)));
  out.push_back(EzMac(g | 2, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16)));
  // Data goes two bytes per frame at index 3+j, the later byte in y and the earlier in z, with y
  // padded to 0 on odd lengths. For 9 bytes, j=4 carries y=0, z=data[8]. The index stays inside
  // the low five bits only while 3+j is at most 31, that is, for at most 58 data bytes; the tests
  // send no more than 48.
  for (size_t j = 0; 2 * j < data.size(); ++j) {
    uint8_t lo = static_cast<uint8_t>(data[2 * j]);
    uint8_t hi = 2 * j + 1 < data.size() ? static_cast<uint8_t>(data[2 * j + 1]) : 0;
    out.push_back(EzMac(static_cast<uint8_t>(g | (3 + j)), hi, lo));
  }
  return out;
}

// CRC-32 from the base library over the raw bytes of s.
uint32_t Crc(const std::string& s) { return uni_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Zero-pads the password to the next multiple of 16 that is strictly larger than its length and
// encrypts it with AES-128-CBC under kEzKey and a zero IV. An empty password yields an empty
// field, so only the three header frames of that group are sent.
std::string EzEncrypt(const std::string& passwd) {
  if (passwd.empty()) return "";
  // Worked sizes: 11 bytes give 16, 16 bytes give 32 (a whole extra block), and 47 bytes give 48.
  size_t n = (passwd.size() & ~size_t{15}) + 16;
  std::vector<uint8_t> plain(n, 0), out(n);
  memcpy(plain.data(), passwd.data(), passwd.size());
  uint8_t iv[16] = {0};
  aes128_cbc_encode_raw(plain.data(), static_cast<uint32_t>(n), kEzKey, iv, out.data());
  return std::string(out.begin(), out.end());
}

// Concatenates the three fields in the order SSID (0x40), password (0x00), token (0x20); the tests
// feed them in this order.
std::vector<Mac> EzFrames(const std::string& ssid, const std::string& passwd, const std::string& token) {
  std::vector<Mac> all;
  for (auto& f : EzField(0x40, ssid, Crc(ssid))) all.push_back(f);
  // The CRC is computed over the plaintext, while the frames carry the ciphertext. A case can pass
  // only if the decoder checks the CRC against the decrypted bytes.
  for (auto& f : EzField(0x00, EzEncrypt(passwd), Crc(passwd))) all.push_back(f);
  for (auto& f : EzField(0x20, token, Crc(token))) all.push_back(f);
  return all;
}

// Every EZ frame claims kPhone as source and kAp as AP, and uses channel 6 unless one is given.
int EzFeed(EzDecoder* dec, const Mac& d, uint8_t channel = 6) {
  return ez_dec_feed(dec, d.data(), kPhone, kAp, 100, channel);
}

// For each case: a fresh decoder reaches state 1 on the header; every data frame but the last
// returns -1; the last returns 0 without a callback. Delivery happens on the next feed, and only
// once.
TEST_F(WifiDecoders, EzDeliversTheCredentialsOnceAfterCompletion) {
  struct Case {
    std::string ssid, passwd, token;
  } cases[] = {
      {"home", "s3cret-pass", "AZ12345678abcd"},
      {"odd-ssid9", "", "EU1234"},                     // 9 characters: last frame with first byte 0
      {std::string(32, 'S'), std::string(47, 'p'), std::string(16, 't')},
      {"my home net", "sixteen-chars-xx", ""},
  };
  for (const Case& c : cases) {
    g_results.clear();
    EzDecoder dec;
    ASSERT_EQ(0, ez_dec_init(&dec, OnLock, OnResult, kEzKey));
    // The return values of the header feeds are ignored; only the resulting state is checked.
    for (const Mac& h : EzHeader()) EzFeed(&dec, h);
    EXPECT_EQ(1, dec.state) << c.ssid;
    auto frames = EzFrames(c.ssid, c.passwd, c.token);
    int last = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
      last = EzFeed(&dec, frames[i]);
      if (i + 1 < frames.size()) {
        EXPECT_EQ(-1, last) << c.ssid << " frame " << i;
      }
    }
    // A return of 0 on the last frame marks completion, yet g_results must still be empty: the
    // callback is deferred to a later feed.
    EXPECT_EQ(0, last) << c.ssid;
    EXPECT_TRUE(g_results.empty());
    // The first frame after completion delivers, later ones do not.
    EXPECT_EQ(0, EzFeed(&dec, frames[0]));
    // The second feed after completion also returns 0, but the size check below shows it must not
    // deliver a second time.
    EXPECT_EQ(0, EzFeed(&dec, frames[1]));
    ASSERT_EQ(1u, g_results.size()) << c.ssid;
    EXPECT_EQ(WF_CFG_EZ, g_results[0].type);
    EXPECT_EQ(c.ssid, g_results[0].ssid);
    EXPECT_EQ(c.passwd, g_results[0].passwd);
    EXPECT_EQ(c.token, g_results[0].token);
  }
  // Checked after all cases, so no case may log the password or token in plain text.
  EXPECT_FALSE(sdktest::LogHas("s3cret-pass"));
  EXPECT_FALSE(sdktest::LogHas("AZ12345678abcd"));
}

// Channel 6 receives three header frames (header[0] twice and header[1]); channel 1 receives only
// header[2], which completes the header. The single lock must still name channel 6, the one with
// the most header frames.
TEST_F(WifiDecoders, EzLocksTheChannelWithMostHeaderFrames) {
  EzDecoder dec;
  ASSERT_EQ(0, ez_dec_init(&dec, OnLock, OnResult, kEzKey));
  auto header = EzHeader();
  // Channel 6 hears more of the phone than channel 1; the last header frame arrives on 1.
  EXPECT_EQ(WF_CFG_PENDING, EzFeed(&dec, header[0], 6));
  EXPECT_EQ(WF_CFG_PENDING, EzFeed(&dec, header[0], 6));
  EXPECT_EQ(WF_CFG_PENDING, EzFeed(&dec, header[1], 6));
  EXPECT_EQ(0, EzFeed(&dec, header[2], 1));
  ASSERT_EQ(1u, g_locks.size());
  EXPECT_EQ(WF_CFG_EZ, g_locks[0].mode);
  EXPECT_EQ(6, g_locks[0].channel);
  // The EZ lock passes a source address, unlike the MIMO locks.
  EXPECT_TRUE(g_locks[0].has_src);
}

// Snapshots the decoder after the header, so the test can show that each refused frame leaves the
// field data unchanged.
TEST_F(WifiDecoders, EzRefusesWhatDoesNotFitAndWaitsForMissingFrames) {
  EzDecoder dec;
  ASSERT_EQ(0, ez_dec_init(&dec, OnLock, OnResult, kEzKey));
  for (const Mac& h : EzHeader()) EzFeed(&dec, h);
  EzDecoder before = dec;
  struct Case {
    Mac frame;
    const char* why;
  } refused[] = {
      {EzMac(0x20 | 31, 'x', 'y'), "index 31 past a 16-byte token"},
      {EzMac(0x20 | 11, 'x', 'y'), "index 11 writes bytes 16 and 17 of the token"},
      {EzMac(0x40 | 0, 255, 255), "length 255"},
      {EzMac(0x00 | 0, 17, 17), "password length not a multiple of 16"},
      {EzMac(0x60 | 3, 1, 2), "group 0x60"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(-1, EzFeed(&dec, c.frame)) << c.why;
    // Compares only the field member, so a refused frame may still change other decoder members
    // without failing this check.
    EXPECT_EQ(0, memcmp(&before.field, &dec.field, sizeof(dec.field))) << c.why;
  }
  // A field whose data frame 3 never arrives keeps the decoder collecting.
  auto frames = EzFrames("home", "pw", "tok");
  for (const Mac& f : frames) {
    // Drops the SSID frame at index 3, which carries its first two characters, so the SSID field
    // can never complete and every other frame returns -1.
    if (f[3] == (0x40 | 3)) continue;
    EXPECT_EQ(-1, EzFeed(&dec, f));
  }
  EXPECT_EQ(1, dec.state);
  // The same frame on channel 15, rather than the locked channel 6, is expected to return -2
  // instead of -1.
  EXPECT_EQ(-2, ez_dec_feed(&dec, frames[0].data(), kPhone, kAp, 100, 15));
}

TEST_F(WifiDecoders, EzWrongCrcKeepsCollecting) {
  EzDecoder dec;
  ASSERT_EQ(0, ez_dec_init(&dec, OnLock, OnResult, kEzKey));
  for (const Mac& h : EzHeader()) EzFeed(&dec, h);
  // XOR with 1 flips the lowest bit of the SSID CRC, so that field never verifies, even though the
  // password (empty) and token fields arrive whole.
  std::vector<Mac> frames = EzField(0x40, "home", Crc("home") ^ 1);
  for (auto& f : EzField(0x00, "", Crc(""))) frames.push_back(f);
  for (auto& f : EzField(0x20, "t", Crc("t"))) frames.push_back(f);
  for (const Mac& f : frames) EXPECT_EQ(-1, EzFeed(&dec, f));
  // The right CRC later completes it.
  for (const Mac& f : EzField(0x40, "home", Crc("home"))) EzFeed(&dec, f);
  EXPECT_EQ(2, dec.state);
}

// --- broadcast lengths: base capture, then values above the base ---------

const uint16_t kBase = 60;

// Two runs of base+1 through base+4, that is 61, 62, 63, 64, 61, 62, 63, 64; the capture tests
// expect two such runs to set the base.
std::vector<uint16_t> Leading() {
  std::vector<uint16_t> v;
  for (int r = 0; r < 2; ++r) {
    for (uint16_t k = 1; k <= 4; ++k) v.push_back(kBase + k);
  }
  return v;
}

using sdktest::AirkissValues;
using sdktest::Crc8;

// Callers pass values relative to the base, and this adds kBase. Direction defaults to 1 and the
// channel is always 11, the same as the Leading feeds.
int AkFeed(AirkissDecoder* dec, uint16_t value, uint8_t dir = 1) {
  return airkiss_dec_feed(dec, kPhone, kAp, static_cast<uint16_t>(kBase + value), dir, 11);
}

TEST_F(WifiDecoders, AirkissCapturesTheBaseAndDeliversSsidAndPassword) {
  struct Case {
    std::string ssid, passwd;
    uint8_t random;
  } cases[] = {
      {"home", "s3cret-pass", 0x5a},
      {"my home net", "", 0x01},  // blanks stay in the SSID
      {std::string(32, 'S'), std::string(64, 'p'), 0xff},
      {"abc", "abcd", 0x00},  // total 8: the last sequence has four bytes
  };
  for (const Case& c : cases) {
    g_results.clear();
    g_locks.clear();
    AirkissDecoder dec;
    ASSERT_EQ(0, airkiss_dec_init(&dec, OnLock, OnResult));
    // The leading lengths are already absolute, so they are fed directly rather than through
    // AkFeed.
    for (uint16_t len : Leading()) airkiss_dec_feed(&dec, kPhone, kAp, len, 1, 11);
    ASSERT_EQ(1, dec.state) << c.ssid;
    // The captured base is the first run value minus one: 61 − 1 = 60.
    EXPECT_EQ(kBase, dec.base);
    ASSERT_EQ(1u, g_locks.size());
    EXPECT_EQ(WF_CFG_AIRKISS, g_locks[0].mode);
    EXPECT_EQ(11, g_locks[0].channel);
    auto values = AirkissValues(c.ssid, c.passwd, c.random);
    int last = 0;
    // The values come from sdktest::AirkissValues for this SSID, password and random byte; only
    // the return of the final value is checked.
    for (uint16_t v : values) last = AkFeed(&dec, v);
    EXPECT_EQ(0, last) << c.ssid;
    EXPECT_EQ(c.random, airkiss_dec_random(&dec));
    // Any later feed triggers delivery; the test uses 0x200. The repeat must return 0 without
    // delivering again.
    EXPECT_EQ(0, AkFeed(&dec, 0x200));
    EXPECT_EQ(0, AkFeed(&dec, 0x200));
    ASSERT_EQ(1u, g_results.size()) << c.ssid;
    EXPECT_EQ(WF_CFG_AIRKISS, g_results[0].type);
    EXPECT_EQ(c.ssid, g_results[0].ssid);
    EXPECT_EQ(c.passwd, g_results[0].passwd);
  }
  EXPECT_FALSE(sdktest::LogHas("s3cret-pass"));
}

// Raw lengths on channel 3 with direction 0. The base is checked only when capture is expected.
TEST_F(WifiDecoders, AirkissCaptureCases) {
  struct Case {
    std::vector<uint16_t> lengths;
    uint8_t state;
    uint16_t base;
  } cases[] = {
      {{101, 102, 103, 104, 101, 102, 103, 104}, 1, 100},
      {{103, 104, 101, 102, 104, 101, 102, 103}, 1, 100},  // any rotation of the ring
      {{101, 102, 103, 104, 51, 52, 53, 54}, 0, 0},       // different bases
      {{201, 202, 203, 204, 201, 202, 203, 204}, 0, 0},   // base 200 is not counted
      {{101, 102, 104, 105, 101, 102, 104, 105}, 0, 0},   // no run
  };
  for (const Case& c : cases) {
    AirkissDecoder dec;
    ASSERT_EQ(0, airkiss_dec_init(&dec, OnLock, OnResult));
    for (uint16_t len : c.lengths) airkiss_dec_feed(&dec, kPhone, kAp, len, 0, 3);
    // The first length identifies the failing case in the message.
    EXPECT_EQ(c.state, dec.state) << c.lengths[0];
    if (c.state == 1) {
      EXPECT_EQ(c.base, dec.base);
    }
  }
}

TEST_F(WifiDecoders, AirkissDropsWhatDoesNotFit) {
  struct Case {
    std::vector<uint16_t> values;
    const char* why;
  } cases[] = {
      // A password length of 65 is refused by the prefix parser.
      {AirkissValues("s", std::string(65, 'p'), 1), "password 65"},
      // Password longer than the total: the SSID length would be negative.
      {AirkissValues("", "abcd", 1, 3), "total shorter than password and random"},
  };
  for (const Case& c : cases) {
    g_results.clear();
    AirkissDecoder dec;
    airkiss_dec_init(&dec, OnLock, OnResult);
    for (uint16_t len : Leading()) airkiss_dec_feed(&dec, kPhone, kAp, len, 1, 11);
    for (uint16_t v : c.values) AkFeed(&dec, v);
    AkFeed(&dec, 0x200);
    // State 4 is the completed AirKiss state (see the bad-CRC test), so a refused message must
    // never reach it.
    EXPECT_NE(4, dec.state) << c.why;
    EXPECT_TRUE(g_results.empty()) << c.why;
  }
  // An index at or past the needed count stores nothing (it would run to 127).
  AirkissDecoder dec;
  airkiss_dec_init(&dec, OnLock, OnResult);
  for (uint16_t len : Leading()) airkiss_dec_feed(&dec, kPhone, kAp, len, 1, 11);
  // SSID 2 + password 1 + random 1 gives a total of 4, so only sequence 0 is needed.
  auto values = AirkissValues("ab", "c", 1);  // total 4: one sequence
  // Feeds the first twelve generated values, then a hand-built sequence in the layout of
  // TokenSequence: 0x80|7-bit CRC, 0x80|index, then 0x100|byte for 'x', 'y', 'z', 'w'.
  for (size_t i = 0; i < 12; ++i) AkFeed(&dec, values[i]);
  std::vector<uint8_t> seq = {127, 'x', 'y', 'z', 'w'};
  for (uint16_t v : {static_cast<uint16_t>(0x80 | (Crc8(seq) & 0x7F)), uint16_t{0x80 | 127}, uint16_t{0x178},
                     uint16_t{0x179}, uint16_t{0x17a}, uint16_t{0x177}}) {
    AkFeed(&dec, v);
  }
  // Index 127 is at or past the single needed sequence, so no bit may be set.
  EXPECT_EQ(0u, dec.recv_mask);
}

// The magic code's total length is taken up to 98; a larger one is ignored,
// so the phone's next magic code with the true total still counts. Each case
// sends two magic codes of the given total, then a whole message (whose own
// magic code has the true total 7): only a dropped total lets it complete.
TEST_F(WifiDecoders, AirkissMagicTotalsAbove98AreIgnored) {
  // taken marks totals up to 98: the magic code keeps them, and the true message, whose total is
  // 7, then cannot complete.
  struct Case {
    uint8_t total;
    bool taken;  // the magic code locks on this total (and the message cannot complete)
  } cases[] = {{99, false}, {0x7F, false}, {0xFF, false}, {98, true}, {97, true}, {12, true}};
  const std::string ssid = "home", passwd = "pw";
  const uint8_t ssid_crc = Crc8(std::vector<uint8_t>(ssid.begin(), ssid.end()));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.total));
    g_results.clear();
    AirkissDecoder dec;
    ASSERT_EQ(0, airkiss_dec_init(&dec, OnLock, OnResult));
    for (uint16_t len : Leading()) airkiss_dec_feed(&dec, kPhone, kAp, len, 1, 11);
    ASSERT_EQ(1, dec.state);
    // The magic code's first value carries the high nibble (0..15).
    for (int r = 0; r < 2; ++r) {
      // Shift binds tighter than |, so 0x20 | ssid_crc >> 4 is 0x20 | (ssid_crc >> 4). For total
      // 99 (0x63) the first two values are 0x06 and 0x13; for 0xFF they are 0x0F and 0x1F.
      for (uint16_t v : {static_cast<uint16_t>(c.total >> 4), static_cast<uint16_t>(0x10 | (c.total & 0xF)),
                         static_cast<uint16_t>(0x20 | ssid_crc >> 4), static_cast<uint16_t>(0x30 | (ssid_crc & 0xF))}) {
        AkFeed(&dec, v);
      }
    }
    EXPECT_EQ(c.taken ? 1u : 0u, dec.magic_done);
    if (c.taken) {
      EXPECT_EQ(c.total, dec.total_len);
    }
    int last = 0;
    // SSID "home" + password "pw" + random 1 makes the true total 7, sent with its own magic code
    // inside these values.
    for (uint16_t v : AirkissValues(ssid, passwd, 0x42)) last = AkFeed(&dec, v);
    AkFeed(&dec, 0x200);
    if (c.taken) {
      // A total kept from the fake magic code disagrees with the real message, so the state must
      // stay below 4 and nothing is delivered.
      EXPECT_NE(4, dec.state);
      EXPECT_TRUE(g_results.empty());
    } else {
      EXPECT_EQ(0, last);
      ASSERT_EQ(1u, g_results.size());
      EXPECT_EQ(ssid, g_results[0].ssid);
      EXPECT_EQ(passwd, g_results[0].passwd);
    }
  }
}

TEST_F(WifiDecoders, AirkissSequenceWithBadCrcIsDroppedAndTakenLater) {
  AirkissDecoder dec;
  airkiss_dec_init(&dec, OnLock, OnResult);
  for (uint16_t len : Leading()) airkiss_dec_feed(&dec, kPhone, kAp, len, 1, 11);
  // The first pass, built with extra AirkissValues arguments, must leave bit 1 of recv_mask clear
  // (sequence 1 not stored) and the decoder in state 1.
  for (uint16_t v : AirkissValues("home", "password", 7, -1, 1)) AkFeed(&dec, v);
  EXPECT_EQ(1, dec.state);
  EXPECT_EQ(0u, dec.recv_mask & 2u);
  int last = 0;
  // A clean resend of the same message must then complete, reaching state 4; "home", "password"
  // and 1 random byte make 13 bytes, so sequences 0 to 3.
  for (uint16_t v : AirkissValues("home", "password", 7)) last = AkFeed(&dec, v);
  EXPECT_EQ(0, last);
  EXPECT_EQ(4, dec.state);
}

// Token broadcast: length code, CRC samples, then sequences of four bytes.
std::vector<uint8_t> TokenPayload(const std::string& ssid, const std::string& passwd, const std::string& token) {
  // Payload layout: password length, password, token length, token, then the SSID with no length
  // byte, taking whatever remains. "", "abc", "" gives {3, 'a', 'b', 'c', 0}.
  std::vector<uint8_t> p;
  p.push_back(static_cast<uint8_t>(passwd.size()));
  p.insert(p.end(), passwd.begin(), passwd.end());
  p.push_back(static_cast<uint8_t>(token.size()));
  p.insert(p.end(), token.begin(), token.end());
  p.insert(p.end(), ssid.begin(), ssid.end());
  return p;
}

std::vector<uint16_t> TokenLengthCode(uint8_t total) {
  // The length code's check is uni_crc8 over the single total byte, while sequences use
  // sdktest::Crc8. It is sent as four nibbles tagged 0x10, 0x20, 0x30 and 0x40; total 10 gives
  // 0x10 then 0x2A first.
  uint8_t crc = uni_crc8(&total, 1);
  return {static_cast<uint16_t>(0x10 | total >> 4), static_cast<uint16_t>(0x20 | (total & 0xF)),
          static_cast<uint16_t>(0x30 | crc >> 4), static_cast<uint16_t>(0x40 | (crc & 0xF))};
}

// A CRC sample repeats the whole length code, then the sample byte as nibbles tagged 0x50 and
// 0x60.
std::vector<uint16_t> TokenCrcSample(uint8_t total, uint8_t sample) {
  auto v = TokenLengthCode(total);
  v.push_back(static_cast<uint16_t>(0x50 | sample >> 4));
  v.push_back(static_cast<uint16_t>(0x60 | (sample & 0xF)));
  return v;
}

std::vector<uint16_t> TokenSequence(uint8_t index, const std::vector<uint8_t>& p) {
  std::vector<uint8_t> seq = {index};
  // Takes payload bytes index*4 to index*4+3 and pads with 0 past the end; index 1 of a 6-byte
  // payload carries p[4], p[5], 0, 0.
  for (size_t k = index * 4u; k < index * 4u + 4; ++k) seq.push_back(k < p.size() ? p[k] : 0);
  // Only the low 7 bits of the CRC over index and four bytes are sent, and the index shares the
  // 0x80 tag, so it must stay below 128 to remain in its field.
  std::vector<uint16_t> v = {static_cast<uint16_t>(0x80 | (Crc8(seq) & 0x7F)), static_cast<uint16_t>(0x80 | index)};
  for (size_t k = 1; k < seq.size(); ++k) v.push_back(static_cast<uint16_t>(0x100 | seq[k]));
  return v;
}

// Length code, two identical CRC samples of the payload's Crc8, then one sequence per started
// group of four bytes: a total of 10 sends sequences 0, 1 and 2.
std::vector<uint16_t> TokenValues(const std::vector<uint8_t>& p) {
  uint8_t total = static_cast<uint8_t>(p.size());
  uint8_t crc = Crc8(p);
  std::vector<uint16_t> v = TokenLengthCode(total);
  for (int r = 0; r < 2; ++r) {
    auto s = TokenCrcSample(total, crc);
    v.insert(v.end(), s.begin(), s.end());
  }
  // The loop counter is a byte, but i * 4 is computed in int, so it cannot wrap for any total up
  // to 255.
  for (uint8_t i = 0; i * 4 < total; ++i) {
    auto s = TokenSequence(i, p);
    v.insert(v.end(), s.begin(), s.end());
  }
  return v;
}

void TokenStart(TokenBcDecoder* dec) {
  // An ASSERT in this void helper returns only from the helper; the calling test keeps running
  // after a failure here.
  ASSERT_EQ(0, token_dec_init(dec, OnLock, OnResult));
  // Captures the base on channel 1 with direction 0, the same settings TkFeed uses.
  for (uint16_t len : Leading()) token_dec_feed(dec, kPhone, kAp, len, 0, 1);
  ASSERT_EQ(1, dec->state);
}

int TkFeed(TokenBcDecoder* dec, uint16_t value) {
  return token_dec_feed(dec, kPhone, kAp, static_cast<uint16_t>(kBase + value), 0, 1);
}

TEST_F(WifiDecoders, TokenBroadcastDeliversPasswordTokenAndSsid) {
  struct Case {
    std::string ssid, passwd, token;
  } cases[] = {
      {"home", "s3cret-pass", "AZ12345678abcd"},
      {"", "abc", ""},  // payload {3, 'a', 'b', 'c', 0}: empty token and SSID
      {std::string(32, 'S'), std::string(64, 'p'), std::string(16, 't')},
      {"my home net", "", "EU1"},
  };
  for (const Case& c : cases) {
    g_results.clear();
    g_locks.clear();
    TokenBcDecoder dec;
    TokenStart(&dec);
    ASSERT_EQ(1u, g_locks.size());
    EXPECT_EQ(WF_CFG_TOKEN_BC, g_locks[0].mode);
    int last = 0;
    for (uint16_t v : TokenValues(TokenPayload(c.ssid, c.passwd, c.token))) last = TkFeed(&dec, v);
    // The last value of the message returns 0; the first 0x200 feed delivers and the second must
    // not deliver again.
    EXPECT_EQ(0, last) << c.ssid;
    EXPECT_EQ(0, TkFeed(&dec, 0x200));
    EXPECT_EQ(0, TkFeed(&dec, 0x200));
    ASSERT_EQ(1u, g_results.size()) << c.ssid;
    EXPECT_EQ(WF_CFG_TOKEN_BC, g_results[0].type);
    EXPECT_EQ(c.ssid, g_results[0].ssid);
    EXPECT_EQ(c.passwd, g_results[0].passwd);
    EXPECT_EQ(c.token, g_results[0].token);
  }
  EXPECT_FALSE(sdktest::LogHas("s3cret-pass"));
  EXPECT_FALSE(sdktest::LogHas("AZ12345678abcd"));
}

// A total of 10 needs 3 sequences, ceil(10 / 4), so the needed mask is 0b111.
TEST_F(WifiDecoders, TokenLengthCodeAndCrcSamples) {
  TokenBcDecoder dec;
  TokenStart(&dec);
  // A total length of 10 needs 3 sequences.
  for (uint16_t v : TokenLengthCode(10)) TkFeed(&dec, v);
  EXPECT_EQ(3, dec.needed);
  EXPECT_EQ(0x7u, dec.needed_mask);
  // Two different samples, then a third equal to neither: all three discarded.
  for (uint8_t s : {0x11, 0x22, 0x33}) {
    for (uint16_t v : TokenCrcSample(10, s)) TkFeed(&dec, v);
  }
  EXPECT_EQ(0, dec.crc_cnt);
  EXPECT_EQ(0, dec.crc_state);
  // Two different, then the third equal to the second: settled.
  for (uint8_t s : {0x11, 0x22, 0x22}) {
    for (uint16_t v : TokenCrcSample(10, s)) TkFeed(&dec, v);
  }
  EXPECT_EQ(2, dec.crc_state);
  EXPECT_EQ(0x22, dec.data_crc);
}

TEST_F(WifiDecoders, TokenRefusesWhatDoesNotFit) {
  struct Case {
    std::vector<uint8_t> payload;
    const char* why;
  } cases[] = {
      {{65, 'a'}, "password length 65"},
      // A password of 65 in a payload that holds it: refused by its limit alone.
      {TokenPayload("net", std::string(65, 'p'), "tok"), "password of 65 bytes, all present"},
      {{1, 'a', 17, 't'}, "token length 17"},
      {{1, 'a', 0, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x',
        'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'},
       "SSID of 33"},
      {{9, 'a', 'b'}, "password past the payload"},
  };
  for (const Case& c : cases) {
    g_results.clear();
    TokenBcDecoder dec;
    TokenStart(&dec);
    for (uint16_t v : TokenValues(c.payload)) TkFeed(&dec, v);
    TkFeed(&dec, 0x200);
    // State 3 is the completed token state (see the stray-sequence test), so none of these may
    // reach it.
    EXPECT_NE(3, dec.state) << c.why;
    EXPECT_TRUE(g_results.empty()) << c.why;
  }
}

// The length code names the sequences needed. One of an index past them
// (or past what any payload holds) clears what was received; sequences that
// came before the length code are kept and count once it arrives.
TEST_F(WifiDecoders, TokenSequencesPastTheNeededOnesClearTheReceivedSet) {
  // 1 + 2 + 1 + 1 + 1 = 6 bytes, so sequences 0 and 1 are needed.
  const std::vector<uint8_t> p = TokenPayload("s", "pw", "t");  // 6 bytes: sequences 0 and 1
  const uint8_t total = static_cast<uint8_t>(p.size());
  std::vector<uint16_t> head = TokenLengthCode(total);
  for (int r = 0; r < 2; ++r) {
    auto s = TokenCrcSample(total, Crc8(p));
    head.insert(head.end(), s.begin(), s.end());
  }
  auto feed = [](TokenBcDecoder* dec, const std::vector<uint16_t>& values) {
    int last = 0;
    for (uint16_t v : values) last = TkFeed(dec, v);
    return last;
  };
  struct Case {
    uint8_t stray;
    bool before_length;  // the stray sequence comes before the length code
    const char* why;
  } cases[] = {
      {2, false, "index 2 of two needed"},
      {63, false, "the last index the record holds"},
      {127, false, "an index past the record"},
      {5, true, "stored before the length code, past the needed ones after it"},
  };
  for (const Case& c : cases) {
    g_results.clear();
    TokenBcDecoder dec;
    TokenStart(&dec);
    // A 512-byte source keeps all four bytes non-zero for any index up to 127, since 127 × 4 + 3 =
    // 511.
    std::vector<uint16_t> stray = TokenSequence(c.stray, std::vector<uint8_t>(512, 'z'));
    if (c.before_length) {
      feed(&dec, stray);
      // Before the length code the stray index is stored; for index 5 the mask is 0x20.
      EXPECT_EQ(1ull << c.stray, dec.recv_mask) << c.why;
      feed(&dec, head);
      feed(&dec, TokenSequence(0, p));
    } else {
      feed(&dec, head);
      feed(&dec, TokenSequence(0, p));
      EXPECT_EQ(0x1u, dec.recv_mask) << c.why;
      feed(&dec, stray);
    }
    // In every case the stray sequence ends up clearing all received bits, including sequence 0,
    // while the state stays at 1.
    EXPECT_EQ(0u, dec.recv_mask) << c.why;
    EXPECT_EQ(1, dec.state) << c.why;
    // Collected afresh, the payload completes.
    feed(&dec, TokenSequence(0, p));
    EXPECT_EQ(0, feed(&dec, TokenSequence(1, p))) << c.why;
    EXPECT_EQ(3, dec.state) << c.why;
    TkFeed(&dec, 0x200);
    ASSERT_EQ(1u, g_results.size()) << c.why;
    EXPECT_EQ("s", g_results[0].ssid) << c.why;
  }
  // Both sequences before the length code: the first value after it completes.
  g_results.clear();
  TokenBcDecoder dec;
  TokenStart(&dec);
  feed(&dec, TokenSequence(0, p));
  feed(&dec, TokenSequence(1, p));
  // Both sequences are stored while no length code is known, so the mask is 0x3 with the state
  // still 1.
  EXPECT_EQ(0x3u, dec.recv_mask);
  EXPECT_EQ(1, dec.state);
  feed(&dec, head);
  // With both bits already set, the first value after the length code completes the payload, so
  // this resend returns 0.
  EXPECT_EQ(0, feed(&dec, TokenSequence(1, p)));
  EXPECT_EQ(3, dec.state);
  TkFeed(&dec, 0x200);
  ASSERT_EQ(1u, g_results.size());
  EXPECT_EQ("pw", g_results[0].passwd);
}

// --- MIMO reports: the same lengths, reported by the radio per frame type --

struct Report {
  // Radio frame type index, signal strength and frame length, as passed to the MIMO feed
  // functions.
  uint8_t type;
  int8_t rssi;
  uint16_t len;
};

// The leading run twice, then the values, all as reports of one type and signal.
std::vector<Report> Reports(const std::vector<uint16_t>& values, uint8_t type, int8_t rssi) {
  std::vector<Report> out;
  for (uint16_t len : Leading()) out.push_back({type, rssi, len});
  for (uint16_t v : values) out.push_back({type, rssi, static_cast<uint16_t>(kBase + v)});
  return out;
}

// Reports of another type, and of the locked type out of the signal window,
// carry values that would break the decoding: they must be ignored.
std::vector<Report> WithNoise(const std::vector<Report>& reports) {
  std::vector<Report> out;
  for (size_t i = 0; i < reports.size(); ++i) {
    out.push_back(reports[i]);
    // Starting at i = 8, so the two leading runs stay undisturbed, every third report is followed
    // by three extras: type 5, the locked type at 16 above, and the locked type at 16 below the
    // signal.
    if (i >= 8 && i % 3 == 0) {
      out.push_back({5, reports[i].rssi, static_cast<uint16_t>(kBase + 0x80 + i % 7)});
      out.push_back({reports[i].type, static_cast<int8_t>(reports[i].rssi + 16), static_cast<uint16_t>(kBase + 0x33)});
      out.push_back({reports[i].type, static_cast<int8_t>(reports[i].rssi - 16), static_cast<uint16_t>(kBase + 0x181)});
    }
  }
  return out;
}

TEST_F(WifiDecoders, MimoReportsDeliverAirkissAndTokenCredentials) {
  for (bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "with other types and signals between" : "alone");
    g_results.clear();
    g_locks.clear();
    AirkissDecoder ak;
    ASSERT_EQ(0, airkiss_dec_init(&ak, OnLock, OnResult));
    // AirKiss reports use type 2 at −40 on channel 9; token reports below use type 0 at −71 on
    // channel 4. Neither uses the noise type 5.
    auto ak_reports = Reports(AirkissValues("door wifi", "airkiss-pw", 0x33), 2, -40);
    if (noise) ak_reports = WithNoise(ak_reports);
    int last = -1;
    for (const Report& r : ak_reports) last = airkiss_dec_mimo_feed(&ak, r.type, r.rssi, r.len, 9);
    EXPECT_EQ(0, last);
    EXPECT_EQ(0x33, airkiss_dec_random(&ak));
    EXPECT_EQ(1, ak.mimo.locked);
    EXPECT_EQ(2, ak.mimo.type);
    // All reports share one signal, so the locked signal equals it.
    EXPECT_EQ(-40, ak.mimo.lock_rssi);
    EXPECT_EQ(kBase, ak.mimo.base);
    // A length of 100 is value 40 above the base; the first such feed delivers and the second must
    // not add a result.
    EXPECT_EQ(0, airkiss_dec_mimo_feed(&ak, 2, -40, 100, 9));
    EXPECT_EQ(0, airkiss_dec_mimo_feed(&ak, 2, -40, 100, 9));

    TokenBcDecoder tk;
    ASSERT_EQ(0, token_dec_init(&tk, OnLock, OnResult));
    auto tk_reports = Reports(TokenValues(TokenPayload("office", "tokenpass1", "EU1234")), 0, -71);
    if (noise) tk_reports = WithNoise(tk_reports);
    last = -1;
    for (const Report& r : tk_reports) last = token_dec_mimo_feed(&tk, r.type, r.rssi, r.len, 4);
    EXPECT_EQ(0, last);
    EXPECT_EQ(0, token_dec_mimo_feed(&tk, 0, -71, 100, 4));

    // Both decoders write to the same globals, so the AirKiss result comes first and the token
    // result second.
    ASSERT_EQ(2u, g_results.size());
    EXPECT_EQ(WF_CFG_AIRKISS, g_results[0].type);
    EXPECT_EQ("door wifi", g_results[0].ssid);
    EXPECT_EQ("airkiss-pw", g_results[0].passwd);
    EXPECT_EQ(WF_CFG_TOKEN_BC, g_results[1].type);
    EXPECT_EQ("office", g_results[1].ssid);
    EXPECT_EQ("tokenpass1", g_results[1].passwd);
    EXPECT_EQ("EU1234", g_results[1].token);
    // Each decoder locked the channel once, on its first capture, without a
    // source or access point (a report carries neither).
    ASSERT_EQ(2u, g_locks.size());
    EXPECT_EQ(WF_CFG_AIRKISS, g_locks[0].mode);
    EXPECT_EQ(9, g_locks[0].channel);
    EXPECT_FALSE(g_locks[0].has_src);
    EXPECT_EQ(WF_CFG_TOKEN_BC, g_locks[1].mode);
    EXPECT_EQ(4, g_locks[1].channel);
  }
  EXPECT_FALSE(sdktest::LogHas("airkiss-pw"));
  EXPECT_FALSE(sdktest::LogHas("tokenpass1"));
}

TEST_F(WifiDecoders, MimoCaptureNeedsFourReportsOfOneTypeInARow) {
  struct Case {
    std::vector<Report> reports;
    uint8_t locked;
    uint8_t type;
    int8_t rssi;
    const char* why;
  } cases[] = {
      {{{3, -50, 61}, {3, -52, 62}, {3, -54, 63}, {3, -56, 64}, {3, -50, 61}, {3, -52, 62}, {3, -54, 63},
        {3, -56, 64}},
       1, 3, -53, "two runs of type 3: locked on its average signal"},
      {{{3, -50, 63}, {3, -50, 64}, {3, -50, 61}, {3, -50, 62}, {3, -50, 64}, {3, -50, 61}, {3, -50, 62},
        {3, -50, 63}},
       1, 3, -50, "any rotation of the run"},
      {{{1, -50, 61}, {1, -50, 62}, {4, -50, 63}, {1, -50, 63}, {1, -50, 64}, {1, -50, 61}, {1, -50, 62},
        {1, -50, 63}, {1, -50, 64}},
       0, 0, 0, "a report of type 4 inside the first run breaks it"},
      {{{1, -50, 61}, {1, -50, 62}, {1, -50, 63}, {1, -50, 64}, {6, -50, 31}, {6, -50, 32}, {6, -50, 33},
        {6, -50, 34}},
       0, 0, 0, "two runs of different types"},
      {{{1, -50, 61}, {1, -50, 62}, {1, -50, 63}, {1, -50, 64}, {1, -50, 31}, {1, -50, 32}, {1, -50, 33},
        {1, -50, 34}},
       0, 0, 0, "two different bases"},
  };
  for (const Case& c : cases) {
    g_locks.clear();
    for (int scheme = 0; scheme < 2; ++scheme) {
      SCOPED_TRACE(std::string(c.why) + (scheme == 0 ? " (airkiss)" : " (token)"));
      // Both decoders are initialised on every pass, but only the one for this scheme is fed; mimo
      // points at that one.
      const BcMimo* mimo;
      AirkissDecoder ak;
      TokenBcDecoder tk;
      airkiss_dec_init(&ak, OnLock, OnResult);
      token_dec_init(&tk, OnLock, OnResult);
      for (const Report& r : c.reports) {
        if (scheme == 0) airkiss_dec_mimo_feed(&ak, r.type, r.rssi, r.len, 6);
        if (scheme == 1) token_dec_mimo_feed(&tk, r.type, r.rssi, r.len, 6);
      }
      mimo = scheme == 0 ? &ak.mimo : &tk.mimo;
      EXPECT_EQ(c.locked, mimo->locked);
      // The decoder's state is expected to equal locked: 1 after a capture and 0 otherwise.
      EXPECT_EQ(c.locked, scheme == 0 ? ak.state : tk.state);
      if (c.locked) {
        EXPECT_EQ(c.type, mimo->type);
        EXPECT_EQ(c.rssi, mimo->lock_rssi);
        // The base is the first run value minus one: 61 − 1 = 60.
        EXPECT_EQ(60, mimo->base);
      }
    }
  }
  // A type the radio does not have is refused.
  AirkissDecoder ak;
  airkiss_dec_init(&ak, OnLock, OnResult);
  // A type equal to BC_MIMO_TYPES is expected to return −2 from both decoders.
  EXPECT_EQ(-2, airkiss_dec_mimo_feed(&ak, BC_MIMO_TYPES, -50, 61, 6));
  TokenBcDecoder tk;
  token_dec_init(&tk, OnLock, OnResult);
  EXPECT_EQ(-2, token_dec_mimo_feed(&tk, BC_MIMO_TYPES, -50, 61, 6));
}

}  // namespace
