// Socket wrappers and the errno translation of the network adapter. Stateless:
// each call is the system call with the SDK's address and result conventions.
#include "orvi_adapter/network/uni_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "orvi_adapter/utilities/uni_system.h"

// unw_get_errno scans this linearly and the first match wins, so the order settles values that
// appear twice; the codes run from -2 to -29 in table order.
const UnwErrnoTrans unw_errno_trans[UNW_ERRNO_TRANS_CNT] = {
    {EINTR, -2},         {EBADF, -3},          {EAGAIN, -4},         {EFAULT, -5},        {EBUSY, -6},
    {EINVAL, -7},        {ENFILE, -8},         {EMFILE, -9},         {ENOSPC, -10},       {EPIPE, -11},
    {EWOULDBLOCK, -12},  {ENOTSOCK, -13},      {ENOPROTOOPT, -14},   {EADDRINUSE, -15},   {EADDRNOTAVAIL, -16},
    {ENETDOWN, -17},     {ENETUNREACH, -18},   {ENETRESET, -19},     {ECONNRESET, -20},   {ENOBUFS, -21},
    {EISCONN, -22},      {ENOTCONN, -23},      {ETIMEDOUT, -24},     {ECONNREFUSED, -25}, {EHOSTDOWN, -26},
    {EHOSTUNREACH, -27}, {ENOMEM, -28},        {EMSGSIZE, -29},
};

namespace {

// Address and port come in host order and both are turned to network order; the memset leaves
// sin_zero cleared.
sockaddr_in make_addr(uint32_t addr, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  return sa;
}

// Any setsockopt failure becomes -1; errno keeps the reason for unw_get_errno.
int set_int_opt(int sock, int level, int name, int value) {
  return setsockopt(sock, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
}

}  // namespace

int unw_get_errno(void) {
  int err = errno;
  // The table's order puts EINTR first; EWOULDBLOCK equals EAGAIN here, so -4 wins.
  for (const auto& entry : unw_errno_trans) {
    if (entry.sys_err == err) return entry.code;
  }
  // Values not in the table land at -100 and below, so they never meet the table's -2..-29: ENOENT
  // (2) gives -102.
  return -100 - err;
}

int unw_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, uint32_t timeout_ms) {
  if (nfds < 1) return nfds + UNW_SOCKET_ERR_BASE;
  if (nfds > FD_SETSIZE) {
    errno = EINVAL;
    return -1;
  }
  timeval tv;
  timeval* ptv = nullptr;
  // timeout_ms 0 passes a null timeval, so select blocks until a descriptor is ready; 1500 ms
  // becomes 1 s and 500000 µs.
  if (timeout_ms != 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ptv = &tv;
  }
  return select(nfds, readfds, writefds, exceptfds, ptv);
}

int unw_poll(int sock, short events, uint32_t timeout_ms) {
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a wait cut short by a signal resumes with only what is left:
  // 500 ms with a signal at 200 ms waits about 300 ms more.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd entry = {sock, events, 0};
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A deadline already passed polls once with 0 ms rather than a negative value, which poll
      // would take as waiting for ever.
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    int ret = poll(&entry, 1, wait_ms);
    // revents goes back as is, so POLLERR, POLLHUP or POLLNVAL can show even when they were not
    // asked for.
    if (ret > 0) return entry.revents;
    if (ret == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int unw_get_nonblock(int sock) {
  if (sock < 0) return -1;
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return 0;
  return errno == EAGAIN ? 1 : 0;
}

int unw_set_block(int sock, int block) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return -1;
  flags = block == 1 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(sock, F_SETFL, flags) < 0 ? -1 : 0;
}

int unw_socket_create(int type) {
  int fd = type == 0 ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // Any negative result of socket() is reported as -1; errno keeps the reason.
  return fd < 0 ? -1 : fd;
}

int unw_connect(int sock, uint32_t addr, uint16_t port) {
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  sockaddr_in sa = make_addr(addr, port);
  return connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

int unw_bind(int sock, uint32_t addr, uint16_t port) {
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  sockaddr_in sa = make_addr(addr, port);
  return bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

int unw_bind_to_ip(int sock, const char* ip) {
  if (ip == nullptr) return UNW_SOCKET_ERR_BASE;
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  sockaddr_in sa = make_addr(0, 0);
  // inet_addr already yields network order, so its result is stored without the htonl that
  // make_addr applies.
  sa.sin_addr.s_addr = inet_addr(ip);
  return bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

int unw_listen(int sock, int backlog) {
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  return listen(sock, backlog);
}

int unw_accept(int sock, uint32_t* addr, uint16_t* port) {
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  int fd = accept(sock, reinterpret_cast<sockaddr*>(&sa), &len);
  if (fd < 0) return -1;
  // The peer's address and port are turned back to host order to match the adapter's convention.
  if (addr != nullptr) *addr = ntohl(sa.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(sa.sin_port);
  return fd;
}

int unw_send(int sock, const void* buf, size_t len) {
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  return static_cast<int>(send(sock, buf, len, MSG_NOSIGNAL));
}

int unw_recv(int sock, void* buf, size_t len) {
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  return static_cast<int>(recv(sock, buf, len, 0));
}

int unw_send_to(int sock, const void* buf, size_t len, uint32_t addr, uint16_t port) {
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  sockaddr_in sa = make_addr(addr, port);
  return static_cast<int>(sendto(sock, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
}

int unw_recvfrom(int sock, void* buf, size_t len, uint32_t* addr, uint16_t* port) {
  if (sock < 0) return sock + UNW_SOCKET_ERR_BASE;
  sockaddr_in sa;
  socklen_t sa_len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  int ret = static_cast<int>(recvfrom(sock, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &sa_len));
  if (ret > 0) {
    if (addr != nullptr) *addr = ntohl(sa.sin_addr.s_addr);
    if (port != nullptr) *port = ntohs(sa.sin_port);
  }
  return ret;
}

int unw_recv_nd_size(int sock, void* buf, size_t buf_size, size_t need) {
  // The size check comes before any receive, so a too small buffer fails without taking bytes off
  // the socket.
  if (buf == nullptr || buf_size < need) return -1;
  if (need == 0) return 0;
  auto* bytes = static_cast<uint8_t*>(buf);
  size_t got = 0;
  // recv may return fewer bytes than asked, so each pass asks only for the rest: need 10 with 6
  // received asks for 4 next.
  while (got < need) {
    int ret = unw_recv(sock, bytes + got, need - got);
    if (ret > 0) {
      got += static_cast<size_t>(ret);
      continue;
    }
    // An orderly close leaves errno as an earlier call set it: it is the end.
    if (ret == 0) return -ENOENT;
    int code = unw_get_errno();
    // Only interrupted (-2) and would-block (-4 or -12) receives are retried; any other failure
    // returns -ENOENT even when some bytes already came.
    if (code != -2 && code != -4 && code != -12) return -ENOENT;
    // The 10 ms pause keeps a non-blocking socket from spinning while no data is there.
    uni_sleep_ms(10);
  }
  return static_cast<int>(got);
}

int unw_set_timeout(int sock, uint32_t ms, int direction) {
  timeval tv;
  // 2500 ms becomes tv_sec 2 and tv_usec 500000; 0 ms gives a zero timeval, which the kernel takes
  // as no timeout.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  int name = direction != 0 ? SO_SNDTIMEO : SO_RCVTIMEO;
  return setsockopt(sock, SOL_SOCKET, name, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

int unw_set_reuse(int sock) { return set_int_opt(sock, SOL_SOCKET, SO_REUSEADDR, 1); }

int unw_disable_nagle(int sock) { return set_int_opt(sock, IPPROTO_TCP, TCP_NODELAY, 1); }

int unw_set_broadcast(int sock) { return set_int_opt(sock, SOL_SOCKET, SO_BROADCAST, 1); }

int unw_set_keepalive(int sock, int on, uint32_t idle_s, uint32_t interval_s, uint32_t count) {
  // All four options are tried even after one fails; each failure is -1, so OR-ing the results
  // leaves failed nonzero if any failed.
  int failed = 0;
  failed |= set_int_opt(sock, SOL_SOCKET, SO_KEEPALIVE, on);
  failed |= set_int_opt(sock, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle_s));
  failed |= set_int_opt(sock, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval_s));
  failed |= set_int_opt(sock, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(count));
  return failed != 0 ? -1 : 0;
}

int unw_set_cloexec(int sock) {
  int flags = fcntl(sock, F_GETFD, 0);
  if (flags < 0) return -1;
  // F_GETFD then F_SETFD keeps the other descriptor flags while adding FD_CLOEXEC, so programs
  // started by exec do not inherit the socket.
  return fcntl(sock, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}

uint32_t unw_str2addr(const char* ip) {
  if (ip == nullptr) return 0xFFFFFFFFu;
  // inet_addr gives all ones for bad text, which ntohl leaves as 0xFFFFFFFF, so null and invalid
  // input give the same value.
  return ntohl(inet_addr(ip));
}
