// Cloud event storage: the manager, its upload thread and the MQTT handlers.
#include "orvi_ipc_sdk/cloud_storage/ipc_cloud_storage.h"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_ipc_sdk/cloud_storage/cs_json.h"
#include "orvi_ipc_sdk/cloud_storage/cs_key.h"
#include "orvi_ipc_sdk/cloud_storage/cs_slice.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"
#include "orvi_ipc_sdk/orvi_ipc_sdk.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/skill/skill.h"

namespace {

// The ring buffer reader id of this module. StartEventGroup anchors its read position, ReadFrames
// reads through it, and Upload asks whether it lags.
const int kReader = RING_BUFFER_USER_CLOUD_STORAGE;
const int kVideo = ORVI_IPC_CHANNEL_VIDEO_MAIN;
const int kAudio = ORVI_IPC_CHANNEL_AUDIO;
// The ws_db record name that keeps the slice duration between runs. __get_storage_slice_duration
// reads it and writes it.
const char* const kSliceRecord = "storage_restriction";
// The end of events opened by orvi_ipc_cloud_storage_event_start. ServiceEvents never ends such an
// event on time. Only event_delete, event_stop (which set end to now) or EndAllEvents (which
// clamps it to now) end it.
const uint32_t kOpenEnd = UINT32_MAX;   // an event that runs until it is ended
// With the 100 ms sleep in orvi_ipc_cloud_storage_event_stop, 301 polls make a wait of about 30 s
// before it gives up with -1.
const int kStopPolls = 301;

// Steps of the "cloud_storage" log sequence.
enum : uint8_t {
  kStepInit = 1,
  kStepConfig = 2,
  kStepGroupStart = 3,
  kStepGroupEnd = 4,
  kStepEvent = 5,
  kStepIot = 6,
  // Steps from here on mark failures and are noted with SeqError. kStepConfigErr is the exception:
  // __update_cloud_storage_config notes it with SeqStep.
  kStepConfigErr = 20,
  kStepStartErr = 21,
  kStepUploadErr = 22,
  kStepEventErr = 23,
  kStepIotErr = 24,
};

// One slot of the fixed event table. AddEvent moves its state from FREE to ADDED, ServiceEvents
// moves it to NOTIFIED on its next round, and ClearSlot returns it to FREE. start and end are
// POSIX seconds.
struct CsEvent {
  // Taken from ++next_id, so the first event gets 1. event_start treats 0 as "no open event".
  uint32_t id = 0;
  int state = CS_EVENT_FREE;
  uint32_t type = CS_EVENT_TYPE_MAX;
  uint32_t start = 0;
  uint32_t end = 0;
  int notify = 0;   // 1 reported when its upload starts, 2 when it ends, 0 never
  // The IoT event's source text, copied by AddEvent. When it is empty, ReportEvent passes null to
  // cs_event_json.
  char json[CS_EVENT_JSON_MAX] = {0};
};

// The single manager s_cs. The atomics are read by any thread without a lock. slicer, stream_ms,
// refusals and aes are used by the upload thread, and by init and uninit only while that thread is
// not running.
struct CsManager {
  std::atomic<bool> inited{false};
  std::atomic<bool> enabled{false};
  // The cloud order, written by __update_cloud_storage_config and the order callback. The upload
  // thread reads it once per loop.
  std::atomic<int> type{CS_ORDER_NONE};
  std::atomic<int> upload_state{CS_STOPPED};
  std::atomic<bool> stop{false};
  std::atomic<bool> audio_on{true};
  std::atomic<int> pre_record{CS_PRE_RECORD_DEFAULT};
  // Set only after a successful start notice, in cloud_storage_start_notify.
  // orvi_ipc_cloud_storage_group_start reports it.
  std::atomic<uint32_t> group_start{0};
  // Detached IoT handler threads still running. It is raised before each thread is created and
  // lowered by their Count guard. Uninit waits up to 3000 × 10 ms for it to reach zero.
  std::atomic<int> iot_threads{0};
  std::mutex init_lock;   // init and uninit
  std::mutex lock;        // the event list
  std::mutex cfg_lock;    // configuration, store mode, key
  // Serialises PUTs, so snapshot uploads from caller or IoT threads never overlap the upload
  // thread's slice PUTs.
  std::mutex upload_lock;
  // Guards stop and new_order together with wake, so a flag set just before a wait cannot be
  // missed.
  std::mutex sleep_lock;
  std::condition_variable wake;
  pthread_t thread{};
  bool thread_running = false;
  MediaInfo media{};
  StorageCryptoHooks hooks{};
  bool hooks_inited = false;
  CloudStorageCfg cfg{};
  char store_mode[CLOUD_CFG_TEXT_MAX] = "max";
  // POSIX seconds of the last successful or failed configuration fetch. The thread refreshes
  // CS_CONFIG_REFRESH seconds after a success and retries CS_CONFIG_RETRY seconds after a failure
  // while there is no order.
  uint32_t cfg_ok_time = 0;
  uint32_t cfg_fail_time = 0;
  CsKeyState key{};
  // The fixed vector from BuildIv. It is 16 raw bytes and has no terminator.
  uint8_t iv[16] = {0};
  uint32_t slice_duration = CS_SLICE_DEFAULT;
  CsSlicer slicer{};   // the upload thread's
  uint64_t stream_ms = 0;   // the open group's last video frame (upload thread)
  uint32_t refusals = 0;    // group starts and refreshes refused in a row (upload thread)
  std::atomic<bool> new_order{false};  // an order from the cloud since the thread last read it
  AesSession aes{};    // the registered AES operations under the media key (upload thread after init)
  uint32_t next_id = 0;
  CsEvent events[CS_EVENT_SLOTS];
  LogSeq* seq = nullptr;
};

// Never destroyed: the upload thread may still run while the process exits.
CsManager& s_cs = *new CsManager;
// Guards s_io. Io() copies it under this lock, and callers then use the copy outside it.
std::mutex s_io_lock;
CloudStorageIo s_io{};
// The picture source for IoT events. While it is null, every IoT action ends at the snapshot step.
std::atomic<CloudStorageSnapshotFn> s_snapshot{nullptr};
// Retry waits, read anew at each refusal: the first wait after a configuration or group refusal,
// the first wait after an event group refusal, and the cap. orvi_ipc_cloud_storage_set_retry_waits
// changes all three.
std::atomic<uint32_t> s_retry_first_ms{CS_RETRY_FIRST_MS};
std::atomic<uint32_t> s_event_retry_first_ms{CS_EVENT_RETRY_FIRST_MS};
std::atomic<uint32_t> s_retry_max_ms{CS_RETRY_MAX_MS};

// --- log sequence -----------------------------------------------------------

void SeqStep(uint8_t step, int32_t value) { log_seq_note_int(s_cs.seq, step, value); }
void SeqError(uint8_t step, int32_t value) { log_seq_note_error_int(s_cs.seq, step, value); }

// --- the cloud side -----------------------------------------------------------

int RealGetConfig(CloudStorageCfg* cfg) {
  // A filled cfg counts only when the host and its CA step also succeed. Any other error reaches
  // __update_cloud_storage_config as a failed fetch, so s_cs.cfg is not replaced.
  int ret = cloud_get_storage_config(cfg, CLOUD_STORAGE_HUMAN_DETECT);
  if (ret != 0) return ret;
  char host[CLOUD_CFG_TEXT_MAX * 2];
  ret = cloud_storage_host(cfg, host, sizeof(host));
  if (ret == 0) ret = cloud_require_new_ca(host);
  // -2003: the host is known already; the configuration stands.
  return ret == -2003 ? 0 : ret;
}

// PUTs the data over https into the media upload area under the given file name, with the given
// content type.
int RealPut(const CloudStorageCfg* cfg, const char* name, const uint8_t* data, uint32_t len, const char* type) {
  return cloud_put_data_to_file("https", cfg, CLOUD_UPLOAD_MEDIA, name, data, len, type);
}

// A copy of the overrides in which each null member is replaced by the real function. Because the
// copy is taken under s_io_lock, a concurrent set_io cannot change a call halfway.
CloudStorageIo Io() {
  std::lock_guard<std::mutex> guard(s_io_lock);
  CloudStorageIo io = s_io;
  if (io.get_config == nullptr) io.get_config = RealGetConfig;
  if (io.get_restriction == nullptr) io.get_restriction = cloud_get_storage_restriction_config;
  if (io.put == nullptr) io.put = RealPut;
  if (io.notify == nullptr) io.notify = httpc_ipc_cloud_storage_event_notify;
  return io;
}

// The configuration is copied under cfg_lock, so the network PUT never holds that lock.
// upload_lock keeps one PUT at a time, and the copy is wiped afterwards. Each error is noted as
// kStepUploadErr.
int Put(const char* name, const uint8_t* data, uint32_t len, const char* content_type) {
  CloudStorageCfg cfg;
  {
    std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
    cfg = s_cs.cfg;
  }
  std::lock_guard<std::mutex> guard(s_cs.upload_lock);
  int ret = Io().put(&cfg, name, data, len, content_type);
  memset(&cfg, 0, sizeof(cfg));
  if (ret != 0) SeqError(kStepUploadErr, ret);
  return ret;
}

// Sends a notice; the answer, when wanted, goes to *answer.
int Notify(int kind, const char* text, cJSON** answer) {
  // A null text, as from a failed JSON build, returns -3 without any call. The answer is handed
  // over only on success when a pointer is given; otherwise it is deleted here.
  if (text == nullptr) return -3;
  cJSON* result = nullptr;
  int ret = Io().notify(kind, text, &result);
  if (answer != nullptr && ret == 0) {
    *answer = result;
  } else {
    cJSON_Delete(result);
  }
  return ret;
}

// Builds the event notice (kind 2) from the event's start, type and source and the given end. The
// text is freed whatever the result.
int ReportEvent(const CsEvent& e, uint32_t end) {
  char* text = cs_event_json(e.start, end, e.type, e.json[0] != '\0' ? e.json : nullptr);
  int ret = Notify(2, text, nullptr);
  Free(text);
  if (ret != 0) {
    PR_ERR("fail to report event %u, ret %d", static_cast<unsigned>(e.id), ret);
    SeqError(kStepEventErr, ret);
  }
  return ret;
}

// Both codes lead callers to drop the order to CS_ORDER_NONE.
bool ExpiredCode(int ret) { return ret == CS_ERR_ORDER_EXPIRED || ret == CS_ERR_SERVER; }

// Through the registered AES operations when they took the key; otherwise
// the slicer uses its built-in cipher.
int SlicerEncrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void*) {
  // A nonzero return sends the slicer to its built-in cipher. The fixed vector is copied for each
  // call, so every frame starts from the same vector whatever the call does with iv.
  if (!s_cs.aes.usable) return -1;
  uint8_t iv[16];
  memcpy(iv, s_cs.iv, sizeof(iv));
  return aes_ops_encrypt_padded(&s_cs.aes, iv, 0, in, len, out, out_len);
}

// The media key into the slicer and the AES session.
void UseKey(const CsKeyState& key) {
  // Called under cfg_lock. An invalid key leaves the slicer without a key and destroys the
  // session. A valid key rekeys a usable session or else creates one, and any failure destroys it,
  // so SlicerEncrypt returns -1.
  cs_slicer_set_key(&s_cs.slicer, key.valid ? key.key : nullptr, s_cs.iv);
  if (!key.valid) {
    aes_ops_destroy(&s_cs.aes);
  } else if (s_cs.aes.usable) {
    if (aes_ops_set_key(&s_cs.aes, key.key) != 0) aes_ops_destroy(&s_cs.aes);
  } else {
    if (aes_ops_init(&s_cs.aes, key.key) != 0) aes_ops_destroy(&s_cs.aes);
  }
}

// --- the slicer's notices -----------------------------------------------------

int SendStart(uint32_t group, cJSON** answer) {
  // The key's md5 is copied under cfg_lock. The start notice (kind 0) is then built from the media
  // info, the group, the slice duration and that md5.
  char md5[CS_MD5_TEXT_LEN + 1];
  {
    std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
    memcpy(md5, s_cs.key.md5, sizeof(md5));
  }
  char* text = cs_start_notice(&s_cs.media, group, s_cs.slice_duration, md5);
  int ret = Notify(0, text, answer);
  Free(text);
  return ret;
}

// The slicer's start notice. The first notice's answer may carry a new key. When cs_take_new_key
// returns 1, the key goes into the slicer and the AES session, and the notice is sent again with
// the new md5. Only after that is the group marked UPLOADING.
int cloud_storage_start_notify(uint32_t group) {
  cJSON* answer = nullptr;
  int ret = SendStart(group, &answer);
  if (ret != 0) {
    if (ExpiredCode(ret)) {
      PR_ERR("order expire");
      // An expired order or a server error drops the order, so the thread's next loop ends the
      // events and waits for a new configuration.
      s_cs.type = CS_ORDER_NONE;
    }
    SeqError(kStepStartErr, ret);
    return ret;
  }
  int taken;
  {
    std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
    taken = cs_take_new_key(answer, &s_cs.key);
  }
  cJSON_Delete(answer);
  if (taken == 1) {
    {
      std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
      UseKey(s_cs.key);
    }
    // Passing a null answer means no second key is taken from this repeat.
    ret = SendStart(group, nullptr);
    if (ret != 0) {
      PR_ERR("fail to notify cloud start 2, ret %d", ret);
      SeqError(kStepStartErr, ret);
      return ret;
    }
    PR_DEBUG("encrypt key updated");
  }
  // Without a valid key the slicer keeps key frames and audio back.
  if (!s_cs.slicer.key_ok) PR_NOTICE("no valid media key: key frames and audio are not stored");
  s_cs.group_start = group;
  s_cs.upload_state = CS_UPLOADING;
  SeqStep(kStepGroupStart, static_cast<int32_t>(group));
  return 0;
}

// For an end notice, the state becomes STOPPED before the notice goes out, so a failed end notice
// still leaves the group stopped.
int SlicerNotice(int start, uint32_t group, uint32_t end, void*) {
  if (start) return cloud_storage_start_notify(group);
  s_cs.upload_state = CS_STOPPED;
  char* text = cs_end_notice(group, end);
  int ret = Notify(1, text, nullptr);
  Free(text);
  SeqStep(kStepGroupEnd, static_cast<int32_t>(end));
  if (ret != 0) PR_ERR("fail to notify cloud end, ret %d", ret);
  return ret;
}

// Slices are PUT with the content type "media/av". Snapshots use "media/jpeg".
int SlicerPut(const char* name, const uint8_t* data, uint32_t len, void*) {
  return Put(name, data, len, "media/av");
}

// --- events -------------------------------------------------------------------

// Under s_cs.lock.
CsEvent* FindById(uint32_t id) {
  for (CsEvent& e : s_cs.events) {
    if (e.state != CS_EVENT_FREE && e.id == id) return &e;
  }
  return nullptr;
}

// Returns the first used slot of the type in table order. event_add allows several events of one
// type, so later ones are not seen. Callers hold s_cs.lock.
CsEvent* FindByType(uint32_t type) {
  for (CsEvent& e : s_cs.events) {
    if (e.state != CS_EVENT_FREE && e.type == type) return &e;
  }
  return nullptr;
}

// Resets every field to its default: state FREE, type CS_EVENT_TYPE_MAX, an empty json.
void ClearSlot(CsEvent* e) {
  *e = CsEvent{};
}

// A new event in a free slot: its id, or -1 when all slots are taken or the
// source does not fit.
int AddEvent(uint32_t type, uint32_t start, uint32_t end, int notify, const char* source) {
  // Checked before the lock is taken. A source of CS_EVENT_JSON_MAX-1 characters still fits with
  // its terminator. One character more returns -1.
  if (source != nullptr && strlen(source) >= CS_EVENT_JSON_MAX) {
    PR_ERR("event source too long <%u chars>", static_cast<unsigned>(strlen(source)));
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_cs.lock);
  for (CsEvent& e : s_cs.events) {
    if (e.state != CS_EVENT_FREE) continue;
    e.id = ++s_cs.next_id;
    e.state = CS_EVENT_ADDED;
    e.type = type;
    e.start = start;
    e.end = end;
    // The unreported type forces notify to 0, whatever the caller asked.
    e.notify = type == CS_EVENT_UNREPORTED ? 0 : notify;
    snprintf(e.json, sizeof(e.json), "%s", source != nullptr ? source : "");
    SeqStep(kStepEvent, static_cast<int32_t>(e.id));
    return static_cast<int>(e.id);
  }
  PR_ERR("no free event slot");
  return -1;
}

// Ends every event at now: ordinary events are reported, the slots freed.
void EndAllEvents(uint32_t now) {
  // Events are copied under the lock and reported after it is released, so network notices never
  // hold s_cs.lock. notify 1 events are freed without a report.
  CsEvent ended[CS_EVENT_SLOTS];
  int count = 0;
  {
    std::lock_guard<std::mutex> guard(s_cs.lock);
    for (CsEvent& e : s_cs.events) {
      if (e.state == CS_EVENT_FREE) continue;
      if (e.notify == 2) {
        ended[count] = e;
        // Clamps the end to now. An open event (kOpenEnd) or one planned to end later is reported
        // as ending now.
        if (ended[count].end > now) ended[count].end = now;
        ++count;
      }
      ClearSlot(&e);
    }
  }
  for (int i = 0; i < count; ++i) ReportEvent(ended[i], ended[i].end);
}

// The round of the event order: ended events reported and freed, added ones
// marked notified (IoT events reported then). True when an event remains.
bool ServiceEvents(uint32_t now) {
  // Each slot adds at most one entry, since an event's notify is either 1 or 2. The array can
  // therefore never overflow.
  CsEvent report[CS_EVENT_SLOTS * 2];
  int count = 0;
  bool remain = false;
  {
    std::lock_guard<std::mutex> guard(s_cs.lock);
    for (CsEvent& e : s_cs.events) {
      if (e.state == CS_EVENT_FREE) continue;
      // The first round after AddEvent. A notify 1 event (an IoT event) is reported here with its
      // planned end, not when it ends.
      if (e.state == CS_EVENT_ADDED) {
        e.state = CS_EVENT_NOTIFIED;
        if (e.notify == 1) report[count++] = e;
      }
      // An event added at 100 for 30 s has end 130. On a round whose clock is 130 or later, it is
      // reported (when notify is 2) and freed. kOpenEnd events never end here.
      if (e.end != kOpenEnd && e.end <= now) {
        if (e.notify == 2) report[count++] = e;
        ClearSlot(&e);
        continue;
      }
      remain = true;
    }
  }
  // Reports carry the stored end, not the clock of this round.
  for (int i = 0; i < count; ++i) ReportEvent(report[i], report[i].end);
  return remain;
}

// The time events end on: the open group's video time, unless it lags the
// clock by more than CS_STREAM_LAG_MAX seconds (or there is none).
uint32_t EventClock(uint32_t now) {
  // With now 1000 and stream_ms 995500, the stream is at 995 and lags by 5 s. When 5 is within
  // CS_STREAM_LAG_MAX, events end at 995, in step with the uploaded video. A stream at or ahead of
  // the clock also gives now.
  if (!s_cs.slicer.open || s_cs.stream_ms == 0) return now;
  const uint32_t stream = static_cast<uint32_t>(s_cs.stream_ms / 1000);
  if (stream >= now || now - stream > CS_STREAM_LAG_MAX) return now;
  return stream;
}

bool AnyEvent() {
  std::lock_guard<std::mutex> guard(s_cs.lock);
  for (const CsEvent& e : s_cs.events) {
    if (e.state != CS_EVENT_FREE) return true;
  }
  return false;
}

// Snapshot of an event: encrypted picture "<name>.jpg".
int UploadSnapshot(uint32_t start, const uint8_t* pic, uint32_t len) {
  // An empty snapshot returns 0 and nothing is uploaded. The encrypted copy is allocated by the
  // encrypt call and freed here. A start of 1234 gives the name "1234.jpg".
  if (pic == nullptr || len == 0) return 0;
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  int ret = cloud_encrypt_pic_with_random_iv(pic, len, &out, &out_len, nullptr);
  if (ret != 0) {
    PR_ERR("fail to encrypt snapshot %d", ret);
    return ret;
  }
  char name[CS_FILE_NAME_LEN];
  snprintf(name, sizeof(name), "%u.jpg", static_cast<unsigned>(start));
  ret = Put(name, out, out_len, "media/jpeg");
  Free(out);
  if (ret != 0) PR_ERR("fail to upload snapshot %s, ret %d", name, ret);
  return ret;
}

// --- configuration --------------------------------------------------------------

struct SliceRecord {
  int32_t slice_duration;
};

// Describes the record's single int32 field for ws_db. out points into r, so r must outlive every
// use of out.
void SliceFields(SliceRecord* r, WsDbField out[1]) {
  out[0] = {"slice_duration", WS_DB_INT32, &r->slice_duration, sizeof(r->slice_duration)};
}

// The GOP in whole seconds sets the slice length. Gop 300 at 25 fps gives 12 s. Gop 200 at 25 fps
// gives 8, doubled to 16. Gop 50 gives 2, and fps 0 gives 0, both mapped to CS_SLICE_DEFAULT.
uint32_t SliceFromGop(const MediaInfo& media) {
  uint32_t fps = media.video_fps[kVideo];
  uint32_t g = fps > 0 ? media.video_gop[kVideo] / fps : 0;
  if (g >= 10) return g;
  if (g >= 6) return 2 * g;
  return CS_SLICE_DEFAULT;
}

// Three sources in order: a stored value in 3..60, then the cloud restriction, then the GOP. A
// cloud value outside 3..60 becomes the default and is stored as such. The GOP value is not
// stored, so the next init asks the cloud again.
uint32_t __get_storage_slice_duration(const MediaInfo& media) {
  SliceRecord r{0};
  WsDbField field[1];
  SliceFields(&r, field);
  if (__ov_db_deserialize_restore(kSliceRecord, field, 1) == 0 && r.slice_duration >= 3 && r.slice_duration <= 60) {
    PR_DEBUG("case 1 read slice duration from db %d", r.slice_duration);
    return static_cast<uint32_t>(r.slice_duration);
  }
  CloudStorageCfg* cfg = static_cast<CloudStorageCfg*>(Malloc(sizeof(CloudStorageCfg)));
  int ret = cfg != nullptr ? 0 : -3;
  if (cfg != nullptr) {
    memset(cfg, 0, sizeof(*cfg));
    ret = Io().get_restriction(cfg);
    // The restriction's mtu field is taken as the slice length in seconds.
    if (ret == 0) r.slice_duration = cfg->mtu;
    Free(cfg);
  }
  if (ret == 0) {
    if (r.slice_duration < 3 || r.slice_duration > 60) {
      PR_NOTICE("slice duration %d is too small or too large, use default %d", r.slice_duration, CS_SLICE_DEFAULT);
      r.slice_duration = CS_SLICE_DEFAULT;
    }
    if (__ov_db_serialize_save(kSliceRecord, field, 1) == 0) {
      PR_DEBUG("slice_duration write success");
    } else {
      PR_ERR("write slice_duration failed.");
    }
    PR_DEBUG("case 2 get slice duration from cloud %d", r.slice_duration);
    return static_cast<uint32_t>(r.slice_duration);
  }
  uint32_t g = SliceFromGop(media);
  PR_DEBUG("case 3 use default slice duration %d", static_cast<int>(g));
  return g;
}

// The fixed vector: the setting, 16 characters, else the default.
void BuildIv(uint8_t iv[16]) {
  // Only a text of exactly 16 characters is used. Its 16 bytes are copied without the terminator.
  const char* text = cloud_conf_get("Keys", "cloud_storage_iv");
  if (text == nullptr || strlen(text) != 16) {
    PR_ERR("cloud_storage_iv must be 16 characters, the default is kept");
    text = CS_IV_DEFAULT;
  }
  memcpy(iv, text, 16);
}

uint64_t BufferSize(const MediaInfo& media, uint32_t slice) {
  // The bitrate is scaled by 1024/8 into bytes per second. Bitrate 1024 with a 10 s slice gives
  // 131072 B/s × 11 = 1441792 bytes. Audio at 8000 samples and 16 bits adds 16000 B/s per second.
  uint64_t per_second = static_cast<uint64_t>(media.video_bitrate[kVideo]) * 1024 / 8;
  if (media.channel_enable[kAudio] == 1) {
    per_second += static_cast<uint64_t>(media.audio_sample[kAudio]) * media.audio_databits[kAudio] / 8;
  }
  return (static_cast<uint64_t>(slice) + 1) * per_second;
}

// The slicer and its upload buffer: (slice duration + 1) seconds of video
// and audio. 0 or -3.
int __prepare_working_buffer(const MediaInfo& media) {
  // A size of 0 (no bitrate and no audio) or one above UINT32_MAX fails with -3 before
  // cs_slicer_init is called. A frame size that is not positive is passed as 0.
  uint64_t size = BufferSize(media, s_cs.slice_duration);
  int largest = orvi_ipc_ring_buffer_get_max_frame_size();
  // The order follows CsSlicerHooks: put, notice, a null arg, then encrypt.
  CsSlicerHooks slicer_hooks{SlicerPut, SlicerNotice, nullptr, SlicerEncrypt};
  if (size == 0 || size > UINT32_MAX ||
      cs_slicer_init(&s_cs.slicer, static_cast<uint32_t>(size), largest > 0 ? static_cast<uint32_t>(largest) : 0,
                     s_cs.slice_duration, &slicer_hooks) != 0) {
    PR_ERR("fail to malloc buffer for cloud storage size %d. [bitrate %d, slice_duration %d]", static_cast<int>(size),
           static_cast<int>(media.video_bitrate[kVideo]), static_cast<int>(s_cs.slice_duration));
    return -3;
  }
  PR_DEBUG("cloud storage seize %d bytes memory for media data, each slice %d seconds", static_cast<int>(size),
           static_cast<int>(s_cs.slice_duration));
  return 0;
}

// --- the upload thread ----------------------------------------------------------

// The cloud changed the order: a pause after refusals ends (the thread then
// reads the new order).
void WakeForNewOrder() {
  {
    // Set under sleep_lock, so NapAfterRefusal cannot test its predicate and then miss the wake.
    std::lock_guard<std::mutex> guard(s_cs.sleep_lock);
    s_cs.new_order = true;
  }
  s_cs.wake.notify_all();
}

// Sleeps up to ms, woken early by uninit.
void Nap(uint32_t ms) {
  // Only stop ends the sleep early. A new order waits for the next loop.
  std::unique_lock<std::mutex> guard(s_cs.sleep_lock);
  s_cs.wake.wait_for(guard, std::chrono::milliseconds(ms), [] { return s_cs.stop.load(); });
}

// Clearing stream_ms sends EventClock back to the clock. cs_slicer_stop_group uploads the rest and
// sends the end notice through SlicerNotice. Nothing happens while no group is open.
void __stop_cloud_storage() {
  s_cs.stream_ms = 0;
  if (!s_cs.slicer.open) return;
  cs_slicer_stop_group(&s_cs.slicer);
  s_cs.upload_state = CS_STOPPED;
}

// On success, cs_slicer_start_group has already sent the start notice, which set UPLOADING, and
// the refusal count starts over. On failure, the state is set to STOPPED.
int __start_cloud_storage(uint32_t t) {
  s_cs.stream_ms = 0;
  int ret = cs_slicer_start_group(&s_cs.slicer, t);
  if (ret != 0) {
    s_cs.upload_state = CS_STOPPED;
  } else {
    s_cs.refusals = 0;
  }
  return ret;
}

// The cloud refused a group start or a configuration refresh (`what`): the
// thread asks again after first_ms, and after each further refusal in a row
// waits twice as long as before, up to CS_RETRY_MAX_MS. Without the pause an
// "alltime" order asked every 3 s and an event order at each new key frame,
// for as long as the refusals lasted.
// A new order from the cloud ends the pause and starts the count again.
void NapAfterRefusal(const char* what, uint32_t first_ms) {
  // refusals is raised before the call, so the first refusal waits with count 1, that is first_ms.
  uint32_t wait = uni_retry_wait_ms(++s_cs.refusals, first_ms, s_retry_max_ms.load());
  PR_ERR("%s, again in %u ms", what, wait);
  std::unique_lock<std::mutex> guard(s_cs.sleep_lock);
  s_cs.wake.wait_for(guard, std::chrono::milliseconds(wait), [] { return s_cs.stop.load() || s_cs.new_order.load(); });
  // The count starts over only when a new order ended the wait. A stop keeps it, and the loop then
  // ends.
  if (s_cs.new_order.load()) s_cs.refusals = 0;
}

// One frame through the slicer, taken again after a new slice or group. False
// when the group had to end.
bool Upload(const RingBufferNode* node) {
  // The audio setting is taken from the atomic for each frame, so set_audio_stat acts from the
  // next frame.
  s_cs.slicer.audio_on = s_cs.audio_on.load();
  // Only video frames move the stream clock used by EventClock. The time stamps are in ms.
  if (node->type != ORVI_IPC_FRAME_AUDIO) s_cs.stream_ms = node->timestamp;
  // CS_RETAKE means the slicer closed a slice or group and wants the same frame again. A full
  // slice gives a retake, and the second round buffers the frame. After four retakes the frame is
  // dropped and true is returned.
  for (int round = 0; round < 4; ++round) {
    int ret = __upload_media_frame(&s_cs.slicer, node->type, node->data, node->size, node->timestamp, node->pts);
    if (ret == 0) return true;
    if (ret == CS_RETAKE) {
      // A reader that lags the video ends the group rather than keep uploading stale frames. The
      // next group starts afresh.
      if (orvi_ipc_ring_buffer_if_delay(kVideo, kReader) == 1) {
        PR_ERR("cloud storage reader too far behind, stop uploading");
        __stop_cloud_storage();
        return false;
      }
      continue;
    }
    PR_ERR("upload frame fail %d, stop uploading", ret);
    __stop_cloud_storage();
    return false;
  }
  return true;
}

// Frames of the main video and the audio; false when there were none.
bool ReadFrames() {
  bool any = false;
  // Video is read first. A failed upload returns true, so the thread loops again without its 10 ms
  // nap.
  RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(kVideo, kReader, 0);
  if (node != nullptr) {
    any = true;
    if (!Upload(node)) return true;
  }
  // Audio is read only while a group is open, so audio never opens a group. Its upload result is
  // not checked.
  if (s_cs.media.channel_enable[kAudio] == 1 && s_cs.slicer.open) {
    node = orvi_ipc_ring_buffer_get_audio_frame(kAudio, kReader, 0);
    if (node != nullptr) {
      any = true;
      Upload(node);
    }
  }
  return any;
}

// Order "event": the group starts pre-record seconds before the first event.
// 1 started; 0 when the reader could not be anchored yet; -1 when the cloud
// refused the start.
int StartEventGroup() {
  PR_DEBUG("get pre record av needed");
  // Pre-record seconds times fps gives frames back. 5 s at 20 fps anchors 100 frames before the
  // newest one.
  int back = s_cs.pre_record.load() * static_cast<int>(s_cs.media.video_fps[kVideo]);
  if (orvi_ipc_ring_buffer_anchor_user(kVideo, kReader, back, 1) != 0) return 0;
  RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(kVideo, kReader, 0);
  if (node == nullptr) return 0;
  // The group is named by the anchored frame's time in seconds, not by the clock, so its name
  // matches the pre-recorded video.
  if (__start_cloud_storage(static_cast<uint32_t>(node->timestamp / 1000)) != 0) return -1;
  Upload(node);
  return 1;
}

// Each loop reads the order once and then handles exactly one of four cases: disabled, no order, a
// due configuration refresh, or an active order. In the active case, frames are read only after
// the group and its events are settled.
void* __thread_cloud_storage(void*) {
  pthread_setname_np(pthread_self(), "cloud_storage");
  bool paused = false;
  while (!s_cs.stop.load()) {
    // Cleared at the top of the loop, so an order that arrives later in this loop still ends a
    // later refusal pause.
    s_cs.new_order = false;  // the order is read now
    uint32_t now = uni_get_posix_time();
    int type = s_cs.type.load();
    PR_TRACE("cloud storage loop time %u, enable %d, type %d", static_cast<unsigned>(now),
             static_cast<int>(s_cs.enabled.load()), type);
    // While disabled, events and the group end once per pause (the paused flag), then the loop
    // polls every 300 ms.
    if (!s_cs.enabled.load()) {
      if (!paused) {
        EndAllEvents(now);
        __stop_cloud_storage();
        paused = true;
      }
      Nap(300);
      continue;
    }
    paused = false;
    if (type == CS_ORDER_NONE) {
      EndAllEvents(now);
      __stop_cloud_storage();
      uint32_t fail_time;
      {
        std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
        fail_time = s_cs.cfg_fail_time;
      }
      // Without an order, the configuration is asked again CS_CONFIG_RETRY seconds after the last
      // failure. If it brings "alltime", a group starts at once.
      if (now >= fail_time + CS_CONFIG_RETRY) {
        PR_DEBUG("active require cloud storage config");
        __update_cloud_storage_config();
        if (s_cs.type.load() == CS_ORDER_ALLTIME) __start_cloud_storage(now);
      }
      Nap(1000);
      continue;
    }
    uint32_t ok_time;
    {
      std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
      ok_time = s_cs.cfg_ok_time;
    }
    // A due refresh that fails ends everything and pauses with backoff. A success loops again,
    // since the order may have changed.
    if (now >= ok_time + CS_CONFIG_REFRESH) {
      if (__update_cloud_storage_config() != 0) {
        EndAllEvents(now);
        __stop_cloud_storage();
        NapAfterRefusal("fail to update cloud storage config", s_retry_first_ms.load());
        continue;
      }
      s_cs.refusals = 0;
      continue;   // the order may have changed
    }
    if (type == CS_ORDER_ALLTIME) {
      // Under "alltime", a group is opened whenever none is open. A refusal pauses with backoff
      // before the next try.
      if (!s_cs.slicer.open && __start_cloud_storage(now) != 0) {
        NapAfterRefusal("fail to start the upload group", s_retry_first_ms.load());
        continue;
      }
      // Events still get reported; the group runs on without them.
      ServiceEvents(EventClock(now));
    } else {
      // Under "event", an empty event table closes the group and polls every 100 ms.
      if (!AnyEvent()) {
        if (s_cs.slicer.open) {
          PR_DEBUG("no event exist now, stop uploading");
          __stop_cloud_storage();
        }
        Nap(100);
        continue;
      }
      if (!s_cs.slicer.open) {
        // 1 goes on to the events. 0 retries after 20 ms. -1 pauses with the event backoff.
        int started = StartEventGroup();
        if (started < 0) NapAfterRefusal("fail to start the event group", s_event_retry_first_ms.load());
        if (started == 0) Nap(20);  // no frame to anchor on yet
        if (started != 1) continue;
      }
      // False when the last event ended in this round. The group then closes at once.
      if (!ServiceEvents(EventClock(now))) {
        PR_DEBUG("no event exist now, stop uploading");
        __stop_cloud_storage();
        continue;
      }
    }
    // The loop naps 10 ms only when neither video nor audio had a frame. Otherwise it goes
    // straight on.
    if (!ReadFrames()) {
      PR_TRACE("cloud storage loop end");
      Nap(10);
    }
  }
  // After stop, an open group still gets its remaining data uploaded and its end notice sent.
  __stop_cloud_storage();
  return nullptr;
}

// The upload thread with a stack of 1 MiB. 0 or the failing call's code.
int StartThread() {
  pthread_attr_t attr;
  int ret = pthread_attr_init(&attr);
  if (ret != 0) {
    PR_ERR("pthread_attr_init failed ret[%d]", ret);
    return ret;
  }
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  ret = pthread_create(&s_cs.thread, &attr, __thread_cloud_storage, nullptr);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    PR_ERR("cloud task create failed ret[%d]", ret);
    return ret;
  }
  // Set only on success, so uninit joins only a thread that exists.
  s_cs.thread_running = true;
  return 0;
}

// Adapters registered as the order and IoT event hooks by init, and removed by uninit.
int DoOrderChange(const char* action, const char* mode) { return __cloud_storage_order_change_callback(action, mode); }
int DoIotEvent(const char* action, int duration, const char* data) {
  return __cloud_storage_iot_event_trigger_callback(action, duration, data);
}

void __error_log_seq_cb(LogSeq* seq, uint32_t err_time, uint32_t repeat) {
  log_serv_handle_err_log_seq_cb(seq, err_time, repeat);
}

// Shared by failed init and uninit. The crypto hooks' uninit runs only when init marked them
// started, and the key and configuration are wiped under cfg_lock.
void ReleaseResources() {
  cs_slicer_free(&s_cs.slicer);
  aes_ops_destroy(&s_cs.aes);
  if (s_cs.hooks_inited && s_cs.hooks.uninit != nullptr) s_cs.hooks.uninit();
  s_cs.hooks_inited = false;
  std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
  memset(&s_cs.key, 0, sizeof(s_cs.key));
  memset(&s_cs.cfg, 0, sizeof(s_cs.cfg));
}

}  // namespace

// --- public -----------------------------------------------------------------------

int __update_cloud_storage_config(void) {
  // The fetch runs outside cfg_lock into a zeroed heap copy. The result is applied under the lock,
  // and the copy is wiped and freed.
  CloudStorageCfg* cfg = static_cast<CloudStorageCfg*>(Malloc(sizeof(CloudStorageCfg)));
  if (cfg == nullptr) return -3;
  memset(cfg, 0, sizeof(*cfg));
  int ret = Io().get_config(cfg);
  uint32_t now = uni_get_posix_time();
  std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
  // An expired order or a server error drops the order, resets the store mode to "max" and records
  // the failure time.
  if (ExpiredCode(ret)) {
    PR_ERR("order expire or remote server error");
    s_cs.type = CS_ORDER_NONE;
    snprintf(s_cs.store_mode, sizeof(s_cs.store_mode), "%s", "max");
    s_cs.cfg_fail_time = now;
  } else if (ret != 0) {
    PR_ERR("fail to get cloud config ret %d", ret);
    s_cs.cfg_fail_time = now;
  } else {
    // The mode text picks the order: "alltime" gives CS_ORDER_ALLTIME and "event" gives
    // CS_ORDER_EVENT. Any other text leaves no order and returns CS_ERR_NO_ORDER.
    snprintf(s_cs.store_mode, sizeof(s_cs.store_mode), "%s", cfg->mode);
    PR_DEBUG("store mode update to %s", s_cs.store_mode);
    s_cs.cfg = *cfg;
    s_cs.cfg_ok_time = now;
    if (strcmp(cfg->mode, "alltime") == 0) {
      s_cs.type = CS_ORDER_ALLTIME;
    } else if (strcmp(cfg->mode, "event") == 0) {
      s_cs.type = CS_ORDER_EVENT;
    } else {
      s_cs.type = CS_ORDER_NONE;
      s_cs.cfg_fail_time = now;   // asked again an hour later
      ret = CS_ERR_NO_ORDER;
    }
  }
  memset(cfg, 0, sizeof(*cfg));
  Free(cfg);
  if (ret != 0) {
    // No order (or none yet) is a state the device waits out, retried
    // hourly: recorded in the trace, not reported as a fault.
    SeqStep(kStepConfigErr, ret);
  } else {
    SeqStep(kStepConfig, s_cs.type.load());
  }
  return ret;
}

// The steps run in order: check the media and hooks, build the vector, check the key, set the
// slice length, then the buffer, the key, the configuration and the thread. The order callback and
// IoT hooks are registered only after inited is set. Each failure after the buffer releases what
// was built.
int orvi_ipc_cloud_storage_init(const MediaInfo* media, const StorageCryptoHooks* hooks) {
  PR_DEBUG("init cloud storage begin");
  if (media == nullptr || hooks == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  // The main stream's bitrate must not pass the ring buffer's maximum. This also bounds
  // BufferSize.
  if (media->video_bitrate[kVideo] > RING_BUFFER_MAX_BITRATE) {
    PR_ERR("main video stream bitrate too big: %d", static_cast<int>(media->video_bitrate[kVideo]));
    return -2;
  }
  std::lock_guard<std::mutex> init_guard(s_cs.init_lock);
  if (s_cs.inited.load()) {
    PR_ERR("cloud storage already inited");
    return -1;
  }
  if (s_cs.seq == nullptr) {
    // A failed log sequence is only logged, and init goes on.
    int ret = create_log_seq("cloud_storage", __error_log_seq_cb, &s_cs.seq);
    if (ret != 0) PR_ERR("create log seq for cloud storage fail..%d", ret);
  }
  s_cs.media = *media;
  s_cs.hooks = *hooks;
  BuildIv(s_cs.iv);
  // The crypto hooks' init runs at most once per init and uninit pair. hooks_inited is set even
  // when the hook is null.
  if (!s_cs.hooks_inited && s_cs.hooks.init != nullptr) s_cs.hooks.init();
  s_cs.hooks_inited = true;
  {
    std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
    __check_md5_encrypt_key(&s_cs.key);
    s_cs.cfg_ok_time = s_cs.cfg_fail_time = 0;
  }
  s_cs.slice_duration = __get_storage_slice_duration(*media);
  if (__prepare_working_buffer(*media) != 0) {
    ReleaseResources();
    return -3;
  }
  {
    std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
    // The key goes in after the slicer exists, so the slicer and the AES session get it together.
    UseKey(s_cs.key);
  }
  int ret = __update_cloud_storage_config();
  // An expired order, a server error or no order does not stop init. The thread keeps asking for a
  // configuration.
  if (ret != 0 && !ExpiredCode(ret) && ret != CS_ERR_NO_ORDER) {
    PR_ERR("update cloud storage config fail");
    ReleaseResources();
    return ret;
  }
  {
    std::lock_guard<std::mutex> guard(s_cs.lock);
    for (CsEvent& e : s_cs.events) ClearSlot(&e);
  }
  // These are reset before the thread starts, so its first loop sees them.
  s_cs.stop = false;
  s_cs.enabled = true;
  s_cs.upload_state = CS_STOPPED;
  s_cs.group_start = 0;
  if (StartThread() != 0) {
    ReleaseResources();
    return -1;
  }
  s_cs.inited = true;
  orvi_ipc_set_cloud_storage_order_hook(DoOrderChange);
  orvi_ipc_set_cloud_storage_event_hook(DoIotEvent);
  int on = 1;
  orvi_ipc_skill_enable(ORVI_SKILL_CLOUD_STORAGE, &on);
  SeqStep(kStepInit, s_cs.type.load());
  PR_DEBUG("init cloud storage success");
  return 0;
}

// Hooks are removed first and inited is cleared, so no new orders or events arrive. stop is set
// under sleep_lock and wake is notified to end any nap. The join lets the thread close its group.
// Only then are events cleared and resources released.
int orvi_ipc_cloud_storage_uninit(void) {
  std::lock_guard<std::mutex> init_guard(s_cs.init_lock);
  if (!s_cs.inited.load()) return 0;
  PR_DEBUG("uninit begin");
  orvi_ipc_set_cloud_storage_order_hook(nullptr);
  orvi_ipc_set_cloud_storage_event_hook(nullptr);
  s_cs.inited = false;
  s_cs.enabled = false;
  {
    std::lock_guard<std::mutex> guard(s_cs.sleep_lock);
    s_cs.stop = true;
  }
  s_cs.wake.notify_all();
  if (s_cs.thread_running) pthread_join(s_cs.thread, nullptr);
  s_cs.thread_running = false;
  // IoT-event threads see the cleared flag and end soon.
  for (int i = 0; i < 3000 && s_cs.iot_threads.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> guard(s_cs.lock);
    for (CsEvent& e : s_cs.events) ClearSlot(&e);
  }
  ReleaseResources();
  s_cs.upload_state = CS_STOPPED;
  s_cs.type = CS_ORDER_NONE;
  if (s_cs.seq != nullptr) {
    destroy_log_seq(s_cs.seq);
    s_cs.seq = nullptr;
  }
  PR_DEBUG("uninit done");
  return 0;
}

int orvi_ipc_cloud_storage_pause(void) {
  // exchange returns the previous value. The thread sees the change on its next loop, ends the
  // events and closes the group.
  if (!s_cs.enabled.exchange(false)) {
    PR_DEBUG("cloud storage is already disabled now");
    return 0;
  }
  PR_DEBUG("pause cloud storage");
  return 0;
}

int orvi_ipc_cloud_storage_resume(void) {
  if (s_cs.enabled.exchange(true)) {
    PR_DEBUG("cloud storage is already enabled now");
    return 0;
  }
  PR_DEBUG("resume cloud storage");
  return 0;
}

int orvi_ipc_cloud_storage_set_audio_stat(int on) {
  s_cs.audio_on = on != 0;
  return 0;
}

// The range is 0 to the ring buffer's seconds minus 2. A 10 s ring buffer allows up to 8.
int orvi_ipc_cloud_storage_set_pre_record_time(int seconds) {
  if (orvi_ipc_ring_buffer_get_inited_num() <= 0) {
    PR_ERR("ringbuf not inited, can't set cloud pre record");
    return -1;
  }
  if (seconds < 0) {
    PR_ERR("pre_record_time error：%d", seconds);
    return -2;
  }
  int max = orvi_ipc_ring_buffer_get_max_buf_secs();
  if (seconds > max - 2) {
    PR_ERR("pre_record too long, pre record %d seconds, ringbuf max :%d seconds. valid size[0 ~ (ringbuf_max -2)]",
           seconds, max);
    return -2;
  }
  s_cs.pre_record = seconds;
  return 0;
}

// Only motion and doorbell events, with no end. When the first event of the type is already open,
// its id is returned and no snapshot is sent.
int orvi_ipc_cloud_storage_event_start(int type, const uint8_t* snapshot, uint32_t size) {
  if (!s_cs.inited.load()) return -1;
  if (type != CS_EVENT_MOTION && type != CS_EVENT_DOORBELL) {
    PR_ERR("invalid event type %d", type);
    return -2;
  }
  int id;
  uint32_t now = uni_get_posix_time();
  {
    std::lock_guard<std::mutex> guard(s_cs.lock);
    CsEvent* open = FindByType(static_cast<uint32_t>(type));
    id = open != nullptr && open->end == kOpenEnd ? static_cast<int>(open->id) : 0;
  }
  if (id > 0) return id;   // already open
  id = AddEvent(static_cast<uint32_t>(type), now, kOpenEnd, 2, nullptr);
  if (id < 0) {
    PR_ERR("fail to add event");
    return CS_ERR_EVENT;
  }
  // The snapshot's result does not change the returned id.
  UploadSnapshot(now, snapshot, size);
  PR_DEBUG("start event %d, event_id %d", type, id);
  return id;
}

int orvi_ipc_cloud_storage_event_add(const uint8_t* snapshot, uint32_t size, int type, int duration) {
  if (!s_cs.inited.load()) return -1;
  if (type < 0 || type >= CS_EVENT_TYPE_MAX || duration <= 0) {
    PR_ERR("invalid param type %d duration %d", type, duration);
    return -2;
  }
  int longest;
  {
    std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
    // A configuration with no longest time falls back to CLOUD_VIDEO_LONGEST_DEFAULT. A duration
    // of 120 with a longest time of 60 gives the event [now, now+60].
    longest = s_cs.cfg.video_longest_time > 0 ? s_cs.cfg.video_longest_time : CLOUD_VIDEO_LONGEST_DEFAULT;
  }
  if (duration > longest) {
    PR_NOTICE("change duration from %d to %d because of order config", duration, longest);
    duration = longest;
  }
  uint32_t now = uni_get_posix_time();
  int id = AddEvent(static_cast<uint32_t>(type), now, now + static_cast<uint32_t>(duration), 2, nullptr);
  if (id < 0) {
    PR_ERR("fail to add event");
    return CS_ERR_EVENT;
  }
  UploadSnapshot(now, snapshot, size);
  PR_DEBUG("add event start done, event_id %d time %d-%d", id, static_cast<int>(now), static_cast<int>(now + duration));
  return id;
}

// The event is not freed here. Its end becomes now, so the thread's next ServiceEvents round
// reports it (notify 2) and frees it. This also works for open events.
int orvi_ipc_cloud_storage_event_delete(int event_id) {
  PR_DEBUG("delete event %d", event_id);
  std::lock_guard<std::mutex> guard(s_cs.lock);
  CsEvent* e = FindById(static_cast<uint32_t>(event_id));
  if (e == nullptr) return -2;
  e->end = uni_get_posix_time();
  PR_DEBUG("delete event done");
  return 0;
}

// Ends every motion and doorbell event, then waits for the upload thread to free them. A disabled
// thread frees them through EndAllEvents.
int orvi_ipc_cloud_storage_event_stop(void) {
  PR_DEBUG("stop event MD");
  uint32_t now = uni_get_posix_time();
  {
    std::lock_guard<std::mutex> guard(s_cs.lock);
    for (CsEvent& e : s_cs.events) {
      if (e.state != CS_EVENT_FREE && (e.type == CS_EVENT_MOTION || e.type == CS_EVENT_DOORBELL)) e.end = now;
    }
  }
  for (int i = 0; i < kStopPolls; ++i) {
    if (orvi_ipc_cloud_storage_get_event_status(CS_EVENT_MOTION) == CS_EVENT_FREE &&
        orvi_ipc_cloud_storage_get_event_status(CS_EVENT_DOORBELL) == CS_EVENT_FREE) {
      PR_DEBUG("stop event done");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  PR_ERR("stop event timeout, force return");
  return -1;
}

// The state of the first slot of that type. A type out of range, or one with no event, reads as
// CS_EVENT_FREE.
int orvi_ipc_cloud_storage_get_event_status(int type) {
  if (type < 0 || type >= CS_EVENT_TYPE_MAX) return CS_EVENT_FREE;
  std::lock_guard<std::mutex> guard(s_cs.lock);
  const CsEvent* e = FindByType(static_cast<uint32_t>(type));
  return e != nullptr ? e->state : CS_EVENT_FREE;
}

// Reports the event at once with now as its end. notify 0 lets ServiceEvents later free it without
// a second report. The event stays in the table until its own end.
int orvi_ipc_cloud_storage_event_notify(int event_id, int type) {
  PR_DEBUG("event notify for type %d id %d", type, event_id);
  if (type < 0 || type >= CS_EVENT_TYPE_MAX) return -2;
  CsEvent copy;
  {
    std::lock_guard<std::mutex> guard(s_cs.lock);
    CsEvent* e = FindById(static_cast<uint32_t>(event_id));
    if (e == nullptr) {
      PR_ERR("fail to add event");
      return CS_ERR_EVENT;
    }
    e->type = static_cast<uint32_t>(type);
    e->notify = 0;   // reported here, not again at its end
    copy = *e;
  }
  if (ReportEvent(copy, uni_get_posix_time()) != 0) {
    PR_ERR("fail to add event");
    return CS_ERR_EVENT;
  }
  PR_DEBUG("event notify done");
  return 0;
}

// The unreported type cannot be set. An event with notify 0 becomes 2, so it is reported at its
// end, even one already reported through event_notify.
int orvi_ipc_cloud_storage_set_event_type(int event_id, int type) {
  if (type == CS_EVENT_UNREPORTED || type < 0 || type >= CS_EVENT_TYPE_MAX) return -2;
  std::lock_guard<std::mutex> guard(s_cs.lock);
  CsEvent* e = FindById(static_cast<uint32_t>(event_id));
  if (e == nullptr) return -2;
  e->type = static_cast<uint32_t>(type);
  if (e->notify == 0) e->notify = 2;
  PR_DEBUG("event[%d] type set to %d", event_id, type);
  return 0;
}

// Any action other than "store" drops the order. Setting the failure time makes the thread wait
// CS_CONFIG_RETRY before asking again. A store mode equal to the current one changes nothing. Any
// other mode fetches the configuration outside cfg_lock, since the update takes that lock itself.
int __cloud_storage_order_change_callback(const char* action, const char* store_mode) {
  if (action == nullptr || store_mode == nullptr) return -2;
  PR_DEBUG("receive cloud storage message from server[action:%s store_mode:%s]", action, store_mode);
  if (!s_cs.inited.load()) {
    PR_DEBUG("not inited, just return");
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
    if (strcmp(action, "store") != 0) {
      snprintf(s_cs.store_mode, sizeof(s_cs.store_mode), "%s", "max");
      s_cs.type = CS_ORDER_NONE;
      s_cs.cfg_fail_time = uni_get_posix_time();
      PR_DEBUG("new cloud type -> %d", CS_ORDER_NONE);
      WakeForNewOrder();
      return 0;
    }
    if (strcmp(store_mode, s_cs.store_mode) == 0) {
      PR_DEBUG("keep going");
      return 0;
    }
  }
  // The result is not returned. The update has already set the order, or no order on failure.
  __update_cloud_storage_config();
  PR_DEBUG("new cloud type -> %d", s_cs.type.load());
  WakeForNewOrder();
  PR_DEBUG("order change done");
  return 0;
}

namespace {

// Runs in a detached thread. Count lowers iot_threads on every return. "pic" sends an image
// notice, "record" adds an event, and "pic_v" does both. Each action needs a snapshot first.
void __handle_cloud_storage_iot_event(std::string action, int duration, std::string data) {
  struct Count {
    ~Count() { s_cs.iot_threads--; }
  } count;
  if (!s_cs.inited.load()) return;
  if (!s_cs.enabled.load()) {
    PR_DEBUG("cloud storage is disabled, event dropped");
    return;
  }
  const bool pic = action == "pic" || action == "pic_v";
  const bool record = action == "record" || action == "pic_v";
  if (!pic && !record) {
    PR_ERR("unsupported action");
    return;
  }
  CloudStorageSnapshotFn snap = s_snapshot.load();
  // size is the capacity on entry and the picture length on return. Sizes of 0 or above
  // CS_SNAPSHOT_MAX are rejected.
  std::string shot(CS_SNAPSHOT_MAX, '\0');
  int size = CS_SNAPSHOT_MAX;
  int ret = snap != nullptr ? snap(&shot[0], &size) : -1;
  if (ret != 0 || size <= 0 || size > CS_SNAPSHOT_MAX) {
    PR_ERR("fail to get snap or oversize %d", size);
    SeqError(kStepIotErr, size);
    return;
  }
  const uint8_t* image = reinterpret_cast<const uint8_t*>(shot.data());
  if (record) {
    int type = s_cs.type.load();
    // An event is recorded only under the "alltime" or "event" order. A picture is still sent
    // without one.
    if (type != CS_ORDER_ALLTIME && type != CS_ORDER_EVENT) {
      PR_ERR("cloud storage type error %d", type);
    } else {
      uint32_t now = uni_get_posix_time();
      // IoT events use notify 1: ServiceEvents reports them on their first round with their
      // planned end, and frees them at that end without a second report.
      int id = AddEvent(CS_EVENT_IOT, now, now + static_cast<uint32_t>(duration), 1, data.c_str());
      if (id < 0) {
        PR_ERR("fail to add event");
        SeqError(kStepIotErr, id);
      } else {
        SeqStep(kStepIot, id);
        PR_DEBUG("add iot event, duration %d, event_id %d", duration, id);
        UploadSnapshot(now, image, static_cast<uint32_t>(size));
      }
    }
  }
  if (pic) {
    // The data text goes after "ext": unchanged, so it must already be a JSON value.
    std::string extra = "\"ext\":" + data;
    NotifyRequest req{};
    req.count = 1;
    req.event = CS_EVENT_IOT;
    req.extra = extra.c_str();
    snprintf(req.kind, sizeof(req.kind), "%s", "image");
    snprintf(req.with, sizeof(req.with), "%s", "resources");
    // The image points into shot, which lives until this function returns, after
    // orvi_ipc_notify_generic.
    req.files[0].data = image;
    req.files[0].len = static_cast<uint32_t>(size);
    req.files[0].type = ORVI_NOTIFY_JPEG;
    ret = orvi_ipc_notify_generic(&req);
    if (ret != 0) PR_ERR("iot event image notification fail %d", ret);
  }
}

}  // namespace

int __cloud_storage_iot_event_trigger_callback(const char* action, int duration, const char* data_json) {
  if (action == nullptr || data_json == nullptr) return -2;
  if (!s_cs.inited.load()) {
    PR_DEBUG("not inited, just return");
    return -1;
  }
  // A zero or negative length would make an event that ends before it starts.
  if (duration > CS_IOT_DURATION_MAX) {
    PR_ERR("duration too big %d", duration);
    return -2;
  }
  if (duration < 1) {
    PR_ERR("duration too small %d", duration);
    return -2;
  }
  // The count is raised before the thread exists, so uninit cannot miss a thread that is still
  // starting. A failed std::thread throws, and the catch lowers the count again.
  s_cs.iot_threads++;
  try {
    // action and data are copied into strings for the thread, so the caller's buffers may be freed
    // once this returns.
    std::thread(__handle_cloud_storage_iot_event, std::string(action), duration, std::string(data_json)).detach();
  } catch (...) {
    s_cs.iot_threads--;
    PR_ERR("cloud_storage_iot_event_task CreateAndStart error");
    return -1;
  }
  return 0;
}

void orvi_ipc_cloud_storage_set_snapshot_fn(CloudStorageSnapshotFn fn) { s_snapshot = fn; }

void orvi_ipc_cloud_storage_set_retry_waits(uint32_t first_ms, uint32_t event_first_ms, uint32_t max_ms) {
  s_retry_first_ms = first_ms;
  s_event_retry_first_ms = event_first_ms;
  s_retry_max_ms = max_ms;
}

// Null restores every real function. Members left null in io also fall back to the real ones in
// Io().
void orvi_ipc_cloud_storage_set_io(const CloudStorageIo* io) {
  std::lock_guard<std::mutex> guard(s_io_lock);
  s_io = io != nullptr ? *io : CloudStorageIo{};
}

int orvi_ipc_cloud_storage_order_type(void) { return s_cs.type.load(); }
int orvi_ipc_cloud_storage_upload_state(void) { return s_cs.upload_state.load(); }
uint32_t orvi_ipc_cloud_storage_group_start(void) { return s_cs.group_start.load(); }
uint32_t orvi_ipc_cloud_storage_slice_duration(void) { return s_cs.slice_duration; }

// Copies 33 bytes under cfg_lock, so out must hold at least 33.
void orvi_ipc_cloud_storage_key_md5(char out[33]) {
  std::lock_guard<std::mutex> guard(s_cs.cfg_lock);
  memcpy(out, s_cs.key.md5, 33);
}
