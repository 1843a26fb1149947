// The RTSP server and its session table.
#include "rtsp/RtspServer.h"

#include "rtsp/Logger.h"
#include "rtsp/RtspConnection.h"

namespace rtsp {

namespace {
// Both tables start with at least this many buckets, and the constructor caps their load factor at
// 1.0, so a table rehashes once its entries outnumber its buckets.
constexpr size_t kInitialBuckets = 10;
}  // namespace

std::shared_ptr<RtspServer> RtspServer::CreateServer(EventLoop* event_loop) {
  return std::make_shared<RtspServer>(event_loop);
}

RtspServer::RtspServer(EventLoop* event_loop)
    : TcpServer(event_loop), sessions_(kInitialBuckets), ids_by_suffix_(kInitialBuckets) {
  sessions_.max_load_factor(1.0f);
  ids_by_suffix_.max_load_factor(1.0f);
  SetMaxConnections(kDefaultMaxConnections);
}

// Stopped here, while the whole object still exists: no connection may call
// back into a half-destroyed server.
RtspServer::~RtspServer() { TcpServer::Stop(); }

// Both tables change under one lock, so a suffix lookup never finds an id that sessions_ lacks. A
// null session also yields 0, the same value as a refused suffix, and a refused suffix is detected
// before anything is inserted.
uint32_t RtspServer::AddSession(std::shared_ptr<MediaSession> session) {
  if (!session) return 0;
  std::lock_guard<std::mutex> lock(table_mutex_);
  const std::string suffix = session->GetRtspUrlSuffix();
  if (ids_by_suffix_.count(suffix) != 0) {
    RTSP_LOG_WARNING("a session with this URL suffix exists already");
    return 0;
  }
  const uint32_t id = session->GetMediaSessionId();
  ids_by_suffix_[suffix] = id;
  sessions_[id] = std::move(session);
  return id;
}

// The session is moved out, and both of its entries are erased under the lock, so FindSessionById
// and FindSessionBySuffix already return null before End() runs.
void RtspServer::RemoveSession(uint32_t id) {
  std::shared_ptr<MediaSession> session;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    ids_by_suffix_.erase(found->second->GetRtspUrlSuffix());
    session = std::move(found->second);
    sessions_.erase(found);
  }
  // Outside the table lock: the count is reported to the glue.
  session->End();
}

// This takes two lookups: suffix to id, then id to session. If either step misses, the result is
// null. The returned shared pointer keeps the session alive even if it is removed afterwards.
std::shared_ptr<MediaSession> RtspServer::FindSessionBySuffix(const std::string& suffix) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto id = ids_by_suffix_.find(suffix);
  if (id == ids_by_suffix_.end()) return nullptr;
  auto session = sessions_.find(id->second);
  return session == sessions_.end() ? nullptr : session->second;
}

std::shared_ptr<MediaSession> RtspServer::FindSessionById(uint32_t id) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto session = sessions_.find(id);
  return session == sessions_.end() ? nullptr : session->second;
}

// The client count is read while the table lock is held, so the session cannot be removed from the
// table during the check.
bool RtspServer::HasClient(uint32_t session_id) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto found = sessions_.find(session_id);
  return found != sessions_.end() && found->second->GetNumClient() > 0;
}

// The session pointer is copied out under the lock, and the lock is released before the frame is
// handled. Packetising therefore never holds up AddSession, RemoveSession or the finds, and a
// session removed meanwhile still finishes this frame.
bool RtspServer::PushFrame(uint32_t session_id, uint32_t channel, RtspFrame frame) {
  std::shared_ptr<MediaSession> session;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto found = sessions_.find(session_id);
    if (found != sessions_.end()) session = found->second;
  }
  if (!session) return false;
  if (session->GetNumClient() == 0) {
    // Not even packetised; a parameter set is still kept for the SDP.
    session->KeepParameterSet(channel, frame);
    return false;
  }
  return session->HandleFrame(channel, std::move(frame));
}

// weak_from_this only locks while a shared pointer owns the server, as CreateServer provides.
// Otherwise no connection is made and nullptr is returned, as it is when the loop has no scheduler
// to give. Each connection holds the server itself.
TcpConnectionPtr RtspServer::OnConnect(int sockfd) {
  auto self = std::static_pointer_cast<RtspServer>(weak_from_this().lock());
  if (!self) return nullptr;
  auto scheduler = event_loop_->NextTaskScheduler();
  if (!scheduler) return nullptr;
  auto connection = std::make_shared<RtspConnection>(self, scheduler, sockfd);
  connection->WatchIdle(request_limit_ms_.load(), session_limit_ms_.load());
  return connection;
}

// The two stores are separate, so a client accepted between them may get the new request limit
// with the old session limit.
void RtspServer::SetIdleLimits(uint32_t request_ms, uint32_t session_ms) {
  request_limit_ms_.store(request_ms);
  session_limit_ms_.store(session_ms);
}

}  // namespace rtsp
