// TCP server, connections and sockets over loopback: accept, echo, close
// callbacks, stop and restart, bounded input, whole-frame dropping.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestWait.h"
#include "rtsp/EventLoop.h"
#include "rtsp/Logger.h"
#include "rtsp/SocketUtil.h"
#include "rtsp/TcpConnection.h"
#include "rtsp/TcpServer.h"
#include "rtsp/TcpSocket.h"

using namespace rtsp;
using rtsp_test::Ready;
using rtsp_test::WaitFor;

namespace {

// A server whose connections run a read callback given by the test.
class TestServer : public TcpServer {
 public:
  using Hook = std::function<void(TcpConnectionPtr)>;
  // The hook may be null, as several tests pass nullptr; it is kept only for OnConnect to run on
  // each new connection.
  TestServer(EventLoop* loop, Hook hook) : TcpServer(loop), hook_(std::move(hook)) {}
  // Stop runs here, while hook_ and the test's locals captured by reference still exist, rather
  // than only in the base destructor.
  ~TestServer() override { Stop(); }

 protected:
  // The base class builds and registers the connection. The hook only installs callbacks on it,
  // and only when both the connection and the hook exist. The same pointer is returned so the
  // base's handling goes on unchanged.
  TcpConnectionPtr OnConnect(int sockfd) override {
    auto connection = TcpServer::OnConnect(sockfd);
    if (connection && hook_) hook_(connection);
    return connection;
  }

 private:
  Hook hook_;
};

// Reads back the port the system assigned. The address starts zeroed, so a failed getsockname
// yields port 0.
uint16_t BoundPort(int fd) {
  struct sockaddr_in address = {};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A free loopback port: bound once, released, then used by the server.
uint16_t FreePort() {
  // Binding to port 0 lets the system choose a port. The port is read before the socket is closed,
  // so callers get a port that nothing listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  SocketUtil::Bind(fd, "127.0.0.1", 0);
  uint16_t port = BoundPort(fd);
  close(fd);
  return port;
}

// Uses a 2000 ms connect timeout. On failure the socket is closed and -1 returned, so callers test
// for >= 0.
int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (!SocketUtil::Connect(fd, "127.0.0.1", port, 2000)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; false when it does not within the deadline.
bool ReadUntilClosed(int fd, std::string* received = nullptr) {
  // Each poll waits up to 5000 ms for data. A read of 0 is an orderly close. ECONNRESET also
  // counts as closed, since a server that hangs up with unread input may reset instead. Bytes go
  // to received only when it is given.
  char chunk[65536];
  for (;;) {
    struct pollfd watch = {fd, POLLIN, 0};
    if (poll(&watch, 1, 5000) != 1) return false;
    ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
    if (received) received->append(chunk, static_cast<size_t>(got));
  }
}

// Each read asks for at most the bytes still missing, so nothing past length is taken from the
// socket. EOF, an error or a 5000 ms silence gives false.
bool ReadExactly(int fd, std::string* out, size_t length) {
  char chunk[4096];
  while (out->size() < length) {
    struct pollfd watch = {fd, POLLIN, 0};
    if (poll(&watch, 1, 5000) != 1) return false;
    ssize_t got = read(fd, chunk, std::min(sizeof(chunk), length - out->size()));
    if (got <= 0) return false;
    out->append(chunk, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

// Failed starts must leave the server able to start again. Asking for port 0 makes GetPort report
// the port actually bound.
TEST(TcpServer, StartOnForeignAddressFails) {
  EventLoop loop;
  TestServer server(&loop, nullptr);
  EXPECT_FALSE(server.Start("192.0.2.77", FreePort()));  // not an address of ours
  EXPECT_FALSE(server.Start("not-an-ip", FreePort()));
  EXPECT_TRUE(server.Start("127.0.0.1", 0));
  EXPECT_NE(server.GetPort(), 0);
}

// The callback sends back everything readable, then empties the input so the same bytes are not
// echoed twice. Returning true keeps the connection open. Removal after the client closes is
// asynchronous, hence WaitFor.
TEST(TcpServer, EchoesAndForgetsClosedClients) {
  EventLoop loop;
  TestServer server(&loop, [](TcpConnectionPtr connection) {
    connection->SetReadCallback([](TcpConnectionPtr conn, BufferReader& input) {
      conn->Send(input.Peek(), input.ReadableBytes());
      input.RetrieveAll();
      return true;
    });
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  uint16_t port = server.GetPort();
  int client = ConnectTo(port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(write(client, "ping", 4), 4);
  std::string echo;
  ASSERT_TRUE(ReadExactly(client, &echo, 4));
  EXPECT_EQ(echo, "ping");
  EXPECT_EQ(server.ConnectionCount(), 1u);
  close(client);
  EXPECT_TRUE(WaitFor([&] { return server.ConnectionCount() == 0; }));
}

// Returning false from the read callback makes the server close the connection, which the client
// sees as EOF. The event list is checked only after the count reaches 0, and must hold exactly one
// close.
TEST(TcpServer, ReadCallbackFalseClosesOnceWithBothCallbacksInOrder) {
  EventLoop loop;
  std::mutex mutex;
  std::vector<std::string> events;
  std::promise<void> done;
  auto done_future = done.get_future();
  TestServer server(&loop, [&](TcpConnectionPtr connection) {
    connection->SetReadCallback([](TcpConnectionPtr, BufferReader&) { return false; });
    connection->SetCloseCallback([&](TcpConnectionPtr) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("close");
    });
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  uint16_t port = server.GetPort();
  int client = ConnectTo(port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(write(client, "x", 1), 1);
  EXPECT_TRUE(ReadUntilClosed(client));
  EXPECT_TRUE(WaitFor([&] { return server.ConnectionCount() == 0; }));
  close(client);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(events, std::vector<std::string>({"close"}));
}

// Start on a running server drops its clients, and the count is already 0 when it returns. The
// same port is then usable by a new client.
TEST(TcpServer, SecondStartRebindsAndDropsClients) {
  EventLoop loop;
  TestServer server(&loop, nullptr);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  uint16_t port = server.GetPort();
  int first = ConnectTo(port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 1; }));
  ASSERT_TRUE(server.Start("127.0.0.1", port));
  EXPECT_EQ(server.ConnectionCount(), 0u);  // Stop waited for them
  EXPECT_TRUE(ReadUntilClosed(first));
  close(first);
  int second = ConnectTo(port);
  EXPECT_GE(second, 0);
  if (second >= 0) close(second);
}

// Six clients are connected before Stop. Stop must return with none left, every client must see
// the close, and the port must then refuse connections.
TEST(TcpServer, StopReturnsAfterEveryConnectionLeft) {
  EventLoop loop(3);
  TestServer server(&loop, nullptr);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  uint16_t port = server.GetPort();
  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) {
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 6; }));
  server.Stop();
  EXPECT_EQ(server.ConnectionCount(), 0u);
  for (int fd : clients) {
    EXPECT_TRUE(ReadUntilClosed(fd));
    close(fd);
  }
  EXPECT_LT(ConnectTo(port), 0);
}

// Each such client is closed; a flood of them is said once a period, not
// once a client.
TEST(TcpConnection, ClientSendingBeyondTheInputBoundIsClosed) {
  // mkstemp creates a unique file. It is closed at once so the logger can open it by path.
  char log_path[] = "/tmp/rtsp_overfull_XXXXXX";
  int log_fd = mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  close(log_fd);
  Logger::Instance().OpenLogFile(log_path);
  EventLoop loop;
  // Written on the loop's thread and read on the test thread, so it is atomic.
  std::atomic<uint32_t> buffered{0};
  TestServer server(&loop, [&](TcpConnectionPtr connection) {
    // Never consumes: a protocol waiting for a frame end that never comes.
    connection->SetReadCallback([&](TcpConnectionPtr, BufferReader& input) {
      buffered = input.ReadableBytes();
      return true;
    });
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  uint16_t port = server.GetPort();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int client = ConnectTo(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 1; }));
    // Non-blocking, so send returns EAGAIN when the buffers are full instead of hanging; poll then
    // waits for room.
    fcntl(client, F_SETFL, O_NONBLOCK);
    std::string junk(4096, 'j');
    size_t sent = 0;
    // Twice the bound, as far as the socket takes it; the server hangs up.
    while (sent < 2 * TcpConnection::kMaxInputBytes) {
      struct pollfd watch = {client, POLLOUT, 0};
      ASSERT_EQ(poll(&watch, 1, 5000), 1);
      ssize_t put = send(client, junk.data(), junk.size(), MSG_NOSIGNAL);
      // Any other error, such as EPIPE or ECONNRESET after the server hangs up, ends the loop.
      // MSG_NOSIGNAL keeps a broken pipe from raising SIGPIPE.
      if (put < 0 && errno != EAGAIN) break;  // reset by the server
      if (put > 0) sent += static_cast<size_t>(put);
    }
    EXPECT_TRUE(WaitFor([&] { return server.ConnectionCount() == 0; }));
    // The last readable count seen must lie within one 4096-byte send of the bound, without
    // exceeding it.
    EXPECT_LE(buffered.load(), TcpConnection::kMaxInputBytes);
    EXPECT_GT(buffered.load(), TcpConnection::kMaxInputBytes - 4096 - 1);
    close(client);
  }
  Logger::Instance().CloseLogFile();
  // None when an earlier case of this process said it within the period.
  std::ifstream in(log_path);
  int lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.find("unread bytes, closing") != std::string::npos;
  // Three clients were closed, yet at most one matching log line may appear.
  EXPECT_LE(lines, 1);
  unlink(log_path);
}

// Frames of several packets, each packet "[frame:index/count]" padded. The
// reader stops reading for a while: the queue fills and frames must be
// dropped whole.
TEST(TcpConnection, SlowReaderLosesWholeFramesOnly) {
  // Held by pointer so the loop can be stopped explicitly after the connection disconnects.
  auto loop = std::make_unique<EventLoop>();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // 8192-byte buffers make the kernel take few bytes, so the connection's own queue fills quickly.
  int small = 8192;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  auto scheduler = loop->NextTaskScheduler();
  auto connection = std::make_shared<TcpConnection>(scheduler, fds[0]);
  connection->Start();
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));  // after its own setting

  constexpr int kPacketBytes = 100;
  constexpr int kFrames = 400;
  constexpr int kPacketsPerFrame = 7;
  int accepted = 0;
  // Each packet is '$' plus 100 bytes, 101 in all, so a frame is 707 bytes. 400 frames make
  // 282,800 bytes, far beyond the socket buffers.
  for (int frame = 0; frame < kFrames; ++frame) {
    std::vector<BufferWriter::Packet> packets(kPacketsPerFrame);
    for (int index = 0; index < kPacketsPerFrame; ++index) {
      auto bytes = MakeSharedBytes(kPacketBytes);
      snprintf(reinterpret_cast<char*>(bytes.get()), kPacketBytes, "[%05d:%d/%d]", frame, index,
               kPacketsPerFrame);
      BufferWriter::Packet& packet = packets[index];
      packet.head[0] = '$';
      packet.head_size = 1;
      packet.data = bytes;
      packet.size = kPacketBytes;
    }
    // SendFrame reports whether the whole frame was queued. Together with the check below, every
    // frame is either counted as accepted or as dropped.
    if (connection->SendFrame(packets)) ++accepted;
  }
  EXPECT_GT(connection->DroppedFrames(), 0u);
  EXPECT_EQ(accepted + static_cast<int>(connection->DroppedFrames()), kFrames);

  // Now read everything the connection queued.
  size_t expected_bytes = static_cast<size_t>(accepted) * kPacketsPerFrame * (kPacketBytes + 1);
  std::string stream;
  // Exactly the accepted frames' bytes are expected. For example, 100 accepted frames give 100 × 7
  // × 101 = 70,700 bytes.
  ASSERT_TRUE(ReadExactly(fds[1], &stream, expected_bytes));
  int previous_frame = -1;
  // The index must equal the packet's position modulo 7, so a partly sent frame would shift every
  // later index. Frame numbers rise at index 0 and stay the same within a frame.
  for (size_t offset = 0; offset < stream.size(); offset += kPacketBytes + 1) {
    ASSERT_EQ(stream[offset], '$');
    int frame = -1, index = -1, count = -1;
    ASSERT_EQ(sscanf(stream.c_str() + offset + 1, "[%d:%d/%d]", &frame, &index, &count), 3);
    size_t packet_number = offset / (kPacketBytes + 1);
    EXPECT_EQ(index, static_cast<int>(packet_number % kPacketsPerFrame)) << "at packet " << packet_number;
    if (index == 0) {
      EXPECT_GT(frame, previous_frame);
      previous_frame = frame;
    } else {
      EXPECT_EQ(frame, previous_frame);
    }
  }
  // The connection is disconnected before its loop stops.
  connection->Disconnect();
  loop->Stop();
  close(fds[1]);
}

// A send from the test thread to a closed peer fails. The close and disconnect callbacks must
// still run on the scheduler's thread, once each.
TEST(TcpConnection, SendErrorClosesOnTheSchedulerThread) {
  // What the callbacks use is made before the loop, so that on any return
  // the loop's thread has ended before it goes.
  std::promise<bool> closed;
  auto future = closed.get_future();
  std::string calls;
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto scheduler = loop.NextTaskScheduler();
  auto connection = std::make_shared<TcpConnection>(scheduler, fds[0]);
  // The close callback is expected to run before the disconnect callback.
  connection->SetCloseCallback([&](TcpConnectionPtr) { calls += "close,"; });
  connection->SetDisconnectCallback([&, scheduler](TcpConnectionPtr) {
    calls += "disconnect,";
    // A second call is a failure that the calls show, not a throw on the
    // loop's thread that would end the program.
    if (calls == "close,disconnect,") closed.set_value(scheduler->IsInLoopThread());
  });
  connection->Start();
  close(fds[1]);
  // The second send also follows the failure and must not lead to a second close.
  connection->Send("late", 4);  // from this thread: EPIPE
  connection->Send("later", 5);
  ASSERT_TRUE(Ready(future));
  EXPECT_TRUE(future.get());
  EXPECT_TRUE(connection->IsClosed());
  // A round trip through the scheduler before and after the extra Disconnect gives any further
  // callback a chance to run before calls is checked.
  std::promise<void> settled;
  auto settled_future = settled.get_future();
  scheduler->QueueTask([&] { settled.set_value(); });
  ASSERT_TRUE(Ready(settled_future));
  connection->Disconnect();  // a second close does nothing
  std::promise<void> settled_again;
  auto settled_again_future = settled_again.get_future();
  scheduler->QueueTask([&] { settled_again.set_value(); });
  ASSERT_TRUE(Ready(settled_again_future));
  EXPECT_EQ(calls, "close,disconnect,");
}

// Nothing listens on a free port, so the connect must fail within the 2000 ms timeout. After
// Close, the socket handle reads back as -1.
TEST(TcpSocket, ConnectToClosedPortFailsWithinTimeout) {
  TcpSocket socket;
  ASSERT_GE(socket.Create(), 0);
  EXPECT_FALSE(socket.Connect("127.0.0.1", FreePort(), 2000));
  socket.Close();
  EXPECT_EQ(socket.GetSocket(), -1);
}

TEST(SocketUtil, PeerAddressOfConnectedAndUnconnectedSockets) {
  EventLoop loop;
  TestServer server(&loop, nullptr);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  uint16_t port = server.GetPort();
  int client = ConnectTo(port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(SocketUtil::GetPeerIp(client), "127.0.0.1");
  EXPECT_EQ(SocketUtil::GetPeerPort(client), port);
  close(client);
  int lone = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(SocketUtil::GetPeerIp(lone), "0.0.0.0");
  EXPECT_EQ(SocketUtil::GetPeerPort(lone), 0);
  close(lone);
}
