// The listening socket of a TCP server.
#include "rtsp/Acceptor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rtsp/EventLoop.h"
#include "rtsp/Logger.h"
#include "rtsp/SocketUtil.h"

namespace rtsp {

namespace {
constexpr int kBacklog = 1024;

// Out of descriptors or kernel memory: accepting again at once would fail
// again at once, so the listener rests this long before it tries.
bool ResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

Acceptor::Acceptor(EventLoop* event_loop) : event_loop_(event_loop) {}

Acceptor::~Acceptor() { Close(); }

void Acceptor::SetNewConnectionCallback(NewConnectionCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  new_connection_callback_ = std::move(callback);
}

int Acceptor::Listen(const std::string& ip, uint16_t port) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (socket_.GetSocket() >= 0) {
    event_loop_->RemoveChannel(channel_);
    socket_.Close();
  }
  int fd = socket_.Create();
  if (fd < 0) {
    RTSP_LOG_ERROR("socket for %s:%u failed", ip.c_str(), port);
    return -1;
  }
  channel_ = std::make_shared<Channel>(fd);
  SocketUtil::SetReuseAddr(fd);
  SocketUtil::SetReusePort(fd);
  SocketUtil::SetNonBlock(fd);
  if (!socket_.Bind(ip, port) || !socket_.Listen(kBacklog)) {
    RTSP_LOG_ERROR("cannot listen on %s:%u", ip.c_str(), port);
    socket_.Close();
    channel_.reset();
    return -1;
  }
  std::weak_ptr<Acceptor> weak = weak_from_this();
  channel_->SetReadCallback([weak] {
    if (auto self = weak.lock()) self->OnAccept();
  });
  channel_->EnableReading();
  event_loop_->UpdateChannel(channel_);
  return 0;
}

// One connection per readiness event: further pending ones keep the socket
// readable, so the next wait returns at once.
void Acceptor::OnAccept() {
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = socket_.Accept();
  if (fd < 0) {
    if (ResourceShortage(errno)) BackOffLocked(errno);
    return;
  }
  short_of_resources_ = false;
  if (new_connection_callback_) {
    new_connection_callback_(fd);
  } else {
    close(fd);
  }
}

// The listener leaves the scheduler until a timer brings it back; pending
// clients wait in the backlog meanwhile. One log line per shortage, not one
// per attempt; and when a flood makes shortages come and go, one a period.
void Acceptor::BackOffLocked(int error) {
  if (!short_of_resources_) {
    RTSP_LOG_ERROR_THROTTLED("accept failed (%s): not accepting for %u ms at a time until it succeeds",
                             strerror(error), kBackOffMs);
  }
  short_of_resources_ = true;
  if (!channel_ || !channel_->IsReading()) return;
  channel_->DisableReading();
  event_loop_->UpdateChannel(channel_);
  std::weak_ptr<Acceptor> weak = weak_from_this();
  ChannelPtr channel = channel_;
  event_loop_->AddTimer(
      [weak, channel] {
        if (auto self = weak.lock()) self->ResumeAccepting(channel);
        return false;
      },
      kBackOffMs);
}

void Acceptor::ResumeAccepting(const ChannelPtr& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A Close or a new Listen since the back-off owns the listener now.
  if (channel != channel_ || socket_.GetSocket() < 0) return;
  channel_->EnableReading();
  event_loop_->UpdateChannel(channel_);
}

bool Acceptor::IsBackingOff() {
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_ && socket_.GetSocket() >= 0 && !channel_->IsReading();
}

void Acceptor::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_.GetSocket() < 0) return;
  event_loop_->RemoveChannel(channel_);
  socket_.Close();
}

}  // namespace rtsp

namespace rtsp {

uint16_t Acceptor::LocalPort() {
  std::lock_guard<std::mutex> lock(mutex_);
  struct sockaddr_in address = {};
  socklen_t length = sizeof(address);
  if (socket_.GetSocket() < 0 ||
      getsockname(socket_.GetSocket(), reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

}  // namespace rtsp
