// A TCP server on an event loop: the acceptor on scheduler 0 and the live
// connections keyed by descriptor. Subclasses make their own connections
// in OnConnect.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Common/LogThrottle.h"
#include "rtsp/Acceptor.h"
#include "rtsp/EventLoop.h"
#include "rtsp/TcpConnection.h"

namespace rtsp {

// A subclass calls Stop() in its own destructor, so that no connection calls
// back into a half-destroyed object.
class TcpServer {
 public:
  explicit TcpServer(EventLoop* event_loop);
  virtual ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Stops first, so a second Start re-binds and drops every client. Port 0
  // lets the kernel choose; GetPort() then tells which.
  virtual bool Start(std::string ip, uint16_t port);
  // Returns once every connection has left the table (or, called on a
  // scheduler thread where it cannot wait, once they are all asked to close).
  virtual void Stop();

  // The loop it runs on, whose timers its users may share.
  EventLoop* GetEventLoop() const { return event_loop_; }
  std::string GetIPAddress() const { return ip_; }
  uint16_t GetPort() const { return port_; }
  size_t ConnectionCount();
  // At most this many clients at once (0: no limit), so idle clients cannot
  // take every descriptor of the process. At the cap a newcomer takes the
  // place of a client that holds no stream, whatever it asked: first of one
  // that has not authenticated, then of one that authenticated and chose a
  // stream but has not set it up within the grace; among those, first from
  // an address that recently lost a client this way, then from the address
  // holding the most of them, the oldest. So neither cheap requests nor a
  // flood spread over many addresses keeps a real client out. Clients that
  // set up or play a stream, or carry the talk, are never closed for this;
  // when no client can make room, the newcomer is closed once accepted.
  void SetMaxConnections(size_t limit) { max_connections_.store(limit); }
  size_t GetMaxConnections() const { return max_connections_.load(); }
  // How long an authorized client may take from choosing a stream to setting
  // it up before it may make room for a newcomer.
  void SetSetupGrace(uint32_t ms) { setup_grace_ms_.store(ms); }
  static constexpr uint32_t kDefaultSetupGraceMs = 10000;
  // Addresses that lost a client to a newcomer are remembered this long (at
  // most kRememberedAddresses of them): their clients make room first.
  static constexpr int64_t kRememberMs = 60000;
  static constexpr size_t kRememberedAddresses = 256;
  // The cap's log lines, which a flood can set off many times a second, come
  // at most once this period each: the refusal, the making room, and a count
  // of clients refused and closed since the last count.
  void SetCrowdingReportPeriod(uint32_t ms);
  static constexpr uint32_t kCrowdingReportPeriodMs = 10000;
  // True while the acceptor rests after running out of descriptors.
  bool IsAcceptBackingOff() { return acceptor_->IsBackingOff(); }

 protected:
  // Scheduler 0's thread. The base makes a plain TcpConnection on the next
  // scheduler; null refuses the client.
  virtual TcpConnectionPtr OnConnect(int sockfd);
  virtual void AddConnection(int sockfd, TcpConnectionPtr connection);
  virtual void RemoveConnection(int sockfd);

  EventLoop* event_loop_;

 private:
  // Callbacks from the loop threads reach the server only while it lives.
  struct Guard {
    std::mutex mutex;
    bool alive = true;
  };

  struct Entry {
    TcpConnectionPtr connection;
    uint64_t order = 0;  // accept order
  };
  enum class Crowding { kRoom, kMakingRoom, kRefusing };

  void OnNewConnection(int sockfd);
  // With mutex_ held: takes a connection that may make room out of the table
  // (a closing one, else the one SetMaxConnections describes); null when
  // none may.
  TcpConnectionPtr TakeRoomLocked();
  // With mutex_ held: notes that a client of this address made room.
  void RememberLocked(uint32_t address, int64_t now_ms);
  // Scheduler 0: the cap's state for the last client, its line when the
  // state changed (at most once a period), and the count a period later.
  void NoteCrowding(Crowding crowding, size_t count, uint32_t made_room_from);
  void SayCrowdingCount();

  uint16_t port_ = 0;
  std::string ip_;
  std::shared_ptr<Acceptor> acceptor_;
  bool is_started_ = false;
  std::mutex mutex_;
  std::condition_variable removed_;
  std::unordered_map<int, Entry> connections_;
  uint64_t accepted_ = 0;
  std::shared_ptr<Guard> guard_;
  std::atomic<size_t> max_connections_{0};
  std::atomic<uint32_t> setup_grace_ms_{kDefaultSetupGraceMs};
  // Address -> when a client of it last made room (under mutex_).
  std::unordered_map<uint32_t, int64_t> made_room_from_;
  // What the cap did to the last client, and how many clients it refused or
  // closed to make room since it last said so; scheduler 0's thread only.
  Crowding crowding_ = Crowding::kRoom;
  uint64_t refused_ = 0;
  uint64_t made_room_ = 0;
  bool count_due_ = false;  // a timer will say the count
  LogThrottle refusing_line_{kCrowdingReportPeriodMs};
  LogThrottle making_room_line_{kCrowdingReportPeriodMs};
  std::atomic<uint32_t> report_period_ms_{kCrowdingReportPeriodMs};
};

}  // namespace rtsp
