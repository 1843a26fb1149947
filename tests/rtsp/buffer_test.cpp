// Input buffer and output queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rtsp/BufferReader.h"
#include "rtsp/BufferWriter.h"

using rtsp::BufferReader;
using rtsp::BufferWriter;

namespace {

// A connected pair of Unix stream sockets, both nonblocking. Reading an empty end or writing to a
// full one returns an error at once instead of blocking.
struct SocketPair {
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
  }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  // Reads until read returns 0 (peer shut down) or -1 (nothing more for now on a nonblocking
  // socket). It returns everything gathered up to that point.
  std::string Drain(int fd) {
    std::string all;
    char chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof(chunk))) > 0) all.append(chunk, static_cast<size_t>(got));
    return all;
  }
  int fds[2] = {-1, -1};
};

// Copies the unconsumed bytes, starting at Peek for ReadableBytes bytes, without consuming them.
std::string Readable(const BufferReader& buffer) {
  return std::string(buffer.Peek(), buffer.ReadableBytes());
}

}  // namespace

TEST(BufferReader, RetrieveConsumesAndResets) {
  BufferReader buffer;
  ASSERT_TRUE(buffer.Append("abcdef", 6));
  buffer.Retrieve(2);
  EXPECT_EQ(Readable(buffer), "cdef");
  buffer.Retrieve(100);  // more than readable: everything
  EXPECT_EQ(buffer.ReadableBytes(), 0u);
  ASSERT_TRUE(buffer.Append("xy", 2));
  EXPECT_EQ(Readable(buffer), "xy");
  buffer.RetrieveAll();
  EXPECT_EQ(buffer.ReadableBytes(), 0u);
}

// Everything up to and including the last "\r\n" is taken. A bare "\n" does not end a line, but it
// goes along with a later "\r\n": "a\nb\r\nc\n" takes "a\nb\r\n" and leaves "c\n". A trailing lone
// "\r" waits for its "\n".
TEST(BufferReader, ReadUntilCrlfTakesAllCompleteLines) {
  struct Case {
    std::string input;
    std::string taken;
    std::string left;
  };
  const Case cases[] = {
      {"line one\r\nline two\r\npart", "line one\r\nline two\r\n", "part"},
      {"no end yet", "", "no end yet"},
      {"only\r", "", "only\r"},
      {"\r\n", "\r\n", ""},
      {"a\nb\r\nc\n", "a\nb\r\n", "c\n"},
  };
  for (const Case& c : cases) {
    BufferReader buffer;
    ASSERT_TRUE(buffer.Append(c.input.data(), static_cast<uint32_t>(c.input.size())));
    std::string out;
    uint32_t length = buffer.ReadUntilCrlf(out);
    EXPECT_EQ(length, c.taken.size()) << c.input;
    EXPECT_EQ(out, c.taken) << c.input;
    EXPECT_EQ(Readable(buffer), c.left) << c.input;
  }
}

// Read returns the byte count, a negative value when the nonblocking socket has nothing, and 0
// once the peer has shut down writing.
TEST(BufferReader, ReadsFromSocketAndReportsEnd) {
  SocketPair pair;
  BufferReader buffer;
  ASSERT_EQ(write(pair.fds[1], "hello", 5), 5);
  EXPECT_EQ(buffer.Read(pair.fds[0]), 5);
  EXPECT_EQ(Readable(buffer), "hello");
  EXPECT_LT(buffer.Read(pair.fds[0]), 0);  // nothing there yet
  shutdown(pair.fds[1], SHUT_WR);
  EXPECT_EQ(buffer.Read(pair.fds[0]), 0);
  EXPECT_FALSE(buffer.IsFull());
}

TEST(BufferReader, BoundedInputReportsFull) {
  SocketPair pair;
  // The second argument caps buffered input at 10000 bytes. 12000 bytes are written, so 2000 stay
  // in the socket.
  BufferReader buffer(16, 10000);
  std::string data(12000, 'z');
  ASSERT_EQ(write(pair.fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  int got;
  uint32_t total = 0;
  while ((got = buffer.Read(pair.fds[0])) > 0) total += static_cast<uint32_t>(got);
  // Read returns 0 both at end of stream and when the cap is reached. IsFull tells the two apart,
  // and here it is the cap.
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(buffer.IsFull());
  EXPECT_EQ(total, 10000u);
  EXPECT_EQ(buffer.ReadableBytes(), 10000u);
}

TEST(BufferReader, ConsumedBytesMakeRoomWithinTheBound) {
  // A reader that keeps up, even one that always leaves a partial frame
  // behind, never reaches the bound.
  SocketPair pair;
  BufferReader buffer(16, 8192);
  std::string chunk(3000, 'q');
  // Each round adds 3000 bytes and keeps 7, so at most 3007 bytes are ever unread. The bound must
  // count unconsumed bytes, not every byte read over 50 rounds (150000).
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(write(pair.fds[1], chunk.data(), chunk.size()), 3000);
    while (buffer.Read(pair.fds[0]) > 0) {
    }
    ASSERT_FALSE(buffer.IsFull()) << "round " << round;
    buffer.Retrieve(buffer.ReadableBytes() - 7);  // keep a partial frame
  }
}

TEST(BufferWriter, RefusesEmptyAndOverflowingPackets) {
  // The capacity counts packets, not bytes: 500 one-byte packets fill it. A zero-length packet is
  // refused outright.
  BufferWriter writer(500);
  EXPECT_FALSE(writer.Append("x", 0));
  EXPECT_FALSE(writer.Append("abc", 3, 3));  // nothing after the index
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(writer.Append("p", 1));
  EXPECT_FALSE(writer.Append("p", 1));  // the 501st
  EXPECT_EQ(writer.Size(), 500u);
  EXPECT_EQ(writer.Room(), 0u);
}

// An empty queue sends nothing and returns 0, the same value as a complete send below.
TEST(BufferWriter, SendOnEmptyQueueReturnsZero) {
  SocketPair pair;
  BufferWriter writer;
  EXPECT_EQ(writer.Send(pair.fds[0]), 0);
}

TEST(BufferWriter, SharedBytesAndHeadsGoOutInOrder) {
  SocketPair pair;
  BufferWriter writer;
  auto shared = rtsp::MakeSharedBytes(8);
  memcpy(shared.get(), "01234567", 8);
  // The data is taken from start index 5 up to size 8, giving "567". In a Packet, start and size
  // likewise bound the slice [start, size): start 2 and size 4 give "23".
  ASSERT_TRUE(writer.Append(shared, 8, 5));  // from index 5: "567"
  std::vector<BufferWriter::Packet> frame(2);
  for (auto& packet : frame) {
    packet.head[0] = '<';
    packet.head[1] = '>';
    packet.head_size = 2;
    packet.data = shared;
    packet.start = 2;
    packet.size = 4;
  }
  // Each packet's head bytes go out before its data slice, and packets leave in queue order. The
  // wire therefore carries "567", then "<>23" twice, then "!".
  ASSERT_TRUE(writer.AppendAll(frame));
  ASSERT_TRUE(writer.Append("!", 1));
  EXPECT_EQ(writer.Send(pair.fds[0]), 0);
  EXPECT_TRUE(writer.IsEmpty());
  EXPECT_EQ(pair.Drain(pair.fds[1]), "567<>23<>23!");
}

// One packet is already queued under a capacity of 3, so three more would make 4. AppendAll then
// queues none of them, and Size stays 1. Two more fill the queue exactly.
TEST(BufferWriter, AppendAllIsAllOrNothing) {
  BufferWriter writer(3);
  ASSERT_TRUE(writer.Append("a", 1));
  std::vector<BufferWriter::Packet> frame(3);
  for (auto& packet : frame) {
    packet.data = rtsp::MakeSharedBytes(1);
    packet.size = 1;
  }
  EXPECT_FALSE(writer.AppendAll(frame));
  EXPECT_EQ(writer.Size(), 1u);
  frame.pop_back();
  EXPECT_TRUE(writer.AppendAll(frame));
  EXPECT_EQ(writer.Size(), 3u);
}

TEST(BufferWriter, PartialSendResumesAtTheSameByte) {
  SocketPair pair;
  int small = 4096;
  // Small socket buffers against 40000 queued bytes force Send to stop partway. Each round drains
  // the receiver so the next Send can continue from the byte where the last one stopped.
  setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(pair.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  BufferWriter writer;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    std::string packet(1000, static_cast<char>('a' + i % 26));
    expected += packet;
    ASSERT_TRUE(writer.Append(packet.data(), static_cast<uint32_t>(packet.size())));
  }
  std::string received;
  int rounds = 0;
  while (!writer.IsEmpty()) {
    // A would-block ending must not be reported as negative, or the loop would stop with data
    // still queued.
    ASSERT_GE(writer.Send(pair.fds[0]), 0);
    received += pair.Drain(pair.fds[1]);
    ASSERT_LT(++rounds, 10000);
  }
  EXPECT_GT(rounds, 1);  // the socket did take only part of the queue at first
  received += pair.Drain(pair.fds[1]);
  EXPECT_EQ(received, expected);
}

TEST(BufferWriter, ErrorOtherThanWouldBlockIsNegative) {
  int fds[2];
  // With the peer closed, the write fails, and Send has to report that as negative, unlike the
  // non-negative returns of a would-block send.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  BufferWriter writer;
  ASSERT_TRUE(writer.Append("data", 4));
  EXPECT_LT(writer.Send(fds[0]), 0);  // EPIPE, without a SIGPIPE
  close(fds[0]);
}
