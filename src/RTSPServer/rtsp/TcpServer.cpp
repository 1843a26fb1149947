// A TCP server on an event loop.
#include "rtsp/TcpServer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include "rtsp/Logger.h"
#include "rtsp/SteadyClock.h"

namespace rtsp {

namespace {
// Stop() gives the schedulers this long to close the connections.
constexpr auto kStopWait = std::chrono::seconds(5);
// Delay before retrying a table removal that could not be queued because the scheduler's ring was
// full.
constexpr uint32_t kRetryRemoveMs = 100;
}  // namespace

TcpServer::TcpServer(EventLoop* event_loop)
    : event_loop_(event_loop),
      acceptor_(std::make_shared<Acceptor>(event_loop)),
      guard_(std::make_shared<Guard>()) {
  std::weak_ptr<Guard> weak_guard = guard_;
  // The acceptor may call back after the server is gone. The guard's mutex is held across
  // OnNewConnection, so the destructor's clearing of alive waits for a running call to finish.
  // Once alive is false, a new descriptor is only closed.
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

// Stop comes first and the guard second, so removal tasks that Stop waits for still find alive
// true and empty the table.
TcpServer::~TcpServer() {
  Stop();
  std::lock_guard<std::mutex> lock(guard_->mutex);
  guard_->alive = false;
}

void TcpServer::OnNewConnection(int sockfd) {
  const size_t limit = max_connections_.load();
  // A limit of 0 means no cap. The count and the choice of a client to close are taken together
  // under mutex_, so two arrivals cannot both see room.
  if (limit != 0) {
    TcpConnectionPtr room;
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = connections_.size();
      if (count >= limit) room = TakeRoomLocked();
    }
    if (count >= limit && !room) {
      NoteCrowding(Crowding::kRefusing, count, 0);
      close(sockfd);
      return;
    }
    // A chosen client that is already closed needs nothing more: its close is underway. Returning
    // to kRoom once below the cap lets the next crowding be logged again.
    if (room && !room->IsClosed()) {
      NoteCrowding(Crowding::kMakingRoom, count, room->GetPeerAddress());
      room->Disconnect();
    } else if (count < limit) {
      crowding_ = Crowding::kRoom;
    }
  }
  TcpConnectionPtr connection = OnConnect(sockfd);
  if (!connection) {
    close(sockfd);
    return;
  }
  // The entry is added before Start, so a close that comes right after Start finds it to remove.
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
    // Without a scheduler there is no thread to defer to, so the removal runs on the spot.
    if (!scheduler) {
      remove();
      return;
    }
    // The removal runs as a task of its own on the connection's scheduler, falling back to a timer
    // when the ring is full.
    if (!scheduler->QueueTask(remove)) {
      scheduler->AddTimer([remove] { remove(); return false; }, kRetryRemoveMs);
    }
  });
  // Started last, once the disconnect callback is set, so no close can slip by before removal is
  // wired.
  connection->Start();
}

TcpConnectionPtr TcpServer::TakeRoomLocked() {
  using Standing = TcpConnection::Standing;
  // Example with a 10000 ms grace: a client authorized at 1000 is skipped at 8000 (7000 < 10000)
  // and is a candidate at 12000.
  const int64_t now = SteadyNowMs();
  const int64_t grace = setup_grace_ms_.load();
  auto chosen = connections_.end();
  std::vector<decltype(chosen)> candidates;
  std::unordered_map<uint32_t, size_t> held;  // candidates by address
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const TcpConnectionPtr& connection = it->second.connection;
    if (connection->IsClosed()) {  // leaving anyway
      chosen = it;
      break;
    }
    const Standing standing = connection->GetStanding();
    if (standing == Standing::kKept) continue;
    if (standing == Standing::kAuthorized && now - connection->StandingSinceMs() < grace) continue;
    candidates.push_back(it);
    // held counts only candidates, not kept or in-grace clients of the same address.
    ++held[connection->GetPeerAddress()];
  }
  if (chosen == connections_.end()) {
    // Lowest standing, then an address that lost a client so before, then
    // the address holding the most, then the oldest.
    auto rank = [&](decltype(chosen) it) {
      const TcpConnection& connection = *it->second.connection;
      const uint32_t address = connection.GetPeerAddress();
      auto remembered = made_room_from_.find(address);
      const bool recent =
          remembered != made_room_from_.end() && now - remembered->second < kRememberMs;
      // Tuples compare field by field and the smallest wins. Take two untrusted clients from A and
      // one from B, none recent: A's get (0, 1, -2, order), B's (0, 1, -1, order). So the
      // earlier-accepted of A's goes.
      return std::make_tuple(static_cast<int>(connection.GetStanding()), recent ? 0 : 1,
                             -static_cast<int64_t>(held[address]), it->second.order);
    };
    for (auto it : candidates) {
      if (chosen == connections_.end() || rank(it) < rank(chosen)) chosen = it;
    }
  }
  if (chosen == connections_.end()) return nullptr;
  TcpConnectionPtr taken = std::move(chosen->second.connection);
  connections_.erase(chosen);
  // A client already closing does not mark its address, since it was leaving anyway.
  if (!taken->IsClosed()) RememberLocked(taken->GetPeerAddress(), now);
  return taken;
}

void TcpServer::RememberLocked(uint32_t address, int64_t now_ms) {
  // The map is kept at most kRememberedAddresses long. A new address at the limit first purges
  // entries at least kRememberMs old, then if needed evicts the oldest; a known address only has
  // its time updated.
  if (made_room_from_.size() >= kRememberedAddresses && made_room_from_.count(address) == 0) {
    std::erase_if(made_room_from_,
                  [now_ms](const auto& entry) { return now_ms - entry.second >= kRememberMs; });
    if (made_room_from_.size() >= kRememberedAddresses) {
      made_room_from_.erase(
          std::min_element(made_room_from_.begin(), made_room_from_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  made_room_from_[address] = now_ms;
}

void TcpServer::SetCrowdingReportPeriod(uint32_t ms) {
  report_period_ms_.store(ms);
  // The count timer picks up the new period from its next scheduling.
  refusing_line_.SetPeriod(ms);
  making_room_line_.SetPeriod(ms);
}

void TcpServer::NoteCrowding(Crowding crowding, size_t count, uint32_t made_room_from) {
  if (crowding == Crowding::kRefusing) {
    ++refused_;
  } else {
    ++made_room_;
  }
  // A state is said when it comes, not for every client; and when a flood
  // makes it come and go, once a period at most.
  if (crowding != crowding_) {
    const int64_t now = SteadyNowMs();
    // Nothing is written when the throttle declines, yet crowding_ still moves on, so the line
    // waits for the next change of state.
    if (crowding == Crowding::kRefusing && refusing_line_.Take(now, nullptr)) {
      RTSP_LOG_WARNING("%zu clients connected, the most allowed: further clients are refused", count);
    } else if (crowding == Crowding::kMakingRoom && making_room_line_.Take(now, nullptr)) {
      char peer[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &made_room_from, peer, sizeof(peer));
      RTSP_LOG_WARNING(
          "%zu clients connected, the most allowed: clients without a stream make room for new "
          "ones (the first from %s)",
          count, peer);
    }
  }
  crowding_ = crowding;
  // One count timer at a time; AddTimer returning 0 is taken to mean no timer was set.
  if (count_due_) return;
  // The count follows a period later, however the crowding goes on or ends.
  std::weak_ptr<Guard> weak_guard = guard_;
  count_due_ = event_loop_->AddTimer(
                   [this, weak_guard] {
                     auto guard = weak_guard.lock();
                     if (!guard) return false;
                     std::lock_guard<std::mutex> lock(guard->mutex);
                     if (guard->alive) SayCrowdingCount();
                     return false;
                   },
                   report_period_ms_.load()) != 0;
  if (!count_due_) SayCrowdingCount();  // no loop to wait on: say it now
}

void TcpServer::SayCrowdingCount() {
  // Cleared first so the next crowding event schedules a new timer. Nothing is said when nothing
  // happened, and the counts start over after each line.
  count_due_ = false;
  if (refused_ == 0 && made_room_ == 0) return;
  RTSP_LOG_INFO("at the most clients allowed: %llu refused, %llu without a stream closed to make room",
                static_cast<unsigned long long>(refused_), static_cast<unsigned long long>(made_room_));
  refused_ = 0;
  made_room_ = 0;
}

TcpConnectionPtr TcpServer::OnConnect(int sockfd) {
  // Each new client goes to the scheduler the event loop hands out next; with none, the client is
  // refused.
  auto scheduler = event_loop_->NextTaskScheduler();
  if (!scheduler) return nullptr;
  return std::make_shared<TcpConnection>(scheduler, sockfd);
}

void TcpServer::AddConnection(int sockfd, TcpConnectionPtr connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // accepted_ gives each entry a rising accept order, the last tie-break in TakeRoomLocked.
  connections_.emplace(sockfd, Entry{std::move(connection), ++accepted_});
}

void TcpServer::RemoveConnection(int sockfd) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(sockfd);
  // Wakes Stop, which waits for the table to empty.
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
  // With port 0 the acceptor reports the port the kernel chose.
  port_ = port != 0 ? port : acceptor_->LocalPort();
  ip_ = std::move(ip);
  is_started_ = true;
  return true;
}

void TcpServer::Stop() {
  if (!is_started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Disconnect only queues a Close, so this loop does not wait on the schedulers while holding
    // mutex_.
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
  // The removal tasks empty the table and signal removed_. Entries left after five seconds are
  // dropped, and late removals then find nothing to erase.
  if (!removed_.wait_for(lock, kStopWait, [this] { return connections_.empty(); })) {
    RTSP_LOG_ERROR("%zu connections did not close in time, dropped", connections_.size());
    connections_.clear();
  }
}

}  // namespace rtsp
