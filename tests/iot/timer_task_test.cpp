// Local timer tasks: the stored copy loaded at start (bad entries skipped), a
// weekly timer for Monday and Friday firing once in its minute on those days
// only, a one-shot timer firing once and leaving the store, the array growing.
#include "orvi_iot_sdk/timer_task/timer_task.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/gw_cntl/gw_records.h"
#include "orvi_iot_sdk/smart_frame/smart_frame.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "sdk_test_env.h"

namespace {

// The cloud's timer list as the fake requests hand it out.
struct FakeCloud {
  std::string count = "{\"lastFetchTime\":1,\"count\":0}";
  std::vector<std::string> pages;
  int fail_page = -1;  // this page's request fails
  std::vector<uint32_t> offsets;
};
FakeCloud& Cloud() {
  static FakeCloud* cloud = new FakeCloud;
  return *cloud;
}
int FakeCount(cJSON** result) {
  *result = cJSON_Parse(Cloud().count.c_str());
  return 0;
}
int FakeContent(uint32_t offset, uint32_t limit, cJSON** result) {
  EXPECT_EQ(6u, limit);
  Cloud().offsets.push_back(offset);
  size_t page = offset / 6;
  if (static_cast<int>(page) == Cloud().fail_page) return -1;
  *result = cJSON_Parse(page < Cloud().pages.size() ? Cloud().pages[page].c_str() : "{\"timers\":[]}");
  return 0;
}
std::string Timer(const std::string& id, const std::string& time, int loops, const std::string& date) {
  return "{\"time\":\"" + time + "\",\"loops\":" + std::to_string(loops) + ",\"date\":\"" + date +
         "\",\"dps\":{\"150\":true},\"id\":\"" + id + "\"}";
}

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
    saved_stat_ = get_gw_cntl()->gw_wsm.stat;
  }
  void TearDown() override {
    timer_task_reset_for_test();
    timer_task_set_fetch_for_test(nullptr, nullptr);
    Cloud() = FakeCloud();
    get_gw_cntl()->gw_wsm.stat = saved_stat_;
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
  uint8_t saved_stat_ = 0;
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

// The mask's bits run from Sunday (0x40) down to Saturday (0x01). Sunday and
// Thursday (0x44) read reversed would be Tuesday and Saturday, so every day
// of one week tells the two orders apart.
TEST_F(TimerTask, TheWeekdayMaskRunsFromSundayDownToSaturday) {
  Store(R"({"lastFetchTime":1700000000,"cnt":1,"arr":[)"
        R"({"hour":9,"min":15,"loop":68,"y":0,"m":0,"d":0,"dps":"{\"150\":true}","id":"sun+thu"}]})");
  ASSERT_EQ(0, smart_frame_init());
  ASSERT_EQ(0, timer_task_init(10));
  ASSERT_EQ(1u, timer_task_count());
  // 2026-03-01 is a Sunday (weekday 0).
  const int fires[7] = {1, 0, 0, 0, 1, 0, 0};
  for (int wday = 0; wday < 7; ++wday) {
    struct tm now = At(2026, 3, 1 + wday, wday, 9, 15);
    EXPECT_EQ(fires[wday], timer_task_check(&now)) << "weekday " << wday;
  }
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
    ASSERT_EQ(0, __add_task_to_arr(&e)) << i;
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
  EXPECT_EQ(-2, __add_task_to_arr(&bad));
  ASSERT_EQ(0, __save_time_task_to_disk());
  EXPECT_EQ(11, StoredCount());
}

// A refresh: pages of six until the count; items that do not read are
// skipped; the list is swapped in only when every page came, and a list of
// more than 30 is refused. The running list stays in every failed case.
TEST_F(TimerTask, ARefreshReplacesTheListOnlyWhenEveryPageArrived) {
  get_gw_cntl()->gw_wsm.stat = GW_STAT_ACTIVATED;
  timer_task_set_fetch_for_test(FakeCount, FakeContent);
  ASSERT_EQ(0, timer_task_init(10));
  TimerEntry old = {};
  old.hour = 6;
  old.loop = 1;
  old.mask = 0x7F;
  old.id = const_cast<char*>("old");
  old.dps = const_cast<char*>("{\"150\":false}");
  ASSERT_EQ(0, __add_task_to_arr(&old));

  std::string first = "{\"timers\":[", second = "{\"timers\":[";
  for (int i = 0; i < 6; ++i) first += (i ? "," : "") + Timer("w" + std::to_string(i), "07:3" + std::to_string(i), 0x22, "");
  second += Timer("once", "23:59", 0, "20280229") + "," + Timer("bad clock", "24:00", 0x22, "") + "," +
            Timer("bad date", "07:00", 0, "20270229") + "," + Timer("short clock", "7:30", 1, "") + "]}";
  Cloud().pages = {first + "]}", second};
  Cloud().count = "{\"lastFetchTime\":1700000100,\"count\":10}";

  // The second page fails: the old list runs on, a new try later.
  Cloud().fail_page = 1;
  EXPECT_NE(0, timer_task_refresh());
  EXPECT_EQ(1u, timer_task_count());
  EXPECT_NE(nullptr, timer_task_find("old"));

  // More than 30: refused.
  Cloud().fail_page = -1;
  Cloud().count = "{\"lastFetchTime\":1700000100,\"count\":31}";
  Cloud().offsets.clear();
  EXPECT_EQ(0, timer_task_refresh());
  EXPECT_TRUE(Cloud().offsets.empty());
  EXPECT_EQ(1u, timer_task_count());

  Cloud().count = "{\"lastFetchTime\":1700000100,\"count\":10}";
  ASSERT_EQ(0, timer_task_refresh());
  EXPECT_EQ((std::vector<uint32_t>{0, 6}), Cloud().offsets);
  EXPECT_EQ(7u, timer_task_count());
  EXPECT_EQ(nullptr, timer_task_find("old"));
  const TimerEntry* w3 = timer_task_find("w3");
  ASSERT_NE(nullptr, w3);
  EXPECT_EQ(7, w3->hour);
  EXPECT_EQ(33, w3->min);
  EXPECT_EQ(0x22u, w3->mask);
  EXPECT_STREQ("{\"150\":true}", w3->dps);
  const TimerEntry* once = timer_task_find("once");
  ASSERT_NE(nullptr, once);
  EXPECT_EQ(2028, once->year);
  EXPECT_EQ(2, once->month);
  EXPECT_EQ(29, once->day);
  EXPECT_EQ(7, StoredCount());

  // The same fetch time again: nothing is fetched.
  Cloud().offsets.clear();
  EXPECT_EQ(0, timer_task_refresh());
  EXPECT_TRUE(Cloud().offsets.empty());
  EXPECT_TRUE(sdktest::LogHas("timer query time equal"));
}

}  // namespace
