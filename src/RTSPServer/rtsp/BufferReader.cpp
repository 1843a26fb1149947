// Input buffer of a connection.
#include "rtsp/BufferReader.h"

#include <string.h>
#include <sys/socket.h>

#include <algorithm>

namespace rtsp {

// The storage starts at initial_size but never above max_bytes.
BufferReader::BufferReader(uint32_t initial_size, uint32_t max_bytes)
    : buffer_(std::min(initial_size, max_bytes)), max_bytes_(max_bytes) {}

BufferReader::~BufferReader() = default;

void BufferReader::Retrieve(size_t len) {
  // Consuming everything resets both indices to 0, so later reads start at the front of the
  // storage again.
  if (len >= ReadableBytes()) {
    RetrieveAll();
    return;
  }
  reader_index_ += static_cast<uint32_t>(len);
}

// Unread bytes move to the front before the storage grows, so a reader that
// always leaves a partial frame behind never makes the buffer creep upwards.
uint32_t BufferReader::MakeRoom(uint32_t want) {
  uint32_t room = static_cast<uint32_t>(buffer_.size()) - writer_index_;
  if (room >= want) return want;
  if (reader_index_ > 0) {
    uint32_t readable = ReadableBytes();
    memmove(buffer_.data(), buffer_.data() + reader_index_, readable);
    reader_index_ = 0;
    writer_index_ = readable;
    room = static_cast<uint32_t>(buffer_.size()) - writer_index_;
    if (room >= want) return want;
  }
  // Growth asks for writer_index_ + want bytes but stops at max_bytes_, so the room returned can
  // be smaller than want, and 0 once the buffer is at its cap with no consumed bytes to reclaim.
  uint64_t wanted_size = static_cast<uint64_t>(writer_index_) + want;
  uint32_t new_size = static_cast<uint32_t>(std::min<uint64_t>(wanted_size, max_bytes_));
  if (new_size > buffer_.size()) buffer_.resize(new_size, 0);
  return static_cast<uint32_t>(buffer_.size()) - writer_index_;
}

int BufferReader::Read(int fd) {
  uint32_t room = MakeRoom(kReadChunk);
  // No room at all is reported like end of stream; full_ lets the caller tell the two apart.
  if (room == 0) {
    full_ = true;
    return 0;
  }
  ssize_t got = recv(fd, buffer_.data() + writer_index_, room, 0);
  if (got > 0) writer_index_ += static_cast<uint32_t>(got);
  return static_cast<int>(got);
}

bool BufferReader::Append(const char* data, uint32_t len) {
  // All or nothing: when the cap leaves less than len bytes of room nothing is copied.
  if (MakeRoom(len) < len) {
    full_ = true;
    return false;
  }
  memcpy(buffer_.data() + writer_index_, data, len);
  writer_index_ += len;
  return true;
}

uint32_t BufferReader::ReadUntilCrlf(std::string& out) {
  const char* begin = Peek();
  uint32_t readable = ReadableBytes();
  // Scanning back from the end finds the last CR LF, so every complete line is taken at once: with
  // "A\r\nB\r\nC" readable, 6 bytes are taken and "C" stays. Fewer than 2 readable bytes return 0
  // without a scan.
  for (uint32_t i = readable; i >= 2; --i) {
    if (begin[i - 2] == '\r' && begin[i - 1] == '\n') {
      out.assign(begin, i);
      Retrieve(i);
      return i;
    }
  }
  return 0;
}

}  // namespace rtsp
