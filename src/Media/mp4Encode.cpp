// The MP4 writer queue: posting start, stop and frame messages, and the
// writer thread that takes only its own message type.
#include "mp4Encode.h"

#include <pthread.h>
#include <sys/msg.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviSDCard.h"
#include "platform/Paths.h"

namespace {
constexpr uint32_t kKindStart = 0;
constexpr uint32_t kKindStop = 1;
constexpr uint32_t kKindFrame = 2;
constexpr uint32_t kKindWake = 3;  // ends the thread only while MP4WriterStop waits
constexpr size_t kTextBytes = 100;
constexpr uint32_t kRecordTicks = 6000;

// The message text (100 bytes): kind, reserved, the pointer to the heap copy
// (pointer-sized in memory), its length, the frame kind and the full 64-bit PTS.
struct WriterText {
  uint32_t kind;
  uint32_t reserved;
  uint8_t* data;
  uint32_t length;
  uint32_t frame_kind;
  uint64_t pts;
};
static_assert(sizeof(WriterText) <= kTextBytes, "the writer message text is 100 bytes");

struct WriterMsg {
  long type;
  union {
    WriterText fields;
    uint8_t bytes[kTextBytes];
  } text;
};

std::atomic<int> writer_queue{-1};
std::mutex queue_lock;
// Copies posted and not yet taken. The queue is open to other processes, so
// a frame message is trusted only when its pointer is one of these.
std::mutex posted_lock;
std::unordered_set<uint8_t*> posted;
// The writer thread, for MP4WriterStop.
std::mutex thread_lock;
pthread_t writer_thread;
bool writer_running = false;  // under thread_lock
std::atomic<bool> writer_stopping{false};

int WriterQueue() {
  int queue = writer_queue;
  if (queue >= 0) return queue;
  std::lock_guard<std::mutex> guard(queue_lock);
  if (writer_queue < 0) {
    queue = msgget(Plat_Ftok(kMP4WriterQueueId), IPC_CREAT | 0666);
    if (queue < 0) {
      perror("create msg error ");
      return -1;
    }
    writer_queue = queue;
  }
  return writer_queue;
}

int Post(uint32_t kind, uint8_t* data, uint32_t length, int frame_kind, uint64_t pts) {
  int queue = WriterQueue();
  if (queue < 0) return -1;
  WriterMsg message;
  memset(&message, 0, sizeof(message));
  message.type = kMP4WriterMsgType;
  message.text.fields.kind = kind;
  message.text.fields.data = data;
  message.text.fields.length = length;
  message.text.fields.frame_kind = static_cast<uint32_t>(frame_kind);
  message.text.fields.pts = pts;
  int result;
  // Producers never wait for the card: a full queue drops the message.
  do {
    result = msgsnd(queue, &message, kTextBytes, IPC_NOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result < 0) perror("send msg error ");
  return result < 0 ? -1 : 0;
}

// False once the queue the thread reads has been removed (by another
// process, or with the simulated device's root).
bool WriterQueueExists() {
  struct msqid_ds info;
  return msgctl(writer_queue.load(), IPC_STAT, &info) == 0 || (errno != EINVAL && errno != EIDRM);
}

// Takes a frame's copy back from the posted set; false for a pointer we did not post.
bool TakePosted(uint8_t* data) {
  std::lock_guard<std::mutex> guard(posted_lock);
  return posted.erase(data) == 1;
}

// False when the thread is to end.
bool HandleMessage(const WriterMsg& message, ssize_t size) {
  if (size < static_cast<ssize_t>(sizeof(uint32_t))) return true;
  const WriterText& text = message.text.fields;
  switch (text.kind) {
    case kKindWake:
      return !writer_stopping;
    case kKindStop:
      MP4RecordStop();
      break;
    case kKindStart:
      MP4RecordStart();
      break;
    case kKindFrame:
      if (size < static_cast<ssize_t>(sizeof(WriterText)) || text.data == nullptr) break;
      if (!TakePosted(text.data)) {
        LOG_WARN("writer frame message not posted here: dropped");
        break;
      }
      MP4RecordWriteFrame(static_cast<int>(text.frame_kind), text.data, text.length, text.pts);
      free(text.data);
      break;
    default:
      break;
  }
  return true;
}

void* MP4Encoder_WriteThread(void*) {
  SetThreadName("MP4Encoder_WriteThread");
  // Before the first start message: what the last run left half-written.
  SweepUnfinishedRecordings();
  int queue = WriterQueue();
  WriterMsg message;
  for (;;) {
    ssize_t got = msgrcv(queue, &message, kTextBytes, kMP4WriterMsgType, MSG_NOERROR);
    if (got < 0) {
      if (errno == EINTR) continue;
      perror("receive msg error ");
      // A removed queue answers every receive at once: stop rather than spin.
      if (errno == EIDRM || errno == EINVAL) return nullptr;
      SleepMs(100);
      continue;
    }
    if (!HandleMessage(message, got)) break;
  }
  return nullptr;
}
}  // namespace

int MP4WriterStart() {
  int queue = WriterQueue();
  if (queue < 0) {
    printf("create msg error \n");
    return -1;
  }
  // Messages of an earlier run: their pointers mean nothing now. Dropped
  // before the thread starts, so nothing posted from here on is lost.
  std::lock_guard<std::mutex> guard(thread_lock);
  if (writer_running) return 0;
  WriterMsg message;
  while (msgrcv(queue, &message, kTextBytes, kMP4WriterMsgType, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
  writer_stopping = false;
  if (pthread_create(&writer_thread, nullptr, MP4Encoder_WriteThread, nullptr) != 0) {
    LOG_ERROR("create MP4Encoder_WriteThread failed");
    return -1;
  }
  writer_running = true;
  return 0;
}

void MP4WriterStop() {
  std::lock_guard<std::mutex> guard(thread_lock);
  if (writer_running) {
    writer_stopping = true;
    // A queue that is gone ends the thread by itself at its next receive.
    if (Post(kKindWake, nullptr, 0, 0, 0) == 0 || !WriterQueueExists()) {
      pthread_join(writer_thread, nullptr);
    } else {
      // No room to wake it: a thread that waits is left behind, detached.
      pthread_detach(writer_thread);
    }
    writer_running = false;
  }
  std::lock_guard<std::mutex> queue_guard(queue_lock);
  writer_queue = -1;
}

int MP4Encoder_SendStartMsg() { return Post(kKindStart, nullptr, 0, 0, 0); }
int MP4Encoder_SendStopMsg() { return Post(kKindStop, nullptr, 0, 0, 0); }

int MP4EncoderSendFrame(int kind, const uint8_t* data, size_t length, uint64_t pts) {
  if (data == nullptr || length == 0 || length > UINT32_MAX) return -1;
  auto* copy = static_cast<uint8_t*>(malloc(length));
  if (copy == nullptr) return -1;
  memcpy(copy, data, length);
  {
    std::lock_guard<std::mutex> guard(posted_lock);
    posted.insert(copy);
  }
  if (Post(kKindFrame, copy, static_cast<uint32_t>(length), kind, pts) != 0) {
    TakePosted(copy);
    free(copy);
    return -1;
  }
  return 0;
}

int AlarmRecordTrigger() {
  if (CheckSDCardMount() != SD_STATE_MOUNTED || Orvi_IsSDFormatting()) return -1;
  if (IsMP4Recording() || !IsTimeTaskStopped(TIMER_RECORD)) return -1;
  MP4Encoder_SendStartMsg();
  StartTimeTask(TIMER_RECORD, kRecordTicks);
  return 0;
}
