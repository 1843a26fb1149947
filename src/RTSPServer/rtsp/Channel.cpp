// One watched descriptor with its callbacks.
#include "rtsp/Channel.h"

namespace rtsp {

Channel::Channel(int sockfd) : sockfd_(sockfd) {}

Channel::~Channel() = default;

void Channel::DispatchEvents(uint32_t events) {
  // Read runs before close, so data arriving with a hang-up (IN and HUP together) is read first;
  // ERR is handled only when HUP is absent.
  if ((events & (EVENT_IN | EVENT_PRI)) && read_callback_) read_callback_();
  if ((events & EVENT_OUT) && write_callback_) write_callback_();
  if (events & EVENT_HUP) {
    if (close_callback_) close_callback_();
  } else if (events & EVENT_ERR) {
    if (error_callback_) error_callback_();
  }
}

}  // namespace rtsp
