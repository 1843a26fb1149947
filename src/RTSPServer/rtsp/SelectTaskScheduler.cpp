// Task scheduler that waits on its channels with select().
#include "rtsp/SelectTaskScheduler.h"

#include <errno.h>
#include <poll.h>

#include <utility>
#include <vector>

#include "rtsp/Logger.h"

namespace rtsp {

// The base's wakeup channel, when there is one, is stored like any other channel, so select
// watches it too.
SelectTaskScheduler::SelectTaskScheduler(int id) : TaskScheduler(id) {
  FD_ZERO(&read_set_);
  FD_ZERO(&write_set_);
  FD_ZERO(&exception_set_);
  if (wakeup_channel_) UpdateChannel(wakeup_channel_);
}

SelectTaskScheduler::~SelectTaskScheduler() = default;

// Every change rebuilds all three sets before the next wait, so a channel
// that stops reading or writing is never left in a stale set.
void SelectTaskScheduler::UpdateChannel(ChannelPtr channel) {
  // Descriptors outside 0 to FD_SETSIZE-1 are refused with a log, since FD_SET can only mark
  // descriptors inside that range.
  if (!channel) return;
  int fd = channel->GetSocket();
  if (fd < 0 || fd >= FD_SETSIZE) {
    RTSP_LOG_ERROR("descriptor %d cannot be watched with select", fd);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(fd);
  // A known descriptor is dropped once its channel wants no events; otherwise its entry is
  // replaced. An unknown descriptor is added only if it wants events, so a stored channel always
  // has events.
  if (it != channels_.end()) {
    if (channel->HasNoEvents()) {
      channels_.erase(it);
    } else {
      it->second = channel;
    }
    sets_stale_ = true;
  } else if (!channel->HasNoEvents()) {
    channels_.emplace(fd, channel);
    sets_stale_ = true;
  }
}

void SelectTaskScheduler::RemoveChannel(ChannelPtr channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(channel->GetSocket());
  // The stored channel must be this very object, so an old channel cannot remove a newer one that
  // reuses its descriptor number.
  if (it == channels_.end() || it->second != channel) return;
  channels_.erase(it);
  sets_stale_ = true;
}

// Every stored channel goes in the exception set whatever its events. max_fd_ ends as the highest
// stored descriptor; for example, descriptors 4 and 9 give 9, and select is then passed 10.
void SelectTaskScheduler::RebuildSets() {
  FD_ZERO(&read_set_);
  FD_ZERO(&write_set_);
  FD_ZERO(&exception_set_);
  max_fd_ = 0;
  for (auto& [fd, channel] : channels_) {
    uint32_t events = channel->GetEvents();
    if (events & EVENT_IN) FD_SET(fd, &read_set_);
    if (events & EVENT_OUT) FD_SET(fd, &write_set_);
    FD_SET(fd, &exception_set_);
    if (fd > max_fd_) max_fd_ = fd;
  }
  sets_stale_ = false;
}

// Copies of the sets are taken under the lock, and select runs without it, because select
// overwrites its arguments and other threads must not wait on the lock meanwhile. Handlers run
// after the lock is released, so they may update or remove channels.
bool SelectTaskScheduler::WaitForEvents(int timeout_ms) {
  fd_set reads, writes, exceptions;
  int max_fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (channels_.empty()) {
      // With no channels, a poll on zero descriptors serves only as a sleep.
      poll(nullptr, 0, timeout_ms <= 0 ? kIdleWaitMs : timeout_ms);
      return true;
    }
    if (sets_stale_) RebuildSets();
    reads = read_set_;
    writes = write_set_;
    exceptions = exception_set_;
    max_fd = max_fd_;
  }
  // A negative timeout (no timer) still returns every 10 ms; 0 only polls.
  int wait_ms = timeout_ms < 0 ? kIdleWaitMs : timeout_ms;
  // For example, 1500 ms becomes 1 s plus 500000 µs.
  struct timeval timeout = {wait_ms / 1000, (wait_ms % 1000) * 1000};
  int count = select(max_fd + 1, &reads, &writes, &exceptions, &timeout);
  // An interrupted wait counts as a normal round; any other select error makes this false.
  if (count < 0) return errno == EINTR;
  if (count == 0) return true;

  std::vector<std::pair<ChannelPtr, uint32_t>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A channel removed during the wait is no longer in the map, so it is not dispatched even if
    // select marked its descriptor.
    for (auto& [fd, channel] : channels_) {
      uint32_t events = 0;
      if (FD_ISSET(fd, &reads)) events |= EVENT_IN;
      if (FD_ISSET(fd, &writes)) events |= EVENT_OUT;
      if (FD_ISSET(fd, &exceptions)) events |= EVENT_HUP;
      if (events != 0) ready.emplace_back(channel, events);
    }
  }
  for (auto& [channel, events] : ready) channel->DispatchEvents(events);
  return true;
}

}  // namespace rtsp
