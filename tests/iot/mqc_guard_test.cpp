// The command link's time and replay checks: off while the link runs over
// verified TLS, and on a link without TLS a replayed frame, a stale command
// and a form-B sequence number that does not grow are refused.
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "sdk_test_env.h"

namespace {

class MqcGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    mqc_guard_set(1);
  }
  void TearDown() override { mqc_guard_set(0); }
};

TEST_F(MqcGuard, SequenceNumbersMustGrowPerSource) {
  struct Case {
    uint32_t source, seq;
    int expected;
  } cases[] = {
      {7, 10, 0}, {7, 10, COM_ERR_REPLAY}, {7, 9, COM_ERR_REPLAY}, {7, 11, 0}, {8, 1, 0},
      {0, 1, 0},  {0, 1, 0},  // source 0 is never checked
      // Five sources fill the table; the sixth takes the first entry's place,
      // so source 7 is new again and any number passes.
      {9, 5, 0}, {10, 5, 0}, {11, 5, 0}, {12, 5, 0}, {8, 1, COM_ERR_REPLAY}, {7, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, mqc_seq_replay_check(c.source, c.seq)) << c.source << "/" << c.seq;
  }
  mqc_guard_set(0);
  EXPECT_EQ(0, mqc_seq_replay_check(8, 1));
  EXPECT_EQ(0, mqc_seq_replay_check(8, 1));
}

TEST_F(MqcGuard, StaleCommandsAndReplayedFramesAreRefused) {
  const uint32_t now = 1700000000;
  const uint8_t a[] = "frame a";
  const uint8_t b[] = "frame b";
  struct Case {
    const uint8_t* frame;
    uint32_t t, now;
    int expected;
  } cases[] = {
      {a, now + 301, now, -1}, {a, now - 301, now, -1},  // outside the window: not remembered either
      {a, now - 300, now, 0},  {a, now, now, -1},         // the same frame again
      {b, now + 300, now, 0},  {b, now + 300, now + 10, -1},
      {a, now + 301, now + 301, 0},                       // the first copy has left the window
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, mqc_guard_check_command(c.frame, sizeof(a), c.t, c.now)) << c.t << " at " << c.now;
  }
  mqc_guard_set(0);
  EXPECT_EQ(0, mqc_guard_check_command(a, sizeof(a), now + 9999, now));
  EXPECT_EQ(0, mqc_guard_check_command(a, sizeof(a), now, now));
}

TEST_F(MqcGuard, TheMqttParserRefusesAReplayedFormBFrame) {
  GwCntl* gw = get_gw_cntl();
  GwDescInfo saved_if = gw->gw_if;
  GwActvInfo saved_ai = gw->gw_ai;
  strcpy(gw->gw_if.pv, "2.2");
  strcpy(gw->gw_ai.lckey, "LocalKey00000001");
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, pack_data_with_cmd(COM_CHANNEL_MQTT, "{\"a\":1}", 5, 77, &frame, &len));
  for (int on : {0, 1}) {
    mqc_guard_set(on);
    char* json = nullptr;
    ASSERT_EQ(0, parse_data_with_cmd(COM_CHANNEL_MQTT, frame, len, &json));
    EXPECT_NE(nullptr, strstr(json, "\"data\":{\"a\":1}"));
    Free(json);
    json = nullptr;
    EXPECT_EQ(on != 0 ? COM_ERR_REPLAY : 0, parse_data_with_cmd(COM_CHANNEL_MQTT, frame, len, &json));
    EXPECT_EQ(on != 0, json == nullptr);
    Free(json);
  }
  Free(frame);
  gw->gw_if = saved_if;
  gw->gw_ai = saved_ai;
}

}  // namespace
