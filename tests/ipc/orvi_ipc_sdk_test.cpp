// The camera layer's public interface: upgrade-progress pacing, the
// notification throttle and the bounds of events and file types. The
// notification uploads and the MQTT messages below it are played by this
// test (it defines their functions, so the library's are not linked in).
#include "orvi_ipc_sdk/orvi_ipc_sdk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_ipc_sdk/mqtt_proto/moto_bus.h"
#include "orvi_ipc_sdk/notification/ipc_notification.h"
#include "sdk_test_env.h"

namespace {
int upload_result = 0;
// The online-log lines of the "notify" sequence, as its error callback
// rendered them.
std::vector<std::string> traces;
LogSeq* notify_seq = nullptr;
void KeepTrace(LogSeq* seq, uint32_t, uint32_t) {
  char* text = nullptr;
  if (make_log_seq_string(seq, &text) != 0) return;
  traces.emplace_back(text);
  Free(text);
}
int uploads = 0;
std::vector<int> reported_dps;
std::vector<std::string> reported_cmds;
std::vector<std::string> mqtt;
}  // namespace

// The one "notify" sequence, made here with a callback that keeps its lines.
int notify_log_seq_init(LogSeq** out) {
  if (notify_seq == nullptr && create_log_seq("notify", KeepTrace, &notify_seq) != 0) return -1;
  if (out != nullptr) *out = notify_seq;
  return 0;
}
// The message is opaque to the camera layer: the fake's own record.
struct NotifyMessage {
  int count;
};
NotifyMessage* notification_message_malloc(int count) { return new NotifyMessage{count}; }
void notification_message_free(NotifyMessage* msg) { delete msg; }
int notification_content_upload_from_buffer_generic(uint32_t, const char*, const uint8_t*, uint32_t, int,
                                                    NotifyMessage*) {
  ++uploads;
  return upload_result;
}
int notification_message_upload_generic(uint8_t dp_id, NotifyMessage*, uint32_t, const char* cmd, const char*,
                                        const char*, const char*) {
  reported_dps.push_back(dp_id);
  reported_cmds.push_back(cmd);
  return 0;
}
int notification_message_upload_with_time(uint8_t dp_id, NotifyMessage*, uint32_t, uint32_t) {
  reported_dps.push_back(dp_id);
  return 0;
}
int mqc_door_bell_press_generic(const char* etype, uint32_t, const char* suffix) {
  mqtt.push_back(std::string("43 ") + etype + " " + suffix);
  return 0;
}
int mqc_door_bell_answer(const char* text) {
  mqtt.push_back(std::string("308 ") + text);
  return 0;
}
int mqc_app_init(int) { return -1; }
int mqc_upgd_progress_rept_v41(uint32_t percent, uint8_t firmware_type, const char*) {
  mqtt.push_back("16 " + std::to_string(percent) + " " + std::to_string(firmware_type));
  return 0;
}
// The gateway's log announcement lives beside the calls above: faked with them.
int mqc_log_notify(const char*, const char*, const char*, const char*, const char*) { return -1; }
// The data-point engine's reports go out through the link as well.
int mqc_get_conn_stat(void) { return 0; }
int mqc_dp_report_async(uint32_t, const char*, uint32_t, MqcPubCb, void*) { return MQC_ERR_OFFLINE; }
int mqc_obj_dp_query(uint32_t, const char*) { return MQC_ERR_OFFLINE; }
int mqc_prot_data_rept(uint32_t protocol, const char* data) {
  mqtt.push_back(std::to_string(protocol) + " " + data);
  return 0;
}
// So does the online log.
int mqc_custom_pub_async(const uint8_t*, uint32_t, const char*, uint8_t, uint32_t, MqcPubCb, void*) {
  return MQC_ERR_OFFLINE;
}
int mqc_custom_pub_sync(const uint8_t*, uint32_t, const char*, uint8_t, uint32_t) { return MQC_ERR_OFFLINE; }
// The cloud streamer joins the moto bus when it starts, and the bus publishes
// through the link above: its registration is played here as well.
int MotoModuleRegist(const char*, MotoModuleHandler) { return 0; }

namespace {

uint32_t clock_now = 1700000000;

// Moves the SDK's clock forward.
void Advance(uint32_t seconds) {
  clock_now += seconds;
  uni_set_posix_time(clock_now, 1);
}

class OrviIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    uni_time_init();
    // Far from every earlier notification and report of this process.
    Advance(1000);
    upload_result = 0;
    uploads = 0;
    reported_dps.clear();
    reported_cmds.clear();
    mqtt.clear();
    traces.clear();
    if (notify_seq != nullptr) clear_log_seq(notify_seq);
    sdktest::ClearLog();
  }
  static int Sent(int percent) {
    return sdktest::LogHas("mqtt report download percent:" + std::to_string(percent) + " ") ? 1 : 0;
  }
  static std::vector<int> SentValues() {
    std::vector<int> out;
    for (const auto& line : sdktest::LogLines()) {
      size_t at = line.find("mqtt report download percent:");
      if (at != std::string::npos) out.push_back(std::stoi(line.substr(at + 29)));
    }
    return out;
  }
};

TEST_F(OrviIpcTest, UpgradeProgressIsPacedWithinTwoSeconds) {
  struct Case {
    std::vector<int> percents;
    std::vector<int> sent;
  } cases[] = {
      {{100, 100}, {100}},       {{10, 12}, {10}},          {{50, 40}, {50, 40}},
      {{10, 17, 18}, {10, 18}},  {{90, 95, 95}, {90, 95}},  {{96, 97}, {96, 97}},
  };
  for (const Case& c : cases) {
    Advance(3);
    sdktest::ClearLog();
    for (int p : c.percents) EXPECT_EQ(0, orvi_ipc_upgrade_progress_report(p));
    EXPECT_EQ(SentValues(), c.sent) << c.percents.front();
  }
  // After two seconds the same value goes out again.
  sdktest::ClearLog();
  Advance(3);
  EXPECT_EQ(0, orvi_ipc_upgrade_progress_report(97));
  EXPECT_EQ(SentValues(), std::vector<int>{97});
  EXPECT_EQ(-1, orvi_ipc_upgrade_progress_report(101));
  EXPECT_TRUE(sdktest::LogHas("invalid percent 101."));
}

TEST_F(OrviIpcTest, MotionNotificationsAreThrottledForAMinute) {
  static uint8_t picture[ORVI_MOTION_SNAPSHOT_MAX + 1];
  EXPECT_EQ(-2, orvi_ipc_notify_motion_detect(picture, ORVI_MOTION_SNAPSHOT_MAX + 1, ORVI_NOTIFY_JPEG));
  EXPECT_EQ(-2, orvi_ipc_notify_motion_detect(nullptr, 10, ORVI_NOTIFY_JPEG));
  EXPECT_EQ(-2, orvi_ipc_notify_motion_detect(picture, 10, ORVI_NOTIFY_PFM));
  ASSERT_EQ(0, orvi_ipc_notify_motion_detect(picture, ORVI_MOTION_SNAPSHOT_MAX, ORVI_NOTIFY_JPEG));
  EXPECT_EQ(reported_dps, std::vector<int>{115});
  Advance(30);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(-1, orvi_ipc_notify_motion_detect(picture, 10, ORVI_NOTIFY_PNG));
    EXPECT_EQ(i == 5, sdktest::LogHas("notify error tag:too_fast")) << i;
  }
  Advance(40);  // 70 s after the last that went out
  EXPECT_EQ(0, orvi_ipc_notify_motion_detect(picture, 10, ORVI_NOTIFY_PNG));
  EXPECT_EQ(reported_dps, (std::vector<int>{115, 115}));
  // A failed upload is retried once, not announced, and leaves the throttle alone.
  Advance(70);
  upload_result = -5;
  uploads = 0;
  EXPECT_EQ(-5, orvi_ipc_notify_motion_detect(picture, 10, ORVI_NOTIFY_PNG));
  EXPECT_EQ(uploads, 2);
  upload_result = 0;
  EXPECT_EQ(0, orvi_ipc_notify_motion_detect(picture, 10, ORVI_NOTIFY_PNG));
}

TEST_F(OrviIpcTest, EventsAndFileTypesWithinTheirTables) {
  const uint8_t picture[4] = {1, 2, 3, 4};
  struct Case {
    int file_type;
    int event;
    int result;
  } cases[] = {{ORVI_NOTIFY_JPEG, 22, 0}, {ORVI_NOTIFY_JPEG, 23, -2}, {ORVI_NOTIFY_JPEG, -1, -2},
               {ORVI_NOTIFY_PFM, 1, 0},   {4, 1, -2},                 {-1, 1, -2}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, orvi_ipc_notify_with_event(picture, 4, c.file_type, c.event)) << c.file_type << " " << c.event;
  }
  EXPECT_EQ(reported_cmds, (std::vector<std::string>{"ipc_io_alarm_2", "ipc_doorbell"}));
  EXPECT_EQ(-2, orvi_ipc_notify_with_event(nullptr, 4, ORVI_NOTIFY_JPEG, 1));
  EXPECT_EQ(-2, orvi_ipc_notify_with_event(picture, 0, ORVI_NOTIFY_JPEG, 1));
  EXPECT_EQ(-1, orvi_ipc_notify_generic(nullptr));

  // A notification whose upload failed is not announced, and fails; event 0
  // stays free for the next try.
  reported_cmds.clear();
  upload_result = -7;
  EXPECT_EQ(-7, orvi_ipc_notify_with_event(picture, 4, ORVI_NOTIFY_JPEG, 0));
  EXPECT_TRUE(reported_cmds.empty());
  upload_result = 0;
  EXPECT_EQ(0, orvi_ipc_notify_with_event(picture, 4, ORVI_NOTIFY_JPEG, 0));
  EXPECT_EQ(-1, orvi_ipc_notify_with_event(picture, 4, ORVI_NOTIFY_JPEG, 0));
  EXPECT_EQ(0, orvi_ipc_notify_with_event(picture, 4, ORVI_NOTIFY_JPEG, 9));  // other events are not throttled
}

TEST_F(OrviIpcTest, DoorbellPressesAndAnswers) {
  const uint8_t picture[4] = {1, 2, 3, 4};
  EXPECT_EQ(-2, orvi_ipc_notify_door_bell_press_generic(2, picture, 4, ORVI_NOTIFY_JPEG));
  EXPECT_EQ(-2, orvi_ipc_notify_door_bell_press_generic(0, nullptr, 4, ORVI_NOTIFY_JPEG));
  EXPECT_EQ(-2, orvi_ipc_notify_door_bell_press_generic(0, picture, 4, ORVI_NOTIFY_MEDIA));
  EXPECT_EQ(0, orvi_ipc_notify_door_bell_press_generic(1, nullptr, 0, 0));
  EXPECT_EQ(0, orvi_ipc_notify_door_bell_press_generic(0, picture, 4, ORVI_NOTIFY_PNG));
  EXPECT_EQ(mqtt, (std::vector<std::string>{"43 ac_doorbell jpeg", "43 doorbell png"}));
  EXPECT_EQ(reported_dps, std::vector<int>{154});
  mqtt.clear();
  EXPECT_EQ(0, orvi_ipc_door_bell_stop());
  EXPECT_EQ(0, orvi_ipc_report_p2p_msg());
  EXPECT_EQ(mqtt, (std::vector<std::string>{"308 {\"type\":\"ac_doorbell\",\"data\":{\"event\":\"stop\",\"devId\":\"\"}}",
                                            "303 {\"cmd\":\"startup_notify\"}"}));
}

// The traces hold the steps before the failure and its tag, in order.
bool TraceHas(const std::string& trace, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = trace.find(part, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

TEST_F(OrviIpcTest, NotificationFailuresReachTheOnlineLog) {
  const uint8_t picture[4] = {1, 2, 3, 4};
  upload_result = -5;
  EXPECT_EQ(-5, orvi_ipc_notify_door_bell_press_generic(0, picture, 4, ORVI_NOTIFY_PNG));
  ASSERT_EQ(1u, traces.size());
  EXPECT_TRUE(TraceHas(traces[0], {"notify | ", "[11:4 | 14:", "| 0:upload_err]"})) << traces[0];
  EXPECT_EQ(-5, orvi_ipc_notify_with_event(picture, 4, ORVI_NOTIFY_JPEG, 9));
  ASSERT_EQ(2u, traces.size());
  EXPECT_TRUE(TraceHas(traces[1], {"[22:", "| 0:upload_err]"})) << traces[1];
  upload_result = 0;
  // Refused input: the tag alone.
  EXPECT_EQ(-2, orvi_ipc_notify_door_bell_press_generic(2, picture, 4, ORVI_NOTIFY_PNG));
  ASSERT_EQ(3u, traces.size());
  EXPECT_TRUE(TraceHas(traces[2], {"[0:doorbell_err]"})) << traces[2];
  // A notification that went out leaves no line.
  EXPECT_EQ(0, orvi_ipc_notify_with_event(picture, 4, ORVI_NOTIFY_JPEG, 9));
  EXPECT_EQ(3u, traces.size());
}

TEST_F(OrviIpcTest, StartReturnsTheFirstFailure) {
  // No identity: the product information is refused, and nothing after it runs.
  EXPECT_EQ(-2, orvi_ipc_start_sdk(1, nullptr));
  EXPECT_TRUE(sdktest::LogHas("orvi_iot_set_gw_prod_info err -2"));
  EXPECT_FALSE(sdktest::LogHas("orvi_iot_wf_soc_dev_init"));
}

TEST_F(OrviIpcTest, DataPointValuesByType) {
  int32_t on = 1;
  EXPECT_EQ(-1, orvi_ipc_dp_report(nullptr, 101, 0, nullptr, 1));
  EXPECT_TRUE(sdktest::LogHas("input error"));
  EXPECT_EQ(-1, orvi_ipc_dp_report(nullptr, 101, 5, &on, 1));
  EXPECT_TRUE(sdktest::LogHas("type[5] not support"));
  // No device is bound: the data-point composition finds no data point 101.
  EXPECT_EQ(-944, orvi_ipc_dp_report(nullptr, 101, 3, "12", 1));
  EXPECT_EQ(-4, orvi_ipc_set_channel_time(99));
  EXPECT_EQ(-4, orvi_ipc_set_channel_time(2001));
  EXPECT_EQ(-2, orvi_ipc_init_sdk(nullptr));
}

}  // namespace

namespace {
TEST_F(OrviIpcTest, BroadcastLogMasksPasswordAndToken) {
  orvi_ipc_thing_config_start("home", "s3cret", 0, 10);
  EXPECT_TRUE(sdktest::LogHas("ready to broadcast with ssid home passwd *** token "));
  EXPECT_FALSE(sdktest::LogHas("s3cret"));
}
}  // namespace
