// Tools mailbox and advanced settings: the reload on the tool's request, the
// codec it may change, the night-vision mode set by monitors and its file, and
// the device identifier from a MAC address.
#include "Common/ComWithTools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/AdvanceSetting.h"
#include "Common/CustomerConfig.h"
#include "Common/DeviceBind.h"
#include "LogLines.h"
#include "Media/IRManage.h"
#include "Media/Video.h"
#include "TestRoot.h"
#include "platform/HostControl.h"

namespace {
// Bind evidence written into bind entry 0 and quoted by the accepted monitor requests; its leading
// group is searched for in the log to show that it is never printed.
constexpr const char* kEvidence = "0f8e2d3a-1111-2222-3333-444455556666";

// Each test gets a fresh log capture, a mapped file root and a reboot counter, so a reboot is
// counted instead of performed.
class ToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The hook captures this, so it counts only into the current test; the defaults clear values
    // that earlier tests left in the shared configuration.
    Plat_SetRebootHook([this] { ++reboots_; });
    SetCustomerConfigDefaults(GetCustomerConfig());
  }

  LogLines logs_;
  TestRoot root_;
  int reboots_ = 0;
};
}  // namespace

TEST_F(ToolsTest, AMailboxMessageReloadsTheConfigurationOnce) {
  // With no mailbox file the check returns 0 and reloads nothing.
  EXPECT_EQ(ToolsMailboxCheckOnce(), 0);
  ASSERT_EQ(LoadCustomerConfig(), 0);
  root_.WriteFile("/DeviceInfo/CustomerConfig.txt", "{\"Volume\":\"3\",\"GateTime\":\"2\",\"VideoCodeType\":\"H265\"}");
  // The running codec already matches the file's H265, so the reload sees no codec change and
  // neither restarts the streams nor reboots.
  SetVideoEncodeType(1);
  // An empty mailbox file triggers the reload; only its existence counts, as the "anything"
  // content in the next test also shows.
  root_.WriteFile(kToolsMailbox, "");
  EXPECT_EQ(ToolsMailboxCheckOnce(), 1);
  EXPECT_FALSE(root_.Exists(kToolsMailbox));
  EXPECT_EQ(GetCustomerConfig()->volume, 3);
  // GateTime is given in seconds and kept in tenths, so "2" becomes 20.
  EXPECT_EQ(GetCustomerConfig()->gate_time, 20u);
  EXPECT_NE(root_.ReadFile("/tmp/WebConfig.json").find("\"Volume\":\t\"3|7\""), std::string::npos);
  EXPECT_EQ(ToolsMailboxCheckOnce(), 0);
  EXPECT_EQ(reboots_, 0);
}

TEST_F(ToolsTest, ACodecChangeRestartsTheStreamsOrRebootsACloudDevice) {
  SetVideoEncodeType(1);
  root_.WriteFile("/DeviceInfo/CustomerConfig.txt", "{\"VideoCodeType\":\"H264\"}");
  root_.WriteFile(kToolsMailbox, "anything");
  // Without the cloud identity file the H264 change is applied in place: the encode type becomes 0
  // and nothing reboots.
  EXPECT_EQ(ToolsMailboxCheckOnce(), 1);
  EXPECT_EQ(GetVideoEncodeType(), 0);
  EXPECT_EQ(reboots_, 0);

  // With device.bin present the next codec change reboots once and logs its marker, but leaves the
  // running encode type at 0.
  root_.WriteFile("/DeviceInfo/device.bin", "cloud identity");
  root_.WriteFile("/DeviceInfo/CustomerConfig.txt", "{\"VideoCodeType\":\"H265\"}");
  root_.WriteFile(kToolsMailbox, "");
  EXPECT_EQ(ToolsMailboxCheckOnce(), 1);
  EXPECT_EQ(reboots_, 1);
  EXPECT_TRUE(logs_.Mentions("-R-E-B-O-O-T-21"));
  EXPECT_EQ(GetVideoEncodeType(), 0);
}

TEST_F(ToolsTest, MonitorsSetTheNightVisionModeOfTheirRing) {
  BindInfo* entry = GetBindInfo(0);
  snprintf(entry->evidence, sizeof(entry->evidence), "%s", kEvidence);
  entry->flags = kBindFlagBound;
  struct Case {
    std::string json;
    int result;
    int mode;
  } cases[] = {
      {"{\"BindEvidence\":\"nobody\",\"IRNightVision\":2}", -1, 0},
      {"{\"BindEvidence\":\"\",\"IRNightVision\":2}", -1, 0},
      {"{\"IRNightVision\":2}", -1, 0},
      {"not json", -1, 0},
      {std::string("{\"BindEvidence\":\"") + kEvidence + "\",\"IRNightVision\":2}", 0, 2},
      {std::string("{\"BindEvidence\":\"") + kEvidence + "\",\"IRNightVision\":3}", 0, 2},
      {std::string("{\"BindEvidence\":\"") + kEvidence + "\",\"IRNightVision\":-1}", 0, 2},
      {std::string("{\"BindEvidence\":\"") + kEvidence + "\",\"IRNightVision\":1}", 0, 1},
  };
  // The cases run in order on shared state. Refused requests (unknown, empty or missing evidence,
  // or bad JSON) return -1 and keep mode 0. The out-of-range modes 3 and -1 return 0 but keep the
  // earlier mode 2, and mode 1 is then applied.
  for (const Case& c : cases) {
    EXPECT_EQ(SaveAdvanceConfig(c.json.c_str()), c.result) << c.json;
    EXPECT_EQ(GetCustomerConfig()->night_vision, c.mode) << c.json;
    EXPECT_EQ(GetNightVisionMode(), c.mode) << c.json;
  }
  // The mode file holds the last accepted mode, and the customer file stores mode 1 as "Off".
  EXPECT_EQ(root_.ReadFile(kNightModeFile), "1\n");
  EXPECT_NE(root_.ReadFile("/DeviceInfo/CustomerConfig.txt").find("\"NightVision\":\"Off\""), std::string::npos);
  EXPECT_TRUE(logs_.Mentions("adv config by monitor:"));
  EXPECT_FALSE(logs_.Mentions("0f8e2d3a"));
}

TEST_F(ToolsTest, TheNightModeFileIsReadAtStartUpAndCanBeRemoved) {
  // A missing mode file gives -1, and so does a value outside the modes, which also leaves
  // night_vision at 0.
  EXPECT_EQ(LoadNightModeConfig(), -1);
  root_.WriteFile(kNightModeFile, "7\n");
  EXPECT_EQ(LoadNightModeConfig(), -1);
  EXPECT_EQ(GetCustomerConfig()->night_vision, 0);
  root_.WriteFile(kNightModeFile, "2\n");
  // A valid mode reaches both the configuration and the IR manager.
  EXPECT_EQ(LoadNightModeConfig(), 0);
  EXPECT_EQ(GetCustomerConfig()->night_vision, 2);
  EXPECT_EQ(GetNightVisionMode(), 2);
  ClearNightModeConfig();
  EXPECT_FALSE(root_.Exists(kNightModeFile));
}

TEST(MacId, TheIdentifierOfAnInterface) {
  char id[32] = "";
  // The loopback interface gives this fixed identifier. An unknown interface and a name longer
  // than Linux allows for an interface both give -1.
  ASSERT_EQ(GetMacId("lo", id, sizeof(id)), 0);
  EXPECT_STREQ(id, "01000000000000");
  EXPECT_EQ(GetMacId("nosuch0", id, sizeof(id)), -1);
  EXPECT_EQ(GetMacId("a-name-much-too-long-for-linux", id, sizeof(id)), -1);
}
