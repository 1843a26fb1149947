// Web command handlers, run through the queue reader's dispatch as the web
// process's commands arrive: settings, cards and passwords, database export and
// import, restart and restores, the web configuration document and the web
// login files. Replies are read on a real reply socket under the test root.
#include "Common/WebProc.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Common/CustomerConfig.h"
#include "Common/DeviceBind.h"
#include "Common/Global.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Database/Database.h"
#include "LogLines.h"
#include "Media/IRManage.h"
#include "Media/Video.h"
#include "PrivateMounts.h"
#include "SqliteShell.h"
#include "TestRoot.h"
#include "WebPeer.h"
#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace {
// One command for RunSteps: the command code, its JSON, and the exact reply expected.
struct Step {
  int code;
  const char* json;
  const char* reply;
};

// Fixture for the web command handlers. Each test gets its own root, its own log capture, reply
// socket 5, and a reboot counter.
class WebProcTest : public testing::Test {
 protected:
  void SetUp() override {
    // Swaps the reboot for a counter. This lets tests check that a command rebooted, and how many
    // times, without the process ending.
    Plat_SetRebootHook([this] { ++reboots_; });
  }

  // One command through the queue reader's dispatch; the reply as received.
  std::string Run(int code, const std::string& json) {
    // Builds a command that carries reply_'s number, the same way the queue reader receives one.
    // The handler then sends its answer to that socket.
    ProgressCommand command = WebCommand(code, json, reply_.number());
    ProgressComHandleCommand(&command);
    return reply_.Next();
  }
  // Runs the steps in order, so each step sees the state the earlier ones left. The failure
  // message shows the code and JSON of the step that failed.
  void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) EXPECT_EQ(Run(step.code, step.json), step.reply) << step.code << " " << step.json;
  }
  // Runs SQL with the sqlite shell directly on the card database file, without going through the
  // code under test.
  std::string Sql(const std::string& sql) { return Sqlite3(root_.Host(kCardDatabasePath), sql); }
  // Returns one string member of the saved customer config document, or "<absent>" when the member
  // is missing or is not a string.
  std::string CustomerValue(const char* key) {
    std::string text = root_.ReadFile("/DeviceInfo/CustomerConfig.txt");
    cJSON* object = cJSON_Parse(text.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    std::string value = cJSON_IsString(item) ? item->valuestring : "<absent>";
    cJSON_Delete(object);
    return value;
  }
  void BindRing(int ring, uint32_t room) {
    BindInfo* entry = GetBindInfo(ring);
    // The last digit of the evidence is the ring number, so every bound ring gets its own evidence
    // text.
    snprintf(entry->evidence, sizeof(entry->evidence), "0f8e2d3a-1111-2222-3333-44445555666%d", ring);
    entry->flags = kBindFlagBound;
    entry->room = room;
  }

  LogLines logs_;
  TestRoot root_;
  ReplySocket reply_{5};
  int reboots_ = 0;
};

// Hashes the file in 4096-byte chunks. If the file cannot be opened, no data is fed in and the
// result is the MD5 of empty input. MD5 gives 16 bytes, which makes 32 hex characters.
std::string Md5Hex(const std::string& host_path) {
  FILE* file = fopen(host_path.c_str(), "rb");
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  unsigned char chunk[4096];
  size_t got;
  while (file != nullptr && (got = fread(chunk, 1, sizeof(chunk), file)) > 0) EVP_DigestUpdate(context, chunk, got);
  if (file != nullptr) fclose(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(byte, sizeof(byte), "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// Reads a JSON file from the test root and parses it. The caller owns the result and must free it
// with cJSON_Delete.
cJSON* ReadJson(const TestRoot& root, const char* path) { return cJSON_Parse(root.ReadFile(path).c_str()); }

// Turns a member into text so tests can compare it directly: strings as they are, numbers through
// valueint, and anything else as "<absent>".
std::string Member(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (cJSON_IsString(item)) return item->valuestring;
  if (cJSON_IsNumber(item)) return std::to_string(item->valueint);
  return "<absent>";
}
}  // namespace

// Each case checks its condition right after its own command. The lambdas read the live config, so
// each condition depends on the values left by the cases before it.
TEST_F(WebProcTest, SetConfigTakesEachChoiceThroughItsTable) {
  // The codec is saved before the cases run, so the refused VCodec case can check that it stayed
  // the same.
  const CustomerConfig* config = GetCustomerConfig();
  const int codec = GetVideoEncodeType();
  struct Case {
    const char* json;
    const char* reply;
    std::function<bool()> holds;
  } cases[] = {
      {"{\"GateT\":2}", "Success", [&] { return config->gate_time == 10; }},
      {"{\"GateT\":7}", "Fail", [&] { return config->gate_time == 10; }},
      {"{\"GateT\":\"4\"}", "Success", [&] { return config->gate_time == 30; }},
      {"{\"DingDongT\":3}", "Success", [&] { return config->ding_dong_time == 2000; }},
      {"{\"DingDongT\":9}", "Fail", [&] { return config->ding_dong_time == 2000; }},
      {"{\"RingT\":5}", "Success", [&] { return config->chime_time == 30 && GetUserSetting()->DoorRingEn == 1; }},
      {"{\"RingT\":0}", "Success", [&] { return config->chime_time == 0 && GetUserSetting()->DoorRingEn == 0; }},
      {"{\"UnlockT\":2}", "Success", [&] { return config->unlock_time == 3000; }},
      // The lock time stays within what the monitors can express, so the relay always drops.
      {"{\"UnlockT\":100000}", "Success", [&] { return config->unlock_time == 255000; }},
      {"{\"UnlockT\":-1}", "Fail", [&] { return config->unlock_time == 255000; }},
      // Indexes beyond 2^31-1 are refused alike on 32- and 64-bit builds.
      {"{\"UnlockT\":2}", "Success", [&] { return config->unlock_time == 3000; }},
      {"{\"UnlockT\":2147483648}", "Fail", [&] { return config->unlock_time == 3000; }},
      {"{\"UnlockT\":3e9}", "Fail", [&] { return config->unlock_time == 3000; }},
      {"{\"UnlockT\":1e300}", "Fail", [&] { return config->unlock_time == 3000; }},
      {"{\"UnlockT\":\"4294967296\"}", "Fail", [&] { return config->unlock_time == 3000; }},
      {"{\"UnlockT\":2147483647}", "Success", [&] { return config->unlock_time == 255000; }},
      {"{\"SpkVol\":3}", "Success", [&] { return config->volume == 3; }},
      {"{\"SpkVol\":10}", "Fail", [&] { return config->volume == 3; }},
      {"{\"SpkVol\":111}", "Fail", [&] { return config->volume == 3; }},
      {"{\"SpkVol\":\"loud\"}", "Fail", [&] { return config->volume == 3; }},
      // One value the door cannot take refuses the whole command: nothing changes.
      {"{\"SpkVol\":5,\"GateT\":0,\"RingT\":6}", "Fail",
       [&] { return config->volume == 3 && config->gate_time == 30; }},
      {"{\"ExitBtn\":1}", "Success", [&] { return config->door_gate_sel == 0x02; }},
      {"{\"ExitBtn\":0}", "Success", [&] { return config->door_gate_sel == 0x00; }},
      {"{\"Relay\":1,\"Lang\":2,\"WGKeyEn\":1,\"WGKeyLen\":8,\"WGOut\":3,\"DoorSensor\":1}", "Success",
       [&] {
         return config->relay_type == 1 && config->language_index == 2 && config->wiegand_key_enable == 1 &&
                config->wiegand_key_length == 8 && config->wiegand_output == 3 && config->door_sensor == 1;
       }},
      // Every other value is checked the same way.
      {"{\"Relay\":4}", "Fail", [&] { return config->relay_type == 1; }},
      {"{\"VCodec\":2}", "Fail", [&] { return GetVideoEncodeType() == codec; }},
      {"{\"WGKeyEn\":2,\"Lang\":3}", "Fail",
       [&] { return config->wiegand_key_enable == 1 && config->language_index == 2; }},
      {"{\"WGKeyLen\":256}", "Fail", [&] { return config->wiegand_key_length == 8; }},
      {"{\"WGOut\":-1}", "Fail", [&] { return config->wiegand_output == 3; }},
      {"{\"DoorSensor\":1.5}", "Fail", [&] { return config->door_sensor == 1; }},
      {"{\"MultiUserEn\":3}", "Fail", [&] { return config->multi_user_en == 0; }},
      {"{\"ExitBtn\":2}", "Fail", [&] { return config->door_gate_sel == 0x00; }},
      {"{\"Host\":2}", "host_error", [&] { return GetSyncTimeHostRing() == -1; }},
      {"{\"GateT\":", "Fail", [&] { return config->gate_time == 30; }},
  };
  // Code 17 takes these settings. An index is looked up in a table, and the table value is stored,
  // for example GateT 2 becomes a gate_time of 10.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(17, c.json), c.reply) << c.json;
    EXPECT_TRUE(c.holds()) << c.json;
  }
  // The saved file holds whole seconds: unlock_time 255000 is saved as 255, and ding_dong_time
  // 2000 as 2.
  EXPECT_EQ(CustomerValue("GateTime"), "3");
  EXPECT_EQ(CustomerValue("UnlockTime"), "255");
  EXPECT_EQ(CustomerValue("DingDongTime"), "2");
  EXPECT_EQ(CustomerValue("Volume"), "3");
  // The web document shows each setting as "index|default". After the cases, GateT is at index 4
  // and SpkVol at 3.
  cJSON* document = ReadJson(root_, kWebConfigFile);
  EXPECT_EQ(Member(document, "GateTime"), "4|0");
  EXPECT_EQ(Member(document, "DingDongTime"), "3|0");
  EXPECT_EQ(Member(document, "UnlockTime"), "254|4");
  EXPECT_EQ(Member(document, "Volume"), "3|7");
  cJSON_Delete(document);
  // None of these settings required a reboot.
  EXPECT_EQ(reboots_, 0);
}

TEST_F(WebProcTest, SetConfigHostCodecAndMultiUser) {
  // Binds ring 2 so that it can become the time-sync host. Ring 3 is not bound, so choosing it
  // gets "host_error" and the host stays 2.
  BindRing(2, 0);
  EXPECT_EQ(Run(17, "{\"Host\":2}"), "Success");
  EXPECT_EQ(GetSyncTimeHostRing(), 2);
  EXPECT_EQ(Run(17, "{\"Host\":3}"), "host_error");
  EXPECT_EQ(GetSyncTimeHostRing(), 2);

  // With the cloud switch off a codec change restarts the streams without a
  // reboot; with it on the door reboots into the new codec.
  SetVideoEncodeType(1);
#ifdef DOORPANEL_CLOUD
  EXPECT_EQ(Run(17, "{\"VCodec\":0}"), "Reboot");
  EXPECT_EQ(GetVideoEncodeType(), 1);
  EXPECT_EQ(CustomerValue("VideoCodeType"), "H264");
  EXPECT_EQ(reboots_, 1);
  reboots_ = 0;
#else
  EXPECT_EQ(Run(17, "{\"VCodec\":0}"), "Success");
  EXPECT_EQ(GetVideoEncodeType(), 0);
  EXPECT_EQ(CustomerValue("VideoCodeType"), "H264");
  EXPECT_EQ(reboots_, 0);
#endif

  CardUserInfo plain{};
  plain.room = 1;
  snprintf(plain.password, sizeof(plain.password), "1111");
  ASSERT_EQ(RegisterUnlockPassword(&plain), 0);
  // Room 1 gets a plain unlock password, and room 2 gets a registered resident.
  ASSERT_EQ(DB_RegisterResident(2, "2222", 4242), 0);
  // Turning multi-user on leaves only room 2's row in T_PASS. The plain password for room 1 is
  // gone.
  EXPECT_EQ(Run(17, "{\"MultiUserEn\":1}"), "Success");
  EXPECT_EQ(Sql("select room from T_PASS order by room;"), "2\n");
  EXPECT_EQ(CustomerValue("MultiUserEn"), "1");
}

TEST_F(WebProcTest, ImageSettingsAndNightVision) {
  // This command replies with one zero byte. Saturation 12 is not applied and stays at 5, while
  // the other three settings are taken.
  EXPECT_EQ(Run(16, "{\"Brightness\":3,\"Contrast\":\"8\",\"Saturation\":12,\"NightVision\":2}"), std::string(1, '\0'));
  const CustomerConfig* config = GetCustomerConfig();
  EXPECT_EQ(config->brightness, 3);
  EXPECT_EQ(config->contrast, 8);
  EXPECT_EQ(config->saturation, 5);
  EXPECT_EQ(config->night_vision, 2);
  // The day/night module follows at once, and the cloud's night-mode file too.
  EXPECT_EQ(GetNightVisionMode(), 2);
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/orvi.cfgs/orvi_night_mode"), "2\n");
  EXPECT_EQ(CustomerValue("NightVision"), "On");
  EXPECT_EQ(CustomerValue("Brightness"), "3");
  // NightVision 3 is not applied, but the command still replies with a zero byte.
  EXPECT_EQ(Run(16, "{\"NightVision\":3}"), std::string(1, '\0'));
  EXPECT_EQ(config->night_vision, 2);
}

// With the flash full, a settings command answers "Fail" and changes nothing:
// not the files, not the running door (a restart would undo it otherwise).
TEST_F(WebProcTest, SettingsTheFileSystemCannotKeepAnswerFail) {
  // The test runs only where a private mount is available, because it mounts a small file system
  // over /DeviceInfo.
  if (!InPrivateMounts()) return;
  SmallFileSystem flash(root_.Host("/DeviceInfo"), 64);
  ASSERT_TRUE(flash.mounted());
  ASSERT_EQ(SaveUserSetting(), 0);
  ASSERT_EQ(SaveCustomerConfig(), 0);
  const std::string user_file = root_.ReadFile(kUserSettingFile);
  const std::string customer_file = root_.ReadFile(kCustomerConfigFile);
  // Keeps copies of the settings in memory, plus the codec, night mode and DHCP state, from before
  // the file system is filled. The checks after the commands compare against these.
  const CustomerConfig customer = *GetCustomerConfig();
  const UserSetting user = *GetUserSetting();
  const int codec = GetVideoEncodeType();
  const int night = GetNightVisionMode();
  const int dhcp = IsDhcpEnabled();
  ASSERT_EQ(FillFileSystem(root_.Host("/DeviceInfo")), 0);

  // These are settings, image, RTSP password, network and unlock password commands. Each must
  // answer "Fail" when its file cannot be written.
  RunSteps({
      {17, "{\"GateT\":4,\"SpkVol\":2,\"RingT\":0,\"UnlockT\":9}", "Fail"},
      {17, "{\"VCodec\":0,\"MultiUserEn\":1}", "Fail"},
      {16, "{\"Brightness\":1,\"NightVision\":2}", "Fail"},
      {16, "{\"Contrast\":9}", "Fail"},
      {18, "{\"Old\":\"pilot527\",\"New\":\"other\"}", "Fail"},
      {19, "{\"DHCP\":\"false\",\"IP\":\"10.0.0.5\",\"Netmask\":\"255.255.255.0\",\"RTSPEn\":\"false\"}", "Fail"},
      {34, "{\"USERID\":\"01\",\"PASS\":\"9876\"}", "Fail"},
  });
  const CustomerConfig* now = GetCustomerConfig();
  EXPECT_EQ(now->gate_time, customer.gate_time);
  EXPECT_EQ(now->volume, customer.volume);
  EXPECT_EQ(now->chime_time, customer.chime_time);
  EXPECT_EQ(now->unlock_time, customer.unlock_time);
  EXPECT_EQ(now->video_code_type, customer.video_code_type);
  EXPECT_EQ(now->multi_user_en, customer.multi_user_en);
  EXPECT_EQ(now->brightness, customer.brightness);
  EXPECT_EQ(now->contrast, customer.contrast);
  EXPECT_EQ(now->night_vision, customer.night_vision);
  EXPECT_STREQ(now->admin_pswd, customer.admin_pswd);
  EXPECT_EQ(GetUserSetting()->DoorRingEn, user.DoorRingEn);
  EXPECT_STREQ(GetUserSetting()->PublicRTSPPassword, user.PublicRTSPPassword);
  EXPECT_EQ(GetUserSetting()->PublicRTSPEn, user.PublicRTSPEn);
  EXPECT_EQ(GetVideoEncodeType(), codec);
  EXPECT_EQ(GetNightVisionMode(), night);
  EXPECT_EQ(IsDhcpEnabled(), dhcp);
  EXPECT_EQ(root_.ReadFile(kUserSettingFile), user_file);
  EXPECT_EQ(root_.ReadFile(kCustomerConfigFile), customer_file);
  // The night-mode file was never created, so a failed image command did not write it.
  EXPECT_FALSE(root_.Exists("/DeviceInfo/orvi.cfgs/orvi_night_mode"));
  cJSON* document = ReadJson(root_, kWebConfigFile);
  // The document still shows the old volume index, so the document was not rebuilt from values
  // that were never stored.
  EXPECT_EQ(Member(document, "Volume"), std::to_string(customer.volume) + "|7");
  cJSON_Delete(document);
  EXPECT_EQ(reboots_, 0);
}

// Code 18 only changes the public RTSP password when the current one is given. A new password that
// is empty, has a newline, or is 41 characters long is refused.
TEST_F(WebProcTest, PublicRtspPasswordNeedsTheOldOne) {
  RunSteps({
      {18, "{\"Old\":\"wrong\",\"New\":\"abc\"}", "Fail"},
      {18, "{\"New\":\"abc\"}", "Fail"},
      {18, "{\"Old\":\"pilot527\",\"New\":\"a\\nb\"}", "Fail"},
      {18, "{\"Old\":\"pilot527\",\"New\":\"\"}", "Fail"},
      {18, "{\"Old\":\"pilot527\",\"New\":\"01234567890123456789012345678901234567890\"}", "Fail"},
      {18, "{\"Old\":\"pilot527\",\"New\":\"door;\\\"42\"}", "Success"},
  });
  // Quotes and a semicolon are stored and written exactly as sent.
  EXPECT_STREQ(GetUserSetting()->PublicRTSPPassword, "door;\"42");
  EXPECT_NE(root_.ReadFile("/DeviceInfo/UserSetting.conf").find("\nPublicRTSPPassword=door;\"42\n"), std::string::npos);
  // The earlier current password no longer matches once it has been changed.
  EXPECT_EQ(Run(18, "{\"Old\":\"pilot527\",\"New\":\"x\"}"), "Fail");
}

// Code 19 accepts only complete IPv4 addresses. Extra text after an address, or an address with
// three parts, is refused, and so is text that is not JSON.
TEST_F(WebProcTest, NetworkSettingsTakeOnlyAddresses) {
  RunSteps({
      {19, "{\"DHCP\":\"false\",\"IP\":\"10.0.0.5;reboot\",\"RTSPEn\":\"false\"}", "Fail"},
      {19, "{\"DHCP\":\"false\",\"IP\":\"10.0.0.5\",\"Netmask\":\"255.255.255.0 up\"}", "Fail"},
      {19, "{\"DHCP\":\"false\",\"IP\":\"10.0.0\"}", "Fail"},
      {19, "not json", "Fail"},
  });
  // After all those refusals, RTSP is still on, even though the first command asked to turn it
  // off.
  EXPECT_EQ(GetUserSetting()->PublicRTSPEn, 1);
  EXPECT_EQ(Run(19,
                "{\"DHCP\":\"false\",\"IP\":\"10.0.0.5\",\"Netmask\":\"255.255.255.0\",\"Gateway\":\"10.0.0.1\","
                "\"RTSPEn\":\"false\"}"),
            "Success");
  EXPECT_EQ(GetUserSetting()->PublicRTSPEn, 0);
  EXPECT_NE(root_.ReadFile("/DeviceInfo/UserSetting.conf").find("\nPublicRTSPEn=0\n"), std::string::npos);
  // No shell command run during the test contains "reboot".
  for (const std::string& line : root_.Journal("shell.log")) EXPECT_EQ(line.find("reboot"), std::string::npos) << line;
}

// Code 28 adds cards, code 36 adds Wiegand cards for a user, and code 45 sets the master card. A
// card number that already exists anywhere gets "Same". A user id with a leading zero, or a card
// number that is not all digits or has 11 digits, gets "Fail".
TEST_F(WebProcTest, CardsTheirOwnersAndTheMasterCard) {
  RunSteps({
      {28, "{\"USERID\":\"12\",\"CARDNO\":\"1234\"}", "Success"},
      {28, "{\"USERID\":\"12\",\"CARDNO\":\"1234\"}", "Same"},
      {28, "{\"USERID\":\"012\",\"CARDNO\":\"55\"}", "Fail"},
      {28, "{\"USERID\":\"12345\",\"CARDNO\":\"55\"}", "nouser"},
      {28, "{\"CARDNO\":\"12a\"}", "Fail"},
      {28, "{\"CARDNO\":\"1 OR 1=1\"}", "Fail"},
      {28, "{\"CARDNO\":\"99999999999\"}", "Fail"},
      {28, "{\"CARDNO\":56}", "Success"},
      {36, "{\"USERID\":\"5\",\"CARDNO\":\"777\"}", "Success"},
      {36, "{\"USERID\":\"6\",\"CARDNO\":\"777\"}", "Same"},
      {36, "{\"CARDNO\":\"778\"}", "Fail"},
      {45, "{\"CARDNO\":\"999\"}", "Success"},
      {45, "{\"CARDNO\":\"999\"}", "Same"},
      {45, "{\"CARDNO\":\"1234\"}", "Same"},
      {45, "{}", "Fail"},
  });
  // Only 56 and 1234 were stored as cards. The number 56 was sent as a JSON number, not a string.
  EXPECT_EQ(Sql("select card from T_CARD order by card;"), "56\n1234\n");
  // The master card is room 0 with attri 1. The resident's Wiegand card is room 5 with attri 0.
  EXPECT_EQ(Sql("select room,attri,wiegand from T_PASS order by room;"), "0|1|999\n5|0|777\n");
  EXPECT_EQ(GetCardCounter(), 2);
  // Code 14 answers with a zero byte. After it, the document's MasterCard is "2"; without a master
  // entry it shows "1".
  EXPECT_EQ(Run(14, ""), std::string(1, '\0'));
  cJSON* document = ReadJson(root_, kWebConfigFile);
  EXPECT_EQ(Member(cJSON_GetObjectItemCaseSensitive(document, "PerList"), "MasterCard"), "2");
  cJSON_Delete(document);
  // Code 30 deletes one card, either by its number or by its user. Code 32 deletes them all.
  RunSteps({
      {30, "{\"CARDNO\":\"1234\"}", "Success"},
      {30, "{\"USERID\":\"99999\"}", "nouser"},
      {30, "{\"USERID\":\"1\"}", "Success"},
      {32, "{}", "Success"},
  });
  EXPECT_EQ(Sql("select count(*) from T_CARD;"), "0\n");
  EXPECT_EQ(GetCardCounter(), 0);
}

// Code 34 with USERID "0" sets the admin password, both in the config and as the room-0 row with
// attri 1. A 5-character password is refused, while quotes are stored as they are.
TEST_F(WebProcTest, UnlockPasswordsAndTheMasterPassword) {
  RunSteps({
      {34, "{\"USERID\":\"0\",\"PASS\":\"4321\"}", "Success"},
      {34, "{\"USERID\":\"7\",\"PASS\":\"12345\"}", "Fail"},
      {34, "{\"USERID\":\"\",\"PASS\":\"1\"}", "Fail"},
      {34, "{\"USERID\":\"7\",\"PASS\":\"\"}", "Fail"},
      {34, "{\"USERID\":\"012\",\"PASS\":\"1\"}", "Fail"},
      {34, "{\"USERID\":\"7\",\"PASS\":\"a\\nb\"}", "Fail"},
      {34, "{\"USERID\":\"7\",\"PASS\":\"1'\\\"2\"}", "Success"},
      {34, "{\"USERID\":\"8\",\"PASS\":\"8888\"}", "Success"},
  });
  EXPECT_STREQ(GetCustomerConfig()->admin_pswd, "4321");
  EXPECT_EQ(CustomerValue("AdminPswd"), "4321");
  EXPECT_EQ(Sql("select room,attri,password from T_PASS order by room;"), "0|1|4321\n7|0|1'\"2\n8|0|8888\n");
  // Passwords never appear in the log; only the "register pwd:" line does.
  EXPECT_FALSE(logs_.Mentions("4321"));
  EXPECT_TRUE(logs_.Mentions("register pwd:"));
  // Code 48 deletes one room's password. Deleting it again gets "nouser", and a room id that is
  // not a number gets "Fail".
  RunSteps({
      {48, "{\"control\":\"7\"}", "Success"},
      {48, "{\"control\":\"7\"}", "nouser"},
      // A room number the web page cannot mean never stands for every room.
      {48, "{\"control\":\"65535\"}", "nouser"},
      {48, "{\"control\":\"x;rm\"}", "Fail"},
      {48, "{\"control\":\"all\"}", "Success"},
  });
  // "all" takes every row that carries no Wiegand number, the master entry's too.
  EXPECT_EQ(Sql("select count(*) from T_PASS;"), "0\n");
}

// Room 7 has a Wiegand card, a password and ring 1. Code 38 has to remove all three.
TEST_F(WebProcTest, DeletingAUserRemovesItsCardsPasswordAndRing) {
  ASSERT_EQ(RegisterWiegandCard(7, 0, 4444), 0);
  CardUserInfo user{};
  user.room = 7;
  snprintf(user.password, sizeof(user.password), "1234");
  ASSERT_EQ(RegisterUnlockPassword(&user), 0);
  BindRing(1, 7);
  RunSteps({
      {38, "{\"USERID\":\"7\"}", "Success"},
      {38, "{\"USERID\":\"12345\"}", "nouser"},
      {38, "{\"USERID\":\"012\"}", "Fail"},
  });
  EXPECT_EQ(Sql("select count(*) from T_PASS where room=7;"), "0\n");
  EXPECT_EQ(IsRingBound(1), 0);
}

TEST_F(WebProcTest, DatabaseExportAndCheckedImport) {
  // With no cards, the export fails. Codes 40 and 43 then write their copies to /tmp, but code 42
  // still fails.
  EXPECT_EQ(Run(40, ""), "Command failed to execute");
  ASSERT_EQ(RegisterNewCard(1001), 0);
  ASSERT_EQ(RegisterNewCard(1002), 0);
  EXPECT_EQ(Run(40, ""), "/tmp/settings.bin");
  EXPECT_EQ(Sqlite3(root_.Host("/tmp/settings.bin"), "select card from T_CARD order by card;"), "1001\n1002\n");
  EXPECT_EQ(Run(43, ""), "/tmp/user.bin");
  EXPECT_EQ(Sqlite3(root_.Host("/tmp/user.bin"), "select count(*) from T_CARD;"), "2\n");
  EXPECT_EQ(Run(42, ""), "Command failed to execute");

  // Uploads: a database with other cards, a damaged one and one with a trigger.
  Sqlite3(root_.Host("/tmp/good.db"),
          "CREATE TABLE T_CARD(room INTEGER,card INTEGER,attri INTEGER);INSERT INTO T_CARD VALUES(1,77,0);"
          "INSERT INTO T_CARD VALUES(1,78,0);");
  Sqlite3(root_.Host("/tmp/trigger.db"),
          "CREATE TABLE T_CARD(room INTEGER,card INTEGER,attri INTEGER);"
          "CREATE TRIGGER t AFTER INSERT ON T_CARD BEGIN DELETE FROM T_CARD; END;");
  // Starts with the SQLite header text but has no valid pages after it.
  root_.WriteFile("/tmp/broken.db", "SQLite format 3" + std::string(200, 'x'));
  root_.WriteFile("/tmp/notes.txt", "hello");
  // The MD5 of the good upload. The import only succeeds when this MD5 is passed with the bare
  // file name.
  std::string good = Md5Hex(root_.Host("/tmp/good.db"));
  auto import = [&](const std::string& name, const std::string& md5) {
    return Run(41, "{\"Filename\":\"" + name + "\",\"MD5\":\"" + md5 + "\"}");
  };
  // All of these fail: a wrong MD5, a path with "..", an absolute path, shell characters in the
  // name, extra text after the MD5, a damaged file, a file that is not a database, a file with a
  // trigger, and a missing MD5.
  EXPECT_EQ(import("good.db", std::string(32, '0')), "Fail");
  EXPECT_EQ(import("../tmp/good.db", good), "Fail");
  EXPECT_EQ(import("/tmp/good.db", good), "Fail");
  EXPECT_EQ(import("good.db;reboot", good), "Fail");
  EXPECT_EQ(import("good.db", good + " x"), "Fail");
  EXPECT_EQ(import("broken.db", Md5Hex(root_.Host("/tmp/broken.db"))), "Fail");
  EXPECT_EQ(import("notes.txt", Md5Hex(root_.Host("/tmp/notes.txt"))), "Fail");
  EXPECT_EQ(import("trigger.db", Md5Hex(root_.Host("/tmp/trigger.db"))), "Fail");
  EXPECT_EQ(Run(41, "{\"Filename\":\"good.db\"}"), "Fail");
  // Every refused import left the live database as it was.
  EXPECT_EQ(Sql("select card from T_CARD order by card;"), "1001\n1002\n");
  // The import replaces the cards. It also leaves T_PASS in place, even though the uploaded file
  // had no such table.
  EXPECT_EQ(import("good.db", good), "Success");
  EXPECT_EQ(Sql("select card from T_CARD order by card;"), "77\n78\n");
  EXPECT_EQ(Sql("select name from sqlite_master where type='table' order by name;"), "T_CARD\nT_PASS\n");
  EXPECT_EQ(GetCardCounter(), 2);
  // No shell copy command was run; the file was not copied through the shell.
  for (const std::string& line : root_.Journal("shell.log")) EXPECT_EQ(line.find("cp "), std::string::npos) << line;
}

// Code 44 replies with a zero byte for both "1" and "0", and logs that it cleared the card number.
TEST_F(WebProcTest, CardNumberQueryWithoutAKeptRead) {
  EXPECT_EQ(Run(44, "1"), std::string(1, '\0'));
  EXPECT_EQ(Run(44, "0"), std::string(1, '\0'));
  EXPECT_TRUE(logs_.Mentions("clear card no"));
}

// The reply comes back before the reboot hook runs once. The only shell command run is the one
// that kills onvif.
TEST_F(WebProcTest, RestartRepliesThenReboots) {
  EXPECT_EQ(Run(20, ""), "Success");
  EXPECT_EQ(reboots_, 1);
  EXPECT_TRUE(logs_.Mentions("-R-E-B-O-O-T-845"));
  EXPECT_EQ(root_.Journal("shell.log"), std::vector<std::string>{"killall -9 onvif"});
}

// The values are saved to the files first. Code 21 must not write the old in-memory values back
// into them.
TEST_F(WebProcTest, RestoreRewritesNoOldValuesFromMemory) {
  snprintf(GetUserSetting()->SIPDisplayName, sizeof(GetUserSetting()->SIPDisplayName), "Old door");
  ASSERT_EQ(SaveUserSetting(), 0);
  GetCustomerConfig()->volume = 3;
  ASSERT_EQ(SaveCustomerConfig(), 0);
  root_.WriteFile("/DeviceInfo/orvi.cfgs/orvi_night_mode", "1\n");
  // The restore leaves the display name empty in memory and in the file, sets the volume back to
  // 7, removes the night-mode file, and reboots once.
  EXPECT_EQ(Run(21, ""), "Success");
  EXPECT_EQ(reboots_, 1);
  EXPECT_TRUE(logs_.Mentions("-R-E-B-O-O-T-861"));
  std::string user = root_.ReadFile("/DeviceInfo/UserSetting.conf");
  EXPECT_EQ(user.find("Old door"), std::string::npos);
  EXPECT_NE(user.find("\nSIPDisplayName=\n"), std::string::npos);
  EXPECT_STREQ(GetUserSetting()->SIPDisplayName, "");
  EXPECT_EQ(CustomerValue("Volume"), "7");
  EXPECT_FALSE(root_.Exists("/DeviceInfo/orvi.cfgs/orvi_night_mode"));
}

// Compared with code 21, code 22 also unbinds the rings and removes the orvi.cfgs folder and the
// Wi-Fi file.
TEST_F(WebProcTest, FactoryRestoreResetsEverythingAndReboots) {
  snprintf(GetUserSetting()->SIPDisplayName, sizeof(GetUserSetting()->SIPDisplayName), "Old door");
  ASSERT_EQ(SaveUserSetting(), 0);
  GetCustomerConfig()->volume = 3;
  ASSERT_EQ(SaveCustomerConfig(), 0);
  BindRing(0, 0);
  ASSERT_EQ(SaveBindInfomation(), 0);
  root_.WriteFile("/DeviceInfo/orvi.cfgs/alarm_zone_on_off", "1");
  root_.WriteFile("/DeviceInfo/Wifi.conf", "[WifiSetting]\nWifiSSID=home\n");
  EXPECT_EQ(Run(22, ""), "Success");
  EXPECT_EQ(reboots_, 1);
  EXPECT_TRUE(logs_.Mentions("Web restore to factory status!!!"));
  EXPECT_TRUE(logs_.Mentions("-R-E-B-O-O-T-900"));
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/UserSetting.conf").find("Old door"), std::string::npos);
  EXPECT_EQ(CustomerValue("Volume"), "7");
  EXPECT_EQ(IsRingBound(0), 0);
  EXPECT_FALSE(root_.Exists("/DeviceInfo/orvi.cfgs"));
  EXPECT_FALSE(root_.Exists("/DeviceInfo/Wifi.conf"));
}

// The document is built from the settings. Most values are shown as "current|default"; the port
// fields show "5060|5060" at their defaults.
TEST_F(WebProcTest, TheDocumentShowsTheSettings) {
  UserSetting* user = GetUserSetting();
  snprintf(user->SIPDisplayName, sizeof(user->SIPDisplayName), "Front \"door\"");
  user->SIPAccount[0].ApartmentNum = 101;
  snprintf(user->SIPAccount[0].Account[1], sizeof(user->SIPAccount[0].Account[1]), "sip:101@10.0.0.9");
  // An ApartmentNum of 0xFFFFFFFF shows as an empty Number in the document.
  user->SIPAccount[1].ApartmentNum = 0xFFFFFFFFu;
  ASSERT_EQ(GenerateWebConfig(), 0);
  cJSON* document = ReadJson(root_, kWebConfigFile);
  ASSERT_TRUE(cJSON_IsObject(document));
  // Brightness, Contrast and Saturation all start at 5, so each shows "5|5".
  for (const char* key : {"Brightness", "Contrast", "Saturation"}) EXPECT_EQ(Member(document, key), "5|5") << key;
  EXPECT_EQ(Member(document, "VideoType"), "1|1");
  EXPECT_EQ(Member(document, "UnlockTime"), "4|4");
  EXPECT_EQ(Member(document, "GateTime"), "0|0");
  EXPECT_EQ(Member(document, "RingTime"), "1|1");
  EXPECT_EQ(Member(document, "RTSPEn"), "1|0");
  EXPECT_EQ(Member(document, "WiegandKeyOutputLen"), "0|6");
  EXPECT_EQ(Member(document, "Username"), "admin");
  EXPECT_EQ(Member(document, "MainSuffix"), "01/main");
  EXPECT_EQ(Member(document, "DevName"), "K7731M_APP.bin");
  EXPECT_EQ(Member(document, "FwVer"), GetFwVersion());
  // SyncTimeHost is left out until a bound ring has been chosen as the host.
  EXPECT_EQ(Member(document, "SyncTimeHost"), "<absent>");
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(document, "PerList");
  EXPECT_EQ(Member(list, "MasterCard"), "1");
  EXPECT_EQ(Member(list, "KedLed"), "2|0|1|2|3");
  EXPECT_EQ(Member(list, "ModelName"), "Panel");
  const cJSON* network = cJSON_GetObjectItemCaseSensitive(document, "Network");
  EXPECT_EQ(Member(network, "DHCP"), "1|1");
  const cJSON* sip = cJSON_GetObjectItemCaseSensitive(document, "SIP");
  EXPECT_EQ(Member(sip, "DisplayName"), "Front \"door\"");
  EXPECT_EQ(Member(sip, "ServerPort"), "5060|5060");
  EXPECT_EQ(Member(sip, "DTMFLockEn"), "1|1");
  EXPECT_EQ(Member(sip, "MaxRingButton"), "4");
  const cJSON* first = cJSON_GetObjectItemCaseSensitive(sip, "SIPAccount1");
  EXPECT_EQ(Member(first, "Number"), "101");
  const cJSON* uris = cJSON_GetObjectItemCaseSensitive(first, "Account");
  // Only Account[1] is set, so the array has one entry. Empty URIs are left out.
  ASSERT_EQ(cJSON_GetArraySize(uris), 1);
  EXPECT_STREQ(cJSON_GetArrayItem(uris, 0)->valuestring, "sip:101@10.0.0.9");
  EXPECT_EQ(Member(cJSON_GetObjectItemCaseSensitive(sip, "SIPAccount2"), "Number"), "");
  const cJSON* time = cJSON_GetObjectItemCaseSensitive(document, "Time");
  EXPECT_EQ(Member(time, "NTPServerPort"), "123");
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(time, "Time")));
  EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(document, "DebugLog")));
  cJSON_Delete(document);
  // Binds ring 3, makes it the sync host, and rebuilds the document, after which SyncTimeHost
  // shows "3".
  BindRing(3, 0);
  SetSyncTimeHost(3);
  ASSERT_EQ(RebuildWebConfig(), 0);
  document = ReadJson(root_, kWebConfigFile);
  EXPECT_EQ(Member(document, "SyncTimeHost"), "3");
  cJSON_Delete(document);
}

// The document only reads the card database: whatever state the file is in,
// building it changes nothing in the file (making missing tables is the
// start-up's job, so it cannot hide a start-up that skipped it).
TEST_F(WebProcTest, TheDocumentReadsTheMasterCardWithoutChangingTheCardFile) {
  // The current layout of both tables. Each case builds its file on top of it.
  const std::string tables =
      "CREATE TABLE T_CARD(room INTEGER,card INTEGER,attri INTEGER);"
      "CREATE TABLE T_PASS(room INTEGER, attri INTEGER, password TEXT, wiegand INTEGER);";
  struct File {
    const char* what;
    const char* sql;  // nullptr: no file, "": an empty file
    const char* master_card;
  };
  const std::string with_master = tables + "INSERT INTO T_PASS VALUES (0,1,' ',999);";
  const std::string without_number = tables + "INSERT INTO T_PASS VALUES (0,1,'12',0);";
  const std::string resident_only = tables + "INSERT INTO T_PASS VALUES (5,0,' ',777);";
  // MasterCard shows "2" only for a room-0, attri-1 row that has a Wiegand number other than zero.
  // Every other case, including no file at all, shows "1".
  const File files[] = {
      {"no file", nullptr, "1"},
      {"empty file of a cut-off first creation", "", "1"},
      {"older layout without the password table",
       "CREATE TABLE T_CARD(room INTEGER,card INTEGER);INSERT INTO T_CARD VALUES (0,11);", "1"},
      {"master entry", with_master.c_str(), "2"},
      {"master entry without a Wiegand number", without_number.c_str(), "1"},
      {"resident entry only", resident_only.c_str(), "1"},
  };
  for (const File& file : files) {
    SCOPED_TRACE(file.what);
    // Starts each case with the database file removed. A case then creates it when sql is not
    // null.
    unlink(root_.Host(kCardDatabasePath).c_str());
    if (file.sql != nullptr) {
      // An empty sql leaves a file of zero bytes.
      root_.WriteFile(kCardDatabasePath, "");
      if (*file.sql) Sql(file.sql);
    }
    const std::string before = root_.ReadFile(kCardDatabasePath);
    ASSERT_EQ(GenerateWebConfig(), 0);
    cJSON* document = ReadJson(root_, kWebConfigFile);
    EXPECT_EQ(Member(cJSON_GetObjectItemCaseSensitive(document, "PerList"), "MasterCard"), file.master_card);
    cJSON_Delete(document);
    // Building the document creates no database file when none existed, and changes no byte of one
    // that did.
    EXPECT_EQ(root_.Exists(kCardDatabasePath), file.sql != nullptr);
    EXPECT_EQ(root_.ReadFile(kCardDatabasePath), before);
  }
  EXPECT_FALSE(logs_.Mentions("lacked its tables"));
}

// Code under test moves the login timestamps by the clock step. It only acts on regular sess_
// files in /tmp that have a clientIp line.
TEST_F(WebProcTest, LoginFilesFollowAClockStep) {
  root_.WriteFile("/tmp/sess_abc", "lastUpdateTime:1000\nclientIp:10.0.0.2\n");
  root_.WriteFile("/tmp/sess_def", "clientIp:10.0.0.3");
  root_.WriteFile("/tmp/sess_other", "something else");
  root_.WriteFile("/tmp/other", "lastUpdateTime:1000\nclientIp:10.0.0.4");
  root_.WriteFile("/DeviceInfo/secret", "lastUpdateTime:5\nclientIp:keep");
  // A link named like a login file points outside /tmp. Its target must not change.
  ASSERT_EQ(symlink(root_.Host("/DeviceInfo/secret").c_str(), root_.Host("/tmp/sess_link").c_str()), 0);
  chmod(root_.Host("/tmp/sess_abc").c_str(), 0600);
  // Only sess_abc and sess_def are shifted. 1000 + 50 gives 1050, and the trailing newline is
  // dropped.
  EXPECT_EQ(ShiftWebLoginFiles(50), 2);
  EXPECT_EQ(root_.ReadFile("/tmp/sess_abc"), "lastUpdateTime:1050\nclientIp:10.0.0.2");
  // sess_def had no timestamp and now starts with one.
  EXPECT_EQ(root_.ReadFile("/tmp/sess_def").rfind("lastUpdateTime:", 0), 0u);
  EXPECT_EQ(root_.ReadFile("/tmp/sess_other"), "something else");
  EXPECT_EQ(root_.ReadFile("/tmp/other"), "lastUpdateTime:1000\nclientIp:10.0.0.4");
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/secret"), "lastUpdateTime:5\nclientIp:keep");
  struct stat info;
  ASSERT_EQ(stat(root_.Host("/tmp/sess_abc").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // 1050 - 2000 would go below zero, so the stamp stops at 0.
  EXPECT_EQ(ShiftWebLoginFiles(-2000), 2);
  EXPECT_EQ(root_.ReadFile("/tmp/sess_abc"), "lastUpdateTime:0\nclientIp:10.0.0.2");
}
