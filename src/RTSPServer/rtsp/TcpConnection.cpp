// One TCP client on a task scheduler.
#include "rtsp/TcpConnection.h"

#include <errno.h>
#include <netinet/in.h>
#include <unistd.h>

#include "rtsp/Logger.h"
#include "rtsp/SocketUtil.h"
#include "rtsp/SteadyClock.h"

namespace rtsp {

namespace {
// Yields the peer's IPv4 address in network byte order, or 0 when the lookup fails or the peer is
// not IPv4, so callers keying on the address put all such peers under 0.
uint32_t PeerAddress(int sockfd) {
  struct sockaddr_in address = {};
  if (SocketUtil::GetPeerAddr(sockfd, &address) != 0 || address.sin_family != AF_INET) return 0;
  return address.sin_addr.s_addr;
}
}  // namespace

// The scheduler is held weakly, so a connection never keeps its scheduler alive. Input starts at
// 2048 bytes and may grow to kMaxInputBytes, and output is capped at kMaxQueuedPackets packets.
// The standing clock starts now, which is the age TcpServer judges an untouched client by.
TcpConnection::TcpConnection(std::shared_ptr<TaskScheduler> task_scheduler, int sockfd)
    : task_scheduler_(task_scheduler),
      sockfd_(sockfd),
      peer_address_(PeerAddress(sockfd)),
      read_buffer_(2048, kMaxInputBytes),
      write_buffer_(kMaxQueuedPackets),
      standing_since_ms_(SteadyNowMs()),
      channel_(std::make_shared<Channel>(sockfd)) {
  // Non-blocking, so a read or send that cannot proceed returns EAGAIN instead of stalling the
  // scheduler thread that serves every connection on it.
  SocketUtil::SetNonBlock(sockfd_);
  SocketUtil::SetSendBufSize(sockfd_, kSendBufferBytes);
  SocketUtil::SetKeepAlive(sockfd_);
}

// Closing only unregisters the channel; the descriptor lives as long as the
// object, so its number cannot be reused while anybody still sends on it.
TcpConnection::~TcpConnection() {
  if (!closed_.load()) {
    if (auto scheduler = task_scheduler_.lock()) scheduler->RemoveChannel(channel_);
  }
  if (sockfd_ >= 0) close(sockfd_);
}

void TcpConnection::Start() {
  // The channel callbacks hold only a weak pointer, so the channel owned by this object does not
  // keep it alive in a cycle. An event that arrives after the last owner let go is ignored.
  std::weak_ptr<TcpConnection> weak = weak_from_this();
  channel_->SetReadCallback([weak] {
    if (auto self = weak.lock()) self->HandleRead();
  });
  channel_->SetWriteCallback([weak] {
    if (auto self = weak.lock()) self->HandleWrite();
  });
  channel_->SetCloseCallback([weak] {
    if (auto self = weak.lock()) self->HandleClose();
  });
  channel_->SetErrorCallback([weak] {
    if (auto self = weak.lock()) self->HandleError();
  });
  // Checked under the same mutex Close uses to unregister, so a Close (say from Disconnect) that
  // beat Start leaves the channel unregistered rather than registered with nobody left to remove
  // it.
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.load()) return;
  channel_->EnableReading();
  if (auto scheduler = task_scheduler_.lock()) scheduler->UpdateChannel(channel_);
}

void TcpConnection::SetStanding(Standing standing) {
  // exchange returns the old standing, so setting the same standing again keeps the original time.
  // Otherwise a repeated kAuthorized would restart the setup grace TcpServer measures.
  if (standing_.exchange(standing) != standing) standing_since_ms_.store(SteadyNowMs());
}

void TcpConnection::SetReadCallback(ReadCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_callback_ = std::move(callback);
}

void TcpConnection::SetCloseCallback(CloseCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_callback_ = std::move(callback);
}

void TcpConnection::SetDisconnectCallback(DisconnectCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnect_callback_ = std::move(callback);
}

// A read that would block is not an end of stream: only 0 bytes (the peer
// closed), a real error or the input limit close the connection.
void TcpConnection::HandleRead() {
  ReadCallback callback;
  bool close_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load()) return;
    int got = read_buffer_.Read(sockfd_);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Reached on a peer close (0), a hard error or a full buffer; the warning is written only in
    // the last case.
    if (got <= 0) {
      // Any client sets this off, one per connection: once a period.
      if (read_buffer_.IsFull()) {
        RTSP_LOG_WARNING_THROTTLED("socket %d: more than %u unread bytes, closing", sockfd_, read_buffer_.MaxBytes());
      }
      close_now = true;
    } else {
      // Copied under the lock and called after it is released, because the callback typically
      // answers through Send, which takes the same non-recursive mutex.
      callback = read_callback_;
    }
  }
  if (close_now) {
    Close();
    return;
  }
  // shared_from_this keeps the connection alive for the whole callback, even if the callback drops
  // the last other owner.
  if (callback && !callback(shared_from_this(), read_buffer_)) Close();
}

void TcpConnection::HandleWrite() {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load()) return;
    // Called when the socket becomes writable again, to push out what earlier sends left queued.
    ok = FlushLocked();
  }
  if (!ok) Close();
}

void TcpConnection::HandleClose() { Close(); }

void TcpConnection::HandleError() { Close(); }

void TcpConnection::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // exchange lets only the first caller past; any later Close, from any handler, returns here.
    if (closed_.exchange(true)) return;
    if (auto scheduler = task_scheduler_.lock()) scheduler->RemoveChannel(channel_);
  }
  // Outside the lock: the callbacks may send or look at the connection.
  CloseCallback on_close;
  DisconnectCallback on_disconnect;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_close = close_callback_;
    on_disconnect = disconnect_callback_;
  }
  auto self = weak_from_this().lock();
  if (!self) return;  // being destroyed: nobody left to tell
  // The close callback comes first; the disconnect callback, which TcpServer uses to drop its
  // table entry, comes last.
  if (on_close) on_close(self);
  if (on_disconnect) on_disconnect(self);
}

void TcpConnection::Disconnect() {
  auto scheduler = task_scheduler_.lock();
  auto self = weak_from_this().lock();
  if (!scheduler || !self) return;
  // The task holds a strong pointer, so the connection lives until its Close has run on the
  // scheduler thread. When the ring is full, the Close is retried from a timer 100 ms later
  // instead.
  if (!scheduler->QueueTask([self] { self->Close(); })) {
    RTSP_LOG_ERROR("socket %d: task queue full, close deferred", sockfd_);
    scheduler->AddTimer([self] { self->Close(); return false; }, 100);
  }
}

bool TcpConnection::FlushLocked() {
  // send_failed_ is sticky: after one failure every later flush fails at once, without touching
  // the socket.
  if (send_failed_.load()) return false;
  if (write_buffer_.Send(sockfd_) < 0) {
    send_failed_.store(true);
    return false;
  }
  auto scheduler = task_scheduler_.lock();
  if (!scheduler) return true;
  // Write interest is kept only while data waits. This way HandleWrite resumes the queue, and a
  // drained socket does not wake the loop on every pass.
  if (write_buffer_.IsEmpty()) {
    if (channel_->IsWriting()) {
      channel_->DisableWriting();
      scheduler->UpdateChannel(channel_);
    }
  } else if (!channel_->IsWriting()) {
    channel_->EnableWriting();
    scheduler->UpdateChannel(channel_);
  }
  return true;
}

// Send errors close on the scheduler thread, whoever sent.
void TcpConnection::ReportSendError() {
  RTSP_LOG_WARNING_THROTTLED("socket %d: send failed, closing", sockfd_);
  Disconnect();
}

void TcpConnection::Send(SharedBytes data, uint32_t size) {
  // Unlocked early exit for a closed connection; the check is repeated under the lock because
  // Close may run in between.
  if (closed_.load()) return;
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load() || send_failed_.load()) return;
    // A packet that does not fit is dropped silently; only a send error is reported.
    if (!write_buffer_.Append(std::move(data), size)) return;
    ok = FlushLocked();
  }
  // Reported after the lock is released; Disconnect only queues the Close.
  if (!ok) ReportSendError();
}

void TcpConnection::Send(const char* data, uint32_t size) {
  if (closed_.load()) return;
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load() || send_failed_.load()) return;
    if (!write_buffer_.Append(data, size)) return;
    ok = FlushLocked();
  }
  if (!ok) ReportSendError();
}

bool TcpConnection::SendFrame(std::vector<BufferWriter::Packet>& packets) {
  if (closed_.load()) return false;
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load() || send_failed_.load()) return false;
    // AppendAll takes either all of the frame's packets or none. The caller's vector is emptied
    // either way on a drop.
    if (!write_buffer_.AppendAll(packets)) {
      uint32_t dropped = ++dropped_frames_;
      // A reader this slow drops many frames: one line now and then is enough.
      if (dropped == 1 || dropped % 100 == 0) {
        RTSP_LOG_WARNING("socket %d: slow reader, %u frames dropped whole", sockfd_, dropped);
      }
      packets.clear();
      return false;
    }
    ok = FlushLocked();
  }
  if (!ok) ReportSendError();
  return ok;
}

}  // namespace rtsp
