// Task scheduler that waits on its channels with epoll.
#include "rtsp/EpollTaskScheduler.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "rtsp/Logger.h"

namespace rtsp {

namespace {
uint64_t EventData(int fd, uint32_t serial) {
  return (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(fd);
}

void Control(int epoll_fd, int operation, int fd, uint32_t events, uint32_t serial) {
  struct epoll_event event = {};
  if (operation != EPOLL_CTL_DEL) {
    event.events = events;
    event.data.u64 = EventData(fd, serial);
  }
  if (epoll_ctl(epoll_fd, operation, fd, &event) == 0) return;
  // A descriptor number can be closed and reopened behind our back: fall
  // back to the operation that matches the kernel's view.
  if (operation == EPOLL_CTL_MOD && errno == ENOENT) {
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  } else if (operation == EPOLL_CTL_ADD && errno == EEXIST) {
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
  }
}
}  // namespace

EpollTaskScheduler::EpollTaskScheduler(int id) : TaskScheduler(id) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) RTSP_LOG_ERROR("scheduler %d: epoll_create1 failed, errno %d", id, errno);
  if (wakeup_channel_) UpdateChannel(wakeup_channel_);
}

EpollTaskScheduler::~EpollTaskScheduler() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

void EpollTaskScheduler::UpdateChannel(ChannelPtr channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = channel->GetSocket();
  auto it = channels_.find(fd);
  if (it != channels_.end()) {
    if (channel->HasNoEvents()) {
      Control(epoll_fd_, EPOLL_CTL_DEL, fd, 0, 0);
      channels_.erase(it);
      return;
    }
    if (it->second.channel != channel) {
      // A new owner of a reused descriptor takes the slot.
      it->second.channel = channel;
      it->second.serial = next_serial_++;
    }
    Control(epoll_fd_, EPOLL_CTL_MOD, fd, channel->GetEvents(), it->second.serial);
  } else if (!channel->HasNoEvents()) {
    uint32_t serial = next_serial_++;
    channels_.emplace(fd, Registration{channel, serial});
    Control(epoll_fd_, EPOLL_CTL_ADD, fd, channel->GetEvents(), serial);
  }
}

void EpollTaskScheduler::RemoveChannel(ChannelPtr channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = channel->GetSocket();
  auto it = channels_.find(fd);
  // Only the channel that holds the slot may free it.
  if (it == channels_.end() || it->second.channel != channel) return;
  Control(epoll_fd_, EPOLL_CTL_DEL, fd, 0, 0);
  channels_.erase(it);
}

// Ready channels are looked up under the mutex and held while their callbacks
// run, so a channel removed by another thread during the wait is skipped, and
// none is freed while it dispatches. Callbacks run without the mutex.
bool EpollTaskScheduler::WaitForEvents(int timeout_ms) {
  struct epoll_event events[kMaxEvents];
  int count = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
  if (count < 0) return errno == EINTR;
  std::vector<std::pair<ChannelPtr, uint32_t>> ready;
  ready.reserve(static_cast<size_t>(count));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < count; ++i) {
      uint64_t data = events[i].data.u64;
      uint32_t mask = events[i].events;
      int fd = static_cast<int>(static_cast<uint32_t>(data));
      uint32_t serial = static_cast<uint32_t>(data >> 32);
      auto it = channels_.find(fd);
      if (it == channels_.end() || it->second.serial != serial) continue;
      ready.emplace_back(it->second.channel, mask);
    }
  }
  for (auto& [channel, mask] : ready) channel->DispatchEvents(mask);
  return true;
}

}  // namespace rtsp
