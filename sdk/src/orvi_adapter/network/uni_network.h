// Network adapter of the cloud SDK: the only way the SDK reaches sockets.
// IPv4 only; addresses are unsigned 32-bit values and ports unsigned 16-bit
// values, both in host byte order. Wrappers that take a socket return
// socket - 3000 for a negative one (-1 gives -3001). Failures of the system
// calls are read with unw_get_errno, which maps errno to the SDK's codes.
#pragma once

#include <poll.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>

// The resolver's failure code and the base of the bad-socket codes.
#define UNW_SOCKET_ERR_BASE (-3000)

// One (errno, SDK code) pair of the translation table.
struct UnwErrnoTrans {
  int sys_err;
  int code;
};

#define UNW_ERRNO_TRANS_CNT 28
extern const UnwErrnoTrans unw_errno_trans[UNW_ERRNO_TRANS_CNT];

// The code of the current errno by the table; -100 - errno when it is not in it.
int unw_get_errno(void);

// select() with a timeout in ms (0 waits for ever); nfds below 1 gives nfds - 3000.
// An fd_set holds descriptors below FD_SETSIZE only: nfds above it gives -1
// (EINVAL). Wait on one socket with unw_poll, which takes any descriptor.
int unw_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, uint32_t timeout_ms);
// Waits until the socket is ready for the poll events asked for (POLLIN,
// POLLOUT) or timeout_ms passes (0 waits for ever); an interrupted wait goes
// on for the rest of the time. The events that are ready (a failed or closed
// connection also shows as POLLERR or POLLHUP, which the next receive or send
// reports), 0 on time-out, -1 on failure; a negative socket gives socket - 3000.
int unw_poll(int sock, short events, uint32_t timeout_ms);
// -1 for a negative socket; 0 for a blocking one; for a non-blocking one 1 when
// the last call would have blocked (errno EAGAIN), else 0.
int unw_get_nonblock(int sock);
// block 1 makes the socket blocking, anything else non-blocking. 0 or -1.
int unw_set_block(int sock, int block);

// type 0: a TCP socket; otherwise UDP. The descriptor or -1.
int unw_socket_create(int type);
int unw_connect(int sock, uint32_t addr, uint16_t port);
int unw_bind(int sock, uint32_t addr, uint16_t port);
// Binds to a dotted address, port 0: 0 or -1; -3000 for a null text.
int unw_bind_to_ip(int sock, const char* ip);
int unw_listen(int sock, int backlog);
// The new descriptor or -1; the peer's address and port go to the outs given.
int unw_accept(int sock, uint32_t* addr, uint16_t* port);
// send() never raises SIGPIPE: a peer that went away gives -1 and EPIPE.
int unw_send(int sock, const void* buf, size_t len);
int unw_recv(int sock, void* buf, size_t len);
int unw_send_to(int sock, const void* buf, size_t len, uint32_t addr, uint16_t port);
// The outs are filled only when at least one byte came.
int unw_recvfrom(int sock, void* buf, size_t len, uint32_t* addr, uint16_t* port);
// Receives exactly need bytes. The byte count; -1 for a null buffer or a buffer
// smaller than need; 0 when 0 is needed; -ENOENT when the connection ends or
// fails first. Interrupted and would-block receives are retried after 10 ms.
int unw_recv_nd_size(int sock, void* buf, size_t buf_size, size_t need);

// Direction nonzero: send timeout; 0: receive timeout. 0 or -1.
int unw_set_timeout(int sock, uint32_t ms, int direction);
int unw_set_reuse(int sock);
int unw_disable_nagle(int sock);
int unw_set_broadcast(int sock);
// -1 when any of the four options fails.
int unw_set_keepalive(int sock, int on, uint32_t idle_s, uint32_t interval_s, uint32_t count);
int unw_set_cloexec(int sock);
// inet_addr() in host order; 0xFFFFFFFF for null or an invalid text.
uint32_t unw_str2addr(const char* ip);

// DNS cache: 8 entries of a whole host name and its address. Entries expire
// after the cache lifetime, so an endpoint that moves is found again.
#define UNW_DNS_CACHE_CNT 8
#define UNW_DNS_NAME_MAX 128
#define UNW_DNS_DEFAULT_TTL_MS (300u * 1000u)

// A resolver that replaces the cache and the system resolver: 0 and the
// address (host order) or a negative code.
typedef int (*UnwGethostbynameFn)(const char* host, uint32_t* addr, void* arg);
// Milliseconds of a monotonic clock; the cache reads uni_get_mono_ms unless told otherwise.
typedef uint64_t (*UnwClockFn)(void);

// Creates the cache: 0; -1 when it exists.
int unw_dns_cache_init(void);
// Undoes unw_dns_cache_init: entries, hook, clock and time to live as at
// start (no lookup may run meanwhile). 0; -1 when there was no cache.
int unw_dns_cache_release(void);
// Empties all entries: 0; -1 without a cache.
int unw_dns_cache_clear(void);
// Empties the entry of the host: 0; -1 without a cache or host.
int unw_dns_cache_del(const char* host);
void unw_reg_gethostbyname(UnwGethostbynameFn fn);
// Lifetime of the entries stored from now on; 0 restores the default.
void unw_dns_cache_set_ttl(uint32_t ttl_ms);
// Clock of the entry lifetimes; null restores the default.
void unw_dns_cache_set_clock(UnwClockFn fn);
// 0 and the address; -3000 when the name cannot be resolved.
int unw_gethostbyname(const char* host, uint32_t* addr, void* arg);

// The connection record of unw_connect_to_host.
struct UnwSockRec {
  int sockfd;
};

// Blocking TCP connect to a host name or dotted address; socket creation is
// retried up to retries further times, 1 s apart. 0 and the socket in the
// record; -1 with the record's socket set to -1 and the host's cache entry
// dropped, so the next attempt resolves afresh.
int unw_connect_to_host(UnwSockRec* rec, const char* host, uint16_t port, uint32_t retries,
                        uint32_t send_timeout_ms);
