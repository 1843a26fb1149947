// The thing-config sender: its frames are the EZ multicast scheme, so the
// EZ decoder reads them back; live, its datagrams to 226.x.y.z are captured
// off a dummy "eth0" and decoded; protocol 51 starts and stops it.
#include "orvi_iot_sdk/wifi/thing_config.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/wifi/ez_mc.h"
#include "WaitUntil.h"
#include "sdk_test_env.h"

namespace {

// The same 16-byte key goes to the sender's password encryption and to every EZ decoder below, so
// the decoder can read back the password the sender encrypted.
const uint8_t kKey[16] = {'k', '8', 'd', '2', 'm', '5', 'q', '7', 'w', '1', 'e', '4', 'r', '9', 'z', '3'};
// Each credential set a decoder delivers, joined as "ssid|passwd|token" so that one string
// comparison checks all three fields; cleared in SetUp and before each decode case.
std::vector<std::string> g_results;

void OnLock(uint8_t, const uint8_t*, const uint8_t*, uint8_t) {}
// Returns 0 after recording; the tests judge the decoders only by what arrives here.
int OnResult(int, const char* ssid, const char* passwd, const char* token) {
  g_results.push_back(std::string(ssid) + "|" + passwd + "|" + token);
  return 0;
}

class ThingConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_EQ(0, cmmod_init());
    g_results.clear();
  }
  // Stopping the sender and dropping the socket hook keeps a later test from inheriting SetUpTc0
  // or one of the lambdas below.
  void TearDown() override {
    thing_config_stop();
    thing_config_set_socket_cb(nullptr);
  }
};

// The CRC is taken over the same bytes that are encoded. The vector starts at the maximum frame
// count and is cut to the count returned, so a refused field (negative return) yields no frames.
std::vector<TcFrame> Field(uint8_t type, const std::string& data) {
  std::vector<TcFrame> out(THING_CONFIG_MAX_FRAMES);
  uint32_t crc = uni_crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  int n = thing_config_encode_field(type, reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<uint32_t>(data.size()), crc, out.data(), THING_CONFIG_MAX_FRAMES);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

int Feed(EzDecoder* dec, const TcFrame& f) {
  // A multicast MAC carries only the low 23 bits of the group, so the top bit of b[0] is masked
  // off, as on the wire.
  const uint8_t dst[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(f.b[0] & 0x7F), f.b[1], f.b[2]};
  const uint8_t src[6] = {0x02, 1, 1, 1, 1, 1};
  return ez_dec_feed(dec, dst, src, src, 42, 1);
}

TEST_F(ThingConfig, FieldFramesAndLimits) {
  auto nine = Field(TC_SSID, "123456789");
  // Nine bytes take three frames for length and CRC plus five frames of two bytes each. The last
  // frame, index 7 under the SSID group bits 0x40, holds '9' in b[2] and 0 in b[1] because there
  // is no tenth byte.
  ASSERT_EQ(8u, nine.size());
  EXPECT_EQ(0x40 | 7, nine[7].b[0]);
  EXPECT_EQ(0, nine[7].b[1]);
  EXPECT_EQ('9', nine[7].b[2]);
  EXPECT_EQ(9, nine[0].b[1]);
  auto empty = Field(TC_PASSWD, "");
  // An empty field still sends its three length and CRC frames; the length is 0 and the CRC32 of
  // no bytes is 0.
  ASSERT_EQ(3u, empty.size());
  EXPECT_EQ(0, empty[0].b[1]);
  EXPECT_EQ(0, empty[1].b[1] | empty[1].b[2] | empty[2].b[1] | empty[2].b[2]);
  // The padded buffer holds a 64-character password (80 bytes) ...
  uint8_t secret[80];
  // The ciphertext rounds up to a multiple of 16, with a whole extra block when the text is
  // already aligned: 64 gives 80 and 47 gives 48.
  EXPECT_EQ(80, thing_config_encrypt_passwd(std::string(64, 'p').c_str(), kKey, secret, sizeof(secret)));
  EXPECT_EQ(48, thing_config_encrypt_passwd(std::string(47, 'p').c_str(), kKey, secret, sizeof(secret)));
  // ... but 80 bytes need 43 frames, more than the five-bit index carries.
  TcFrame frames[THING_CONFIG_MAX_FRAMES];
  EXPECT_EQ(-1, thing_config_encode_field(TC_PASSWD, secret, 80, 0, frames, THING_CONFIG_MAX_FRAMES));
  // 48 bytes take 3 + 24 = 27 frames, which fits within the five-bit index.
  EXPECT_EQ(27, thing_config_encode_field(TC_PASSWD, secret, 48, 0, frames, THING_CONFIG_MAX_FRAMES));
  // A 48-character password would encrypt to 64 bytes and 35 frames, so start refuses it with -2,
  // as it refuses a null SSID or token; nothing starts.
  EXPECT_EQ(-2, thing_config_start("home", std::string(48, 'p').c_str(), "tok", 30));
  EXPECT_EQ(-2, thing_config_start(nullptr, "p", "tok", 30));
  EXPECT_EQ(-2, thing_config_start("home", "p", nullptr, 30));
  EXPECT_EQ(0, thing_config_running());
}

TEST_F(ThingConfig, EzDecoderReadsItsFrames) {
  struct Case {
    std::string ssid, passwd, token;
  } cases[] = {
      {"home", "s3cret", "AZ12345678abcd"},
      {"my home net", "", "EU1"},
      {std::string(32, 's'), std::string(47, 'p'), std::string(16, 't')},
  };
  for (const Case& c : cases) {
    g_results.clear();
    EzDecoder dec;
    ASSERT_EQ(0, ez_dec_init(&dec, OnLock, OnResult, kKey));
    TcFrame header[3];
    // The three header frames come first so that the decoder locks on this source before the
    // fields arrive.
    thing_config_header_frames(header);
    for (const TcFrame& f : header) Feed(&dec, f);
    uint8_t secret[80];
    int n = thing_config_encrypt_passwd(c.passwd.c_str(), kKey, secret, sizeof(secret));
    ASSERT_GE(n, 0);
    std::vector<TcFrame> frames = Field(TC_SSID, c.ssid);
    std::vector<TcFrame> pass(THING_CONFIG_MAX_FRAMES);
    // The CRC is of the plain password, while the frames carry the encrypted bytes.
    uint32_t crc = uni_crc32(reinterpret_cast<const uint8_t*>(c.passwd.data()), c.passwd.size());
    int count = thing_config_encode_field(TC_PASSWD, secret, static_cast<uint32_t>(n), crc, pass.data(),
                                          THING_CONFIG_MAX_FRAMES);
    ASSERT_GT(count, 0);
    // The fields go in the order SSID, password, token.
    frames.insert(frames.end(), pass.begin(), pass.begin() + count);
    for (const TcFrame& f : Field(TC_TOKEN, c.token)) frames.push_back(f);
    for (const TcFrame& f : frames) Feed(&dec, f);
    // Delivery happens on a frame that follows a complete set; re-sending the first SSID frame
    // supplies that frame.
    Feed(&dec, frames[0]);
    ASSERT_EQ(1u, g_results.size()) << c.ssid;
    EXPECT_EQ(c.ssid + "|" + c.passwd + "|" + c.token, g_results[0]);
  }
}

// The sender's socket is made on the SDK's module thread, which keeps the
// network namespace the test process started in: its set-up hook gives that
// namespace a veth "tc0" with the multicast route, and opens the capture
// there (a packet socket sees what leaves tc0).
std::atomic<int> g_capture{-1};

// Runs for every socket the sender makes. Only the first call builds the veth pair and the
// capture; every call points the socket's multicast output at tc0. Returns -1 if the set-up fails.
int SetUpTc0(int sock) {
  if (g_capture.load() < 0) {
    if (system("ip link add tc0 type veth peer name tc1 && ip link set tc1 up && ip link set tc0 up && "
               "ip addr add 10.77.0.2/24 dev tc0 && ip route add 224.0.0.0/4 dev tc0") != 0) {
      return -1;
    }
    int cap = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex("tc0"));
    if (cap < 0 || bind(cap, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0) return -1;
    // With a 200 ms receive timeout, recv returns often enough for the loop to re-check the
    // deadline and the results.
    timeval tv{0, 200000};
    setsockopt(cap, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The descriptor is published only once bound, so the test thread never reads from a half-made
    // capture.
    g_capture = cap;
  }
  ip_mreqn request{};
  request.imr_ifindex = static_cast<int>(if_nametoindex("tc0"));
  return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request));
}

TEST_F(ThingConfig, DatagramsOnTheWireDecode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a veth";
  thing_config_set_socket_cb(SetUpTc0);
  ASSERT_EQ(0, thing_config_start("door net", "pa55word", "AZ1234", 10));
  EXPECT_EQ(1, thing_config_running());
  // A second start while running returns 0 but keeps the first credentials, which is why "door
  // net" is expected below.
  EXPECT_EQ(0, thing_config_start("other", "x", "y", 10));  // already running: unchanged
  EzDecoder dec;
  ASSERT_EQ(0, ez_dec_init(&dec, OnLock, OnResult, kKey));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int datagrams = 0;
  while (g_results.empty() && std::chrono::steady_clock::now() < deadline) {
    int cap = g_capture.load();
    // The capture does not exist until the sender's first socket calls the hook.
    if (cap < 0) {
      usleep(10000);
      continue;
    }
    uint8_t buf[256];
    ssize_t n = recv(cap, buf, sizeof(buf), 0);
    // Ethernet + IPv4 + UDP + one byte, to 01:00:5E:... port 30012.
    if (n < 14 + 20 + 8 + 1 || buf[0] != 0x01 || buf[1] != 0x00 || buf[2] != 0x5e) continue;
    // The UDP destination port sits two bytes into the UDP header, after 14 bytes of Ethernet and
    // a 20-byte IPv4 header without options.
    if (buf[14 + 20 + 2] != (THING_CONFIG_PORT >> 8) || buf[14 + 20 + 3] != (THING_CONFIG_PORT & 0xFF)) continue;
    EXPECT_EQ(226, buf[14 + 16]);  // destination group 226.x.y.z
    ++datagrams;
    const uint8_t src[6] = {0x02, 1, 1, 1, 1, 1};
    // The captured frame starts with its destination MAC, so the buffer itself serves as the
    // decoder's destination address.
    ez_dec_feed(&dec, buf, src, src, static_cast<uint16_t>(n), 1);
  }
  ASSERT_EQ(1u, g_results.size()) << datagrams << " datagrams";
  EXPECT_EQ("door net|pa55word|AZ1234", g_results[0]);
  thing_config_stop();
  EXPECT_EQ(0, thing_config_running());
  // The password must never reach the log.
  EXPECT_FALSE(sdktest::LogHas("pa55word"));
}

TEST_F(ThingConfig, Protocol51StartsAndStops) {
  GwCntl* gw = get_gw_cntl();
  // Protocol 51 gives only a token; the SSID and password come from the gateway's stored
  // credentials set here.
  snprintf(gw->gw_wsm.ssid, sizeof(gw->gw_wsm.ssid), "%s", "home");
  snprintf(gw->gw_wsm.passwd, sizeof(gw->gw_wsm.passwd), "%s", "pw");
  thing_config_set_socket_cb([](int) { return 0; });
  struct Case {
    const char* json;
    int ret;
    int running;
  } cases[] = {
      {R"({"protocol":51,"data":{"stat":"start","token":"AZ12","timeout":40}})", 0, 1},
      {R"({"protocol":51,"data":{"stat":"stop"}})", 0, 0},
      {R"({"protocol":51,"data":{"stat":"start"}})", -2, 0},  // no token
      {R"({"protocol":51,"data":{}})", -2, 0},
      {R"({"protocol":51,"data":{"stat":"pause"}})", -2, 0},
  };
  for (const Case& c : cases) {
    cJSON* root = cJSON_Parse(c.json);
    EXPECT_EQ(c.ret, thing_config_mqc_handle(root)) << c.json;
    EXPECT_EQ(c.running, thing_config_running()) << c.json;
    cJSON_Delete(root);
  }
  // Clearing the stored credentials keeps them away from later tests.
  memset(gw->gw_wsm.ssid, 0, sizeof(gw->gw_wsm.ssid));
  memset(gw->gw_wsm.passwd, 0, sizeof(gw->gw_wsm.passwd));
}

// Without a route every send of the ten-millisecond timer fails: the first
// failure is logged, the rest are summed up in one line when it stops.
TEST_F(ThingConfig, FailedSendsAreLoggedOnceAndSummedUp) {
  // A captureless lambda is needed to convert to the callback's function pointer, so the counter
  // is reached through a static instead.
  static sdktest::Counter* sockets = new sdktest::Counter;
  sockets->Reset();
  // Each failed send closes its socket; the next tick makes a new one.
  thing_config_set_socket_cb([](int sock) {
    // A socket shut for writing makes each send on it fail.
    shutdown(sock, SHUT_WR);
    sockets->Add();
    return 0;
  });
  sdktest::ClearLog();
  ASSERT_EQ(0, thing_config_start("home", "pw", "AZ12", 40));
  // At least 60 sockets means at least 60 failed sends before the stop.
  ASSERT_TRUE(sockets->WaitAtLeast(60, ScaledTestMs(10000)));
  thing_config_stop();
  int failed_lines = 0;
  for (const std::string& line : sdktest::LogLines()) {
    if (line.find("thingconfig sendto failed") != std::string::npos) ++failed_lines;
  }
  // Exactly two lines match: the first failure's line and the summary written at stop; the other
  // failures log nothing of their own.
  EXPECT_EQ(2, failed_lines);
  EXPECT_TRUE(sdktest::LogHas("times in a row"));
}

}  // namespace
