// Web/maintenance command queue: the queue, the message format, the senders
// and the reply datagrams.
#include "ProgressCom.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "DebugLog.h"
#include "SocketUtil.h"
#include "ThreadUtil.h"
#include "platform/Paths.h"

namespace {
// The web process must reach the queue, so it keeps the mode 0666.
constexpr int kQueueMode = 0666;
// Bounded waits: a full queue or reply socket gets this many short retries.
constexpr int kSendRetries = 50;
// With 50 retries of 20 ms, a full queue holds a sender for about 1 s before the message is given
// up; ProgressSendOnvif gets no retry at all.
constexpr long kSendRetryMs = 20;
// A reply datagram waits at most 10 × 10 ms, about 100 ms, for room in the receiving socket.
constexpr int kFeedbackRetries = 10;
constexpr long kFeedbackRetryMs = 10;
// Larger than any web message, so a stray long one is read (and refused) whole.
constexpr size_t kReceiveSize = 8192;

// The layout that msgsnd and msgrcv expect: the type first, then the fixed payload that
// ProgressEncodeMessage fills and ProgressDecodeCommand reads.
struct QueueMessage {
  long type;
  char text[kProgressPayloadSize];
};

// Stays -1 until ProgressComOpenQueue succeeds; while it is -1, every sender and the poll return
// -1.
std::atomic<int> queue_id{-1};
std::mutex handlers_lock;

// IPC_NOWAIT with a bounded number of retries while the queue is full.
int SendOnQueue(long type, int code, const char* text, int retries) {
  int id = queue_id.load();
  if (id < 0) return -1;
  // A strnlen bound one past the limit tells an over-long text from one of exactly
  // kProgressTextSize characters without scanning the whole string; a long text is refused rather
  // than cut.
  if (text != nullptr && strnlen(text, kProgressTextSize + 1) > kProgressTextSize) {
    LOG_ERROR("queue message %ld code %d too long, not sent", type, code);
    return -1;
  }
  QueueMessage message;
  message.type = type;
  ProgressEncodeMessage(code, text, reinterpret_cast<uint8_t*>(message.text));
  // EINTR tries again without a pause, EAGAIN (queue full) sleeps and retries until the count is
  // used up, and any other error ends the send at once.
  for (int attempt = 0;; ++attempt) {
    if (msgsnd(id, &message, sizeof(message.text), IPC_NOWAIT) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || attempt >= retries) {
      LOG_ERROR("queue message %ld code %d not sent: %s", type, code, strerror(errno));
      return -1;
    }
    SleepMs(kSendRetryMs);
  }
}

// Messages of the web types left from before this start (the MP4 writer's
// type 1250 carries heap pointers and is left alone).
void DrainWebMessages(int id) {
  // A message type of -kMsgType1027 makes msgrcv take every message of a type up to kMsgType1027,
  // lowest first, so the loop empties them all and stops at ENOMSG; MSG_NOERROR truncates longer
  // messages instead of failing on them.
  static char buffer[sizeof(long) + kReceiveSize];
  int drained = 0;
  while (msgrcv(id, buffer, kReceiveSize, -kMsgType1027, IPC_NOWAIT | MSG_NOERROR) >= 0) ++drained;
  if (drained > 0) LOG_INFO("drained %d old messages", drained);
}
}  // namespace

// Payload layout: byte 1 holds the code, the text runs from byte 2 to its terminator or to
// kProgressTextSize bytes, and the last byte holds the reply socket number; byte 0 is not read.
int ProgressDecodeCommand(const uint8_t* payload, size_t length, ProgressCommand* out) {
  if (payload == nullptr || out == nullptr) return -1;
  // A message that MSG_NOERROR truncated, or a short one, has a different length and is dropped
  // here.
  if (length != kProgressPayloadSize) {
    LOG_WARN("dropped a queue message of %zu bytes", length);
    return -1;
  }
  out->code = payload[1];
  size_t text_length = strnlen(reinterpret_cast<const char*>(payload + 2), kProgressTextSize);
  memcpy(out->data, payload + 2, text_length);
  out->data[text_length] = '\0';
  out->reply_socket = payload[kProgressPayloadSize - 1];
  return 0;
}

void ProgressEncodeMessage(int code, const char* text, uint8_t payload[kProgressPayloadSize]) {
  // Zeroing first leaves at 0 every byte that the code and the text do not cover.
  memset(payload, 0, kProgressPayloadSize);
  payload[1] = static_cast<uint8_t>(code);
  if (text != nullptr) {
    size_t length = strnlen(text, kProgressTextSize);
    memcpy(payload + 2, text, length);
  }
}

int ProgressComOpenQueue() {
  // IPC_CREAT reuses the queue when it already exists, so every process that uses the same key
  // reaches the same queue.
  int id = msgget(Plat_Ftok(kProgressQueueId), IPC_CREAT | kQueueMode);
  if (id < 0) {
    perror("msgget");
    LOG_ERROR("create msg error");
    return -1;
  }
  queue_id = id;
  DrainWebMessages(id);
  return 0;
}

// Returns 1 when a message was taken (handled or dropped), 0 when none is waiting or a signal
// came, and -1 without a queue or on any other error; ProgressComThread pauses only on 0 or -1.
int ProgressComPollOnce() {
  int id = queue_id.load();
  if (id < 0) return -1;
  // Being thread_local keeps the 8 KiB buffer off the stack and separate for each polling thread.
  static thread_local char buffer[sizeof(long) + kReceiveSize];
  // A positive type takes only kMsgTypeCommand messages and leaves the other types on the queue.
  ssize_t got = msgrcv(id, buffer, kReceiveSize, kMsgTypeCommand, IPC_NOWAIT | MSG_NOERROR);
  if (got < 0) {
    if (errno == ENOMSG || errno == EINTR) return 0;
    perror("msgrcv");
    return -1;
  }
  ProgressCommand command;
  if (ProgressDecodeCommand(reinterpret_cast<const uint8_t*>(buffer + sizeof(long)), static_cast<size_t>(got),
                            &command) != 0) {
    return 1;
  }
  ProgressComHandleCommand(&command);
  return 1;
}

int SendProgressFeedback(int socket_number, const char* data, int length) {
  if (length > kProgressReplyMax) {
    LOG_ERROR("--- Oversize %d", length);
    return -1;
  }
  // The socket number must fit in one byte, since the payload's last byte carries it; a null data
  // pointer is allowed only with length 0.
  if (socket_number < 0 || socket_number > 255 || length < 0 || (data == nullptr && length > 0)) return -1;
  char name[32];
  snprintf(name, sizeof(name), "/tmp/%d.sock", socket_number);
  std::string path = Plat_Path(name);
  struct sockaddr_un address;
  if (FillUnixAddress(path, &address) != 0) {
    LOG_ERROR("reply socket path too long: %s", path.c_str());
    return -1;
  }
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("socket");
    return -1;
  }
  // An empty reply is sent as a single zero byte rather than as an empty datagram.
  static const char kEmpty[1] = {0};
  const char* bytes = length > 0 ? data : kEmpty;
  size_t size = length > 0 ? static_cast<size_t>(length) : 1;
  int result = -1;
  // MSG_DONTWAIT with the retry count bounds the wait when the receiver's buffer is full; a
  // missing socket gives another errno and fails at once.
  for (int attempt = 0;; ++attempt) {
    if (sendto(sock, bytes, size, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) ==
        static_cast<ssize_t>(size)) {
      result = 0;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || attempt >= kFeedbackRetries) {
      LOG_ERROR("reply to %s not sent: %s", name, strerror(errno));
      break;
    }
    SleepMs(kFeedbackRetryMs);
  }
  // A socket is opened and closed for each reply, so nothing is kept between calls.
  close(sock);
  return result;
}

// A null text becomes the empty text, which SendProgressFeedback sends as one zero byte.
int SendProgressText(int socket_number, const char* text) {
  if (text == nullptr) text = "";
  return SendProgressFeedback(socket_number, text, static_cast<int>(strlen(text)));
}

int ProgressSendMsg(int code, const char* text) { return SendOnQueue(kMsgTypeProgress, code, text, kSendRetries); }

// Code 8 carries a free text on the progress type.
int ProgressSendText(const char* text) { return ProgressSendMsg(8, text); }

// The message is dropped while the ONVIF process has not reported itself alive, and it is sent
// without a retry, so a stalled ONVIF reader never holds up the caller.
int ProgressSendOnvif(int code, const char* text) {
  if (!IsOnvifAlive()) return -1;
  return SendOnQueue(kMsgTypeOnvif, code, text, 0);
}

int ProgressSendType1027(int code, const char* text) { return SendOnQueue(kMsgType1027, code, text, kSendRetries); }

// handlers_lock is a plain std::mutex, so code run under it must not call WebHandlersLock again,
// or the thread blocks on itself.
void WebHandlersLock() { handlers_lock.lock(); }

void WebHandlersUnlock() { handlers_lock.unlock(); }
