// Static hardware description: parse rules, the written default file and the
// file the default root ships.
#include "Common/DeviceConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "Peripheral/Peripheral.h"
#include "SourceTree.h"
#include "TestRoot.h"

namespace {
// Crop values are written as decimal strings; the first case expects them back as integers (x 80,
// width 1760, height 1080).
const char* kCrop = "\"Crop\":{\"x\":\"80\",\"y\":\"0\",\"width\":\"1760\",\"height\":\"1080\"}";

// Doc builds a document with the device type the parser accepts and the crop, then appends the
// given members after a comma. With no members no comma is added, so Doc("") is still valid JSON.
std::string Doc(const std::string& members) {
  return std::string("{\"Device\":\"K7731M\",") + kCrop + (members.empty() ? "" : ",") + members + "}";
}
}  // namespace

TEST(StaticConfig, ParseRules) {
  // Each case holds the input text, the value ParseConfigText must return, a check on the record
  // after the call, and a label printed when either expectation fails.
  struct Case {
    std::string text;
    int result;
    std::function<bool(const StaticConfig&)> check;
    const char* what;
  } cases[] = {
      {Doc(""), 0,
       [](const StaticConfig& c) {
         // The defaults a document with only Device and Crop yields: one ring button, lock time 5,
         // gate time 2 (the later cases show the gate value is kept in tenths: "3" gives 30), web
         // log level 2, and no button mapping.
         return c.crop_x == 80 && c.crop_width == 1760 && c.crop_height == 1080 && c.ring_button_count == 1 &&
                c.default_lock_time == 5 && c.default_gate_time == 2 && c.web_log_level == 2 && !c.mapping_enabled;
       },
       "only the required keys"},
      {Doc("\"DefaultGateTime\":\"3\""), 0, [](const StaticConfig& c) { return c.default_gate_time == 30; },
       "gate 3 s"},
      {Doc("\"DefaultGateTime\":\"0.5\""), 0, [](const StaticConfig& c) { return c.default_gate_time == 2; },
       "a fraction gives 2"},
      {Doc("\"DefaultGateTime\":\"0\""), 0, [](const StaticConfig& c) { return c.default_gate_time == 2; },
       "0 gives 2"},
      {Doc("\"DefaultGateTime\":\"26\""), 0, [](const StaticConfig& c) { return c.default_gate_time == 4; },
       "tenths modulo 256"},
      {Doc("\"DefaultGateTime\":4"), 0, [](const StaticConfig& c) { return c.default_gate_time == 40; },
       "a plain number"},
      {Doc("\"DefaultLockTime\":\"0\""), 0, [](const StaticConfig& c) { return c.default_lock_time == 5; },
       "0 gives 5"},
      {Doc("\"DefaultLockTime\":\"258\""), 0, [](const StaticConfig& c) { return c.default_lock_time == 2; },
       "modulo 256"},
      {Doc("\"Hardware\":{\"Mapping\":[6,1,\"2\",-1],\"Version\":\"3\"}"), 0,
       [](const StaticConfig& c) {
         // Mapping entries are reduced into 0..3 and may be numbers or strings: 6 gives 2, 1 stays
         // 1, "2" gives 2, and -1 wraps to 3.
         return c.mapping_enabled && c.mapping[0] == 2 && c.mapping[1] == 1 && c.mapping[2] == 2 && c.mapping[3] == 3 &&
                c.hardware_version == 3;
       },
       "mapping modulo 4"},
      {Doc("\"Hardware\":{\"Mapping\":[]}"), 0, [](const StaticConfig& c) { return !c.mapping_enabled; },
       "an empty mapping"},
      {Doc("\"PeripheralList\":{\"Gate\":\"1\",\"RF433\":1},\"RingButton\":\"4\",\"CustomerID\":\"7\",\"Model\":\"2\","
           "\"WideAngle\":\"1\",\"HighBriIR\":\"2\",\"WebLogLevel\":\"-1\",\"VPID\":\"" + std::string(40, 'v') + "\""),
       0,
       [](const StaticConfig& c) {
         // Gate lands at index 1 and RF433 at index 5, while index 0 stays 0. RF433 is accepted as
         // a plain number, a negative log level is kept, and the 40-character VPID comes back cut
         // to 32 characters.
         return c.peripherals[0] == 0 && c.peripherals[1] == 1 && c.peripherals[5] == 1 && c.ring_button_count == 4 &&
                c.customer_id == 7 && c.model == 2 && c.wide_angle == 1 && c.high_bri_ir == 2 &&
                c.web_log_level == -1 && std::string(c.vpid) == std::string(32, 'v');
       },
       "optional keys"},
      {"{\"Device\":\"K7730\"," + std::string(kCrop) + ",\"Model\":\"1\"}", -1,
       [](const StaticConfig& c) { return c.model == 9; }, "another device type leaves the record"},
      {"{\"Crop\":{}}", -1, [](const StaticConfig& c) { return c.model == 9; }, "no device"},
      {"{\"Device\":\"K7731M\",\"Crop\":{\"x\":1,\"y\":2,\"width\":3},\"Model\":1}", -1,
       [](const StaticConfig& c) { return c.model == 9 && c.crop_x == 0; }, "a crop key missing"},
      {"{\"Device\":\"K7731M\"", -1, [](const StaticConfig& c) { return c.model == 9; }, "no JSON"},
      // Numbers beyond the record's 32 bits are refused alike on 32- and
      // 64-bit builds, never taken as some other value.
      {Doc("\"CustomerID\":3e9,\"RingButton\":\"4294967297\",\"WebLogLevel\":-3e9,\"Model\":1e300"), 0,
       [](const StaticConfig& c) {
         // Model comes back 0 and not the preset 9, so a successful parse writes a default over a
         // value it refuses. 3e9 and -3e9 are past 32 bits, as is "4294967297" (2^32 + 1), so each
         // member takes its default.
         return c.customer_id == 0 && c.ring_button_count == 1 && c.web_log_level == 2 && c.model == 0;
       },
       "optional keys past 32 bits take their defaults"},
      {Doc("\"DefaultLockTime\":4294967299,\"DefaultGateTime\":\"4294967297\""), 0,
       [](const StaticConfig& c) { return c.default_lock_time == 5 && c.default_gate_time == 10; },
       "lock time past 32 bits is missing; gate tenths modulo 256 in 64 bits"},
      {Doc("\"Hardware\":{\"Mapping\":[4294967297,2.5,\"-2147483649\",\"3\"]}"), 0,
       [](const StaticConfig& c) {
         // 4294967297 and "-2147483649" fall outside 32 bits, so their entries become 0. The
         // fraction 2.5 is cut to 2, and "3" stays 3.
         return c.mapping[0] == 0 && c.mapping[1] == 2 && c.mapping[2] == 0 && c.mapping[3] == 3;
       },
       "mapping entries past 32 bits name button 0"},
      {"{\"Device\":\"K7731M\",\"Crop\":{\"x\":1,\"y\":2,\"width\":3,\"height\":2147483648},\"Model\":1}", -1,
       [](const StaticConfig& c) { return c.model == 9 && c.crop_x == 0; }, "a crop value past 32 bits"},
  };
  // Each case starts from fresh defaults, so no case depends on an earlier one.
  for (const Case& c : cases) {
    StaticConfig config;
    SetStaticConfigDefaults(&config);
    // 9 is a model value the parser never sets. A failing case that still shows 9, and crop_x
    // still 0, proves that a rejected document leaves the record untouched.
    config.model = 9;
    EXPECT_EQ(ParseConfigText(c.text.c_str(), &config), c.result) << c.what;
    EXPECT_TRUE(c.check(config)) << c.what;
  }
}

// A missing file makes LoadStaticConfig fail, but it still writes a default file to the root.
TEST(StaticConfig, MissingFileIsWrittenWithDefaultsThatReadBack) {
  TestRoot root;
  EXPECT_EQ(LoadStaticConfig(), -1);
  ASSERT_TRUE(root.Exists("/DeviceInfo/StaticConfig.txt"));
  std::string text = root.ReadFile("/DeviceInfo/StaticConfig.txt");
  // The written file gives the gate time in seconds as the string "0.2", with a tab after the
  // colon.
  EXPECT_NE(text.find("\"DefaultGateTime\":\t\"0.2\""), std::string::npos);
  StaticConfig config;
  SetStaticConfigDefaults(&config);
  // default_gate_time is cleared before parsing, so the 2 checked below has to be set while the
  // written file is parsed.
  config.default_gate_time = 0;
  ASSERT_EQ(ParseConfigText(text.c_str(), &config), 0);
  EXPECT_EQ(config.default_gate_time, 2);
  EXPECT_EQ(config.default_lock_time, 5);
  EXPECT_EQ(config.web_log_level, 2);
  // On the second call the file now exists, so the load succeeds.
  EXPECT_EQ(LoadStaticConfig(), 0);
}

// The first file names a device the parser rejects, so the accessors must report the built-in
// defaults: not a K model, web log level 2.
TEST(StaticConfig, RejectedFileKeepsTheDefaultsAndAccessorsFollowTheFile) {
  TestRoot root;
  root.WriteFile("/DeviceInfo/StaticConfig.txt", "{\"Device\":\"X\"," + std::string(kCrop) + ",\"Model\":\"1\"}");
  EXPECT_EQ(LoadStaticConfig(), -1);
  EXPECT_EQ(IsKModel(), 0);
  EXPECT_EQ(GetWebLogLevel(), 2);
  root.WriteFile("/DeviceInfo/StaticConfig.txt",
                 Doc("\"Model\":\"2\",\"VPID\":\"abc\",\"Hardware\":{\"Mapping\":[3,2,1,0]}"));
  // A valid file is picked up on the next LoadStaticConfig call, with no restart. Model 2 makes
  // both IsKModel and IsModelType2 report 1.
  ASSERT_EQ(LoadStaticConfig(), 0);
  EXPECT_EQ(IsKModel(), 1);
  EXPECT_EQ(IsModelType2(), 1);
  EXPECT_STREQ(GetVPID(), "abc");
  // The mapping [3,2,1,0] reverses the buttons: index 0 gives 3 and index 3 gives 0. Index 7 is
  // past the four entries and comes back unchanged.
  EXPECT_EQ(GetButtonMapping(0), 3);
  EXPECT_EQ(GetButtonMapping(3), 0);
  EXPECT_EQ(GetButtonMapping(7), 7);
  // A file past 1024 bytes is not read whole.
  root.WriteFile("/DeviceInfo/StaticConfig.txt", Doc("\"VPID\":\"" + std::string(1100, 'x') + "\""));
  // The 1100-byte VPID makes the file too long, so the text read back is cut short, no longer
  // parses, and the load fails.
  EXPECT_EQ(LoadStaticConfig(), -1);
}

TEST(StaticConfig, PresenceFlagsReachTheBoard) {
  TestRoot root;
  root.WriteFile("/DeviceInfo/StaticConfig.txt",
                 Doc("\"PeripheralList\":{\"Lock\":\"0\",\"Gate\":\"1\",\"RingBell\":\"0\",\"ExitButton\":\"1\","
                     "\"DoorSensor\":\"1\",\"RF433\":\"1\"}"));
  ASSERT_EQ(LoadStaticConfig(), 0);
  // Per_LoadBoardFlags copies the presence flags from the loaded record. It must run after
  // LoadStaticConfig, or the Per_ queries would see the earlier state.
  Per_LoadBoardFlags();
  EXPECT_EQ(Per_IsLockEnabled(), 0);
  EXPECT_EQ(Per_IsGatePresent(), 1);
  EXPECT_EQ(Per_IsRingBellPresent(), 0);
  EXPECT_EQ(Per_IsExitButtonEnabled(), 1);
  EXPECT_EQ(Per_IsDoorSensorEnabled(), 1);
  EXPECT_EQ(Per_IsRF433Enabled(), 1);
  // No relay member is given in this file, and the default relay type is expected to be 0.
  EXPECT_EQ(Per_GetDefaultRelayType(), 0);
}

TEST(StaticConfig, TheDefaultRootsDescriptionParses) {
  TestRoot root;
  const std::string source = SourceTree();
  // The tools/mkroot.py script from the source tree fills the test root with the description that
  // ships. system returns 0 only when python3 runs it and it succeeds.
  std::string command = "python3 " + source + "/tools/mkroot.py " + root.path();
  ASSERT_EQ(system(command.c_str()), 0);
  ASSERT_EQ(LoadStaticConfig(), 0);
  const StaticConfig* config = GetStaticConfig();
  EXPECT_EQ(config->crop_width, 1920);
  EXPECT_EQ(config->peripherals[0], 1);
  EXPECT_EQ(config->peripherals[1], 1);
  EXPECT_EQ(config->ring_button_count, 1);
  EXPECT_EQ(config->default_lock_time, 5);
  EXPECT_EQ(config->default_gate_time, 2);
  // The shipped file sets web log level 4, which differs from the parser default of 2, so this
  // proves the value came from the file.
  EXPECT_EQ(config->web_log_level, 4);
}

