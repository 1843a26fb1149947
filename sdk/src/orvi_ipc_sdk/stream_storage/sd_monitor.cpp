// The card monitor of the SD stream storage: once a second it asks the device
// about the card, tests that it can really be written, reports the card
// status (data point 110), sets the storage up when the card first becomes
// usable, follows the device's recording mode, and deletes the oldest
// recordings while free space is low, passing over what cannot be removed.
//
// The card is outside input: nothing here follows a symbolic link, and only
// real directories and regular files are opened or removed, so a prepared
// card cannot make deletion reach outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/orvi_ipc_sdk.h"
#include "orvi_ipc_sdk/stream_storage/ss_internal.h"

namespace {

constexpr uint32_t kLowSpaceKb = 20480;
constexpr uint32_t kDeleteBelowKb = 102400;
constexpr int kRetestSeconds = 10;
constexpr int kFailedDeletionsReported = 11;
constexpr int kParentFailuresSkipped = 5;
constexpr int kDepths = 4;  // root, year, month, day

std::atomic<uint32_t> g_second_ms{1000};
std::atomic<SsDpReport> g_dp_report{nullptr};

// Monitor values (the monitor thread's).
struct Monitor {
  int reported = -1;      // last reported card status
  int test_result = 0;    // 0 not tested, 1 passed, 2 failed, 3 full
  uint64_t test_round = 0;
  bool force_test = true;
  bool setup_ok = false;
  bool low_reported = false;
  uint64_t round = 0;
  int failed_deletions = 0;
};
Monitor g_mon;

// The deletion skip table (callers of the one-step deletion hold g_delete_mutex).
struct SkipLevel {
  int64_t skip = -1;
  int64_t chosen = -1;
  int failures = 0;
};
std::mutex g_delete_mutex;
SkipLevel g_skip[kDepths];

void ReportDp(int value) {
  SsDpReport report = g_dp_report.load();
  if (report != nullptr) {
    report(value);
    return;
  }
  int32_t v = value;
  orvi_ipc_dp_report(nullptr, 110, 4, &v, 1);
}

void SleepSecondPart(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Creates and removes the test directory: 1 passed, 2 failed, 3 full.
int WriteTest() {
  const char* mount = ss_hooks().mount_path();
  char path[SS_PATH_MAX + 32];
  snprintf(path, sizeof(path), "%s/.orvi_sd_test", mount);
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISDIR(st.st_mode) || rmdir(path) != 0) return 2;
  }
  if (mkdir(path, 0755) != 0) {
    int err = errno;
    uint32_t total = 0, used = 0, free_kb = 0;
    ss_hooks().capacity(&total, &used, &free_kb);
    if (free_kb < kLowSpaceKb) {
      PR_ERR("sdcard is full ,mkidr test fail");
      return 3;
    }
    PR_ERR("mkdir test fail. test_path = %s, errno %d", path, err);
    return 2;
  }
  return rmdir(path) == 0 ? 1 : 2;
}

// Deletes a regular file, a few tries apart.
bool __ss_delete_file(int dirfd, const char* name, const std::string& shown) {
  PR_DEBUG("delete file %s", shown.c_str());
  for (int i = 0; i < 10; ++i) {
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
    usleep(100);
  }
  return false;
}

bool RemoveDir(const std::string& path) {
  for (int i = 0; i < 10; ++i) {
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
    usleep(100);
  }
  PR_ERR("remove empty dir %s failed!", path.c_str());
  return false;
}

// The smallest numbered real directory above skip; -1 with none, -2 when the
// directory cannot be read.
int64_t SmallestEntry(const std::string& path, int64_t skip, std::string* name) {
  DIR* dir = ss_open_real_dir(path);
  if (dir == nullptr) {
    PR_ERR("open %s error = %s", path.c_str(), strerror(errno));
    return -2;
  }
  int64_t best = -1;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    int64_t value = ss_parse_number(std::string(e->d_name).substr(0, 10).c_str(), 10);
    if (value < 0 || value <= skip) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (best < 0 || value < best) {
      best = value;
      *name = e->d_name;
    }
  }
  closedir(dir);
  return best;
}

// A name at this depth could not be removed: later scans pass over it, and
// the fifth failure under one parent passes over the parent.
void __remove_dir_exception(int depth, int64_t value) {
  g_skip[depth].skip = value;
  for (int d = depth + 1; d < kDepths; ++d) g_skip[d].skip = -1;
  if (depth == 0) return;
  SkipLevel& parent = g_skip[depth - 1];
  if (++parent.failures >= kParentFailuresSkipped) {
    parent.skip = parent.chosen;
    parent.failures = 0;
    g_skip[depth].skip = -1;
    PR_WARN("Can't remove! Skip dir happend!! deep-name : %d-%lld", depth - 1, static_cast<long long>(parent.chosen));
  }
}

int DeleteEvent(const std::string& path, int64_t value) {
  DIR* dir = ss_open_real_dir(path);
  if (dir == nullptr) {
    PR_ERR("open %s error = %s", path.c_str(), strerror(errno));
    __remove_dir_exception(3, value);
    return 6;
  }
  bool ok = true;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    // Links and anything else that is not a regular file stay; the event then
    // cannot be removed and is passed over.
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!__ss_delete_file(dirfd(dir), e->d_name, path + "/" + e->d_name)) ok = false;
  }
  closedir(dir);
  PR_NOTICE("remove dir %s", path.c_str());
  if (!ok || !RemoveDir(path)) {
    __remove_dir_exception(3, value);
    return 6;
  }
  return 4;
}

int DeleteOldestStep() {
  SsManager& m = ss_mgr();
  if (m.state.load() != 2) {
    PR_ERR("storage not inited");
    return 5;
  }
  if (!__ss_check_path_writeable(m.dcim_path)) {
    PR_ERR("path not writable");
    return 5;
  }
  static const char* kOpenLog[kDepths] = {"open root dir:%s", "open year sub:%s", "open month sub:%s",
                                          "open day sub:%s"};
  std::string path = m.dcim_path;
  for (int depth = 0; depth < kDepths; ++depth) {
    PR_DEBUG(kOpenLog[depth], path.c_str());
    std::string name;
    int64_t value = SmallestEntry(path, g_skip[depth].skip, &name);
    if (value == -2) return 5;
    if (value < 0) {
      if (depth == 0) return 0;
      PR_NOTICE("remove empty dir %s", path.c_str());
      if (!RemoveDir(path)) {
        __remove_dir_exception(depth - 1, g_skip[depth - 1].chosen);
        return 6;
      }
      return depth;
    }
    if (g_skip[depth].chosen != value) {
      g_skip[depth].chosen = value;
      g_skip[depth].failures = 0;
    }
    path += "/" + name;
    if (depth == kDepths - 1) {
      int64_t now = uni_get_posix_time();
      if (now - value < m.max_event_len.load()) {
        PR_WARN("current time %lld, delete %s dir, should NOT happend", static_cast<long long>(now), path.c_str());
        return 5;
      }
      if (ss_pb_is_open(path)) {
        PR_WARN("dir %s is opened for pb, can NOT be deleted now", path.c_str());
        return 5;
      }
      return DeleteEvent(path, value);
    }
  }
  return 5;
}

// Every tenth round (or at once after an event was deleted): the low-space
// report and one deletion step. True when the next round should come at once.
bool CapacityRound(int record_mode) {
  SsManager& m = ss_mgr();
  uint32_t total = 0, used = 0, free_kb = 0;
  ss_hooks().capacity(&total, &used, &free_kb);
  if (free_kb < kLowSpaceKb) {
    if (!g_mon.low_reported) {
      PR_WARN("sd card free %u KB <= %u KB, report abnormal state.", free_kb, kLowSpaceKb);
      ReportDp(SS_CARD_ABNORMAL);
      g_mon.low_reported = true;
    }
  } else if (free_kb > kLowSpaceKb && g_mon.low_reported) {
    PR_NOTICE("sd card return back to normal capacity state.");
    ReportDp(SS_CARD_NORMAL);
    g_mon.low_reported = false;
  }
  if (free_kb >= kDeleteBelowKb) return false;
  int code = orvi_ipc_ss_delete_oldest_event();
  if (code == 4) return true;
  if (code == 6) {
    ss_log_text(50, "fs_err");
    ss_hooks().remount();
    if (record_mode == SS_WRITE_ALL_TIME) __ss_set_stream_storage_status(1);
    if (++g_mon.failed_deletions >= kFailedDeletionsReported) {
      ReportDp(SS_CARD_ABNORMAL);
      g_mon.failed_deletions = 0;
    }
  }
  (void)m;
  return false;
}

}  // namespace

void orvi_ipc_ss_set_monitor_second_ms(uint32_t ms) { g_second_ms = ms ? ms : 1000; }
void orvi_ipc_ss_set_dp_report(SsDpReport report) { g_dp_report = report; }

int orvi_ipc_ss_delete_oldest_event(void) {
  std::lock_guard<std::mutex> lock(g_delete_mutex);
  return DeleteOldestStep();
}

int orvi_ipc_ss_delete_all_files(void) {
  SsManager& m = ss_mgr();
  if (m.state.load() != 2) {
    PR_ERR("stream storage not inited");
    return -1;
  }
  int mode = m.write_mode.load();
  ss_apply_write_mode(SS_WRITE_NONE);
  SleepSecondPart(500);
  for (;;) {
    int code = orvi_ipc_ss_delete_oldest_event();
    if (code == 0 || code == 5) break;
  }
  SleepSecondPart(500);
  ss_apply_write_mode(mode);
  return 0;
}

void __thread_disk_monitor(void) {
  SsManager& m = ss_mgr();
  g_mon = Monitor();
  {
    std::lock_guard<std::mutex> lock(g_delete_mutex);
    for (auto& level : g_skip) level = SkipLevel();
  }
  PR_NOTICE("SD task begin___");
  bool delete_again = false;
  bool repeated = false;
  while (m.state.load() != 0) {
    g_mon.round++;
    int status = ss_hooks().mount_status();
    if (status == SS_CARD_NORMAL) {
      bool due = g_mon.test_result == 0 || g_mon.force_test ||
                 (g_mon.test_result != 1 && g_mon.round - g_mon.test_round >= kRetestSeconds);
      if (due) {
        g_mon.test_result = WriteTest();
        g_mon.test_round = g_mon.round;
        g_mon.force_test = false;
      }
      status = g_mon.test_result;
    } else if (status == SS_CARD_NONE) {
      g_mon.force_test = true;
    }
    PR_DEBUG("sd card status %d", status);
    bool changed = status != g_mon.reported;
    if (changed) {
      PR_NOTICE("report sd status %d -> %d", g_mon.reported, status);
      ss_log_num(2, status);
      ReportDp(status);
      g_mon.reported = status;
    }
    int record_mode = ss_hooks().record_mode();
    if (status != SS_CARD_NORMAL) {
      ss_apply_write_mode(SS_WRITE_NONE);
      ss_log_text(3, "mode_none");
    } else {
      if (!g_mon.setup_ok && (changed || m.retry.load() != 0)) {
        int ret = __orvi_ipc_ss_init_real();
        ss_log_num(4, ret, ret != 0);
        if (ret != 0) ss_log_clear();
        g_mon.setup_ok = ret == 0;
      }
      if (g_mon.setup_ok && (record_mode == SS_WRITE_EVENT || record_mode == SS_WRITE_ALL_TIME)) {
        if (!ss_is_real_dir(m.dcim_path)) __ss_make_dirs(m.dcim_path);
        ss_follow_card_mode();
      }
    }
    if (status == SS_CARD_NORMAL || status == SS_CARD_FULL) {
      if (m.status.load() == SS_STATUS_FAULT && record_mode == SS_WRITE_ALL_TIME && g_mon.setup_ok) {
        ss_follow_card_mode();
      }
      if (g_mon.setup_ok && (delete_again || g_mon.round % 10 == 0)) {
        delete_again = CapacityRound(record_mode);
        if (delete_again) continue;
      }
    }
    // A failed directory or writability check repeats the round at once,
    // but only once in a row, so that a card that stays unwritable is not
    // probed in a busy loop.
    if (m.retry.exchange(0) != 0 && !repeated) {
      if (m.state.load() == 0) break;
      repeated = true;
      continue;
    }
    repeated = false;
    // Sleep one monitor second in small steps so that uninit is not held up.
    uint32_t left = g_second_ms.load();
    while (left > 0 && m.state.load() != 0) {
      uint32_t step = left < 20 ? left : 20;
      SleepSecondPart(static_cast<int>(step));
      left -= step;
    }
  }
  PR_NOTICE("SD task end___");
}
