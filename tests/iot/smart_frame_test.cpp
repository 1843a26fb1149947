// The data-point engine: commands checked per property type at, inside and
// past their limits before the device sees them; reports with their checks,
// unchanged values, pacing, passive data points, re-synchronisation packs and
// queries; and the composition of typed values into JSON. Reports go through
// the command link to mosquitto on 127.0.0.1:1883 (the program's own network
// namespace), where a second session in the cloud's role decodes them.
#include "orvi_iot_sdk/smart_frame/smart_frame.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/iot_api/orvi_iot_api.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_middleware/mqtt/mqtt_client.h"
#include "sdk_test_cloud_side.h"
#include "sdk_test_env.h"
#include "sdk_test_mosquitto.h"
#include "sdk_test_radio.h"

namespace {

const char kDevId[] = "devdp000001";
const char kLocalKey[] = "LocalKey00000002";
const char kSchema[] =
    "[{\"id\":101,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":102,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":10}},"
    "{\"id\":103,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":5}},"
    "{\"id\":104,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"a\",\"b\",\"c\"]}},"
    "{\"id\":105,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"bitmap\",\"maxlen\":32}},"
    "{\"id\":106,\"type\":\"raw\",\"mode\":\"rw\"},"
    "{\"id\":107,\"type\":\"obj\",\"mode\":\"rw\",\"passive\":true,\"property\":{\"type\":\"bool\"}},"
    "{\"id\":108,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100000}},"
    "{\"id\":109,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":200}},"
    "{\"id\":110,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":200}},"
    "{\"id\":111,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":200}}]";

struct Seen {
  sdktest::Counter commands, raws, queries, reports;
  std::mutex mutex;
  std::vector<std::vector<ObjDp>> cmds;
  std::vector<std::string> texts;  // command strings copied
  std::vector<std::string> raw_bytes;
  std::vector<std::vector<uint8_t>> query_ids;
  std::vector<std::string> published;  // decoded frames
};
Seen& S() {
  static Seen* seen = new Seen;
  return *seen;
}

void OnCmd(const DpCmdObjs* cmd) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().cmds.emplace_back(cmd->dps, cmd->dps + cmd->dps_cnt);
    for (uint32_t i = 0; i < cmd->dps_cnt; ++i) {
      if (cmd->dps[i].type == DP_PROP_STR) S().texts.emplace_back(cmd->dps[i].value.dp_str);
    }
  }
  S().commands.Add();
}
void OnRaw(const RawDpCommand* raw) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().raw_bytes.emplace_back(reinterpret_cast<const char*>(raw->data), raw->len);
  }
  S().raws.Add();
}
void OnQuery(const DpQueryObjs* query) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().query_ids.emplace_back(query->dpid, query->dpid + query->cnt);
  }
  S().queries.Add();
}
void OnPublished(uint8_t* data, uint32_t len) {
  char* json = nullptr;
  if (com_parse(COM_CHANNEL_MQTT, "2.2", kLocalKey, data, len, &json) == 0) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().published.emplace_back(json);
    Free(json);
  }
  S().reports.Add();
}

class SmartFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::RegisterTestRadio();
    ASSERT_EQ(0, smart_frame_init());
    mqc_app_release();
    Seen& s = S();
    s.commands.Reset();
    s.raws.Reset();
    s.queries.Reset();
    s.reports.Reset();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.cmds.clear();
      s.texts.clear();
      s.raw_bytes.clear();
      s.query_ids.clear();
      s.published.clear();
    }
    GwCntl* gw = get_gw_cntl();
    saved_wsm_ = gw->gw_wsm;
    saved_if_ = gw->gw_if;
    saved_ai_ = gw->gw_ai;
    saved_cbs_ = gw->cbs;
    saved_ext_ = get_gw_ext_stat();
    set_gw_ext_stat(GW_EXT_NORMAL);
    sdktest::ActivateForLink(kDevId, kLocalKey);
    gw->gw_wsm.nc_tp = GW_NC_AP_RESULT;  // a door on its router
    gw->cbs.dev_obj_dp_cb = OnCmd;
    gw->cbs.dev_raw_dp_cb = OnRaw;
    gw->cbs.dev_dp_query_cb = OnQuery;
    auto* dev = static_cast<GwDevice*>(Malloc(sizeof(GwDevice)));
    memset(dev, 0, sizeof(*dev));
    strcpy(dev->id, kDevId);
    ASSERT_EQ(0, __gw_lc_bind_device(dev, kSchema));
    dev_ = gw_find_device(kDevId);
    ASSERT_NE(nullptr, dev_);
  }
  void TearDown() override {
    mqc_app_release();
    if (cloud_ != nullptr && mqtt_client_quit(cloud_) == 0) mqtt_client_release(cloud_);
    Drain();
    smart_frame_reset_for_test();
    GwCntl* gw = get_gw_cntl();
    for (GwDevice** link = &gw->dev_list; *link != nullptr;) {
      GwDevice* dev = *link;
      if (strcmp(dev->id, kDevId) == 0) {
        *link = dev->next;
        if (gw->dev_num > 0) --gw->dev_num;
        gw_free_dps(dev->dps, dev->dp_num);
        Free(dev);
      } else {
        link = &dev->next;
      }
    }
    gw->gw_wsm = saved_wsm_;
    gw->gw_if = saved_if_;
    gw->gw_ai = saved_ai_;
    gw->cbs = saved_cbs_;
    set_gw_ext_stat(saved_ext_);
  }

  // Waits until the message thread has run everything posted before.
  void Drain() {
    static sdktest::Counter* drained = new sdktest::Counter;
    static uint16_t id = 0;
    if (id == 0) {
      ASSERT_EQ(0, cmmod_get_free_msgid(&id));
      ASSERT_EQ(0, cmmod_reg_msgcb(id, [](MessageInfo* msg) {
        Free(msg->pMsgData);
        drained->Add();
      }));
    }
    int before = drained->Get();
    ASSERT_EQ(0, cmmod_post_msg_copy(id, "x", 1));
    ASSERT_TRUE(drained->WaitAtLeast(before + 1, 5000));
  }

  void Online() {
    ASSERT_TRUE(broker_.Start("", "", 1883));
    ASSERT_EQ(0, mqc_app_init(0));
    ASSERT_TRUE(sdktest::ConnectCloudSide(kDevId, OnPublished, &cloud_));
    Drain();
  }

  // The "data" of the n-th protocol-4 message the cloud received.
  std::string Report(size_t n) {
    EXPECT_TRUE(S().reports.WaitAtLeast(static_cast<int>(n + 1), 5000));
    std::lock_guard<std::mutex> lock(S().mutex);
    if (S().published.size() <= n) return "";
    cJSON* root = cJSON_Parse(S().published[n].c_str());
    EXPECT_EQ(4, cJSON_GetObjectItem(root, "protocol")->valueint) << S().published[n];
    char* data = cJSON_PrintUnformatted(cJSON_GetObjectItem(root, "data"));
    std::string out = data;
    cJSON_free(data);
    cJSON_Delete(root);
    return out;
  }

  void Command(const char* text) {
    ASSERT_EQ(0, send_gw_dev_cmd(SF_SRC_TIMER, text));
    Drain();
  }

  DpDesc* Dp(int id) {
    for (uint8_t i = 0; i < dev_->dp_num; ++i) {
      if (dev_->dps[i].id == id) return &dev_->dps[i];
    }
    return nullptr;
  }

  GwDevice* dev_ = nullptr;
  sdktest::Mosquitto broker_{"unused", "unused"};
  MqttClient* cloud_ = nullptr;
  GwWorkState saved_wsm_;
  GwDescInfo saved_if_;
  GwActvInfo saved_ai_;
  GatewayCallbacks saved_cbs_;
  uint8_t saved_ext_ = 0;
};

// Each command carries the case's data point and a marker (108), so the
// device callback runs every time; the case's value is delivered or not.
TEST_F(SmartFrame, CommandsPassTheTypeAndRangeChecksOfTheirProperty) {
  struct Case {
    const char* dps;
    bool delivered;
    int64_t value;  // bool, value, bitmap, enum index
  } cases[] = {
      {"\"101\":true", true, 1},          {"\"101\":false", true, 0},
      {"\"101\":2", false, 0},            {"\"101\":1", false, 0},
      {"\"101\":\"true\"", false, 0},     {"\"102\":0", true, 0},
      {"\"102\":10", true, 10},           {"\"102\":5", true, 5},
      {"\"102\":11", false, 0},           {"\"102\":-1", false, 0},
      {"\"102\":2.5", false, 0},          {"\"102\":\"5\"", false, 0},
      {"\"105\":4294967295", true, 4294967295LL},
      {"\"105\":4294967296", false, 0},   {"\"105\":-1", false, 0},
      {"\"104\":\"c\"", true, 2},         {"\"104\":\"d\"", false, 0},
      {"\"104\":2", false, 0},            {"\"103\":\"abcde\"", true, 0},
      {"\"103\":\"abcdef\"", false, 0},   {"\"103\":5", false, 0},
      {"\"99\":true", false, 0},          {"\"x1\":true", false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string text = std::string("{\"dps\":{") + c.dps + ",\"108\":" + std::to_string(++n) + "}}";
    Command(text.c_str());
    ASSERT_TRUE(S().commands.WaitAtLeast(n, 5000)) << text;
    std::lock_guard<std::mutex> lock(S().mutex);
    const std::vector<ObjDp>& got = S().cmds.back();
    ASSERT_EQ(c.delivered ? 2u : 1u, got.size()) << text;
    EXPECT_EQ(108, got.back().dpid);
    EXPECT_EQ(n, got.back().value.dp_value);
    if (!c.delivered) continue;
    if (got[0].type == DP_PROP_STR) {
      EXPECT_EQ("abcde", S().texts.back());
    } else {
      EXPECT_EQ(static_cast<uint32_t>(c.value), got[0].value.dp_bitmap) << text;
    }
  }
  EXPECT_TRUE(sdktest::LogHas("DP ID 99 Invalid"));
  EXPECT_TRUE(sdktest::LogHas("dp enum value[d] invalid"));
}

TEST_F(SmartFrame, RawCommandsAreDecodedAndAnUnknownDeviceIsDropped) {
  Command("{\"dps\":{\"106\":\"AAEC\"}}");
  ASSERT_TRUE(S().raws.WaitAtLeast(1, 5000));
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    EXPECT_EQ(std::string("\x00\x01\x02", 3), S().raw_bytes[0]);
  }
  Command("{\"devId\":\"nosuchdevice\",\"dps\":{\"101\":true}}");
  EXPECT_TRUE(sdktest::LogHas("can't find device"));
  EXPECT_EQ(0, S().commands.Get());
  // The gateway's own id, in any case, is the gateway.
  Command("{\"devId\":\"DEVDP000001\",\"dps\":{\"101\":true}}");
  EXPECT_EQ(1, S().commands.Get());
}

TEST_F(SmartFrame, ReportsCarryCheckedValuesOnceUnlessForcedOrTriggered) {
  Online();
  // An out-of-range value is dropped, the rest of the report goes out.
  EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, "{\"102\":11,\"101\":true,\"104\":\"b\"}", 0));
  EXPECT_EQ("{\"dps\":{\"101\":true,\"104\":\"b\"}}", Report(0));
  for (int i = 0; i < 500 && Dp(101)->pv_stat != DP_PV_CONFIRMED; ++i) usleep(10000);
  EXPECT_EQ(DP_PV_CONFIRMED, Dp(101)->pv_stat);
  // The same value again: nothing to send; forced: sent.
  sdktest::ClearLog();
  EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, "{\"101\":true}", 0));
  EXPECT_TRUE(sdktest::LogHas("nothing to send"));
  EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, "{\"101\":true}", 1));
  EXPECT_EQ("{\"dps\":{\"101\":true}}", Report(1));
  // A string with quotes comes back as JSON that parses.
  EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, "{\"103\":\"a\\\"b\"}", 0));
  EXPECT_EQ("{\"dps\":{\"103\":\"a\\\"b\"}}", Report(2));
  // A passive data point under the passive switch is stored, not sent.
  dev_->passive_sw = 1;
  sdktest::ClearLog();
  EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, "{\"107\":true}", 0));
  EXPECT_TRUE(sdktest::LogHas("nothing to send"));
  EXPECT_EQ(1, Dp(107)->cur_value);
  dev_->passive_sw = 0;
}

TEST_F(SmartFrame, SynchronousReportsWaitForTheCloudsAcknowledgement) {
  Online();
  DpReportObj stat[1] = {{102, 1, {4}, 1700000000}};
  EXPECT_EQ(0, dev_report_dp_stat_sync(nullptr, stat, 1, 5, 0));
  EXPECT_EQ("{\"dps\":{\"102\":4},\"t\":{\"102\":1700000000}}", Report(0));
  EXPECT_EQ(DP_PV_CONFIRMED, Dp(102)->pv_stat);
  const uint8_t bytes[] = {0, 1, 2};
  EXPECT_EQ(0, dev_report_dp_raw_sync(nullptr, 106, bytes, sizeof(bytes), 5));
  EXPECT_EQ("{\"dps\":{\"106\":\"AAEC\"}}", Report(1));
  // The log gives a raw data point's length, never its bytes (a video
  // message's notification carries its key).
  EXPECT_TRUE(sdktest::LogHas("\"106\":<4 chars>"));
  for (const std::string& line : sdktest::LogLines()) EXPECT_EQ(line.find("AAEC"), std::string::npos) << line;
  // Offline nothing is waited for.
  mqc_app_release();
  EXPECT_NE(0, dev_report_dp_stat_sync(nullptr, stat, 1, 5, 0));
}

TEST_F(SmartFrame, TheFourthReportWithinThePeriodIsHeldBack) {
  Online();
  Dp(102)->fc_limit = 3;
  for (int v = 1; v <= 3; ++v) {
    EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, ("{\"102\":" + std::to_string(v) + "}").c_str(), 0));
    EXPECT_EQ("{\"dps\":{\"102\":" + std::to_string(v) + "}}", Report(static_cast<size_t>(v - 1)));
    for (int i = 0; i < 500 && Dp(102)->fc_sent < v; ++i) usleep(10000);
  }
  EXPECT_EQ(3, Dp(102)->fc_sent);
  sdktest::ClearLog();
  EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, "{\"102\":4,\"101\":false}", 0));
  EXPECT_EQ("{\"dps\":{\"101\":false}}", Report(3));
  EXPECT_TRUE(sdktest::LogHas("Flow Ctrl. DP ID:102"));
  EXPECT_EQ(3, Dp(102)->cur_value);
  // A new period lets it through again.
  Dp(102)->fc_start -= 61;
  EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, "{\"102\":4}", 0));
  EXPECT_EQ("{\"dps\":{\"102\":4}}", Report(4));
}

TEST_F(SmartFrame, AnUnchangedCommandIsAnsweredWithTheStoredValues) {
  Online();
  EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, "{\"101\":true,\"102\":7}", 0));
  EXPECT_EQ("{\"dps\":{\"101\":true,\"102\":7}}", Report(0));
  Command("{\"dps\":{\"101\":true,\"102\":7}}");
  EXPECT_EQ("{\"dps\":{\"101\":true,\"102\":7}}", Report(1));
  EXPECT_EQ(1, S().commands.Get());  // the device still gets the command
  // One changed value: no answer of the engine's own.
  Command("{\"dps\":{\"101\":true,\"102\":8}}");
  EXPECT_EQ(2, S().commands.Get());
  EXPECT_FALSE(S().reports.WaitAtLeast(3, 300));
}

TEST_F(SmartFrame, AfterAReconnectUnconfirmedValuesGoOutAgainInPacks) {
  // Offline: the report fails, the values are kept as not reported.
  EXPECT_NE(0, sf_obj_dp_report_async(nullptr, "{\"101\":true,\"102\":3}", 0));
  EXPECT_EQ(DP_PV_FAILED, Dp(101)->pv_stat);
  EXPECT_EQ(DP_PV_FAILED, Dp(102)->pv_stat);
  Online();  // the connection starts the re-synchronisation after 2 s
  EXPECT_EQ("{\"dps\":{\"101\":true,\"102\":3}}", Report(0));
  for (int i = 0; i < 500 && Dp(102)->pv_stat != DP_PV_CONFIRMED; ++i) usleep(10000);
  EXPECT_EQ(DP_PV_CONFIRMED, Dp(102)->pv_stat);

  // Packs stop at about 300 characters: the one that reaches it is packed,
  // the rest wait.
  std::string long_text(150, 'x');
  for (int id : {109, 110, 111}) {
    DpDesc* dp = Dp(id);
    dp->pv_stat = DP_PV_FAILED;
    dp->cur_str = static_cast<char*>(Malloc(long_text.size() + 1));
    strcpy(dp->cur_str, long_text.c_str());
  }
  int complete = 1;
  char* pack = __sf_pack_local_obj_data(dev_, SF_SYNC_PACK_MAX, 0, &complete, 1);
  ASSERT_NE(nullptr, pack);
  EXPECT_EQ(0, complete);
  cJSON* root = cJSON_Parse(pack);
  EXPECT_EQ(2, cJSON_GetArraySize(root)) << pack;
  cJSON_Delete(root);
  Free(pack);
}

TEST_F(SmartFrame, QueriesReachTheDeviceWithTheirNumbers) {
  cJSON* ids = cJSON_Parse("[150,110,999,-1]");
  EXPECT_EQ(0, sf_respone_obj_dp_query(nullptr, ids));
  cJSON_Delete(ids);
  ASSERT_EQ(1, S().queries.Get());
  EXPECT_EQ((std::vector<uint8_t>{150, 110}), S().query_ids[0]);
  EXPECT_EQ(-2, sf_respone_obj_dp_query(nullptr, nullptr));
}

// A command naming a thousand data points, unknown, read-only, repeated or
// out of range, writes a handful of lines, not one per data point; the
// valid ones still reach the device, each once.
TEST_F(SmartFrame, AThousandPointCommandWritesABoundedNumberOfLines) {
  std::string dps = "{\"dps\":{\"101\":true,\"102\":5";
  for (int i = 0; i < 998; ++i) {
    int kind = i % 4;
    if (kind == 0) dps += ",\"" + std::to_string(200 + i % 50) + "\":1";     // not in the schema
    if (kind == 1) dps += ",\"102\":" + std::to_string(i);                     // repeated
    if (kind == 2) dps += ",\"abc" + std::to_string(i) + "\":1";              // not a number
    if (kind == 3) dps += ",\"101\":false";                                     // repeated
  }
  dps += "}}";
  sdktest::ClearLog();
  Command(dps.c_str());
  ASSERT_EQ(1, S().commands.Get());
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    ASSERT_EQ(2u, S().cmds[0].size());
    EXPECT_EQ(1, S().cmds[0][0].value.dp_value);
    EXPECT_EQ(5, S().cmds[0][1].value.dp_value);
  }
  // The data-point module's own lines: the SDK's other threads log too
  // meanwhile (timers, the link), the more on a crowded machine.
  std::vector<std::string> lines;
  for (const std::string& line : sdktest::LogLines()) {
    if (line.find("[smart_frame.cpp:") != std::string::npos) lines.push_back(line);
  }
  EXPECT_LE(lines.size(), 10u) << testing::PrintToString(lines);
  EXPECT_TRUE(sdktest::LogHas("dp command: 998 of 1000 data points refused"));
}

// A query of 600 numbers (ten data points asked 60 times each, and numbers
// the schema does not have) reaches the device once per data point, and the
// reports the device makes for it reach the cloud together: every value
// arrives, in a few messages instead of one QoS-1 report per number.
TEST_F(SmartFrame, ASixHundredNumberQueryDeliversEveryReport) {
  Online();
  get_gw_cntl()->cbs.dev_dp_query_cb = [](const DpQueryObjs* query) {
    OnQuery(query);
    for (uint32_t i = 0; i < query->cnt; ++i) {
      std::string value;
      switch (query->dpid[i]) {
        case 101: value = "true"; break;
        case 102: value = "7"; break;
        case 103: value = "\"abc\""; break;
        case 104: value = "\"b\""; break;
        case 105: value = "9"; break;
        case 108: value = "99999"; break;
        case 109: value = "\"" + std::string(150, 'n') + "\""; break;
        case 110: value = "\"" + std::string(150, 'o') + "\""; break;
        case 111: value = "\"" + std::string(150, 'p') + "\""; break;
        default: continue;
      }
      std::string report = "{\"" + std::to_string(query->dpid[i]) + "\":" + value + "}";
      EXPECT_EQ(0, sf_obj_dp_report_async(nullptr, report.c_str(), 1)) << report;
    }
  };
  const int asked[] = {101, 102, 103, 104, 105, 108, 109, 110, 111, 150};
  std::string ids = "[";
  for (int round = 0; round < 60; ++round) {
    for (int id : asked) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
  }
  ids += "]";
  cJSON* list = cJSON_Parse(ids.c_str());
  ASSERT_EQ(600, cJSON_GetArraySize(list));
  sdktest::ClearLog();
  EXPECT_EQ(0, sf_respone_obj_dp_query(nullptr, list));
  cJSON_Delete(list);
  ASSERT_EQ(1, S().queries.Get());
  EXPECT_EQ((std::vector<uint8_t>{101, 102, 103, 104, 105, 108, 109, 110, 111, 150}), S().query_ids[0]);
  // Every value reaches the cloud.
  std::vector<std::string> missing = {"101", "102", "103", "104", "105", "108", "109", "110", "111"};
  for (size_t n = 0; !missing.empty() && n < 20; ++n) {
    std::string report = Report(n);
    if (report.empty()) break;
    cJSON* root = cJSON_Parse(report.c_str());
    cJSON* dps = cJSON_GetObjectItem(root, "dps");
    for (auto it = missing.begin(); it != missing.end();) {
      it = cJSON_GetObjectItem(dps, it->c_str()) != nullptr ? missing.erase(it) : it + 1;
    }
    cJSON_Delete(root);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " data points never reported";
  EXPECT_LE(S().reports.Get(), 3);
  EXPECT_FALSE(sdktest::LogHas("mqtt async send fail"));
  for (int id : {101, 102, 109, 111}) {
    for (int i = 0; i < 500 && Dp(id)->pv_stat != DP_PV_CONFIRMED; ++i) usleep(10000);
    EXPECT_EQ(DP_PV_CONFIRMED, Dp(id)->pv_stat) << id;
  }
}

TEST_F(SmartFrame, CompositionBuildsJsonOfTheSchemaTypes) {
  struct Case {
    DpReportObj dp;
    int ret;
    const char* json;
  } cases[] = {
      {{101, 0, {1}, 0}, 0, "{\"101\":true}"},
      {{101, 0, {0}, 0}, 0, "{\"101\":false}"},
      {{101, 0, {2}, 0}, -1, nullptr},
      {{102, 1, {-5}, 0}, 0, "{\"102\":-5}"},
      {{104, 3, {2}, 0}, 0, "{\"104\":\"c\"}"},
      {{104, 3, {3}, 0}, -903, nullptr},
      {{104, 3, {-1}, 0}, -903, nullptr},
      {{105, 4, {-1}, 0}, 0, "{\"105\":4294967295}"},
      {{101, 1, {1}, 0}, -945, nullptr},
      {{99, 0, {1}, 0}, -944, nullptr},
      {{101, 7, {1}, 0}, -1, nullptr},
  };
  for (const Case& c : cases) {
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(c.ret, __dp_data_composition(nullptr, &c.dp, 1, &out, nullptr)) << int(c.dp.dpid);
    if (c.json == nullptr) {
      EXPECT_EQ(nullptr, out);
      continue;
    }
    EXPECT_STREQ(c.json, out);
    Free(out);
  }
  // A text with quotes stays one JSON string; time stamps make a time text.
  DpReportObj two[2] = {{103, 2, {0}, 0}, {101, 0, {1}, 1700000000}};
  two[0].value.text = "a\"}";
  char* out = nullptr;
  char* times = nullptr;
  ASSERT_EQ(0, __dp_data_composition(nullptr, two, 2, &out, &times));
  cJSON* parsed = cJSON_Parse(out);
  ASSERT_NE(nullptr, parsed) << out;
  EXPECT_STREQ("a\"}", cJSON_GetObjectItem(parsed, "103")->valuestring);
  cJSON_Delete(parsed);
  EXPECT_STREQ("{\"101\":1700000000}", times);
  Free(out);
  Free(times);
  times = nullptr;
  ASSERT_EQ(0, __dp_data_composition(nullptr, two, 1, &out, &times));
  EXPECT_EQ(nullptr, times);
  Free(out);
  EXPECT_EQ(-2, __dp_data_composition(nullptr, nullptr, 1, &out, nullptr));
}

}  // namespace
