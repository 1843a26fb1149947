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

  std::string GetIPAddress() const { return ip_; }
  uint16_t GetPort() const { return port_; }
  size_t ConnectionCount();
  // At most this many clients at once (0: no limit), so idle clients cannot
  // take every descriptor of the process. At the cap a new client takes the
  // place of one that has not been served yet (the oldest of the host that
  // holds the most such clients): connections that ask nothing cannot keep
  // real clients out. Served clients are never closed for this; when every
  // place holds one, the new client is closed as soon as it is accepted.
  void SetMaxConnections(size_t limit) { max_connections_.store(limit); }
  size_t GetMaxConnections() const { return max_connections_.load(); }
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
  // (a closing one, else the oldest unserved one of the host with the most
  // unserved ones); null when every client has been served.
  TcpConnectionPtr TakeRoomLocked();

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
  // What the cap did to the last client, and how many clients were closed to
  // make room since the server last had room (one log line per spell);
  // scheduler 0's thread only.
  Crowding crowding_ = Crowding::kRoom;
  uint64_t made_room_ = 0;
};

}  // namespace rtsp
