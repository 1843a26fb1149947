// The provisioning service with a radio of the test's: the channel list from
// the scan and from beacons, hopping, the frame dispatcher's direction and
// sequence rules, an EZ phone found, locked on and decoded through it, an
// AirKiss phone decoded from the radio's MIMO reports, and the "smt_cfg"
// trace the online log keeps of a round that failed.
#include "orvi_iot_sdk/wifi/wf_nw_cfg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "WaitUntil.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/wifi/wf_frame.h"
#include "orvi_iot_sdk/wifi/wf_radio.h"
#include "sdk_test_cmmod.h"
#include "sdk_test_env.h"
#include "sdk_test_phone.h"
#include "sdk_test_radio.h"

namespace {

std::mutex g_mutex;
std::vector<ApInfo> g_aps;
std::vector<uint8_t> g_channels;  // every channel set
std::atomic<uint8_t> g_current{1};
std::atomic<int> g_sniffer_on{0};
std::vector<std::string> g_results;

int Scan(ApInfo** table, uint32_t* num) {
  static ApInfo stored[20];
  std::lock_guard<std::mutex> lock(g_mutex);
  for (size_t i = 0; i < g_aps.size(); ++i) stored[i] = g_aps[i];
  *table = stored;
  *num = static_cast<uint32_t>(g_aps.size());
  return 0;
}
int SetChannel(uint8_t ch) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_channels.push_back(ch);
  g_current = ch;
  return 0;
}
int GetChannel(uint8_t* ch) {
  *ch = g_current.load();
  return 0;
}
std::atomic<int> g_sniffer_result{0};
int Sniffer(int on, WfSnifferCb) {
  g_sniffer_on = on;
  return on ? g_sniffer_result.load() : 0;
}
const WfRadioOps kRadio = {Scan, [](ApInfo*) { return 0; }, SetChannel, GetChannel, Sniffer, nullptr, nullptr};

std::atomic<int> g_result_answer{0};
int OnResult(int type, const char* ssid, const char* passwd, const char* token) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_results.push_back(std::to_string(type) + "|" + ssid + "|" + passwd + "|" + token);
  return g_result_answer.load();
}

ApInfo Ap(uint8_t channel, uint8_t last) {
  ApInfo ap{};
  ap.channel = channel;
  uint8_t bssid[6] = {0x02, 0, 0, 0, 0, last};
  memcpy(ap.bssid, bssid, 6);
  snprintf(ap.ssid, sizeof(ap.ssid), "ap%d", last);
  return ap;
}

const uint8_t kPhone[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// An 802.11 data frame to the access point (ToDS) or from it (FromDS).
std::vector<uint8_t> DataFrame(const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t seq,
                               size_t len, bool to_ds = true) {
  std::vector<uint8_t> f(len < 24 ? 24 : len, 0);
  f[0] = 0x08;
  f[1] = to_ds ? 0x01 : 0x02;
  memcpy(&f[4], to_ds ? bssid : dst, 6);
  memcpy(&f[10], to_ds ? src : bssid, 6);
  memcpy(&f[16], to_ds ? dst : src, 6);
  f[22] = static_cast<uint8_t>(seq << 4);
  f[23] = static_cast<uint8_t>(seq >> 4);
  return f;
}

std::vector<uint8_t> Beacon(const uint8_t* bssid, uint8_t channel, bool well_formed = true) {
  // The 36 bytes of header and fixed fields, then the SSID "home", the rates
  // and the channel element.
  const uint8_t elements[] = {0, 4, 'h', 'o', 'm', 'e', 1, 1, 0x82, 3, 1, channel};
  std::vector<uint8_t> f(36 + sizeof(elements), 0);
  f[0] = 0x80;
  memcpy(&f[10], bssid, 6);
  memcpy(&f[16], bssid, 6);
  memcpy(&f[36], elements, sizeof(elements));
  if (!well_formed) f.back() = 5, f[f.size() - 2] = 9;  // channel element runs past the frame
  return f;
}

class WfNwCfg : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_EQ(0, cmmod_init());
    sdktest::RegisterTestRadio();
    wf_radio_register(&kRadio);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_aps.clear();
    g_channels.clear();
    g_results.clear();
    g_current = 1;
    g_sniffer_result = 0;
    g_result_answer = 0;
  }
  void TearDown() override {
    wf_nw_cfg_stop();
    wf_nw_wifi_switch_signal_channel_time_set(400);
    wf_radio_register(nullptr);
  }
  static WfNwCfgView View() {
    WfNwCfgView v;
    wf_nw_cfg_view(&v);
    return v;
  }
  static size_t ChannelsSet() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_channels.size();
  }
};

TEST_F(WfNwCfg, WithoutAccessPointsItHopsOverAllChannels) {
  wf_nw_wifi_switch_signal_channel_time_set(20);
  ASSERT_EQ(-2, wf_nw_cfg_start(nullptr));
  ASSERT_EQ(0, wf_nw_cfg_start(OnResult));
  EXPECT_EQ(0, wf_nw_cfg_start(OnResult));  // already running
  WfNwCfgView v = View();
  ASSERT_EQ(14, v.chan_cnt);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(i + 1, v.chan_list[i]);
  EXPECT_EQ(1, g_sniffer_on.load());
  ASSERT_TRUE(WaitUntil([] { return ChannelsSet() >= 4; }));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(1, g_channels[0]);
  EXPECT_EQ(2, g_channels[1]);
  EXPECT_EQ(3, g_channels[2]);
}

TEST_F(WfNwCfg, ScanAndBeaconsMakeTheChannelList) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_aps = {Ap(1, 1), Ap(6, 2), Ap(6, 3), Ap(11, 4), Ap(0, 5), Ap(3, 0)};
    memset(g_aps.back().bssid, 0, 6);  // an all-zero BSSID is skipped
  }
  ASSERT_EQ(0, wf_nw_cfg_start(OnResult));
  WfNwCfgView v = View();
  ASSERT_EQ(3, v.chan_cnt);
  EXPECT_EQ(1, v.chan_list[0]);
  EXPECT_EQ(6, v.chan_list[1]);
  EXPECT_EQ(11, v.chan_list[2]);
  // A new access point on channel 13 adds it; a malformed beacon and channel 15 do not.
  const uint8_t other[6] = {0x02, 9, 9, 9, 9, 9};
  auto bad = Beacon(other, 7, false);
  wf_nw_cfg_sniffer_cb(bad.data(), static_cast<uint16_t>(bad.size()));
  auto b15 = Beacon(other, 15);
  wf_nw_cfg_sniffer_cb(b15.data(), static_cast<uint16_t>(b15.size()));
  auto b13 = Beacon(other, 13);
  wf_nw_cfg_sniffer_cb(b13.data(), static_cast<uint16_t>(b13.size()));
  v = View();
  ASSERT_EQ(4, v.chan_cnt);
  EXPECT_EQ(13, v.chan_list[3]);
}

// The list holds 14 channels: the scan and the beacons give only channels
// 1..14, each once, so a full list has them all; whatever else reaches the
// list then adds nothing and writes nothing past it.
TEST_F(WfNwCfg, AFullChannelListTakesNoMore) {
  ASSERT_EQ(0, wf_nw_cfg_start(OnResult));
  ASSERT_EQ(14, View().chan_cnt);
  for (uint8_t channel : {7, 15, 0, 200}) wf_nw_cfg_add_channel_for_test(channel);
  WfNwCfgView v = View();
  ASSERT_EQ(14, v.chan_cnt);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(i + 1, v.chan_list[i]);
}

// The EZ phone's frames through the dispatcher: lock, then the credentials.
TEST_F(WfNwCfg, EzPhoneIsLockedOnAndDecoded) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_aps = {Ap(1, 1), Ap(6, 2)};
  }
  ASSERT_EQ(0, wf_nw_cfg_start(OnResult));
  const uint8_t ap[6] = {0x02, 0, 0, 0, 0, 2};
  g_current = 6;
  auto send = [&](uint8_t c, uint8_t y, uint8_t z, const uint8_t* src) {
    const uint8_t dst[6] = {0x01, 0x00, 0x5e, c, y, z};
    auto f = DataFrame(dst, src, ap, 0, 80);
    wf_nw_cfg_sniffer_cb(f.data(), static_cast<uint16_t>(f.size()));
  };
  const char* magic = "OVST01";
  for (uint8_t s = 0; s < 3; ++s) send(0x78 + s, magic[2 * s + 1], magic[2 * s], kPhone);
  WfNwCfgView v = View();
  EXPECT_EQ(6, v.locked_chan);
  // SSID "ab", empty password, token "t".
  auto field = [&](uint8_t g, const std::string& d, const uint8_t* src) {
    uint32_t crc = uni_crc32(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    send(g, static_cast<uint8_t>(d.size()), static_cast<uint8_t>(d.size()), src);
    send(g | 1, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc), src);
    send(g | 2, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16), src);
    for (size_t j = 0; 2 * j < d.size(); ++j) {
      send(static_cast<uint8_t>(g | (3 + j)), 2 * j + 1 < d.size() ? d[2 * j + 1] : 0, d[2 * j], src);
    }
  };
  // Another source's frames are ignored once locked.
  const uint8_t stranger[6] = {0x02, 7, 7, 7, 7, 7};
  field(0x40, "xx", stranger);
  field(0x00, "", stranger);
  field(0x20, "z", stranger);
  send(0x60, 0, 0, stranger);
  EXPECT_TRUE(g_results.empty());
  field(0x40, "ab", kPhone);
  field(0x00, "", kPhone);
  field(0x20, "t", kPhone);
  send(0x60, 0, 0, kPhone);
  std::lock_guard<std::mutex> lock(g_mutex);
  ASSERT_EQ(1u, g_results.size());
  EXPECT_EQ("0|ab||t", g_results[0]);
}

TEST_F(WfNwCfg, BroadcastFramesWhoseSequenceDidNotAdvanceAreDropped) {
  wf_nw_wifi_switch_signal_channel_time_set(100000);
  ASSERT_EQ(0, wf_nw_cfg_start(OnResult));
  const uint8_t bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t ap[6] = {0x02, 0, 0, 0, 0, 9};
  // Leading lengths 61..64 twice, every frame with sequence number 5: only the first counts.
  for (int r = 0; r < 2; ++r) {
    for (size_t k = 1; k <= 4; ++k) {
      auto f = DataFrame(bc, kPhone, ap, 5, 60 + k);
      wf_nw_cfg_sniffer_cb(f.data(), static_cast<uint16_t>(f.size()));
    }
  }
  EXPECT_EQ(0, View().locked_chan);
  // The same frames with advancing numbers lock the channel (token broadcast first).
  uint16_t seq = 6;
  for (int r = 0; r < 2; ++r) {
    for (size_t k = 1; k <= 4; ++k) {
      auto f = DataFrame(bc, kPhone, ap, seq++, 60 + k, false);
      wf_nw_cfg_sniffer_cb(f.data(), static_cast<uint16_t>(f.size()));
    }
  }
  // Both broadcast schemes open alike and both lock: both keep decoding.
  EXPECT_EQ(1, View().locked_chan);
  EXPECT_EQ(0, View().mode);
}

TEST_F(WfNwCfg, FrameClassification) {
  const uint8_t mc[6] = {0x01, 0x00, 0x5e, 1, 2, 3};
  const uint8_t bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t uc[6] = {0x02, 1, 2, 3, 4, 5};
  const uint8_t ap[6] = {0x02, 0, 0, 0, 0, 9};
  struct Case {
    std::vector<uint8_t> frame;
    int kind;
    uint8_t dir;
  } cases[] = {
      {DataFrame(mc, kPhone, ap, 1, 40), WF_FRAME_MULTICAST, 0},
      {DataFrame(bc, kPhone, ap, 1, 40, false), WF_FRAME_BROADCAST, 1},
      {DataFrame(uc, kPhone, ap, 1, 40), WF_FRAME_IGNORE, 0},
      {DataFrame(mc, kPhone, ap, 1, 40), WF_FRAME_IGNORE, 0},  // cut to 23 bytes below
      {Beacon(ap, 6), WF_FRAME_BEACON, 0},
      {Beacon(ap, 6, false), WF_FRAME_IGNORE, 0},
      {{0xFF, 7, 0xC4, 0x34, 0x12, 14, 0xAA}, WF_FRAME_MIMO, 0},  // type 7, -60 dBm, 0x1234 bytes, channel 14
      {{0xFF, 7, 0xC4, 0x34, 0x12}, WF_FRAME_IGNORE, 0},          // short
      {{0xFF, 8, 0xC4, 0x34, 0x12, 14}, WF_FRAME_IGNORE, 0},      // type out of range
      {{0xFF, 0, 0xC4, 0x34, 0x12, 0}, WF_FRAME_IGNORE, 0},       // channel 0
      {{0xFF, 0, 0xC4, 0x34, 0x12, 15}, WF_FRAME_IGNORE, 0},      // channel 15
  };
  cases[3].frame.resize(23);
  for (const Case& c : cases) {
    WfFrameInfo info;
    EXPECT_EQ(c.kind, wf_frame_classify(c.frame.data(), static_cast<uint16_t>(c.frame.size()), &info));
    if (c.kind == WF_FRAME_MULTICAST || c.kind == WF_FRAME_BROADCAST) {
      EXPECT_EQ(0, memcmp(info.src, kPhone, 6));
      EXPECT_EQ(0, memcmp(info.bssid, ap, 6));
      EXPECT_EQ(c.dir, info.dir);
      EXPECT_EQ(1, info.seq);
    }
    if (c.kind == WF_FRAME_BEACON) {
      EXPECT_EQ(6, info.channel);
    }
    if (c.kind == WF_FRAME_MIMO) {
      EXPECT_EQ(7, info.mimo_type);
      EXPECT_EQ(-60, info.rssi);
      EXPECT_EQ(0x1234, info.len);
      EXPECT_EQ(14, info.channel);
    }
  }
  // Both DS bits set (four addresses) is not decoded.
  auto f = DataFrame(mc, kPhone, ap, 1, 40);
  f[1] = 0x03;
  WfFrameInfo info;
  EXPECT_EQ(WF_FRAME_IGNORE, wf_frame_classify(f.data(), static_cast<uint16_t>(f.size()), &info));
}

// A MIMO report as the radio's driver hands it over.
std::vector<uint8_t> Mimo(uint8_t type, int8_t rssi, uint16_t len, uint8_t channel) {
  return {0xFF, type, static_cast<uint8_t>(rssi), static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), channel};
}

using sdktest::AirkissValues;

// An AirKiss phone heard only through MIMO reports: the service locks on the
// channel it is on, ignores reports of other channels from then on, and the
// credentials are delivered.
TEST_F(WfNwCfg, AirkissFromMimoReportsIsLockedOnAndDecoded) {
  wf_nw_wifi_switch_signal_channel_time_set(100000);
  g_current = 3;
  ASSERT_EQ(0, wf_nw_cfg_start(OnResult));
  g_current = 3;
  auto feed = [](uint8_t channel, uint16_t len) {
    auto r = Mimo(2, -45, len, channel);
    wf_nw_cfg_sniffer_cb(r.data(), static_cast<uint16_t>(r.size()));
  };
  for (int round = 0; round < 2; ++round) {
    for (uint16_t k = 1; k <= 4; ++k) feed(3, 60 + k);
  }
  WfNwCfgView v = View();
  EXPECT_EQ(3, v.locked_chan);
  for (uint16_t value : AirkissValues("door wifi", "airkiss-pw", 9)) {
    feed(3, static_cast<uint16_t>(60 + value));
    feed(11, static_cast<uint16_t>(60 + 0x181));  // another channel's report: ignored
  }
  feed(3, 60);  // the first report after completion delivers
  std::lock_guard<std::mutex> lock(g_mutex);
  ASSERT_EQ(1u, g_results.size());
  EXPECT_EQ("2|door wifi|airkiss-pw|", g_results[0]);
}

// A round that fails leaves its trace "smt_cfg" in "net_cfg_log" for the
// online log: a start whose sniffer cannot start, and a result the starter
// refused. The trace carries no time and no repeat count.
TEST_F(WfNwCfg, AFailedRoundLeavesItsTraceForTheOnlineLog) {
  char tmpl[] = "/tmp/smtcfg.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = std::string(tmpl) + "/";
  EXPECT_TRUE(sdktest::StopLogServ());
  ASSERT_EQ(0, log_serv_init(nullptr, dir.c_str()));
  auto trace = [&] {
    std::ifstream in(dir + LOG_SERV_NETCFG_FILE);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  struct Case {
    int sniffer_result;
    int result_answer;
    const char* trace;
  } cases[] = {
      {-5, 0, "smt_cfg | 30.01 | [1:100000 | 2:1 | 3:1 | 7:-5]/"},
      // Both broadcast decoders lock on the reports' leading run.
      {0, -2, "smt_cfg | 30.01 | [1:100000 | 2:1 | 3:1 | 5:1 | 4:6 | 5:2 | 4:6 | 8:-2]/"},
  };
  wf_nw_wifi_switch_signal_channel_time_set(100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::filesystem::remove(dir + LOG_SERV_NETCFG_FILE);
    g_sniffer_result = c.sniffer_result;
    g_result_answer = c.result_answer;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_aps = {Ap(6, 1)};
    }
    int ret = wf_nw_cfg_start(OnResult);
    EXPECT_EQ(c.sniffer_result, ret);
    if (ret == 0) {
      g_current = 6;
      for (int round = 0; round < 2; ++round) {
        for (uint16_t k = 1; k <= 4; ++k) {
          auto r = Mimo(2, -45, static_cast<uint16_t>(60 + k), 6);
          wf_nw_cfg_sniffer_cb(r.data(), static_cast<uint16_t>(r.size()));
        }
      }
      for (uint16_t value : AirkissValues("net", "pw", 1)) {
        auto r = Mimo(2, -45, static_cast<uint16_t>(60 + value), 6);
        wf_nw_cfg_sniffer_cb(r.data(), static_cast<uint16_t>(r.size()));
      }
      auto r = Mimo(2, -45, 60, 6);
      wf_nw_cfg_sniffer_cb(r.data(), static_cast<uint16_t>(r.size()));
    }
    EXPECT_EQ(c.trace, trace());
    wf_nw_cfg_stop();
  }
  EXPECT_TRUE(sdktest::StopLogServ());
  std::filesystem::remove_all(dir);
}

}  // namespace
