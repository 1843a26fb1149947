// The SDK's log framework: line format, filters, outputs and truncation.
#include "orvi_base/log/uni_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "sdk_test_env.h"

namespace {

// Each test starts from a fixed clock and zone and an empty capture, so the timestamps in the line
// patterns are predictable.
class UniLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    uni_time_reset();  // no summer time or zone another test left
    uni_set_posix_time(784111777, 0);   // 1994-11-06 08:49:37 UTC
    uni_set_time_zone("+00:00");
    // Clearing the captured log and the last line means Last() shows only this test's own output.
    sdktest::ClearLog();
    sdktest::OwnLastLine().clear();
  }
  // Puts back the global Debug level and the seconds-only stamp for the tests that follow.
  void TearDown() override {
    uni_log_set_level(LOG_LEVEL_DEBUG);
    uni_log_set_ms_stamp(0);
  }

  // The last line this test logged.
  static std::string Last() { return sdktest::OwnLastLine(); }
};

TEST_F(UniLogTest, LineCarriesStampModuleLevelFileAndLine) {
  // A nullptr module prints as ORVI, the path shrinks to its file name, and the line ends in CRLF.
  // The seconds digit may be 37 to 39 because the clock keeps running after it is set.
  ASSERT_EQ(0, uni_log_print(nullptr, LOG_LEVEL_INFO, "/src/dir/file.cpp", 42, "func", "hello %d", 7));
  EXPECT_TRUE(std::regex_match(Last(), std::regex(R"(\[11-06 08:49:3[7-9]-- ORVI Info\]\[file\.cpp:42\] hello 7\r\n)")))
      << Last();

  // With millisecond stamps on, the "--" after the seconds becomes ":" followed by 1 to 3 digits.
  ASSERT_EQ(0, uni_log_set_ms_stamp(1));
  ASSERT_EQ(0, uni_log_print(nullptr, LOG_LEVEL_ERR, "file.cpp", 1, "func", "x"));
  EXPECT_TRUE(std::regex_match(Last(), std::regex(R"(\[11-06 08:49:3[7-9]:\d{1,3} ORVI Err\]\[file\.cpp:1\] x\r\n)")))
      << Last();
}

// Both '/' and '\\' count as separators. A null path shows as Null, and a trailing separator
// leaves an empty name.
TEST_F(UniLogTest, FileNameIsThePartBehindTheLastSeparator) {
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {{"/a/b/c.cpp", "[c.cpp:5]"}, {"a\\b\\d.cpp", "[d.cpp:5]"}, {"plain.cpp", "[plain.cpp:5]"},
               {nullptr, "[Null:5]"}, {"dir/", "[:5]"}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, uni_log_print(nullptr, LOG_LEVEL_ERR, c.path, 5, "f", "m"));
    EXPECT_NE(std::string::npos, Last().find(c.shown)) << Last();
  }
}

// Levels run from 0 (Err) to 5 (Trace). A message passes only if its level is at most the limit;
// otherwise OPRT_LOG_FILTERED is returned and Last() is not checked.
TEST_F(UniLogTest, LevelLimitsFilterMessages) {
  const char* names[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};
  for (int limit = 0; limit <= 5; ++limit) {
    ASSERT_EQ(0, uni_log_set_level(limit));
    for (int level = 0; level <= 5; ++level) {
      int ret = uni_log_print(nullptr, level, "f.cpp", 1, "f", "msg");
      if (level <= limit) {
        EXPECT_EQ(0, ret) << limit << "/" << level;
        EXPECT_NE(std::string::npos, Last().find(std::string(" ") + names[level] + "]"));
      } else {
        EXPECT_EQ(OPRT_LOG_FILTERED, ret) << limit << "/" << level;
      }
    }
  }
  // Level 6 is out of range for both print and set_level. The limit stays at 5 from the loop's
  // last pass.
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_print(nullptr, 6, "f.cpp", 1, "f", "msg"));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_set_level(6));
  int level = -1;
  EXPECT_EQ(0, uni_log_get_level(&level));
  EXPECT_EQ(5, level);
}

// A registered module's own limit wins over the global one: with the global limit at Trace, mqtt
// at Warn still hides Info.
TEST_F(UniLogTest, RegisteredModulesHaveTheirOwnLimit) {
  ASSERT_EQ(0, uni_log_add_module("mqtt", LOG_LEVEL_WARN));
  ASSERT_EQ(0, uni_log_set_level(LOG_LEVEL_TRACE));
  EXPECT_EQ(OPRT_LOG_FILTERED, uni_log_print("mqtt", LOG_LEVEL_INFO, "f.cpp", 1, "f", "hidden"));
  EXPECT_EQ(0, uni_log_print("mqtt", LOG_LEVEL_WARN, "f.cpp", 1, "f", "shown"));
  EXPECT_NE(std::string::npos, Last().find("-- mqtt Warn]"));
  // An unknown module is shown as ORVI and filtered by the global limit.
  EXPECT_EQ(0, uni_log_print("other", LOG_LEVEL_TRACE, "f.cpp", 1, "f", "m"));
  EXPECT_NE(std::string::npos, Last().find("-- ORVI Trace]"));

  int level = -1;
  EXPECT_EQ(0, uni_log_set_module_level("mqtt", LOG_LEVEL_TRACE));
  EXPECT_EQ(0, uni_log_get_module_level("mqtt", &level));
  EXPECT_EQ(LOG_LEVEL_TRACE, level);
  // Once the module is deleted, each per-module call returns -EALREADY, including a second delete.
  EXPECT_EQ(0, uni_log_del_module("mqtt"));
  EXPECT_EQ(-EALREADY, uni_log_set_module_level("mqtt", 1));
  EXPECT_EQ(-EALREADY, uni_log_get_module_level("mqtt", &level));
  EXPECT_EQ(-EALREADY, uni_log_del_module("mqtt"));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_add_module("mqtt", 6));
}

TEST_F(UniLogTest, LongMessageIsCutAndStillEndsTheLine) {
  // 3000 characters overflow the line, which is cut to 1024 bytes in total but still ends in CRLF.
  std::string text(3000, 'z');
  ASSERT_EQ(0, uni_log_print(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "f", "%s", text.c_str()));
  std::string line = Last();
  EXPECT_EQ(1024u, line.size());
  EXPECT_EQ("\r\n", line.substr(line.size() - 2));
  // A message that formats to nothing returns OPRT_LOG_EMPTY.
  EXPECT_EQ(OPRT_LOG_EMPTY, uni_log_print(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "f", "%s", ""));
}

TEST_F(UniLogTest, SecondInitOnlySetsTheLevel) {
  // With a manager already present, init changes only the level. The 16 passed as the buffer size
  // does not take effect, as the whole 100-character message below shows.
  EXPECT_EQ(0, uni_log_init(LOG_LEVEL_ERR, 16, uni_log_output));
  int level = -1;
  uni_log_get_level(&level);
  EXPECT_EQ(LOG_LEVEL_ERR, level);
  std::string text(100, 'y');
  ASSERT_EQ(0, uni_log_print(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "f", "%s", text.c_str()));
  EXPECT_NE(std::string::npos, Last().find(text));   // still the capture output and 1024 bytes
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_init(6, 1024, uni_log_output));
}

std::vector<std::string>* g_named = new std::vector<std::string>;
// What the test itself printed (file f.cpp), not what other threads log.
void NamedOutput(const char* line) {
  // Filters on the file and line tag, because outputs also receive lines that other threads log.
  if (strstr(line, "[f.cpp:1]") != nullptr) g_named->push_back(line);
}

TEST_F(UniLogTest, NamedOutputsAndTheUserStream) {
  // A named output receives each printed line once, and nothing after it is deleted.
  ASSERT_EQ(0, uni_log_add_output("lanLog", NamedOutput));
  ASSERT_EQ(0, uni_log_print(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "f", "to all"));
  ASSERT_EQ(1u, g_named->size());
  EXPECT_NE(std::string::npos, g_named->back().find("to all\r\n"));
  ASSERT_EQ(0, uni_log_del_output("lanLog"));
  ASSERT_EQ(0, uni_log_print(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "f", "again"));
  EXPECT_EQ(1u, g_named->size());

  char* text = nullptr;
  size_t size = 0;
  // open_memstream gathers the user stream into text and size, which are valid to read only after
  // fflush or fclose.
  FILE* stream = open_memstream(&text, &size);
  ASSERT_NE(nullptr, stream);
  ASSERT_EQ(0, uni_log_set_usr_output(stream));
  ASSERT_EQ(0, uni_log_print(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "f", "to the stream"));
  // Raw lines reach the user stream too.
  ASSERT_EQ(0, uni_log_print_raw("raw %d|", 5));
  EXPECT_EQ(OPRT_LOG_EMPTY, uni_log_print_raw("%s", ""));
  // Detaches the user stream under its name "usr_output" before the stream is flushed and closed.
  ASSERT_EQ(0, uni_log_del_output("usr_output"));
  fflush(stream);
  std::string written(text, size);
  EXPECT_NE(std::string::npos, written.find("to the stream\r\n"));
  EXPECT_NE(std::string::npos, written.find("raw 5|"));
  fclose(stream);
  free(text);
  // Raw prints skip the line format: Last() holds exactly "raw 5|", with no stamp or CRLF.
  EXPECT_EQ("raw 5|", Last());
}

// With the base log released, every call returns OPRT_INVALID_PARM, including init with a zero
// buffer size or a null output. The log is restored at the end for later tests.
TEST(UniLogNoManagerTest, CallsWithoutManagerAreRefused) {
  sdktest::EnsureBase();
  sdktest::ReleaseBaseLog();
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_print(nullptr, 0, "f", 1, "f", "x"));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_set_level(1));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_set_usr_output(stderr));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_add_output("x", uni_log_output));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_init(LOG_LEVEL_DEBUG, 0, uni_log_output));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_log_init(LOG_LEVEL_DEBUG, 1024, nullptr));
  sdktest::RestoreBaseLog();
}

}  // namespace
