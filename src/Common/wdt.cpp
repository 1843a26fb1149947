// Hardware watchdog. WdtThread feeds it once a second while both supervised
// threads have reported since the previous feed.
#include "wdt.h"

#include <fcntl.h>
#include <linux/watchdog.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "DebugLog.h"
#include "Media/Video.h"
#include "ThreadUtil.h"
#include "TimeTask.h"
#include "platform/Device.h"

namespace {
// Timeout handed to the device by WdtOpen; with one feeding pass about every second, feeding can
// stay blocked for roughly this many passes before the timeout runs out.
constexpr int kTimeoutSeconds = 20;
// blocked_seconds counts passes in a row that end with a bit still set; from the 12th such pass
// on, every pass logs the mask, which leaves about 8 seconds of the 20-second timeout.
constexpr int kBlockedLogAfter = 12;

// The "feeding blocked" bits (bit 0 stream pump, bit 1 timer thread) and a
// countdown in seconds per bit.
struct WdtBlockMask {
  // Set to 0x03 at open and after each feed; a bit clears through WdtRegisterThread(id, 0), an
  // expired countdown, or its thread not running, and feeding needs both bits clear.
  uint8_t bits = 0;
  // A nonzero entry is decremented once per WdtCheckOnce pass and clears its bit on reaching zero:
  // a countdown of 3 goes 3→2→1→0 and frees feeding on the third pass.
  uint8_t countdowns[2] = {0, 0};
};

std::mutex wdt_lock;
WdtBlockMask block_mask;  // under wdt_lock
int watchdog_fd = -1;
int blocked_seconds = 0;

// The feeding thread, for WdtStop.
std::mutex thread_lock;
std::condition_variable thread_wake;
bool thread_running = false;  // under thread_lock
bool thread_stop = false;     // under thread_lock
// Valid only while thread_running is true; WdtStop joins it.
pthread_t feeding_thread;

// Checks at once, then waits up to one second; the predicate also catches a stop set before the
// wait began, so the loop ends without another pass.
void* WdtThread(void*) {
  SetThreadName("WdtThread");
  for (;;) {
    WdtCheckOnce();
    std::unique_lock<std::mutex> guard(thread_lock);
    if (thread_wake.wait_for(guard, std::chrono::seconds(1), [] { return thread_stop; })) break;
  }
  return nullptr;
}
}  // namespace

// The device is opened before thread_lock is taken; the thread itself starts at most once, guarded
// by thread_running.
int WdtInit() {
  if (WdtOpen() != 0) return -1;
  std::lock_guard<std::mutex> guard(thread_lock);
  if (thread_running) return 0;
  // Cleared so that a thread started again after WdtStop does not leave at its first wait.
  thread_stop = false;
  if (pthread_create(&feeding_thread, nullptr, WdtThread, nullptr) != 0) {
    LOG_ERROR("create WdtThread failed");
    return -1;
  }
  // Set only after a successful create, so WdtStop never joins a thread that was not made.
  thread_running = true;
  return 0;
}

void WdtStop() {
  std::unique_lock<std::mutex> guard(thread_lock);
  if (!thread_running) return;
  thread_stop = true;
  // The thread must retake thread_lock to leave its wait, so joining while holding the lock would
  // never return.
  guard.unlock();
  thread_wake.notify_all();
  pthread_join(feeding_thread, nullptr);
  guard.lock();
  thread_running = false;
}

int WdtOpen() {
  int fd = Plat_DevOpen("/dev/watchdog", O_WRONLY);
  if (fd < 0) {
    LOG_ERROR("Failed to open watchdog device");
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(wdt_lock);
    watchdog_fd = fd;
    // Both bits set: no feed happens until each supervised thread reports or is seen not running.
    block_mask.bits = 0x03;
    block_mask.countdowns[0] = block_mask.countdowns[1] = 0;
  }
  int timeout = kTimeoutSeconds;
  Plat_DevIoctl(fd, WDIOC_SETTIMEOUT, &timeout);
  int options = WDIOS_ENABLECARD;
  Plat_DevIoctl(fd, WDIOC_SETOPTIONS, &options);
  return 0;
}

// Also drops any pending countdown, so only WdtRegisterThread(id, 0) or the thread not running can
// clear the bit again; ids outside 0 and 1 are ignored.
void WdtBlock(int id) {
  if (id < 0 || id > 1) return;
  std::lock_guard<std::mutex> guard(wdt_lock);
  block_mask.bits |= static_cast<uint8_t>(1 << id);
  block_mask.countdowns[id] = 0;
}

// A positive value starts a countdown only when none runs, so repeated calls do not push it back;
// values above 255 are clamped to fit the byte, e.g. 300 becomes 255.
void WdtRegisterThread(int id, int seconds) {
  if (id < 0 || id > 1) return;
  std::lock_guard<std::mutex> guard(wdt_lock);
  if (seconds == 0) {
    block_mask.bits &= static_cast<uint8_t>(~(1 << id));
    block_mask.countdowns[id] = 0;
  } else if (block_mask.countdowns[id] == 0) {
    block_mask.countdowns[id] = static_cast<uint8_t>(seconds > 255 ? 255 : seconds);
  }
}

// Holds wdt_lock, so a concurrent WdtCheckOnce sees either the open descriptor or -1 and never
// feeds a closed one.
void WdtDisable() {
  std::lock_guard<std::mutex> guard(wdt_lock);
  if (watchdog_fd < 0) return;
  int options = WDIOS_DISABLECARD;
  Plat_DevIoctl(watchdog_fd, WDIOC_SETOPTIONS, &options);
  Plat_DevClose(watchdog_fd);
  watchdog_fd = -1;
}

uint8_t WdtGetBlockMask() {
  std::lock_guard<std::mutex> guard(wdt_lock);
  return block_mask.bits;
}

// The video and timer states are read before wdt_lock is taken.
void WdtCheckOnce() {
  bool pump_running = GetVideoInitState() != 0;
  bool timer_started = IsTimerThreadAlive() != 0;
  std::lock_guard<std::mutex> guard(wdt_lock);
  // A thread that is not running cannot report, so it must not hold feeding back.
  if (!pump_running) {
    block_mask.bits &= static_cast<uint8_t>(~0x01);
    block_mask.countdowns[0] = 0;
  }
  if (!timer_started) {
    block_mask.bits &= static_cast<uint8_t>(~0x02);
    block_mask.countdowns[1] = 0;
  }
  for (int id = 0; id < 2; ++id) {
    uint8_t& countdown = block_mask.countdowns[id];
    if (countdown > 0 && --countdown == 0) block_mask.bits &= static_cast<uint8_t>(~(1 << id));
  }
  // No keepalive this pass; the bits stay as they are for the next one.
  if (block_mask.bits != 0) {
    if (++blocked_seconds >= kBlockedLogAfter) {
      LOG_ERROR("Watchdog feeding blocked by conditions: 0x%02X\n", block_mask.bits);
    }
    return;
  }
  // After a feed, both bits are set again, so each feed needs a fresh report from both threads;
  // with the device closed the mask still cycles without a feed.
  if (watchdog_fd >= 0) Plat_DevIoctl(watchdog_fd, WDIOC_KEEPALIVE, nullptr);
  blocked_seconds = 0;
  block_mask.bits = 0x03;
}
