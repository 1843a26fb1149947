// Web socket actions: the datagram checks, the action table, and the SIP,
// time and DTMF actions with the values the web process may send.
#include "Common/WebCom.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "LogLines.h"
#include "PrivateMounts.h"
#include "TestRoot.h"
#include "WebPeer.h"
#include "platform/Clock.h"
#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace {
// Fixture for the web socket actions. Each test gets its own log capture, test root and reply
// socket 200, so no settings, files or replies carry over from one test to the next.
class WebComTest : public testing::Test {
 protected:
  // A datagram as the web process sends it: header byte, JSON, reply socket number.
  std::string Datagram(const std::string& json) const {
    // The reply socket number is packed into one trailing byte. With reply_ at 200, the datagram
    // for "{}" is 0x01, '{', '}', then the char with value 200. This only works for socket numbers
    // that fit in a char.
    return std::string(1, '\x01') + json + std::string(1, static_cast<char>(reply_.number()));
  }
  // Returns the handler's own status: 0 when an action ran, -1 when the datagram was refused. Any
  // answer goes to reply_ rather than to this return value.
  int Send(const std::string& json) {
    std::string datagram = Datagram(json);
    return WebComHandleDatagram(datagram.data(), datagram.size());
  }
  std::string Action(const std::string& json) {
    Send(json);
    return reply_.Next();
  }
  // Reads the settings file from the test root, so tests can check what was written to flash apart
  // from what is held in memory.
  std::string UserFile() const { return root_.ReadFile("/DeviceInfo/UserSetting.conf"); }

  LogLines logs_;
  TestRoot root_;
  ReplySocket reply_{200};
};
}  // namespace

// Every malformed case must return -1 and send nothing back. The reply_.Quiet() check after the
// loop shows that no case answered.
TEST_F(WebComTest, DatagramsAreCheckedBeforeAnythingIsRead) {
  struct Case {
    std::string datagram;
    const char* what;
  } cases[] = {
      {"", "empty"},
      {"\x01", "header only"},
      {std::string("\x01") + static_cast<char>(200), "no text"},
      {Datagram("{\"Action\":"), "no JSON"},
      {Datagram("{\"Action\":\"Reboot\"}"), "unknown action"},
      {Datagram("{\"Action\":7}"), "action not a text"},
      {Datagram("[1,2]"), "no object"},
  };
  // The third case has a header and a reply byte but nothing between them. The fifth case parses
  // as JSON but names an action the table lacks; it is the one that logs "Unknown action Reboot".
  for (const Case& c : cases) {
    EXPECT_EQ(WebComHandleDatagram(c.datagram.data(), c.datagram.size()), -1) << c.what;
  }
  // The padding alone is kDatagramMax characters, so the whole datagram is longer than the limit.
  // It must be refused even though the action inside is valid.
  std::string huge = Datagram("{\"Action\":\"GetSipStatus\",\"x\":\"" + std::string(kWebDatagramMax, 'a') + "\"}");
  EXPECT_EQ(WebComHandleDatagram(huge.data(), huge.size()), -1);
  EXPECT_TRUE(reply_.Quiet());
  EXPECT_TRUE(logs_.Mentions("Unknown action Reboot"));
  // A text that ends in a zero before the reply byte is read up to the zero.
  std::string zero = std::string("\x01{\"Action\":\"GetSipStatus\"}") + '\0' + static_cast<char>(200);
  // The datagram is accepted, which shows the text is cut at the embedded zero. The reply byte is
  // still read from the last byte.
  EXPECT_EQ(WebComHandleDatagram(zero.data(), zero.size()), 0);
  EXPECT_EQ(reply_.Next(), "Disable");
}

// Runs the real receiving thread and sends to its bound path rather than calling the handler
// directly.
TEST_F(WebComTest, TheThreadServesTheSocket) {
  ASSERT_EQ(StartWebComThread(), 0);
  std::string path = Plat_Path(kWebSocketPath);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The copy includes the terminating zero, so the path plus its terminator must fit within
  // sun_path.
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string datagram = Datagram("{\"Action\":\"GetSipStatus\"}");
  // The thread binds the socket when it starts: send until it is there.
  std::string answer = "<none>";
  // Up to 100 tries. sendto fails until the thread has bound the path, and each failure is
  // followed by a short wait before the next try.
  for (int attempt = 0; attempt < 100 && answer == "<none>"; ++attempt) {
    if (sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr*>(&address),
               sizeof(address)) > 0) {
      answer = reply_.Next(2000);
    } else {
      // The reply is thrown away; Next(20) only serves as a brief pause between tries.
      reply_.Next(20);
    }
  }
  close(sender);
  EXPECT_EQ(answer, "Disable");
}

// With SIPEn at 0 the status is "Disable". Setting it to 1 in memory is enough to get
// "Registering", with no SetSip action needed.
TEST_F(WebComTest, SipStatus) {
  EXPECT_EQ(Action("{\"Action\":\"GetSipStatus\"}"), "Disable");
  GetUserSetting()->SIPEn = 1;
  EXPECT_EQ(Action("{\"Action\":\"GetSipStatus\"}"), "Registering");
}

// Each case carries a character or value that could add a parameter or a line to the account
// entry, or a port above 65535, or an En other than 0 or 1. Every one is refused as a whole.
TEST_F(WebComTest, SipSettingsRefuseTextThatWouldChangeTheAccountLine) {
  struct Case {
    const char* json;
    const char* reply;
  } cases[] = {
      {"{\"Action\":\"SetSip\",\"En\":1,\"Server\":\"sip.example.com;transport=tcp\"}", "Fail"},
      {"{\"Action\":\"SetSip\",\"En\":1,\"UserName\":\"<sip:evil@x>\"}", "Fail"},
      {"{\"Action\":\"SetSip\",\"En\":1,\"Password\":\"a\\nb\"}", "Fail"},
      {"{\"Action\":\"SetSip\",\"En\":1,\"DisplayName\":\"x\\u0001\"}", "Fail"},
      {"{\"Action\":\"SetSip\",\"En\":1,\"ServerPort\":70000}", "Fail"},
      {"{\"Action\":\"SetSip\",\"En\":2}", "Fail"},
  };
  for (const auto& c : cases) EXPECT_EQ(Action(c.json), c.reply) << c.json;
  // Because every case failed, not even the En:1 they all carried was applied.
  EXPECT_EQ(GetUserSetting()->SIPEn, 0);
  EXPECT_STREQ(GetUserSetting()->SIPServer, "");
  // A 128-character display name is one too many and fails.
  std::string long_name(128, 'n');
  EXPECT_EQ(Action("{\"Action\":\"SetSip\",\"DisplayName\":\"" + long_name + "\"}"), "Fail");
  // En and ServerPort are sent as strings but still accepted as numbers. The other port and the
  // transport protocol are plain numbers.
  EXPECT_EQ(Action("{\"Action\":\"SetSip\",\"En\":\"1\",\"DisplayName\":\"Front door\",\"UserName\":\"door1\","
                   "\"Password\":\"s3cr3t!\",\"Server\":\"10.0.0.9\",\"ServerPort\":\"5070\","
                   "\"OutboundServer\":\"proxy.local\",\"OutboundServerPort\":5080,\"TransportProtocol\":1}"),
            "Success");
  const UserSetting* setting = GetUserSetting();
  EXPECT_EQ(setting->SIPEn, 1);
  EXPECT_STREQ(setting->SIPPassword, "s3cr3t!");
  EXPECT_EQ(setting->SIPServerPort, 5070);
  EXPECT_EQ(setting->SIPOutboundServerPort, 5080);
  EXPECT_EQ(setting->SIPTransportProtocol, 1);
  // The server is checked as a whole line in the saved file, surrounded by newlines, so it was
  // written as its own entry.
  EXPECT_NE(UserFile().find("\nSIPServer=10.0.0.9\n"), std::string::npos);
  // The account password never reaches a log line.
  EXPECT_TRUE(logs_.Mentions("set sip:"));
  EXPECT_FALSE(logs_.Mentions("s3cr3t!"));
  // Turning SIP off on its own succeeds and needs no other field.
  EXPECT_EQ(Action("{\"Action\":\"SetSip\",\"En\":0}"), "Success");
  EXPECT_EQ(GetUserSetting()->SIPEn, 0);
}

TEST_F(WebComTest, DtmfRelayCodes) {
  // Each SetRelay answer is wrapped in a small JSON object. A lock code containing '<' is refused.
  EXPECT_EQ(Action("{\"Action\":\"SetRelay\",\"DTMFLockEn\":0,\"DTMFLockCode\":\"1<2\"}"), "{\"Res\":\"Fail\"}");
  // A 32-character gate code is too long.
  EXPECT_EQ(Action("{\"Action\":\"SetRelay\",\"DTMFGateCode\":\"" + std::string(32, '1') + "\"}"),
            "{\"Res\":\"Fail\"}");
  // SIPDTMFLockEn is still 1 even though the first command asked for 0. A refused command applies
  // none of its fields.
  EXPECT_EQ(GetUserSetting()->SIPDTMFLockEn, 1);
  // DTMFGateEn arrives as the string "0" and is taken as the number 0.
  EXPECT_EQ(Action("{\"Action\":\"SetRelay\",\"DTMFLockEn\":1,\"DTMFLockCode\":\"1357#\",\"DTMFGateEn\":\"0\","
                   "\"DTMFGateCode\":\"2468*\"}"),
            "{\"Res\":\"Success\"}");
  const UserSetting* setting = GetUserSetting();
  EXPECT_STREQ(setting->SIPDTMFLock, "1357#");
  EXPECT_STREQ(setting->SIPDTMFGate, "2468*");
  EXPECT_EQ(setting->SIPDTMFGateEn, 0);
  EXPECT_NE(UserFile().find("\nSIPDTMFLock=1357#\n"), std::string::npos);
  // A "DTMF:" line is logged, but neither code appears in any log line.
  EXPECT_TRUE(logs_.Mentions("DTMF:"));
  EXPECT_FALSE(logs_.Mentions("1357#"));
  EXPECT_FALSE(logs_.Mentions("2468*"));
}

// The SetSipIntercom settings arrive as a JSON text inside the Data string and are parsed a second
// time.
TEST_F(WebComTest, SipTalkSlots) {
  struct Case {
    const char* json;
    const char* reply;
  } cases[] = {
      {"{\"Action\":\"SetSipIntercom\",\"Data\":", "<none>"},  // no JSON: no action at all
      {"{\"Action\":\"SetSipIntercom\"}", "Error: Missing Data field"},
      {"{\"Action\":\"SetSipIntercom\",\"Data\":\"{\\\"SIPAccount1\\\":\"}", "Error: Invalid inner JSON"},
      {"{\"Action\":\"SetSipIntercom\",\"Data\":7}", "Error: Invalid inner JSON"},
      {"{\"Action\":\"SetSipIntercom\",\"Data\":\"{\\\"SIPAccount1\\\":{\\\"Account\\\":[\\\"sip:1@a;x=y\\\"]}}\"}",
       "Fail"},
      {"{\"Action\":\"SetSipIntercom\",\"Data\":\"{\\\"SIPIntercomDuration\\\":300}\"}", "Fail"},
  };
  // The first case's outer JSON is cut short, so no action runs and no reply comes back. A Data
  // that is a number or broken JSON gets an error text. An address carrying ";x=y", or a duration
  // of 300, fails.
  for (const auto& c : cases) EXPECT_EQ(Action(c.json), c.reply) << c.json;
  EXPECT_STREQ(GetUserSetting()->SIPAccount[0].Account[0], "");

  // Seeds a value that the later slot-2 array must clear.
  snprintf(GetUserSetting()->SIPAccount[1].Account[3], sizeof(GetUserSetting()->SIPAccount[1].Account[3]), "old");
  // Slot 1 gets six entries with the number 7 among them, slot 2 gets a one-entry array, and slot
  // 3 gets a plain string in place of an array.
  std::string data =
      "{\\\"SIPIntercomDuration\\\":4,\\\"SIPAutoAnswer\\\":0,\\\"SIPAutoAnswerDelay\\\":3,\\\"SIPPushToHangup\\\":1,"
      "\\\"SIPAccount1\\\":{\\\"Account\\\":[\\\"sip:1@a\\\",\\\"sip:2@a\\\",7,\\\"sip:3@a\\\",\\\"sip:4@a\\\","
      "\\\"sip:5@a\\\",\\\"sip:6@a\\\"]},\\\"SIPAccount2\\\":{\\\"Account\\\":[\\\"sip:9@b\\\"]},"
      "\\\"SIPAccount3\\\":{\\\"Account\\\":\\\"sip:x@c\\\"}}";
  // The array index skips the number: Account[1] is "sip:2@a" and Account[2] is "sip:3@a". The
  // fifth and sixth addresses are dropped.
  EXPECT_EQ(Action("{\"Action\":\"SetSipIntercom\",\"Data\":\"" + data + "\"}"), "Success");
  const UserSetting* setting = GetUserSetting();
  EXPECT_EQ(setting->SIPIntercomDuration, 4);
  EXPECT_EQ(setting->SIPAutoAnswer, 0);
  EXPECT_EQ(setting->SIPAutoAnswerDelay, 3);
  EXPECT_EQ(setting->SIPPushToHangup, 1);
  // Six addresses (and a number among them): the first four texts are kept.
  EXPECT_STREQ(setting->SIPAccount[0].Account[0], "sip:1@a");
  EXPECT_STREQ(setting->SIPAccount[0].Account[2], "sip:3@a");
  EXPECT_STREQ(setting->SIPAccount[0].Account[3], "sip:4@a");
  // A slot's array replaces all four addresses; a slot without one stays.
  EXPECT_STREQ(setting->SIPAccount[1].Account[0], "sip:9@b");
  // The "old" that was seeded in Account[3] is now empty because slot 2's array replaced all four
  // entries.
  EXPECT_STREQ(setting->SIPAccount[1].Account[3], "");
  EXPECT_NE(UserFile().find("[SIPAccount1]\nApartmentNum=0\nAccount1=sip:1@a\n"), std::string::npos);

  // URIs of 32 to 127 characters are kept whole, in memory and in the file;
  // a longer one fails the action and changes nothing.
  const std::string longest = "sip:" + std::string(119, '7') + "@pbx";  // 127 characters
  const std::string medium = "sip:conference-room-4711@pbx.example.org";
  // 4 + 119 + 4 = 127 characters. The URI ends in "@pbx", not the longer "@pbx.example.org".
  ASSERT_EQ(longest.size(), 127u);
  EXPECT_EQ(Action("{\"Action\":\"SetSipIntercom\",\"Data\":\"{\\\"SIPAccount4\\\":{\\\"Account\\\":[\\\"" +
                   medium + "\\\",\\\"" + longest + "\\\"]}}\"}"),
            "Success");
  EXPECT_EQ(setting->SIPAccount[3].Account[0], medium);
  EXPECT_EQ(setting->SIPAccount[3].Account[1], longest);
  EXPECT_NE(UserFile().find("Account2=" + longest + "\n"), std::string::npos);
  // Adds one '8' to make 128 characters. The action fails and the 127-character URI stays in
  // place.
  EXPECT_EQ(Action("{\"Action\":\"SetSipIntercom\",\"Data\":\"{\\\"SIPAccount4\\\":{\\\"Account\\\":[\\\"" +
                   longest + "8\\\"]}}\"}"),
            "Fail");
  EXPECT_EQ(setting->SIPAccount[3].Account[1], longest);
  // Resets memory to the defaults and then reloads from the file. This proves the file itself
  // holds all 127 characters, not only the in-memory copy.
  SetUserSettingDefaults(GetUserSetting());
  ASSERT_EQ(LoadUserSetting(), 0);
  EXPECT_EQ(setting->SIPAccount[3].Account[1], longest);
}

// Whether the command is refused or not, fields that are in range are kept and saved. Fields that
// are out of range keep their earlier values.
TEST_F(WebComTest, TimeSettingsKeepWhatIsOutOfRange) {
  UserSetting* setting = GetUserSetting();
  // In NTP mode the page's time is not taken, whether it lies years before
  // the clock or years after it.
  constexpr long kThreeYears = 3L * 365 * 24 * 3600;
  // Runs once with the page's time three years behind the clock and once with it three years
  // ahead.
  for (long shift : {-kThreeYears, kThreeYears}) {
    SCOPED_TRACE(shift);
    // Marks the clock as synced by NTP before each pass. The check below shows the action clears
    // that mark.
    SetTimeSyncedByNtp(1);
    struct timeval before;
    Plat_GetClock(&before);
    // NTPUpdateCycle 0, port 70000 and a server name containing a newline are all out of range.
    // The reply is "Fail", yet DateFormat 2 and Timezone 5 are still applied.
    EXPECT_EQ(Action("{\"Action\":\"SetTime\",\"DateFormat\":2,\"NTPUpdateCycle\":0,\"NTPServerPort\":70000,"
                     "\"NTPServer\":\"pool.ntp.org\\nserver evil\",\"Timezone\":5,\"SetTimeMode\":1,"
                     "\"Time\":" +
                     std::to_string(before.tv_sec + shift) + "}"),
              "Fail");
    EXPECT_EQ(setting->DateFormat, 2);
    EXPECT_EQ(setting->Timezone, 5);
    // Out-of-range values leave the earlier ones in place: a cycle of 60, port 123 and
    // "pool.ntp.org".
    EXPECT_EQ(setting->NTPUpdateCycle, 60);
    EXPECT_EQ(setting->NTPServerPort, 123);
    EXPECT_STREQ(setting->NTPServer, "pool.ntp.org");
    EXPECT_NE(UserFile().find("\nDateFormat=2\n"), std::string::npos);
    // The NTP thread syncs again.
    EXPECT_EQ(IsNtpSynced(), 0);
    // The page's time is not applied in NTP mode. The clock stays within 100 s of where it was,
    // not three years away.
    EXPECT_LT(std::abs(static_cast<long long>(Plat_Time() - before.tv_sec)), 100);
  }

  // The port may also arrive as a string. A cycle of 10080 is within range.
  EXPECT_EQ(Action("{\"Action\":\"SetTime\",\"NTPUpdateCycle\":10080,\"NTPServerPort\":\"1123\","
                   "\"NTPServer\":\"time.example.org\",\"Timezone\":13}"),
            "Success");
  EXPECT_EQ(setting->NTPUpdateCycle, 10080);
  EXPECT_EQ(setting->NTPServerPort, 1123);
  EXPECT_STREQ(setting->NTPServer, "time.example.org");
}

TEST_F(WebComTest, ManualTimeSetsTheClockAndMovesTheLoginFiles) {
  // Timezone 14 is one hour east, so the value given in UTC is stored as local time. For example,
  // 1700000000 becomes a clock reading of 1700003600.
  GetUserSetting()->Timezone = 14;  // one hour east: the clock holds local time
  long long offset_before = Plat_ClockOffsetUs();
  // The login file's timestamp starts at the current clock value. It has to move by the same step
  // as the clock.
  root_.WriteFile("/tmp/sess_1", "lastUpdateTime:" + std::to_string(Plat_Time()) + "\nclientIp:10.0.0.2");
  EXPECT_EQ(Action("{\"Action\":\"SetTime\",\"SetTimeMode\":0,\"Time\":1700000000}"), "Success");
  EXPECT_NEAR(static_cast<double>(Plat_Time()), 1700000000.0 + 3600, 2);
  EXPECT_NE(Plat_ClockOffsetUs(), offset_before);
  std::string login = root_.ReadFile("/tmp/sess_1");
  // Reads the number after "lastUpdateTime:". It should equal the new local time to within a few
  // seconds.
  long stamp = atol(login.c_str() + strlen("lastUpdateTime:"));
  EXPECT_NEAR(static_cast<double>(stamp), 1700000000.0 + 3600, 3);
  EXPECT_NE(login.find("\nclientIp:10.0.0.2"), std::string::npos);
  // A negative time is refused.
  EXPECT_EQ(Action("{\"Action\":\"SetTime\",\"SetTimeMode\":0,\"Time\":-5}"), "Fail");
}

// The clock holds local time, and the board's C library may keep time_t in
// 32 bits: a time that does not fit is refused the same on every build (a
// 32-bit long once took 3e9 as 2038-01-19), and the clock stays where it was.
TEST_F(WebComTest, ManualTimesTheClockCannotHoldAreRefused) {
  // This test sets the clock and the time zone itself and puts both back at the end.
  UserSetting* setting = GetUserSetting();
  const uint8_t zone_before = setting->Timezone;
  struct timeval clock_before;
  Plat_GetClock(&clock_before);
  // A steady clock measures how long the test ran, so the wall clock can be restored with that
  // much time added.
  const auto started = std::chrono::steady_clock::now();
  const struct {
    const char* time;
    uint8_t zone;  // 13 UTC, 14 an hour east
  } refused[] = {
      {"3e9", 13},
      {"2147483648", 13},
      {"\"2147483648\"", 13},
      {"1e300", 13},
      {"-1e300", 13},
      {"1.5", 13},
      // These fit UTC, not the local time an hour east.
      {"2147483647", 14},
      {"2147480048", 14},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.time);
    // The zone is set per case because the limit depends on it. With zone 14, 2147480048 + 3600 =
    // 2147483648, which is one second more than a signed 32-bit time can hold.
    setting->Timezone = c.zone;
    // A refused time must leave the clock offset exactly as it was.
    long long offset = Plat_ClockOffsetUs();
    logs_.Clear();
    EXPECT_EQ(Action(std::string("{\"Action\":\"SetTime\",\"SetTimeMode\":0,\"Time\":") + c.time + "}"), "Fail");
    EXPECT_EQ(Plat_ClockOffsetUs(), offset);
    EXPECT_TRUE(logs_.Mentions("Time is no time the clock takes"));
  }
  // The last second the clock holds is taken.
  setting->Timezone = 14;
  // 2147480047 + 3600 = 2147483647, the last value a signed 32-bit time can hold.
  EXPECT_EQ(Action("{\"Action\":\"SetTime\",\"SetTimeMode\":0,\"Time\":2147480047}"), "Success");
  EXPECT_NEAR(static_cast<double>(Plat_Time()), 2147483647.0, 2);

  setting->Timezone = zone_before;
  struct timeval restored = clock_before;
  // Moves the saved wall clock forward by the time that has passed since it was saved, so the
  // restored clock is not left behind.
  restored.tv_sec +=
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  Plat_SetClock(&restored);
}

// With the flash full, a settings action answers its failure and changes
// nothing: not the file, not the running door.
TEST_F(WebComTest, SettingsTheFileSystemCannotKeepAnswerTheirFailure) {
  // The test runs only where a private mount is available and is skipped otherwise.
  if (!InPrivateMounts()) return;
  // Mounts a small file system over /DeviceInfo. The settings are saved first, so the file on it
  // is known and complete.
  SmallFileSystem flash(root_.Host("/DeviceInfo"), 64);
  ASSERT_TRUE(flash.mounted());
  ASSERT_EQ(SaveUserSetting(), 0);
  const std::string stored = UserFile();
  // Keeps a copy of the in-memory settings taken before the file system is filled. Every field
  // checked below is compared against it.
  const UserSetting before = *GetUserSetting();
  // Fills the file system so that the next write of the settings fails.
  ASSERT_EQ(FillFileSystem(root_.Host("/DeviceInfo")), 0);
  struct Case {
    const char* json;
    const char* reply;
  } cases[] = {
      {R"({"Action":"SetSip","En":0,"DisplayName":"New door","Server":"10.0.0.9","Password":"s3cret"})", "Fail"},
      {R"({"Action":"SetRelay","DTMFLockCode":"1357#","DTMFGateEn":0})", R"({"Res":"Fail"})"},
      {R"({"Action":"SetSipIntercom","Data":"{\"SIPAutoAnswer\":0,\"SIPAccount1\":{\"Account\":[\"sip:7@x\"]}}"})",
       "Fail"},
      {R"({"Action":"SetTime","DateFormat":2,"NTPUpdateCycle":30,"Timezone":5})", "Fail"},
  };
  // Every kind of action gets its own failure reply: SetRelay answers with its JSON form, the
  // others with "Fail".
  for (const Case& c : cases) EXPECT_EQ(Action(c.json), c.reply) << c.json;
  const UserSetting* now = GetUserSetting();
  EXPECT_STREQ(now->SIPDisplayName, before.SIPDisplayName);
  EXPECT_STREQ(now->SIPServer, before.SIPServer);
  EXPECT_STREQ(now->SIPPassword, before.SIPPassword);
  EXPECT_STREQ(now->SIPDTMFLock, before.SIPDTMFLock);
  EXPECT_EQ(now->SIPDTMFGateEn, before.SIPDTMFGateEn);
  EXPECT_EQ(now->SIPAutoAnswer, before.SIPAutoAnswer);
  EXPECT_STREQ(now->SIPAccount[0].Account[0], before.SIPAccount[0].Account[0]);
  EXPECT_EQ(now->DateFormat, before.DateFormat);
  EXPECT_EQ(now->NTPUpdateCycle, before.NTPUpdateCycle);
  EXPECT_EQ(now->Timezone, before.Timezone);
  // Beyond the memory checks above, the file has to be byte-for-byte the one saved before the file
  // system was filled.
  EXPECT_EQ(UserFile(), stored);
}
