// The online-log service: sequence lines to the cloud or to small files, the
// run status, the environment property and the cloud's log requests.
#include "orvi_iot_sdk/log_serv/log_serv.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Common/WriteTemp.h"
#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"
#include "orvi_iot_sdk/lan/lan_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"

namespace {

// One hour between run-status reports, and one second between property attempts while the network
// is not up.
#define LOG_SERV_RUNSTAT_MS 3600000
#define LOG_SERV_PROPERTY_MS 1000
#define LOG_SERV_PUB_TIMEOUT_S 10
#define LOG_SERV_FORWARD_MAX 64  // real-time lines waiting; more are dropped
// LOG_SERV_ERR_RANGE means the file would pass its size. StoreLine reacts by moving on to the next
// file number.
#define LOG_SERV_ERR_RANGE (-999)
#define LOG_SERV_ERR_OPEN (-1001)
#define LOG_SERV_ERR_WRITE (-1000)

// Timer slots, in the same order as the callbacks in log_serv_init's table.
enum { TM_LOCAL, TM_LAN, TM_MQTT, TM_RUNSTAT, TM_PROPERTY, TM_SYNC, TM_COUNT };

// stat.max counts the stored sequence files, and first and last are the numbers of the oldest and
// newest. saved_level -1 means no temporary log level is active. property_n is the back-off window
// in seconds for the property upload.
struct Service {
  int inited = 0;
  std::string dir;
  std::string env;
  int saved_level = -1;
  uint16_t msg_id = 0;
  TmMsg* tm[TM_COUNT] = {};
  LogSeqStat stat = {0, 0, 0};
  uint32_t property_n = 1;
};

Service s_serv;
std::mutex s_upload_lock;  // stored and new sequence uploads, one at a time

// The outputs run on whichever thread logs, under the log lock: they never
// log themselves (a line about a line would feed itself).
std::atomic<int> s_lan_fd{-1};
// Atomic because the log outputs read the descriptor and the port on whichever thread logs.
std::atomic<int> s_lan_port{0};

// Real-time lines go to a queue that one forwarder thread publishes; what
// that thread logs while publishing is not queued again.
struct Forwarder {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::string> lines;
  std::thread thread;
  bool run = false;
};
Forwarder s_fwd;
// Set only on the forwarder thread, so MqttLogOutput drops the lines that publishing itself
// produces.
thread_local bool t_forwarding = false;

// Builds "log/" + kind + "/" + the device id. Without an id it returns empty, which Publish and
// the callers treat as an error.
std::string Topic(const char* kind) {
  const char* id = gw_cntl_get_dev_id();
  if (id == nullptr || id[0] == '\0') return "";
  return std::string("log/") + kind + "/" + id;
}

std::string FilePath(const char* name) { return s_serv.dir + name; }
// The stored file of number n is dir + "logseq" + n, for example logseq7. dir always ends with
// "/".
std::string SeqFile(uint32_t n) { return FilePath(("logseq" + std::to_string(n)).c_str()); }

// Through a temporary file: a rewrite the flash refuses or a power cut keeps
// the statistics before it, which still name every stored file, where a
// file emptied in place would orphan them all at the next start.
void WriteStat() {
  char text[64];
  snprintf(text, sizeof(text), "{\"max\":%u,\"last\":%u,\"first\":%u}", s_serv.stat.max, s_serv.stat.last,
           s_serv.stat.first);
  int ret = ReplaceFileWhole(FilePath(LOG_SERV_STAT_FILE), text, strlen(text), 0600);
  if (ret != 0) PR_ERR("log stats write fail %d", ret);
}

// Statistics that do not read, or that name more files than may exist, start
// over at none: the files they named are found no more and are overwritten.
void ReadStat() {
  FILE* file = fopen(FilePath(LOG_SERV_STAT_FILE).c_str(), "r");
  if (file == nullptr) {
    PR_NOTICE("log stats open fail,creat it");
    s_serv.stat = {0, 0, 0};
    WriteStat();
    return;
  }
  char text[65] = {0};
  // At most 64 bytes are read. A longer file is cut and fails to parse, which resets the
  // statistics.
  size_t n = fread(text, 1, 64, file);
  fclose(file);
  // An empty file resets the statistics in memory only. A missing one is also rewritten.
  if (n == 0) {
    PR_ERR("log stats ufread fail.");
    s_serv.stat = {0, 0, 0};
    return;
  }
  cJSON* root = cJSON_ParseWithLength(text, n);
  const cJSON* max = cJSON_GetObjectItemCaseSensitive(root, "max");
  const cJSON* first = cJSON_GetObjectItemCaseSensitive(root, "first");
  const cJSON* last = cJSON_GetObjectItemCaseSensitive(root, "last");
  // A failed parse gives a null root, and the lookups then return null and fail the number checks.
  // The bounds are max ≤ LOG_SERV_FILE_MAX, first ≤ 1e9 and first ≤ last ≤ 1e9.
  if (!cJSON_IsNumber(max) || !cJSON_IsNumber(first) || !cJSON_IsNumber(last) || max->valuedouble < 0 ||
      max->valuedouble > LOG_SERV_FILE_MAX || first->valuedouble < 0 || first->valuedouble > 1e9 ||
      last->valuedouble < first->valuedouble || last->valuedouble > 1e9) {
    PR_ERR("parse log seq fail.");
    s_serv.stat = {0, 0, 0};
  } else {
    s_serv.stat = {static_cast<uint32_t>(max->valuedouble), static_cast<uint32_t>(first->valuedouble),
                   static_cast<uint32_t>(last->valuedouble)};
    PR_DEBUG("read from uf. max:%u first:%u last:%u", s_serv.stat.max, s_serv.stat.first, s_serv.stat.last);
  }
  cJSON_Delete(root);
}

long FileSize(const std::string& path) {
  struct stat st;
  // A missing file also reads as 0 bytes.
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Reads a stored file: *whole gets its bytes up to and including its last
// "/" (a power cut in the middle of an append leaves part of a text behind
// them). Returns the file's size: 0 when it is missing, and above
// LOG_SERV_FILE_BYTES when it is longer than a stored file may be (*whole
// is empty then).
long ReadWholeTexts(const std::string& path, std::string* whole) {
  whole->clear();
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  char buf[LOG_SERV_FILE_BYTES + 1];
  // The buffer holds one byte more than the limit, so an overlong file shows up as a read of limit
  // + 1 bytes.
  size_t n = fread(buf, 1, sizeof(buf), file);
  fclose(file);
  if (n > LOG_SERV_FILE_BYTES) return static_cast<long>(n);
  const long size = static_cast<long>(n);
  while (n > 0 && buf[n - 1] != '/') --n;
  whole->assign(buf, n);
  return size;
}

// Appends text and "/" unless the file would pass 1024 bytes. A part of a
// text that a power cut left at the end is cut off first, and an append the
// file system refuses half way is undone, so the file always ends with a
// whole text and the next append never glues onto a broken one.
int __write_log_file(const std::string& path, const char* text) {
  size_t add = strlen(text) + 1;
  std::string whole;
  const long size = ReadWholeTexts(path, &whole);
  // An overlong file counts with its full size so it fails the range check. Otherwise only whole
  // texts count. For "a/b/pa" and text "c", have is 4 and add is 2, so the file is cut to 4 and
  // "c/" is written at offset 4.
  const long have = size > LOG_SERV_FILE_BYTES ? size : static_cast<long>(whole.size());
  if (have + static_cast<long>(add) > LOG_SERV_FILE_BYTES) {
    PR_DEBUG("file %s is out of range %ld %u", path.c_str(), have, static_cast<unsigned>(add));
    return LOG_SERV_ERR_RANGE;
  }
  // Opened with neither truncation nor append, because the write goes through pwrite at offset
  // have after any broken tail is cut.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    PR_ERR("fopen error");
    return LOG_SERV_ERR_OPEN;
  }
  if (size != have) {
    PR_ERR("cut broken text at the end of %s to %ld", path.c_str(), have);
    if (ftruncate(fd, have) != 0) {
      close(fd);
      return LOG_SERV_ERR_WRITE;
    }
  }
  std::string line = std::string(text) + "/";
  size_t wrote = 0;
  while (wrote < line.size()) {
    ssize_t n = pwrite(fd, line.data() + wrote, line.size() - wrote, have + static_cast<off_t>(wrote));
    // An interrupted write is retried. A zero-length write or another error stops the loop with
    // wrote short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    wrote += static_cast<size_t>(n);
  }
  // Truncating back to have undoes a partial write. When nothing was written, the file is already
  // as it was.
  if (wrote != line.size() && wrote > 0 && ftruncate(fd, have) != 0) {
    PR_ERR("undo of %s fails %d", path.c_str(), errno);
  }
  fsync(fd);
  close(fd);
  if (wrote != line.size()) {
    PR_ERR("ufwrite err %u %u", static_cast<unsigned>(wrote), static_cast<unsigned>(add));
    return LOG_SERV_ERR_WRITE;
  }
  return 0;
}

void StoreLine(const char* text) {
  LogSeqStat& st = s_serv.stat;
  // No stored files: numbering starts at last, which is 0 after a finished sync.
  if (st.max == 0) {
    st.max = 1;
    st.first = st.last;
  }
  int ret = __write_log_file(SeqFile(st.last), text);
  if (ret == LOG_SERV_ERR_RANGE) {
    // Once LOG_SERV_FILE_MAX files exist, the line is dropped.
    if (st.max >= LOG_SERV_FILE_MAX) {
      PR_ERR("local max log_seq reach max.%u", st.max);
      return;
    }
    PR_DEBUG("file %s is full,open another one", SeqFile(st.last).c_str());
    ++st.last;
    ++st.max;
    // A stale file under the new number, left by statistics that started over, is removed so the
    // line starts a fresh file.
    remove(SeqFile(st.last).c_str());
    ret = __write_log_file(SeqFile(st.last), text);
  }
  // If the very first file could not be written and is empty, the statistics go back to naming no
  // file.
  if (ret != 0 && st.max == 1 && FileSize(SeqFile(st.last)) == 0) st.max = 0;
  PR_DEBUG("write log_seq. name:%s max:%u last:%u", SeqFile(st.last).c_str(), st.max, st.last);
  WriteStat();
}

// qos 1 waits up to 10 s for the broker and so reports a real failure. qos 0 is queued without
// waiting. Offline gives MQC_ERR_OFFLINE at once.
int Publish(const std::string& topic, const char* text, uint8_t qos) {
  if (topic.empty()) return OPRT_COM_ERROR;
  if (mqc_get_conn_stat() != 1) return MQC_ERR_OFFLINE;
  if (qos == 1) {
    return mqc_custom_pub_sync(reinterpret_cast<const uint8_t*>(text), strlen(text), topic.c_str(), 1,
                               LOG_SERV_PUB_TIMEOUT_S);
  }
  return mqc_custom_pub_async(reinterpret_cast<const uint8_t*>(text), strlen(text), topic.c_str(), 0, 0, nullptr,
                              nullptr);
}

int __upload_log_seq_log(const char* text) {
  std::string topic = Topic("log_seq");
  if (topic.empty()) {
    PR_ERR("logseq_topic topic is NULL");
    return OPRT_COM_ERROR;
  }
  int ret = Publish(topic, text, 1);
  if (ret == 0) PR_DEBUG("upload log_seq success.%s", text);
  return ret;
}

void StartTimer(int which, uint32_t ms, uint32_t cyclic) {
  if (s_serv.tm[which] != nullptr) cmmod_start_tm_msg(s_serv.tm[which], ms, cyclic);
}

// Reads a stored file: its whole texts without the last "/" (a part of a
// text that a power cut left behind them is not sent). Empty when the file
// is missing, too long, or holds no whole text.
std::string ReadLogFile(const std::string& path) {
  // The trailing "/" is dropped, so a file "a/b/" goes out as one message "a/b".
  std::string whole;
  if (ReadWholeTexts(path, &whole) > LOG_SERV_FILE_BYTES || whole.empty()) return "";
  whole.pop_back();
  return whole;
}

// The data is the copy that cmmod_post_msg_copy made in log_serv_upload_custom_seq_log, and it is
// freed here after handling.
void __mid_handle_log_seq_cb(MessageInfo* msg) {
  char* text = static_cast<char*>(msg->pMsgData);
  if (text != nullptr) log_serv_handle_seq_line(text);
  Free(text);
}

void __tmm_sync_log_seq_cb(TmMsg*) {
  // A one-shot timer re-armed after LOG_SERV_RETRY_MS until every stored line is out.
  if (log_serv_sync_stored() != 0) StartTimer(TM_SYNC, LOG_SERV_RETRY_MS, 0);
}

void __tmm_runstat_log_cb(TmMsg*) {
  int8_t rssi = 0;
  gw_get_rssi(&rssi);
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "time", uni_get_posix_time());
  cJSON_AddNumberToObject(root, "sum-t", uni_get_posix_time_dst());
  // The memory field is always reported as -1.
  cJSON_AddNumberToObject(root, "mem", -1);
  cJSON_AddNumberToObject(root, "rssi", rssi);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) return;
  PR_DEBUG("runstat:%s", text);
  log_serv_upload_custom_runstat_log(text);
  cJSON_free(text);
}

void __tmm_upload_property_cb(TmMsg*) {
  // Below network status 2, the attempt repeats every second without counting as a failure.
  if (get_gw_nw_status() < 2) {
    StartTimer(TM_PROPERTY, LOG_SERV_PROPERTY_MS, 0);
    return;
  }
  uint8_t* stored = nullptr;
  uint32_t len = 0;
  if (kvs_read(LOG_SERV_ENV_KEY, &stored, &len) == 0) {
    // The stored value counts up to its first zero byte. When it equals the current environment,
    // nothing is posted.
    bool same = std::string(reinterpret_cast<const char*>(stored), strnlen(reinterpret_cast<const char*>(stored), len)) ==
                s_serv.env;
    kvs_free_data(stored);
    if (same) {
      PR_DEBUG("env %s same. need not to update", s_serv.env.c_str());
      return;
    }
  }
  // The inner object is printed first and carried as a text value.
  cJSON* inner = cJSON_CreateObject();
  cJSON_AddStringToObject(inner, "embed_sys_env", s_serv.env.c_str());
  char* inner_text = cJSON_PrintUnformatted(inner);
  cJSON_Delete(inner);
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "value", inner_text != nullptr ? inner_text : "");
  cJSON_free(inner_text);
  PR_DEBUG("update property:%s", s_serv.env.c_str());
  cJSON* result = nullptr;
  int ret = httpc_common_post("orvi.device.property.save", "1.0", body, &result);
  cJSON_Delete(body);
  cJSON_Delete(result);
  if (ret == 0) {
    // Stored as a zero-padded buffer of LOG_SERV_ENV_MAX + 1 bytes. env was already cut to
    // LOG_SERV_ENV_MAX in log_serv_init, so it fits with a terminator.
    char value[LOG_SERV_ENV_MAX + 1] = {0};
    memcpy(value, s_serv.env.data(), s_serv.env.size());
    kvs_write(LOG_SERV_ENV_KEY, reinterpret_cast<const uint8_t*>(value), sizeof(value));
    return;
  }
  // The window grows 3, 5, 7… and the next try comes after a random 1 to n seconds. After the 25th
  // failure n is 51 and no further try is scheduled.
  s_serv.property_n += 2;
  uint32_t next = (uni_random_u32() % s_serv.property_n + 1) * 1000;
  PR_ERR("http_gw_property_save error:%d next:%u %u", ret, next, s_serv.property_n);
  if (s_serv.property_n < 50) StartTimer(TM_PROPERTY, next, 0);
}

void LocalTimeout(TmMsg*) {
  if (s_serv.saved_level >= 0) {
    // Restored first, so the line shows under the usual level.
    uni_log_set_level(s_serv.saved_level);
    PR_NOTICE("timeout. restore log level:%d", s_serv.saved_level);
    s_serv.saved_level = -1;
  }
}

// The output is removed before the descriptor is closed. exchange lets exactly one caller close
// it.
void CloseLanLog() {
  uni_log_del_output("lanLog");
  int fd = s_lan_fd.exchange(-1);
  if (fd >= 0) {
    close(fd);
    PR_NOTICE("close udp log fd");
  }
}

void LanTimeout(TmMsg*) {
  PR_NOTICE("timeout. close udp log");
  CloseLanLog();
}

// run is cleared and the queue dropped under the lock. The join happens after the lock is
// released, because the loop needs the lock to see run cleared.
void StopForwarder() {
  {
    std::lock_guard<std::mutex> guard(s_fwd.lock);
    if (!s_fwd.run) return;
    s_fwd.run = false;
    s_fwd.lines.clear();
  }
  s_fwd.wake.notify_all();
  if (s_fwd.thread.joinable()) s_fwd.thread.join();
}

void MqttTimeout(TmMsg*) {
  PR_NOTICE("timeout. close mqtt log");
  // The output is removed before the forwarder stops, so no new lines queue up, and queued lines
  // are discarded.
  uni_log_del_output("mqttRLog");
  StopForwarder();
}

// Each line with its terminator, to every host of the LAN at the asked port.
void LanLogOutput(const char* line) {
  int fd = s_lan_fd.load();
  int port = s_lan_port.load();
  if (fd < 0 || port <= 0 || line == nullptr) return;
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // Non-blocking, and the result is ignored, because a failure here may not be logged.
  sendto(fd, line, strlen(line) + 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void MqttLogOutput(const char* line) {
  if (t_forwarding || line == nullptr) return;
  std::lock_guard<std::mutex> guard(s_fwd.lock);
  // Lines are dropped when forwarding is off or 64 are already waiting, so logging never blocks on
  // the network.
  if (!s_fwd.run || s_fwd.lines.size() >= LOG_SERV_FORWARD_MAX) return;
  s_fwd.lines.emplace_back(line);
  s_fwd.wake.notify_one();
}

void ForwardLoop() {
  t_forwarding = true;
  std::unique_lock<std::mutex> guard(s_fwd.lock);
  while (s_fwd.run) {
    s_fwd.wake.wait(guard, [] { return !s_fwd.run || !s_fwd.lines.empty(); });
    while (s_fwd.run && !s_fwd.lines.empty()) {
      std::string line = std::move(s_fwd.lines.front());
      s_fwd.lines.pop_front();
      // The lock is released while publishing, so threads that log only wait for the queue push.
      // Each line is moved out of the queue first.
      guard.unlock();
      log_serv_upload_custom_realtime_log(line.c_str());
      guard.lock();
    }
  }
}

int StartForwarder() {
  std::lock_guard<std::mutex> guard(s_fwd.lock);
  if (s_fwd.run) return 0;
  // A thread that ended after StopForwarder's early return, or any leftover thread, is joined
  // before a new one is started.
  if (s_fwd.thread.joinable()) s_fwd.thread.join();
  s_fwd.run = true;
  s_fwd.thread = std::thread(ForwardLoop);
  return 0;
}

int OpenLanLog() {
  if (s_lan_fd.load() >= 0) {
    PR_DEBUG("udp log fd is opened. %d", s_lan_fd.load());
    return 0;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OPRT_COM_ERROR;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  // Bound to the station's address, the limited broadcast leaves through its
  // interface also without a default route.
  char ip[16];
  lan_station_ip(ip);
  // Without a station address the socket stays unbound.
  if (ip[0] != '\0') unw_bind_to_ip(fd, ip);
  s_lan_fd = fd;
  PR_NOTICE("open udp log fd:%d", fd);
  return 0;
}

void Answer(const char* type, bool ok) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "reqType", type);
  cJSON* data = cJSON_AddObjectToObject(root, "data");
  cJSON_AddBoolToObject(data, "ret", ok);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  // Sent as {"reqType":type,"data":{"ret":ok}} through protocol 55.
  if (text != nullptr) mqc_prot_data_rept(55, text);
  cJSON_free(text);
}

// True only for a number within [lo, hi], which is then stored in *out.
bool Member(const cJSON* obj, const char* name, double lo, double hi, double* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsNumber(item) || item->valuedouble < lo || item->valuedouble > hi) return false;
  *out = item->valuedouble;
  return true;
}

// Each timer is stopped before it is released and then set to null, so StartTimer skips it.
void ReleaseTimers() {
  for (TmMsg*& tm : s_serv.tm) {
    if (tm == nullptr) continue;
    cmmod_stop_tm_msg(tm);
    cmmod_release_tm_msg(tm);
    tm = nullptr;
  }
}

}  // namespace

int log_serv_init(const char* env, const char* dir) {
  if (s_serv.inited) return 0;
  // The directory must be 1 to 63 characters long.
  if (dir == nullptr || dir[0] == '\0' || strlen(dir) > 63) return OPRT_INVALID_PARM;
  int ret = cmmod_init();
  if (ret != 0) return ret;
  static const TmMsgCallback kCbs[TM_COUNT] = {
      LocalTimeout, LanTimeout, MqttTimeout, __tmm_runstat_log_cb, __tmm_upload_property_cb, __tmm_sync_log_seq_cb};
  for (int i = 0; i < TM_COUNT; ++i) {
    ret = cmmod_cr_tm_msg_hand(kCbs[i], nullptr, &s_serv.tm[i]);
    if (ret != 0) {
      PR_ERR("create tm msg fail. %d", ret);
      ReleaseTimers();
      return ret;
    }
  }
  ret = cmmod_get_free_msgid(&s_serv.msg_id);
  if (ret == 0) ret = cmmod_reg_msgcb(s_serv.msg_id, __mid_handle_log_seq_cb);
  if (ret != 0) {
    PR_ERR("cmmod_reg_msgcb fail. %d", ret);
    ReleaseTimers();
    return ret;
  }
  // Set only after every timer and the message id exist, so a failed init leaves inited 0 and can
  // be retried.
  s_serv.dir = dir;
  if (s_serv.dir.back() != '/') s_serv.dir += '/';
  s_serv.env = env != nullptr ? std::string(env).substr(0, LOG_SERV_ENV_MAX) : "";
  s_serv.property_n = 1;
  ReadStat();
  s_serv.inited = 1;
  // Stored lines from before a restart are uploaded at the first retry interval.
  StartTimer(TM_SYNC, LOG_SERV_RETRY_MS, 0);
  StartTimer(TM_RUNSTAT, LOG_SERV_RUNSTAT_MS, 1);
  if (!s_serv.env.empty()) StartTimer(TM_PROPERTY, LOG_SERV_PROPERTY_MS, 0);
  PR_NOTICE("log serv init success");
  return 0;
}

void log_serv_reset_for_test(void) {
  ReleaseTimers();
  if (s_serv.inited) cmmod_unreg_msgcb(s_serv.msg_id);
  uni_log_del_output("mqttRLog");
  StopForwarder();
  CloseLanLog();
  if (s_serv.saved_level >= 0) uni_log_set_level(s_serv.saved_level);
  // Everything is reset, including the statistics in memory. The files on disk stay.
  s_serv = Service();
}

int log_serv_get_module_handle(void) { return s_serv.inited ? s_serv.msg_id : -1; }

const char* log_serv_dir(void) { return s_serv.dir.c_str(); }

LogSeqStat log_serv_get_stat(void) { return s_serv.stat; }

void log_serv_handle_err_log_seq_cb(LogSeq* seq, uint32_t err_time, uint32_t repeat) {
  (void)err_time;
  // Only repeat counts 0, 5, 10… are uploaded, so an error that keeps recurring sends one line in
  // five.
  if (seq == nullptr || repeat % 5 != 0) return;
  char* text = nullptr;
  if (make_log_seq_string(seq, &text) != 0 || text == nullptr) {
    PR_ERR("err log is NULL");
    return;
  }
  log_serv_upload_custom_seq_log(text);
  Free(text);
}

void log_serv_handle_netcfg_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) {
  // Requires log_serv_init, because the file path needs the directory.
  if (seq == nullptr || !s_serv.inited) return;
  char* text = nullptr;
  if (make_log_seq_string(seq, &text) != 0 || text == nullptr) {
    PR_ERR("err log is NULL");
    return;
  }
  PR_DEBUG("write %s log ", seq->name);
  // The file holds the last provisioning trace only.
  std::string path = FilePath(LOG_SERV_NETCFG_FILE);
  remove(path.c_str());
  int ret = __write_log_file(path, text);
  if (ret == 0) {
    PR_DEBUG("%s write succ", seq->name);
  } else {
    PR_ERR("%s write failed %d", seq->name, ret);
  }
  Free(text);
}

int log_serv_upload_custom_seq_log(const char* text) {
  if (text == nullptr) {
    PR_ERR("seq log is null");
    return OPRT_INVALID_PARM;
  }
  if (!s_serv.inited) return OPRT_COM_ERROR;
  // The line is posted with its terminator. The message thread handles it through
  // __mid_handle_log_seq_cb and log_serv_handle_seq_line.
  return cmmod_post_msg_copy(s_serv.msg_id, text, strlen(text) + 1);
}

int log_serv_handle_seq_line(const char* text) {
  if (text == nullptr) return OPRT_INVALID_PARM;
  int ret;
  {
    // The upload lock keeps a sync from reading or removing files while StoreLine appends to them.
    std::lock_guard<std::mutex> guard(s_upload_lock);
    ret = __upload_log_seq_log(text);
    if (ret != 0) {
      PR_DEBUG("upload log seq fail. %d save to uf", ret);
      StoreLine(text);
    }
  }
  // The sync is armed after every line, and it returns at once while offline.
  StartTimer(TM_SYNC, LOG_SERV_RETRY_MS, 0);
  return ret;
}

int log_serv_sync_stored(void) {
  if (mqc_get_conn_stat() != 1) return MQC_ERR_OFFLINE;
  std::lock_guard<std::mutex> guard(s_upload_lock);
  std::string netcfg = FilePath(LOG_SERV_NETCFG_FILE);
  std::string text = ReadLogFile(netcfg);
  if (!text.empty()) {
    PR_DEBUG("upolad net_cfg log: %s", text.c_str());
    int ret = __upload_log_seq_log(text.c_str());
    if (ret != 0) {
      PR_ERR("upload loq seq %s fail %d. try next time", LOG_SERV_NETCFG_FILE, ret);
      return ret;
    }
  }
  // The provisioning file is removed once uploaded, and also when it is missing or holds no whole
  // text.
  remove(netcfg.c_str());
  LogSeqStat& st = s_serv.stat;
  // Files go oldest first. Unreadable files are removed without upload. The statistics are written
  // after each file, so an interrupted sync resumes at the next file.
  while (st.max > 0) {
    std::string path = SeqFile(st.first);
    text = ReadLogFile(path);
    if (text.empty()) {
      PR_ERR("read log file failed. %s %d fir:%u max:%u", path.c_str(), -1, st.first, st.max);
    } else {
      int ret = __upload_log_seq_log(text.c_str());
      if (ret != 0) {
        PR_ERR("upload loq seq %s fail %d. try next time", path.c_str(), ret);
        return ret;
      }
    }
    remove(path.c_str());
    ++st.first;
    --st.max;
    WriteStat();
  }
  PR_DEBUG("all log seq uploaded");
  // With nothing left, numbering restarts at 0.
  st = {0, 0, 0};
  WriteStat();
  return 0;
}

int log_serv_upload_custom_runstat_log(const char* text) {
  if (text == nullptr || text[0] == '\0') {
    PR_ERR("runstat log invalid");
    return OPRT_INVALID_PARM;
  }
  std::string topic = Topic("runstat");
  if (topic.empty()) {
    PR_ERR("runstat_topic topic is NULL");
    return OPRT_COM_ERROR;
  }
  return Publish(topic, text, 0);
}

int log_serv_upload_custom_realtime_log(const char* text) {
  if (text == nullptr || text[0] == '\0') return OPRT_INVALID_PARM;
  // Called for log lines: nothing here may log.
  std::string topic = Topic("realtime");
  if (topic.empty()) return OPRT_COM_ERROR;
  return Publish(topic, text, 0);
}

int log_serv_handle_mqtt_req(cJSON* root) {
  if (root == nullptr) {
    PR_ERR("input invalid");
    return OPRT_INVALID_PARM;
  }
  const cJSON* outer = cJSON_GetObjectItemCaseSensitive(root, "data");
  // Expected shape: root.data.reqType and root.data.data holding the members.
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(outer, "reqType");
  if (!cJSON_IsString(type)) {
    PR_ERR("reqType not in json");
    return -803;
  }
  const char* req = type->valuestring;
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(outer, "data");
  if (!cJSON_IsObject(data)) {
    PR_ERR("data not in json");
    return -803;
  }
  bool local = strcmp(req, "localLog") == 0;
  bool lan = strcmp(req, "lanLog") == 0;
  bool mqtt = strcmp(req, "mqttRLog") == 0;
  if (!local && !lan && !mqtt) {
    PR_ERR("not support");
    return -803;
  }
  double ts = 0, level = 0, port = 0;
  // ts is an absolute end time in posix seconds and must fit 32 bits.
  bool have = Member(data, "ts", 0, 4294967295.0, &ts);
  if (local && (!have || !Member(data, "level", 0, LOG_LEVEL_TRACE, &level))) {
    PR_ERR("level ts not in json");
    return -803;
  }
  if (lan && (!have || !Member(data, "port", 1, 65535, &port))) {
    PR_ERR("port ts not in json");
    return -803;
  }
  if (mqtt && !have) {
    PR_ERR("ts not in json");
    return -803;
  }
  uint32_t eff = static_cast<uint32_t>(ts);
  uint32_t now = uni_get_posix_time();
  // An end time that is not in the future is refused with a negative answer.
  if (eff <= now) {
    PR_ERR("eff:%u <= curr:%u . time invalid", eff, now);
    Answer(req, false);
    return -1;
  }
  // Example: 60 s ahead gives 60000 ms. Beyond 4294967 s the product would pass 32 bits, so the
  // span is clamped to the maximum.
  uint32_t span_ms = (eff - now) > 4294967u ? 4294967295u : (eff - now) * 1000u;
  if (local) {
    // The level is saved only on the first request, so repeated requests still restore the
    // original level at the timeout.
    if (s_serv.saved_level < 0) {
      int current = 0;
      uni_log_get_level(&current);
      s_serv.saved_level = current;
      PR_NOTICE("get default log level:%d", current);
    }
    uni_log_set_level(static_cast<int>(level));
    PR_NOTICE("set log level:%d eff:%u curr:%u", static_cast<int>(level), eff, now);
    // A new request restarts the timer with the new span.
    StartTimer(TM_LOCAL, span_ms, 0);
  } else if (lan) {
    if (OpenLanLog() != 0) {
      PR_ERR("udp log fd is not opened");
      Answer(req, false);
      return OPRT_COM_ERROR;
    }
    // The port is set before the output is added, so the first line already has a target.
    s_lan_port = static_cast<int>(port);
    uni_log_add_output("lanLog", LanLogOutput);
    StartTimer(TM_LAN, span_ms, 0);
  } else {
    StartForwarder();
    uni_log_add_output("mqttRLog", MqttLogOutput);
    PR_NOTICE("mqtt log open eff:%u curr:%u", eff, now);
    StartTimer(TM_MQTT, span_ms, 0);
  }
  Answer(req, true);
  return 0;
}
