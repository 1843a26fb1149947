// One relay socket: a TCP connection or a UDP socket to one relay server,
// its handshake state machine (CONNECT, REQUEST, ACK, STREAM, FAILED) on a
// 50 ms tick, heartbeats out every second and a 10-second keepalive on what
// the server sends in the stream (its heartbeats and the data it relays).
// Shared by the TCP and UDP relays; what differs by
// transport (connecting, reading, writing) lives in orvi_p2p_relay_sock_tcp
// and orvi_p2p_relay_sock_udp. Runs on the library's event loop only.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#include "relay/orvi_p2p_relay_handshake.h"

enum { RELAY_TCP = 0, RELAY_UDP = 1 };
enum { RELAY_SOCK_CONNECT, RELAY_SOCK_REQUEST, RELAY_SOCK_ACK, RELAY_SOCK_STREAM, RELAY_SOCK_FAILED };

#define RELAY_ERR_CREATE 1001
#define RELAY_ERR_ARG 1004
#define RELAY_STATE_TIMEOUT_MS 10000
#define RELAY_TICK_MS 50
#define RELAY_HEARTBEAT_MS 1000
#define RELAY_KEEPALIVE_MS 10000
#define RELAY_TCP_READ_BUF 1024
#define RELAY_REASSEMBLY_BUF 4096
#define RELAY_UDP_RECV_BUF 4096

typedef struct RelaySock RelaySock;

typedef struct orvi_p2p_relay_sock_cfg {
  uv_loop_t* loop;
  void (*on_data)(RelaySock* sock, const uint8_t* data, size_t len);
  void (*on_status)(RelaySock* sock, int status);
  uint32_t client_type;
  char local_id[129];
  char remote_id[129];
  char session_id[129];
  int ipv6;
  char user_name[129];
  char credential[64];
  char host[256];
  int port;
} orvi_p2p_relay_sock_cfg;

typedef struct orvi_p2p_relay_sock_stats {
  char server[128];
  uint64_t connect_ms;
  uint64_t response_ms;
  uint64_t complete_ms;
  uint32_t heartbeats;  // heartbeats taken from the server in STREAM
  int failed_from;      // the state the socket failed in, -1 while it has not
} orvi_p2p_relay_sock_stats;

struct RelaySock {
  int transport;
  orvi_p2p_relay_sock_cfg cfg;
  int state;
  int entered;
  uint64_t entered_ms;
  uint32_t timeout_ms;
  uv_tcp_t* tcp;
  uv_udp_t* udp;
  int fd;
  uv_connect_t* connect_req;
  uv_getaddrinfo_t* resolve_req;
  int connect_status;
  int response_status;
  int complete_status;
  int keepalive_status;
  uv_timer_t* tick;
  uv_timer_t* heartbeat;
  uv_timer_t* keepalive;
  int keepalive_turns;  // loop turns an expired keepalive gave to reading
  int reading;
  orvi_p2p_relay_session rs;
  orvi_p2p_relay_keys keys;
  uint8_t read_buf[RELAY_UDP_RECV_BUF];
  uint8_t reassembly[RELAY_REASSEMBLY_BUF];
  size_t reassembly_len;
  struct sockaddr_storage server;  // UDP: where datagrams go
  char server_text[INET6_ADDRSTRLEN];
  void* user_data;
  orvi_p2p_relay_sock_stats stats;
};

// 0 and a socket in CONNECT with its tick running, or 1001.
int relay_sock_create(int transport, const orvi_p2p_relay_sock_cfg* cfg, RelaySock** out);
// Cancels pending requests, closes every handle through libuv's close
// callback (late callbacks find no socket) and frees the socket. 0.
int relay_sock_destroy(RelaySock* sock);
// TCP: one 0xF600 record with the data; UDP: the data as one datagram.
int relay_sock_send(RelaySock* sock, const uint8_t* data, size_t len);
// Bytes handed to send but not yet sent to the network (TCP's write queue
// and the kernel's unsent bytes; always 0 over UDP).
size_t relay_sock_unsent(RelaySock* sock);
const char* relay_sock_state_name(int state);

// Shared by the transports.
void relay_sock_kick(RelaySock* sock);
void relay_sock_fail_io(RelaySock* sock);
// One whole record (TCP) or datagram (UDP) from the server.
void relay_sock_on_record(RelaySock* sock, const uint8_t* record, size_t len);
void relay_sock_set_connected(RelaySock* sock, int status);

// Resolves the configured host for IPv6 addresses of the socket type only,
// so that a NAT64/DNS64 network hands back a synthesised address; cb gets the
// answer. 0 or -1.
int relay_sock_resolve_ipv6(RelaySock* sock, int socktype, uv_getaddrinfo_cb cb);
// In the resolution callback: frees the request and the answer, and gives
// the socket (null when it went away meanwhile) with *ok set when the first
// IPv6 address, with the configured port, is in *addr and its text in
// server_text.
RelaySock* relay_sock_resolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res, struct sockaddr_in6* addr,
                               int* ok);
// Cancels a pending resolution: its callback then finds no socket.
void relay_sock_cancel_resolve(RelaySock* sock);

// Transport parts.
int relay_tcp_connect(RelaySock* sock);
int relay_tcp_write_copy(RelaySock* sock, const uint8_t* data, size_t len);
int relay_tcp_send_data(RelaySock* sock, const uint8_t* data, size_t len);
void relay_tcp_stop(RelaySock* sock);
int relay_udp_connect(RelaySock* sock);
int relay_udp_write(RelaySock* sock, const uint8_t* data, size_t len);
void relay_udp_stop(RelaySock* sock);
// Writes "host:port" into the socket's statistics and copies them; 1004
// without socket.
int relay_sock_get_stats(RelaySock* sock, orvi_p2p_relay_sock_stats* stats);
