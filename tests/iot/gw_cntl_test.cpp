// The gateway record at start: arguments checked, an activated device's
// stored state kept and the device bound again with its stored schema, a
// second start changing nothing; the network status of every work mode
// (keep-AP included) and the access point's SSID and password by preference.
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "sdk_test_cmmod.h"
#include "sdk_test_env.h"
#include "sdk_test_radio.h"
#include "WaitUntil.h"

namespace {

TEST(GwCntl, AnActivatedDeviceStartsWithItsStoredStateOnce) {
  sdktest::EnsureBase();
  sdktest::RegisterTestRadio();
  char tmpl[] = "/tmp/gwcntl.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = std::string(tmpl) + "/";
  const uint8_t key[16] = {9};
  ASSERT_EQ(0, ws_db_init(dir.c_str(), key, 16));
  ASSERT_EQ(0, cmmod_init());

  GwConfig bad_kind = {0, 0, 0, 0};
  EXPECT_EQ(-2, gw_cntl_init(&bad_kind, "pk", "1.0.0", nullptr, 2, nullptr, 0));
  EXPECT_EQ(-2, gw_cntl_init(&bad_kind, "pk", "not a version", nullptr, 0, nullptr, 0));

  GwBaseInfo bi = {};
  strcpy(bi.uuid, "uuid0001");
  strcpy(bi.auth_key, "authkey0001");
  ASSERT_EQ(0, wd_gw_base_if_write(&bi));
  GwWorkState wsm = {};
  wsm.nc_tp = GW_NC_CONNECTING;
  wsm.stat = GW_STAT_ACTIVATED;
  strcpy(wsm.token, "12345678");
  strcpy(wsm.region, "AZ");
  ASSERT_EQ(0, wd_gw_wsm_write(&wsm));
  GwDescInfo di = {};
  strcpy(di.id, "devid0001");
  strcpy(di.pk, "ProductKey000001");
  strcpy(di.swv, "1.1.23");
  strcpy(di.dev_swv, "1.1.23");
  strcpy(di.pv, "2.1");  // written by an older build
  strcpy(di.bv, "30.01");
  strcpy(di.lpv, "3.3");
  strcpy(di.cadv, "1.0.1");
  strcpy(di.cdv, "1.0.0");
  strcpy(di.s_id, "schema01");
  ASSERT_EQ(0, wd_gw_desc_if_write(&di));
  GwActvInfo ai = {};
  strcpy(ai.key, "secretkey0000001");
  strcpy(ai.lckey, "localkey00000001");
  strcpy(ai.h_url, "http://api.orvi.example/api");
  strcpy(ai.mq_url, "mq.orvi.example");
  strcpy(ai.time_z, "+01:00");
  ASSERT_EQ(0, wd_gw_actv_if_write(&ai));
  ASSERT_EQ(0, wd_dev_schema_write("schema01",
                                   "[{\"id\":101,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}}]"));

  // The product key compares without regard to case. The process-wide
  // "isFK" setting is copied at start.
  GwConfig cfg = {0, 0, 0, 0};
  gw_set_fk_setting(1);
  ASSERT_EQ(0, gw_cntl_init(&cfg, "productkey000001", "1.1.23", "1.1.23", 0, nullptr, 0));
  gw_set_fk_setting(0);
  GwCntl* gw = get_gw_cntl();
  EXPECT_EQ(1u, gw->fk_flag);
  EXPECT_EQ(gw->gw_wsm.stat, GW_STAT_ACTIVATED);
  EXPECT_STREQ(gw->gw_if.pv, "2.2");
  EXPECT_EQ(gw->gw_if.sync, 1u);  // the changed description is reported once online
  GwDevice* self = gw_find_device("devid0001");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->dp_num, 1);
  EXPECT_EQ(self->dps[0].id, 101);
  // A second start returns at once and changes nothing.
  EXPECT_EQ(0, gw_cntl_init(&cfg, "other", "9.9.9", nullptr, 0, nullptr, 0));
  EXPECT_STREQ(gw->gw_if.swv, "1.1.23");

  // The router lost while online leaves a "router" trace: previous and new
  // status. Without the command link the online log keeps it in a file.
  ASSERT_EQ(0, log_serv_init(nullptr, dir.c_str()));
  gw_set_mqtt_online(1);
  int st = 0;
  ASSERT_EQ(0, get_wf_gw_nw_status(&st));
  EXPECT_EQ(7, st);
  sdktest::TestStationStatus() = WF_STATION_CONNECTING;
  ASSERT_EQ(0, get_wf_gw_nw_status(&st));
  EXPECT_EQ(5, st);
  std::string stored;
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream in(std::string(log_serv_dir()) + "logseq0");
    std::getline(in, stored);
    return !stored.empty();
  }));
  EXPECT_EQ(0u, stored.find("router | 30.01 | ")) << stored;
  EXPECT_NE(std::string::npos, stored.find(" | erc:0 | [10:7 | 11:5]/")) << stored;
  EXPECT_TRUE(sdktest::StopLogServ());
  ASSERT_NE(nullptr, gw_get_def_log_seq());
  gw_set_mqtt_online(0);
  sdktest::TestStationStatus() = WF_STATION_GOT_IP;
  kvs_uninit();
  std::filesystem::remove_all(dir);
}

std::atomic<int> g_last_status{-1};

// A start that fails after the locks were made releases them; a gateway whose
// firmware attributes changed in type is reset to factory state, one whose
// attribute version changed keeps its state and reports the change.
TEST(GwCntl, FailedStartsReleaseAndAttributeChangesReset) {
  sdktest::EnsureBase();
  sdktest::RegisterTestRadio();
  gw_cntl_reset_for_test();
  char tmpl[] = "/tmp/gwcntl.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = std::string(tmpl) + "/";
  const uint8_t key[16] = {7};
  ASSERT_EQ(0, ws_db_init(dir.c_str(), key, 16));
  ASSERT_EQ(0, cmmod_init());

  // No base record: -936, nothing kept.
  GwConfig gw_cfg = {1, 0, 0, 1};  // smart-config first: no access point in a unit test
  GwFwAttribute attrs[] = {{3, "1.0.0"}};
  EXPECT_EQ(-936, gw_cntl_init(&gw_cfg, "ProductKey000002", "2.0.0", nullptr, 0, attrs, 1));
  EXPECT_EQ(nullptr, get_gw_cntl()->lock);
  EXPECT_EQ(0u, get_gw_cntl()->inited);

  GwBaseInfo bi = {};
  strcpy(bi.uuid, "uuid0002");
  strcpy(bi.auth_key, "authkey0002");
  ASSERT_EQ(0, wd_gw_base_if_write(&bi));
  GatewayCallbacks cbs = {};
  cbs.gw_status_cb = [](int status) { g_last_status = status; };
  gw_cntl_set_callbacks(&cbs);
  ASSERT_EQ(0, gw_cntl_init(&gw_cfg, "ProductKey000002", "2.0.0", nullptr, 0, attrs, 1));
  EXPECT_EQ(2, g_last_status.load());  // a fresh store: factory state
  EXPECT_EQ(1, get_gw_cntl()->gw_if.attr_num);

  // The same attribute type with a new version: no reset; not activated, so no sync.
  struct Case {
    GwFwAttribute attr;
    int reset;
    const char* note;
  } cases[] = {
      {{3, "1.0.1"}, 0, "attribute version"},
      {{4, "1.0.1"}, 1, "attribute type check fail. idx:0 tp:3 input:4"},
  };
  for (const Case& c : cases) {
    gw_cntl_reset_for_test();
    gw_cntl_set_callbacks(&cbs);
    g_last_status = -1;
    sdktest::ClearLog();
    GwFwAttribute changed[] = {c.attr};
    ASSERT_EQ(0, gw_cntl_init(&gw_cfg, "ProductKey000002", "2.0.0", nullptr, 0, changed, 1)) << c.note;
    EXPECT_EQ(c.reset ? 2 : -1, g_last_status.load()) << c.note;
    EXPECT_STREQ("1.0.1", get_gw_cntl()->gw_if.attr[0].ver) << c.note;
    if (c.reset) {
      EXPECT_TRUE(sdktest::LogHas(c.note));
    }
  }
  // Another attribute count resets too.
  gw_cntl_reset_for_test();
  gw_cntl_set_callbacks(&cbs);
  g_last_status = -1;
  ASSERT_EQ(0, gw_cntl_init(&gw_cfg, "ProductKey000002", "2.0.0", nullptr, 0, nullptr, 0));
  EXPECT_EQ(2, g_last_status.load());
  EXPECT_TRUE(sdktest::LogHas("attr_num change,gw_if.attr_num:1 attr_num:0"));
  gw_cntl_reset_for_test();
  kvs_uninit();
  std::filesystem::remove_all(dir);
}

// The network status by configuration type, work mode, router connection,
// MQTT link and extended state; with the access point kept up (work mode
// 4), 4 while MQTT is offline and 8 once it is online.
TEST(GwCntl, NetworkStatusOfEveryWorkMode) {
  sdktest::EnsureBase();
  sdktest::RegisterTestRadio();
  GwCntl* gw = get_gw_cntl();
  uint8_t saved_nc = gw->gw_wsm.nc_tp;
  uint8_t saved_ext = get_gw_ext_stat();
  const int kUp = WF_STATION_GOT_IP, kDown = WF_STATION_CONNECTING;
  struct Case {
    uint8_t nc_tp;
    int mode;
    int station;
    int mqtt;
    uint8_t ext;
    int status;
    uint8_t ready;
  } cases[] = {
      {GW_NC_CONNECTING, WF_MODE_STATION_AP, kUp, 0, GW_EXT_NORMAL, 4, 1},
      {GW_NC_CONNECTING, WF_MODE_STATION_AP, kUp, 1, GW_EXT_NORMAL, 8, 2},
      {GW_NC_AP_RESULT, WF_MODE_STATION_AP, kUp, 1, GW_EXT_NORMAL, 8, 2},
      {GW_NC_CONNECTING, WF_MODE_STATION_AP, kDown, 0, GW_EXT_NORMAL, 3, 1},
      {GW_NC_CONNECTING, WF_MODE_STATION_AP, kDown, 1, GW_EXT_NORMAL, 3, 1},
      {GW_NC_CONNECTING, WF_MODE_AP, kUp, 0, GW_EXT_NORMAL, 3, 1},
      {GW_NC_AP_CFG, WF_MODE_STATION_AP, kDown, 0, GW_EXT_NORMAL, 2, 1},
      {GW_NC_AP_CFG, WF_MODE_AP, kDown, 0, GW_EXT_NORMAL, 2, 1},
      {GW_NC_CONNECTING, WF_MODE_STATION, kDown, 0, GW_EXT_NORMAL, 5, 0},
      {GW_NC_CONNECTING, WF_MODE_STATION, kUp, 0, GW_EXT_NORMAL, 6, 1},
      {GW_NC_CONNECTING, WF_MODE_STATION, kUp, 1, GW_EXT_NORMAL, 7, 2},
      {GW_NC_CONNECTING, WF_MODE_STATION, kUp, 0, GW_EXT_OTHER, 10, 2},
      {GW_NC_SMART_CFG, WF_MODE_STATION, kUp, 0, GW_EXT_NORMAL, 1, 0},
      {GW_NC_CONNECTING, WF_MODE_SNIFFER, kUp, 0, GW_EXT_NORMAL, 1, 0},
      {GW_NC_LOWPOWER, WF_MODE_STATION, kUp, 0, GW_EXT_NORMAL, 0, 0},
      {GW_NC_CONNECTING, WF_MODE_LOWPOWER, kUp, 0, GW_EXT_NORMAL, 0, 0},
      {GW_NC_CONNECTING, WF_MODE_STATION, kUp, 1, GW_EXT_GIVEN_UP, 9, 2},
      {GW_NC_CONNECTING, WF_MODE_STATION, kUp, 1, GW_EXT_REFUSED, 13, 2},
      {GW_NC_CONNECTING, WF_MODE_STATION_AP, kUp, 1, GW_EXT_INVALID, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("nc_tp " + std::to_string(c.nc_tp) + " mode " + std::to_string(c.mode) + " station " +
                 std::to_string(c.station) + " mqtt " + std::to_string(c.mqtt) + " ext " + std::to_string(c.ext));
    gw->gw_wsm.nc_tp = c.nc_tp;
    sdktest::TestWorkMode() = c.mode;
    sdktest::TestStationStatus() = c.station;
    gw_set_mqtt_online(c.mqtt);
    set_gw_ext_stat(c.ext);
    int st = -1;
    ASSERT_EQ(0, get_wf_gw_nw_status(&st));
    EXPECT_EQ(c.status, st);
    EXPECT_EQ(c.ready, get_gw_nw_status());
  }
  EXPECT_EQ(-2, get_wf_gw_nw_status(nullptr));
  gw_set_mqtt_online(0);
  set_gw_ext_stat(saved_ext);
  gw->gw_wsm.nc_tp = saved_nc;
  sdktest::TestWorkMode() = WF_MODE_STATION;
  sdktest::TestStationStatus() = WF_STATION_GOT_IP;
}

// The access point's SSID and password: the device's own first, then the
// ones stored in gw_bi, then "HelioHome" open; the station MAC's last two
// bytes follow the SSID, and a password selects security mode 3.
TEST(GwCntl, AccessPointConfigurationByPreference) {
  sdktest::EnsureBase();
  sdktest::RegisterTestRadio();
  WfApCfg& started = sdktest::TestApStarted();
  GwBaseInfo saved_bi = get_gw_cntl()->gw_bi;
  GwBaseInfo& bi = get_gw_cntl()->gw_bi;
  struct Case {
    const char* dev_ssid;  // null: the device set none
    const char* dev_passwd;
    const char* bi_ssid;
    const char* bi_passwd;
    const char* ssid;
    const char* passwd;
    uint8_t security;
  } cases[] = {
      {nullptr, nullptr, "", "", "HelioHome-ABCD", "", 0},
      {nullptr, nullptr, "DoorAP", "bipass12", "DoorAP-ABCD", "bipass12", 3},
      {"MyDoor", "devpass1", "DoorAP", "bipass12", "MyDoor-ABCD", "devpass1", 3},
      {"OpenDoor", nullptr, "DoorAP", "bipass12", "OpenDoor-ABCD", "", 0},
      {"MyDoor", "devpass1", "", "", "MyDoor-ABCD", "devpass1", 3},
      {"", "devpass1", "DoorAP", "", "DoorAP-ABCD", "", 0},  // an empty SSID sets none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssid);
    ASSERT_EQ(0, gw_wf_set_ap_info(c.dev_ssid, c.dev_passwd));
    strcpy(bi.ap_ssid, c.bi_ssid);
    strcpy(bi.ap_passwd, c.bi_passwd);
    memset(&started, 0, sizeof(started));
    ASSERT_EQ(0, __wf_ap_config());
    EXPECT_STREQ(c.ssid, started.ssid);
    EXPECT_EQ(strlen(c.ssid), static_cast<size_t>(started.ssid_len));
    EXPECT_STREQ(c.passwd, started.passwd);
    EXPECT_EQ(c.security, started.security);
  }
  // What its fields cannot hold is refused and changes nothing.
  ASSERT_EQ(0, gw_wf_set_ap_info("MyDoor", "devpass1"));
  EXPECT_EQ(-2, gw_wf_set_ap_info(std::string(33, 's').c_str(), nullptr));
  EXPECT_EQ(-2, gw_wf_set_ap_info("x", std::string(65, 'p').c_str()));
  ASSERT_EQ(0, __wf_ap_config());
  EXPECT_STREQ("MyDoor-ABCD", started.ssid);
  EXPECT_FALSE(sdktest::LogHas("devpass1"));
  EXPECT_EQ(0, gw_wf_set_ap_info(nullptr, nullptr));
  bi = saved_bi;
}

}  // namespace
