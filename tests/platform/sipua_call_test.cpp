// Calls between user agents of our SIP layer over loopback: set-up with
// auto-answer, G.711 audio both ways, DTMF as RFC 4733 events and SIP INFO,
// refusals with status codes, hang-up and the call counts.
#include <math.h>
#include <pthread.h>
#include <time.h>

#include <atomic>

#include "SipuaStack.h"

// An audio source of 20 ms frames of a 1 kHz tone at 8000 Hz, paced by the clock.
struct ausrc_st {
  // The destructor clears run to end the frame loop. It is atomic because the tone thread reads it
  // while another thread writes it.
  std::atomic<bool> run;
  pthread_t thread;
  // The read handler and its argument come from ToneAlloc; the tone thread calls the handler once
  // per frame.
  ausrc_read_h* readh;
  void* arg;
};

namespace {
// Handlers run on the stack's thread and reach the fixture's stack through this pointer. SetUp
// sets it and TearDown clears it.
SipuaStack* current_stack;

void* ToneThread(void* data) {
  ausrc_st* st = static_cast<ausrc_st*>(data);
  // 160 samples make 20 ms at 8000 Hz.
  int16_t frame[160];
  uint64_t n = 0;
  struct timespec next;
  // next is an absolute deadline moved on 20 ms per frame, so time spent making a frame does not
  // add drift the way a relative sleep would.
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (st->run) {
    for (int16_t& sample : frame)
      sample = static_cast<int16_t>(8000 * sin(2 * M_PI * 1000 * static_cast<double>(n++) / 8000));
    // n × 125 is the time in microseconds of the n samples made so far, since each sample lasts
    // 125 µs at 8000 Hz.
    struct auframe af = {frame, 160, 8000, 1, n * 125};
    st->readh(&af, st->arg);
    next.tv_nsec += 20000000;
    // This carries a full second of nanoseconds into tv_sec, keeping tv_nsec below 1e9 as
    // clock_nanosleep requires.
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return nullptr;
}

// Releasing the state stops the loop and joins the thread, so the read handler is not called after
// the source is gone.
void ToneDestructor(void* data) {
  ausrc_st* st = static_cast<ausrc_st*>(data);
  st->run = false;
  pthread_join(st->thread, nullptr);
}

int ToneAlloc(ausrc_st** stp, const struct ausrc* as, struct ausrc_prm* prm, const char* device, ausrc_read_h* readh,
              ausrc_error_h* errh, void* arg) {
  (void)as;
  (void)device;
  (void)errh;
  // Only 8000 Hz mono is produced; any other format gets ENOTSUP, and nothing is allocated.
  if (prm->srate != 8000 || prm->ch != 1) return ENOTSUP;
  // Allocating with ToneDestructor ties the thread's life to the reference count of this state.
  ausrc_st* st = static_cast<ausrc_st*>(mem_zalloc(sizeof(*st), ToneDestructor));
  st->readh = readh;
  st->arg = arg;
  st->run = true;
  if (pthread_create(&st->thread, nullptr, ToneThread, st) != 0) {
    st->run = false;
    mem_deref(st);
    return EAGAIN;
  }
  *stp = st;
  return 0;
}

// SetupStack registers this source, and the name "tone" is what it selects in the configuration.
const struct ausrc kToneSource = {"tone", ToneAlloc};

// These results are written only inside Notify callbacks on the stack's thread. The test thread
// reads them through WaitFor.
struct Received {
  size_t samples = 0;
  double energy = 0;
  std::vector<std::pair<char, bool>> media_keys;
  std::vector<char> info_keys;
};
// SetUp resets this before each test.
Received received;

// The hook counts decoded samples and sums their squares, so the mean power can be checked. Both
// calls' received audio passes through it.
void RecvHook(struct call* call, const int16_t* samples, size_t count, uint32_t srate) {
  (void)call;
  (void)srate;
  current_stack->Notify([&] {
    received.samples += count;
    for (size_t i = 0; i < count; ++i) received.energy += static_cast<double>(samples[i]) * samples[i];
  });
}

void DtmfHandler(struct call* call, char key, bool end, enum call_dtmf_source source, void* arg) {
  (void)call;
  (void)arg;
  current_stack->Notify([&] {
    // Media keys carry a press or release flag, while INFO keys arrive as the key alone.
    if (source == CALL_DTMF_MEDIA) {
      received.media_keys.emplace_back(key, end);
    } else {
      received.info_keys.push_back(key);
    }
  });
}

// The stack's constructor is given this function. It registers the tone source, makes it the first
// audio source and installs the receive hook.
void SetupStack() {
  ausrc_register(&kToneSource);
  snprintf(sipua_config()->audio_source[0], 64, "tone");
  audio_set_recv_hook(RecvHook);
}

class SipuaCall : public testing::Test {
 protected:
  void SetUp() override {
    // The global results are reset so nothing from an earlier test is counted.
    received = Received();
    current_stack = &stack;
    // If the stack failed to start, SetUp stops here and the test body does not run.
    ASSERT_EQ(stack.init_err(), 0);
    // The agents are created while the stack's thread is held, and Do returns the lambda's result.
    stack.Do([this] {
      // regint=0 keeps both agents from registering. answerdelay=1 makes the callee answer by
      // itself.
      EXPECT_EQ(ua_alloc(&caller, "<sip:alice@127.0.0.1>;regint=0"), 0);
      EXPECT_EQ(ua_alloc(&callee, "\"Bob\" <sip:bob@127.0.0.1>;regint=0;answerdelay=1"), 0);
      return 0;
    });
    // Keys are collected for every call the callee gets.
    stack.on_event = [this](const SipuaEvent& e) {
      // Only calls arriving at the callee get the key handler, so every key recorded was received
      // by the callee.
      if (e.ev == UA_EVENT_CALL_INCOMING && e.ua == callee) call_set_dtmf_handler(e.call, DtmfHandler, nullptr);
    };
  }
  void TearDown() override {
    // The stack stops before the pointer is cleared, so no handler reaches a null current_stack.
    stack.Stop();
    current_stack = nullptr;
  }

  // Dial returns the new outgoing call, or null if ua_connect failed.
  struct call* Dial(const char* uri) {
    return stack.Do([&] {
      struct call* call = nullptr;
      EXPECT_EQ(ua_connect(caller, &call, uri), 0);
      return call;
    });
  }

  SipuaStack stack{SetupStack};
  struct ua* caller = nullptr;
  struct ua* callee = nullptr;
};
}  // namespace

TEST_F(SipuaCall, AutoAnsweredCallCarriesAudioAndDtmfBothWays) {
  struct call* out = Dial("sip:bob@127.0.0.1");
  ASSERT_NE(out, nullptr);
  // WaitEvent returns the index of the matching event, or a negative value if none arrives.
  EXPECT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_INCOMING), 0);
  EXPECT_GE(stack.WaitEvent(caller, UA_EVENT_CALL_RINGING), 0);
  int established = stack.WaitEvent(caller, UA_EVENT_CALL_ESTABLISHED);
  ASSERT_GE(established, 0);
  ASSERT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_ESTABLISHED), 0);
  EXPECT_EQ(stack.EventAt(established).text, "sip:bob@127.0.0.1");
  // Both ends live in this process, so the outgoing and the incoming call make two.
  EXPECT_EQ(uag_call_count(), 2u);
  stack.Do([&] {
    EXPECT_STREQ(call_audio_codec(out), "PCMU");
    EXPECT_EQ(call_state(out), CALL_STATE_ESTABLISHED);
    EXPECT_EQ(call_linenum(out), 1u);
    struct call* in = ua_call_find_linenum(callee, 1);
    EXPECT_NE(in, nullptr);
    EXPECT_STREQ(call_peeruri(in), "sip:alice@127.0.0.1");
    EXPECT_FALSE(call_is_outgoing(in));
    return 0;
  });

  // The 1 kHz tone of each side arrives decoded (both directions feed the hook).
  ASSERT_TRUE(stack.WaitFor([] { return received.samples >= 1600; }));
  // A sine of amplitude 8000 has a mean square of 8000²/2 = 32e6, while silence is near 0. The
  // bound of 1e6 leaves room for codec loss and start-up silence.
  EXPECT_GT(received.energy / static_cast<double>(received.samples), 1e6);

  // Keys as telephone events: each press once, each release once.
  stack.Do([&] { return call_send_digit(out, '1') + call_send_digit(out, '#'); });
  // Two keys with a press and a release each make four entries.
  ASSERT_TRUE(stack.WaitFor([] { return received.media_keys.size() >= 4; }));
  EXPECT_EQ(received.media_keys,
            (std::vector<std::pair<char, bool>>{{'1', false}, {'1', true}, {'#', false}, {'#', true}}));

  // Keys in SIP INFO, upper-cased.
  stack.Do([&] { return call_send_info_digit(out, 'b') + call_send_info_digit(out, '9'); });
  ASSERT_TRUE(stack.WaitFor([] { return received.info_keys.size() >= 2; }));
  EXPECT_EQ(received.info_keys, (std::vector<char>{'B', '9'}));

  // Later waits only look at events from this index on, so events from the call's set-up cannot
  // satisfy them.
  size_t before = stack.EventCount();
  stack.Do([&] {
    ua_hangup(caller, out, 0, nullptr);
    return 0;
  });
  EXPECT_GE(stack.WaitEvent(caller, UA_EVENT_CALL_CLOSED, before), 0);
  EXPECT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_CLOSED, before), 0);
  EXPECT_EQ(uag_call_count(), 0u);
}

TEST_F(SipuaCall, RefusalsReachTheCallerWithTheirStatus) {
  struct Case {
    uint16_t scode;
    const char* reason;
    const char* seen;
  } cases[] = {{0, nullptr, "486 Busy Here"}, {603, "Decline", "603 Decline"}};
  for (const Case& c : cases) {
    // Changed while the stack's thread is held, and holding copies: the
    // thread reads it on every event, also after a failed check ends the case.
    stack.Do([&] {
      // This handler replaces SetUp's key-collecting one, so incoming calls are refused rather
      // than answered.
      stack.on_event = [scode = c.scode, reason = c.reason](const SipuaEvent& e) {
        if (e.ev == UA_EVENT_CALL_INCOMING) ua_hangup(e.ua, e.call, scode, reason);
      };
      return 0;
    });
    size_t before = stack.EventCount();
    Dial("sip:bob@127.0.0.1");
    // Only the closing status matters here, so the call returned by Dial is not kept.
    int closed = stack.WaitEvent(caller, UA_EVENT_CALL_CLOSED, before);
    ASSERT_GE(closed, 0) << c.seen;
    EXPECT_EQ(stack.EventAt(closed).text, c.seen);
    // The last argument 0 checks at once, without waiting, that no established event followed.
    EXPECT_LT(stack.WaitEvent(caller, UA_EVENT_CALL_ESTABLISHED, before, 0), 0);
  }
  EXPECT_EQ(uag_call_count(), 0u);
}

TEST_F(SipuaCall, ManualAnswerLeavesTheCallRingingUntilAnswered) {
  stack.Do([this] {
    // An answer delay of 0 turns auto-answer off, so the call stays incoming until ua_answer.
    account_set_answer_delay(ua_account(callee), 0);
    return 0;
  });
  Dial("sip:bob@127.0.0.1");
  int incoming = stack.WaitEvent(callee, UA_EVENT_CALL_INCOMING);
  ASSERT_GE(incoming, 0);
  ASSERT_GE(stack.WaitEvent(caller, UA_EVENT_CALL_RINGING), 0);
  struct call* in = stack.EventAt(incoming).call;
  // call_state is read while the stack's thread is held.
  EXPECT_EQ(stack.Do([&] { return call_state(in); }), CALL_STATE_INCOMING);
  EXPECT_EQ(stack.Do([&] { return ua_answer(callee, in); }), 0);
  EXPECT_GE(stack.WaitEvent(caller, UA_EVENT_CALL_ESTABLISHED), 0);
  EXPECT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_ESTABLISHED), 0);
}

TEST_F(SipuaCall, CallerCancelsARingingCall) {
  stack.Do([this] {
    account_set_answer_delay(ua_account(callee), 0);
    return 0;
  });
  struct call* out = Dial("sip:bob@127.0.0.1");
  ASSERT_GE(stack.WaitEvent(caller, UA_EVENT_CALL_RINGING), 0);
  stack.Do([&] {
    // Hanging up a call that is still ringing ends it before any answer, and the callee sees it
    // closed.
    ua_hangup(caller, out, 0, nullptr);
    return 0;
  });
  EXPECT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_CLOSED), 0);
  EXPECT_EQ(uag_call_count(), 0u);
}

TEST_F(SipuaCall, DialledNumbersAndAddressesPickTheirAgent) {
  stack.Do([this] {
    struct ua* server = nullptr;
    // This agent has no regint=0, so unlike the others it registers. A request URI with its host
    // resolves to it.
    EXPECT_EQ(ua_alloc(&server, "<sip:door@sip.example.com:5080>;auth_pass=x"), 0);
    EXPECT_EQ(uag_find_requri("sip:100@sip.example.com"), server);
    // An address host goes to the first agent that never registers.
    EXPECT_EQ(uag_find_requri("sip:100@10.1.2.3"), caller);
    // A domain that matches no agent also falls back to the caller.
    EXPECT_EQ(uag_find_requri("sip:100@other.example.com"), caller);
    EXPECT_EQ(uag_find_aor("sip:bob@127.0.0.1"), callee);
    EXPECT_EQ(uag_find_aor("sip:carol@127.0.0.1"), nullptr);
    // The extra agent is destroyed so the dial below picks between the fixture's agents only.
    ua_destroy(server);
    return 0;
  });
  // A bare user name is dialled at the first agent's host.
  EXPECT_EQ(stack.Do([] { return uag_dial("bob", nullptr); }), 0);
  int incoming = stack.WaitEvent(callee, UA_EVENT_CALL_INCOMING);
  ASSERT_GE(incoming, 0);
  EXPECT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_ESTABLISHED), 0);
  // An empty user name is refused with EINVAL.
  EXPECT_EQ(stack.Do([] { return uag_dial("", nullptr); }), EINVAL);
}

TEST_F(SipuaCall, RemovingAnAgentEndsItsCalls) {
  Dial("sip:bob@127.0.0.1");
  ASSERT_GE(stack.WaitEvent(caller, UA_EVENT_CALL_ESTABLISHED), 0);
  size_t before = stack.EventCount();
  stack.Do([this] {
    // Destroying the callee closes its call, and the caller sees the closure too.
    ua_destroy(callee);
    return 0;
  });
  EXPECT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_CLOSED, before), 0);
  EXPECT_GE(stack.WaitEvent(caller, UA_EVENT_CALL_CLOSED, before), 0);
  // Only the caller's agent remains in the list.
  EXPECT_EQ(stack.Do([] { return list_count(uag_list()); }), 1u);
}

namespace {
// A STUN server on the loop: answers binding requests with the source address.
struct StunServer {
  struct udp_sock* sock = nullptr;
  struct sa addr;
  int requests = 0;
};
// It is kept global because the receive handler gets a null argument and reaches the server
// through this.
StunServer stun_server;

void StunServerRecv(const struct sa* src, struct mbuf* mb, void* arg) {
  (void)arg;
  struct stun_msg* msg = nullptr;
  // Packets that do not decode as STUN are dropped without a reply.
  if (stun_msg_decode(&msg, mb, nullptr) != 0) return;
  if (stun_msg_method(msg) == STUN_METHOD_BINDING && stun_msg_class(msg) == STUN_CLASS_REQUEST) {
    current_stack->Notify([] { ++stun_server.requests; });
    // The reply carries the request's source as XOR-MAPPED-ADDRESS, telling each client the
    // address the server saw.
    stun_reply(IPPROTO_UDP, stun_server.sock, src, 0, msg, nullptr, 0, false, 1, STUN_ATTR_XOR_MAPPED_ADDR, src);
  }
  // The decoded message is released on both paths: after a reply and after a non-binding request.
  mem_deref(msg);
}

std::vector<std::string> printed;
void RecordPrint(const char* text) {
  // The text is copied into a std::string before Notify, so the recorded line owns its characters.
  std::string line = text;
  current_stack->Notify([&] { printed.push_back(line); });
}
// This returns true if any printed line contains the given piece.
bool Printed(const std::string& part) {
  for (const std::string& line : printed) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}
}  // namespace

// With a media NAT module both sides learn their addresses from the STUN
// server before they offer or answer, and the call carries audio both ways
// (with ICE, over the pair its checks chose).
TEST_F(SipuaCall, MediaNatModulesFindTheAddressesBeforeTheOfferAndAnswer) {
  // All of this setup runs while the stack's thread is held.
  stack.Do([] {
    stun_server = StunServer();
    printed.clear();
    sa_set_str(&stun_server.addr, "127.0.0.1", 0);
    EXPECT_EQ(udp_listen(&stun_server.sock, &stun_server.addr, StunServerRecv, nullptr), 0);
    // The socket was bound to port 0, so udp_local_get reads back the port actually chosen.
    udp_local_get(stun_server.sock, &stun_server.addr);
    ice_init();
    stun_init();
    sipua_set_print_handler(RecordPrint);
    return 0;
  });
  char server[64];
  // %J formats the address and port into the stun: server URI both agents use.
  re_snprintf(server, sizeof(server), "stun:%J", &stun_server.addr);
  for (const char* module : {"stun", "ice"}) {
    SCOPED_TRACE(module);
    // The results are reset per module, so the sample wait measures this call only.
    received = Received();
    stack.Do([&] {
      stun_server.requests = 0;
      for (struct ua* ua : {caller, callee}) {
        account_set_medianat(ua_account(ua), module);
        account_set_stun(ua_account(ua), server, nullptr, nullptr);
      }
      return 0;
    });
    size_t before = stack.EventCount();
    struct call* out = Dial("sip:bob@127.0.0.1");
    ASSERT_NE(out, nullptr);
    ASSERT_GE(stack.WaitEvent(caller, UA_EVENT_CALL_ESTABLISHED, before), 0);
    ASSERT_TRUE(stack.WaitFor([] { return received.samples >= 1600; }));
    // RTP and RTCP of the audio line of both calls asked the server (no video codec here).
    EXPECT_GE(stun_server.requests, 4);
    if (std::string(module) == "ice") {
      EXPECT_TRUE(stack.WaitFor([] { return Printed("ice: audio: selected pair host 127.0.0.1:"); }));
    }
    stack.Do([&] {
      ua_hangup(caller, out, 0, nullptr);
      return 0;
    });
    // The test waits for the callee's closure before the next module reuses the same agents.
    ASSERT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_CLOSED, before), 0);
  }
  stack.Do([] {
    // The print handler is removed first, so RecordPrint is not called while ice and stun close.
    sipua_set_print_handler(nullptr);
    ice_close();
    stun_close();
    // mem_deref returns null here, and storing that back leaves no dangling socket pointer in the
    // global.
    stun_server.sock = static_cast<struct udp_sock*>(mem_deref(stun_server.sock));
    return 0;
  });
}
