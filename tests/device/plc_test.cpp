// PLC modem configuration: the file-access exchange, both modem families'
// detection and MAC handling, the role and configuration checks of the second
// family against the fake modem, the restarts they ask for (and the ones a
// modem that never confirms must not cause), and the network-key setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Common/MacText.h"
#include "Common/NetWork.h"
#include "Common/PlcModule.h"
#include "Common/qualcomm/QualcommPlcConfig.h"
#include "Common/unicomsemi/MmeFrame.h"
#include "Common/unicomsemi/MmeSend.h"
#include "Common/unicomsemi/MstarRequests.h"
#include "Common/unicomsemi/UnicomPlcConfig.h"
#include "FakePlcModem.h"
#include "LogLines.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "platform/HostControl.h"

namespace {
constexpr const char* kModemMac = "02:11:22:33:44:55";
constexpr const char* kBackup =
    "{\"bridge\": {\"ports\": 2},\n \"nmk\": [1583012593, 2940123745, 318972613, 3756120489]}\n";
constexpr const char* kBackupCompact =
    "{\"bridge\":{\"ports\":2},\"nmk\":[1583012593,2940123745,318972613,3756120489]}";

constexpr long kPatientModemMs = 10000;

std::mutex record_lock;
std::vector<long> sleeps;
int reboots = 0;

void NoSleep(long ms) {
  std::lock_guard<std::mutex> guard(record_lock);
  sleeps.push_back(ms);
}

class PlcTest : public testing::Test {
 protected:
  void SetUp() override {
    reboots = 0;
    Plat_SetRebootHook([] { ++reboots; });
    SetNetworkSleepHook(NoSleep);
    // The fake modem answers from a thread of this process; on a loaded
    // machine that thread may not run within the modem's real answer time.
    // The tests that want a modem to stay silent set a short time themselves.
    MmeSetResponseTimeoutForTest(kPatientModemMs);
    if (!modem_.Start()) GTEST_SKIP() << "needs root for a private network and raw sockets";
  }
  void TearDown() override {
    SetNetworkSleepHook(nullptr);
    MmeSetResponseTimeoutForTest(0);
  }

  LogLines logs_;
  TestRoot root_;
  FakePlcModem modem_;
};
}  // namespace

TEST_F(PlcTest, FileAccessMovesWholeFilesBothWays) {
  std::string big;
  for (int i = 0; i < 2600; ++i) big += static_cast<char>('a' + i % 26);
  modem_.SetFile("/big.conf", big);
  uint8_t mac[6];
  MacTextToBytes(kUnicomModemAddress, mac);

  // Read into memory: three 1024-byte pieces.
  MstarFileAccessCommand read{kMstarFileRead, kMstarFlagNoChecksum, "/big.conf", "", ""};
  ASSERT_EQ(libmstar_vs_file_access_req("eth0", mac, &read), 0);
  EXPECT_EQ(read.reply, big);
  EXPECT_EQ(modem_.Requests(0xA4FC), 3);

  // Read into a local file.
  MstarFileAccessCommand to_file{kMstarFileReadToFile, 0, "/big.conf", "/tmp/copy.conf", ""};
  ASSERT_EQ(libmstar_vs_file_access_req("eth0", mac, &to_file), 0);
  EXPECT_EQ(root_.ReadFile("/tmp/copy.conf"), big);

  // A missing modem file is answered with a text, not a failure.
  MstarFileAccessCommand missing{kMstarFileRead, 0, "/none.conf", "", ""};
  ASSERT_EQ(libmstar_vs_file_access_req("eth0", mac, &missing), 0);
  EXPECT_EQ(missing.reply, "can't open file");

  // Upload with checksums: each fragment carries the checksum of its data.
  root_.WriteFile("/tmp/up.conf", big.substr(0, 2100));
  MstarFileAccessCommand send{kMstarFileSend, 0, "/up.conf", "/tmp/up.conf", ""};
  ASSERT_EQ(libmstar_vs_file_access_req("eth0", mac, &send), 0);
  EXPECT_EQ(modem_.File("/up.conf"), big.substr(0, 2100));
  int uploads = 0;
  for (const auto& frame : modem_.Frames()) {
    if (!frame.from_device || frame.bytes.size() < 22 + 1072 || frame.bytes[22] != kMstarFileSend) continue;
    const uint8_t* payload = frame.bytes.data() + 22;
    uint16_t length = FakePlcModem::Le16(payload + 46);
    EXPECT_EQ(FakePlcModem::Le32(payload + 42), static_cast<uint32_t>(FragmentChecksum(payload + 48, length, 0)));
    EXPECT_EQ(FakePlcModem::Le16(payload + 34), 3);  // total fragments
    ++uploads;
  }
  EXPECT_EQ(uploads, 3);

  // A local file that does not exist.
  MstarFileAccessCommand absent{kMstarFileSend, 0, "/x.conf", "/tmp/absent.conf", ""};
  EXPECT_EQ(libmstar_vs_file_access_req("eth0", mac, &absent), -1);
}

TEST_F(PlcTest, ConfirmationClaimingMoreDataThanItHoldsIsRefused) {
  modem_.SetFile("/a.conf", "short");
  modem_.ClaimLongerData(2000);
  uint8_t mac[6];
  MacTextToBytes(kUnicomModemAddress, mac);
  MstarFileAccessCommand read{kMstarFileRead, 0, "/a.conf", "", ""};
  EXPECT_EQ(libmstar_vs_file_access_req("eth0", mac, &read), -1);
  EXPECT_TRUE(read.reply.empty());
  EXPECT_TRUE(logs_.Mentions("mme_pull result_len"));
}

TEST_F(PlcTest, ConfiguredModemIsFoundAndLeftAlone) {
  modem_.SetFile("/CustomerInfo.conf", "configured");
  EXPECT_EQ(UnicomCheckPlc(), 1);
  EXPECT_TRUE(logs_.Mentions(std::string("[") + kModemMac + "] configured"));
  EXPECT_EQ(PlcModuleInit(), 0);
  EXPECT_TRUE(logs_.Mentions("QualcommIsConnect(0)  UnicomIsConnect(1)"));
  EXPECT_EQ(IsUnicomPlc(), 1);
  EXPECT_EQ(modem_.ProductCommands(), 0);
  EXPECT_TRUE(RebootCodes(logs_).empty());
}

TEST_F(PlcTest, UnconfiguredModemGetsAutoRoleAndOwnMacThenTheBoardRestarts) {
  modem_.SetFile("/rufa_update.conf", "{\"cp\":{\"force_role\":\"sta\",\"x\":1},\"y\":[1]}");
  EXPECT_EQ(UnicomCheckPlc(), 1);
  EXPECT_EQ(modem_.File("/rufa_update.conf"), "{\"cp\":{\"force_role\":\"auto\",\"x\":1},\"y\":[1]}");
  EXPECT_TRUE(modem_.WaitReceived(0xA008, 1));  // the reset went out (to every modem)
  EXPECT_FALSE(root_.Exists("/dev/tmprufa.conf"));
  // The new MAC is stored, confirmed by the modem, and the restarts follow.
  std::string stored = root_.ReadFile("/DeviceInfo/PLCMac.conf");
  EXPECT_EQ(IsValidMacText(stored.c_str()), 0);
  EXPECT_TRUE(MacTextEquals(stored.c_str(), modem_.MacText().c_str()));
  EXPECT_EQ(RebootCodes(logs_), (std::vector<std::string>{"143", "243"}));
  EXPECT_EQ(reboots, 2);

  // Role already automatic and the MAC file holding the modem's MAC (any case): nothing to do.
  reboots = 0;
  logs_.Clear();
  std::string lower = stored;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  root_.WriteFile("/DeviceInfo/PLCMac.conf", lower);
  EXPECT_EQ(UnicomCheckPlc(), 1);
  EXPECT_EQ(modem_.ProductCommands(), 1);
  EXPECT_TRUE(RebootCodes(logs_).empty());

  // A MAC file with another MAC: a new one, then restart 253.
  root_.WriteFile("/DeviceInfo/PLCMac.conf", "02:00:00:00:00:09");
  EXPECT_EQ(UnicomCheckPlc(), 1);
  EXPECT_EQ(RebootCodes(logs_), (std::vector<std::string>{"253"}));
}

TEST_F(PlcTest, ModemThatNeverConfirmsCausesNoRestart) {
  modem_.SetFile("/rufa_update.conf", "{\"cp\":{\"force_role\":\"cco\"}}");
  MmeSetResponseTimeoutForTest(ScaledTestMs(150));
  modem_.Ignore(0xA4F0);   // product command
  modem_.Ignore(0xA008);   // reset
  modem_.IgnoreUploads();  // the new role file
  EXPECT_EQ(UnicomCheckPlc(), 1);
  EXPECT_TRUE(logs_.Mentions("the modem did not take role auto; no restart"));
  EXPECT_EQ(modem_.Received(0xA4F0), 3);  // three tries of a new MAC
  EXPECT_TRUE(RebootCodes(logs_).empty());
  EXPECT_EQ(reboots, 0);
  EXPECT_TRUE(logs_.Mentions("set_mac"));

  // A modem that does not answer at all is no second-family modem.
  modem_.Silence();
  EXPECT_EQ(UnicomCheckPlc(), 0);
  EXPECT_TRUE(logs_.Mentions("-- ret:-3 00:b0:52:00:00:01"));
  EXPECT_EQ(UnicomIntegrityCheck(1), -1);
  EXPECT_EQ(reboots, 0);
}

TEST_F(PlcTest, BrokenConfigurationIsRewrittenFromTheBackup) {
  root_.WriteFile(kRufaBackupFile, kBackup);
  const struct {
    const char* rufa;
    int strict;
    bool rewritten;
  } cases[] = {
      {"{\"bridge\":{\"ports\":1},\"nmk\":[1583012593,2940123745,318972613,3756120489]} \r\n", 1, false},
      {"{\"bridge\":{\"ports\":1}}", 0, false},
      {"{\"bridge\":{\"ports\":1}}", 1, true},        // key missing
      {"{\"bridge\":{\"nmk\":[1,2,3,4]}}", 1, true},  // another key
      {"{\"bridge\":{\"ports\":1}", 0, true},         // no JSON
      {"{ \"bridge\":{}}", 0, true},                  // another start
      {"[{\"bridge\":{}}]", 0, true},                 // no object end
  };
  for (const auto& c : cases) {
    modem_.SetFile("/rufa.conf", c.rufa);
    int resets = modem_.Resets();
    EXPECT_EQ(UnicomIntegrityCheck(c.strict), 0) << c.rufa;
    EXPECT_EQ(modem_.File("/rufa.conf"), c.rewritten ? kBackupCompact : c.rufa) << c.rufa;
    EXPECT_EQ(modem_.Resets(), resets + (c.rewritten ? 1 : 0)) << c.rufa;
  }
  EXPECT_FALSE(root_.Exists("/tmp/rufa.conf"));
  {
    std::lock_guard<std::mutex> guard(record_lock);
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 5000), sleeps.end());
  }
  // The configuration carries the network key: no log line shows it.
  for (const std::string& line : logs_.Lines()) {
    EXPECT_EQ(line.find("nmk"), std::string::npos) << line;
    EXPECT_EQ(line.find("1583012593"), std::string::npos) << line;
  }
  // A modem the device configured is not checked.
  modem_.SetFile("/CustomerInfo.conf", "done");
  modem_.SetFile("/rufa.conf", "broken");
  EXPECT_EQ(UnicomIntegrityCheck(1), 0);
  EXPECT_EQ(modem_.File("/rufa.conf"), "broken");
  EXPECT_TRUE(RebootCodes(logs_).empty());
}

TEST_F(PlcTest, NetworkKeyIsASettingWithTheBuiltInDefault) {
  PlcNetworkKey key = GetPlcNetworkKey();
  EXPECT_EQ(key.words[0], 1583012593u);
  EXPECT_EQ(key.words[3], 3756120489u);
  root_.WriteFile(kPlcNetworkKeyFile, "NMK=1,2,3,4294967295\n");
  EXPECT_EQ(PlcSettingStep(), 0);
  key = GetPlcNetworkKey();
  EXPECT_EQ(key.words[1], 2u);
  EXPECT_EQ(key.words[3], 4294967295u);
  // The strict check now wants the configured key.
  root_.WriteFile(kRufaBackupFile, kBackup);
  modem_.SetFile("/rufa.conf", "{\"bridge\":{},\"nmk\":[1,2,3,4294967295]}");
  EXPECT_EQ(UnicomIntegrityCheck(1), 0);
  EXPECT_EQ(modem_.Resets(), 0);

  for (const char* refused : {"NMK=1,2,3", "NMK=1,2,3,4294967296", "NMK=1,2,x,4", "NMK=-1,2,3,4", "NMK=1,2,3,4,"}) {
    root_.WriteFile(kPlcNetworkKeyFile, std::string(refused) + "\n");
    EXPECT_EQ(PlcSettingStep(), -1) << refused;
    EXPECT_EQ(GetPlcNetworkKey().words[0], 1583012593u) << refused;
  }
  EXPECT_FALSE(logs_.Mentions("4294967295"));
}

TEST_F(PlcTest, RewriteAndMacRequestsRefuseBadAddresses) {
  root_.WriteFile(kRufaBackupFile, kBackup);
  for (const char* factory : {"00:b0:52:00:00:01", "00:13:d7:00:00:01", "00:00:00:00:00:00", "x"}) {
    EXPECT_EQ(ReWriteRufaConf(factory), -1) << factory;
  }
  EXPECT_TRUE(logs_.Mentions("00:b0:52:00:00:01 not allowed"));
  EXPECT_EQ(UnicomSetMacUseProductCommand("00:00:00:00:00:00", kModemMac), -1);
  EXPECT_TRUE(logs_.Mentions("please check mac format!"));
  EXPECT_EQ(UnicomPLCSetMac(nullptr), -1);
  EXPECT_TRUE(logs_.Mentions("Error: PlcMac is NULL"));
  EXPECT_EQ(UnicomSetRole(3), -1);
  EXPECT_EQ(modem_.ProductCommands(), 0);
  // An unreadable backup.
  root_.WriteFile(kRufaBackupFile, "not json");
  EXPECT_EQ(ReWriteRufaConf(kModemMac), -1);
  EXPECT_TRUE(logs_.Mentions("Failed to parse JSON"));
}

TEST(QualcommPlc, ToolOutputDecidesAndTheMacIsKeptInItsFile) {
  TestRoot root;
  const std::string one_usable =
      "eth0 00:B0:52:AA:BB:CC Fetch Device Information\n  MAC 00:B0:52:AA:BB:CC\n  role CCo Auto\n";
  const struct {
    const char* output;
    int expected;
  } detections[] = {
      {"", 0},
      {"  MAC 00:B0:52:AA:BB:CC\n  role CCo Always\n", 0},                               // not usable
      {"  MAC 00:B0:52:AA:BB:CC\n a\n b\n c\n d\n e\n f\n g\n h\n CCo Never\n", 0},      // too far down
      {"  MAC 00:B0:52:AA:BB:CC\n CCo Never\n  MAC 00:B0:52:AA:BB:CD\n CCo Auto\n", 0},  // two modems
      {"  MAC 00:B0:52:AA:BB:CC\n CCo Never\n", 1},
  };
  for (const auto& detection : detections) {
    Plat_ShellClearAnswers();
    Plat_ShellAnswer("/customer/PLCTools/plctool -i eth0 -I", 0, detection.output);
    root.WriteFile(kPlcMacFile, "00:b0:52:aa:bb:cc");
    EXPECT_EQ(QualcommCheckPlc(), detection.expected) << detection.output;
  }

  // Stored MAC equal to the modem's (ignoring case): no tool runs.
  Plat_ShellClearAnswers();
  Plat_ShellAnswer("/customer/PLCTools/plctool -i eth0 -I", 0, one_usable);
  Plat_ShellAnswer("/customer/PLCTools/plctool -i eth0 -p /dev/plc.pib *", 0, "PIB", "/dev/plc.pib");
  root.WriteFile(kPlcMacFile, "00:b0:52:aa:bb:cc\n");
  size_t before = root.Journal("shell.log").size();
  EXPECT_EQ(QualcommCheckPlc(), 1);
  EXPECT_EQ(root.Journal("shell.log").size(), before + 1);

  // Another stored MAC is written into the modem's parameter block.
  root.WriteFile(kPlcMacFile, "02:00:00:00:00:07");
  EXPECT_EQ(QualcommCheckPlc(), 1);
  std::vector<std::string> journal = root.Journal("shell.log");
  ASSERT_GE(journal.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(journal.end() - 3, journal.end()),
            (std::vector<std::string>{"/customer/PLCTools/plctool -i eth0 -p /dev/plc.pib 00:B0:52:AA:BB:CC",
                                      "/customer/PLCTools/modpib -C 1 -M 02:00:00:00:00:07 /dev/plc.pib",
                                      "/customer/PLCTools/plctool -i eth0 -P /dev/plc.pib 00:B0:52:AA:BB:CC"}));
  EXPECT_FALSE(root.Exists("/dev/plc.pib"));

  // No file, or one holding no MAC: a fresh locally assigned MAC, stored.
  for (bool file : {false, true}) {
    if (file) {
      root.WriteFile(kPlcMacFile, "02:00:00:00:00:07;reboot");
    } else {
      unlink(root.Host(kPlcMacFile).c_str());
    }
    EXPECT_EQ(QualcommCheckPlc(), 1);
    std::string stored = root.ReadFile(kPlcMacFile);
    EXPECT_EQ(IsValidMacText(stored.c_str()), 0) << stored;
    EXPECT_EQ(std::stoi(stored.substr(0, 2), nullptr, 16) & 0x03, 0x02) << stored;
    EXPECT_EQ(root.Journal("shell.log").end()[-2], "/customer/PLCTools/modpib -C 1 -M " + stored + " /dev/plc.pib");
  }
  // A parameter block that could not be read: nothing is written back.
  Plat_ShellClearAnswers();
  before = root.Journal("shell.log").size();
  EXPECT_EQ(SetQualcommPlcMac("02:00:00:00:00:08", "00:B0:52:AA:BB:CC"), -1);
  EXPECT_EQ(root.Journal("shell.log").size(), before + 1);
  EXPECT_EQ(SetQualcommPlcMac("02:00:00:00:00:08;x", "00:B0:52:AA:BB:CC"), -1);
  EXPECT_EQ(root.Journal("shell.log").size(), before + 1);
}
