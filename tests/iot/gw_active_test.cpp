// Activation pieces that need no cloud: the token text split within its
// length, the choice of the next provisioning method, data-point schemas
// parsed as JSON arrays, and the connect monitor's station reconnect.
#include "orvi_iot_sdk/gw_cntl/gw_active.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestRoot.h"
#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/sys_serv/ov_work_queue.h"
#include "orvi_iot_sdk/wifi/wf_adapter.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "sdk_test_env.h"
#include "sdk_test_radio.h"

namespace {

TEST(GwActive, TokenTextIsSplitWithinItsLength) {
  sdktest::EnsureBase();
  sdktest::RegisterTestRadio();
  GwWorkState& w = get_gw_cntl()->gw_wsm;
  struct Case {
    const char* token;
    int refused;
    const char* region;
    const char* tok;
    const char* reg_key;
  } cases[] = {
      {"AZ123", 0, "AZ", "123", ""},
      {"AZ12345678abcd", 0, "AZ", "12345678", "abcd"},
      {"EU12345678abcdXY", 0, "EU", "12345678", "abcd"},
      {"A", 0, "A", "", ""},
      {"AZ12345678abcdXYZ", 1, "", "", ""},
  };
  for (const Case& c : cases) {
    memset(&w, 0, sizeof(w));
    int ret = gw_user_token_bind(c.token);
    if (c.refused) {
      EXPECT_EQ(-1, ret) << c.token;
      continue;
    }
    EXPECT_STREQ(w.region, c.region) << c.token;
    EXPECT_STREQ(w.token, c.tok) << c.token;
    EXPECT_STREQ(w.reg_key, c.reg_key) << c.token;
  }
  EXPECT_EQ(-2, gw_user_token_bind(nullptr));
  // The token never reaches the log.
  EXPECT_FALSE(sdktest::LogHas("12345678"));
}

TEST(GwActive, NextProvisioningMethod) {
  GwCntl* gw = get_gw_cntl();
  struct Case {
    uint8_t method, start_mode, nc_tp, r;
    uint8_t expect_nc;
  } cases[] = {
      {0, 0, GW_NC_SMART_CFG, 0, GW_NC_SMART_CFG}, {0, 0, GW_NC_AP_CFG, 1, GW_NC_AP_CFG},
      {1, 2, GW_NC_SMART_CFG, 2, GW_NC_AP_CFG},    {1, 2, GW_NC_AP_CFG, 2, GW_NC_SMART_CFG},
      {3, 2, GW_NC_CONNECTING, 2, GW_NC_AP_CFG},   {3, 1, GW_NC_CONNECTING, 2, GW_NC_SMART_CFG},
      {0, 0, GW_NC_CONNECTING, 1, GW_NC_AP_CFG},   {0, 1, GW_NC_AP_RESULT, 0, GW_NC_SMART_CFG},
  };
  for (const Case& c : cases) {
    gw->cfg_method = c.method;
    gw->start_mode = c.start_mode;
    gw->gw_wsm.nc_tp = c.nc_tp;
    EXPECT_EQ(0, __wf_reset(c.r, 0));
    EXPECT_EQ(gw->gw_wsm.nc_tp, c.expect_nc) << int(c.method) << " " << int(c.start_mode) << " " << int(c.nc_tp);
  }
  gw->cfg_method = 4;
  EXPECT_EQ(-1, __wf_reset(0, 0));
  gw->cfg_method = 0;
}

std::string Objects(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i) text += ",";
    text += "{\"id\":" + std::to_string(i + 1) + ",\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}}";
  }
  return text + "]";
}

TEST(GwActive, SchemasAreParsedAsJsonArrays) {
  sdktest::EnsureBase();
  struct Case {
    std::string schema;
    int result;
    int count;
  } cases[] = {
      {"[{\"id\":101,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":10}}]", 0, 1},
      {"[{\"id\":101,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":0}}]", -803, 0},
      {"[{\"id\":\"7\",\"mode\":\"ro\",\"type\":\"obj\",\"property\":{\"type\":\"enum\",\"range\":[\"a\",\"}\",\"{\"]}}]", 0,
       1},
      {"[{\"id\":256,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}}]", -1, 0},
      {"[{\"id\":-1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}}]", -1, 0},
      {"[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"string\",\"maxlen\":4097}}]", -1, 0},
      {"[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"fancy\"}}]", -920, 0},
      {"[{\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}}]", -803, 0},
      {"[{\"id\":1,\"mode\":\"rw\",\"type\":\"raw\"}]", 0, 1},
      {Objects(254), 0, 254},
      {Objects(255), -929, 0},
      {"{\"id\":1}", -802, 0},
      {"[{\"id\":1,", -802, 0},
  };
  for (const Case& c : cases) {
    DpDesc* dps = nullptr;
    uint8_t count = 0;
    EXPECT_EQ(c.result, gw_parse_schema(c.schema.c_str(), &dps, &count)) << c.schema.substr(0, 80);
    if (c.result == 0) {
      EXPECT_EQ(count, c.count);
      gw_free_dps(dps, count);
    }
  }
  // A value without "scale" has scale 0; enum texts are kept whole.
  DpDesc* dps = nullptr;
  uint8_t count = 0;
  ASSERT_EQ(0, gw_parse_schema("[{\"id\":3,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":-5,"
                               "\"max\":5}},{\"id\":4,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"enum\","
                               "\"range\":[\"x}y\"]}}]",
                               &dps, &count));
  EXPECT_EQ(dps[0].scale, 0);
  EXPECT_EQ(dps[0].min, -5);
  EXPECT_STREQ(dps[1].range[0], "x}y");
  gw_free_dps(dps, count);
}

const char kBindId[] = "devbind0001";

GwDevice* NewDevice(const char* id) {
  auto* dev = static_cast<GwDevice*>(Malloc(sizeof(GwDevice)));
  memset(dev, 0, sizeof(*dev));
  strcpy(dev->id, id);
  dev->bind = 1;
  return dev;
}

// The records of an id in the device list, deleted ones included.
std::vector<GwDevice*> RecordsOf(const char* id) {
  std::vector<GwDevice*> found;
  for (GwDevice* dev = get_gw_cntl()->dev_list; dev != nullptr; dev = dev->next) {
    if (strcmp(dev->id, id) == 0) found.push_back(dev);
  }
  return found;
}

// The device table holds one record per id: binding with data points
// replaces a record of the id put there without them, and is counted once.
// Unbinding marks it deleted; unbinding again says it is already unbound
// until the delete timer freed it, then that it is unknown.
TEST(GwActive, ABindReplacesTheRecordOfItsIdAndUnbindsOnce) {
  sdktest::EnsureBase();
  GwCntl* gw = get_gw_cntl();
  const char* schema = "[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}}]";
  const uint32_t before = gw->dev_num;
  ASSERT_EQ(0, gw_lc_bind_device_pk(NewDevice(kBindId), 0));
  EXPECT_EQ(before + 1, gw->dev_num);
  ASSERT_EQ(0, __gw_lc_bind_device(NewDevice(kBindId), schema));
  ASSERT_EQ(1u, RecordsOf(kBindId).size());
  EXPECT_EQ(before + 1, gw->dev_num);
  EXPECT_EQ(1, RecordsOf(kBindId)[0]->attach);
  EXPECT_EQ(1, RecordsOf(kBindId)[0]->dp_num);
  EXPECT_EQ(RecordsOf(kBindId)[0], gw_find_device(kBindId));
  // Bound and attached: a further bind is skipped.
  ASSERT_EQ(0, __gw_lc_bind_device(NewDevice(kBindId), schema));
  EXPECT_EQ(1u, RecordsOf(kBindId).size());
  EXPECT_EQ(before + 1, gw->dev_num);

  struct Step {
    bool delete_timer_ran;  // the delete timer ran before this unbind
    const char* text;
    uint32_t dev_num;
  } steps[] = {
      {false, "unbind ok.curr dev num:", before},
      {false, "device is already unbinded", before},
      {true, "not find. curr dev num:", before},
  };
  for (const Step& st : steps) {
    if (st.delete_timer_ran) __tmm_dev_delete(nullptr);
    sdktest::ClearLog();
    EXPECT_EQ(0, gw_lc_unbind_device(kBindId)) << st.text;
    // The timer itself must not free the record behind this test's back.
    gw_stop_timer(GW_TM_DEV_DELETE);
    EXPECT_TRUE(sdktest::LogHas(st.text)) << st.text;
    EXPECT_EQ(st.dev_num, gw->dev_num) << st.text;
    EXPECT_EQ(nullptr, gw_find_device(kBindId)) << st.text;
  }
  EXPECT_TRUE(RecordsOf(kBindId).empty());
}

// The activation answer: the keys and the device id must be there and fit
// their fields; a device of ability 2 needs the schema and its id; the
// first-app method needs the app's ids; the schema is handed on as its text.
TEST(GwActive, ActivationAnswerMembersMustBeThereAndFit) {
  sdktest::EnsureBase();
  const std::string keys = "\"secKey\":\"0123456789abcdef\",\"localKey\":\"fedcba9876543210\",\"devId\":\"dev01\"";
  struct Case {
    std::string result;
    uint8_t abi;
    int first_app;
    int expect;
    const char* schema;  // expected schema text, null for none
  } cases[] = {
      {"{" + keys + "}", 0, 0, 0, nullptr},
      {"{" + keys + ",\"schemaId\":\"s1\",\"schema\":\"[]\"}", 0, 0, 0, "[]"},
      {"{" + keys + ",\"schemaId\":\"s1\"}", 2, 0, -803, nullptr},
      {"{" + keys + ",\"schema\":\"[]\"}", 2, 0, -803, nullptr},
      {"{" + keys + ",\"schemaId\":\"s1\",\"schema\":\"[1]\"}", 2, 0, 0, "[1]"},
      {"{" + keys + "}", 0, 1, -803, nullptr},
      {"{" + keys + ",\"wxAppId\":\"a\",\"wxDevId\":\"b\"}", 0, 1, 0, nullptr},
      {"{\"secKey\":\"0123456789abcdef0\",\"localKey\":\"k\",\"devId\":\"d\"}", 0, 0, -803, nullptr},
      {"{\"secKey\":\"k\",\"localKey\":\"k\",\"devId\":\"" + std::string(26, 'd') + "\"}", 0, 0, -803, nullptr},
      {"{\"secKey\":\"k\",\"localKey\":7,\"devId\":\"d\"}", 0, 0, -803, nullptr},
      // A schema id too long for its field is left out, not cut.
      {"{" + keys + ",\"schemaId\":\"" + std::string(17, 's') + "\"}", 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    cJSON* result = cJSON_Parse(c.result.c_str());
    ASSERT_NE(nullptr, result) << c.result;
    GwActivationAnswer answer;
    EXPECT_EQ(c.expect, gw_read_activation_answer(result, c.abi, c.first_app, &answer)) << c.result;
    if (c.expect == 0) {
      EXPECT_STREQ("0123456789abcdef", answer.key);
      EXPECT_STREQ("dev01", answer.dev_id);
      EXPECT_EQ(c.first_app != 0 ? std::string("a") : std::string(), answer.wx_app_id);
      EXPECT_EQ(std::string(c.result.find("\"schemaId\":\"s1\"") != std::string::npos ? "s1" : ""), answer.s_id);
      if (c.schema == nullptr) {
        EXPECT_EQ(nullptr, answer.schema) << c.result;
      } else {
        EXPECT_STREQ(c.schema, answer.schema) << c.result;
      }
    }
    cJSON_Delete(result);
  }
}

// The summer-time ranges the endpoint answer gave are loaded at activation:
// pairs of [start, end]; more than 6 are cut, malformed ones skipped, a text
// that is no array clears the table.
TEST(GwActive, SummerTimeTableFromTheActivationRecord) {
  sdktest::EnsureBase();
  GwActvInfo& ai = get_gw_cntl()->gw_ai;
  struct Case {
    const char* text;
    int result;
    uint32_t inside;   // a time that is summer time afterwards (0: none)
    uint32_t outside;  // one that is not
  } cases[] = {
      {"[[1711846800,1729990800]]", 0, 1720000000u, 1730000000u},
      {"[[10,20],[30,\"x\"],[50,40],[100,200]]", 0, 150u, 45u},
      {"[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14]]", 0, 11u, 13u},
      {"{\"not\":\"an array\"}", -802, 0u, 150u},
      {"", -802, 0u, 1720000000u},
  };
  for (const Case& c : cases) {
    strncpy(ai.s_time_z, c.text, sizeof(ai.s_time_z) - 1);
    EXPECT_EQ(c.result, gw_load_sum_time_zone_tbl()) << c.text;
    if (c.inside != 0) {
      EXPECT_EQ(1, uni_is_summer_time(c.inside)) << c.text;
    }
    EXPECT_EQ(0, uni_is_summer_time(c.outside)) << c.text;
  }
  memset(ai.s_time_z, 0, sizeof(ai.s_time_z));
}

// The log upload message: its request id is required, the log is read from
// the device path under the simulated root, and nothing is announced unless
// the upload went through (here no cloud answers the storage configuration).
TEST(GwActive, LogUploadNeedsItsIdItsFileAndTheStorage) {
  sdktest::EnsureBase();
  TestRoot root;
  EXPECT_EQ(OPRT_INVALID_PARM, gw_upload_log(nullptr));
  EXPECT_EQ(OPRT_INVALID_PARM, gw_upload_log(""));
  EXPECT_EQ(OPRT_INVALID_PARM, gw_upload_log(std::string(GW_LOG_UUID_MAX + 1, 'u').c_str()));
  struct Case {
    const char* uuid;
    const char* file;
    const char* expect;
  } cases[] = {
      {nullptr, nullptr, "Param is null."},
      {"", nullptr, "Param is null."},
      {"u-1", nullptr, "no log file exist"},
      {"u-2", "line one\n", "cloud_get_storage_config error"},
  };
  for (const Case& c : cases) {
    sdktest::ClearLog();
    if (c.file != nullptr) root.WriteFile("/tmp/orvi.log", c.file);
    MessageInfo msg{};
    if (c.uuid != nullptr) {
      msg.msgDataLen = strlen(c.uuid) + 1;
      msg.pMsgData = Malloc(msg.msgDataLen);
      ASSERT_NE(nullptr, msg.pMsgData);
      memcpy(msg.pMsgData, c.uuid, msg.msgDataLen);
    }
    __gw_upload_log_cb(&msg);
    EXPECT_TRUE(sdktest::LogHas(c.expect)) << c.expect;
    EXPECT_FALSE(sdktest::LogHas("\"logUrl\"")) << c.expect;
  }
  // The missing file is looked for under the root, not on the host's /tmp.
  sdktest::ClearLog();
  std::remove(root.Host("/tmp/orvi.log").c_str());
  MessageInfo msg{};
  msg.msgDataLen = 4;
  msg.pMsgData = Malloc(4);
  ASSERT_NE(nullptr, msg.pMsgData);
  memcpy(msg.pMsgData, "u-3", 4);
  __gw_upload_log_cb(&msg);
  EXPECT_TRUE(sdktest::LogHas("no log file exist: " + root.Host("/tmp/orvi.log")));
}

// After 60 runs without the router the monitor reconnects the station. On a
// Wi-Fi door that takes seconds, so it runs on the work queue: the monitor
// (a timer message) returns at once and the message thread stays free.
TEST(GwActive, TheStationReconnectRunsOffTheMonitorsThread) {
  sdktest::EnsureBase();
  ASSERT_EQ(0, ov_work_queue_init());
  static sdktest::Counter* connects = new sdktest::Counter;
  static std::atomic<pthread_t> connect_thread{};
  static std::string connected_ssid;
  connects->Reset();
  static const WfAdapterOps adapter = {
      [](int) { return 0; },
      [](int* mode) {
        *mode = WF_MODE_STATION;
        return 0;
      },
      [](const char* ssid, const char*) {
        connected_ssid = ssid;
        connect_thread = pthread_self();
        connects->Add();
        return 0;
      },
      []() { return 0; },
      [](int* stat) {
        *stat = WF_STATION_CONNECTING;  // no router
        return 0;
      },
      nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  wf_adapter_register(&adapter);
  GwCntl* gw = get_gw_cntl();
  GwWorkState saved_wsm = gw->gw_wsm;
  uint8_t saved_ext = get_gw_ext_stat();
  set_gw_ext_stat(2);
  gw->gw_wsm.nc_tp = 6;
  snprintf(gw->gw_wsm.ssid, sizeof(gw->gw_wsm.ssid), "%s", "router");
  for (int run = 1; run < 60; ++run) __gw_connect_monitor__cb(nullptr);
  EXPECT_FALSE(connects->WaitAtLeast(1, 200));
  __gw_connect_monitor__cb(nullptr);
  ASSERT_TRUE(connects->WaitAtLeast(1, 5000));
  EXPECT_FALSE(pthread_equal(connect_thread.load(), pthread_self()));
  EXPECT_EQ("router", connected_ssid);
  EXPECT_TRUE(sdktest::WaitForLog("station reconnect finished"));
  gw->gw_wsm = saved_wsm;
  set_gw_ext_stat(saved_ext);
  wf_adapter_register(nullptr);
  sdktest::RegisterTestRadio();
}

// The reconnect on the work queue and the message thread's radio changes
// take turns: a mode switch asked for while the station reconnects waits
// until the connect has returned, so it is not undone by it.
TEST(GwActive, ARadioChangeWaitsForTheStationReconnect) {
  static std::atomic<int> step{0};   // 1 connecting, 2 released, 3 connect returned
  static std::atomic<int> mode_set_at{0};
  step = 0;
  mode_set_at = 0;
  static const WfAdapterOps adapter = {
      [](int) {
        mode_set_at = step.load();
        return 0;
      },
      nullptr,
      [](const char*, const char*) {
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        step = 3;
        return 0;
      },
      []() { return 0; },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  wf_adapter_register(&adapter);
  std::thread reconnect([] { EXPECT_EQ(0, wf_station_reconnect("router", "secret")); });
  while (step.load() != 1) std::this_thread::yield();
  std::thread mode([] { wf_wk_mode_set(WF_MODE_SNIFFER); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));   // time enough to overtake, were it let
  EXPECT_EQ(0, mode_set_at.load());
  step = 2;
  reconnect.join();
  mode.join();
  EXPECT_EQ(3, mode_set_at.load());
  wf_adapter_register(nullptr);
  sdktest::RegisterTestRadio();
}

}  // namespace
