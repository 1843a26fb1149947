// LAN control: frames kept across reads until whole (two frames split at
// every byte arrive once each, in order), bad frames skipped with one log
// line; the server on 6668 with three clients at most, heartbeats answered,
// unknown commands left unanswered, the configuration and query commands
// answered as their table says, a query answering the whole table as far
// as one frame carries it, queries answering whole values while a
// reporter keeps replacing them; idle clients closed after 30 s of silence
// on the monotonic clock whatever the SDK clock does, clients that sent
// nothing under the key 30 s after they connected; only a frame under the
// key proving a client an app; floods of such clients making room for apps;
// discovery broadcasts while fewer than three apps are connected; a long
// query frame logging a handful of lines; P2P signalling both ways as
// command 32; the discovery datagram readable with the discovery key; both
// servers working with descriptors above 1023.
#include "orvi_iot_sdk/lan/lan_cntl.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/LogThrottle.h"
#include "HighDescriptors.h"
#include "JoiningThread.h"
#include "ThreadsNamed.h"
#include "WaitUntil.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/lan/ak_lan.h"
#include "orvi_iot_sdk/lan/lan_ap_cfg.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"
#include "orvi_iot_sdk/smart_frame/smart_frame.h"
#include "orvi_iot_sdk/wifi/wf_radio.h"
#include "sdk_test_cloud_side.h"
#include "sdk_test_cmmod.h"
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

// Captured log lines holding the text.
size_t CountLog(const std::string& text) {
  size_t n = 0;
  for (const auto& line : sdktest::LogLines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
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
  LogThrottleSite::SetPeriodOfAll(0);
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
  // A read full of bad frames is one log line, however many it holds.
  std::vector<uint8_t> junk;
  while (junk.size() + bad.size() <= sizeof(LanRx::buf)) junk.insert(junk.end(), bad.begin(), bad.end());
  sdktest::ClearLog();
  LanRx noisy{};
  Got none;
  ASSERT_EQ(0, lan_rx_feed(&noisy, junk.data(), static_cast<uint32_t>(junk.size()), Collect, &none));
  EXPECT_TRUE(none.cmds.empty());
  EXPECT_EQ(1u, CountLog("frame"));
  EXPECT_TRUE(sdktest::LogHas("lan frames refused:" + std::to_string(junk.size() / bad.size())));
  LogThrottleSite::ResetAll();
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

// The plain text of an answer's payload under the fixture's local key.
std::string Decrypted(const std::vector<uint8_t>& payload) {
  if (payload.empty()) return "";
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  if (aes128_ecb_decode(payload.data(), static_cast<uint32_t>(payload.size()), &plain, &plain_len,
                        reinterpret_cast<const uint8_t*>("LocalKey00000002")) != 0) {
    return "<not decryptable>";
  }
  int n = aes_get_unpadded_len(plain, plain_len);
  std::string text(reinterpret_cast<char*>(plain), n > 0 ? static_cast<size_t>(n) : 0);
  aes_free_buf(plain);
  return text;
}

// A monotonic clock the idle tests move by hand.
std::atomic<uint64_t> g_fake_ms{1000000};
uint64_t FakeClock() { return g_fake_ms.load(); }

class LanServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_EQ(0, cmmod_init());
    saved_ = std::make_unique<sdktest::SavedGwRecord>();
    GwCntl* gw = get_gw_cntl();
    saved_cbs_ = gw->cbs;
    memcpy(saved_msg_ids_, gw->msg_id, sizeof(saved_msg_ids_));
    sdktest::ActivateForLink("devlan0002", "LocalKey00000002");
    // Every refused frame and client of a case is said: no period between lines.
    LogThrottleSite::SetPeriodOfAll(0);
    if (!ServerStartedByTest()) return;
    ASSERT_EQ(0, lan_pro_cntl_init(0));
    EXPECT_EQ(0, lan_pro_cntl_init(0));
  }
  void TearDown() override {
    for (int s : socks_) close(s);
    lan_pro_cntl_exit();
    LogThrottleSite::ResetAll();
    lan_set_clock_for_test(nullptr);
    wf_radio_register(nullptr);
    UnbindDoor();
    GwCntl* gw = get_gw_cntl();
    gw->cbs = saved_cbs_;
    memcpy(gw->msg_id, saved_msg_ids_, sizeof(saved_msg_ids_));
    if (own_dp_mutex_) {
      DestroyMutex(gw->dev_lock);
      gw->dev_lock = nullptr;
      own_dp_mutex_ = false;
    }
  }
  // The gateway record's DP mutex, as the gateway's start makes it (before
  // the server runs: its thread takes it); taken back after the test.
  void EnsureDpMutex() {
    GwCntl* gw = get_gw_cntl();
    if (gw->dev_lock != nullptr) return;
    ASSERT_EQ(0, CreateMutexAndInit(&gw->dev_lock));
    own_dp_mutex_ = true;
  }
  // Tests that must prepare something first start the server themselves.
  virtual bool ServerStartedByTest() { return true; }
  // A client from the loopback address given (127.0.0.1 by default).
  int Connect(const char* from = nullptr) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(s);
        return -1;
      }
    }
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
  // The next device frame in full; cmd -1 for none in time, -2 when closed.
  struct Reply {
    int cmd;
    uint32_t seq;
    uint32_t code;
    std::vector<uint8_t> payload;
  };
  static Reply NextReply(int s, int timeout_ms) {
    std::vector<uint8_t> buf;
    while (true) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, ScaledTestMs(timeout_ms)) <= 0) return {-1, 0, 0, {}};
      uint8_t chunk[512];
      ssize_t n = recv(s, chunk, sizeof(chunk), 0);
      if (n <= 0) return {-2, 0, 0, {}};
      buf.insert(buf.end(), chunk, chunk + n);
      if (buf.size() >= 28 && buf.size() >= Get(&buf[12]) + 16) {
        return {static_cast<int>(Get(&buf[8])), Get(&buf[4]), Get(&buf[16]),
                std::vector<uint8_t>(buf.begin() + 20, buf.begin() + Get(&buf[12]) + 8)};
      }
    }
  }
  // A client that the server took: it answers a heartbeat.
  int Served() {
    int s = Connect();
    if (s < 0) return -1;
    Send(s, AppFrame(1, 9, {}));
    return NextCmd(s, 5000) == 9 ? s : -1;
  }
  // A client that proved itself an app: its query under the local key was
  // answered (a door not bound answers "devid not found"), and so was the
  // heartbeat after it, which the server handled once it noted the proof.
  static bool Prove(int s) {
    Send(s, AppFrame(1, 10, Encrypted("{}")));
    if (NextCmd(s, ScaledTestMs(5000)) != 10) return false;
    Send(s, AppFrame(2, 9, {}));
    return NextCmd(s, ScaledTestMs(5000)) == 9;
  }
  int Proven(const char* from = nullptr) {
    int s = Connect(from);
    return s >= 0 && Prove(s) ? s : -1;
  }
  // 1 once the server closed the client, 0 while it is open and silent.
  static int ClosedByServer(int s) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    uint8_t byte;
    return recv(s, &byte, 1, MSG_DONTWAIT) == 0 ? 1 : 0;
  }
  // The door itself, bound with one boolean data point whose value is sent
  // but not yet confirmed (what a query answers), and the further data
  // points of the schema given.
  void BindDoor(const std::string& more = "") {
    auto* dev = static_cast<GwDevice*>(Malloc(sizeof(GwDevice)));
    memset(dev, 0, sizeof(*dev));
    strcpy(dev->id, "devlan0002");
    std::string schema = "[{\"id\":101,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}" +
                         (more.empty() ? "" : "," + more) + "]";
    ASSERT_EQ(0, __gw_lc_bind_device(dev, schema.c_str()));
    GwDevice* door = gw_find_device("devlan0002");
    ASSERT_NE(nullptr, door);
    door->dps[0].pv_stat = DP_PV_SENT;
    door->dps[0].cur_value = 1;
  }
  static void UnbindDoor() {
    GwCntl* gw = get_gw_cntl();
    for (GwDevice** link = &gw->dev_list; *link != nullptr;) {
      GwDevice* dev = *link;
      if (strcmp(dev->id, "devlan0002") == 0) {
        *link = dev->next;
        if (gw->dev_num > 0) --gw->dev_num;
        gw_free_dps(dev->dps, dev->dp_num);
        Free(dev);
      } else {
        link = &dev->next;
      }
    }
  }
  std::vector<int> socks_;
  bool own_dp_mutex_ = false;
  std::unique_ptr<sdktest::SavedGwRecord> saved_;
  GatewayCallbacks saved_cbs_;
  uint16_t saved_msg_ids_[GW_MSG_COUNT];
};

// With three apps that proved themselves, a fourth client is closed at once.
TEST_F(LanServer, AFourthClientIsClosedAndUnknownCommandsGoUnanswered) {
  int c[3];
  for (int& s : c) {
    s = Proven();
    ASSERT_GE(s, 0);
  }
  EXPECT_EQ(3, lan_get_valid_client_num());
  EXPECT_EQ(3, lan_get_proven_client_num());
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

// The gateway layer's messages the configuration commands post, counted.
sdktest::Counter& NetConnects() {
  static sdktest::Counter* counter = new sdktest::Counter;
  return *counter;
}
std::mutex g_query_lock;
std::vector<std::vector<uint8_t>> g_queries;
void OnQuery(const DpQueryObjs* query) {
  std::lock_guard<std::mutex> guard(g_query_lock);
  g_queries.emplace_back(query->dpid, query->dpid + query->cnt);
}

// Registers the gateway messages the commands post (network connect and the
// provisioning stops) on handlers of the test's.
void HandleGatewayMessages() {
  static uint16_t conn_id = 0, other_id = 0;
  if (conn_id == 0) {
    ASSERT_EQ(0, cmmod_get_free_msgid(&conn_id));
    ASSERT_EQ(0, cmmod_reg_msgcb(conn_id, [](MessageInfo* msg) {
      Free(msg->pMsgData);
      NetConnects().Add();
    }));
    ASSERT_EQ(0, cmmod_get_free_msgid(&other_id));
    ASSERT_EQ(0, cmmod_reg_msgcb(other_id, [](MessageInfo* msg) { Free(msg->pMsgData); }));
  }
  GwCntl* gw = get_gw_cntl();
  gw->msg_id[GW_MSG_NET_CONN] = conn_id;
  gw->msg_id[GW_MSG_SMT_CFG_STOP] = other_id;
  gw->msg_id[GW_MSG_AP_CFG_STOP] = other_id;
}

// Commands 10, 12, 14, 15, 16 and 18 of an activated door: each request's
// answer (command and frame number of the request, its code, its text) and
// what reached the gateway layer or the data-point engine.
TEST_F(LanServer, ConfigurationAndQueryCommandsAnswerAsTheirTableSays) {
  BindDoor();
  HandleGatewayMessages();
  GwCntl* gw = get_gw_cntl();
  gw->cbs.dev_dp_query_cb = OnQuery;
  GwWorkState& w = gw->gw_wsm;
  w.nc_tp = GW_NC_AP_RESULT;
  strcpy(w.ssid, "oldnet");
  strcpy(w.passwd, "oldpass1");
  strcpy(w.region, "EU");
  strcpy(w.token, "87654321");
  strcpy(w.reg_key, "wxyz");
  {
    std::lock_guard<std::mutex> guard(g_query_lock);
    g_queries.clear();
  }
  struct Case {
    uint32_t cmd;
    std::string request;  // encrypted under the local key, unless raw
    uint32_t code;
    std::string answer;  // the decrypted answer text ("" none); "{...}" contained in it
    int net_connects;    // network-connect posts it causes
    const char* ssid;    // the router credentials and token afterwards
    const char* passwd;
    const char* token;
  } cases[] = {
      {10, "{}", 0, "\"101\":true", 0, "oldnet", "oldpass1", "EU87654321wxyz"},
      {16, "{\"cid\":\"devlan0002\"}", 0, "\"101\":true", 0, "oldnet", "oldpass1", "EU87654321wxyz"},
      {16, "{\"cid\":\"nosuchdevice\"}", 1, "devid not found", 0, "oldnet", "oldpass1", "EU87654321wxyz"},
      {10, "{\"cid\":}", 1, "data format error", 0, "oldnet", "oldpass1", "EU87654321wxyz"},
      {12, "{\"token\":\"AZ12345678abcd\"}", 0, "", 1, "oldnet", "oldpass1", "AZ12345678abcd"},
      {12, "{\"tokn\":\"AZ12345678abcd\"}", 1, "data format error", 0, "oldnet", "oldpass1", "AZ12345678abcd"},
      {12, "{\"token\":\"AZ12345678abcdefg\"}", 1, "inner process failed", 0, "oldnet", "oldpass1",
       "AZ12345678abcd"},
      {14, "{\"type\":1,\"time\":60}", 1, "permit join set error", 0, "oldnet", "oldpass1", "AZ12345678abcd"},
      {14, "{\"type\":1}", 1, "data format error", 0, "oldnet", "oldpass1", "AZ12345678abcd"},
      {15, "{\"ssid\":\"newnet\",\"passwd\":\"newpass1\"}", 0, "", 1, "newnet", "newpass1", "AZ12345678abcd"},
      {15, "{\"ssid\":\"opennet\"}", 0, "", 1, "opennet", "", "AZ12345678abcd"},
      {15, "{\"passwd\":\"newpass1\"}", 1, "data format error", 0, "opennet", "", "AZ12345678abcd"},
      {15, "{\"ssid\":\"" + std::string(33, 's') + "\"}", 1, "data format error", 0, "opennet", "",
       "AZ12345678abcd"},
      {15, "{\"ssid\":\"n\",\"passwd\":\"" + std::string(65, 'p') + "\"}", 1, "data format error", 0, "opennet", "",
       "AZ12345678abcd"},
      {18, "{\"dpId\":[101]}", 0, "", 0, "opennet", "", "AZ12345678abcd"},
      {18, "{\"dpId\":101}", 1, "data format error", 0, "opennet", "", "AZ12345678abcd"},
  };
  int s = Served();
  ASSERT_GE(s, 0);
  uint32_t seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cmd) + " " + c.request);
    int before = NetConnects().Get();
    Send(s, AppFrame(++seq, c.cmd, Encrypted(c.request)));
    Reply r = NextReply(s, 5000);
    ASSERT_EQ(static_cast<int>(c.cmd), r.cmd);
    EXPECT_EQ(seq, r.seq);
    EXPECT_EQ(c.code, r.code);
    std::string text = Decrypted(r.payload);
    if (c.answer.empty()) {
      EXPECT_TRUE(r.payload.empty()) << text;
    } else if (c.answer[0] == '"') {
      EXPECT_NE(std::string::npos, text.find(c.answer)) << text;
    } else {
      EXPECT_EQ(c.answer, text);
    }
    if (c.net_connects > 0) {
      EXPECT_TRUE(NetConnects().WaitAtLeast(before + c.net_connects, ScaledTestMs(5000)));
    }
    // New router credentials: the gateway connects with them.
    if (c.cmd == 15 && c.code == 0) {
      EXPECT_EQ(GW_NC_CONNECTING, w.nc_tp);
    }
    EXPECT_STREQ(c.ssid, w.ssid);
    EXPECT_STREQ(c.passwd, w.passwd);
    EXPECT_EQ(c.token, std::string(w.region) + w.token + w.reg_key);
  }
  // A door bound the first app's way holds the token "wx" and no region:
  // new router credentials leave that binding as it is.
  memset(w.region, 0, sizeof(w.region));
  memset(w.reg_key, 0, sizeof(w.reg_key));
  strcpy(w.token, "wx");
  Send(s, AppFrame(++seq, 15, Encrypted("{\"ssid\":\"thirdnet\"}")));
  EXPECT_EQ(0u, NextReply(s, 5000).code);
  EXPECT_STREQ("", w.region);
  EXPECT_STREQ("wx", w.token);
  // A payload that does not decrypt is answered, whatever the command.
  for (uint32_t cmd : {10u, 12u, 14u, 15u, 16u, 18u}) {
    Send(s, AppFrame(++seq, cmd, {1, 2, 3}));
    Reply r = NextReply(s, 5000);
    EXPECT_EQ(static_cast<int>(cmd), r.cmd);
    EXPECT_EQ(1u, r.code);
    EXPECT_EQ("parse data error", Decrypted(r.payload));
  }
  std::lock_guard<std::mutex> guard(g_query_lock);
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{{101}}), g_queries);
  // The router's password went nowhere near the log.
  EXPECT_FALSE(sdktest::LogHas("newpass1"));
}

// A query (command 10) answers every unconfirmed value of the table as far
// as one frame carries it: the text at most LAN_ANSWER_TEXT_MAX long (the
// frame then below the apps' 4096 bytes); a value that would pass it stays
// out and is logged with its number, and later ones that fit still go in.
TEST_F(LanServer, AQueryAnswersTheWholeTableAsFarAsOneFrameCarriesIt) {
  struct Case {
    const char* what;
    std::vector<size_t> lengths;  // string data points 102, 103, ... of these lengths
    std::vector<int> answered;    // besides 101
    std::vector<int> left;        // logged as left out
  } cases[] = {
      {"six strings of 300", std::vector<size_t>(6, 300), {102, 103, 104, 105, 106, 107}, {}},
      // {"dps":{"101":true, then 309 characters a string: 13 fit in 4063.
      {"fifteen strings of 300",
       std::vector<size_t>(15, 300),
       {102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114},
       {115, 116}},
      {"a long one between", {2100, 2100, 100}, {102, 104}, {103}},
      // 29 characters around the string: the text is exactly the limit.
      {"text at the limit", {LAN_ANSWER_TEXT_MAX - 29}, {102}, {}},
      {"one over the limit", {LAN_ANSWER_TEXT_MAX - 28}, {}, {102}},
  };
  int s = Served();
  ASSERT_GE(s, 0);
  uint32_t seq = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnbindDoor();
    std::string schema, report;
    std::vector<std::string> values;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      std::string id = std::to_string(102 + i);
      schema += std::string(i > 0 ? "," : "") + "{\"id\":" + id +
                ",\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":4096}}";
      values.emplace_back(c.lengths[i], static_cast<char>('a' + i));
      report += std::string(i > 0 ? "," : "") + "\"" + id + "\":\"" + values.back() + "\"";
    }
    BindDoor(schema);
    int sent = 0;
    __sf_dp_report_aysnc("devlan0002", 0, SF_FILTER_OBJ, ("{" + report + "}").c_str(), nullptr, 1, 6, nullptr, nullptr,
                         &sent);
    ASSERT_EQ(1, sent);
    sdktest::ClearLog();
    Send(s, AppFrame(++seq, 10, Encrypted("{}")));
    Reply r = NextReply(s, 5000);
    ASSERT_EQ(10, r.cmd);
    EXPECT_EQ(0u, r.code);
    EXPECT_LE(r.payload.size() + 28, static_cast<size_t>(LAN_FRAME_SEND_MAX));
    std::string text = Decrypted(r.payload);
    EXPECT_LE(text.size(), static_cast<size_t>(LAN_ANSWER_TEXT_MAX));
    cJSON* root = cJSON_Parse(text.c_str());
    const cJSON* dps = cJSON_GetObjectItemCaseSensitive(root, "dps");
    ASSERT_TRUE(cJSON_IsObject(dps)) << text.substr(0, 200);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(dps, "101")));
    std::vector<int> answered;
    const cJSON* item;
    cJSON_ArrayForEach(item, dps) {
      int id = atoi(item->string);
      if (id == 101) continue;
      answered.push_back(id);
      // Each value whole, the one its data point holds.
      EXPECT_TRUE(cJSON_IsString(item) && item->valuestring == values[static_cast<size_t>(id - 102)]) << id;
    }
    cJSON_Delete(root);
    EXPECT_EQ(c.answered, answered);
    if (c.left.empty()) {
      EXPECT_FALSE(sdktest::LogHas("left out"));
    } else {
      std::string ids;
      for (int id : c.left) ids += (ids.empty() ? "" : ",") + std::to_string(id);
      EXPECT_TRUE(sdktest::LogHas(std::to_string(c.left.size()) + " data points left out (text limit " +
                                  std::to_string(LAN_ANSWER_TEXT_MAX) + "): " + ids))
          << ids;
    }
  }
}

// Without the gateway layer to take them, credentials are answered "inner
// process failed" (the credentials stay in memory, nothing was posted).
TEST_F(LanServer, CredentialsTheGatewayCannotTakeFail) {
  GwCntl* gw = get_gw_cntl();
  memset(gw->msg_id, 0xff, sizeof(gw->msg_id));
  int s = Served();
  ASSERT_GE(s, 0);
  for (uint32_t cmd : {12u, 15u}) {
    Send(s, AppFrame(7, cmd, Encrypted("{\"ssid\":\"x\",\"token\":\"AZ12345678abcd\"}")));
    Reply r = NextReply(s, 5000);
    EXPECT_EQ(static_cast<int>(cmd), r.cmd);
    EXPECT_EQ(1u, r.code);
    EXPECT_EQ("inner process failed", Decrypted(r.payload));
  }
}

// The server as above, started by the test once it prepared what it needs.
class LanServerLate : public LanServer {
 protected:
  bool ServerStartedByTest() override { return false; }
};

// Idleness is measured on the monotonic clock: clients connected while the
// SDK clock still stood near 0 are closed after 30 s of silence once the
// clock jumped at activation, and a new app gets in. 29 s closes nothing;
// a heartbeat keeps an app that proved itself, while a client that sent
// nothing under the key is closed 30 s after it connected, heartbeats or not.
TEST_F(LanServerLate, SilentClientsCloseAfter30sWhateverTheSdkClockDoes) {
  g_fake_ms = 5000000;
  lan_set_clock_for_test(FakeClock);
  uni_time_reset();  // before activation: the SDK clock counts from 0
  ASSERT_EQ(0, lan_pro_cntl_init(0));
  int a = Connect();  // silent
  ASSERT_GE(a, 0);
  int b = Served();  // heartbeats only
  ASSERT_GE(b, 0);
  int c = Proven();
  ASSERT_GE(c, 0);
  ASSERT_TRUE(WaitUntil([] { return lan_get_valid_client_num() == 3; }));
  // Activation sets the SDK clock: decades jump at once.
  uni_set_posix_time(1700000000u, 1);
  // Two heartbeat round trips: the second one's round checked the idle rule
  // on the moved clock.
  auto rounds = [&](int s) {
    for (int i = 0; i < 2; ++i) {
      Send(s, AppFrame(2, 9, {}));
      ASSERT_EQ(9, NextCmd(s, ScaledTestMs(5000)));
    }
  };
  g_fake_ms += 29000;
  rounds(b);
  rounds(c);
  EXPECT_EQ(0, ClosedByServer(a));
  EXPECT_EQ(0, ClosedByServer(b));
  EXPECT_EQ(3, lan_get_valid_client_num());
  g_fake_ms += 1000;  // a and b connected 30 s ago, c silent for 1 s
  Send(b, AppFrame(3, 9, {}));
  rounds(c);
  EXPECT_TRUE(WaitUntil([&] { return ClosedByServer(a) == 1 && NextCmd(b, 0) == -2; }));
  EXPECT_TRUE(sdktest::LogHas("time out close socket"));
  // The places are free again: a new app is served beside c.
  int d = Served();
  EXPECT_GE(d, 0);
  EXPECT_EQ(0, ClosedByServer(c));
  uni_set_posix_time(static_cast<uint32_t>(time(nullptr)), 1);
}

// The station's address for the discovery broadcast: loopback, where the
// test's own socket on 6667 hears it.
int LoopbackIp(int, NwIp* ip) {
  memset(ip, 0, sizeof(*ip));
  strcpy(ip->ip, "127.0.0.1");
  return 0;
}
const WfRadioOps kLoopbackRadio = {nullptr, nullptr, nullptr, nullptr, nullptr, LoopbackIp, nullptr};

// Discovery goes out every 5 s while fewer than three apps are connected,
// stops at three and starts again when one leaves. A client that has not
// proven itself an app does not count.
TEST_F(LanServer, DiscoveryStopsAtThreeClients) {
  lan_set_clock_for_test(FakeClock);  // standing still: nobody idles out
  wf_radio_register(&kLoopbackRadio);
  int listen = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(LAN_DISCOVERY_PORT);
  ASSERT_EQ(0, bind(listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  socks_.push_back(listen);
  auto heard = [&](int timeout_ms) {
    pollfd p{listen, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t buf[2048];
    ssize_t n = recv(listen, buf, sizeof(buf), 0);
    return n >= 28 && Get(buf + 8) == 19;
  };
  auto drain = [&] {
    while (heard(0)) {
    }
  };
  int c[3];
  for (int i = 0; i < 2; ++i) {
    c[i] = Proven();
    ASSERT_GE(c[i], 0);
  }
  // Two apps: still announced.
  drain();
  EXPECT_TRUE(heard(ScaledTestMs(12000)));
  // A third client with heartbeats only: still announced.
  c[2] = Served();
  ASSERT_GE(c[2], 0);
  drain();
  sdktest::ClearLog();
  EXPECT_TRUE(heard(ScaledTestMs(12000)));
  EXPECT_FALSE(sdktest::LogHas("socket Num Too Many"));
  EXPECT_EQ(2, lan_get_proven_client_num());
  ASSERT_TRUE(Prove(c[2]));
  // A tick that counted three refuses; after one more refusal nothing was sent.
  sdktest::ClearLog();
  ASSERT_TRUE(sdktest::WaitForLog("socket Num Too Many,Cannot Send Udp Broadcast", ScaledTestMs(12000)));
  drain();
  sdktest::ClearLog();
  ASSERT_TRUE(sdktest::WaitForLog("socket Num Too Many,Cannot Send Udp Broadcast", ScaledTestMs(12000)));
  EXPECT_FALSE(heard(0));
  // One leaves: announced again.
  close(c[2]);
  socks_.erase(std::find(socks_.begin(), socks_.end(), c[2]));
  EXPECT_TRUE(heard(ScaledTestMs(12000)));
}

// The device frames of one connection, read as a stream: frames that arrive
// together are all kept.
class FrameStream {
 public:
  explicit FrameStream(int sock) : sock_(sock) {}
  // The next frame's command, code and payload; cmd -1 for none in time, -2
  // when closed.
  bool Next(int timeout_ms, int* cmd, uint32_t* code, std::vector<uint8_t>* payload) {
    for (;;) {
      if (buf_.size() >= 28 && buf_.size() >= Get(&buf_[12]) + 16u) {
        size_t total = Get(&buf_[12]) + 16u;
        *cmd = static_cast<int>(Get(&buf_[8]));
        *code = Get(&buf_[16]);
        payload->assign(buf_.begin() + 20, buf_.begin() + static_cast<long>(total) - 8);
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(total));
        return true;
      }
      pollfd p{sock_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) {
        *cmd = -1;
        return false;
      }
      uint8_t chunk[4096];
      ssize_t n = recv(sock_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        *cmd = -2;
        return false;
      }
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }

 private:
  int sock_;
  std::vector<uint8_t> buf_;
};

// Queries (command 10) race a reporter that keeps replacing a string value:
// every answer carries one whole value the reporter set, never the bytes of
// one it already let go (the sanitizer build sees such a read at once).
TEST_F(LanServerLate, QueriesRacingStringReportsAnswerWholeValues) {
  const size_t kLen = 300;  // longer than the pool's blocks: from the heap
  EnsureDpMutex();
  ASSERT_EQ(0, lan_pro_cntl_init(0));
  BindDoor("{\"id\":102,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":512}}");
  const std::string values[2] = {std::string(kLen, 'a'), std::string(kLen, 'b')};
  const std::string reports[2] = {"{\"102\":\"" + values[0] + "\"}", "{\"102\":\"" + values[1] + "\"}"};
  // The first report gives the string a value to answer with.
  int sent = 0;
  __sf_dp_report_aysnc("devlan0002", 0, SF_FILTER_OBJ, reports[0].c_str(), nullptr, 1, 6, nullptr, nullptr, &sent);
  ASSERT_EQ(1, sent);
  int s = Served();
  ASSERT_GE(s, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> reported{0};
  // The reporter ends with the test, whichever way the test ends.
  test_support::JoiningThread reporter(
      [&] {
        for (int i = 1; !stop.load(); ++i) {
          int done = 0;
          __sf_dp_report_aysnc("devlan0002", 0, SF_FILTER_OBJ, reports[i % 2].c_str(), nullptr, 1, 6, nullptr,
                               nullptr, &done);
          reported += done;
        }
      },
      [&] { stop = true; });
  // Batches of queries in one send each, their answers read as they come;
  // for a few thousand answers or until the time is up.
  const int kBatch = 16;
  const int kWanted = 4000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(20000));
  FrameStream in(s);
  std::vector<uint8_t> batch;
  std::vector<uint8_t> request = Encrypted("{}");
  int answered = 0, bad = 0;
  std::string first_bad;
  uint32_t seq = 1000;
  while (answered < kWanted && std::chrono::steady_clock::now() < deadline) {
    batch.clear();
    for (int i = 0; i < kBatch; ++i) {
      std::vector<uint8_t> f = AppFrame(++seq, 10, request);
      batch.insert(batch.end(), f.begin(), f.end());
    }
    Send(s, batch);
    for (int i = 0; i < kBatch; ++i) {
      int cmd = 0;
      uint32_t code = 0;
      std::vector<uint8_t> payload;
      ASSERT_TRUE(in.Next(ScaledTestMs(5000), &cmd, &code, &payload)) << cmd << " after " << answered;
      ASSERT_EQ(10, cmd);
      ++answered;
      std::string text = Decrypted(payload);
      cJSON* root = cJSON_Parse(text.c_str());
      const cJSON* value = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "dps"), "102");
      bool whole =
          code == 0 && cJSON_IsString(value) && (value->valuestring == values[0] || value->valuestring == values[1]);
      cJSON_Delete(root);
      if (!whole) {
        if (bad++ == 0) first_bad = std::to_string(code) + " " + text;
      }
    }
  }
  stop = true;
  EXPECT_EQ(0, bad) << "of " << answered << " answers; the first: " << first_bad;
  EXPECT_GE(answered, 10 * kBatch);
  EXPECT_GT(reported.load(), 0);
}

// A 2.4 KB command-18 frame of refused and repeated numbers and device ids
// writes a handful of log lines, and the device is asked once per data point.
TEST_F(LanServer, AQueryFrameOfManyRefusalsLogsAHandfulOfLines) {
  BindDoor();
  GwCntl* gw = get_gw_cntl();
  gw->cbs.dev_dp_query_cb = OnQuery;
  {
    std::lock_guard<std::mutex> guard(g_query_lock);
    g_queries.clear();
  }
  std::string ids, cids;
  for (int i = 0; i < 340; ++i) ids += std::string(i > 0 ? "," : "") + (i % 3 == 0 ? "101" : i % 3 == 1 ? "100000" : "-7");
  for (int i = 0; i < 80; ++i) cids += std::string(i > 0 ? "," : "") + (i % 2 == 0 ? "\"devlan0002\"" : "\"dev" + std::to_string(i) + "\"");
  std::string request = "{\"cid\":[" + cids + "],\"dpId\":[" + ids + "]}";
  ASSERT_GT(request.size(), 2300u);
  ASSERT_LT(request.size(), 2600u);
  std::vector<uint8_t> payload = Encrypted(request);
  int s = Served();
  ASSERT_GE(s, 0);
  sdktest::ClearLog();
  Send(s, AppFrame(5, 18, payload));
  Reply r = NextReply(s, 5000);
  ASSERT_EQ(18, r.cmd);
  EXPECT_EQ(0u, r.code);
  // The lines of the LAN server and the data-point module that handled the
  // frame: the SDK's other threads (the thread reaper, timers) log too
  // meanwhile, the more on a crowded machine.
  std::vector<std::string> lines;
  for (const std::string& line : sdktest::LogLines()) {
    if (line.find("[lan_cntl.cpp:") != std::string::npos || line.find("[smart_frame.cpp:") != std::string::npos)
      lines.push_back(line);
  }
  EXPECT_LE(lines.size(), 10u) << testing::PrintToString(lines);
  std::lock_guard<std::mutex> guard(g_query_lock);
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{{101}}), g_queries);
}

// Both servers work when their descriptors lie above 1023, beyond what an
// fd_set holds: many descriptors are opened first.
TEST_F(LanServerLate, ServersWorkWithDescriptorsAbove1023) {
  HighDescriptors high;
  ASSERT_EQ(0, lan_pro_cntl_init(0));
  int s = Served();
  EXPECT_GT(s, 1023);
  EXPECT_GE(s, 0);
  // The access-point listener takes a plain command-1 frame on 6669.
  static std::atomic<int> delivered{0};
  delivered = 0;
  ASSERT_EQ(0, lan_ap_nw_cfg_start([](const char* ssid, const char*, const char* token) {
    delivered = strcmp(ssid, "homenet") == 0 && strcmp(token, "AZ12345678abcd") == 0 ? 1 : -1;
    return 0;
  }));
  std::string json = "{\"ssid\":\"homenet\",\"token\":\"AZ12345678abcd\"}";
  std::vector<uint8_t> frame = AppFrame(1, 1, std::vector<uint8_t>(json.begin(), json.end()));
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GT(u, 1023);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(LAN_AP_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(WaitUntil([&] {
    sendto(u, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    return WaitUntil([] { return delivered.load() != 0; }, 50);
  }));
  EXPECT_EQ(1, delivered.load());
  close(u);
  lan_ap_nw_cfg_stop();
  lan_pro_cntl_exit();
}

// Each LAN thread is gone once its service stopped: none lingers waiting for
// a delete that nobody would make.
TEST(LanThreads, EachEndsWhenItsServiceStops) {
  sdktest::EnsureBase();
  ASSERT_EQ(0, cmmod_init());
  struct Case {
    const char* thread;
    std::function<int()> start;
    std::function<void()> stop;
  } cases[] = {
      {"lpc_task", [] { return lan_pro_cntl_init(0); }, [] { lan_pro_cntl_exit(); }},
      {"udp_ap_v3", [] { return lan_ap_nw_cfg_start([](const char*, const char*, const char*) { return -1; }); },
       [] { lan_ap_nw_cfg_stop(); }},
      {"ak_lan_rev",
       [] {
         ak_lan_reset();
         return ak_lan_rev_active_start();
       },
       [] { ak_lan_reset(); }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, c.start()) << c.thread;
    EXPECT_TRUE(WaitUntil([&] { return ThreadsNamed(c.thread) == 1; })) << c.thread;
    c.stop();
    EXPECT_TRUE(WaitUntil([&] { return ThreadsNamed(c.thread) == 0; })) << c.thread;
  }
}

// The access-point listener's trace "ap_cfg": a refused datagram is counted,
// credentials the gateway refuses freeze it into "net_cfg_log" for the online
// log; credentials taken end the listener.
TEST(LanAp, RefusedCredentialsLeaveTheTraceForTheOnlineLog) {
  sdktest::EnsureBase();
  ASSERT_EQ(0, cmmod_init());
  char tmpl[] = "/tmp/apcfg.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = std::string(tmpl) + "/";
  EXPECT_TRUE(sdktest::StopLogServ());
  ASSERT_EQ(0, log_serv_init(nullptr, dir.c_str()));
  static std::atomic<int> answer{-2};
  static sdktest::Counter* calls = new sdktest::Counter;
  answer = -2;
  calls->Reset();
  ASSERT_EQ(0, lan_ap_nw_cfg_start([](const char*, const char*, const char*) {
    calls->Add();
    return answer.load();
  }));
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(LAN_AP_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string json = "{\"ssid\":\"homenet\",\"passwd\":\"pw123456\",\"token\":\"AZ12345678abcd\"}";
  std::vector<uint8_t> good = AppFrame(1, 1, std::vector<uint8_t>(json.begin(), json.end()));
  std::vector<uint8_t> refused = AppFrame(1, 2, std::vector<uint8_t>(json.begin(), json.end()));
  auto send = [&](const std::vector<uint8_t>& f) {
    sendto(u, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  std::string path = dir + LOG_SERV_NETCFG_FILE;
  auto read = [&] {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
  };
  // The port is bound when the start returns.
  send(refused);
  send(good);
  ASSERT_TRUE(calls->WaitAtLeast(1, ScaledTestMs(5000)));
  ASSERT_TRUE(WaitUntil([&] { return !read().empty(); }));
  std::string trace = read();
  EXPECT_EQ(0u, trace.find("ap_cfg | 30.01 | [1:6669 | 5:")) << trace;
  EXPECT_NE(std::string::npos, trace.find(" | 6:1 | 7:-2]/")) << trace;
  // Taken: the listener ends; nothing more is written.
  std::remove(path.c_str());
  answer = 0;
  sdktest::ClearLog();
  int before = calls->Get();
  send(good);
  ASSERT_TRUE(calls->WaitAtLeast(before + 1, ScaledTestMs(5000)));
  ASSERT_TRUE(sdktest::WaitForLog("End While. Finish AP IN UDP Listen", ScaledTestMs(5000)));
  send(good);
  EXPECT_EQ(before + 1, calls->Get());
  EXPECT_TRUE(read().empty());
  close(u);
  lan_ap_nw_cfg_stop();
  EXPECT_TRUE(sdktest::StopLogServ());
  std::filesystem::remove_all(dir);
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

// A data-point command frame (version 3.3 under the local key) whose "t"
// lies the given seconds from now.
std::vector<uint8_t> DpFrame(int skew_s) {
  GwCntl* gw = get_gw_cntl();
  strcpy(gw->gw_if.lpv, "3.3");
  // The packer appends the current time; a "t" before it is the one read.
  std::string json = "{\"dps\":{\"101\":true},\"t\":" + std::to_string(uni_get_posix_time() + skew_s) + "}";
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(0, pack_data_with_cmd(COM_CHANNEL_LAN, json.c_str(), 0, static_cast<int32_t>(uni_random_u32() >> 1), &frame,
                                  &len));
  std::vector<uint8_t> out(frame, frame + len);
  Free(frame);
  return out;
}

// A data-point command frame the door accepted once already (an app sent it
// and someone recorded it).
std::vector<uint8_t> RecordedDpFrame() {
  std::vector<uint8_t> payload = DpFrame(0);
  EXPECT_EQ(0, mqc_guard_check_lan_command(payload.data(), static_cast<uint32_t>(payload.size()), uni_get_posix_time(),
                                           uni_get_posix_time()));
  return payload;
}

// 16 bytes encrypted under the local key as they are, without padding.
std::vector<uint8_t> RawBlock(const char (&plain)[17]) {
  std::vector<uint8_t> out(16);
  EXPECT_EQ(0, aes128_ecb_encrypt_raw(reinterpret_cast<const uint8_t*>(plain), 16, out.data(),
                                      reinterpret_cast<const uint8_t*>("LocalKey00000002")));
  return out;
}

std::vector<uint8_t> UnderKey(const std::string& text, const char* key) {
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  EXPECT_EQ(0, aes128_ecb_encode(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                                 &cipher, &cipher_len, reinterpret_cast<const uint8_t*>(key)));
  std::vector<uint8_t> out(cipher, cipher + cipher_len);
  aes_free_buf(cipher);
  return out;
}

// Which first frame proves a client an app: one only a holder of the local
// key makes. Each case on a new connection, its frame followed by a
// heartbeat, whose answer tells that the frame was handled.
TEST_F(LanServer, OnlyAFrameUnderTheKeyProvesAnApp) {
  lan_set_clock_for_test(FakeClock);
  mqc_guard_forget_lan();
  struct Case {
    const char* what;
    uint32_t cmd;
    std::vector<uint8_t> payload;
    int proves;
  } cases[] = {
      {"a heartbeat", 9, {}, 0},
      {"a payload that is no whole block", 10, {1, 2, 3}, 0},
      {"a payload under another key", 10, UnderKey("{\"dpId\":[101]}", "WrongKey00000000"), 0},
      {"a text under the key without sound padding", 10, RawBlock("{\"a\":1}\x01\x02\x03\x04\x05\x06\x07\x08\x09"), 0},
      {"bytes after the object", 10, Encrypted("{\"a\":1}xy"), 0},
      {"two objects", 10, Encrypted("{}{}"), 0},
      {"an unknown command under the key", 33, Encrypted("{}"), 0},
      {"a recorded data-point command", 7, RecordedDpFrame(), 0},
      {"a data-point command from far in the future", 7, DpFrame(1000), 0},
      {"a query under the key", 10, Encrypted("{}"), 1},
      {"signalling under the key", 32, Encrypted("{\"header\":{\"type\":\"offer\"}}"), 1},
      {"a permit-join request under the key", 14, Encrypted("{\"type\":1}"), 1},
      {"a fresh data-point command", 7, DpFrame(0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int s = Connect();
    ASSERT_GE(s, 0);
    std::vector<uint8_t> both = AppFrame(5, c.cmd, c.payload);
    std::vector<uint8_t> heartbeat = AppFrame(6, 9, {});
    both.insert(both.end(), heartbeat.begin(), heartbeat.end());
    Send(s, both);
    FrameStream in(s);
    int cmd = 0;
    uint32_t code = 0;
    std::vector<uint8_t> payload;
    int heartbeats = c.cmd == 9 ? 2 : 1;
    while (heartbeats > 0) {
      ASSERT_TRUE(in.Next(ScaledTestMs(5000), &cmd, &code, &payload)) << cmd;
      heartbeats -= cmd == 9 ? 1 : 0;
    }
    EXPECT_EQ(c.proves, lan_get_proven_client_num());
    EXPECT_EQ(c.proves, lan_has_app_connection());
    close(s);
    socks_.erase(std::find(socks_.begin(), socks_.end(), s));
    ASSERT_TRUE(WaitUntil([] { return lan_get_valid_client_num() == 0; }));
  }
}

// Floods of connections that never prove themselves, from one host or from
// several, hold every place when the app comes (or fill the others once it
// is there); the app still gets in and is served while the flood goes on, so
// do two more apps, and no app is closed for a newcomer. With three apps
// every newcomer is refused. Each spell at the cap logs one line of each
// kind.
TEST_F(LanServerLate, FloodsOfClientsWithoutTheKeyDoNotKeepAppsOut) {
  g_fake_ms = 7000000;
  // Moved on a little for each connection, far from the idle limit.
  lan_set_clock_for_test(FakeClock);
  enum Kind { kSilent, kHeartbeats, kWrongKey, kRecorded };
  const std::vector<int> one = {10}, five = {10, 11, 12, 13, 14};
  struct Case {
    const char* what;
    Kind kind;
    int before;              // flood connections before the app's
    std::vector<int> hosts;  // the flood's addresses in turn: 127.0.0.<n>
  } cases[] = {
      {"silent, one host", kSilent, 3, one},
      {"silent, five hosts", kSilent, 3, five},
      {"heartbeats, one host", kHeartbeats, 3, one},
      {"heartbeats, five hosts", kHeartbeats, 3, five},
      {"frames under another key, one host", kWrongKey, 3, one},
      {"frames under another key, five hosts", kWrongKey, 3, five},
      {"a recorded command, one host", kRecorded, 3, one},
      {"a recorded command, five hosts", kRecorded, 3, five},
      // Hosts that lost places make room first, also for newcomers from
      // hosts that did not.
      {"heartbeats, two hosts, then four", kHeartbeats, 3, {10, 11, 10, 11, 10, 12, 13, 10, 11, 12, 13}},
      // The host holding the most makes room first.
      {"heartbeats after the app, one host, then three", kHeartbeats, 0, {10, 10, 11, 12, 10, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mqc_guard_forget_lan();
    const std::vector<uint8_t> recorded = RecordedDpFrame();
    ASSERT_EQ(0, lan_pro_cntl_init(0));
    sdktest::ClearLog();
    size_t accepted = 0;
    int flooded = 0;
    // One more flood connection: 1 when the server took it (and it did its
    // kind), 0 when it was closed at once.
    auto flood = [&]() -> int {
      std::string from = "127.0.0." + std::to_string(c.hosts[static_cast<size_t>(flooded++) % c.hosts.size()]);
      g_fake_ms += 10;
      int s = Connect(from.c_str());
      if (s < 0) return -1;
      bool taken = false;
      if (!WaitUntil([&] {
            taken = CountLog("new client connect") > accepted;
            return taken || ClosedByServer(s) == 1;
          })) {
        return -1;
      }
      if (!taken) return 0;
      ++accepted;
      if (c.kind == kHeartbeats) {
        Send(s, AppFrame(1, 9, {}));
        if (NextCmd(s, ScaledTestMs(5000)) != 9) return -1;
      } else if (c.kind == kWrongKey) {
        Send(s, AppFrame(1, 10, UnderKey("{}", "WrongKey00000000")));
        if (NextCmd(s, ScaledTestMs(5000)) != 10) return -1;
      } else if (c.kind == kRecorded) {
        size_t refused = CountLog("lan command refused: stale or replayed");
        Send(s, AppFrame(1, 7, recorded));
        if (!WaitUntil([&] { return CountLog("lan command refused: stale or replayed") > refused; })) return -1;
      }
      return 1;
    };
    // An app from its own address, taken and waiting to send its first frame.
    auto app = [&](const char* from) {
      g_fake_ms += 10;
      int s = Connect(from);
      if (s >= 0 && WaitUntil([&] { return CountLog("new client connect") > accepted; })) {
        ++accepted;
        return s;
      }
      return -1;
    };
    for (int i = 0; i < c.before; ++i) ASSERT_EQ(1, flood());
    int first = app("127.0.0.1");
    ASSERT_GE(first, 0);
    // The flood goes on before and after the app's first command.
    for (int i = 0; i < 8; ++i) ASSERT_LE(0, flood());
    ASSERT_TRUE(Prove(first));
    for (int i = 0; i < 4; ++i) ASSERT_LE(0, flood());
    int second = app("127.0.0.2");
    ASSERT_GE(second, 0);
    for (int i = 0; i < 4; ++i) ASSERT_LE(0, flood());
    ASSERT_TRUE(Prove(second));
    int third = app("127.0.0.3");
    ASSERT_GE(third, 0);
    ASSERT_TRUE(Prove(third));
    EXPECT_EQ(3, lan_get_proven_client_num());
    // Three apps: the flood and a fourth app are refused.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, flood());
    int fourth = Connect("127.0.0.4");
    ASSERT_GE(fourth, 0);
    EXPECT_EQ(-2, NextCmd(fourth, ScaledTestMs(5000)));
    for (int s : {first, second, third}) {
      Send(s, AppFrame(2, 9, {}));
      EXPECT_EQ(9, NextCmd(s, ScaledTestMs(5000)));
    }
    EXPECT_EQ(3, lan_get_valid_client_num());
    EXPECT_EQ(2u, CountLog("out of client limit")) << flooded << " flood connections";
    lan_pro_cntl_exit();
    for (int s : socks_) close(s);
    socks_.clear();
  }
}


// A flood of events within one period says the line once (once more at most
// per period that passed); with no period left, the next one is said with the
// count of those held back.
void ExpectSaidOnceAPeriod(const std::function<void()>& event, const std::string& line, int flood = 12) {
  SCOPED_TRACE(line);
  LogThrottleSite::ResetAll();
  sdktest::ClearLog();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < flood && !testing::Test::HasFatalFailure(); ++i) event();
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const int said = static_cast<int>(CountLog(line));
  EXPECT_GE(said, 1);
  EXPECT_LE(said, 1 + elapsed_ms / LogThrottle::kDefaultPeriodMs) << flood << " events in " << elapsed_ms << " ms";
  LogThrottleSite::SetPeriodOfAll(0);
  event();
  const std::string count = "(" + std::to_string(flood - said) + " more since this line last came)";
  EXPECT_TRUE(WaitUntil([&] {
    for (const std::string& logged : sdktest::LogLines()) {
      if (logged.find(line) != std::string::npos && logged.find(count) != std::string::npos) return true;
    }
    return false;
  })) << "wanted " << count;
  EXPECT_EQ(static_cast<int>(CountLog(line)), said + 1);
}

// Lines that any client of the port sets off at will, one per frame, read or
// connection, and the cap's lines that a flood makes come and go: each is
// said once a period, with the count of those held back.
TEST_F(LanServer, LinesAnyClientSetsOffAreSaidOnceAPeriodWithACount) {
  lan_set_clock_for_test(FakeClock);
  mqc_guard_forget_lan();
  const std::vector<uint8_t> recorded = RecordedDpFrame();
  std::vector<uint8_t> bad_crc = AppFrame(3, 9, {});
  bad_crc[bad_crc.size() - 5] ^= 1;
  // An app that stays: the clients below come and go beside it.
  int client = Proven();
  ASSERT_GE(client, 0);
  // A frame and its answer, or for a frame not answered the answer of a
  // heartbeat after it: the frame was handled.
  auto handled = [&](const std::vector<uint8_t>& frame, int answer) {
    Send(client, frame);
    if (answer == 9) Send(client, AppFrame(9, 9, {}));
    ASSERT_EQ(answer, NextCmd(client, ScaledTestMs(5000)));
  };
  ExpectSaidOnceAPeriod([&] { handled(AppFrame(2, 6, {}), 9); }, "unsupport frame type:6");
  ExpectSaidOnceAPeriod([&] { handled(AppFrame(2, 10, std::vector<uint8_t>(15, 1)), 10); }, "Cmd Parse Fails 10");
  ExpectSaidOnceAPeriod([&] { handled(AppFrame(2, 10, Encrypted("}")), 10); }, "Json Parse Fails");
  ExpectSaidOnceAPeriod([&] { handled(AppFrame(2, 7, recorded), 9); }, "lan command refused: stale or replayed");
  ExpectSaidOnceAPeriod([&] { handled(bad_crc, 9); }, "lan frames refused:1");
  // A client taken and gone.
  auto connection = [&] {
    int s = Served();
    ASSERT_GE(s, 0);
    close(s);
    socks_.erase(std::find(socks_.begin(), socks_.end(), s));
    ASSERT_TRUE(WaitUntil([] { return lan_get_valid_client_num() == 1; }));
  };
  ExpectSaidOnceAPeriod(connection, "new client connect");
  // A frame longer than a client may send closes it.
  ExpectSaidOnceAPeriod(
      [&] {
        int s = Connect();
        ASSERT_GE(s, 0);
        std::vector<uint8_t> huge;
        Put(&huge, LAN_FRAME_PREFIX);
        Put(&huge, 1);
        Put(&huge, 7);
        Put(&huge, LAN_FRAME_LIMIT);
        huge.resize(huge.size() + 16);
        Send(s, huge);
        ASSERT_EQ(-2, NextCmd(s, ScaledTestMs(5000)));
        close(s);
        socks_.erase(std::find(socks_.begin(), socks_.end(), s));
        ASSERT_TRUE(WaitUntil([] { return lan_get_valid_client_num() == 1; }));
      },
      "lan data len is out of limit");
  // The cap comes and goes: two silent clients fill it, a newcomer takes
  // the place of one, and once one of them leaves the next finds a free one.
  std::vector<int> silent;
  auto spell = [&] {
    g_fake_ms += 10;
    while (silent.size() < 2) {
      int s = Served();
      ASSERT_GE(s, 0);
      silent.push_back(s);
    }
    ASSERT_EQ(3, lan_get_valid_client_num());
    int newcomer = Served();  // makes room: one silent client is closed
    ASSERT_GE(newcomer, 0);
    int gone = -1;
    ASSERT_TRUE(WaitUntil([&] {
      for (int s : silent) {
        if (ClosedByServer(s) == 1) gone = s;
      }
      return gone >= 0;
    }));
    silent.erase(std::find(silent.begin(), silent.end(), gone));
    close(newcomer);
    ASSERT_TRUE(WaitUntil([] { return lan_get_valid_client_num() == 2; }));
    int next = Served();  // a free place: the spell ends
    ASSERT_GE(next, 0);
    silent.push_back(next);
  };
  ExpectSaidOnceAPeriod(spell, "make room (the first of");
  ExpectSaidOnceAPeriod(spell, "lan clients below the limit again: ");
}

// Datagrams that any client of the router-configuration port sends at will:
// each refusal's line is said once a period, with the count held back.
TEST(LanAp, RefusedDatagramsAreSaidOnceAPeriodWithACount) {
  sdktest::EnsureBase();
  auto text = [](const char* t) { return std::vector<uint8_t>(t, t + strlen(t)); };
  const struct {
    const char* line;
    std::vector<uint8_t> datagram;
  } cases[] = {
      {"Rev Data Too short 3", {1, 2, 3}},
      {"Frame is Too Big To Recv", std::vector<uint8_t>(LAN_AP_FRAME_MAX + 1, 0)},
      {"frame length 0 does not fit 40 bytes", std::vector<uint8_t>(40, 0)},
      {"ap frame decrypt fails", AppFrame(1, 20, std::vector<uint8_t>(15, 1))},
      {"Frame Type Cannot Parse:5", AppFrame(1, 5, {})},
      {"cJSON_Parse error:", AppFrame(1, 1, text("x"))},
      {"data format error:", AppFrame(1, 1, text("{}"))},
  };
  for (const auto& c : cases) {
    ExpectSaidOnceAPeriod(
        [&] {
          EXPECT_EQ(-1, lan_ap_handle_datagram(c.datagram.data(), static_cast<uint32_t>(c.datagram.size()), nullptr));
        },
        c.line);
  }
  LogThrottleSite::ResetAll();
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
