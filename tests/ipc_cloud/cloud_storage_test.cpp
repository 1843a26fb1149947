// Cloud event storage with the cloud replaced by recorders: groups that close
// after 1800 s and at local midnight (once), the pre-record start of an event
// group, an event stored to its end while the reader lags the clock, the
// stored key checked and replaced by the cloud's, pause and resume,
// key frames under the media key and the vector setting, audio encrypted or
// silenced, and the app's IoT events (their duration rule, their report with
// the source when their upload starts), and the pauses after the cloud
// refuses group starts and configuration refreshes.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../ipc/ring_buffer_fixture.h"
#include "WaitUntil.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_ipc_sdk/cloud_storage/cs_key.h"
#include "orvi_ipc_sdk/cloud_storage/cs_slice.h"
#include "orvi_ipc_sdk/cloud_storage/ipc_cloud_storage.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "sdk_temp_store.h"

namespace {

const char kCloudKey[] = "CloudMediaKey16!";

struct Notice {
  int kind;
  std::string text;
};

// What the cloud side saw. Never destroyed: the upload thread may still be
// winding down when a test program exits.
struct FakeCloud {
  std::mutex lock;
  std::string mode = "alltime";
  bool send_key = true;
  std::vector<Notice> notices;
  std::vector<std::string> puts;
  std::vector<std::vector<uint8_t>> put_data;
  // Group starts and configuration requests refused before the next is
  // taken, and when each was asked.
  int refuse_starts = 0;
  int refuse_configs = 0;
  std::vector<std::chrono::steady_clock::time_point> start_times;
  std::vector<std::chrono::steady_clock::time_point> config_times;
};
FakeCloud& Cloud() {
  static FakeCloud* cloud = new FakeCloud;
  return *cloud;
}

int FakeConfig(CloudStorageCfg* cfg) {
  std::lock_guard<std::mutex> guard(Cloud().lock);
  Cloud().config_times.push_back(std::chrono::steady_clock::now());
  if (Cloud().refuse_configs > 0) {
    --Cloud().refuse_configs;
    return -1;
  }
  snprintf(cfg->mode, sizeof(cfg->mode), "%s", Cloud().mode.c_str());
  snprintf(cfg->bucket, sizeof(cfg->bucket), "%s", "media");
  cfg->video_longest_time = 300;
  return 0;
}

int FakeRestriction(CloudStorageCfg* cfg) {
  cfg->mtu = 10;
  return 0;
}

int FakePut(const CloudStorageCfg*, const char* name, const uint8_t* data, uint32_t len, const char*) {
  std::lock_guard<std::mutex> guard(Cloud().lock);
  Cloud().puts.emplace_back(name);
  Cloud().put_data.emplace_back(data, data + len);
  return 0;
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

std::vector<uint8_t> Decrypt(const uint8_t* data, uint32_t len, const char* key, const char* iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(len + 16);
  int n = 0;
  int tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key),
                     reinterpret_cast<const uint8_t*>(iv));
  bool ok = EVP_DecryptUpdate(ctx, out.data(), &n, data, static_cast<int>(len)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n + tail) : 0);
  return out;
}

int FakeNotify(int kind, const char* message, cJSON** result) {
  std::lock_guard<std::mutex> guard(Cloud().lock);
  Cloud().notices.push_back({kind, message});
  if (kind == 0) {
    Cloud().start_times.push_back(std::chrono::steady_clock::now());
    if (Cloud().refuse_starts > 0) {
      --Cloud().refuse_starts;
      return -1;
    }
    // A new key for a device that has none.
    bool none = std::string(message).find("\"enKeyMd5\":\"0000\"") != std::string::npos;
    std::string answer = Cloud().send_key && none
                             ? std::string(R"({"needUpdate":1,"encryptKey":")") + kCloudKey + "\"}"
                             : R"({"needUpdate":0})";
    *result = cJSON_Parse(answer.c_str());
  }
  return 0;
}

int FakeSnapshot(char* buffer, int* size) {
  static const char kJpeg[] = "\xff\xd8\xff\xe0 picture \xff\xd9";
  memcpy(buffer, kJpeg, sizeof(kJpeg));
  *size = sizeof(kJpeg);
  return 0;
}

// A member of a notice's JSON text (-1 when missing).
double Member(const std::string& text, const char* name) {
  cJSON* root = cJSON_Parse(text.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
  double value = cJSON_IsNumber(item) ? item->valuedouble : -1;
  cJSON_Delete(root);
  return value;
}

std::string TextMember(const std::string& text, const char* name) {
  cJSON* root = cJSON_Parse(text.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
  std::string value = cJSON_IsString(item) ? item->valuestring : "";
  cJSON_Delete(root);
  return value;
}

class CloudStorage : public ringtest::RingBufferTest {
 protected:
  void SetUp() override {
    ringtest::RingBufferTest::SetUp();
    {
      std::lock_guard<std::mutex> guard(Cloud().lock);
      Cloud().mode = "alltime";
      Cloud().send_key = true;
      Cloud().notices.clear();
      Cloud().puts.clear();
      Cloud().put_data.clear();
      Cloud().refuse_starts = 0;
      Cloud().refuse_configs = 0;
      Cloud().start_times.clear();
      Cloud().config_times.clear();
    }
    const uint8_t key[16] = {7};
    dir_ = sdktest::OpenTempStore("/tmp/cstore", key);
    ASSERT_FALSE(dir_.empty());
    CsKeyState stored{};
    ASSERT_EQ(0, __update_md5_encrypt_key(&stored, kCloudKey));   // a valid key is stored
    CloudStorageIo io{FakeConfig, FakeRestriction, FakePut, FakeNotify};
    orvi_ipc_cloud_storage_set_io(&io);
    orvi_ipc_cloud_storage_set_snapshot_fn(FakeSnapshot);
    uni_set_time_zone("+00:00");
    media_.channel_enable[0] = 1;
    media_.video_fps[0] = 10;
    media_.video_gop[0] = 10;
    media_.video_bitrate[0] = 512;
    media_.video_width[0] = 1280;
    media_.video_height[0] = 720;
    media_.video_codec[0] = ORVI_IPC_CODEC_VIDEO_H264;
    ASSERT_EQ(0, orvi_ipc_ring_buffer_init(0, 512, 10, 10, nullptr));
  }
  void TearDown() override {
    StopKeyFrames();
    orvi_ipc_cloud_storage_uninit();
    orvi_ipc_cloud_storage_set_audio_stat(1);
    orvi_ipc_cloud_storage_set_pre_record_time(CS_PRE_RECORD_DEFAULT);
    orvi_ipc_cloud_storage_set_io(nullptr);
    orvi_ipc_cloud_storage_set_retry_waits(CS_RETRY_FIRST_MS, CS_EVENT_RETRY_FIRST_MS, CS_RETRY_MAX_MS);
    orvi_ipc_cloud_storage_set_snapshot_fn(nullptr);
    orvi_ipc_mqtt_hooks_reset();
    orvi_ipc_skill_reset();
    sdktest::CloseTempStore(dir_);
    cloud_conf_load(dir_.c_str());   // no file: the defaults again
    ringtest::RingBufferTest::TearDown();
  }

  void Start(const char* mode, uint32_t now) {
    {
      std::lock_guard<std::mutex> guard(Cloud().lock);
      Cloud().mode = mode;
    }
    uni_set_posix_time(now, 1);
    ASSERT_EQ(0, orvi_ipc_cloud_storage_init(&media_, &hooks_));
  }

  // Frame n stamped ms; taken: wait until the upload thread has read it (a
  // fresh reader would start on the newest key frame).
  void Frame(uint32_t n, uint32_t type, uint64_t ms, bool taken = true, int channel = 0) {
    std::vector<uint8_t> frame = ringtest::MakeFrame(n, type == ORVI_IPC_FRAME_I ? 3000 : 800);
    ASSERT_EQ(0, orvi_ipc_ring_buffer_append_data_with_timestamp(channel, frame.data(),
                                                                 static_cast<uint32_t>(frame.size()), type, n, ms));
    if (!taken) return;
    uint32_t seq = Info(channel).seqNo;
    ASSERT_TRUE(WaitUntil(
        [&] {
          RingBufferUserInfo user{};
          orvi_ipc_ring_buffer_user_info(channel, RING_BUFFER_USER_CLOUD_STORAGE, &user);
          return user.seqNo >= seq;
        },
        20000));
  }

  std::vector<Notice> Notices(int kind) {
    std::lock_guard<std::mutex> guard(Cloud().lock);
    std::vector<Notice> out;
    for (const Notice& n : Cloud().notices) {
      if (n.kind == kind) out.push_back(n);
    }
    return out;
  }
  bool WaitNotices(int kind, size_t count) {
    return WaitUntil([&] { return Notices(kind).size() >= count; }, 20000);
  }
  std::vector<uint8_t> PutData(const std::string& name) {
    std::lock_guard<std::mutex> guard(Cloud().lock);
    for (size_t i = 0; i < Cloud().puts.size(); ++i) {
      if (Cloud().puts[i] == name) return Cloud().put_data[i];
    }
    return {};
  }
  bool WaitPut(const std::string& name) {
    return WaitUntil(
        [&] {
          std::lock_guard<std::mutex> guard(Cloud().lock);
          for (const std::string& p : Cloud().puts) {
            if (p == name) return true;
          }
          return false;
        },
        20000);
  }

  // An open group's first slice: its I-frame decrypts under the media key
  // and iv, its P-frame is in clear. *n numbers the frames.
  void CheckFirstSlice(const char* iv, uint32_t* n) {
    ASSERT_TRUE(WaitUntil([] { return orvi_ipc_cloud_storage_upload_state() == CS_UPLOADING; }, 20000));
    const uint32_t g = orvi_ipc_cloud_storage_group_start();
    const uint32_t first = ++*n;
    Frame(first, ORVI_IPC_FRAME_I, g * 1000ull);
    Frame(++*n, ORVI_IPC_FRAME_P, g * 1000ull + 100);
    Frame(++*n, ORVI_IPC_FRAME_I, (g + 10) * 1000ull);   // the first slice goes up
    const std::string name = std::to_string(g) + "_0000.media";
    ASSERT_TRUE(WaitPut(name));
    std::vector<uint8_t> slice = PutData(name);
    ASSERT_GE(slice.size(), 2u * CS_RECORD_HEAD_LEN);
    uint32_t len = Le32(slice.data() + 4);
    EXPECT_EQ(ORVI_IPC_FRAME_I, Le32(slice.data()));
    ASSERT_LE(CS_RECORD_HEAD_LEN + len + CS_RECORD_HEAD_LEN, slice.size());
    std::vector<uint8_t> plain = Decrypt(slice.data() + CS_RECORD_HEAD_LEN, len, kCloudKey, iv);
    EXPECT_EQ(first, ringtest::CheckFrame(plain.data(), static_cast<uint32_t>(plain.size())));
    const uint8_t* p = slice.data() + CS_RECORD_HEAD_LEN + len;
    EXPECT_EQ(ORVI_IPC_FRAME_P, Le32(p));
    EXPECT_EQ(first + 1, ringtest::CheckFrame(p + CS_RECORD_HEAD_LEN, Le32(p + 4)));
  }

  // Key frames all along, stamped with the SDK's clock (each new try of an
  // event group's start anchors on a newer one), until StopKeyFrames.
  void StartKeyFrames() {
    feeding_ = true;
    feeder_ = std::thread([this] {
      std::vector<uint8_t> frame = ringtest::MakeFrame(1, 3000);
      for (uint32_t n = 1; feeding_; ++n) {
        orvi_ipc_ring_buffer_append_data_with_timestamp(0, frame.data(), static_cast<uint32_t>(frame.size()),
                                                        ORVI_IPC_FRAME_I, n, uni_get_posix_time_ms());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void StopKeyFrames() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }

  MediaInfo media_{};
  StorageCryptoHooks hooks_{};
  std::string dir_;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

TEST_F(CloudStorage, AGroupPast1800SecondsClosesAndTheNextStartsAtTheNextKeyFrame) {
  Start("alltime", 1700000000);
  ASSERT_TRUE(WaitNotices(0, 1));
  const uint32_t t0 = static_cast<uint32_t>(Member(Notices(0)[0].text, "startTime"));   // the SDK's now
  EXPECT_EQ(10, Member(Notices(0)[0].text, "mtu"));
  Frame(1, ORVI_IPC_FRAME_I, t0 * 1000ull);
  Frame(2, ORVI_IPC_FRAME_P, t0 * 1000ull + 100);
  Frame(3, ORVI_IPC_FRAME_P, (t0 + 1801) * 1000ull);   // no group change on a P-frame
  Frame(4, ORVI_IPC_FRAME_I, (t0 + 1802) * 1000ull);
  ASSERT_TRUE(WaitNotices(0, 2));
  ASSERT_TRUE(WaitNotices(1, 1));
  EXPECT_EQ(t0 + 1802, Member(Notices(0)[1].text, "startTime"));
  EXPECT_EQ(t0, Member(Notices(1)[0].text, "startTime"));
  EXPECT_EQ(t0 + 1801, Member(Notices(1)[0].text, "endTime"));
  // The first group's frames went up as its first slice.
  EXPECT_TRUE(WaitPut(std::to_string(t0) + "_0000.media"));
  // The new group counts as started once the cloud has answered its notice.
  EXPECT_TRUE(WaitUntil([&] { return orvi_ipc_cloud_storage_group_start() == t0 + 1802; }, 20000));
}

TEST_F(CloudStorage, AKeyFrameJustAfterMidnightStartsOneNewGroupNotTwo) {
  const uint32_t midnight = 1700006400;   // 2023-11-15 00:00:00 UTC
  ASSERT_EQ(0u, midnight % 86400);
  Start("alltime", midnight - 100);
  ASSERT_TRUE(WaitNotices(0, 1));
  const uint32_t t0 = static_cast<uint32_t>(Member(Notices(0)[0].text, "startTime"));
  Frame(1, ORVI_IPC_FRAME_I, t0 * 1000ull);
  Frame(2, ORVI_IPC_FRAME_I, (midnight + 5) * 1000ull);   // a new day: a new group
  Frame(3, ORVI_IPC_FRAME_I, (midnight + 7) * 1000ull);   // the same minute: nothing
  Frame(4, ORVI_IPC_FRAME_I, (midnight + 9) * 1000ull);
  Frame(5, ORVI_IPC_FRAME_I, (midnight + 16) * 1000ull);  // a new slice only
  ASSERT_TRUE(WaitPut(std::to_string(midnight + 5) + "_0000.media"));
  std::vector<Notice> starts = Notices(0);
  ASSERT_EQ(2u, starts.size());
  EXPECT_EQ(midnight + 5, Member(starts[1].text, "startTime"));
  EXPECT_EQ(1u, Notices(1).size());
}

TEST_F(CloudStorage, AnEventGroupBeginsThePreRecordSecondsBeforeTheEvent) {
  const uint32_t t0 = 1700100000;
  Start("event", t0);
  ASSERT_EQ(0, orvi_ipc_cloud_storage_set_pre_record_time(3));
  EXPECT_EQ(-2, orvi_ipc_cloud_storage_set_pre_record_time(9));
  EXPECT_EQ(-2, orvi_ipc_cloud_storage_set_pre_record_time(-1));
  // Five seconds of frames, a key frame each second, the last one now.
  for (uint32_t n = 1; n <= 50; ++n) {
    Frame(n, n % 10 == 1 ? ORVI_IPC_FRAME_I : ORVI_IPC_FRAME_P, t0 * 1000ull - (50 - n) * 100, false);
  }
  EXPECT_EQ(0u, Notices(0).size());   // no event, no group
  const uint32_t before = uni_get_posix_time();
  int id = orvi_ipc_cloud_storage_event_add(nullptr, 0, 1, 5);
  const uint32_t after = uni_get_posix_time();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitNotices(0, 1));
  double start = Member(Notices(0)[0].text, "startTime");
  EXPECT_GE(start, t0 - 4);
  EXPECT_LE(start, t0 - 3);
  // The event is reported when it ends, and the group then closes.
  ASSERT_EQ(0, orvi_ipc_cloud_storage_event_delete(id));
  ASSERT_TRUE(WaitNotices(2, 1));
  std::string report = Notices(2)[0].text;
  EXPECT_EQ(2, Member(report, "v"));
  EXPECT_EQ(1, Member(report, "eventType"));
  EXPECT_GE(Member(report, "startTime"), before);
  EXPECT_LE(Member(report, "startTime"), after);
  ASSERT_TRUE(WaitNotices(1, 1));
  EXPECT_TRUE(WaitUntil([] { return orvi_ipc_cloud_storage_get_event_status(1) == CS_EVENT_FREE; }));
}

// A reader that lags the clock (a busy device) still stores an event to its
// end: the event ends when the frames uploaded reach it. Frames that stop
// altogether end it on the clock once they lag by CS_STREAM_LAG_MAX.
TEST_F(CloudStorage, AnEventEndsWhenItsFramesReachItsEndNotTheClock) {
  const uint32_t t0 = 1700200000;
  Start("event", t0);
  uint32_t n = 0;
  for (; n < 30; ++n) {
    Frame(n + 1, n % 10 == 0 ? ORVI_IPC_FRAME_I : ORVI_IPC_FRAME_P, t0 * 1000ull - (29 - n) * 100, false);
  }
  const uint32_t before = uni_get_posix_time();
  int id = orvi_ipc_cloud_storage_event_add(nullptr, 0, 1, 2);
  const uint32_t after = uni_get_posix_time();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitNotices(0, 1));
  // The clock passes the event's end (before + 2 at the earliest) while the
  // frames are still before it.
  const uint32_t end = after + 2;
  uni_set_posix_time(end + 3, 1);
  Frame(++n, ORVI_IPC_FRAME_P, (before + 1) * 1000ull);
  Frame(++n, ORVI_IPC_FRAME_P, (before + 1) * 1000ull + 500);
  EXPECT_EQ(0u, Notices(2).size()) << "the event ended before its last second was stored";
  EXPECT_EQ(0u, Notices(1).size());
  Frame(++n, ORVI_IPC_FRAME_P, end * 1000ull);
  ASSERT_TRUE(WaitNotices(2, 1));
  ASSERT_TRUE(WaitNotices(1, 1));
  EXPECT_GE(Member(Notices(2)[0].text, "endTime"), before + 2);
  EXPECT_LE(Member(Notices(2)[0].text, "endTime"), end);

  // A second event whose frames stop: it ends on the clock.
  id = orvi_ipc_cloud_storage_event_add(nullptr, 0, 1, 2);
  ASSERT_GT(id, 0);
  Frame(++n, ORVI_IPC_FRAME_I, (end + 3) * 1000ull);
  ASSERT_TRUE(WaitNotices(0, 2));
  uni_set_posix_time(end + 5 + CS_STREAM_LAG_MAX + 2, 1);
  ASSERT_TRUE(WaitNotices(2, 2));
  ASSERT_TRUE(WaitNotices(1, 2));
}

TEST_F(CloudStorage, AStoredKeyWithAWrongMd5IsAnnouncedAs0000AndReplacedByTheClouds) {
  // The record holds a key whose MD5 text does not match it.
  struct {
    char md5[33];
    int32_t md5_len;
    uint8_t key[16];
    int32_t key_len;
  } r{};
  memset(r.md5, 'a', 32);
  r.md5_len = 32;
  memcpy(r.key, "StoredMediaKey16", 16);
  r.key_len = 16;
  WsDbField fields[4] = {{"md5_value", WS_DB_TEXT, r.md5, sizeof(r.md5)},
                         {"md5_len", WS_DB_INT32, &r.md5_len, sizeof(r.md5_len)},
                         {"encrypt_key_value", WS_DB_BINARY, r.key, sizeof(r.key)},
                         {"encrypt_key_len", WS_DB_INT32, &r.key_len, sizeof(r.key_len)}};
  ASSERT_EQ(0, __ov_db_serialize_save(CS_KEY_RECORD, fields, 4));
  Start("alltime", 1700200000);
  ASSERT_TRUE(WaitNotices(0, 2));   // the start notice, then again with the new key
  std::vector<Notice> starts = Notices(0);
  EXPECT_EQ("0000", TextMember(starts[0].text, "enKeyMd5"));
  char expected[33];
  cs_md5_text(reinterpret_cast<const uint8_t*>(kCloudKey), 16, expected);
  EXPECT_EQ(expected, TextMember(starts[1].text, "enKeyMd5"));
  char md5[33];
  orvi_ipc_cloud_storage_key_md5(md5);
  EXPECT_STREQ(expected, md5);
  CsKeyState stored{};
  ASSERT_EQ(0, __check_md5_encrypt_key(&stored));
  EXPECT_EQ(0, memcmp(stored.key, kCloudKey, 16));
  for (const auto& line : sdktest::LogLines()) EXPECT_EQ(std::string::npos, line.find(kCloudKey)) << line;
}

// The pauses logged after the cloud's refusals, in order.
std::vector<uint32_t> RefusalWaits() {
  std::vector<uint32_t> waits;
  for (const auto& line : sdktest::LogLines()) {
    size_t at = line.find(", again in ");
    if (at != std::string::npos) waits.push_back(static_cast<uint32_t>(strtoul(line.c_str() + at + 11, nullptr, 10)));
  }
  return waits;
}

// The cloud refuses group starts or configuration refreshes for a while:
// each refusal in a row doubles the pause before the thread asks again, up
// to the bound (an event group's first pause is shorter), the thread waits
// each pause out, and a start or refresh taken starts the count again (the
// refreshes under an event order without events: no group start between).
TEST_F(CloudStorage, RefusedStartsAndRefreshesArePausedLongerEachTime) {
  orvi_ipc_cloud_storage_set_retry_waits(8, 2, 32);
  enum Refused { kAlltimeStart, kEventStart, kRefresh };
  struct Case {
    Refused refused;
    const char* mode;
    std::vector<uint32_t> waits;
  } cases[] = {
      {kAlltimeStart, "alltime", {8, 16, 32, 32, 32}},
      {kEventStart, "event", {2, 4, 8, 16, 32, 32}},
      {kRefresh, "event", {8, 16, 32, 32, 32}},
  };
  uint32_t t0 = 1700600000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    t0 += 10000;
    sdktest::ClearLog();
    {
      std::lock_guard<std::mutex> guard(Cloud().lock);
      Cloud().notices.clear();
      Cloud().start_times.clear();
      Cloud().refuse_starts = c.refused == kRefresh ? 0 : static_cast<int>(c.waits.size());
    }
    StartKeyFrames();
    Start(c.mode, t0);
    const std::vector<std::chrono::steady_clock::time_point>* tries = &Cloud().start_times;
    if (c.refused == kEventStart) {
      ASSERT_GT(orvi_ipc_cloud_storage_event_add(nullptr, 0, 1, 600), 0);
    }
    if (c.refused == kRefresh) {
      {
        std::lock_guard<std::mutex> guard(Cloud().lock);
        Cloud().refuse_configs = static_cast<int>(c.waits.size());
        Cloud().config_times.clear();
      }
      tries = &Cloud().config_times;
      uni_set_posix_time(t0 + CS_CONFIG_REFRESH + 1, 1);
    }
    // Taken at the try after the last refusal (and the group runs).
    auto taken = [&](size_t count) {
      std::lock_guard<std::mutex> guard(Cloud().lock);
      return tries->size() >= count && (c.refused == kRefresh || orvi_ipc_cloud_storage_upload_state() == CS_UPLOADING);
    };
    ASSERT_TRUE(WaitUntil([&] { return taken(c.waits.size() + 1); }, 20000));
    EXPECT_EQ(c.waits, RefusalWaits());
    {
      std::lock_guard<std::mutex> guard(Cloud().lock);
      EXPECT_EQ(c.waits.size() + 1, tries->size());
      for (size_t k = 0; k + 1 < tries->size() && k < c.waits.size(); ++k) {
        EXPECT_GE((*tries)[k + 1] - (*tries)[k], std::chrono::milliseconds(c.waits[k])) << "try " << k + 1;
      }
    }
    // Refused once more: the first pause again.
    sdktest::ClearLog();
    {
      std::lock_guard<std::mutex> guard(Cloud().lock);
      if (c.refused == kRefresh) {
        Cloud().refuse_configs = 1;
      } else {
        Cloud().refuse_starts = 1;
      }
      Cloud().start_times.clear();
      Cloud().config_times.clear();
    }
    if (c.refused == kRefresh) {
      uni_set_posix_time(t0 + 2 * CS_CONFIG_REFRESH + 2, 1);
    } else {
      ASSERT_EQ(0, orvi_ipc_cloud_storage_pause());
      ASSERT_TRUE(WaitUntil([] { return orvi_ipc_cloud_storage_upload_state() == CS_STOPPED; }, 20000));
      ASSERT_EQ(0, orvi_ipc_cloud_storage_resume());
      if (c.refused == kEventStart) {
        ASSERT_GT(orvi_ipc_cloud_storage_event_add(nullptr, 0, 1, 600), 0);
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return taken(2); }, 20000));
    EXPECT_EQ((std::vector<uint32_t>{c.waits[0]}), RefusalWaits());
    StopKeyFrames();
    orvi_ipc_cloud_storage_uninit();
  }
}

// A new order from the cloud ends a pause after refusals at once, and the
// count of refusals starts again.
TEST_F(CloudStorage, ANewOrderEndsThePauseAfterRefusals) {
  orvi_ipc_cloud_storage_set_retry_waits(8, 300000, 600000);
  {
    std::lock_guard<std::mutex> guard(Cloud().lock);
    Cloud().refuse_starts = 1000;
  }
  StartKeyFrames();
  Start("event", 1700700000);
  ASSERT_GT(orvi_ipc_cloud_storage_event_add(nullptr, 0, 1, 600), 0);
  ASSERT_TRUE(sdktest::WaitForLog("fail to start the event group, again in 300000 ms", ScaledTestMs(20000)));
  sdktest::ClearLog();
  {
    std::lock_guard<std::mutex> guard(Cloud().lock);
    Cloud().mode = "alltime";
    Cloud().refuse_starts = 3;
  }
  EXPECT_EQ(0, __cloud_storage_order_change_callback("store", "alltime"));
  EXPECT_TRUE(WaitUntil([] { return orvi_ipc_cloud_storage_upload_state() == CS_UPLOADING; }, 20000));
  EXPECT_EQ((std::vector<uint32_t>{8, 16, 32}), RefusalWaits());

  // The order withdrawn during a long pause: its events end at once.
  orvi_ipc_cloud_storage_set_retry_waits(300000, 300000, 600000);
  {
    std::lock_guard<std::mutex> guard(Cloud().lock);
    Cloud().refuse_starts = 1000;
  }
  ASSERT_EQ(0, orvi_ipc_cloud_storage_pause());
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_cloud_storage_upload_state() == CS_STOPPED; }, 20000));
  ASSERT_EQ(0, orvi_ipc_cloud_storage_resume());
  ASSERT_TRUE(sdktest::WaitForLog("fail to start the upload group, again in 300000 ms", ScaledTestMs(20000)));
  ASSERT_GT(orvi_ipc_cloud_storage_event_add(nullptr, 0, 1, 600), 0);
  EXPECT_EQ(0, __cloud_storage_order_change_callback("cancel", "alltime"));
  EXPECT_TRUE(WaitUntil([] { return orvi_ipc_cloud_storage_get_event_status(1) == CS_EVENT_FREE; }, 20000));
}

TEST_F(CloudStorage, PauseEndsTheGroupAndResumeStartsANewOne) {
  Start("alltime", 1700300000);
  ASSERT_TRUE(WaitNotices(0, 1));
  ASSERT_EQ(0, orvi_ipc_cloud_storage_pause());
  EXPECT_EQ(0, orvi_ipc_cloud_storage_pause());
  EXPECT_TRUE(sdktest::LogHas("cloud storage is already disabled now"));
  ASSERT_TRUE(WaitNotices(1, 1));
  EXPECT_TRUE(WaitUntil([] { return orvi_ipc_cloud_storage_upload_state() == CS_STOPPED; }));
  ASSERT_EQ(0, orvi_ipc_cloud_storage_resume());
  ASSERT_TRUE(WaitNotices(0, 2));
  EXPECT_TRUE(WaitUntil([] { return orvi_ipc_cloud_storage_upload_state() == CS_UPLOADING; }));
}

TEST_F(CloudStorage, IotEventDurationsOutside1To1800AreRefused) {
  Start("event", 1700400000);
  const struct {
    int duration;
    int result;
  } kCases[] = {{0, -2}, {1, 0}, {1800, 0}, {1801, -2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(c.result, __cloud_storage_iot_event_trigger_callback("record", c.duration, R"({"id":"s1"})"));
    if (c.result == 0) {
      EXPECT_TRUE(sdktest::WaitForLog("add iot event, duration " + std::to_string(c.duration), ScaledTestMs(20000)));
    }
  }
  EXPECT_EQ(CS_EVENT_ADDED, orvi_ipc_cloud_storage_get_event_status(CS_EVENT_IOT));
  EXPECT_EQ(-2, __cloud_storage_iot_event_trigger_callback("record", 10, nullptr));
}

TEST_F(CloudStorage, OrderChangesFollowTheCloud) {
  Start("event", 1700500000);
  EXPECT_EQ(CS_ORDER_EVENT, orvi_ipc_cloud_storage_order_type());
  {
    std::lock_guard<std::mutex> guard(Cloud().lock);
    Cloud().mode = "alltime";
  }
  EXPECT_EQ(0, __cloud_storage_order_change_callback("store", "alltime"));
  EXPECT_EQ(CS_ORDER_ALLTIME, orvi_ipc_cloud_storage_order_type());
  EXPECT_EQ(0, __cloud_storage_order_change_callback("store", "alltime"));
  EXPECT_TRUE(sdktest::LogHas("keep going"));
  EXPECT_EQ(0, __cloud_storage_order_change_callback("cancel", "alltime"));
  EXPECT_EQ(CS_ORDER_NONE, orvi_ipc_cloud_storage_order_type());
}

TEST_F(CloudStorage, KeyFramesAreEncryptedUnderTheMediaKeyAndTheVectorSetting) {
  const struct {
    const char* setting;
    const char* iv;
  } kCases[] = {{"0123456789abcdef", "0123456789abcdef"}, {"short", CS_IV_DEFAULT}};
  uint32_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting);
    FILE* conf = fopen((dir_ + "orvi_cloud.conf").c_str(), "w");
    ASSERT_NE(nullptr, conf);
    fprintf(conf, "[Keys]\ncloud_storage_iv = %s\n", c.setting);
    fclose(conf);
    ASSERT_EQ(0, cloud_conf_load(dir_.c_str()));
    sdktest::ClearLog();
    Start("alltime", 1700600000);
    EXPECT_EQ(std::string(c.iv) != c.setting, sdktest::LogHas("cloud_storage_iv must be 16 characters"));
    CheckFirstSlice(c.iv, &n);
    orvi_ipc_cloud_storage_uninit();
    std::lock_guard<std::mutex> guard(Cloud().lock);
    Cloud().notices.clear();
    Cloud().puts.clear();
    Cloud().put_data.clear();
  }
}

// A software table standing in for a hardware AES engine.
struct SoftAes {
  uint8_t key[16];
};
std::atomic<int> s_soft_ciphers{0};
int SoftCreate(void** ctx, const AesOpsParam*, uint32_t) {
  *ctx = new SoftAes{};
  return 0;
}
int SoftDestroy(void* ctx) {
  delete static_cast<SoftAes*>(ctx);
  return 0;
}
int SoftSetKey(void* ctx, const uint8_t* key, uint32_t) {
  memcpy(static_cast<SoftAes*>(ctx)->key, key, 16);
  return 0;
}
int SoftEncrypt(void* ctx, uint8_t* iv, uint32_t, const uint8_t* in, uint32_t len, uint8_t* out) {
  ++s_soft_ciphers;
  return aes128_cbc_encode_raw(in, len, static_cast<SoftAes*>(ctx)->key, iv, out);
}

TEST_F(CloudStorage, KeyFramesGoThroughTheRegisteredAesTable) {
  AesOps soft{SoftCreate, SoftDestroy, SoftSetKey, nullptr, nullptr, SoftEncrypt};
  ASSERT_EQ(0, aes_hooks_register(nullptr, &soft));
  s_soft_ciphers = 0;
  Start("alltime", 1700650000);
  uint32_t n = 0;
  CheckFirstSlice(CS_IV_DEFAULT, &n);
  EXPECT_GT(s_soft_ciphers.load(), 0);
  orvi_ipc_cloud_storage_uninit();
  AesOps none{};
  aes_hooks_register(nullptr, &none);
}

TEST_F(CloudStorage, AnIotEventIsReportedWithItsSourceWhenItsUploadStarts) {
  Start("event", 1700700000);
  const uint64_t now_ms = 1700700000ull * 1000;
  for (uint32_t n = 1; n <= 10; ++n) Frame(n, n == 1 ? ORVI_IPC_FRAME_I : ORVI_IPC_FRAME_P, now_ms + n * 100, false);
  ASSERT_EQ(0, __cloud_storage_iot_event_trigger_callback("record", 30, R"({"id":"s1","n":[1,2]})"));
  ASSERT_TRUE(WaitNotices(0, 1));
  ASSERT_TRUE(WaitNotices(2, 1));   // reported at once, not at its end
  std::string report = Notices(2)[0].text;
  EXPECT_EQ(CS_EVENT_IOT, Member(report, "eventType"));
  EXPECT_EQ(Member(report, "startTime") + 30, Member(report, "endTime"));
  cJSON* root = cJSON_Parse(report.c_str());
  char* source = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(root, "sourceId"));
  EXPECT_STREQ(R"({"id":"s1","n":[1,2]})", source);
  cJSON_free(source);
  cJSON_Delete(root);
  EXPECT_EQ(CS_EVENT_NOTIFIED, orvi_ipc_cloud_storage_get_event_status(CS_EVENT_IOT));
}

TEST_F(CloudStorage, AudioGoesUpEncryptedAndAsSilenceWhileItIsOff) {
  media_.channel_enable[ORVI_IPC_CHANNEL_AUDIO] = 1;
  media_.audio_sample[ORVI_IPC_CHANNEL_AUDIO] = 8000;
  media_.audio_databits[ORVI_IPC_CHANNEL_AUDIO] = 16;
  ASSERT_EQ(0, orvi_ipc_ring_buffer_init(ORVI_IPC_CHANNEL_AUDIO, 128, 25, 10, nullptr));
  Start("alltime", 1700800000);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_cloud_storage_upload_state() == CS_UPLOADING; }, 20000));
  const uint64_t g = orvi_ipc_cloud_storage_group_start() * 1000ull;
  Frame(1, ORVI_IPC_FRAME_I, g);
  Frame(2, ORVI_IPC_FRAME_AUDIO, g + 40, true, ORVI_IPC_CHANNEL_AUDIO);
  ASSERT_EQ(0, orvi_ipc_cloud_storage_set_audio_stat(0));
  Frame(3, ORVI_IPC_FRAME_AUDIO, g + 80, true, ORVI_IPC_CHANNEL_AUDIO);
  Frame(4, ORVI_IPC_FRAME_I, g + 10000);   // the first slice goes up
  const std::string name = std::to_string(g / 1000) + "_0000.media";
  ASSERT_TRUE(WaitPut(name));
  std::vector<uint8_t> slice = PutData(name);
  std::vector<std::vector<uint8_t>> audio;
  for (size_t pos = 0; pos + CS_RECORD_HEAD_LEN <= slice.size();) {
    uint32_t type = Le32(slice.data() + pos);
    uint32_t len = Le32(slice.data() + pos + 4);
    ASSERT_LE(pos + CS_RECORD_HEAD_LEN + len, slice.size());
    if (type == ORVI_IPC_FRAME_AUDIO) {
      audio.push_back(Decrypt(slice.data() + pos + CS_RECORD_HEAD_LEN, len, kCloudKey, CS_IV_DEFAULT));
    }
    pos += CS_RECORD_HEAD_LEN + len;
  }
  ASSERT_EQ(2u, audio.size());
  EXPECT_EQ(2, ringtest::CheckFrame(audio[0].data(), static_cast<uint32_t>(audio[0].size())));
  EXPECT_EQ(std::vector<uint8_t>(800, 0), audio[1]);
}

}  // namespace
