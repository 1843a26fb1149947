// Publishes one media session to a remote RTSP server.
#include "rtsp/RtspPusher.h"

#include <ctype.h>

#include "rtsp/Logger.h"
#include "rtsp/RtspConnection.h"
#include "rtsp/TcpSocket.h"

namespace rtsp {

namespace {
// The standard RTSP port, used when the URL gives none.
constexpr uint16_t kDefaultPort = 554;
constexpr size_t kMaxHost = 63;
constexpr size_t kMaxSuffix = 255;

// At most five digits are allowed, so the value cannot overflow uint32_t before the range check.
// "70000" is rejected, and so is an empty port, as in "host:/x".
bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// "host:port/suffix" or "host/suffix" after the scheme.
bool SplitUrl(const std::string& url, std::string* host, uint16_t* port, std::string* suffix) {
  static const char kScheme[] = "rtsp://";
  if (url.compare(0, sizeof(kScheme) - 1, kScheme) != 0) return false;
  const std::string rest = url.substr(sizeof(kScheme) - 1);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size()) return false;
  const std::string authority = rest.substr(0, slash);
  const size_t colon = authority.find(':');
  *port = kDefaultPort;
  if (colon != std::string::npos) {
    if (colon == 0 || !ParsePort(authority.substr(colon + 1), port)) return false;
    *host = authority.substr(0, colon);
  } else {
    *host = authority;
  }
  *suffix = rest.substr(slash + 1);
  return host->size() <= kMaxHost && suffix->size() <= kMaxSuffix;
}
}  // namespace

std::shared_ptr<RtspPusher> RtspPusher::CreatePusher(EventLoop* event_loop) {
  return std::make_shared<RtspPusher>(event_loop);
}

RtspPusher::RtspPusher(EventLoop* event_loop) : event_loop_(event_loop) {}

// Disconnects any live connection under the same lock that OpenUrl and Close take.
RtspPusher::~RtspPusher() {
  std::lock_guard<std::mutex> lock(pusher_mutex_);
  CloseLocked();
}

void RtspPusher::SetSession(std::shared_ptr<MediaSession> session) {
  std::lock_guard<std::mutex> lock(pusher_mutex_);
  session_ = std::move(session);
}

void RtspPusher::ClearSession() {
  std::lock_guard<std::mutex> lock(pusher_mutex_);
  session_.reset();
}

// Only one session is held, so the id is not consulted.
std::shared_ptr<MediaSession> RtspPusher::FindSessionById(uint32_t id) {
  (void)id;
  std::lock_guard<std::mutex> lock(pusher_mutex_);
  return session_;
}

std::string RtspPusher::GetHost() {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  return host_;
}

uint16_t RtspPusher::GetPort() {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  return port_;
}

std::string RtspPusher::GetSuffix() {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  return suffix_;
}

// pusher_mutex_ is held throughout and rtsp_mutex_ is taken inside it for the URL fields, so that
// lock order must be kept. The URL fields are replaced before connecting, so they hold the new URL
// even when the connect fails.
int RtspPusher::OpenUrl(const std::string& url, int timeout_ms) {
  std::lock_guard<std::mutex> lock(pusher_mutex_);
  if (timeout_ms < 1) timeout_ms = kDefaultTimeoutMs;
  std::string host, suffix;
  uint16_t port = 0;
  if (!SplitUrl(url, &host, &port, &suffix)) {
    RTSP_LOG_ERROR("rtsp url(%s) was illegal.\n", url.c_str());
    return -1;
  }
  {
    std::lock_guard<std::mutex> fields(rtsp_mutex_);
    url_ = url;
    host_ = host;
    port_ = port;
    suffix_ = suffix;
  }
  // The previous connection is dropped before the new socket is tried, so a failed open leaves the
  // pusher with no connection.
  CloseLocked();

  TcpSocket socket;
  if (socket.Create() < 0) return -1;
  if (!socket.Connect(host, port, timeout_ms)) {
    socket.Close();
    return -1;
  }
  // This fails when the pusher is not owned by a shared pointer; the connection needs that
  // ownership to reach the pusher as its owner.
  auto self = std::static_pointer_cast<RtspPusher>(weak_from_this().lock());
  task_scheduler_ = event_loop_ ? event_loop_->NextTaskScheduler() : nullptr;
  if (!self || !task_scheduler_) {
    socket.Close();
    return -1;
  }
  // The connection takes over the socket descriptor, and the local TcpSocket is not closed on this
  // path.
  auto connection = std::make_shared<RtspConnection>(self, task_scheduler_, socket.GetSocket(),
                                                     RtspConnection::kPusherMode);
  connection->Start();
  connection_ = connection;
  // SendOptionsRequest must run on the connection's scheduler thread. If the task cannot be
  // queued, the new connection is torn down and the open fails.
  if (!task_scheduler_->QueueTask([connection] { connection->SendOptionsRequest(); })) {
    CloseLocked();
    return -1;
  }
  return 0;
}

void RtspPusher::Close() {
  std::lock_guard<std::mutex> lock(pusher_mutex_);
  CloseLocked();
}

// The caller must hold pusher_mutex_.
void RtspPusher::CloseLocked() {
  if (connection_) connection_->Disconnect();
  connection_.reset();
}

bool RtspPusher::IsConnected() {
  std::lock_guard<std::mutex> lock(pusher_mutex_);
  return connection_ && !connection_->IsClosed();
}

// The session hands the frame on for the channel; the result reports whether it was accepted.
bool RtspPusher::PushFrame(uint32_t channel, RtspFrame frame) {
  std::lock_guard<std::mutex> lock(pusher_mutex_);
  if (!session_ || !connection_) return false;
  return session_->HandleFrame(channel, std::move(frame));
}

}  // namespace rtsp
