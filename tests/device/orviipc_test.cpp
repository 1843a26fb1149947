// The camera cloud services' entry points the device code calls: with the
// cloud SDK not started, and with a data-point layer and transfer module in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/DebugLog.h"
#include "orvi/OrviIpcCloud.h"

namespace {
std::vector<std::string> log_lines;
#ifndef DOORPANEL_CLOUD
std::vector<std::string> posted;
std::vector<OrviDpReport> reports;
std::vector<std::string> texts;

int AcceptReport(const OrviDpReport* report) {
  reports.push_back(*report);
  texts.push_back(report->text ? report->text : "");
  return 0;
}
void Post(const char* message) { posted.push_back(message); }
#endif
}  // namespace

// What an earlier case (or an earlier run of the same case) collected is not
// counted again, and the log tap goes even when a check ends a case early.
class OrviIpcCloud : public testing::Test {
 protected:
  void SetUp() override {
    log_lines.clear();
#ifndef DOORPANEL_CLOUD
    posted.clear();
    reports.clear();
    texts.clear();
#endif
  }
  void TearDown() override { DebugLogSetTap(nullptr); }
};

TEST_F(OrviIpcCloud, WithoutTheCloudSdkNothingIsAccepted) {
  DebugLogSetTap([](int, const char*, const char* message) { log_lines.push_back(message); });
  EXPECT_EQ(orvi_ipc_get_activation_status(), 0);
#ifndef DOORPANEL_CLOUD
  int32_t value = 1;
  EXPECT_EQ(orvi_ipc_dp_report(242, kOrviDpBool, &value, 0), -1);
  // The shipped build's stand-in transfer module (the cloud build's is the SDK's).
  EXPECT_EQ(orvi_ipc_tranfser_close(), -1);
  EXPECT_EQ(log_lines.back(), "The Transfer Module not Inited");
  Orvi_TransferModuleInit(0, Post);
  EXPECT_EQ(orvi_ipc_tranfser_close(), -1);
#endif
}

#ifndef DOORPANEL_CLOUD
// The stand-in data-point entry of the shipped build (the cloud build's is the SDK's).
TEST_F(OrviIpcCloud, DataPointsByType) {
  DebugLogSetTap([](int, const char*, const char* message) { log_lines.push_back(message); });
  Orvi_SetActivationStatus(2);
  EXPECT_EQ(orvi_ipc_get_activation_status(), 2);
  Orvi_SetDataPointLayer(AcceptReport);
  int32_t on = 1, level = -7, bitmap = 0x105;
  EXPECT_EQ(orvi_ipc_dp_report(242, kOrviDpBool, &on, 11), 0);
  EXPECT_EQ(orvi_ipc_dp_report(110, kOrviDpValue, &level, 0), 0);
  EXPECT_EQ(orvi_ipc_dp_report(134, kOrviDpEnum, &bitmap, 0), 0);
  EXPECT_EQ(orvi_ipc_dp_report(169, kOrviDpString, "{\"num\":1}", 0), 0);
  EXPECT_EQ(orvi_ipc_dp_report(160, kOrviDpRaw, "1234", 0), 0);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].number, 1);
  EXPECT_EQ(reports[0].time_stamp, 11u);
  EXPECT_EQ(reports[1].number, -7);
  EXPECT_EQ(reports[2].number, 0x105);
  EXPECT_EQ(texts[3], "{\"num\":1}");
  EXPECT_EQ(reports[4].number, 1234);
  EXPECT_EQ(orvi_ipc_dp_report(1, 5, &on, 0), -1);
  EXPECT_EQ(log_lines.back(), "type[5] not support");
  EXPECT_EQ(orvi_ipc_dp_report(1, kOrviDpBool, nullptr, 0), -1);
  EXPECT_EQ(log_lines.back(), "input error");
  EXPECT_EQ(reports.size(), 5u);
}
#endif

#ifndef DOORPANEL_CLOUD
TEST_F(OrviIpcCloud, SessionsClosed) {
  DebugLogSetTap([](int, const char*, const char* message) { log_lines.push_back(message); });
  Orvi_TransferModuleInit(3, Post);
  EXPECT_EQ(Orvi_TransferSetSessionInUse(0, 1), 0);
  EXPECT_EQ(Orvi_TransferSetSessionInUse(2, 1), 0);
  EXPECT_EQ(Orvi_TransferSetSessionInUse(3, 1), -1);
  log_lines.clear();
  EXPECT_EQ(orvi_ipc_tranfser_close(), 0);
  EXPECT_EQ(log_lines, (std::vector<std::string>{"user close session[0]", "user close session[2]"}));
  EXPECT_EQ(posted, std::vector<std::string>{"p2p_close"});
  // Closed sessions are free: a second close only posts.
  log_lines.clear();
  EXPECT_EQ(orvi_ipc_tranfser_close(), 0);
  EXPECT_TRUE(log_lines.empty());
}
#endif
