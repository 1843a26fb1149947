// The listening socket of a TCP server.
#include "rtsp/Acceptor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rtsp/EventLoop.h"
#include "rtsp/Logger.h"
#include "rtsp/SocketUtil.h"

namespace rtsp {

namespace {
constexpr int kBacklog = 1024;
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
  if (fd < 0) return;
  if (new_connection_callback_) {
    new_connection_callback_(fd);
  } else {
    close(fd);
  }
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
