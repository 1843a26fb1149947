// The network adapter: errno codes, socket wrappers on loopback, the DNS cache
// against the system resolver (with a private /etc/hosts in a mount namespace
// of the test process) and the connect-to-host helper.
#include "orvi_adapter/network/uni_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "HighDescriptors.h"
#include "SelfCommand.h"
#include "sdk_test_env.h"

namespace {

const uint32_t kLoopback = 0x7F000001;

// A TCP listener on 127.0.0.1 with a free port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = unw_socket_create(0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, unw_bind(fd, kLoopback, 0));
    EXPECT_EQ(0, unw_listen(fd, 4));
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// A port nobody listens on.
uint16_t ClosedPort() {
  Listener l;
  uint16_t port = l.port;
  return port;
}

TEST(UniNetworkTest, ErrnoCodesFollowTheTable) {
  sdktest::EnsureBase();
  EXPECT_EQ(28u, sizeof(unw_errno_trans) / sizeof(unw_errno_trans[0]));
  struct Case {
    int err;
    int code;
  } cases[] = {
      {EINTR, -2},       {EBADF, -3},         {EAGAIN, -4},        {EWOULDBLOCK, -4}, {EINVAL, -7},
      {EPIPE, -11},      {ECONNRESET, -20},   {ETIMEDOUT, -24},    {ECONNREFUSED, -25}, {ENOMEM, -28},
      {EMSGSIZE, -29},   {ENOENT, -102},      {EACCES, -113},
  };
  for (const auto& c : cases) {
    errno = c.err;
    EXPECT_EQ(c.code, unw_get_errno()) << strerror(c.err);
  }
}

TEST(UniNetworkTest, NegativeSocketsAndNullTextsGiveTheirCodes) {
  sdktest::EnsureBase();
  char buf[4];
  EXPECT_EQ(-3001, unw_connect(-1, kLoopback, 80));
  EXPECT_EQ(-3001, unw_bind(-1, kLoopback, 0));
  EXPECT_EQ(-3001, unw_listen(-1, 1));
  EXPECT_EQ(-3001, unw_accept(-1, nullptr, nullptr));
  EXPECT_EQ(-3001, unw_send(-1, buf, 1));
  EXPECT_EQ(-3002, unw_recv(-2, buf, 1));
  EXPECT_EQ(-3001, unw_send_to(-1, buf, 1, kLoopback, 9));
  EXPECT_EQ(-3001, unw_recvfrom(-1, buf, 1, nullptr, nullptr));
  EXPECT_EQ(-3000, unw_bind_to_ip(3, nullptr));
  EXPECT_EQ(-3000, unw_select(0, nullptr, nullptr, nullptr, 10));
  EXPECT_EQ(-3001, unw_select(-1, nullptr, nullptr, nullptr, 10));
  EXPECT_EQ(-1, unw_get_nonblock(-1));
  EXPECT_EQ(0x01020304u, unw_str2addr("1.2.3.4"));
  EXPECT_EQ(0xFFFFFFFFu, unw_str2addr(nullptr));
  EXPECT_EQ(0xFFFFFFFFu, unw_str2addr("not an address"));
}

TEST(UniNetworkTest, TcpWrappersCarryHostOrderAddresses) {
  sdktest::EnsureBase();
  Listener server;
  int client = unw_socket_create(0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(0, unw_connect(client, kLoopback, server.port));
  uint32_t peer = 0;
  uint16_t peer_port = 0;
  int accepted = unw_accept(server.fd, &peer, &peer_port);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(kLoopback, peer);
  EXPECT_NE(0, peer_port);

  EXPECT_EQ(0, unw_disable_nagle(client));
  EXPECT_EQ(0, unw_set_reuse(client));
  EXPECT_EQ(0, unw_set_keepalive(client, 1, 30, 5, 3));
  EXPECT_EQ(0, unw_set_cloexec(client));
  EXPECT_NE(0, fcntl(client, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(0, unw_set_timeout(client, 1500, 0));
  // qemu-user (7.2) hands back only the first word of a 32-bit target's
  // 64-bit time option: there the kernel's answer is not read.
  if (!UnderEmulator()) {
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);
  }
  EXPECT_EQ(-1, unw_set_keepalive(-1, 1, 30, 5, 3));

  EXPECT_EQ(5, unw_send(client, "hello", 5));
  char buf[16] = {};
  EXPECT_EQ(5, unw_recv_nd_size(accepted, buf, sizeof(buf), 5));
  EXPECT_STREQ("hello", buf);

  // Non-blocking: a receive with nothing there would block.
  EXPECT_EQ(0, unw_get_nonblock(accepted));
  EXPECT_EQ(0, unw_set_block(accepted, 0));
  EXPECT_EQ(-1, unw_recv(accepted, buf, sizeof(buf)));
  EXPECT_EQ(-4, unw_get_errno());
  EXPECT_EQ(1, unw_get_nonblock(accepted));
  EXPECT_EQ(0, unw_set_block(accepted, 1));
  EXPECT_EQ(0, unw_get_nonblock(accepted));

  // select: nothing to read within 20 ms, then readable.
  fd_set rset;
  FD_ZERO(&rset);
  FD_SET(accepted, &rset);
  EXPECT_EQ(0, unw_select(accepted + 1, &rset, nullptr, nullptr, 20));
  unw_send(client, "x", 1);
  FD_ZERO(&rset);
  FD_SET(accepted, &rset);
  EXPECT_EQ(1, unw_select(accepted + 1, &rset, nullptr, nullptr, 0));

  // A peer that went away gives EPIPE (or a reset), not a signal.
  close(accepted);
  for (int i = 0; i < 100; ++i) {
    if (unw_send(client, buf, sizeof(buf)) < 0) break;
  }
  int code = unw_get_errno();
  EXPECT_TRUE(code == -11 || code == -20) << code;
  close(client);
}

// poll takes descriptors of any number, where an fd_set ends at FD_SETSIZE.
TEST(UniNetworkTest, PollWaitsOnDescriptorsAboveTheSelectLimit) {
  sdktest::EnsureBase();
  HighDescriptors high;
  Listener server;
  ASSERT_GE(server.fd, FD_SETSIZE);
  int client = unw_socket_create(0);
  ASSERT_EQ(0, unw_connect(client, kLoopback, server.port));
  int accepted = unw_accept(server.fd, nullptr, nullptr);
  ASSERT_GE(accepted, FD_SETSIZE);

  EXPECT_EQ(0, unw_poll(accepted, POLLIN, 20));
  EXPECT_EQ(POLLOUT, unw_poll(accepted, POLLOUT, 20));
  unw_send(client, "x", 1);
  EXPECT_EQ(POLLIN, unw_poll(accepted, POLLIN, 0));
  char byte;
  EXPECT_EQ(1, unw_recv(accepted, &byte, 1));
  // A peer that closes makes the socket readable: the receive reports the end.
  close(client);
  EXPECT_NE(0, unw_poll(accepted, POLLIN, 1000) & (POLLIN | POLLHUP));
  EXPECT_EQ(0, unw_recv(accepted, &byte, 1));
  close(accepted);

  EXPECT_EQ(-3001, unw_poll(-1, POLLIN, 10));
  // select cannot take such a descriptor: refused instead of reading past the sets.
  errno = 0;
  EXPECT_EQ(-1, unw_select(FD_SETSIZE + 1, nullptr, nullptr, nullptr, 10));
  EXPECT_EQ(EINVAL, errno);
}

TEST(UniNetworkTest, RecvExactSize) {
  sdktest::EnsureBase();
  Listener server;
  int client = unw_socket_create(0);
  ASSERT_EQ(0, unw_connect(client, kLoopback, server.port));
  int peer = unw_accept(server.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buf[64];
  EXPECT_EQ(-1, unw_recv_nd_size(peer, nullptr, 8, 4));
  EXPECT_EQ(-1, unw_recv_nd_size(peer, buf, 4, 8));
  EXPECT_EQ(0, unw_recv_nd_size(peer, buf, sizeof(buf), 0));

  // Bytes dribbling in from another thread are collected.
  std::thread writer([client] {
    for (int i = 0; i < 10; ++i) unw_send(client, "0123456789", 10);
  });
  char big[100];
  EXPECT_EQ(100, unw_recv_nd_size(peer, big, sizeof(big), 100));
  writer.join();
  EXPECT_EQ(0, memcmp(big + 90, "0123456789", 10));

  // A peer that closes after half the bytes.
  unw_send(client, "abcd", 4);
  close(client);
  EXPECT_EQ(-ENOENT, unw_recv_nd_size(peer, buf, sizeof(buf), 8));
  close(peer);
}

TEST(UniNetworkTest, UdpWrappersFillTheSender) {
  sdktest::EnsureBase();
  int rx = unw_socket_create(1);
  int tx = unw_socket_create(1);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  ASSERT_EQ(0, unw_bind_to_ip(rx, "127.0.0.1"));
  ASSERT_EQ(0, unw_bind(tx, kLoopback, 0));
  EXPECT_EQ(0, unw_set_broadcast(tx));
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t rx_port = ntohs(sa.sin_port);
  getsockname(tx, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t tx_port = ntohs(sa.sin_port);

  EXPECT_EQ(3, unw_send_to(tx, "abc", 3, kLoopback, rx_port));
  char buf[8] = {};
  uint32_t from = 0;
  uint16_t from_port = 0;
  EXPECT_EQ(3, unw_recvfrom(rx, buf, sizeof(buf), &from, &from_port));
  EXPECT_EQ(kLoopback, from);
  EXPECT_EQ(tx_port, from_port);

  // Nothing received: the outs stay as they were.
  unw_set_block(rx, 0);
  from = 7;
  from_port = 7;
  EXPECT_EQ(-1, unw_recvfrom(rx, buf, sizeof(buf), &from, &from_port));
  EXPECT_EQ(7u, from);
  EXPECT_EQ(7, from_port);
  close(rx);
  close(tx);
}

// The resolver of this process reads a hosts file of the test's own: the test
// gets a private mount namespace with that file bound over /etc/hosts, and a
// resolv.conf that points at loopback, so no query leaves the machine.
class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_EQ(0, unshare(CLONE_NEWNS)) << strerror(errno);
    ASSERT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
    char dir[] = "/tmp/sdkdns.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    hosts_ = dir_ + "/hosts";
    std::string resolv = dir_ + "/resolv.conf";
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    SetHosts("");
    ASSERT_EQ(0, mount(hosts_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr)) << strerror(errno);
    ASSERT_EQ(0, mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr)) << strerror(errno);
    g_now = 1000;
    unw_dns_cache_release();  // a cache another test left
    unw_dns_cache_set_clock([] { return g_now; });
    ASSERT_EQ(0, unw_dns_cache_init());
  }

  void TearDown() override {
    unw_dns_cache_release();
    umount("/etc/hosts");
    umount("/etc/resolv.conf");
    std::remove(hosts_.c_str());
    std::remove((dir_ + "/resolv.conf").c_str());
    rmdir(dir_.c_str());
  }

  // Rewrites the file in place: the bind mount keeps pointing at it.
  void SetHosts(const std::string& lines) {
    std::ofstream(hosts_, std::ios::trunc) << "127.0.0.1 localhost\n" << lines;
  }

  static uint32_t Lookup(const char* host) {
    uint32_t addr = 0;
    int ret = unw_gethostbyname(host, &addr, nullptr);
    return ret == 0 ? addr : static_cast<uint32_t>(ret);
  }

  static inline uint64_t g_now = 0;
  std::string dir_;
  std::string hosts_;
};

TEST_F(DnsCacheTest, AnswersFromTheCacheUntilTheEntryExpires) {
  EXPECT_EQ(-1, unw_dns_cache_init());
  SetHosts("10.1.1.1 api.example.test\n");
  EXPECT_EQ(0x0A010101u, Lookup("api.example.test"));
  EXPECT_TRUE(sdktest::LogHas("store dns info to position 7 for api.example.test 0x0a010101"));
  SetHosts("10.1.1.2 api.example.test\n");
  EXPECT_EQ(0x0A010101u, Lookup("api.example.test"));   // cached

  g_now += UNW_DNS_DEFAULT_TTL_MS - 1;
  EXPECT_EQ(0x0A010101u, Lookup("api.example.test"));
  g_now += 1;
  EXPECT_EQ(0x0A010102u, Lookup("api.example.test"));   // expired: resolved afresh

  unw_dns_cache_set_ttl(50);
  SetHosts("10.1.1.3 api.example.test\n");
  g_now += UNW_DNS_DEFAULT_TTL_MS;
  EXPECT_EQ(0x0A010103u, Lookup("api.example.test"));
  SetHosts("10.1.1.4 api.example.test\n");
  g_now += 49;
  EXPECT_EQ(0x0A010103u, Lookup("api.example.test"));
  g_now += 1;
  EXPECT_EQ(0x0A010104u, Lookup("api.example.test"));
}

TEST_F(DnsCacheTest, MatchesWholeHostNamesOnly) {
  SetHosts("10.2.0.1 api.example.test\n10.2.0.2 api.example.test.evil\n10.2.0.3 api.example.tes\n");
  EXPECT_EQ(0x0A020001u, Lookup("api.example.test"));
  EXPECT_EQ(0x0A020002u, Lookup("api.example.test.evil"));
  EXPECT_EQ(0x0A020003u, Lookup("api.example.tes"));
  SetHosts("");
  // All three cached under their own names.
  EXPECT_EQ(0x0A020001u, Lookup("api.example.test"));
  EXPECT_EQ(0x0A020002u, Lookup("api.example.test.evil"));
  EXPECT_EQ(0x0A020003u, Lookup("api.example.tes"));
  // Unknown names are not answered by a cached one they begin with.
  EXPECT_EQ(static_cast<uint32_t>(-3000), Lookup("api.example.test.other"));
  EXPECT_TRUE(sdktest::LogHas("gethostbyname error"));
}

TEST_F(DnsCacheTest, ANinthHostIsResolvedEveryTimeAndNeverStored) {
  std::string lines;
  for (int i = 0; i < 9; ++i) lines += "10.3.0." + std::to_string(i + 1) + " h" + std::to_string(i) + ".test\n";
  SetHosts(lines);
  for (int i = 0; i < 9; ++i) {
    std::string host = "h" + std::to_string(i) + ".test";
    EXPECT_EQ(0x0A030001u + i, Lookup(host.c_str()));
  }
  SetHosts("10.3.1.9 h8.test\n");
  EXPECT_EQ(0x0A030109u, Lookup("h8.test"));
  SetHosts("10.3.2.9 h8.test\n");
  EXPECT_EQ(0x0A030209u, Lookup("h8.test"));
  EXPECT_EQ(0x0A030001u, Lookup("h0.test"));   // the first eight stay cached

  // Expired entries make room again.
  g_now += UNW_DNS_DEFAULT_TTL_MS;
  EXPECT_EQ(0x0A030209u, Lookup("h8.test"));
  SetHosts("");
  EXPECT_EQ(0x0A030209u, Lookup("h8.test"));
}

TEST_F(DnsCacheTest, DeleteClearAndHook) {
  SetHosts("10.4.0.1 a.test\n10.4.0.2 b.test\n");
  EXPECT_EQ(0x0A040001u, Lookup("a.test"));
  EXPECT_EQ(0x0A040002u, Lookup("b.test"));
  SetHosts("10.4.1.1 a.test\n10.4.1.2 b.test\n");
  EXPECT_EQ(-1, unw_dns_cache_del(nullptr));
  EXPECT_EQ(0, unw_dns_cache_del("a.tes"));   // no entry of that name
  EXPECT_EQ(0x0A040001u, Lookup("a.test"));
  EXPECT_EQ(0, unw_dns_cache_del("a.test"));
  EXPECT_TRUE(sdktest::LogHas("clean dns info for a.test"));
  EXPECT_EQ(0x0A040101u, Lookup("a.test"));
  EXPECT_EQ(0x0A040002u, Lookup("b.test"));
  EXPECT_EQ(0, unw_dns_cache_clear());
  EXPECT_EQ(0x0A040102u, Lookup("b.test"));

  unw_reg_gethostbyname([](const char* host, uint32_t* addr, void* arg) {
    *addr = static_cast<uint32_t>(strlen(host)) + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    return 0;
  });
  uint32_t addr = 0;
  EXPECT_EQ(0, unw_gethostbyname("abc", &addr, reinterpret_cast<void*>(100)));
  EXPECT_EQ(103u, addr);
  unw_reg_gethostbyname(nullptr);
}

TEST_F(DnsCacheTest, ConnectToHost) {
  Listener server;
  SetHosts("127.0.0.1 panel.test\n");
  UnwSockRec rec{-5};
  ASSERT_EQ(0, unw_connect_to_host(&rec, "panel.test", server.port, 0, 1000));
  EXPECT_GE(rec.sockfd, 0);
  EXPECT_TRUE(sdktest::LogHas("Connected .. sockfd:"));
  close(rec.sockfd);
  rec.sockfd = -5;
  ASSERT_EQ(0, unw_connect_to_host(&rec, "127.0.0.1", server.port, 0, 1000));
  close(rec.sockfd);

  // A failed connect closes the socket and drops the cache entry.
  uint16_t closed = ClosedPort();
  rec.sockfd = -5;
  EXPECT_EQ(-1, unw_connect_to_host(&rec, "panel.test", closed, 0, 1000));
  EXPECT_EQ(-1, rec.sockfd);
  EXPECT_TRUE(sdktest::LogHas("tcp connect failed panel.test:"));
  SetHosts("127.0.0.2 panel.test\n");
  EXPECT_EQ(0x7F000002u, Lookup("panel.test"));

  // A name that does not resolve.
  EXPECT_EQ(-1, unw_connect_to_host(&rec, "nowhere.test", server.port, 0, 1000));
  EXPECT_TRUE(sdktest::LogHas("Socket creation for nowhere.test:"));
}

}  // namespace
