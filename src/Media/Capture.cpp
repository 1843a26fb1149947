// Snapshot entry points, SD-card pictures and the video status manager.
#include "Capture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/Global.h"
#include "Common/SocketUtil.h"
#include "Common/ThreadUtil.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "Video.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviSDCard.h"
#include "platform/Paths.h"
#include "sip/SIPCall.h"

namespace {
// The manager's datagram socket path, which OpenManagerSocket binds and VideoStatusNotify sends
// to; both map it through Plat_Path, so they meet at the same file.
constexpr const char* kSocketPath = "/tmp/Process/app.sock";
constexpr size_t kMinCardPicture = 1024;
// Counted by VideoStatusIdleStep, which runs once per 100 ms pause of the manager loop, so 50
// steps without a consumer make the idle delay.
constexpr uint16_t kIdleSteps = 50;  // 5 s
// Each frequency is passed as both bounds of SetCpuFreq: the fast one before VideoInit, the slow
// one after VideoUnInit.
constexpr unsigned kFastCpuKHz = 800000;
constexpr unsigned kSlowCpuKHz = 400000;

// Set to 1 only once the socket is open; until then VideoStatusNotify returns -1 without sending.
std::atomic<int> manager_running{0};
// Holds kVideoStatusNotCounting while no countdown runs, otherwise the idle steps left; written
// only by the manager thread.
std::atomic<uint16_t> idle_countdown{kVideoStatusNotCounting};

// Capture threads started and not yet done: timer 23 may start one while the
// last one still waits for its picture.
std::mutex capture_lock;
std::condition_variable capture_done;
// Guarded by capture_lock; StartCaptureThread raises it before creating the thread, so
// WaitCaptureThreads cannot see 0 while a thread is about to start.
int captures_running = 0;

// Each capture thread calls this at its end, and StartCaptureThread calls it when creation fails,
// so every increment has one decrement; every waiter is woken and rechecks the count.
void CaptureFinished() {
  std::lock_guard<std::mutex> hold(capture_lock);
  --captures_running;
  capture_done.notify_all();
}

void* CaptureThread(void*) {
  SetThreadName("CaptureThread");
  const char* taken = "/tmp/Snapshot-tmp.jpg";
  // A file left by an earlier attempt must not pass for this picture.
  unlink(Plat_Path(taken).c_str());
  // The picture goes to the temporary name first and is renamed afterwards, so "/tmp/Snapshot.jpg"
  // is replaced whole by rename rather than seen half written.
  VideoSnapshot(taken, 0);
  // When VideoSnapshot left no file, the previous Snapshot.jpg stays; a failed rename is only
  // reported.
  if (access(Plat_Path(taken).c_str(), F_OK) == 0 &&
      rename(Plat_Path(taken).c_str(), Plat_Path("/tmp/Snapshot.jpg").c_str()) != 0)
    perror("rename");
  CaptureFinished();
  return nullptr;
}

int OpenManagerSocket() {
  std::string path = Plat_Path(kSocketPath);
  Plat_MakeParentDirs(path);
  // A bind failure (-2) is the only one logged here; every negative result reaches the caller as
  // -1.
  int fd = OpenUnixDatagramServer(path);
  if (fd == -2) LOG_ERROR("bind error");
  return fd < 0 ? -1 : fd;
}

void* VideoStatusManagerThread(void*) {
  SetThreadName("VideoStatusManagerThread");
  int fd = OpenManagerSocket();
  if (fd < 0) return nullptr;
  manager_running = 1;
  for (;;) {
    uint8_t message[1024];
    // Without waiting: queued messages are handled back to back, and the idle step and 100 ms
    // sleep run only when recv returns nothing.
    ssize_t got = recv(fd, message, sizeof(message), MSG_DONTWAIT);
    if (got > 0) {
      VideoStatusHandleMessage(message, static_cast<size_t>(got));
      continue;
    }
    VideoStatusIdleStep();
    SleepMs(100);
  }
  return nullptr;
}
}  // namespace

int IsVideoOnDemandEnabled() { return IsVideoStatusManagerEnabled(); }
int StartVideoStatusThread() { return VideoStatusManagerStart(); }

int StartCaptureThread() {
  {
    std::lock_guard<std::mutex> hold(capture_lock);
    ++captures_running;
  }
  // A failed creation undoes the count at once, so a waiter does not time out on a thread that
  // never ran.
  if (CreateDetachedThread(CaptureThread, nullptr, "CaptureThread") == 0) return 0;
  CaptureFinished();
  return -1;
}

int WaitCaptureThreads(int timeout_ms) {
  std::unique_lock<std::mutex> hold(capture_lock);
  // The predicate is checked before waiting, so with no thread running this returns 0 at once;
  // with timeout_ms 0 and one thread running it returns -1 at once.
  if (capture_done.wait_for(hold, std::chrono::milliseconds(timeout_ms), [] { return captures_running == 0; }))
    return 0;
  LOG_ERROR("capture: %d thread(s) still running after %d ms", captures_running, timeout_ms);
  return -1;
}

int CloudSnapshot() { return VideoSnapshot("/dev/demo_snapshot.jpg", 1); }

int SaveImageToSDCard(const uint8_t* data, size_t length) {
  // Checked before the card is touched: a 500-byte buffer returns -1 with no file created.
  if (data == nullptr || length < kMinCardPicture) return -1;
  int card = CheckSDCardMount();
  if (card == SD_STATE_NO_CARD || card == SD_STATE_NO_READ) return -1;
  if (FreeSize(1) == -1) return -1;
  MediaFileName name;
  if (GetMediaFileName(1, &name) != 0) return -1;
  std::string file = std::string(name.dir) + "/" + name.name;
  std::string mapped = Plat_Path(file);
  Plat_MakeParentDirs(mapped);
  FILE* out = fopen(mapped.c_str(), "wb+");
  if (out == nullptr) {
    LOG_ERROR("open fail: %s", file.c_str());
    return -1;
  }
  // A short write still logs and syncs but returns -1.
  size_t written = fwrite(data, 1, length, out);
  fclose(out);
  LOG_INFO("Image captured: %s", file.c_str());
  sync();
  return written == length ? 0 : -1;
}

void VideoStatusNotifyUsed() { VideoStatusNotify(kVideoStatusUsed, nullptr, 0); }

int VideoStatusNotify(uint8_t type, const uint8_t* data, size_t length) {
  if (!manager_running || !IsVideoStatusManagerEnabled() || type > kVideoStatusUsed) return -1;
  if (length > kVideoStatusMaxPayload || (length > 0 && data == nullptr)) return -1;
  // One type byte, then the payload; at most 16383 bytes.
  uint8_t message[1 + kVideoStatusMaxPayload];
  message[0] = type;
  if (length > 0) memcpy(message + 1, data, length);
  struct sockaddr_un address;
  if (FillUnixAddress(Plat_Path(kSocketPath), &address) != 0) return -1;
  // A new unbound socket for each message, closed after sending; with MSG_DONTWAIT a full receive
  // queue makes sendto fail instead of blocking the caller.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ssize_t sent =
      sendto(fd, message, length + 1, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  close(fd);
  return sent == static_cast<ssize_t>(length + 1) ? 0 : -1;
}

int VideoStatusManagerStart() {
  // Switch off: nothing starts and 0 is returned, so manager_running stays 0 and every notify
  // returns -1.
  if (!IsVideoStatusManagerEnabled()) return 0;
  return CreateDetachedThread(VideoStatusManagerThread, nullptr, "VideoStatusManagerThread");
}

int GetVideoConsumerCount() {
  int count = RTSPGetTotalClientCount();
  int viewers = Orvi_GetOnlineUserNum();
  // -1 from the cloud counts as no viewers.
  if (viewers != -1) count += viewers;
  count += SIP_GetCallCount();
  count += IsSnapshotRunning();
  // Example: 3 RTSP clients, 2 viewers, 1 call and a running snapshot give 7.
  return count & 0xFF;
}

void VideoStatusHandleMessage(const uint8_t* message, size_t length) {
  if (message == nullptr || length == 0) return;
  // Only type 1 acts, and only while the pipeline is not ready; the CPU is raised before
  // VideoInit.
  if (message[0] == kVideoStatusUsed && !IsVideoPipelineReady()) {
    SetCpuFreq(kFastCpuKHz, kFastCpuKHz);
    VideoInit();
  }
}

// Trace: with no consumer and the pipeline ready, a countdown that is not running starts at 50 and
// drops to 49 in the same step. The 50th such step reaches 0, which stops the pipeline, lowers the
// CPU and stops the count. Any consumer stops the count. With no consumer and the pipeline not
// ready, a running count goes on.
void VideoStatusIdleStep() {
  int consumers = GetVideoConsumerCount();
  uint16_t countdown = idle_countdown;
  if (consumers == 0 && IsVideoPipelineReady()) {
    if (countdown == kVideoStatusNotCounting) countdown = kIdleSteps;
  } else if (consumers != 0) {
    countdown = kVideoStatusNotCounting;
  }
  if (countdown != kVideoStatusNotCounting && --countdown == 0) {
    VideoUnInit();
    SetCpuFreq(kSlowCpuKHz, kSlowCpuKHz);
    countdown = kVideoStatusNotCounting;
  }
  // The atomic is written once per step, after all changes.
  idle_countdown = countdown;
}

uint16_t GetVideoStatusCountdown() { return idle_countdown; }
