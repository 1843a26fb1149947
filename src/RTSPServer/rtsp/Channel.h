// One watched descriptor with its callbacks. Changing the mask takes effect
// when the owner passes the channel to its scheduler's UpdateChannel again.
#pragma once

#include <stdint.h>
#include <sys/epoll.h>

#include <functional>
#include <memory>

namespace rtsp {

// The epoll bits serve every scheduler.
enum EventType : uint32_t {
  EVENT_NONE = 0,
  EVENT_IN = EPOLLIN,
  EVENT_PRI = EPOLLPRI,
  EVENT_OUT = EPOLLOUT,
  EVENT_ERR = EPOLLERR,
  EVENT_HUP = EPOLLHUP,
};

using EventCallback = std::function<void()>;

class Channel {
 public:
  explicit Channel(int sockfd);
  virtual ~Channel();

  void SetReadCallback(EventCallback callback) { read_callback_ = std::move(callback); }
  void SetWriteCallback(EventCallback callback) { write_callback_ = std::move(callback); }
  void SetCloseCallback(EventCallback callback) { close_callback_ = std::move(callback); }
  void SetErrorCallback(EventCallback callback) { error_callback_ = std::move(callback); }

  int GetSocket() const { return sockfd_; }
  uint32_t GetEvents() const { return events_; }
  void SetEvents(uint32_t events) { events_ = events; }

  void EnableReading() { events_ |= EVENT_IN; }
  void EnableWriting() { events_ |= EVENT_OUT; }
  void DisableReading() { events_ &= ~EVENT_IN; }
  void DisableWriting() { events_ &= ~EVENT_OUT; }
  bool IsReading() const { return (events_ & EVENT_IN) != 0; }
  bool IsWriting() const { return (events_ & EVENT_OUT) != 0; }
  bool HasNoEvents() const { return events_ == EVENT_NONE; }

  // Read (IN or PRI), then write (OUT), then close (HUP) or else error (ERR).
  void DispatchEvents(uint32_t events);

 private:
  EventCallback read_callback_ = [] {};
  EventCallback write_callback_ = [] {};
  EventCallback close_callback_ = [] {};
  EventCallback error_callback_ = [] {};
  int sockfd_;
  uint32_t events_ = EVENT_NONE;
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace rtsp
