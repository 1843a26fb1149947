// LAN control: frames kept across reads until whole (two frames split at
// every byte arrive once each, in order), bad frames skipped; the server on
// 6668 with three clients at most, heartbeats answered, unknown commands
// left unanswered; P2P signalling both ways as command 32; the discovery
// datagram readable with the discovery key.
#include "orvi_iot_sdk/lan/lan_cntl.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/lan/ak_lan.h"
#include "orvi_iot_sdk/lan/lan_ap_cfg.h"
#include "sdk_test_cloud_side.h"
#include "WaitUntil.h"
#include "sdk_test_env.h"

namespace {

void Put(std::vector<uint8_t>* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}
uint32_t Get(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// An app-to-device frame.
std::vector<uint8_t> AppFrame(uint32_t seq, uint32_t cmd, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f;
  Put(&f, LAN_FRAME_PREFIX);
  Put(&f, seq);
  Put(&f, cmd);
  Put(&f, static_cast<uint32_t>(payload.size() + 8));
  f.insert(f.end(), payload.begin(), payload.end());
  Put(&f, uni_crc32(f.data(), static_cast<uint32_t>(f.size())));
  Put(&f, LAN_FRAME_SUFFIX);
  return f;
}

struct Got {
  std::vector<uint32_t> cmds;
  std::vector<std::string> payloads;
};
void Collect(const LanFrameIn* in, void* arg) {
  auto* got = static_cast<Got*>(arg);
  got->cmds.push_back(in->cmd);
  got->payloads.emplace_back(reinterpret_cast<const char*>(in->payload), in->len);
}

TEST(LanRx, TwoFramesSplitAtEveryByteArriveOnceInOrder) {
  sdktest::EnsureBase();
  std::vector<uint8_t> a = AppFrame(1, 9, {});
  std::string text = "{\"dpId\":[148]}";
  std::vector<uint8_t> b = AppFrame(2, 18, std::vector<uint8_t>(text.begin(), text.end()));
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  for (size_t cut = 0; cut <= both.size(); ++cut) {
    SCOPED_TRACE(cut);
    LanRx rx{};
    Got got;
    ASSERT_EQ(0, lan_rx_feed(&rx, both.data(), static_cast<uint32_t>(cut), Collect, &got));
    ASSERT_EQ(0, lan_rx_feed(&rx, both.data() + cut, static_cast<uint32_t>(both.size() - cut), Collect, &got));
    ASSERT_EQ((std::vector<uint32_t>{9, 18}), got.cmds);
    EXPECT_EQ(text, got.payloads[1]);
    EXPECT_EQ(0u, rx.fill);
  }
  // One byte at a time, with noise before and a frame with a bad CRC between.
  std::vector<uint8_t> bad = AppFrame(3, 9, {});
  bad[bad.size() - 5] ^= 1;
  std::vector<uint8_t> stream = {0x00, 0x55, 0xAA};
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), bad.begin(), bad.end());
  stream.insert(stream.end(), b.begin(), b.end());
  LanRx rx{};
  Got got;
  for (uint8_t byte : stream) ASSERT_EQ(0, lan_rx_feed(&rx, &byte, 1, Collect, &got));
  EXPECT_EQ((std::vector<uint32_t>{9, 18}), got.cmds);
  // A length over the limit closes the client.
  std::vector<uint8_t> huge;
  Put(&huge, LAN_FRAME_PREFIX);
  Put(&huge, 1);
  Put(&huge, 7);
  Put(&huge, LAN_FRAME_LIMIT);
  LanRx big{};
  EXPECT_EQ(-1, lan_rx_feed(&big, huge.data(), static_cast<uint32_t>(huge.size()), Collect, &got));
}

TEST(LanRx, DiscoveryDatagramReadsWithTheDiscoveryKey) {
  sdktest::EnsureBase();
  GwCntl* gw = get_gw_cntl();
  GwDescInfo saved = gw->gw_if;
  strcpy(gw->gw_if.id, "devlan0001");
  strcpy(gw->gw_if.pk, "pkdoor");
  strcpy(gw->gw_if.lpv, "3.3");
  uint32_t total = 0;
  uint8_t* frame = lan_discovery_frame("10.1.2.3", &total);
  gw->gw_if = saved;
  ASSERT_NE(nullptr, frame);
  ASSERT_EQ(LAN_FRAME_PREFIX, Get(frame));
  EXPECT_EQ(19u, Get(frame + 8));
  uint32_t len = Get(frame + 12) - 12;
  ASSERT_EQ(total, len + 28);
  EXPECT_EQ(uni_crc32(frame, len + 20), Get(frame + 20 + len));
  uint8_t key[16];
  lan_discovery_key(key);
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  ASSERT_EQ(0, aes128_ecb_decode(frame + 20, len, &plain, &plain_len, key));
  int n = aes_get_unpadded_len(plain, plain_len);
  ASSERT_GT(n, 0);
  std::string text(reinterpret_cast<char*>(plain), static_cast<size_t>(n));
  aes_free_buf(plain);
  Free(frame);
  EXPECT_EQ(
      "{\"ip\":\"10.1.2.3\",\"gwId\":\"devlan0001\",\"active\":0,\"ablilty\":0,\"encrypt\":true,"
      "\"productKey\":\"pkdoor\",\"version\":\"3.3\",\"token\":true}",
      text);
}

// A payload under the fixture's local key.
std::vector<uint8_t> Encrypted(const std::string& text) {
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  EXPECT_EQ(0, aes128_ecb_encode(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                                 &cipher, &cipher_len, reinterpret_cast<const uint8_t*>("LocalKey00000002")));
  std::vector<uint8_t> out(cipher, cipher + cipher_len);
  aes_free_buf(cipher);
  return out;
}

class LanServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_EQ(0, cmmod_init());
    saved_ = std::make_unique<sdktest::SavedGwRecord>();
    sdktest::ActivateForLink("devlan0002", "LocalKey00000002");
    ASSERT_EQ(0, lan_pro_cntl_init(0));
    EXPECT_EQ(0, lan_pro_cntl_init(0));
  }
  void TearDown() override {
    for (int s : socks_) close(s);
    lan_pro_cntl_exit();
  }
  int Connect() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(LAN_TCP_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200; ++i) {
      if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        socks_.push_back(s);
        return s;
      }
      usleep(10000);
    }
    close(s);
    return -1;
  }
  static void Send(int s, const std::vector<uint8_t>& f) {
    ASSERT_EQ(static_cast<ssize_t>(f.size()), send(s, f.data(), f.size(), MSG_NOSIGNAL));
  }
  // The next device frame's command (its payload to *payload), -1 for none
  // in time, -2 when closed.
  static int NextCmd(int s, int timeout_ms, std::vector<uint8_t>* payload = nullptr) {
    std::vector<uint8_t> buf;
    while (true) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return -1;
      uint8_t chunk[512];
      ssize_t n = recv(s, chunk, sizeof(chunk), 0);
      if (n <= 0) return -2;
      buf.insert(buf.end(), chunk, chunk + n);
      if (buf.size() >= 28 && buf.size() >= Get(&buf[12]) + 16) {
        if (payload != nullptr) payload->assign(buf.begin() + 20, buf.begin() + Get(&buf[12]) + 8);
        return static_cast<int>(Get(&buf[8]));
      }
    }
  }
  std::vector<int> socks_;
  std::unique_ptr<sdktest::SavedGwRecord> saved_;
};

TEST_F(LanServer, AFourthClientIsClosedAndUnknownCommandsGoUnanswered) {
  int c[3];
  for (int& s : c) {
    s = Connect();
    ASSERT_GE(s, 0);
    // Accepted in turn: each answers a heartbeat.
    Send(s, AppFrame(1, 9, {}));
    ASSERT_EQ(9, NextCmd(s, 3000));
  }
  EXPECT_EQ(3, lan_get_valid_client_num());
  EXPECT_EQ(1, lan_has_app_connection());
  int fourth = Connect();
  ASSERT_GE(fourth, 0);
  EXPECT_EQ(-2, NextCmd(fourth, 3000));
  // Commands 6 and 33 with a good encrypted payload: no answer; the
  // heartbeat after them is the next frame.
  std::vector<uint8_t> payload = Encrypted("{\"dpId\":[148]}");
  Send(c[0], AppFrame(2, 6, payload));
  Send(c[0], AppFrame(3, 33, payload));
  Send(c[0], AppFrame(4, 9, {}));
  EXPECT_EQ(9, NextCmd(c[0], 3000));
  EXPECT_TRUE(sdktest::WaitForLog("unsupport frame type:33"));
  EXPECT_TRUE(sdktest::LogHas("unsupport frame type:6"));
  // A report reaches every client as command 8.
  EXPECT_EQ(0, lan_data_report_cb(8, 0, reinterpret_cast<const uint8_t*>("x"), 1));
  for (int s : c) EXPECT_EQ(8, NextCmd(s, 3000));
}

// What the registered command-32 receiver was handed.
std::mutex g_signal_lock;
std::vector<std::string> g_signals;
void OnSignal(int /*sock*/, const char* gw_id, const char* text, uint32_t len) {
  std::lock_guard<std::mutex> guard(g_signal_lock);
  g_signals.push_back(std::string(gw_id) + " " + std::string(text, len));
}

// An app's P2P signalling reaches the one registered receiver decrypted; the
// device's goes to every client as command 32 under the local key.
TEST_F(LanServer, P2pSignallingGoesBothWaysAsCommand32) {
  {
    std::lock_guard<std::mutex> guard(g_signal_lock);
    g_signals.clear();
  }
  ASSERT_EQ(0, lan_ipc_frm_register_cb(OnSignal));
  EXPECT_EQ(0, lan_ipc_frm_register_cb(OnSignal));
  EXPECT_TRUE(sdktest::LogHas("IPC frm cb is inited before"));
  int c[2];
  for (int& s : c) {
    s = Connect();
    ASSERT_GE(s, 0);
    Send(s, AppFrame(1, 9, {}));
    ASSERT_EQ(9, NextCmd(s, 3000));
  }
  const std::string offer = R"({"header":{"type":"offer","path":"lan"},"msg":{"sdp":"v=0"}})";
  Send(c[0], AppFrame(2, 32, Encrypted(offer)));
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> guard(g_signal_lock);
    return !g_signals.empty();
  }));
  {
    std::lock_guard<std::mutex> guard(g_signal_lock);
    EXPECT_EQ(std::vector<std::string>{"devlan0002 " + offer}, g_signals);
  }
  const std::string answer = R"({"header":{"type":"answer","path":"lan"},"msg":{}})";
  EXPECT_EQ(0, lan_ipc_tcp_send(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  for (int s : c) {
    std::vector<uint8_t> payload;
    ASSERT_EQ(32, NextCmd(s, 3000, &payload));
    uint8_t* plain = nullptr;
    uint32_t plain_len = 0;
    ASSERT_EQ(0, aes128_ecb_decode(payload.data(), static_cast<uint32_t>(payload.size()), &plain, &plain_len,
                                   reinterpret_cast<const uint8_t*>("LocalKey00000002")));
    // The decoder leaves the padding on.
    ASSERT_EQ((answer.size() / 16 + 1) * 16, plain_len);
    EXPECT_EQ(answer, std::string(reinterpret_cast<const char*>(plain), answer.size()));
    aes_free_buf(plain);
  }
  EXPECT_EQ(0, lan_ipc_frm_unregister_cb());
  EXPECT_EQ(0, lan_ipc_frm_unregister_cb());
  EXPECT_TRUE(sdktest::LogHas("lan_ipc_frm_cb is uninit before"));
}

}  // namespace

namespace {

// The activation announcement: its fixed header and JSON, the start packets
// the receiver takes, and the receiver's flag after one arrives.
TEST(AkLan, AnnouncementAndStartPacket) {
  sdktest::EnsureBase();
  ak_lan_reset();
  EXPECT_EQ(-2, ak_lan_disc_pack_send(nullptr));
  ASSERT_EQ(0, ak_lan_disc_pack_build(7, 123456));
  uint32_t len = 0;
  const uint8_t* pack = ak_lan_disc_pack(&len);
  ASSERT_NE(nullptr, pack);
  std::string json = "{\"deviceInfo\":{\"deviceType\":7,\"deviceId\":123456}}";
  ASSERT_EQ(16 + json.size(), len);
  const uint8_t head[] = {0xFD, 0x01, 0xFE, 0xFC, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00,
                          static_cast<uint8_t>(len), 0x00, 0x00, 0x10, 0x02};
  EXPECT_EQ(0, memcmp(head, pack, 16));
  EXPECT_EQ(json, std::string(reinterpret_cast<const char*>(pack) + 16, len - 16));

  struct Case {
    std::vector<uint8_t> packet;
    int start;
  };
  const Case cases[] = {
      {{0xFD, 0x01, 0xFE, 0xFC, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1}, 1},
      {{0xFD, 0x01, 0xFE, 0xFC, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 2}, 1},
      {{0xFD, 0x01, 0xFE, 0xFC, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 3}, 0},
      {{0xFD, 0x01, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1}, 0},
      {{0xFD, 0x01, 0xFE, 0xFC, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0}, 0},  // short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.start, ak_lan_is_start_packet(c.packet.data(), static_cast<uint32_t>(c.packet.size())));
  }

  ASSERT_EQ(0, ak_lan_rev_active_start());
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(AK_LAN_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t other[] = {0xFD, 0x01, 0xFE, 0xFC, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 9};
  const uint8_t start[] = {0xFD, 0x01, 0xFE, 0xFC, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1};
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    sendto(s, other, sizeof(other), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    sendto(s, start, sizeof(start), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    for (int j = 0; j < 5 && !started; ++j) {
      started = ak_lan_started() == 1;
      if (!started) usleep(2000);
    }
  }
  close(s);
  EXPECT_TRUE(started);
  EXPECT_TRUE(sdktest::LogHas("airlink start"));
  ak_lan_reset();
  EXPECT_EQ(0, ak_lan_started());
  EXPECT_EQ(nullptr, ak_lan_disc_pack(&len));
}

}  // namespace
