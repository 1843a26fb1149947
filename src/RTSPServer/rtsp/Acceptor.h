// The listening socket of a TCP server, watched on the event loop's
// scheduler 0. Held by shared pointer: its channel refers back weakly.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rtsp/Channel.h"
#include "rtsp/TcpSocket.h"

namespace rtsp {

class EventLoop;

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  using NewConnectionCallback = std::function<void(int sockfd)>;

  explicit Acceptor(EventLoop* event_loop);
  ~Acceptor();

  void SetNewConnectionCallback(NewConnectionCallback callback);
  // 0 when listening, -1 when bind or listen failed.
  int Listen(const std::string& ip, uint16_t port);
  void Close();
  // The port actually bound (the kernel's choice when asked for port 0).
  uint16_t LocalPort();
  // True while accepting rests after running out of descriptors.
  bool IsBackingOff();

  // How long accepting rests when the process or the system is out of
  // descriptors (EMFILE, ENFILE) or the kernel of buffers.
  static constexpr uint32_t kBackOffMs = 200;

 private:
  void OnAccept();
  void BackOffLocked(int error);
  void ResumeAccepting(const ChannelPtr& channel);

  EventLoop* event_loop_;
  std::mutex mutex_;
  TcpSocket socket_;
  ChannelPtr channel_;
  NewConnectionCallback new_connection_callback_;
  // Set at the first failed accept of a shortage, cleared by the next success.
  bool short_of_resources_ = false;
};

}  // namespace rtsp
