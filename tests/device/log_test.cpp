// Logging set-up: maintenance settings, levels, remote datagrams to a real UDP
// socket, the boot counter and the web log actions.
#include "Common/Log.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/WebMaintenance.h"
#include "LoopbackUdp.h"
#include "PrivateMounts.h"
#include "SourceTree.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "WebPeer.h"
#include "platform/HostControl.h"

namespace {
const char* kMaintenance = "/DeviceInfo/maintenance.conf";

// The four settings as the file holds them ("<absent>" for a missing key).
std::string FileSettings(const TestRoot& root) {
  // Missing or unparsable text makes cJSON_Parse return null, and lookups on null yield null, so
  // every key then reads <absent>. Each value is followed by one space and strings are quoted, so
  // the defaults read "2 0 13682 '' ".
  std::string text = root.ReadFile(kMaintenance);
  cJSON* object = cJSON_Parse(text.c_str());
  const cJSON* debug = cJSON_GetObjectItemCaseSensitive(object, "DebugLog");
  std::string out;
  for (const char* key : {"Level", "RemoteLogEn", "LogPort", "LogServer"}) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(debug, key);
    if (cJSON_IsNumber(item)) {
      out += std::to_string(item->valueint);
    } else if (cJSON_IsString(item)) {
      out += std::string("'") + item->valuestring + "'";
    } else {
      out += "<absent>";
    }
    out += " ";
  }
  cJSON_Delete(object);
  return out;
}

// A UDP receiver on the loopback address, standing in for the log server.
class UdpServer {
 public:
  int port() const { return socket_.port(); }
  // The next datagram, or "<none>" after the deadline.
  std::string Next(int deadline_ms = 3000) {
    std::string datagram;
    return socket_.Receive(ScaledTestMs(deadline_ms), &datagram) ? datagram : "<none>";
  }

 private:
  test_support::LoopbackUdp socket_;
};

class LogTest : public testing::Test {
 protected:
  // Clears the category and finalizes zlog after each test, because the next test runs LogInit
  // again on a new root. The boot-counter test likewise calls zlog_fini before each further
  // LogInit.
  void TearDown() override {
    DebugLogSetCategory(nullptr);
    zlog_fini();
  }
  TestRoot root_;
};
}  // namespace

TEST(LogLevels, WebLevelsMapToZlogLevels) {
  // Web levels 1 to 5 each map to their own value. Levels -1 and 0 share one value, and levels
  // above 5 fall back to the value of level 2.
  const int expected[][2] = {{-1, 140}, {0, 140}, {1, 100}, {2, 80}, {3, 40}, {4, 20}, {5, 10}, {6, 80}, {99, 80}};
  for (const auto& pair : expected) EXPECT_EQ(WebLogLevelToZlog(pair[0]), pair[1]) << pair[0];
}

TEST_F(LogTest, MaintenanceFileIsCompletedWithDefaults) {
  // Each case is loaded on its own, and the file is rewritten with the result. Keys that are
  // missing or of the wrong type take the defaults, and port 70000 does not fit 16 bits. Remote
  // logging turns on only with a server that is an address. A JSON error answers -1 but still
  // leaves a complete file of defaults.
  struct Case {
    const char* file;  // null: missing
    int result;
    const char* expected;
    int remote;
    const char* what;
  } cases[] = {
      {nullptr, 0, "2 0 13682 '' ", 0, "missing file"},
      {"", 0, "2 0 13682 '' ", 0, "empty file"},
      {"{\"DebugLog\": {}}", 0, "2 0 13682 '' ", 0, "empty object"},
      {"{\"DebugLog\": {\"Level\": 4, \"LogServer\": \"10.1.2.3\"}}", 0, "4 0 13682 '10.1.2.3' ", 0, "some keys"},
      {"{\"DebugLog\": {\"Level\": 1, \"RemoteLogEn\": 1, \"LogPort\": 600, \"LogServer\": \"10.1.2.3\"}}", 0,
       "1 1 600 '10.1.2.3' ", 1, "remote on"},
      {"{\"DebugLog\": {\"RemoteLogEn\": 1, \"LogPort\": 600, \"LogServer\": \"\"}}", 0, "2 0 600 '' ", 0,
       "remote stays off without a server"},
      {"{\"DebugLog\": {\"RemoteLogEn\": 1, \"LogServer\": \"1.2.3.4;reboot\"}}", 0, "2 0 13682 '1.2.3.4;reboot' ", 0,
       "a server that is no address"},
      {"{\"DebugLog\": {\"LogPort\": 70000, \"Level\": \"3\"}}", 0, "2 0 13682 '' ", 0, "unusable values"},
      {"{\"DebugLog\": ", -1, "2 0 13682 '' ", 0, "JSON error resets everything"},
  };
  for (const Case& c : cases) {
    if (c.file) {
      root_.WriteFile(kMaintenance, c.file);
    } else {
      // With no file, LoadMaintenanceConfig still answers 0 and writes one, which FileSettings
      // then reads.
      unlink(root_.Host(kMaintenance).c_str());
    }
    EXPECT_EQ(LoadMaintenanceConfig(), c.result) << c.what;
    EXPECT_EQ(FileSettings(root_), c.expected) << c.what;
    EXPECT_EQ(GetLogSettings().remote_en, c.remote) << c.what;
  }
}

TEST_F(LogTest, RemoteLogLinesArriveAsDatagrams) {
  UdpServer server;
  // my_cat lines go through the NetWorkLog output as the bare message plus a newline, which is the
  // text the datagrams are compared with.
  root_.WriteFile("/customer/conf/zlog.conf",
                  "[formats]\nsimple = \"%m%n\"\n[rules]\nmy_cat.* $NetWorkLog; simple\nmy_special.* $NetWorkLog\n");
  root_.WriteFile(kMaintenance, "{\"DebugLog\":{\"Level\":4,\"RemoteLogEn\":1,\"LogPort\":" +
                                    std::to_string(server.port()) + ",\"LogServer\":\"127.0.0.1\"}}");
  ASSERT_EQ(LogInit(), 0);
  // Level 4 from the file lets debug lines through to the UDP server.
  LOG_DEBUG("door opened by %s", "card");
  EXPECT_EQ(server.Next(), "door opened by card\n");

  // Level 1 passes errors only: the warning is held back, the error follows.
  ASSERT_EQ(SetLogLevel(1), 0);
  LOG_WARN("not sent");
  // The next datagram must be the error, because a warning that was sent would arrive first.
  LOG_ERROR("sent");
  EXPECT_EQ(server.Next(), "sent\n");

  // Remote logging off: nothing is sent.
  ASSERT_EQ(SetRemoteLog(0, nullptr, 0), 0);
  char text[] = "x\n";
  // A hand-made two-byte message, passed straight to the output without zlog's rules.
  zlog_msg_t message{text, 2, text};
  EXPECT_EQ(NetWorkLogOutput(&message), -1);
  // Enabling without a server or port keeps the stored ones. Both the datagram and the file show
  // this: level 1 from SetLogLevel, the test server's port and 127.0.0.1.
  ASSERT_EQ(SetRemoteLog(1, nullptr, 0), 0);
  EXPECT_EQ(NetWorkLogOutput(&message), 0);
  EXPECT_EQ(server.Next(), "x\n");
  EXPECT_EQ(FileSettings(root_), "1 1 " + std::to_string(server.port()) + " '127.0.0.1' ");
}

TEST_F(LogTest, DefaultRootsConfigurationWritesTheLogFile) {
  const std::string source = SourceTree();
  // mkroot.py fills the root with default files whose static configuration gives level 4. The
  // maintenance file is then created with level 4 and the other defaults.
  ASSERT_EQ(system(("python3 " + source + "/tools/mkroot.py " + root_.path()).c_str()), 0);
  ASSERT_EQ(LoadStaticConfig(), 0);
  ASSERT_EQ(LogInit(), 0);
  LOG_DEBUG("debug line %d", 42);  // WebLogLevel 4 of the default root: debug passes
  std::string log = root_.ReadFile("/tmp/DoorLog/doorpanel.log");
  EXPECT_NE(log.find("debug line 42"), std::string::npos);
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/Conf/reboot"), "1\n");
  EXPECT_EQ(FileSettings(root_), "4 0 13682 '' ");
}

TEST_F(LogTest, BootCounterCountsEveryStart) {
  root_.WriteFile("/customer/conf/zlog.conf", "[rules]\nmy_cat.* >stdout\n");
  ASSERT_EQ(LogInit(), 0);
  // A missing counter counts as 0. Each LogInit writes the count plus one with a newline, and a
  // stored value without a newline is read as well.
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/Conf/reboot"), "1\n");
  zlog_fini();
  ASSERT_EQ(LogInit(), 0);
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/Conf/reboot"), "2\n");
  zlog_fini();
  root_.WriteFile("/DeviceInfo/Conf/reboot", "41");
  ASSERT_EQ(LogInit(), 0);
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/Conf/reboot"), "42\n");
  // Past 2^31 the count goes on the same on 32- and 64-bit builds.
  zlog_fini();
  root_.WriteFile("/DeviceInfo/Conf/reboot", "2147483647\n");
  ASSERT_EQ(LogInit(), 0);
  // 2147483647 is the largest 32-bit signed int, so the next count must print as 2147483648 and
  // not wrap.
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/Conf/reboot"), "2147483648\n");
}

TEST_F(LogTest, BrokenZlogConfigurationIsReported) {
  // A missing configuration and a rule without a level selector (my_cat instead of my_cat.*) both
  // make LogInit answer -1.
  EXPECT_EQ(LogInit(), -1);  // no zlog.conf
  root_.WriteFile("/customer/conf/zlog.conf", "[rules]\nmy_cat >stdout\n");
  EXPECT_EQ(LogInit(), -1);
}

TEST_F(LogTest, NegativeWebLogLevelLeavesLoggingAlone) {
  root_.WriteFile("/DeviceInfo/StaticConfig.txt",
                  "{\"Device\":\"K7731M\",\"Crop\":{\"x\":0,\"y\":0,\"width\":1,\"height\":1},\"WebLogLevel\":-1}");
  ASSERT_EQ(LoadStaticConfig(), 0);
  // With a negative WebLogLevel, LogInit still succeeds but neither counts the boot nor writes
  // maintenance settings.
  EXPECT_EQ(LogInit(), 0);
  EXPECT_FALSE(root_.Exists("/DeviceInfo/Conf/reboot"));
  EXPECT_FALSE(root_.Exists(kMaintenance));
}

TEST_F(LogTest, SetSystemLogChecksBeforeItStores) {
  LoadMaintenanceConfig();
  struct Case {
    const char* json;
    const char* reply;
    const char* expected;
    const char* what;
  } cases[] = {
      {"{", "Parse fail", "2 0 13682 '' ", "no JSON"},
      {"{\"RemoteSyslogEn\":1}", "Success", "2 0 13682 '' ", "no server: stays off"},
      {"{\"RemoteSysLogServer\":\"10.0.0.7:600\",\"RemoteSyslogEn\":1,\"LogLevel\":4}", "Success",
       "4 1 600 '10.0.0.7' ", "address and port"},
      {"{\"RemoteSysLogServer\":\"10.0.0.8\"}", "Success", "4 1 600 '10.0.0.8' ", "address keeps the port"},
      {"{\"RemoteSysLogServer\":\"10.0.0\",\"LogLevel\":1}", "invalid ip", "4 1 600 '10.0.0.8' ",
       "three parts: nothing stored"},
      {"{\"RemoteSysLogServer\":\"10.0.0.9;reboot\"}", "invalid ip", "4 1 600 '10.0.0.8' ", "shell text"},
      {"{\"RemoteSysLogServer\":\"10.0.0.9:70000\"}", "invalid ip", "4 1 600 '10.0.0.8' ", "port beyond 16 bits"},
      {"{\"RemoteSysLogServer\":\"10.0.0.9:\"}", "invalid ip", "4 1 600 '10.0.0.8' ", "empty port"},
      {"{\"RemoteSyslogEn\":\"0\",\"LogLevel\":\"3\"}", "Success", "3 0 600 '10.0.0.8' ", "texts"},
      {"{\"RemoteSysLogServer\":\"\",\"RemoteSyslogEn\":1}", "invalid ip", "3 0 600 '10.0.0.8' ", "empty server"},
      // Numbers the settings cannot hold change nothing (a 32-bit build
      // must not take 3e9 as some other level).
      {"{\"LogLevel\":3e9,\"RemoteSyslogEn\":1}", "Parse fail", "3 0 600 '10.0.0.8' ", "level past 2^31"},
      {"{\"LogLevel\":\"4294967297\"}", "Parse fail", "3 0 600 '10.0.0.8' ", "level text past 2^32"},
      {"{\"LogLevel\":256}", "Parse fail", "3 0 600 '10.0.0.8' ", "level the file does not keep"},
      {"{\"LogLevel\":\"two\"}", "Parse fail", "3 0 600 '10.0.0.8' ", "level no number"},
      {"{\"RemoteSyslogEn\":1e300,\"LogLevel\":1}", "Parse fail", "3 0 600 '10.0.0.8' ", "switch 1e300"},
      {"{\"LogLevel\":5.7}", "Success", "5 0 600 '10.0.0.8' ", "whole part of a level"},
  };
  // The cases run in order on one file, so each expected string starts from what the previous case
  // left. A refused server or a parse failure stores nothing from the whole request, including a
  // level sent with it. Enabling with no stored server leaves remote logging off. Numeric texts
  // are accepted, and a fractional level is cut to its whole part.
  for (const Case& c : cases) {
    EXPECT_STREQ(SetSystemLog(c.json), c.reply) << c.what;
    EXPECT_EQ(FileSettings(root_), c.expected) << c.what;
  }
  ReplySocket reply(7);
  // The web handler answers through the socket with the same reply text that SetSystemLog returns.
  EXPECT_EQ(HandleSetSystemLog("{\"LogLevel\":2}", reply.number()), 0);
  EXPECT_EQ(reply.Next(), "Success");
  cJSON* object = cJSON_CreateObject();
  SetRemoteLog(1, "10.0.0.5", 514);
  AddDebugLogJson(object);
  char* text = cJSON_PrintUnformatted(object);
  // The server goes out as address:port in a single LogServer field, with no separate LogPort key.
  EXPECT_STREQ(text, "{\"DebugLog\":{\"Level\":2,\"RemoteLogEn\":1,\"LogServer\":\"10.0.0.5:514\"}}");
  cJSON_free(text);
  cJSON_Delete(object);
}

// With the flash full, a log-settings change answers "Fail" and changes
// nothing: not the file, not the running door, which goes on logging (and
// sending to the remote server) as stored, as it would after a restart.
TEST_F(LogTest, SettingsTheFileSystemCannotKeepAnswerFailAndChangeNothing) {
  // Mounting the small file system needs private mounts; elsewhere the test returns without
  // checking anything.
  if (!InPrivateMounts()) return;
  SmallFileSystem flash(root_.Host("/DeviceInfo"), 64);
  ASSERT_TRUE(flash.mounted());
  UdpServer server;
  root_.WriteFile("/customer/conf/zlog.conf", "[formats]\nsimple = \"%m%n\"\n[rules]\nmy_cat.* $NetWorkLog; simple\n");
  root_.WriteFile(kMaintenance, "{\"DebugLog\":{\"Level\":4,\"RemoteLogEn\":1,\"LogPort\":" +
                                    std::to_string(server.port()) + ",\"LogServer\":\"127.0.0.1\"}}");
  ASSERT_EQ(LogInit(), 0);
  const std::string stored = root_.ReadFile(kMaintenance);
  // With /DeviceInfo full, no rewrite of the maintenance file can succeed.
  ASSERT_EQ(FillFileSystem(root_.Host("/DeviceInfo")), 0);

  struct Case {
    const char* json;
    const char* reply;
  } cases[] = {
      {"{\"RemoteSyslogEn\":0}", "Fail"},
      {"{\"LogLevel\":1}", "Fail"},
      {"{\"RemoteSysLogServer\":\"10.0.0.9:700\"}", "Fail"},
      {"{\"RemoteSysLogServer\":\"10.0.0.9:700\",\"RemoteSyslogEn\":1,\"LogLevel\":0}", "Fail"},
      {"{\"RemoteSysLogServer\":\"10.0.0\"}", "invalid ip"},
      {"{}", "Success"},  // nothing to store
  };
  // Every change answers Fail and leaves the running settings and the stored file as they were
  // loaded. The server address is still checked first, and an empty request stores nothing and
  // succeeds.
  for (const Case& c : cases) {
    EXPECT_STREQ(SetSystemLog(c.json), c.reply) << c.json;
    const LogSettings now = GetLogSettings();
    EXPECT_EQ(now.level, 4) << c.json;
    EXPECT_EQ(now.remote_en, 1) << c.json;
    EXPECT_EQ(now.port, server.port()) << c.json;
    EXPECT_STREQ(now.server, "127.0.0.1") << c.json;
    EXPECT_EQ(root_.ReadFile(kMaintenance), stored) << c.json;
  }
  ReplySocket reply(5);
  EXPECT_EQ(HandleSetSystemLog("{\"RemoteSyslogEn\":0}", reply.number()), 0);
  EXPECT_EQ(reply.Next(), "Fail");
  // The direct setters also refuse, with -1, when they cannot store.
  EXPECT_EQ(SetLogLevel(0), -1);
  EXPECT_EQ(SetRemoteLog(0, nullptr, 0), -1);
  // Debug lines still pass and still go to the stored server (after the
  // lines the actions logged).
  LOG_DEBUG("still logging at level %d", 4);
  std::string line;
  // Drains the lines the actions themselves logged until the debug line arrives or a receive times
  // out.
  do {
    line = server.Next();
  } while (line != "<none>" && line != "still logging at level 4\n");
  EXPECT_EQ(line, "still logging at level 4\n");
}

TEST_F(LogTest, ResetRemovesTheSettingsAndTheLogFolder) {
  LoadMaintenanceConfig();
  root_.WriteFile("/tmp/DoorLog/sub/a.log", "x");
  // Removes the maintenance file and the whole log folder, subfolders included.
  ResetLogSettings();
  EXPECT_FALSE(root_.Exists(kMaintenance));
  EXPECT_FALSE(root_.Exists("/tmp/DoorLog"));
  EXPECT_EQ(CreateEmptyConfigFile("/DeviceInfo/Conf/x.conf"), 0);
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/Conf/x.conf"), "");
}

TEST_F(LogTest, ExportCollectsDeviceInformationAndTheArchive) {
  root_.WriteFile("/proc/version", "Linux version 4.9.84 (sim)\nsecond line\n");
  // Each command gets a canned exit status and output; ip route is made to fail.
  Plat_ShellAnswer("ifconfig", 0, "eth0 addr\n");
  Plat_ShellAnswer("ip route", -1, "");
  Plat_ShellAnswer("/customer/script/collect_logs.sh", 0, "packing\nOperation finished\n");
  EXPECT_STREQ(ExportSysLog(), "Error: Compressed log file not found");
  std::string info = root_.ReadFile("/tmp/DoorLog/DeviceInfo.txt");
  // DeviceInfo.txt starts with the main-version section. Each heading sits between CRLF pairs,
  // command output keeps its own newline, and a failing command is recorded as Failed to run
  // command followed by its text.
  EXPECT_EQ(info.rfind("=== Main Version ===\r\n", 0), 0u);
  EXPECT_NE(info.find("\r\n=== Kernel Version ===\r\nLinux version 4.9.84 (sim)\n\r\n=== Network Interface "
                      "Information ===\r\neth0 addr\n\r\n=== Routing Table Information ===\r\nFailed to run command: "
                      "ip route\n"),
            std::string::npos);
  EXPECT_EQ(info.find("Cloud Info"), std::string::npos);
  // An empty archive counts as missing; only a non-empty one makes the export answer with its
  // path.
  root_.WriteFile("/tmp/DoorLog.tgz", "");
  EXPECT_STREQ(ExportSysLog(), "Error: Compressed log file not found");
  root_.WriteFile("/tmp/DoorLog.tgz", "archive");
  EXPECT_STREQ(ExportSysLog(), "/tmp/DoorLog.tgz");
  ReplySocket reply(3);
  EXPECT_EQ(HandleExportSysLog("{}", reply.number()), 0);
  EXPECT_EQ(reply.Next(), "/tmp/DoorLog.tgz");
  // The shell ran only the three commands; no mkdir or cat.
  for (const std::string& line : root_.Journal("shell.log")) {
    EXPECT_TRUE(line == "ifconfig" || line == "ip route" || line == "/customer/script/collect_logs.sh") << line;
  }
}

TEST_F(LogTest, ExportReportsAScriptThatFails) {
  Plat_ShellAnswer("/customer/script/collect_logs.sh", 0, "packing\n");
  root_.WriteFile("/tmp/DoorLog.tgz", "archive");
  // Script output without Operation finished is reported as incomplete even though an archive
  // exists. A script that cannot be started gives a different error.
  EXPECT_STREQ(ExportSysLog(), "Error: Log collection incomplete");
  Plat_ShellClearAnswers();
  Plat_ShellAnswer("/customer/script/collect_logs.sh", -1, "");
  EXPECT_STREQ(ExportSysLog(), "Error: Failed to start log collection");
}
