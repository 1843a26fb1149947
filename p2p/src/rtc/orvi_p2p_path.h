// The transport paths of a session, behind one interface: ICE (direct or
// through TURN), the UDP relay and the TCP relay. A session creates at most
// one path of each kind through the factory registered for that kind and
// then only sends datagrams and hands over remote ICE material; everything
// else reaches it through the events below.
//
// What a path implementation must do:
// - Run on the session's event loop (the library's worker). Every event is
//   called on that thread, never from inside the factory or any path call:
//   defer the first report (a 0 ms timer or the first I/O) until the
//   factory has returned.
// - Report its status with on_status: 0 connecting, 1 connected (datagrams
//   may flow), -1 failed (for good). The session keeps the highest value
//   seen (a -1 always replaces it) and raises 1 to 2 itself on the first
//   datagram received.
// - Hand every datagram received from the peer, whole, to on_data. The
//   session copies what it keeps.
// - send() takes one datagram: 0 when it was taken (a loss later on is the
//   reliable transport's business), -1 when it cannot be sent now.
// - ICE only: on_candidate for every local candidate (status 0 and the
//   candidate line, without "a="); add_remote_candidate and
//   set_remote_credentials take the peer's. Relays leave those null.
// - unsent() (may be null: nothing waits) tells how many bytes taken by
//   send() still wait to go out on this side.
// - destroy() closes everything; no event may arrive after it returns
//   (handles are closed on the loop, their memory freed by their close
//   callbacks).
//
// No factory is registered by default: ICE and the relays register theirs
// when they are built in; tests register a UDP test path.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

enum { RTC_PATH_ICE = 0, RTC_PATH_UDP = 1, RTC_PATH_TCP = 2, RTC_PATH_KINDS = 3 };

typedef struct RtcPathEvents {
  void* session;
  void (*on_status)(void* session, int kind, int status);
  void (*on_data)(void* session, int kind, const uint8_t* data, size_t len);
  void (*on_candidate)(void* session, int status, const char* candidate);
  // Address family 2 or 10 and the NAT type the ICE agent detected.
  void (*on_nat_type)(void* session, int family, int type);
} RtcPathEvents;

typedef struct RtcPathConfig {
  uv_loop_t* loop;
  int kind;
  int controlling;  // 1 for the caller
  const char* local_id;
  const char* remote_id;
  const char* session_id;
  const char* token;  // the server token of this kind, printed JSON
  const char* ice_ufrag;
  const char* ice_pwd;
} RtcPathConfig;

typedef struct RtcPath RtcPath;
struct cJSON;

typedef struct RtcPathOps {
  int (*send)(RtcPath* path, const uint8_t* data, size_t len);
  int (*add_remote_candidate)(RtcPath* path, const char* candidate);
  int (*set_remote_credentials)(RtcPath* path, const char* ufrag, const char* pwd);
  void (*destroy)(RtcPath* path);
  // Optional: adds what the path knows of its set-up to the connection
  // record's object of its kind (times in ms since created_ms, -1 never).
  void (*report)(RtcPath* path, uint64_t created_ms, struct cJSON* out);
  size_t (*unsent)(RtcPath* path);
} RtcPathOps;

// Implementations put this first in their own record.
struct RtcPath {
  const RtcPathOps* ops;
};

// A new path or nothing (the session then marks that kind failed). The
// events record is copied.
typedef RtcPath* (*RtcPathFactory)(const RtcPathConfig* config, const RtcPathEvents* events);

// Registers (or, with nothing, removes) the factory of a kind; process-wide.
void rtc_path_register(int kind, RtcPathFactory factory);
// Registers the factory only when the kind has none.
void rtc_path_register_default(int kind, RtcPathFactory factory);
// Nothing when no factory is registered for the kind or it fails.
RtcPath* rtc_path_create(const RtcPathConfig* config, const RtcPathEvents* events);
const char* rtc_path_name(int kind);

// Path weights from the three statuses (ICE, UDP, TCP; -1 failed or unused,
// 0 connecting, 1 connected, 2 connected and data received).
void rtc_path_weights(const int status[RTC_PATH_KINDS], uint32_t weight[RTC_PATH_KINDS]);
