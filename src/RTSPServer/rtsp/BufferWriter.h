// Output queue of a connection: whole packets, kept until the non-blocking
// socket takes them. A packet may carry a small head of its own (an RTP
// client's interleaved prefix and header) in front of shared bytes, so one
// payload can be queued on many connections without a copy.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "rtsp/Bytes.h"

namespace rtsp {

class BufferWriter {
 public:
  static constexpr uint32_t kMaxHead = 16;

  struct Packet {
    uint8_t head[kMaxHead] = {};
    uint32_t head_size = 0;
    SharedBytes data;
    uint32_t start = 0;        // first byte of data to send
    uint32_t size = 0;         // data ends here
    uint32_t write_index = 0;  // bytes already sent, head first

    uint32_t Total() const { return head_size + (size - start); }
  };

  explicit BufferWriter(int max_queue_length = 500);

  // Shares the bytes; refused (false) when size <= index or the queue is full.
  bool Append(SharedBytes data, uint32_t size, uint32_t index = 0);
  // Copies the bytes; the same refusals.
  bool Append(const char* data, uint32_t size, uint32_t index = 0);
  // All packets or none: refused when they do not all fit (or one is empty).
  bool AppendAll(std::vector<Packet>& packets);

  // Sends as much as the socket takes. With timeout_ms > 0 the socket blocks
  // for up to that long per send. Returns 0 when drained or when the socket
  // is full (EAGAIN/EINTR), the bytes taken when a packet went out only in
  // part, and a negative value on any other error.
  int Send(int fd, int timeout_ms = 0);

  bool IsEmpty() const { return queue_.empty(); }
  uint32_t Size() const { return static_cast<uint32_t>(queue_.size()); }
  uint32_t Room() const;

 private:
  std::deque<Packet> queue_;
  int max_queue_length_;
};

}  // namespace rtsp
