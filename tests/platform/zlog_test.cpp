// The zlog stand-in: conf parsing, rule matching, outputs and level gates.
#include "zlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../libs/zlog/ZlogConfig.h"
#include "TestRoot.h"

namespace {
// Holds the formatted bytes of every message that reaches Record, in arrival order. SetUp clears
// it, so each test sees only its own messages.
std::vector<std::string> recorded;
// Runs parallel to recorded: entry i holds the record path of message i, which is the quoted
// string after the record name in the rule.
std::vector<std::string> recorded_paths;

// The record function given to zlog_set_record. It copies exactly msg->len bytes of msg->buf,
// without relying on a terminator, and returns 0.
int Record(zlog_msg_t* msg) {
  recorded.emplace_back(msg->buf, msg->len);
  recorded_paths.emplace_back(msg->path);
  return 0;
}

class ZlogTest : public testing::Test {
 protected:
  void SetUp() override {
    recorded.clear();
    recorded_paths.clear();
  }
  // zlog_fini runs after every test, so the next test starts with no configuration loaded.
  void TearDown() override { zlog_fini(); }
  // ASSERT_EQ in a void helper returns only from this helper. A test whose init failed still runs
  // the rest of its body.
  void Init(const std::string& conf) {
    root_.WriteFile("/customer/conf/zlog.conf", conf);
    ASSERT_EQ(zlog_init("/customer/conf/zlog.conf"), 0);
  }
  TestRoot root_;
};
}  // namespace

// Each conf is parsed into a fresh Config. The failing cases are an unknown level name, a selector
// with no level, a rule naming an undefined format, an output that is neither >stdout, $name nor a
// quoted path, a line outside any section, and an unquoted format string.
TEST(ZlogConfig, ParsesRulesAndRejectsBrokenLines) {
  struct Case {
    const char* conf;
    bool ok;
  } cases[] = {
      {"[rules]\nmy_cat.DEBUG >stdout\n", true},
      {"[formats]\nsimple = \"%m%n\"\n[rules]\nmy_cat.* $NetWorkLog; simple\n", true},
      {"[rules]\nmy_cat.=INFO \"/tmp/a.log\", 1MB * 3 ~ \"/tmp/a.#r.log\"\n", true},
      {"[rules]\nmy_cat.LOUD >stdout\n", false},
      {"[rules]\nmy_cat >stdout\n", false},
      {"[rules]\nmy_cat.* >stdout; nosuchformat\n", false},
      {"[rules]\nmy_cat.* somewhere\n", false},
      {"stray line\n", false},
      {"[formats]\nbad = %m\n", false},
  };
  for (const Case& c : cases) {
    zlogconf::Config config;
    std::string error;
    EXPECT_EQ(zlogconf::ParseConfig(c.conf, &config, &error), c.ok) << c.conf << " " << error;
  }
}

TEST(ZlogConfig, RotationAndRecordTargetsAreRead) {
  zlogconf::Config config;
  std::string error;
  ASSERT_TRUE(zlogconf::ParseConfig(
      "[rules]\nmy_cat.INFO \"/tmp/DoorLog/a.log\", 2MB * 4\nmy_cat.* $NetWorkLog, \"udp\"\n", &config, &error));
  ASSERT_EQ(config.rules.size(), 2u);
  EXPECT_EQ(config.rules[0].target, "/tmp/DoorLog/a.log");
  // "2MB" is read as 2 * 1024 * 1024 bytes, and the number after "*" as the count of files kept.
  EXPECT_EQ(config.rules[0].max_size, 2 * 1024 * 1024);
  EXPECT_EQ(config.rules[0].keep, 4);
  // A $ output keeps the record name without its dollar sign. The quoted string after the comma
  // becomes record_path.
  EXPECT_EQ(config.rules[1].target, "NetWorkLog");
  EXPECT_EQ(config.rules[1].record_path, "udp");
}

// A selector ending in "_" matches any category with that prefix, and also the bare name without
// the underscore. "mycat" lacks the underscore, so it fails. A selector without a trailing "_"
// matches only the exact name.
TEST(ZlogConfig, CategorySelectors) {
  EXPECT_TRUE(zlogconf::CategoryMatches("*", "my_cat"));
  EXPECT_TRUE(zlogconf::CategoryMatches("my_cat", "my_cat"));
  EXPECT_TRUE(zlogconf::CategoryMatches("my_", "my_special"));
  EXPECT_TRUE(zlogconf::CategoryMatches("my_", "my"));
  EXPECT_FALSE(zlogconf::CategoryMatches("my_cat", "my_special"));
  EXPECT_FALSE(zlogconf::CategoryMatches("my_", "mycat"));
}

TEST_F(ZlogTest, LevelSpecsAndTheCategoryGateSelectWhatIsWritten) {
  // "WARN" passes that level and above, while "=DEBUG" passes DEBUG only. INFO matches neither
  // rule, and %V prints the level name before the message.
  Init("[formats]\nsimple = \"%V %m\"\n[rules]\nmy_cat.WARN $r; simple\nmy_cat.=DEBUG $r; simple\n");
  ASSERT_EQ(zlog_set_record("r", Record), 0);
  zlog_category_t* cat = zlog_get_category("my_cat");
  ASSERT_NE(cat, nullptr);
  zlog_debug(cat, "d");
  zlog_info(cat, "i");
  zlog_warn(cat, "w");
  zlog_error(cat, "e");
  EXPECT_EQ(recorded, (std::vector<std::string>{"DEBUG d", "WARN w", "ERROR e"}));
  recorded.clear();
  // The category's own gate applies on top of the rules. At 100, DEBUG and WARN are dropped even
  // though the rules pass them, and only ERROR still gets through.
  zlog_level_switch(cat, 100);
  zlog_debug(cat, "d");
  zlog_warn(cat, "w");
  zlog_error(cat, "e");
  EXPECT_EQ(recorded, (std::vector<std::string>{"ERROR e"}));
  recorded.clear();
  zlog_level_switch(cat, 140);  // nothing at all
  zlog_error(cat, "e");
  EXPECT_TRUE(recorded.empty());
}

TEST_F(ZlogTest, PatternShowsSourcePlaceAndCategory) {
  // "*.*" matches every category at every level. The format prints category, file, function and
  // line, each separated by "|".
  Init("[formats]\nf = \"%c|%f|%U|%L|%m%n\"\n[rules]\n*.* $r, \"path\"; f\n");
  zlog_set_record("r", Record);
  zlog_category_t* cat = zlog_get_category("my_special");
  // Each string is followed by its length: "src/Common/Global.cpp" is 21 characters and
  // "SetVolume" is 9. 42 is the line number, and %f keeps only the name after the last "/".
  zlog(cat, "src/Common/Global.cpp", 21, "SetVolume", 9, 42, ZLOG_LEVEL_INFO, "set volume %d", -16);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], "my_special|Global.cpp|SetVolume|42|set volume -16\n");
  EXPECT_EQ(recorded_paths[0], "path");
}

TEST_F(ZlogTest, FileOutputRotatesAndKeepsTheConfiguredCount) {
  root_.WriteFile("/tmp/DoorLog/other", "");
  // "100 * 2" is the rotation size and the kept count. Ten 40-byte lines make 400 bytes, so
  // rotation runs several times. The live file must stay at or under 100 bytes, with only t.log.1
  // and t.log.2 beside it.
  Init("[formats]\nm = \"%m%n\"\n[rules]\nmy_cat.* \"/tmp/DoorLog/t.log\", 100 * 2; m\n");
  zlog_category_t* cat = zlog_get_category("my_cat");
  std::string line(39, 'x');  // 40 bytes with the newline
  for (int i = 0; i < 10; ++i) zlog_info(cat, "%s", line.c_str());
  std::string current = root_.ReadFile("/tmp/DoorLog/t.log");
  EXPECT_GT(current.size(), 0u);
  EXPECT_LE(current.size(), 100u);
  EXPECT_TRUE(root_.Exists("/tmp/DoorLog/t.log.1"));
  EXPECT_TRUE(root_.Exists("/tmp/DoorLog/t.log.2"));
  EXPECT_FALSE(root_.Exists("/tmp/DoorLog/t.log.3"));
}

TEST_F(ZlogTest, NothingIsLoggedBeforeInitAndAMissingConfFails) {
  // Before zlog_init, no category exists. zlog on a null category is expected to return quietly,
  // and a conf path that does not exist makes init return -1.
  EXPECT_EQ(zlog_get_category("my_cat"), nullptr);
  zlog(nullptr, "f", 1, "g", 1, 1, ZLOG_LEVEL_ERROR, "ignored");
  EXPECT_EQ(zlog_init("/customer/conf/none.conf"), -1);
}

TEST_F(ZlogTest, ARecordFunctionThatLogsDoesNotRecurse) {
  Init("[rules]\nmy_cat.* $r\n");
  // Static so the captureless lambda below can reach it. A lambda without captures converts to the
  // plain function pointer that zlog_set_record takes, as Record does.
  static zlog_category_t* cat = nullptr;
  cat = zlog_get_category("my_cat");
  zlog_set_record("r", [](zlog_msg_t* msg) {
    recorded.emplace_back(msg->buf, msg->len);
    zlog_error(cat, "from the record function");
    return 0;
  });
  zlog_error(cat, "first");
  // The zlog_error call inside the record function does not reach the record function again, so
  // exactly one message is recorded.
  EXPECT_EQ(recorded.size(), 1u);
}
