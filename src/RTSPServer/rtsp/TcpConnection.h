// One accepted (or connected) TCP client on a task scheduler: a bounded input
// buffer, a bounded output queue and the callbacks of the protocol on top.
// Always held by shared pointer; call Start() once it is, to begin reading.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rtsp/BufferReader.h"
#include "rtsp/BufferWriter.h"
#include "rtsp/Bytes.h"
#include "rtsp/Channel.h"
#include "rtsp/TaskScheduler.h"

namespace rtsp {

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  using Ptr = std::shared_ptr<TcpConnection>;
  using DisconnectCallback = std::function<void(Ptr)>;
  using CloseCallback = std::function<void(Ptr)>;
  // False closes the connection.
  using ReadCallback = std::function<bool(Ptr, BufferReader&)>;

  // A client that leaves more than this unconsumed in the input buffer is
  // closed: room for the largest interleaved or talk-back frame and a read.
  static constexpr uint32_t kMaxInputBytes = 131072;
  static constexpr int kMaxQueuedPackets = 500;
  static constexpr int kSendBufferBytes = 102400;

  TcpConnection(std::shared_ptr<TaskScheduler> task_scheduler, int sockfd);
  virtual ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Registers the socket with the scheduler. Until then nothing is read.
  void Start();

  void SetReadCallback(ReadCallback callback);
  void SetCloseCallback(CloseCallback callback);
  void SetDisconnectCallback(DisconnectCallback callback);

  // Any thread. A packet that does not fit the queue is dropped.
  void Send(SharedBytes data, uint32_t size);
  void Send(const char* data, uint32_t size);
  // Any thread. The packets of one frame: queued all together or, when the
  // queue lacks room for all of them, dropped all together (false).
  bool SendFrame(std::vector<BufferWriter::Packet>& packets);

  // Any thread: closes on the scheduler thread.
  void Disconnect();

  bool IsClosed() const { return closed_.load(); }
  int GetSocket() const { return sockfd_; }
  // Peer IPv4 address in network byte order, 0 when unknown.
  uint32_t GetPeerAddress() const { return peer_address_; }
  // What a client stands to lose when a server at its cap closes it to make
  // room for a newcomer; the protocol on top sets it as the client moves on.
  enum class Standing : uint8_t {
    kUntrusted = 0,   // holds nothing yet, whatever it asked
    kAuthorized = 1,  // passed authentication and chose a stream, not set up yet
    kKept = 2,        // sets up or plays a stream, or carries the talk
  };
  // Any thread. Notes when the standing changed.
  void SetStanding(Standing standing);
  Standing GetStanding() const { return standing_.load(); }
  int64_t StandingSinceMs() const { return standing_since_ms_.load(); }
  std::shared_ptr<TaskScheduler> GetTaskScheduler() const { return task_scheduler_.lock(); }
  // Frames dropped whole for want of room (a slow reader).
  uint32_t DroppedFrames() const { return dropped_frames_.load(); }

 protected:
  virtual void HandleRead();
  virtual void HandleWrite();
  virtual void HandleClose();
  virtual void HandleError();
  // Scheduler thread; once. Fires the close, then the disconnect callback.
  void Close();

 private:
  // Sends what the socket takes and keeps EPOLLOUT set while data waits.
  // With mutex_ held. False on a send error.
  bool FlushLocked();
  void ReportSendError();

  std::weak_ptr<TaskScheduler> task_scheduler_;
  const int sockfd_;
  const uint32_t peer_address_;
  BufferReader read_buffer_;
  BufferWriter write_buffer_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> send_failed_{false};
  std::atomic<Standing> standing_{Standing::kUntrusted};
  std::atomic<int64_t> standing_since_ms_;
  std::atomic<uint32_t> dropped_frames_{0};
  ChannelPtr channel_;
  std::mutex mutex_;
  DisconnectCallback disconnect_callback_;
  CloseCallback close_callback_;
  ReadCallback read_callback_;
};

using TcpConnectionPtr = TcpConnection::Ptr;

}  // namespace rtsp
