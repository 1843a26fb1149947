// Output queue of a connection.
#include "rtsp/BufferWriter.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "rtsp/SocketUtil.h"

namespace rtsp {

namespace {
// Packets gathered into one sendmsg.
constexpr size_t kBatch = 64;
}  // namespace

BufferWriter::BufferWriter(int max_queue_length) : max_queue_length_(max_queue_length) {}

uint32_t BufferWriter::Room() const {
  // Computed in int and clamped, so a queue at or over its length reports 0 room.
  int room = max_queue_length_ - static_cast<int>(queue_.size());
  return room > 0 ? static_cast<uint32_t>(room) : 0;
}

bool BufferWriter::Append(SharedBytes data, uint32_t size, uint32_t index) {
  // A packet needs at least one data byte after index; the shared bytes are queued as they are,
  // not copied.
  if (size <= index || !data || Room() == 0) return false;
  Packet packet;
  packet.data = std::move(data);
  packet.start = index;
  packet.size = size;
  queue_.push_back(std::move(packet));
  return true;
}

bool BufferWriter::Append(const char* data, uint32_t size, uint32_t index) {
  if (size <= index || data == nullptr || Room() == 0) return false;
  // All size bytes are copied, those before index included, so start keeps the same meaning in the
  // copy.
  SharedBytes copy = MakeSharedBytes(size);
  memcpy(copy.get(), data, size);
  return Append(std::move(copy), size, index);
}

bool BufferWriter::AppendAll(std::vector<Packet>& packets) {
  // Every packet is checked before any is queued, so a refusal leaves both the queue and packets
  // unchanged; on success packets is emptied.
  if (packets.empty() || packets.size() > Room()) return false;
  for (const Packet& packet : packets) {
    if (packet.head_size > kMaxHead || packet.size < packet.start) return false;
    if (packet.size > packet.start && !packet.data) return false;
    if (packet.write_index >= packet.Total()) return false;
  }
  for (Packet& packet : packets) queue_.push_back(std::move(packet));
  packets.clear();
  return true;
}

int BufferWriter::Send(int fd, int timeout_ms) {
  if (timeout_ms > 0) SocketUtil::SetBlock(fd, timeout_ms);
  int result = 0;
  while (!queue_.empty()) {
    // Each packet adds at most two entries, its unsent head and its unsent body, so 64 packets
    // need at most 128.
    struct iovec iov[kBatch * 2];
    size_t iov_count = 0;
    size_t packets = 0;
    for (auto it = queue_.begin(); it != queue_.end() && packets < kBatch; ++it, ++packets) {
      const Packet& packet = *it;
      uint32_t sent = packet.write_index;
      // write_index counts head bytes first: with a 4-byte head, a 100-byte body from start 0 and
      // write_index 10, the head is skipped and 94 body bytes go out from offset 6.
      if (sent < packet.head_size) {
        iov[iov_count].iov_base = const_cast<uint8_t*>(packet.head) + sent;
        iov[iov_count].iov_len = packet.head_size - sent;
        ++iov_count;
        sent = packet.head_size;
      }
      uint32_t body_sent = sent - packet.head_size;
      if (packet.start + body_sent < packet.size) {
        iov[iov_count].iov_base = packet.data.get() + packet.start + body_sent;
        iov[iov_count].iov_len = packet.size - packet.start - body_sent;
        ++iov_count;
      }
    }
    struct msghdr message = {};
    message.msg_iov = iov;
    message.msg_iovlen = iov_count;
    ssize_t taken = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (taken < 0) {
      // A full socket or an interruption is not an error: the queue is kept and 0 is returned so
      // the caller tries again later.
      result = (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
      break;
    }
    if (taken == 0) {
      result = 0;
      break;
    }
    // Retire the packets that went out whole; a partial one stays in front.
    size_t left = static_cast<size_t>(taken);
    bool partial = false;
    // taken is spread over the packets in queue order; whole ones are popped and the first one cut
    // short records how far it got in write_index.
    while (left > 0 && !queue_.empty()) {
      Packet& front = queue_.front();
      uint32_t remaining = front.Total() - front.write_index;
      if (left >= remaining) {
        left -= remaining;
        queue_.pop_front();
      } else {
        front.write_index += static_cast<uint32_t>(left);
        left = 0;
        partial = true;
      }
    }
    // A packet cut short means the socket took less than offered, so sending stops; when only
    // whole packets went out the next batch is built.
    if (partial) {
      result = static_cast<int>(taken);
      break;
    }
  }
  // Restores non-blocking mode after a send that was made to block with a timeout.
  if (timeout_ms > 0) SocketUtil::SetNonBlock(fd);
  return result;
}

}  // namespace rtsp
