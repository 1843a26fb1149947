// The online-log service: sequence lines kept in at most 16 files of 1024
// bytes while the link is down and published oldest first (the provisioning
// trace before them) once it is back; a repeated error sent only at repeat
// counts 0, 5, 10, ...; the cloud's log requests checked and
// applied: the level raised and restored, log lines broadcast to a LAN port.
#include "orvi_iot_sdk/log_serv/log_serv.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "JoiningThread.h"
#include "PrivateNetwork.h"
#include "WaitUntil.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_middleware/mqtt/mqtt_client.h"
#include "sdk_test_cloud_side.h"
#include "sdk_test_cmmod.h"
#include "sdk_test_env.h"
#include "sdk_test_file_cap.h"
#include "sdk_test_mosquitto.h"
#include "sdk_test_radio.h"

namespace {

const char kDevId[] = "devlog00001";

struct Received {
  std::mutex mutex;
  std::vector<std::string> texts;
  sdktest::Counter count;
};
Received& R() {
  static Received* r = new Received;
  return *r;
}
void OnLogSeq(uint8_t* data, uint32_t len) {
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().texts.emplace_back(reinterpret_cast<const char*>(data), len);
  }
  R().count.Add();
}

std::string Line(int n, size_t len) {
  std::string text = "seq" + std::to_string(n) + " | 30.01 | [";
  text.resize(len - 1, 'x');
  return text + "]";
}

// A line the service is in the middle of storing when a case ends. The file
// it goes to is a FIFO, so the module's thread is held in the service's read
// of it until the stop is under way (a call on that thread waits behind the
// store), or, with a stop that does not wait for it, until the folder is gone.
class HeldStore {
 public:
  // Makes `file` (in `folder`) a FIFO and holds the first reader of it.
  bool Arm(const std::string& folder, const std::string& file) {
    if (unlink(file.c_str()) != 0 && errno != ENOENT) return false;
    if (mkfifo(file.c_str(), 0600) != 0) return false;
    thread_ = std::make_unique<test_support::JoiningThread<>>([this, folder, file] { Hold(folder, file); },
                                                              [this] { stop_ = true; });
    return true;
  }
  bool WaitHeld() { return WaitUntil([this] { return held_.load(); }, 20000); }
  // After the folder went: whether it went while the store was held in it.
  bool FolderWentFirst() {
    if (thread_) thread_->Stop();
    thread_.reset();
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
    return folder_went_first_;
  }

 private:
  void Hold(const std::string& folder, const std::string& file) {
    int writer = -1;
    // The open succeeds once the service opens the file to read it.
    WaitUntil(
        [&] {
          writer = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer >= 0 || errno != ENXIO || stop_;
        },
        20000);
    if (writer < 0) return;
    held_ = true;
    WaitUntil(
        [&] {
          folder_went_first_ = !std::filesystem::exists(folder);
          return folder_went_first_ || sdktest::CmmodCallsWaiting() > 0 || stop_;
        },
        60000);
    // A reader stays, so the service's open to append does not wait for one
    // (the folder may be gone: the FIFO is reached through the descriptor).
    reader_ = open(("/proc/self/fd/" + std::to_string(writer)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    close(writer);  // the service reads to the end
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> folder_went_first_{false};
  int reader_ = -1;
  std::unique_ptr<test_support::JoiningThread<>> thread_;
};

class LogServ : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_EQ(0, cmmod_init());
    EXPECT_TRUE(sdktest::StopLogServ());
    // The lines an earlier case (or run) logged are not this case's.
    sdktest::ClearLog();
    mqc_app_release();
    char tmpl[] = "/tmp/logserv.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = std::string(tmpl) + "/";
    saved_ = std::make_unique<sdktest::SavedGwRecord>();
    sdktest::ActivateForLink(kDevId, "LocalKey00000001");
    uni_set_posix_time(static_cast<uint32_t>(time(nullptr)), 1);
    R().count.Reset();
    std::lock_guard<std::mutex> lock(R().mutex);
    R().texts.clear();
  }
  void TearDown() override {
    // Stopped where its lines are stored before its folder goes: the last
    // line's statistics may still be on their way into the folder.
    EXPECT_TRUE(sdktest::StopLogServ());
    mqc_app_release();
    if (cloud_ != nullptr && mqtt_client_quit(cloud_) == 0) mqtt_client_release(cloud_);
    std::filesystem::remove_all(dir_);
    EXPECT_FALSE(held_store_.FolderWentFirst()) << "the folder went while the service stored a line in it";
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The device's link and a cloud session on "log/log_seq/<id>".
  void Online() {
    if (access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
    sdktest::RegisterTestRadio();
    ASSERT_TRUE(broker_.Start("", "", 1883));
    ASSERT_EQ(0, mqc_app_init(0));
    const char* hosts[] = {"127.0.0.1"};
    std::string topic = std::string("log/log_seq/") + kDevId;
    MqttClientParams params{topic.c_str(), "cloudlog", "cloud", nullptr};
    ASSERT_EQ(0, create_mqtt_hand(hosts, 1, 1883, 0, &params, 0, OnLogSeq, &cloud_));
    ASSERT_EQ(0, mqtt_client_start(cloud_, "cloudlog"));
    for (int i = 0; i < 1000 && (mqtt_get_conn_stat(cloud_) != 1 || mqc_get_conn_stat() != 1); ++i) usleep(10000);
    ASSERT_EQ(1, mqc_get_conn_stat());
    ASSERT_EQ(1, mqtt_get_conn_stat(cloud_));
  }
  static int Request(const char* json) {
    cJSON* root = cJSON_Parse(json);
    int ret = log_serv_handle_mqtt_req(root);
    cJSON_Delete(root);
    return ret;
  }

  std::string dir_;
  sdktest::Mosquitto broker_{"unused", "unused"};
  MqttClient* cloud_ = nullptr;
  std::unique_ptr<sdktest::SavedGwRecord> saved_;
  HeldStore held_store_;
};

// Lines of 200 characters: five fit a file ("/" after each), so the files
// fill one by one; the sixteenth is the last, further lines are dropped.
TEST_F(LogServ, OfflineLinesFillAtMostSixteenFiles) {
  struct Case {
    int lines;
    uint32_t files;
    uint32_t last_file_lines;
  };
  const Case cases[] = {{1, 1, 1}, {5, 1, 5}, {6, 2, 1}, {80, 16, 5}, {83, 16, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_TRUE(sdktest::StopLogServ());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
    for (int i = 0; i < c.lines; ++i) EXPECT_NE(0, log_serv_handle_seq_line(Line(i, 200).c_str()));
    LogSeqStat st = log_serv_get_stat();
    EXPECT_EQ(c.files, st.max);
    EXPECT_EQ(st.first + c.files - 1, st.last);
    std::string newest = Read(dir_ + "logseq" + std::to_string(st.last));
    EXPECT_EQ(c.last_file_lines * 201, newest.size());
    EXPECT_EQ(Line(0, 200) + "/", Read(dir_ + "logseq" + std::to_string(st.first)).substr(0, 201));
    char stat[96];
    snprintf(stat, sizeof(stat), "{\"max\":%u,\"last\":%u,\"first\":%u}", st.max, st.last, st.first);
    EXPECT_EQ(stat, Read(dir_ + LOG_SERV_STAT_FILE));
  }
  // The statistics survive a restart; bad ones start over.
  EXPECT_TRUE(sdktest::StopLogServ());
  ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
  EXPECT_EQ(16u, log_serv_get_stat().max);
  EXPECT_TRUE(sdktest::StopLogServ());
  std::ofstream(dir_ + LOG_SERV_STAT_FILE) << "{\"max\":99,\"last\":1,\"first\":0}";
  ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
  EXPECT_EQ(0u, log_serv_get_stat().max);
}

// A line the flash refuses to take is lost, but no line stored before it:
// after a restart the statistics still name both files and each holds its
// whole lines, whether the refusal came in the statistics' rewrite or in the
// middle of the line's own append.
TEST_F(LogServ, AWriteTheFlashRefusesLosesNoStoredLine) {
  ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
  for (int i = 0; i < 6; ++i) ASSERT_NE(0, log_serv_handle_seq_line(Line(i, 200).c_str()));
  ASSERT_EQ(2u, log_serv_get_stat().max);
  const std::string oldest = Read(dir_ + "logseq0");
  const std::string newest = Read(dir_ + "logseq1");
  ASSERT_EQ(201u, newest.size());
  struct Case {
    const char* what;
    rlim_t cap;
  } cases[] = {{"statistics rewrite", 16}, {"append", 301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sdktest::WithFilesCappedAt(c.cap, [] { EXPECT_NE(0, log_serv_handle_seq_line(Line(99, 200).c_str())); });
    EXPECT_TRUE(sdktest::StopLogServ());
    ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
    EXPECT_EQ(2u, log_serv_get_stat().max);
    EXPECT_EQ(oldest, Read(dir_ + "logseq0"));
    EXPECT_EQ(newest, Read(dir_ + "logseq1"));
  }
  ASSERT_NE(0, log_serv_handle_seq_line(Line(6, 200).c_str()));
  EXPECT_EQ(newest + Line(6, 200) + "/", Read(dir_ + "logseq1"));
}

// A power cut in the middle of an append leaves part of a line at the end of
// the newest file: the next line goes behind the whole lines, and the upload
// sends the whole lines.
TEST_F(LogServ, PartOfALineAPowerCutLeftIsCutOff) {
  ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
  for (int i = 0; i < 2; ++i) ASSERT_NE(0, log_serv_handle_seq_line(Line(i, 200).c_str()));
  const std::string file = dir_ + "logseq0";
  const std::string whole = Line(0, 200) + "/" + Line(1, 200) + "/";
  ASSERT_EQ(whole, Read(file));
  std::ofstream(file, std::ios::app) << Line(2, 200).substr(0, 90);
  EXPECT_TRUE(sdktest::StopLogServ());
  ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
  ASSERT_NE(0, log_serv_handle_seq_line(Line(3, 200).c_str()));
  EXPECT_EQ(whole + Line(3, 200) + "/", Read(file));

  std::ofstream(file, std::ios::app) << Line(4, 200).substr(0, 90);
  Online();
  ASSERT_EQ(0, log_serv_sync_stored());
  ASSERT_TRUE(R().count.WaitAtLeast(1, 5000));
  std::lock_guard<std::mutex> lock(R().mutex);
  ASSERT_EQ(1u, R().texts.size());
  EXPECT_EQ(whole + Line(3, 200), R().texts[0]);
}

TEST_F(LogServ, StoredLinesGoOutOldestFirstOnceTheLinkIsBack) {
  ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
  for (int i = 0; i < 11; ++i) ASSERT_NE(0, log_serv_handle_seq_line(Line(i, 200).c_str()));
  ASSERT_EQ(3u, log_serv_get_stat().max);
  // A provisioning trace waits in its own file and goes first.
  LogSeq* ap = nullptr;
  ASSERT_EQ(0, create_log_seq("ap_cfg", log_serv_handle_netcfg_err_log_seq_cb, &ap));
  LogSeqEntry step = log_seq_entry_int(3, -7);
  ASSERT_EQ(0, insert_error_log_seq(ap, &step));
  destroy_log_seq(ap);
  EXPECT_EQ("ap_cfg | 30.01 | [3:-7]/", Read(dir_ + LOG_SERV_NETCFG_FILE));
  EXPECT_NE(0, log_serv_sync_stored());

  Online();
  ASSERT_EQ(0, log_serv_sync_stored());
  ASSERT_TRUE(R().count.WaitAtLeast(4, 5000));
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    ASSERT_EQ(4u, R().texts.size());
    EXPECT_EQ("ap_cfg | 30.01 | [3:-7]", R().texts[0]);
    std::string first;
    for (int i = 0; i < 5; ++i) first += (i ? "/" : "") + Line(i, 200);
    EXPECT_EQ(first, R().texts[1]);
    EXPECT_EQ(0u, R().texts[2].find(Line(5, 200)));
    EXPECT_EQ(Line(10, 200), R().texts[3]);
  }
  EXPECT_EQ(0u, log_serv_get_stat().max);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "logseq0"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + LOG_SERV_NETCFG_FILE));
  // Online, a new line goes out at once and nothing is stored.
  ASSERT_EQ(0, log_serv_handle_seq_line("timer | 30.01 | [1:-3]"));
  ASSERT_TRUE(R().count.WaitAtLeast(5, 5000));
  EXPECT_EQ(0u, log_serv_get_stat().max);
}

// The same error over and over: the repeat count grows with each, and only
// the counts 0, 5, 10, ... reach the service (offline, so into the files); a
// line posted last shows when the service has taken everything before it.
TEST_F(LogServ, ARepeatedErrorIsSentAtRepeatCountsZeroFiveAndTen) {
  ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
  LogSeq* seq = nullptr;
  ASSERT_EQ(0, create_log_seq("rep", log_serv_handle_err_log_seq_cb, &seq));
  LogSeqEntry error = log_seq_entry_int(4, -906);
  for (int i = 0; i <= 12; ++i) {
    ASSERT_EQ(0, insert_error_log_seq(seq, &error)) << i;
    ASSERT_EQ(0, clear_log_seq(seq)) << i;
  }
  // Another error starts the count again: sent at once.
  LogSeqEntry other = log_seq_entry_int(4, -916);
  ASSERT_EQ(0, insert_error_log_seq(seq, &other));
  destroy_log_seq(seq);
  ASSERT_EQ(0, log_serv_upload_custom_seq_log("last | 30.01 | [1]"));
  std::string stored;
  auto all_stored = [&] {
    LogSeqStat st = log_serv_get_stat();
    stored.clear();
    for (uint32_t n = st.first; st.max > 0 && n <= st.last; ++n) stored += Read(dir_ + "logseq" + std::to_string(n));
    return stored.find("last | 30.01 | [1]/") != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil(all_stored, 10000)) << stored;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = stored.find('/', at)) != std::string::npos; at = end + 1) {
    lines.push_back(stored.substr(at, end - at));
  }
  ASSERT_EQ(5u, lines.size()) << stored;
  const char* wanted[] = {"erc:0 | [4:-906]", "erc:5 | [4:-906]", "erc:10 | [4:-906]", "erc:0 | [4:-916]",
                          "last | 30.01 | [1]"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(0u, lines[i].find(i < 4 ? "rep | 30.01 | " : "last")) << lines[i];
    EXPECT_NE(std::string::npos, lines[i].find(wanted[i])) << lines[i];
  }
  // The case ends while the service stores one more line: the stop waits for
  // that store before the folder goes.
  ASSERT_TRUE(held_store_.Arm(dir_, dir_ + "logseq" + std::to_string(log_serv_get_stat().last)));
  ASSERT_EQ(0, log_serv_upload_custom_seq_log("held | 30.01 | [2]"));
  ASSERT_TRUE(held_store_.WaitHeld());
}

TEST_F(LogServ, RequestsAreCheckedBeforeTheyApply) {
  ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
  uint32_t now = uni_get_posix_time();
  std::string future = std::to_string(now + 600), past = std::to_string(now - 1);
  struct Case {
    std::string json;
    int ret;
  };
  const Case cases[] = {
      {"{\"data\":{}}", -803},
      {"{\"data\":{\"reqType\":\"localLog\"}}", -803},
      {"{\"data\":{\"reqType\":\"localLog\",\"data\":{\"ts\":" + future + "}}}", -803},
      {"{\"data\":{\"reqType\":\"localLog\",\"data\":{\"level\":6,\"ts\":" + future + "}}}", -803},
      {"{\"data\":{\"reqType\":\"lanLog\",\"data\":{\"port\":0,\"ts\":" + future + "}}}", -803},
      {"{\"data\":{\"reqType\":\"lanLog\",\"data\":{\"port\":65536,\"ts\":" + future + "}}}", -803},
      {"{\"data\":{\"reqType\":\"mqttRLog\",\"data\":{}}}", -803},
      {"{\"data\":{\"reqType\":\"shellLog\",\"data\":{\"ts\":" + future + "}}}", -803},
      {"{\"data\":{\"reqType\":\"localLog\",\"data\":{\"level\":5,\"ts\":" + past + "}}}", -1},
  };
  int level = -1;
  ASSERT_EQ(0, uni_log_get_level(&level));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.ret, Request(c.json.c_str()));
    int after = -1;
    uni_log_get_level(&after);
    EXPECT_EQ(level, after);
  }
  EXPECT_EQ(-2, log_serv_handle_mqtt_req(nullptr));
  EXPECT_TRUE(sdktest::LogHas(". time invalid"));

  // A level for one second, then the old one again.
  std::string soon = std::to_string(uni_get_posix_time() + 1);
  ASSERT_EQ(0, Request(("{\"data\":{\"reqType\":\"localLog\",\"data\":{\"level\":1,\"ts\":" + soon + "}}}").c_str()));
  int raised = -1;
  uni_log_get_level(&raised);
  EXPECT_EQ(1, raised);
  ASSERT_TRUE(sdktest::WaitForLog("timeout. restore log level", 5000));
  int restored = -1;
  uni_log_get_level(&restored);
  EXPECT_EQ(level, restored);
}

TEST_F(LogServ, LanLogBroadcastsEachLineUntilItsTime) {
  // Broadcasts need an interface with a route; the process keeps this one.
  static bool eth0 = EnterPrivateNetwork("10.77.0.2/24") && system("ip route add default dev eth0") == 0;
  ASSERT_TRUE(eth0);
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  int on = 1;
  setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(47601);
  ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));

  ASSERT_EQ(0, log_serv_init(nullptr, dir_.c_str()));
  std::string ts = std::to_string(uni_get_posix_time() + 2);
  ASSERT_EQ(0, Request(("{\"data\":{\"reqType\":\"lanLog\",\"data\":{\"port\":47601,\"ts\":" + ts + "}}}").c_str()));
  PR_NOTICE("a line for the LAN %d", 42);
  bool seen = false;
  char buf[1100];
  for (int i = 0; i < 50 && !seen; ++i) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(rx, buf, sizeof(buf), 0);
    // Each line with its terminator.
    if (n > 0 && buf[n - 1] == '\0' && strstr(buf, "a line for the LAN 42") != nullptr) seen = true;
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(sdktest::WaitForLog("close udp log fd", 6000));
  while (recv(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
  PR_NOTICE("a line after the time");
  pollfd p{rx, POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 300));
  close(rx);
}

}  // namespace
