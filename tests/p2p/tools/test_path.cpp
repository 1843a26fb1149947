// The test path over a libuv UDP handle of the session's loop.
#include "test_path.h"

#include <arpa/inet.h>
#include <mbedtls/sha256.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "rtc/orvi_p2p_path.h"

namespace {

// Guards g_options, which TestPathInstall writes and create copies, so each path keeps the options
// in force when it was made.
std::mutex g_mutex;
TestPathOptions g_options;
std::atomic<int> g_flipped{0};
// Counts sends of 200 bytes or more across every path in the process, but only while flip_datagram
// is set; flip_datagram N flips the N-th such datagram counting from 0, because the comparison
// uses the value before the increment.
std::atomic<int> g_big_datagrams{0};

struct TestPath;

// One held-back datagram with its own timer; the owning TestPath tracks it in `delayed` until it
// is sent or the path is destroyed.
struct Delayed {
  uv_timer_t timer;
  TestPath* owner;
  std::vector<uint8_t> data;
  struct sockaddr_in to;
};

// base must stay the first member: the path functions cast the RtcPath* they receive back to
// TestPath*.
struct TestPath {
  RtcPath base;
  RtcPathEvents events;
  TestPathOptions options;
  int kind = RTC_PATH_ICE;
  uv_loop_t* loop = nullptr;
  uv_udp_t* udp = nullptr;
  uv_timer_t* notify = nullptr;  // reports from the loop, never from a path call
  struct sockaddr_in peer = {};
  struct sockaddr_in dtls_peer = {};
  bool have_peer = false;
  bool heard = false;  // a datagram came from the peer
  bool announced = false;
  // -2 before anything is reported, 0 once status 0 is sent, 1 once the path is up; report only
  // moves it forward, so each status goes out once.
  int reported = -2;
  std::mt19937 rng;
  std::set<Delayed*> delayed;
  // The single receive buffer on_alloc hands libuv for every datagram.
  char buf[65536];
};

// libuv frees nothing itself; these run after uv_close completes, and free_delayed deletes the
// whole Delayed reached through the timer's data.
void free_handle(uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); }
void free_udp(uv_handle_t* handle) { delete reinterpret_cast<uv_udp_t*>(handle); }
void free_delayed(uv_handle_t* handle) { delete static_cast<Delayed*>(handle->data); }

void report(TestPath* p) {
  if (!p->announced) {
    p->announced = true;
    p->reported = 0;
    p->events.on_status(p->events.session, p->kind, 0);
    if (p->kind == RTC_PATH_ICE) {
      struct sockaddr_in self;
      int len = sizeof(self);
      uv_udp_getsockname(p->udp, reinterpret_cast<struct sockaddr*>(&self), &len);
      char candidate[160];
      snprintf(candidate, sizeof(candidate), "a=candidate:1 1 UDP 2130706431 127.0.0.1 %d typ host\r\n",
               ntohs(self.sin_port));
      p->events.on_candidate(p->events.session, 0, candidate);
    }
  }
  bool up = p->kind == RTC_PATH_ICE ? p->have_peer : p->heard;
  if (up && p->reported < 1) {
    p->reported = 1;
    p->events.on_status(p->events.session, p->kind, 1);
  }
}

// The relay stand-in is connected once the other end answers: until then
// it knocks every 100 ms (a relay server pairs two clients the same way).
const char kKnock[] = "knock";

// A relay path that has not heard its peer knocks and re-arms itself every 100 ms; every tick also
// reports.
void on_notify(uv_timer_t* timer) {
  auto* p = static_cast<TestPath*>(timer->data);
  if (p->kind != RTC_PATH_ICE && !p->heard) {
    uv_buf_t buf = uv_buf_init(const_cast<char*>(kKnock), sizeof(kKnock));
    uv_udp_try_send(p->udp, &buf, 1, reinterpret_cast<const struct sockaddr*>(&p->peer));
    uv_timer_start(p->notify, on_notify, 100, 0);
  }
  report(p);
}

// A zero-delay timer moves the report onto the loop, so session callbacks never run inside create
// or path_add_candidate.
void schedule_report(TestPath* p) { uv_timer_start(p->notify, on_notify, 0, 0); }

void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* p = static_cast<TestPath*>(handle->data);
  *buf = uv_buf_init(p->buf, sizeof(p->buf));
}

void on_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const struct sockaddr* from, unsigned) {
  auto* p = static_cast<TestPath*>(handle->data);
  if (nread <= 0 || from == nullptr) return;
  // Without a known peer, the first sender becomes the peer.
  if (!p->have_peer) {
    // A datagram from the peer before its candidate: it is the peer.
    memcpy(&p->peer, from, sizeof(p->peer));
    p->have_peer = true;
  }
  bool first = !p->heard;
  p->heard = true;
  report(p);
  // The length check includes the terminating NUL, since sizeof(kKnock) is 6; knocks never reach
  // on_data.
  if (nread == sizeof(kKnock) && memcmp(buf->base, kKnock, sizeof(kKnock)) == 0) {
    // Knocked: knock back the first time, so the other end is connected too.
    uv_buf_t back = uv_buf_init(const_cast<char*>(kKnock), sizeof(kKnock));
    if (first && p->kind != RTC_PATH_ICE) uv_udp_try_send(p->udp, &back, 1, from);
    return;
  }
  p->events.on_data(p->events.session, p->kind, reinterpret_cast<const uint8_t*>(buf->base),
                    static_cast<size_t>(nread));
}

// Send failures are dropped, as a lossy UDP path would drop them.
void send_now(TestPath* p, const uint8_t* data, size_t len, const struct sockaddr_in* to) {
  uv_buf_t buf = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<unsigned>(len));
  uv_udp_try_send(p->udp, &buf, 1, reinterpret_cast<const struct sockaddr*>(to));
}

// Erasing itself from the owner's set before closing keeps path_destroy from closing this timer
// again.
void on_delayed(uv_timer_t* timer) {
  auto* d = static_cast<Delayed*>(timer->data);
  send_now(d->owner, d->data.data(), d->data.size(), &d->to);
  d->owner->delayed.erase(d);
  uv_close(reinterpret_cast<uv_handle_t*>(timer), free_delayed);
}

int path_send(RtcPath* base, const uint8_t* data, size_t len) {
  auto* p = reinterpret_cast<TestPath*>(base);
  const struct sockaddr_in* to = &p->peer;
  // With a dtls_port, datagrams whose first byte is 20 to 63 (the DTLS range of RFC 7983) go to
  // dtls_peer, the rest to peer.
  if (p->options.dtls_port != 0 && len > 0 && data[0] >= 20 && data[0] <= 63) to = &p->dtls_peer;
  if (!p->have_peer) return -1;
  // A dropped datagram still returns 0; with loss_percent 5, draws 0 to 4 of 100 are lost.
  if (p->options.loss_percent > 0 && static_cast<int>(p->rng() % 100) < p->options.loss_percent) return 0;
  std::vector<uint8_t> copy(data, data + len);
  if (len >= 200 && p->options.flip_datagram >= 0 && g_big_datagrams++ == p->options.flip_datagram) {
    // A datagram of 400 bytes gets bit 0x20 of byte 200 inverted.
    copy[len / 2] ^= 0x20;
    g_flipped++;
  }
  // A held datagram leaves 1 to 30 ms later, so later sends can overtake it.
  if (p->options.reorder_percent > 0 && static_cast<int>(p->rng() % 100) < p->options.reorder_percent) {
    auto* d = new Delayed;
    d->owner = p;
    d->data = std::move(copy);
    d->to = *to;
    uv_timer_init(p->loop, &d->timer);
    d->timer.data = d;
    p->delayed.insert(d);
    uv_timer_start(&d->timer, on_delayed, 1 + p->rng() % 30, 0);
    return 0;
  }
  send_now(p, copy.data(), copy.size(), to);
  return 0;
}

bool parse_candidate(const char* text, struct sockaddr_in* out) {
  // "candidate:<foundation> <component> udp <priority> <address> <port> typ ..."
  std::istringstream in(text);
  std::string foundation, component, transport, priority, address;
  int port = 0;
  if (!(in >> foundation >> component >> transport >> priority >> address >> port)) return false;
  memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

int path_add_candidate(RtcPath* base, const char* candidate) {
  auto* p = reinterpret_cast<TestPath*>(base);
  // With fixed ports, or once a peer is known, candidates are ignored.
  if (p->options.dtls_port != 0 || p->have_peer) return 0;
  if (!parse_candidate(candidate, &p->peer)) return -1;
  p->have_peer = true;
  schedule_report(p);
  return 0;
}

int path_set_credentials(RtcPath*, const char*, const char*) { return 0; }

// Pending delayed datagrams are dropped unsent; the TestPath goes at once while its handles are
// freed later by their close callbacks, which never touch it.
void path_destroy(RtcPath* base) {
  auto* p = reinterpret_cast<TestPath*>(base);
  for (Delayed* d : p->delayed) {
    uv_timer_stop(&d->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&d->timer), free_delayed);
  }
  uv_udp_recv_stop(p->udp);
  uv_close(reinterpret_cast<uv_handle_t*>(p->udp), free_udp);
  uv_close(reinterpret_cast<uv_handle_t*>(p->notify), free_handle);
  delete p;
}

const RtcPathOps kOps = {path_send, path_add_candidate, path_set_credentials, path_destroy, nullptr, nullptr};

RtcPath* create(const RtcPathConfig* config, const RtcPathEvents* events) {
  auto* p = new TestPath;
  p->base.ops = &kOps;
  p->events = *events;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    p->options = g_options;
  }
  // Both ends share --seed, so controlling and kind shift the seed to give each side its own
  // draws: seed 1, controlling, kind k gives 1001 + k.
  p->rng.seed(p->options.seed + (config->controlling ? 1000 : 0) + static_cast<uint32_t>(config->kind));
  p->kind = config->kind;
  p->loop = config->loop;
  p->udp = new uv_udp_t;
  p->notify = new uv_timer_t;
  uv_udp_init(p->loop, p->udp);
  uv_timer_init(p->loop, p->notify);
  p->udp->data = p;
  p->notify->data = p;
  bool relay = p->kind != RTC_PATH_ICE;
  struct sockaddr_in self;
  // A relay binds its fixed relay_port; an ICE path takes any free port.
  uv_ip4_addr("127.0.0.1", relay ? p->options.relay_port : 0, &self);
  uv_udp_bind(p->udp, reinterpret_cast<const struct sockaddr*>(&self), UV_UDP_REUSEADDR);
  uv_udp_recv_start(p->udp, on_alloc, on_recv);
  // A relay's peer is fixed at relay_peer_port; with a dtls_port the peers are the fixed media and
  // DTLS ports, so no candidate is needed.
  if (relay) {
    uv_ip4_addr("127.0.0.1", p->options.relay_peer_port, &p->peer);
    p->have_peer = true;
  } else if (p->options.dtls_port != 0) {
    uv_ip4_addr("127.0.0.1", p->options.media_port, &p->peer);
    uv_ip4_addr("127.0.0.1", p->options.dtls_port, &p->dtls_peer);
    p->have_peer = true;
  }
  schedule_report(p);
  return &p->base;
}

}  // namespace

// Options apply to paths created after this call; UDP relay paths are registered only when
// relay_port is set.
void TestPathInstall(const TestPathOptions& options) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_options = options;
  }
  g_flipped = 0;
  g_big_datagrams = 0;
  rtc_path_register(RTC_PATH_ICE, create);
  rtc_path_register(RTC_PATH_UDP, options.relay_port != 0 ? create : nullptr);
}

void TestPathUninstall() {
  rtc_path_register(RTC_PATH_ICE, nullptr);
  rtc_path_register(RTC_PATH_UDP, nullptr);
}

int TestPathFlipped() { return g_flipped.load(); }

// Each (seed, stream) gives the same bytes every run, four per draw, low byte first; a size of 6
// takes two draws and keeps the low two bytes of the second.
std::vector<uint8_t> TestPattern(uint32_t seed, uint32_t stream, size_t size) {
  std::mt19937 rng(seed * 7919u + stream);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = rng();
    for (size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return out;
}

std::string Sha256Hex(const uint8_t* data, size_t len) {
  uint8_t digest[32];
  // The final 0 selects SHA-256 rather than SHA-224.
  mbedtls_sha256_ret(data, len, digest, 0);
  char hex[65];
  // Each snprintf writes two hex digits and a NUL, and the last NUL ends the string at hex[64].
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}
