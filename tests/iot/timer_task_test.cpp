// Local timer tasks: the stored copy loaded at start (bad entries skipped), a
// weekly timer for Monday and Friday firing once in its minute on those days
// only, a one-shot timer firing once and leaving the store, the array growing.
#include "orvi_iot_sdk/timer_task/timer_task.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/smart_frame/smart_frame.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "sdk_test_env.h"

namespace {

class TimerTask : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    timer_task_reset_for_test();
    char tmpl[] = "/tmp/timertask.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = std::string(tmpl) + "/";
    const uint8_t key[16] = {3};
    ASSERT_EQ(0, ws_db_init(dir_.c_str(), key, 16));
    ASSERT_EQ(0, cmmod_init());
  }
  void TearDown() override {
    timer_task_reset_for_test();
    kvs_uninit();
    std::filesystem::remove_all(dir_);
  }
  static void Store(const std::string& text) {
    ASSERT_EQ(0, kvs_write(TIMER_TASK_STORE_KEY, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  static int StoredCount() {
    uint8_t* value = nullptr;
    uint32_t len = 0;
    if (kvs_read(TIMER_TASK_STORE_KEY, &value, &len) != 0) return -1;
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(value), len);
    kvs_free_data(value);
    int count = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(root, "arr"));
    cJSON_Delete(root);
    return count;
  }
  static struct tm At(int year, int mon, int day, int wday, int hour, int min) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
  }
  std::string dir_;
};

TEST_F(TimerTask, WeeklyAndOneShotTimersFireOnceInTheirMinute) {
  Store(R"({"lastFetchTime":1700000000,"cnt":4,"arr":[)"
        R"({"hour":7,"min":30,"loop":34,"y":0,"m":0,"d":0,"dps":"{\"150\":true}","id":"weekly"},)"
        R"({"hour":7,"min":30,"loop":0,"y":2026,"m":3,"d":2,"dps":"{\"148\":true}","id":"once"},)"
        R"({"hour":24,"min":0,"loop":1,"y":0,"m":0,"d":0,"dps":"{\"1\":true}","id":"bad hour"},)"
        R"({"hour":7,"min":0,"loop":0,"y":2026,"m":2,"d":30,"dps":"{\"1\":true}","id":"no such day"}]})");
  ASSERT_EQ(0, smart_frame_init());
  ASSERT_EQ(0, timer_task_init(10));
  EXPECT_EQ(2u, timer_task_count());
  EXPECT_EQ(0, timer_task_init(10));  // once
  sdktest::ClearLog();

  // 2026-03-02 is a Monday (weekday 1); mask 0x22 is Monday and Friday.
  struct Step {
    struct tm now;
    int fired;
  } steps[] = {
      {At(2026, 3, 2, 1, 7, 30), 2},  // both
      {At(2026, 3, 2, 1, 7, 30), 0},  // the same minute again
      {At(2026, 3, 2, 1, 7, 31), 0},
      {At(2026, 3, 3, 2, 7, 30), 0},  // Tuesday
      {At(2026, 3, 6, 5, 7, 30), 1},  // Friday
      {At(2026, 3, 8, 0, 7, 30), 0},  // Sunday
      {At(2026, 3, 9, 1, 7, 30), 1},  // Monday again, the one-shot gone
  };
  for (Step& s : steps) EXPECT_EQ(s.fired, timer_task_check(&s.now)) << s.now.tm_mday << " " << s.now.tm_min;
  EXPECT_EQ(1u, timer_task_count());
  EXPECT_EQ(1, StoredCount());
  EXPECT_TRUE(sdktest::LogHas("single timer trigger 2026-3-2 7:30. once"));
  EXPECT_TRUE(sdktest::LogHas("execute timer task: {\"150\":true}"));
  // The data-point engine takes the command.
  EXPECT_FALSE(sdktest::LogHas("execute timer fails"));
}

TEST_F(TimerTask, AStoredCopyThatDoesNotParseIsDropped) {
  Store("{\"cnt\":");
  ASSERT_EQ(0, timer_task_init(10));
  EXPECT_EQ(0u, timer_task_count());
  EXPECT_EQ(-1, StoredCount());
}

TEST_F(TimerTask, TheArrayGrowsByTen) {
  ASSERT_EQ(0, timer_task_init(10));
  for (int i = 0; i < 11; ++i) {
    TimerEntry e = {};
    e.hour = 8;
    e.min = static_cast<uint8_t>(i);
    e.loop = 1;
    e.mask = 0x7F;
    std::string id = "t" + std::to_string(i);
    e.id = const_cast<char*>(id.c_str());
    e.dps = const_cast<char*>("{\"101\":true}");
    ASSERT_EQ(0, timer_task_add(&e)) << i;
  }
  EXPECT_TRUE(sdktest::LogHas("Increase Timer Arr 10 20"));
  EXPECT_EQ(11u, timer_task_count());
  TimerEntry bad = {};
  bad.hour = 7;
  bad.min = 60;
  bad.loop = 1;
  bad.mask = 1;
  bad.id = const_cast<char*>("x");
  bad.dps = const_cast<char*>("{}");
  EXPECT_EQ(-2, timer_task_add(&bad));
  ASSERT_EQ(0, timer_task_save());
  EXPECT_EQ(11, StoredCount());
}

}  // namespace
