// A TCP server on an event loop.
#include "rtsp/TcpServer.h"

#include <arpa/inet.h>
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
  if (limit != 0) {
    TcpConnectionPtr room;
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = connections_.size();
      if (count >= limit) room = TakeRoomLocked();
    }
    if (count >= limit && !room) {
      if (crowding_ != Crowding::kRefusing) {
        RTSP_LOG_WARNING("%zu clients connected, the most allowed: further clients are refused",
                         count);
      }
      crowding_ = Crowding::kRefusing;
      close(sockfd);
      return;
    }
    if (room && !room->IsClosed()) {
      if (crowding_ != Crowding::kMakingRoom) {
        char peer[INET_ADDRSTRLEN] = "?";
        const uint32_t address = room->GetPeerAddress();
        inet_ntop(AF_INET, &address, peer, sizeof(peer));
        RTSP_LOG_WARNING(
            "%zu clients connected, the most allowed: clients that asked nothing make room for "
            "new ones (the first from %s)",
            count, peer);
      }
      crowding_ = Crowding::kMakingRoom;
      ++made_room_;
      room->Disconnect();
    } else if (count < limit) {
      if (made_room_ != 0) {
        RTSP_LOG_INFO("%llu clients that asked nothing were closed to make room",
                      static_cast<unsigned long long>(made_room_));
      }
      made_room_ = 0;
      crowding_ = Crowding::kRoom;
    }
  }
  TcpConnectionPtr connection = OnConnect(sockfd);
  if (!connection) {
    close(sockfd);
    return;
  }
  AddConnection(sockfd, connection);
  std::weak_ptr<Guard> weak_guard = guard_;
  connection->SetDisconnectCallback([this, weak_guard](TcpConnectionPtr conn) {
    auto scheduler = conn->GetTaskScheduler();
    const int fd = conn->GetSocket();
    std::weak_ptr<TcpConnection> weak_conn = conn;
    auto remove = [this, weak_guard, weak_conn, fd] {
      // While the connection lives its descriptor cannot be reused, so the
      // entry under fd is this one or none (it made room already). Once it is
      // gone a new client may hold the number: that one stays.
      auto self = weak_conn.lock();
      if (!self) return;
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

TcpConnectionPtr TcpServer::TakeRoomLocked() {
  auto chosen = connections_.end();
  std::unordered_map<uint32_t, size_t> unserved_by_host;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const TcpConnectionPtr& connection = it->second.connection;
    if (connection->IsClosed()) {  // leaving anyway
      chosen = it;
      break;
    }
    if (!connection->IsServed()) ++unserved_by_host[connection->GetPeerAddress()];
  }
  if (chosen == connections_.end()) {
    size_t most = 0;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      const TcpConnectionPtr& connection = it->second.connection;
      if (connection->IsServed()) continue;
      const size_t held = unserved_by_host[connection->GetPeerAddress()];
      if (chosen == connections_.end() || held > most ||
          (held == most && it->second.order < chosen->second.order)) {
        chosen = it;
        most = held;
      }
    }
  }
  if (chosen == connections_.end()) return nullptr;
  TcpConnectionPtr taken = std::move(chosen->second.connection);
  connections_.erase(chosen);
  return taken;
}

TcpConnectionPtr TcpServer::OnConnect(int sockfd) {
  auto scheduler = event_loop_->NextTaskScheduler();
  if (!scheduler) return nullptr;
  return std::make_shared<TcpConnection>(scheduler, sockfd);
}

void TcpServer::AddConnection(int sockfd, TcpConnectionPtr connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.emplace(sockfd, Entry{std::move(connection), ++accepted_});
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
    for (auto& [fd, entry] : connections_) entry.connection->Disconnect();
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
