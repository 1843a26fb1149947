// Time and replay checks of the command link, each table under one mutex.
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"

#include <mbedtls/sha256.h>

#include <atomic>
#include <mutex>
#include <cstring>

#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"

namespace {

// One remembered source and the highest sequence number accepted from it.
struct SeqEntry {
  uint32_t source;
  uint32_t seq;
};

// A frame's SHA-256 digest and the device time at which it was accepted; used marks an occupied
// slot.
struct FrameEntry {
  uint8_t digest[32];
  uint32_t time;
  uint8_t used;
};

// Read without the mutex by the checks' fast paths; written under it in mqc_guard_set.
std::atomic<int> s_on{0};
std::mutex s_lock;
SeqEntry s_seq[MQC_REPLAY_SRC_MAX];
uint8_t s_seq_cnt = 0;
// Next entry to overwrite once all MQC_REPLAY_SRC_MAX entries are taken; it cycles 0, 1, 2, 3, 4,
// 0 regardless of how recently each source was seen.
uint8_t s_seq_next = 0;
FrameEntry s_frames[MQC_GUARD_FRAMES_MAX];
FrameEntry s_lan_frames[MQC_GUARD_FRAMES_MAX];  // LAN commands: checked always

// Absolute difference without underflow: Distance(1000, 1301) and Distance(1301, 1000) are both
// 301.
uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

void mqc_guard_set(int on) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_on = on == 1 ? 1 : 0;
  // Clears the sequence table and the command-link frames but leaves the LAN table untouched.
  memset(s_seq, 0, sizeof(s_seq));
  s_seq_cnt = 0;
  s_seq_next = 0;
  memset(s_frames, 0, sizeof(s_frames));
}

int mqc_guard_is_on(void) { return s_on.load(); }

int mqc_seq_replay_check(uint32_t source, uint32_t seq) {
  if (source == 0 || s_on.load() != 1) return 0;
  std::lock_guard<std::mutex> guard(s_lock);
  for (uint8_t i = 0; i < s_seq_cnt; ++i) {
    if (s_seq[i].source != source) continue;
    // Equal numbers count as replays: after seq 7, another 7 is refused and 8 is accepted and
    // stored.
    if (seq <= s_seq[i].seq) {
      PR_ERR("pcmcd check fails. %u %u", seq, s_seq[i].seq);
      return COM_ERR_REPLAY;
    }
    s_seq[i].seq = seq;
    return 0;
  }
  if (s_seq_cnt < MQC_REPLAY_SRC_MAX) {
    s_seq[s_seq_cnt++] = SeqEntry{source, seq};
  } else {
    // With all five entries used, a sixth source overwrites the rotating entry.
    s_seq[s_seq_next] = SeqEntry{source, seq};
    s_seq_next = static_cast<uint8_t>((s_seq_next + 1) % MQC_REPLAY_SRC_MAX);
  }
  return 0;
}

namespace {

int CheckFrame(FrameEntry* table, const uint8_t* frame, uint32_t len, uint32_t t, uint32_t now) {
  // The time check runs first: t = 1000 with now = 1301 is refused, 1300 passes.
  if (Distance(t, now) > MQC_GUARD_WINDOW_S) {
    PR_ERR("cmd_time:0x%x cur_time:0x%x set_lmt:0x%x", t, now, MQC_GUARD_WINDOW_S);
    return -1;
  }
  uint8_t digest[32];
  // The digest is computed before taking the lock; a null frame or a hash failure refuses the
  // command.
  if (frame == nullptr || mbedtls_sha256_ret(frame, len, digest, 0) != 0) return -1;
  std::lock_guard<std::mutex> guard(s_lock);
  FrameEntry* free_slot = nullptr;
  FrameEntry* oldest = nullptr;
  for (int i = 0; i < MQC_GUARD_FRAMES_MAX; ++i) {
    FrameEntry& e = table[i];
    // Entries older than the window no longer count, so the same frame is accepted again once it
    // is more than 300 s old.
    bool live = e.used != 0 && Distance(e.time, now) <= MQC_GUARD_WINDOW_S;
    if (live && memcmp(e.digest, digest, sizeof(digest)) == 0) {
      PR_ERR("frame replayed within %u s: dropped", MQC_GUARD_WINDOW_S);
      return -1;
    }
    if (!live) {
      if (free_slot == nullptr) free_slot = &e;
    } else if (oldest == nullptr || e.time < oldest->time) {
      oldest = &e;
    }
  }
  // A free or expired slot is preferred; with all 64 live, the one with the smallest stored time
  // is overwritten.
  FrameEntry* slot = free_slot != nullptr ? free_slot : oldest;
  memcpy(slot->digest, digest, sizeof(digest));
  // The stored time is the device's now, not the command's t, so expiry follows the device clock.
  slot->time = now;
  slot->used = 1;
  return 0;
}

}  // namespace

int mqc_guard_check_command(const uint8_t* frame, uint32_t len, uint32_t t, uint32_t now) {
  if (s_on.load() != 1) return 0;
  return CheckFrame(s_frames, frame, len, t, now);
}

int mqc_guard_check_lan_command(const uint8_t* frame, uint32_t len, uint32_t t, uint32_t now) {
  // No s_on check: LAN commands are checked whether or not the command-link checks are on.
  return CheckFrame(s_lan_frames, frame, len, t, now);
}

void mqc_guard_forget_lan(void) {
  std::lock_guard<std::mutex> guard(s_lock);
  memset(s_lan_frames, 0, sizeof(s_lan_frames));
}
