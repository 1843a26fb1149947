// NAT type detector: a table-driven state machine ticked every 200 ms
// (steps answer 0 done, 1 failed, 2 wait): name queries, three mapping
// tests, two filtering tests, then the one report.
#include "stun/orvi_p2p_nat_detector.h"

#include <uv.h>

#include <cstdlib>
#include <cstring>

#include "stun/orvi_p2p_stun_session.h"
#include "stun/orvi_p2p_udp_util.h"
#include "util/orvi_p2p_bytes.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

namespace {

// The states run in this order. CHECK_FAILED is also where a successful filtering step ends,
// because both columns of kNext's filtering row lead there. run calls step_report for it, so it is
// the single reporting state, whether the detection succeeded or not.
enum State { kCheckDns = 0, kCheckMapping = 1, kCheckFiltering = 2, kCheckFailed = 3 };
// Indexed by State for the state-change log line in run, so it must keep the enum's order.
const char* const kStateNames[] = {"CHECK_DNS", "CHECK_MAPPING", "CHECK_FILTERING", "CHECK_FAILED"};
// What a step returns. Only kDone and kFailed index kNext's two columns; run returns on kWait
// before the table is read.
enum Answer { kDone = 0, kFailed = 1, kWait = 2 };
// (state, answer) -> next state; -1 stays.
const int kNext[4][2] = {
    {kCheckMapping, kCheckFailed},
    {kCheckFiltering, kCheckFailed},
    {kCheckFailed, kCheckFailed},
    {-1, -1},
};

// One Binding request carrying one CHANGE-REQUEST value. tmpl is non-null only while the request
// is outstanding. It is cleared when sess_on_request_complete takes the template back or when
// release_tests cancels it.
struct Test {
  orvi_p2p_sockaddr dest;
  uint32_t change;
  int result;  // 0 pending, 1 answered, -1 failed
  orvi_p2p_sockaddr mapped;
  orvi_p2p_stun_tmpl* tmpl;
};

}  // namespace

// zmalloc zero-fills the detector, so it starts in CHECK_DNS with entered 0, error 0, both
// server_status values pending and no queries.
struct orvi_p2p_nat_detector {
  orvi_p2p_nat_detector_cfg cfg;
  void* user_data;
  // Resolved server addresses in the bind family. server[0] is also the base for the third mapping
  // test and the prefix for NAT64 synthesis in sess_send.
  orvi_p2p_sockaddr server[2];
  int server_status[2];  // 0 pending, 1 resolved, -1 failed
  orvi_p2p_resolve* query[2];
  // The mapping group uses all three slots and the filtering group uses two. test_count counts
  // only slots whose template was created.
  Test tests[3];
  unsigned test_count;
  uv_udp_t* udp;
  orvi_p2p_stun_session* sess;
  // Type codes 1..3 from orvi_p2p_nat_mapping_type and orvi_p2p_nat_filtering_type. filtering is
  // also forced to 3 when the filtering tests cannot be set up.
  int mapping;
  int filtering;
  int result;
  // 0, or -1 / -2 / -3 set by the DNS and mapping steps. When it is non-zero, step_report reports
  // it instead of combining the two types.
  int error;
  uv_timer_t* timer;
  int state;
  // 0 on a state's first step call, which does that state's setup. run sets it to 1 after every
  // step and back to 0 on each state change.
  int entered;
  // When the current state was first entered and how long it may last; expired() compares the two.
  uint64_t entered_at;
  uint32_t timeout;
  uint8_t rx_buf[2048];
};

namespace {

// Declared ahead because the completion and resolve callbacks restart the timer through it.
void kick(orvi_p2p_nat_detector* d);

// The session's send hook. If the detector is bound to IPv6 and the destination is IPv4, the
// destination is rewritten as a NAT64 address that keeps server[0]'s IPv6 address and replaces its
// last four bytes. The hook answers 0 once the datagram is handed to the socket.
int sess_send(orvi_p2p_stun_session* sess, void*, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr* dest) {
  auto* d = static_cast<orvi_p2p_nat_detector*>(orvi_p2p_stun_session_get_user_data(sess));
  if (d->udp == nullptr) return ORVI_P2P_EINVAL;
  orvi_p2p_sockaddr to = *dest;
  if (dest->family == AF_INET && d->cfg.bind_addr.family == AF_INET6 &&
      orvi_p2p_sockaddr_nat64(&to, dest, &d->server[0]) != 0)
    return ORVI_P2P_EINVAL;
  // The send result is not passed back, so a datagram that never leaves shows up only as a test
  // that times out.
  orvi_p2p_udp_try_send(d->udp, pkt, len, &to);
  return 0;
}

// Linear search over the tests in use. It returns null for a template that belongs to no current
// test.
Test* test_of(orvi_p2p_nat_detector* d, orvi_p2p_stun_tmpl* tmpl) {
  for (unsigned i = 0; i < d->test_count; ++i)
    if (d->tests[i].tmpl == tmpl) return &d->tests[i];
  return nullptr;
}

// The template comes back to the detector here and is always destroyed. A test that already has a
// result, such as one marked -1 by a timeout, keeps it. Success needs status 0 and a classic
// MAPPED-ADDRESS attribute. kick then reruns the machine at once instead of at the next 200 ms
// tick.
void sess_on_request_complete(orvi_p2p_stun_session* sess, void*, orvi_p2p_stun_tmpl* tmpl, int status,
                              const orvi_p2p_stun_msg* response, const orvi_p2p_sockaddr*) {
  auto* d = static_cast<orvi_p2p_nat_detector*>(orvi_p2p_stun_session_get_user_data(sess));
  Test* t = test_of(d, tmpl);
  orvi_p2p_stun_tmpl_destroy(tmpl);
  if (t == nullptr) return;
  // Cleared so release_tests does not cancel or destroy the template a second time.
  t->tmpl = nullptr;
  if (t->result != 0) return;
  const orvi_p2p_stun_attr* mapped =
      status == 0 ? orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_MAPPED_ADDR, 0) : nullptr;
  if (mapped != nullptr) {
    t->result = 1;
    t->mapped = mapped->sockaddr;
  } else {
    t->result = -1;
  }
  kick(d);
}

// Credential hook: it builds short-term credentials from the configured username and password and
// ignores its other arguments.
int get_cred(void* user_data, int, int, const char*, size_t, orvi_p2p_stun_auth_info* out) {
  auto* d = static_cast<orvi_p2p_nat_detector*>(user_data);
  return orvi_p2p_stun_short_term_cred(d->cfg.username, d->cfg.password, out);
}

// Only a non-empty datagram with a source address, a live session and a valid STUN framing goes
// on. The 0xFFEF mask clears bit 0x0010, which separates error from success responses in the class
// bits (see orvi_p2p_stun_get_class_name), so both Binding response classes reach the session.
void on_rx(void* owner, const uint8_t* pkt, long nread, const orvi_p2p_sockaddr* src) {
  auto* d = static_cast<orvi_p2p_nat_detector*>(owner);
  P2P_LOGD("nat detector on_data_recvfrom nread:%ld, addr:%p\n", nread, static_cast<const void*>(src));
  if (nread <= 0 || src == nullptr || d->sess == nullptr) return;
  size_t len = static_cast<size_t>(nread);
  if (orvi_p2p_stun_msg_check(pkt, len, ORVI_P2P_STUN_IS_DATAGRAM) != 0) return;
  if ((orvi_p2p_get16(pkt) & 0xFFEF) != ORVI_P2P_STUN_BINDING_RESPONSE) return;
  orvi_p2p_stun_session_on_rx_pkt(d->sess, d, pkt, len, nullptr, src);
}

// Ends a test group. It cancels and frees outstanding templates, resets every slot, and drops the
// session and socket, so the next group starts on a new socket.
void release_tests(orvi_p2p_nat_detector* d) {
  for (unsigned i = 0; i < d->test_count; ++i) {
    if (d->tests[i].tmpl != nullptr) {
      orvi_p2p_stun_session_cancel_request(d->sess, d->tests[i].tmpl);
      orvi_p2p_stun_tmpl_destroy(d->tests[i].tmpl);
    }
  }
  // Zeroing sets every result back to 0 (pending) before the next group adds its tests.
  memset(d->tests, 0, sizeof(d->tests));
  d->test_count = 0;
  orvi_p2p_stun_session_destroy(d->sess);
  d->sess = nullptr;
  orvi_p2p_udp_close(d->udp);
  d->udp = nullptr;
}

// A fresh handle and session for one group of tests.
int open_tests(orvi_p2p_nat_detector* d) {
  // Binds to cfg.bind_addr and passes d as on_rx's owner, with rx_buf as the receive buffer.
  if (orvi_p2p_udp_open(d->cfg.loop, &d->cfg.bind_addr, d->rx_buf, sizeof(d->rx_buf), on_rx, d, &d->udp) != 0) {
    P2P_LOGE("create udp socket failed\n");
    return -1;
  }
  orvi_p2p_stun_session_cfg scfg;
  orvi_p2p_stun_session_cfg_default(&scfg);
  scfg.loop = d->cfg.loop;
  scfg.use_fingerprint = 0;
  // Any magic but the RFC 5389 one makes these classic requests, which the
  // servers answer with MAPPED-ADDRESS and honour CHANGE-REQUEST in.
  do {
    scfg.magic = orvi_p2p_random_u32();
  } while (scfg.magic == ORVI_P2P_STUN_MAGIC);
  scfg.on_send_msg = sess_send;
  scfg.on_request_complete = sess_on_request_complete;
  if (orvi_p2p_stun_session_create(&scfg, &d->sess) != 0) return -1;
  // sess_send and sess_on_request_complete find the detector through this user data.
  orvi_p2p_stun_session_set_user_data(d->sess, d);
  orvi_p2p_stun_auth_cred cred = {d, get_cred, nullptr};
  orvi_p2p_stun_session_set_credential(d->sess, &cred);
  return 0;
}

// Precondition: test_count is below 3; each group starts from 0 after release_tests. A failed send
// still returns 0 but marks the test -1, so the group's step decides on it at its next evaluation.
// Only a template that cannot be created fails the call.
int add_test(orvi_p2p_nat_detector* d, const orvi_p2p_sockaddr* dest, uint32_t change) {
  Test* t = &d->tests[d->test_count];
  t->dest = *dest;
  t->change = change;
  if (orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_BINDING_REQUEST, dest, &t->tmpl) != 0) return -1;
  d->test_count++;
  orvi_p2p_stun_msg_add_uint_attr(t->tmpl->attrs, ORVI_P2P_STUN_ATTR_CHANGE_REQUEST, change);
  if (orvi_p2p_stun_session_send_request(d->sess, d, t->tmpl) != 0) {
    orvi_p2p_stun_tmpl_destroy(t->tmpl);
    t->tmpl = nullptr;
    t->result = -1;
  }
  return 0;
}

// The query has finished, so its handle is forgotten first and destroy will not cancel it. A null
// addr counts as failure whatever status says.
void on_resolved(orvi_p2p_nat_detector* d, int which, int status, const orvi_p2p_sockaddr* addr) {
  d->query[which] = nullptr;
  P2P_LOGD("nat detector on dns resolved: status = %d\n", status);
  if (addr != nullptr) {
    d->server[which] = *addr;
    d->server_status[which] = 1;
    P2P_LOGD("nat detector on dns resolved: server: %s\n", orvi_p2p_sockaddr_str(addr));
  } else {
    d->server_status[which] = -1;
  }
  kick(d);
}
// on_resolved1 fills slot 0 (server1, port1) and on_resolved2 fills slot 1 (server2, port2).
void on_resolved1(void* owner, int status, const orvi_p2p_sockaddr* addr) {
  on_resolved(static_cast<orvi_p2p_nat_detector*>(owner), 0, status, addr);
}
void on_resolved2(void* owner, int status, const orvi_p2p_sockaddr* addr) {
  on_resolved(static_cast<orvi_p2p_nat_detector*>(owner), 1, status, addr);
}

// The clock starts at entered_at, which run stamps on the state's first step call.
bool expired(orvi_p2p_nat_detector* d) { return orvi_p2p_time_expired(d->entered_at, d->timeout); }

// A configured 0 means the default, 10000 ms.
uint32_t test_timeout(const orvi_p2p_nat_detector* d) {
  return d->cfg.test_timeout_ms != 0 ? d->cfg.test_timeout_ms : static_cast<uint32_t>(ORVI_P2P_NAT_TEST_TIMEOUT_MS);
}

// The first call starts both lookups in the bind family with a 5000 ms budget and waits. If either
// lookup cannot start, error -1 is set. Later calls finish when both servers have resolved, and
// fail with -2 as soon as either lookup fails or the budget runs out.
int step_dns(orvi_p2p_nat_detector* d) {
  if (!d->entered) {
    d->timeout = ORVI_P2P_NAT_DNS_TIMEOUT_MS;
    int family = static_cast<int>(d->cfg.bind_addr.family);
    if (orvi_p2p_resolve_start(d->cfg.loop, d->cfg.server1, static_cast<uint16_t>(d->cfg.port1), family, on_resolved1,
                               d, &d->query[0]) != 0 ||
        orvi_p2p_resolve_start(d->cfg.loop, d->cfg.server2, static_cast<uint16_t>(d->cfg.port2), family, on_resolved2,
                               d, &d->query[1]) != 0) {
      P2P_LOGE("nat detector uv_getaddrinfo failed\n");
      d->error = -1;
      return kFailed;
    }
    return kWait;
  }
  if (d->server_status[0] == 1 && d->server_status[1] == 1) return kDone;
  if (d->server_status[0] < 0 || d->server_status[1] < 0 || expired(d)) {
    d->error = -2;
    return kFailed;
  }
  return kWait;
}

int step_mapping(orvi_p2p_nat_detector* d) {
  if (!d->entered) {
    d->timeout = test_timeout(d);
    if (open_tests(d) != 0) {
      d->error = -3;
      return kFailed;
    }
    orvi_p2p_sockaddr third = d->server[0];
    orvi_p2p_sockaddr_set_port(&third, static_cast<uint16_t>(orvi_p2p_sockaddr_get_port(&third) + 1));
    if (add_test(d, &d->server[0], 0) != 0 || add_test(d, &d->server[1], 0) != 0 || add_test(d, &third, 0) != 0) {
      P2P_LOGE("create mapping test failed\n");
      d->error = -3;
      return kFailed;
    }
  }
  // At expiry every test still pending becomes -1, so the failure branch below takes over.
  if (expired(d)) {
    for (unsigned i = 0; i < 3; ++i) {
      if (d->tests[i].result == 0) {
        P2P_LOGE("mapping test %u timeout\n", i + 1);
        d->tests[i].result = -1;
      }
    }
  }
  int r1 = d->tests[0].result, r2 = d->tests[1].result, r3 = d->tests[2].result;
  if (r1 == 1 && r2 == 1 && r3 == 1) {
    // This point is reached only when all three tests were answered; the comparison uses their
    // mapped addresses.
    d->mapping = orvi_p2p_nat_mapping_type(&d->tests[0].mapped, &d->tests[1].mapped, &d->tests[2].mapped);
    release_tests(d);
    return kDone;
  }
  if (r1 < 0 || r2 < 0 || r3 < 0) {
    P2P_LOGE("mapping test result: %d %d %d\n", r1, r2, r3);
    d->error = -3;
    release_tests(d);
    return kFailed;
  }
  return kWait;
}

// Two requests go to server1, with CHANGE-REQUEST 6 (change address and port) and 2 (change port
// only). The answers come from another address or port, so a filtering NAT drops them and the test
// stays unanswered. A setup failure does not fail the detection: it yields filtering type 3.
int step_filtering(orvi_p2p_nat_detector* d) {
  if (!d->entered) {
    d->timeout = test_timeout(d);
    if (open_tests(d) != 0 || add_test(d, &d->server[0], 6) != 0 || add_test(d, &d->server[0], 2) != 0) {
      P2P_LOGE("create filtering test failed\n");
      d->filtering = 3;
      release_tests(d);
      return kDone;
    }
  }
  bool over = expired(d);
  // The step waits until both tests have a result or the time is over; a test still pending then
  // counts as unanswered. For example, no answer to 6 and an answer to 2 gives filtering type 2.
  if (!over && (d->tests[0].result == 0 || d->tests[1].result == 0)) return kWait;
  d->filtering = orvi_p2p_nat_filtering_type(d->tests[0].result == 1, d->tests[1].result == 1);
  release_tests(d);
  return kDone;
}

// The entered guard makes it report only once. The timer is stopped before on_result, which may
// destroy the detector, so d is not touched after the callback. Example: mapping 2 and filtering 3
// give (2-1)*3+3 = 6.
int step_report(orvi_p2p_nat_detector* d) {
  if (d->entered) return kWait;
  d->entered = 1;
  int result = d->error;
  if (result == 0) {
    result = orvi_p2p_nat_result(d->mapping, d->filtering);
    if (result < 0)
      P2P_LOGE("nat detector: mapping type = %d, filtering type = %d\n", d->mapping, d->filtering);
  }
  d->result = result;
  uv_timer_stop(d->timer);
  if (d->cfg.on_result != nullptr) d->cfg.on_result(d, static_cast<int>(d->cfg.bind_addr.family), result);
  return kWait;
}

// The loop lets one tick pass through several states: when a step finishes, the next state's setup
// runs in the same call.
void run(orvi_p2p_nat_detector* d) {
  for (;;) {
    int answer = kWait;
    bool first = !d->entered;
    if (first) d->entered_at = orvi_p2p_time_ms();
    switch (d->state) {
      case kCheckDns: answer = step_dns(d); break;
      case kCheckMapping: answer = step_mapping(d); break;
      case kCheckFiltering: answer = step_filtering(d); break;
      default: answer = step_report(d); break;
    }
    d->entered = 1;
    if (answer == kWait) return;
    // The answer here is always kDone or kFailed, which are kNext's two columns.
    int next = kNext[d->state][answer];
    if (next < 0) return;
    P2P_LOGI("nat detector state change: %s -> %s\n", kStateNames[d->state], kStateNames[next]);
    d->state = next;
    d->entered = 0;
    // Both a finished filtering step and any failure lead here, so the report runs straight away
    // and run returns.
    if (next == kCheckFailed) {
      // The report may destroy the detector: nothing may follow it.
      step_report(d);
      return;
    }
  }
}

// destroy clears timer->data, so a tick that is still queued does nothing.
void on_timer(uv_timer_t* timer) {
  auto* d = static_cast<orvi_p2p_nat_detector*>(timer->data);
  if (d != nullptr) run(d);
}

// Restarts the timer with delay 0 so run evaluates on the next loop turn. Once the state is
// CHECK_FAILED the stopped timer is left alone.
void kick(orvi_p2p_nat_detector* d) {
  if (d->state != kCheckFailed) uv_timer_start(d->timer, on_timer, 0, ORVI_P2P_NAT_TICK_MS);
}

}  // namespace

// The three mapped addresses answer server1, server2 and server1's port plus one. If the first two
// are equal, the mapping is type 1. If only the first and third are equal (same host, another
// port), it is type 2. Otherwise it is type 3. Addresses and ports are both compared.
int orvi_p2p_nat_mapping_type(const orvi_p2p_sockaddr* mapped1, const orvi_p2p_sockaddr* mapped2,
                              const orvi_p2p_sockaddr* mapped3) {
  if (orvi_p2p_sockaddr_cmp(mapped1, mapped2) == 0) return 1;
  if (orvi_p2p_sockaddr_cmp(mapped1, mapped3) == 0) return 2;
  return 3;
}

// An answer to the change-address-and-port request gives type 1. Otherwise an answer to the
// change-port request gives type 2. Otherwise the type is 3.
int orvi_p2p_nat_filtering_type(int change_both_answered, int change_port_answered) {
  if (change_both_answered) return 1;
  if (change_port_answered) return 2;
  return 3;
}

// Types outside 1..3 give -1. Example: mapping 3 and filtering 1 give 7.
int orvi_p2p_nat_result(int mapping, int filtering) {
  if (mapping < 1 || mapping > 3 || filtering < 1 || filtering > 3) return -1;
  return (mapping - 1) * 3 + filtering;
}

// Null arguments or a null loop are reported as ORVI_P2P_ENOMEM. The timer starts with delay 0, so
// the first step runs on a later loop turn, not inside create.
int orvi_p2p_nat_detector_create(const orvi_p2p_nat_detector_cfg* cfg, orvi_p2p_nat_detector** out) {
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) return ORVI_P2P_ENOMEM;
  *out = nullptr;
  P2P_LOGD("create nat detector, server1:%.*s:%d, server2:%.*s:%d\n", 127, cfg->server1, static_cast<int>(cfg->port1),
           127, cfg->server2, static_cast<int>(cfg->port2));
  auto* d = static_cast<orvi_p2p_nat_detector*>(zmalloc(sizeof(orvi_p2p_nat_detector)));
  if (d == nullptr) return ORVI_P2P_ENOMEM;
  d->cfg = *cfg;
  // The copied text buffers are cut at their last byte, so they are always terminated strings
  // whatever the caller passed.
  d->cfg.server1[127] = d->cfg.server2[127] = '\0';
  d->cfg.username[63] = d->cfg.password[63] = '\0';
  d->timer = static_cast<uv_timer_t*>(zmalloc(sizeof(uv_timer_t)));
  if (d->timer == nullptr) {
    free(d);
    return ORVI_P2P_ENOMEM;
  }
  uv_timer_init(cfg->loop, d->timer);
  d->timer->data = d;
  uv_timer_start(d->timer, on_timer, 0, ORVI_P2P_NAT_TICK_MS);
  *out = d;
  return 0;
}

// Destroy runs in this order: cancel the lookups, stop the timer and clear its data, close the
// timer (its memory is released by the close callback), end any test group, wipe the password,
// free the detector.
void orvi_p2p_nat_detector_destroy(orvi_p2p_nat_detector* detector) {
  if (detector == nullptr) return;
  P2P_LOGD("nat detector destroy\n");
  orvi_p2p_resolve_cancel(detector->query[0]);
  orvi_p2p_resolve_cancel(detector->query[1]);
  uv_timer_stop(detector->timer);
  detector->timer->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(detector->timer), orvi_p2p_misc_release_uv_handle);
  release_tests(detector);
  memset(detector->cfg.password, 0, sizeof(detector->cfg.password));
  free(detector);
}

void orvi_p2p_nat_detector_set_user_data(orvi_p2p_nat_detector* detector, void* user_data) {
  if (detector != nullptr) detector->user_data = user_data;
}

void* orvi_p2p_nat_detector_get_user_data(orvi_p2p_nat_detector* detector) {
  return detector == nullptr ? nullptr : detector->user_data;
}
