// A TCP server on an event loop.
#include "rtsp/TcpServer.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "rtsp/Logger.h"

namespace rtsp {

namespace {
// Stop() gives the schedulers this long to close the connections.
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr uint32_t kRetryRemoveMs = 100;
}  // namespace

TcpServer::TcpServer(EventLoop* event_loop)
    : event_loop_(event_loop),
      acceptor_(std::make_shared<Acceptor>(event_loop)),
      guard_(std::make_shared<Guard>()) {
  std::weak_ptr<Guard> weak_guard = guard_;
  acceptor_->SetNewConnectionCallback([this, weak_guard](int sockfd) {
    auto guard = weak_guard.lock();
    if (!guard) {
      close(sockfd);
      return;
    }
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (!guard->alive) {
      close(sockfd);
      return;
    }
    OnNewConnection(sockfd);
  });
}

TcpServer::~TcpServer() {
  Stop();
  std::lock_guard<std::mutex> lock(guard_->mutex);
  guard_->alive = false;
}

void TcpServer::OnNewConnection(int sockfd) {
  const size_t limit = max_connections_.load();
  const size_t count = ConnectionCount();
  if (limit != 0 && count >= limit) {
    if (!refusing_) RTSP_LOG_WARNING("%zu clients connected, the most allowed: further clients are refused", count);
    refusing_ = true;
    close(sockfd);
    return;
  }
  refusing_ = false;
  TcpConnectionPtr connection = OnConnect(sockfd);
  if (!connection) {
    close(sockfd);
    return;
  }
  AddConnection(sockfd, connection);
  std::weak_ptr<Guard> weak_guard = guard_;
  connection->SetDisconnectCallback([this, weak_guard](TcpConnectionPtr conn) {
    auto scheduler = conn->GetTaskScheduler();
    int fd = conn->GetSocket();
    auto remove = [this, weak_guard, fd] {
      auto guard = weak_guard.lock();
      if (!guard) return;
      std::lock_guard<std::mutex> lock(guard->mutex);
      if (guard->alive) RemoveConnection(fd);
    };
    if (!scheduler) {
      remove();
      return;
    }
    if (!scheduler->QueueTask(remove)) {
      scheduler->AddTimer([remove] { remove(); return false; }, kRetryRemoveMs);
    }
  });
  connection->Start();
}

TcpConnectionPtr TcpServer::OnConnect(int sockfd) {
  auto scheduler = event_loop_->NextTaskScheduler();
  if (!scheduler) return nullptr;
  return std::make_shared<TcpConnection>(scheduler, sockfd);
}

void TcpServer::AddConnection(int sockfd, TcpConnectionPtr connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.emplace(sockfd, std::move(connection));
}

void TcpServer::RemoveConnection(int sockfd) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(sockfd);
  if (connections_.empty()) removed_.notify_all();
}

size_t TcpServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

bool TcpServer::Start(std::string ip, uint16_t port) {
  Stop();
  if (is_started_) return false;
  if (acceptor_->Listen(ip, port) < 0) return false;
  port_ = port != 0 ? port : acceptor_->LocalPort();
  ip_ = std::move(ip);
  is_started_ = true;
  return true;
}

void TcpServer::Stop() {
  if (!is_started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [fd, connection] : connections_) connection->Disconnect();
  }
  acceptor_->Close();
  is_started_ = false;

  std::unique_lock<std::mutex> lock(mutex_);
  if (event_loop_->IsInLoopThread()) {
    // The closes queued above run on this very thread: waiting would never end.
    connections_.clear();
    return;
  }
  if (!removed_.wait_for(lock, kStopWait, [this] { return connections_.empty(); })) {
    RTSP_LOG_ERROR("%zu connections did not close in time, dropped", connections_.size());
    connections_.clear();
  }
}

}  // namespace rtsp
