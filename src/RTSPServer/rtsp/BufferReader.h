// Input buffer of a connection: the socket is read into it and the protocol
// layer takes complete lines and frames from it. It holds at most a bounded
// number of bytes; a peer that sends more than that without it being
// consumed is cut off (Read reports 0 and IsFull() becomes true).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace rtsp {

class BufferReader {
 public:
  static constexpr uint32_t kReadChunk = 4096;
  static constexpr uint32_t kDefaultMaxBytes = 102400000;

  explicit BufferReader(uint32_t initial_size = 2048, uint32_t max_bytes = kDefaultMaxBytes);
  virtual ~BufferReader();

  uint32_t ReadableBytes() const { return writer_index_ - reader_index_; }
  const char* Peek() const { return buffer_.data() + reader_index_; }
  // Consumes len bytes (all of them when len is larger).
  void Retrieve(size_t len);
  void RetrieveAll() { reader_index_ = writer_index_ = 0; }

  // One recv of up to 4096 bytes. >0 bytes read, 0 end of stream (or the
  // buffer is full), <0 error (errno tells; EAGAIN means nothing yet).
  int Read(int fd);
  // Takes every complete line (through the last CR LF) into out; returns its
  // length, 0 when there is no CR LF yet.
  uint32_t ReadUntilCrlf(std::string& out);

  bool IsFull() const { return full_; }
  uint32_t MaxBytes() const { return max_bytes_; }

  // For tests and for frames built by hand: appends bytes as if read.
  bool Append(const char* data, uint32_t len);

 private:
  // Makes room for up to want bytes after the writer index; returns the room.
  uint32_t MakeRoom(uint32_t want);

  std::vector<char> buffer_;
  uint32_t reader_index_ = 0;
  uint32_t writer_index_ = 0;
  uint32_t max_bytes_;
  bool full_ = false;
};

}  // namespace rtsp
