// Publishes one media session to a remote RTSP server: connects to a URL,
// announces the session's SDP, sets its tracks up as RTP over the same TCP
// connection and records; frames pushed in then flow to the remote server.
// Held by shared pointer.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "rtsp/EventLoop.h"
#include "rtsp/MediaSession.h"
#include "rtsp/Rtsp.h"

namespace rtsp {

class RtspConnection;

class RtspPusher : public Rtsp {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;

  static std::shared_ptr<RtspPusher> CreatePusher(EventLoop* event_loop);
  explicit RtspPusher(EventLoop* event_loop);
  ~RtspPusher() override;

  void SetSession(std::shared_ptr<MediaSession> session);
  void ClearSession();

  // rtsp://host[:port]/suffix with a dotted IPv4 host. 0 when connected and
  // the request sequence has started, -1 otherwise. A time-out below 1 means
  // kDefaultTimeoutMs.
  int OpenUrl(const std::string& url, int timeout_ms);
  void Close();
  bool IsConnected();
  // False before a session and a connection exist.
  bool PushFrame(uint32_t channel, RtspFrame frame);

  // The pushed session, whatever id is asked.
  std::shared_ptr<MediaSession> FindSessionById(uint32_t id) override;

  std::string GetHost();
  uint16_t GetPort();
  std::string GetSuffix();

 private:
  void CloseLocked();

  EventLoop* event_loop_;
  std::shared_ptr<TaskScheduler> task_scheduler_;
  std::mutex pusher_mutex_;
  std::shared_ptr<RtspConnection> connection_;
  std::shared_ptr<MediaSession> session_;
};

}  // namespace rtsp
