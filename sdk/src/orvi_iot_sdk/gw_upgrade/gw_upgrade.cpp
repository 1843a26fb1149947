// The gateway's firmware download job and the upgrade offers that start it.
// One job at a time: its thread reports "downloading" to the cloud, fetches
// the image over HTTPS (the CA and host name checked like every cloud call),
// resumes with range requests after a failed try, hands every block at its
// offset to the device, and checks the file's HMAC before telling the device.
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"

#include <cjson/cJSON.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "orvi_adapter/system/uni_thread.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"
#include "orvi_base/sys_serv/sys_timer.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_middleware/http/http_inf.h"

// Five pairs, read by index i: tp_chg_local matches the even entry of pair i and returns i, while
// tp_chg_get returns the odd entry of pair i. For example, pair 1 is {9, 2}, so tp_chg_local(9)
// gives 1 and tp_chg_get(1) gives 2.
const uint8_t tp_chg[10] = {0, 1, 9, 2, 3, 3, 4, 4, 1, 0};

namespace {

// Range tries of one download. The single full-file try after a refused range does not count
// against them.
constexpr int kTries = 20;
// Period of the progress timer, which the handler re-arms after each report.
constexpr uint32_t kProgressMs = 2000;
// After this many dynamic-configuration failures in a row the timer is no longer re-armed, and the
// check stops until something else starts it.
constexpr int kCfgFailuresMax = 20;

// One download, created by gw_upgrade_func and published in s_job. The upgrade thread deletes it
// under s_lock as its last use; the timer handler reads it only under the same lock.
struct Job {
  // Nonzero: a progress timer is added, and every change of the tens digit of the percentage is
  // also reported from the block handler.
  int mqtt_progress;
  OrviUpgradeChunkCb data_cb;
  OrviUpgradeNotifyCb notify_cb;
  void* user;
  FwInfo fw;
  char dev_id[FW_DEV_ID_LEN + 1];
  uint32_t buf_size;
  // Atomic because the timer thread reads it while the upgrade thread writes it.
  std::atomic<uint32_t> percent;
  uint16_t progress_timer;  // the system timer reporting the percentage
  bool timer_added;
  bool ending;              // under s_lock: the timer no longer re-arms
  // Copy of the activation key for the HMAC. It is zeroed before the job is deleted.
  char key[64];
  // Filled by CreateAndStart before the thread runs. The thread copies it out because the job is
  // gone before the handle is deleted.
  ThreadHandle thread;
};

// One try of the transfer: where it stands and what it does with the bytes.
struct Transfer {
  Job* job;
  // Survives failed tries: the next range try starts here. It returns to 0 whenever the whole file
  // is asked for or answered.
  uint32_t offset;       // bytes handed to the device so far
  bool full;             // this try asked for the whole file
  // SHA-256 over exactly the bytes handed over so far. It is reset together with offset.
  mbedtls_sha256_context digest;
  // Holds buf_size bytes and is reused for every try; freed once at the end of the download.
  uint8_t* buf;
  int handler_error;
};

// Guards s_job and every job's ending flag.
std::mutex s_lock;
// Non-null exactly while a job runs, which is what makes a second gw_upgrade_func call return -1.
Job* s_job = nullptr;
std::atomic<uint32_t> s_retry_wait_ms{5000};
GwPreUpgradeCb s_pre_cb = nullptr;
int s_cfg_failures = 0;

// Null for a missing member and for one that is not a string, so callers test a single pointer.
const char* Text(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// A URL without its query: signatures and tokens stay out of the log.
std::string Loggable(const char* url) { return std::string(url, strcspn(url, "?")); }

// out needs 2n + 1 bytes. Upper-case digits, so the byte 0xAB becomes "AB".
void ToHex(const uint8_t* bytes, size_t n, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  out[2 * n] = '\0';
}

void ReportState(const Job* job, int state) {
  int type = tp_chg_get(job->fw.tp);
  // An empty dev_id is sent as null, which is how the gateway's own upgrade is reported.
  int ret = http_gw_upgrade_status_update(job->dev_id[0] != '\0' ? job->dev_id : nullptr, type, state);
  // A failed "downloading" report is only logged, and the download goes ahead anyway.
  if (ret != 0 && state == FW_STATE_DOWNLOADING) {
    PR_ERR("update upgrade-status fails %d %s, continue to download file", ret, job->fw.sw_ver);
  } else if (ret != 0) {
    PR_ERR("update upgrade-status %d fails %d", state, ret);
  }
}

// Called from both the block handler and the timer handler, so it reads the percentage only
// through the atomic.
void ReportProgress(Job* job) {
  uint32_t percent = job->percent.load();
  PR_NOTICE("mqtt report download percent:%d", static_cast<int>(percent));
  int ret = mqc_upgd_progress_rept_v41(percent, static_cast<uint8_t>(tp_chg_get(job->fw.tp)),
                                       job->dev_id[0] != '\0' ? job->dev_id : nullptr);
  if (ret != 0) PR_ERR("mqc_upgd_progress_rept_v41 err:%d", ret);
}

// The block handler: percentage, then the device's data callback.
int __gw_get_file_data_cb(Transfer* t, const uint8_t* data, uint32_t len) {
  Job* job = t->job;
  uint32_t total = job->fw.file_size;
  // An empty block succeeds without hashing or calling the device.
  if (len == 0) return 0;
  // 64-bit sum, so an offset near 4 GiB cannot wrap past the check. An overrun is refused before
  // any byte is hashed or handed over.
  if (static_cast<uint64_t>(t->offset) + len > total) {
    PR_ERR("more bytes than offered: %u + %u > %u", t->offset, len, total);
    return FW_ERR_OVERRUN;
  }
  uint32_t percent = gw_upgrade_percent(t->offset, total);
  if (percent / 10 != job->percent.load() / 10) {
    PR_DEBUG("percent %d offset:%u total:%u report:%d", static_cast<int>(percent), t->offset, total,
             job->mqtt_progress);
  }
  // A step is a change of the tens digit: going from 19 to 21 reports, going from 21 to 29 does
  // not.
  bool step = percent / 10 != job->percent.load() / 10;
  job->percent = percent;
  if (step && job->mqtt_progress) ReportProgress(job);
  mbedtls_sha256_update_ret(&t->digest, data, len);
  // The device gets the block at its file offset. A nonzero return ends this try with that code,
  // and offset is not advanced.
  int ret = job->data_cb(&job->fw, total, t->offset, data, len, job->user);
  if (ret != 0) {
    PR_ERR("data handle error %d", ret);
    return ret;
  }
  t->offset += len;
  return 0;
}

// Reads one HTTP answer body for the try in resp->arg, handing it to the device in whole buffers
// plus one final remainder.
int ReadResponse(HttpInfResp* resp, void*, HttpSession* session, HttpReadFn read) {
  Transfer* t = static_cast<Transfer*>(resp->arg);
  Job* job = t->job;
  // Only 200 and 206 are accepted; any other status counts as a short try and is retried.
  if (resp->status != 200 && resp->status != 206) {
    PR_ERR("download answer status %d", resp->status);
    return FW_ERR_SHORT;
  }
  // A 200 to a range request carries the file from its first byte, so the offset and digest start
  // over to match it.
  if (resp->status == 200 && t->offset != 0) {
    // The whole file came back: start over with it.
    PR_NOTICE("whole file answered at offset %u: start again", t->offset);
    t->offset = 0;
    mbedtls_sha256_free(&t->digest);
    mbedtls_sha256_init(&t->digest);
    mbedtls_sha256_starts_ret(&t->digest, 0);
  }
  // Bytes still due from this answer. For example, 10000 bytes at offset 4096 leaves 5904.
  uint32_t wanted = job->fw.file_size - t->offset;
  uint32_t got = 0;
  uint32_t filled = 0;
  int ret = 0;
  // The buffer is handed over only when full; the remainder is handed over after the loop.
  while (got < wanted) {
    uint32_t room = job->buf_size - filled;
    int n = read(session, t->buf + filled, room);
    if (n < 0) {
      PR_ERR("socket rev error %d", n);
      ret = n;
      break;
    }
    // End of stream. Whether enough arrived is decided after the loop.
    if (n == 0) break;
    filled += static_cast<uint32_t>(n);
    got += static_cast<uint32_t>(n);
    // Here offset + filled always exceeds file_size, so the hand-over after the loop returns
    // FW_ERR_OVERRUN.
    if (got > wanted) break;  // __gw_get_file_data_cb refuses the overrun below
    if (filled == job->buf_size) {
      int handled = __gw_get_file_data_cb(t, t->buf, filled);
      filled = 0;
      if (handled != 0) return handled;
    }
  }
  // Also runs after a read error, so the bytes already received count toward the offset the next
  // range try resumes from.
  if (filled > 0) {
    PR_DEBUG("download %u bytes and handle remain %u bytes", got, filled);
    int handled = __gw_get_file_data_cb(t, t->buf, filled);
    if (handled != 0) return handled;
  }
  if (ret != 0) return ret;
  // The stream ended early. The caller retries from t->offset.
  if (t->offset < job->fw.file_size) {
    PR_ERR("download finish this time.But Content Is Not Enough %u %u", t->offset, job->fw.file_size);
    return FW_ERR_SHORT;
  }
  // Anything past the offered size fails the download.
  uint8_t extra = 0;
  // A one-byte probe after exactly file_size bytes: any further byte fails the whole download.
  if (read(session, &extra, 1) > 0) {
    PR_ERR("more bytes than offered: %u", job->fw.file_size);
    return FW_ERR_OVERRUN;
  }
  return 0;
}

// The whole download with its tries; the HMAC into hmac (65 bytes).
int httpc_get_file_v10(Job* job, char* hmac) {
  const char* url = job->fw.fw_url;
  PR_NOTICE("begin to download file. total_len:%d url:%s", static_cast<int>(job->fw.file_size),
            Loggable(url).c_str());
  // Any URL without the https scheme is refused before anything is allocated or fetched.
  if (strncmp(url, "https://", 8) != 0) {
    PR_ERR("firmware url is not https: %s", Loggable(url).c_str());
    return FW_ERR_NOT_TLS;
  }
  Transfer t{};
  t.job = job;
  t.buf = static_cast<uint8_t*>(Malloc(job->buf_size));
  // A missing buffer ends the download with -3, which is handed on to the notify callback.
  if (t.buf == nullptr) return -3;
  mbedtls_sha256_init(&t.digest);
  mbedtls_sha256_starts_ret(&t.digest, 0);
  bool full_mode_used = false;
  int ret = -1;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    PR_NOTICE("try:%d offset:%u total_size:%u", attempt, t.offset, job->fw.file_size);
    uint32_t before = t.offset;
    if (t.full) {
      ret = http_inf_client_get_file(url, ReadResponse, &t, 0, 0);
    } else {
      // Asks from the saved offset through the last byte, file_size - 1. For example, offset 4096
      // of 10000 asks for 4096..9999.
      ret = http_inf_client_get_file(url, ReadResponse, &t, t.offset, job->fw.file_size - 1);
    }
    if (ret == 0) {
      PR_NOTICE("download success this time");
      break;
    }
    // An overrun or a non-TLS URL fails at once, without further tries.
    if (ret == FW_ERR_OVERRUN || ret == FW_ERR_NOT_TLS) break;
    // When the server refuses ranges, the download starts over once as a whole-file request with a
    // fresh offset and digest.
    if (ret == HTTP_INF_RANGE_REFUSED && !full_mode_used) {
      PR_NOTICE("Server Not Support Range Mode. Try Download in Full Mode Once");
      full_mode_used = true;
      t.full = true;
      t.offset = 0;
      mbedtls_sha256_free(&t.digest);
      mbedtls_sha256_init(&t.digest);
      mbedtls_sha256_starts_ret(&t.digest, 0);
      --attempt;  // the full try does not count against the range tries
      continue;
    }
    // The single full try is the last: its failure ends the download.
    if (t.full) break;  // the one full try failed
    PR_NOTICE("This Time Download %u Byte. Offset:%u", t.offset - before, t.offset);
    // The wait follows every failed range try, including the last one. With 20 tries and the
    // default 5000 ms, up to 100 s are spent waiting.
    uni_sleep_ms(s_retry_wait_ms.load());
  }
  // The digest is finished only for a complete file and then turned into the HMAC under the job's
  // key.
  if (ret == 0) {
    uint8_t digest[32];
    mbedtls_sha256_finish_ret(&t.digest, digest);
    gw_upgrade_file_hmac(digest, job->key, hmac);
    PR_NOTICE("download file finish");
  } else {
    PR_ERR("downlaod file fails %d %s", ret, job->fw.sw_ver);
  }
  mbedtls_sha256_free(&t.digest);
  Free(t.buf);
  return ret;
}

// Every 2 s while the job runs, on the system timer's thread: the
// percentage over MQTT, also while a stalled download hands over no block.
void __gw_upgrade_mqc_upgd_progress_timer_cb(uint32_t, void* arg) {
  std::lock_guard<std::mutex> lock(s_lock);
  Job* job = static_cast<Job*>(arg);
  if (s_job != job || job->ending) return;
  ReportProgress(job);
  sys_start_timer(job->progress_timer, kProgressMs, 0);
}

// The timer stops re-arming first; a run of its handler that is already
// waiting for the lock then finds the job ending (or gone) and does nothing.
void StopProgressTimer(Job* job) {
  {
    std::lock_guard<std::mutex> lock(s_lock);
    job->ending = true;
  }
  // Jobs without progress reporting have no timer to delete.
  if (!job->timer_added) return;
  sys_stop_timer(job->progress_timer);
  sys_delete_timer(job->progress_timer);
  job->timer_added = false;
}

void UpgradeThread(void* arg) {
  Job* job = static_cast<Job*>(arg);
  // Copied now, because the job is deleted before the handle is released.
  ThreadHandle self = job->thread;
  PR_NOTICE("download begin, set upgrade status %d", FW_STATE_DOWNLOADING);
  ReportState(job, FW_STATE_DOWNLOADING);
  PR_NOTICE("set download buf size:%u", job->buf_size);
  // The timer was added only for progress jobs; a failed start only loses the periodic reports.
  if (job->mqtt_progress && job->timer_added) {
    int started = sys_start_timer(job->progress_timer, kProgressMs, 0);
    if (started != 0) PR_ERR("progress timer start err:%d", started);
  }
  char hmac[FW_HMAC_LEN + 1] = "";
  int ret = httpc_get_file_v10(job, hmac);
  // Stopped before the notify callback, so no progress is reported after the result.
  StopProgressTimer(job);
  if (ret != 0) {
    job->notify_cb(&job->fw, ret, job->user);
    ReportState(job, FW_STATE_FAILED);
  } else {
    PR_NOTICE("sdk calc file hmac:%s", hmac);
    PR_NOTICE("target file hmac: %s", job->fw.fw_hmac);
    // Exact comparison of all 64 characters against the offered text.
    if (strncmp(hmac, job->fw.fw_hmac, FW_HMAC_LEN) != 0) {
      PR_ERR("file hmac check fail.");
      job->notify_cb(&job->fw, FW_ERR_HMAC, job->user);
      ReportState(job, FW_STATE_FAILED);
    } else {
      PR_NOTICE("file hmac check success.");
      job->notify_cb(&job->fw, 0, job->user);
    }
  }
  // Every outcome returns the gateway to its normal extended state.
  set_gw_ext_stat(GW_EXT_NORMAL);
  memset(job->key, 0, sizeof(job->key));
  {
    // Deleting under the lock pairs with the timer handler's check of s_job.
    std::lock_guard<std::mutex> lock(s_lock);
    delete s_job;
    s_job = nullptr;
  }
  // A thread of the SDK ends once its record is marked deleted; nobody
  // else holds this one, so it marks itself on the way out.
  int del = DeleteThrdHandle(self);
  if (del != 0) PR_ERR("DeleteThrdHandle error:%d", del);
}

// Hands an offer of the gateway's own firmware to the pre-upgrade hook, then
// to the device; a refused offer ends the upgrade state.
void Offer(const FwInfo* fw) {
  GwCntl* gw = get_gw_cntl();
  if (s_pre_cb != nullptr) {
    int handled = s_pre_cb(fw);
    PR_NOTICE("pre gw ug is set. and pre handled:%d", handled);
    if (handled == 1) return;
  }
  // A missing device callback counts as a refusal (-1).
  int ret = gw->cbs.gw_upgrade_cb != nullptr ? gw->cbs.gw_upgrade_cb(fw) : -1;
  if (ret != 0) {
    PR_NOTICE("upgrade offer not taken: %d", ret);
    set_gw_ext_stat(GW_EXT_NORMAL);
  }
}

void LogOffer(const FwInfo* fw) {
  PR_DEBUG("fw_hmac: %s", fw->fw_hmac);
  PR_DEBUG("sw_ver: %s", fw->sw_ver);
  PR_DEBUG("fw_url: %s", Loggable(fw->fw_url).c_str());
  PR_DEBUG("file_size: %u", fw->file_size);
}

}  // namespace

int tp_chg_get(int local_type) {
  // Only local types 0..4 map. For example, tp_chg_get(2) reads tp_chg[5], which is 3.
  if (local_type < 0 || local_type > 4) return -1;
  return tp_chg[2 * local_type + 1];
}

int tp_chg_local(int cloud_value) {
  for (int i = 0; i < 5; ++i) {
    // The first pair whose even entry matches wins. For example, 4 matches tp_chg[6] and gives 3.
    if (tp_chg[2 * i] == cloud_value) return i;
  }
  return -1;
}

uint32_t gw_upgrade_percent(uint32_t offset, uint32_t total) {
  // Dividing by total + 1 also covers total 0. For example, 5000 of 10000 gives 500000 / 10001 =
  // 49, and the cap keeps it from reaching 99 or 100.
  uint64_t percent = static_cast<uint64_t>(offset) * 100 / (static_cast<uint64_t>(total) + 1);
  return percent > 98 ? 98 : static_cast<uint32_t>(percent);
}

void gw_upgrade_file_hmac(const uint8_t digest[32], const char* key, char out[FW_HMAC_LEN + 1]) {
  char text[65];
  ToHex(digest, 32, text);
  uint8_t mac[32];
  // The MAC is computed over the 64 hex characters of the digest, not over its 32 raw bytes.
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const uint8_t*>(key), strlen(key),
                  reinterpret_cast<const uint8_t*>(text), 64, mac);
  ToHex(mac, 32, out);
}

int gw_upgrade_func(const char* dev_id, const FwInfo* fw, OrviUpgradeChunkCb data_cb, void* user,
                    OrviUpgradeNotifyCb notify_cb, int mqtt_progress, uint32_t buf_size) {
  // Checked before the lock. A type outside 0..4 is refused here, so the reports later always have
  // a cloud code.
  if (fw == nullptr || data_cb == nullptr || notify_cb == nullptr || tp_chg_get(fw->tp) < 0) return -2;
  // Held through thread creation: s_job and the job's fields are complete before the thread can
  // reach the lock.
  std::lock_guard<std::mutex> lock(s_lock);
  if (s_job != nullptr) return -1;
  Job* job = new (std::nothrow) Job();
  if (job == nullptr) return -3;
  job->mqtt_progress = mqtt_progress;
  job->data_cb = data_cb;
  job->notify_cb = notify_cb;
  job->user = user;
  job->fw = *fw;
  // Forced terminators, so an offer filled without them cannot make the texts run on.
  job->fw.fw_url[FW_URL_LEN] = '\0';
  job->fw.sw_ver[FW_VER_LEN] = '\0';
  job->fw.fw_hmac[FW_HMAC_LEN] = '\0';
  // A null or empty dev_id means the gateway itself. Longer ids are cut to 25 characters.
  snprintf(job->dev_id, sizeof(job->dev_id), "%s", dev_id != nullptr ? dev_id : "");
  // A buf_size of 0 selects the default of 15360 bytes.
  job->buf_size = buf_size != 0 ? buf_size : FW_DOWNLOAD_BUF_DEFAULT;
  job->percent = 0;
  snprintf(job->key, sizeof(job->key), "%s", get_gw_cntl()->gw_ai.key);
  // Only a job that reports its progress itself needs the timer.
  if (mqtt_progress) {
    int added = sys_add_timer(__gw_upgrade_mqc_upgd_progress_timer_cb, job, &job->progress_timer);
    if (added != 0) {
      PR_ERR("progress timer add err:%d", added);
      delete job;
      return added;
    }
    job->timer_added = true;
  }
  ThreadParams params{3072, 2, "gw_upgrade_func"};
  // Published before the thread starts; undone below if the start fails.
  s_job = job;
  // The handle is in the job before the thread runs: the thread ends by it.
  int ret = CreateAndStart(&job->thread, nullptr, nullptr, UpgradeThread, job, &params);
  if (ret != 0) {
    s_job = nullptr;
    // On a failed start the timer and the job are removed again, and s_job is left empty.
    if (job->timer_added) sys_delete_timer(job->progress_timer);
    delete job;
  }
  return ret;
}

int orvi_iot_upgrade_gw(const FwInfo* fw, OrviUpgradeChunkCb chunk_cb, OrviUpgradeNotifyCb notify_cb, void* user,
                        int mqtt_progress, uint32_t buf_size) {
  return gw_upgrade_func(nullptr, fw, chunk_cb, user, notify_cb, mqtt_progress, buf_size);
}

int gw_update_version(uint8_t type, const char* version) {
  PR_NOTICE("gw upgrade module version. type:%d ver:%s", type, version != nullptr ? version : "");
  GwCntl* gw = get_gw_cntl();
  if (!gw->inited) return -1;
  // The size of swv also bounds every attribute version, since both hold GW_SW_VER_LEN + 1 bytes.
  if (version == nullptr || !uni_is_valid_version(version) || strlen(version) >= sizeof(gw->gw_if.swv)) return -2;
  char* field = nullptr;
  if (type == 0) {
    field = gw->gw_if.swv;
  } else {
    for (uint8_t i = 0; i < gw->gw_if.attr_num && i < GW_ATTR_MAX; ++i) {
      // The last attribute of that type wins. An unknown type leaves field null and returns 0
      // without any change.
      if (gw->gw_if.attr[i].tp == type) field = gw->gw_if.attr[i].ver;
    }
  }
  if (field == nullptr) return 0;
  if (strcmp(field, version) != 0) {
    PR_NOTICE("soc solution. upgrade soc sw_ver:%s %s", field, version);
    snprintf(field, GW_SW_VER_LEN + 1, "%s", version);
    // The new version is marked unsynced, stored, and the sync timer fires in 1 s.
    gw->gw_if.sync = 1;
    int ret = wd_gw_desc_if_write(&gw->gw_if);
    if (ret != 0) PR_ERR("wd_gw_desc_if_write error:%d", ret);
    gw_start_timer(GW_TM_IF_SYNC, 1000);
  } else if (gw->gw_if.sync) {
    gw_start_timer(GW_TM_IF_SYNC, 1000);
  }
  return 0;
}

int gw_upgrade_running(void) {
  std::lock_guard<std::mutex> lock(s_lock);
  return s_job != nullptr ? 1 : 0;
}

void gw_set_pre_upgrade_cb(GwPreUpgradeCb cb) { s_pre_cb = cb; }
void gw_upgrade_set_retry_wait_ms(uint32_t ms) { s_retry_wait_ms = ms; }

// Leaves s_job alone; it clears only the hook, the wait and the failure count.
void gw_upgrade_reset_for_test(void) {
  s_pre_cb = nullptr;
  s_retry_wait_ms = 5000;
  s_cfg_failures = 0;
}

int gw_upgrade_parse_offer(const cJSON* result, int need_type, int cloud_type, FwInfo* fw) {
  // fw is zeroed first, so any refusal leaves it all zero.
  memset(fw, 0, sizeof(*fw));
  const char* url = Text(result, "url");
  const char* https_url = Text(result, "httpsUrl");
  const char* hmac = Text(result, "hmac");
  const char* version = Text(result, "version");
  const cJSON* size = cJSON_GetObjectItem(result, "size");
  if (url == nullptr || hmac == nullptr || version == nullptr || size == nullptr) return HTTPC_ERR_FIELD;
  if (need_type) {
    const cJSON* type = cJSON_GetObjectItem(result, "type");
    if (!cJSON_IsNumber(type)) return HTTPC_ERR_FIELD;
    // With need_type, the answer's own type replaces the cloud_type argument.
    cloud_type = type->valueint;
  }
  int local = tp_chg_local(cloud_type);
  PR_NOTICE("cloud ug_mag->tp:%d local:%d", cloud_type, local);
  if (local < 0) {
    PR_ERR("upgrade type %d not known", cloud_type);
    return HTTPC_ERR_FIELD;
  }
  double bytes = -1;
  // size may be a number or a numeric string. "1048576" gives 1048576; "12ab" gives -1 and is
  // refused.
  if (cJSON_IsNumber(size)) {
    bytes = size->valuedouble;
  } else if (cJSON_IsString(size)) {
    char* end = nullptr;
    bytes = strtod(size->valuestring, &end);
    if (end == size->valuestring || *end != '\0') bytes = -1;
  }
  // The size must lie in 1..4294967295, and the HMAC must be exactly 64 characters. A fractional
  // size is truncated by the cast below.
  if (bytes <= 0 || bytes > 4294967295.0 || strlen(hmac) != FW_HMAC_LEN) return HTTPC_ERR_FIELD;
  if (https_url != nullptr) {
    PR_NOTICE("TLS MODE:%d set to https url", 4);
    // The HTTPS address, when present, replaces "url", and only the chosen one is length-checked.
    url = https_url;
  }
  if (strlen(url) > FW_URL_LEN || strlen(version) > FW_VER_LEN) return HTTPC_ERR_FIELD;
  fw->tp = static_cast<uint8_t>(local);
  snprintf(fw->fw_url, sizeof(fw->fw_url), "%s", url);
  snprintf(fw->sw_ver, sizeof(fw->sw_ver), "%s", version);
  snprintf(fw->fw_hmac, sizeof(fw->fw_hmac), "%s", hmac);
  fw->file_size = static_cast<uint32_t>(bytes);
  return 0;
}

int gw_get_upgrd_if(const GwUpgradeRequest* req) {
  if (req == nullptr) return -2;
  // The request is copied into the message; the handler below checks for exactly this size.
  return gw_post(GW_MSG_UPGRD_IF, req, sizeof(*req));
}

// The upgrade check by message (MQTT protocol 15).
void __get_upgrd_if_cb(MessageInfo* msg) {
  GwUpgradeRequest req{};
  // A message of any other length is dropped. Its data is still freed whenever msg is present.
  bool ok = msg != nullptr && msg->pMsgData != nullptr && msg->msgDataLen == sizeof(req);
  if (ok) memcpy(&req, msg->pMsgData, sizeof(req));
  if (msg != nullptr) Free(msg->pMsgData);
  if (!ok) return;
  // Forced terminator for a request copied from a message.
  req.cid[FW_DEV_ID_LEN] = '\0';
  cJSON* body = cJSON_CreateObject();
  cJSON_AddNumberToObject(body, "type", req.type);
  if (req.cid[0] != '\0') cJSON_AddStringToObject(body, "devId", req.cid);
  cJSON* result = nullptr;
  int ret = httpc_common_post("orvi.device.upgrade.get", "4.2", body, &result);
  cJSON_Delete(body);
  if (ret != 0) {
    if (req.cid[0] != '\0') {
      PR_ERR("http_device_check_upgrade_info_by_devid %s error:%d", req.cid, ret);
    } else {
      PR_ERR("http_gw_check_upgrade_info error:%d", ret);
    }
    // A failed check is reported as a failed upgrade of the cloud type, and the extended state
    // returns to normal.
    http_gw_upgrade_status_update(req.cid[0] != '\0' ? req.cid : nullptr, req.type, FW_STATE_FAILED);
    set_gw_ext_stat(GW_EXT_NORMAL);
    return;
  }
  FwInfo fw;
  // need_type 0: the request's own type is used instead of the answer's.
  ret = gw_upgrade_parse_offer(result, 0, req.type, &fw);
  cJSON_Delete(result);
  if (ret != 0) {
    PR_ERR("upgrade answer refused: %d", ret);
    http_gw_upgrade_status_update(req.cid[0] != '\0' ? req.cid : nullptr, req.type, FW_STATE_FAILED);
    set_gw_ext_stat(GW_EXT_NORMAL);
    return;
  }
  LogOffer(&fw);
  PR_DEBUG("ug_mag->dev_id:%s", req.cid);
  GwCntl* gw = get_gw_cntl();
  // A sub-device offer goes only to the device callback; a refusal or a missing callback resets
  // the extended state.
  if (req.cid[0] != '\0') {
    int taken = gw->cbs.dev_upgrade_cb != nullptr ? gw->cbs.dev_upgrade_cb(req.cid, &fw) : -1;
    if (taken != 0) set_gw_ext_stat(GW_EXT_NORMAL);
    return;
  }
  Offer(&fw);
}

// The silent firmware check after activation.
void __gw_fw_ug__cb(TmMsg*) {
  // Waits, checking again every 5 s, until the network status is 2.
  if (get_gw_nw_status() != 2) {
    gw_start_timer(GW_TM_FW_CHECK, 5000);
    return;
  }
  cJSON* result = nullptr;
  int ret = httpc_common_post("orvi.device.upgrade.silent.get", "4.2", nullptr, &result);
  if (ret != 0) {
    PR_ERR("post msg error:%d", ret);
    // A failed request is retried after 6 hours (21600000 ms).
    gw_start_timer(GW_TM_FW_CHECK, 21600000);
    return;
  }
  FwInfo fw;
  ret = gw_upgrade_parse_offer(result, 1, 0, &fw);
  cJSON_Delete(result);
  // A refused answer does not re-arm the check.
  if (ret != 0) {
    PR_NOTICE("http_get_self_fm_ug_info failed");
    return;
  }
  PR_NOTICE("silent get gw firmware");
  PR_DEBUG("ug_mag->ug.fw_hmac  = %s.", fw.fw_hmac);
  PR_DEBUG("ug_mag->ug.sw_ver  = %s.", fw.sw_ver);
  PR_DEBUG("ug_mag->ug.fw_url  = %s.", Loggable(fw.fw_url).c_str());
  PR_DEBUG("ug_mag->ug.file_size  = %d.", static_cast<int>(fw.file_size));
  set_gw_ext_stat(GW_EXT_UPGRADE_OFFER);
  Offer(&fw);
  // After an offer the check runs again in 2 hours (7200000 ms).
  gw_start_timer(GW_TM_FW_CHECK, 7200000);
  PR_NOTICE("silent get gw firmware finish");
}

// The dynamic configuration: time zone and summer-time table.
void __gw_ug_cfg_cb(TmMsg*) {
  if (get_gw_nw_status() != 2) {
    gw_start_timer(GW_TM_UG_CFG, 5000);
    return;
  }
  cJSON* result = nullptr;
  int ret = http_dynamic_cfg_get(&result);
  if (ret != 0) {
    PR_ERR("op_ret:%d", ret);
    if (++s_cfg_failures < kCfgFailuresMax) {
      // Retry after a random 5 to 10 minutes, until 20 failures in a row.
      uint32_t minutes = 5 + uni_random_u32() % 6;
      PR_NOTICE("next_min:%u", minutes);
      gw_start_timer(GW_TM_UG_CFG, minutes * 60000);
    }
    return;
  }
  s_cfg_failures = 0;
  // An empty answer neither changes anything nor re-arms the timer.
  if (result == nullptr || cJSON_GetArraySize(result) == 0) {
    PR_NOTICE("__gw_ug_cfg_cb get nothing");
    cJSON_Delete(result);
    return;
  }
  GwCntl* gw = get_gw_cntl();
  const cJSON* config = cJSON_GetObjectItem(result, "config");
  const char* zone = Text(config, "stdTimeZone");
  bool changed = false;
  if (zone == nullptr) {
    PR_NOTICE("has no stdTimeZone");
  } else if (strlen(zone) < sizeof(gw->gw_ai.time_z)) {
    PR_NOTICE("timezone:%s", zone);
    ret = uni_set_time_zone(zone);
    if (ret != 0) {
      // A zone the clock cannot take ends the step: nothing stored, nothing acknowledged.
      PR_ERR("uni_set_time_zone error:%d zone:%s", ret, zone);
      cJSON_Delete(result);
      return;
    } else {
      snprintf(gw->gw_ai.time_z, sizeof(gw->gw_ai.time_z), "%s", zone);
      changed = true;
    }
  }
  const cJSON* dst = cJSON_GetObjectItem(config, "dstIntervals");
  if (dst == nullptr) {
    PR_NOTICE("has no dstIntervals");
  } else {
    char* text = cJSON_PrintUnformatted(dst);
    // The interval table is stored as unformatted JSON text only if it fits the 257-byte field,
    // and then reloaded.
    if (text != nullptr && strlen(text) < sizeof(gw->gw_ai.s_time_z)) {
      snprintf(gw->gw_ai.s_time_z, sizeof(gw->gw_ai.s_time_z), "%s", text);
      gw_load_sum_time_zone_tbl();
      changed = true;
    }
    cJSON_free(text);
  }
  // One write covers both changes. Nothing is written when neither applied.
  if (changed) {
    ret = wd_gw_actv_if_write(&gw->gw_ai);
    if (ret != 0) PR_ERR("wd_gw_actv_if_write error:%d", ret);
  }
  const char* ack = Text(result, "ackId");
  if (ack == nullptr) {
    PR_NOTICE("has no ackId");
  } else {
    PR_DEBUG("ackid:%s\n", ack);
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "ackId", ack);
    cJSON* answer = nullptr;
    // The acknowledgement's answer and result are only logged.
    ret = httpc_common_post("orvi.device.dynamic.config.ack", "1.0", body, &answer);
    cJSON_Delete(body);
    cJSON_Delete(answer);
    PR_DEBUG("httpc_dynamic_cfg_ack op_ret:%d", ret);
  }
  cJSON_Delete(result);
}
