// The RTSP server: a TCP server whose clients become RTSP connections, with
// the table of media sessions by id and by URL suffix and the entry point
// through which the media pipeline pushes frames. Held by shared pointer.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rtsp/EventLoop.h"
#include "rtsp/MediaSession.h"
#include "rtsp/Rtsp.h"
#include "rtsp/TcpServer.h"

namespace rtsp {

class RtspServer : public Rtsp, public TcpServer {
 public:
  static std::shared_ptr<RtspServer> CreateServer(EventLoop* event_loop);
  explicit RtspServer(EventLoop* event_loop);
  ~RtspServer() override;

  // The session's id, or 0 when its URL suffix is taken (the session is dropped).
  uint32_t AddSession(std::shared_ptr<MediaSession> session);
  // The session ends (MediaSession::End): its clients' connections close.
  // An id the server does not hold does nothing.
  void RemoveSession(uint32_t id);
  // Any thread. False when the session is gone, has no client (the frame is
  // not even packetised; a parameter set is kept for the SDP) or the track
  // refused the frame.
  bool PushFrame(uint32_t session_id, uint32_t channel, RtspFrame frame);

  // A client that completes no request within request_ms of connecting, or
  // plays nothing for session_ms since it connected or last moved on with a
  // stream, is closed (defaults 30 s and 60 s, the time-out every SETUP
  // answer announces); other requests do not keep it open. Applies to
  // clients that connect later.
  void SetIdleLimits(uint32_t request_ms, uint32_t session_ms);
  static constexpr uint32_t kRequestTimeoutMs = 30000;
  static constexpr uint32_t kSessionTimeoutMs = 60000;
  // The default cap on clients at once (SetMaxConnections).
  static constexpr size_t kDefaultMaxConnections = 64;
  // Any thread: the session exists and somebody watches it.
  bool HasClient(uint32_t session_id);

  std::shared_ptr<MediaSession> FindSessionBySuffix(const std::string& suffix) override;
  std::shared_ptr<MediaSession> FindSessionById(uint32_t id) override;

 protected:
  TcpConnectionPtr OnConnect(int sockfd) override;

 private:
  std::mutex table_mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<MediaSession>> sessions_;
  std::unordered_map<std::string, uint32_t> ids_by_suffix_;
  std::atomic<uint32_t> request_limit_ms_{kRequestTimeoutMs};
  std::atomic<uint32_t> session_limit_ms_{kSessionTimeoutMs};
};

}  // namespace rtsp
