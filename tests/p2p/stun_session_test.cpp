// STUN session: the retransmission schedule, the one answer to a long-term
// challenge, authentication of what arrives (MESSAGE-INTEGRITY compared in
// constant time by the codec), and the response cache. The session runs on
// a real libuv loop; the test plays the peer with the codec.
#include <gtest/gtest.h>
#include <uv.h>

#include <cstring>
#include <string>
#include <vector>

#include "stun/orvi_p2p_digest.h"
#include "stun/orvi_p2p_stun_session.h"
#include "uv_test_loop.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One captured datagram and the loop time at which it was sent.
struct Sent {
  Bytes pkt;
  uint64_t at;
};

// The status and whether a response came with it, as passed to on_request_complete.
struct Completion {
  int status = -1;
  bool with_response = false;
};

// Session plus what it did, with credentials the cases set.
struct Harness {
  UvTestLoop loop;
  orvi_p2p_stun_session* sess = nullptr;
  std::vector<Sent> sent;
  std::vector<Completion> done;
  std::vector<std::string> requests_in;  // USERNAME of each delivered request
  int cred_type = ORVI_P2P_STUN_CRED_SHORT_TERM;
  std::string user = "remote:local";
  std::string key = "remotepassword";
  std::string expected_in_user = "local:remote";
  std::string local_key = "localpassword";
  std::string realm, nonce;
  int challenges = 0;
  bool respond = true;

  // The callbacks find the harness through the session's user data, which is set right after
  // creation. Sends and completions are only recorded. Incoming requests record their USERNAME and
  // are answered when respond is set.
  Harness() {
    orvi_p2p_stun_session_cfg cfg;
    orvi_p2p_stun_session_cfg_default(&cfg);
    cfg.loop = loop.get();
    cfg.use_fingerprint = 1;
    cfg.on_send_msg = [](orvi_p2p_stun_session* s, void*, const uint8_t* pkt, size_t len,
                         const orvi_p2p_sockaddr*) {
      auto* h = static_cast<Harness*>(orvi_p2p_stun_session_get_user_data(s));
      h->sent.push_back({Bytes(pkt, pkt + len), uv_now(h->loop.get())});
      return 0;
    };
    cfg.on_request_complete = [](orvi_p2p_stun_session* s, void*, orvi_p2p_stun_tmpl*, int status,
                                 const orvi_p2p_stun_msg* response, const orvi_p2p_sockaddr*) {
      auto* h = static_cast<Harness*>(orvi_p2p_stun_session_get_user_data(s));
      h->done.push_back({status, response != nullptr});
    };
    cfg.on_rx_request = [](orvi_p2p_stun_session* s, void*, const orvi_p2p_stun_msg* msg,
                           const orvi_p2p_sockaddr* src) {
      auto* h = static_cast<Harness*>(orvi_p2p_stun_session_get_user_data(s));
      const orvi_p2p_stun_attr* u = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_USERNAME, 0);
      // USERNAME is read without a check because only requests that passed authentication reach
      // this callback, and the tests show that authentication fails without a username.
      h->requests_in.emplace_back(u->data.data, u->data.len);
      if (h->respond) return orvi_p2p_stun_session_respond(s, nullptr, msg, nullptr, 0, nullptr, src);
      return 0;
    };
    EXPECT_EQ(orvi_p2p_stun_session_create(&cfg, &sess), 0);
    orvi_p2p_stun_session_set_user_data(sess, this);
    orvi_p2p_stun_auth_cred cred;
    cred.user_data = this;
    // The side of the exchange picks the credentials. Outgoing requests and incoming responses use
    // the remote user and key, while incoming requests and outgoing responses use the local ones.
    cred.get_cred = [](void* data, int incoming, int response, const char*, size_t,
                       orvi_p2p_stun_auth_info* out) {
      auto* h = static_cast<Harness*>(data);
      out->type = static_cast<uint32_t>(h->cred_type);
      const std::string* k = &h->key;
      std::string name = h->user;
      if ((incoming && !response) || (!incoming && response)) {
        // Our side of the exchange: requests to us and our answers.
        k = &h->local_key;
        name = h->expected_in_user;
      }
      if (h->cred_type == ORVI_P2P_STUN_CRED_LONG_TERM) {
        // With no realm learned yet nothing is filled in, so the first long-term request goes out
        // without USERNAME or MESSAGE-INTEGRITY, as the challenge test checks.
        if (h->realm.empty()) return 0;
        snprintf(out->realm, sizeof(out->realm), "%s", h->realm.c_str());
        snprintf(out->nonce, sizeof(out->nonce), "%s", h->nonce.c_str());
        // The long-term key is the 16-byte MD5 of "user:realm:key", for example
        // "alice:lab.example:wonderland".
        std::string text = h->user + ":" + h->realm + ":" + h->key;
        orvi_p2p_md5_context md5;
        orvi_p2p_md5_init(&md5);
        orvi_p2p_md5_update(&md5, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        orvi_p2p_md5_final(&md5, out->key);
        out->key_len = 16;
        snprintf(out->username, sizeof(out->username), "%s", h->user.c_str());
        return 0;
      }
      snprintf(out->username, sizeof(out->username), "%s", name.c_str());
      memcpy(out->key, k->data(), k->size());
      out->key_len = static_cast<uint32_t>(k->size());
      return 0;
    };
    // Keeps the realm and nonce from a challenge so that get_cred can sign the retry with them,
    // and counts the challenges.
    cred.on_challenge = [](void* data, const char* realm, size_t realm_len, const char* nonce, size_t nonce_len) {
      auto* h = static_cast<Harness*>(data);
      h->realm.assign(realm, realm_len);
      h->nonce.assign(nonce, nonce_len);
      h->challenges++;
    };
    orvi_p2p_stun_session_set_credential(sess, &cred);
  }
  // The session is destroyed before the loop is closed, and Close must then return 0.
  ~Harness() {
    orvi_p2p_stun_session_destroy(sess);
    EXPECT_EQ(loop.Close(), 0);
  }
};

orvi_p2p_sockaddr Addr(const char* ip, uint16_t port) {
  orvi_p2p_sockaddr a;
  memset(&a, 0, sizeof(a));
  orvi_p2p_sockaddr_parse(&a, ip, port);
  return a;
}

// Fails the test on any decode error. The default options also run the packet checks, while Answer
// passes 0.
orvi_p2p_stun_msg* Decode(const Bytes& pkt, unsigned options = ORVI_P2P_STUN_CHECK_PACKET) {
  orvi_p2p_stun_msg* msg = nullptr;
  EXPECT_EQ(orvi_p2p_stun_msg_decode(pkt.data(), pkt.size(), options, &msg, nullptr, nullptr), 0);
  return msg;
}

std::string Text(const orvi_p2p_stun_msg* msg, uint16_t type) {
  const orvi_p2p_stun_attr* a = orvi_p2p_stun_msg_find_attr(msg, type, 0);
  // SOFTWARE is written with its padded length: the text ends at its zero.
  return a == nullptr ? std::string("<none>") : std::string(a->data.data, strnlen(a->data.data, a->data.len));
}

// A message from the peer answering `request`, encoded with the key when
// given.
Bytes Answer(const Bytes& request, uint16_t type, int err_code, const std::string& key,
             const std::vector<std::pair<uint16_t, std::string>>& texts = {}) {
  // Decoding the request only supplies its transaction id, which the answer reuses.
  orvi_p2p_stun_msg* req = Decode(request, 0);
  orvi_p2p_stun_msg* msg = nullptr;
  orvi_p2p_stun_msg_create(type, ORVI_P2P_STUN_MAGIC, req->tsx_id, &msg);
  if (err_code != 0) orvi_p2p_stun_msg_add_errcode_attr(msg, err_code, orvi_p2p_stun_get_err_reason(err_code));
  for (const auto& t : texts) orvi_p2p_stun_msg_add_string_attr(msg, t.first, t.second.data(), t.second.size());
  orvi_p2p_sockaddr mapped = Addr("198.51.100.7", 40000);
  // XOR-MAPPED-ADDRESS goes only into success answers and MESSAGE-INTEGRITY only when a key is
  // given. FINGERPRINT is added with 0, and the encoder is handed the key.
  if (err_code == 0) orvi_p2p_stun_msg_add_sockaddr_attr(msg, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &mapped);
  if (!key.empty()) orvi_p2p_stun_msg_add_msgint_attr(msg);
  orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_FINGERPRINT, 0);
  Bytes out(1500);
  size_t len = 0;
  EXPECT_EQ(orvi_p2p_stun_msg_encode(msg, out.data(), out.size(), 0, reinterpret_cast<const uint8_t*>(key.data()),
                                     key.size(), &len),
            0);
  out.resize(len);
  orvi_p2p_stun_msg_destroy(msg);
  orvi_p2p_stun_msg_destroy(req);
  return out;
}

// Every packet arrives from the address SendBinding sends to. The return is the session's status
// for the packet, such as 401 or 420 in the cases below.
int Feed(Harness& h, const Bytes& pkt) {
  orvi_p2p_sockaddr src = Addr("198.51.100.1", 3478);
  return orvi_p2p_stun_session_on_rx_pkt(h.sess, nullptr, pkt.data(), pkt.size(), nullptr, &src);
}

orvi_p2p_stun_tmpl* SendBinding(Harness& h, uint16_t type = ORVI_P2P_STUN_BINDING_REQUEST) {
  orvi_p2p_sockaddr dest = Addr("198.51.100.1", 3478);
  orvi_p2p_stun_tmpl* tmpl = nullptr;
  EXPECT_EQ(orvi_p2p_stun_tmpl_create(type, &dest, &tmpl), 0);
  EXPECT_EQ(orvi_p2p_stun_session_send_request(h.sess, nullptr, tmpl), 0);
  return tmpl;
}

// The gaps double from 20 ms to 2560 ms, then three gaps are 5000 ms and the wait after the last
// send is 1600 ms, so the schedule ends at 20100 + 1600 = 21700 ms. expected_sends has 12 entries,
// one per transmission.
TEST(P2pStunSession, RetransmissionScheduleEndsAt21700Milliseconds) {
  const uint32_t expected_sends[] = {0, 20, 60, 140, 300, 620, 1260, 2540, 5100, 10100, 15100, 20100};
  // timeout feeds each wait into the next call, and at accumulates the send times.
  uint32_t at = 0, timeout = 0;
  for (unsigned count = 0; count < ORVI_P2P_STUN_MAX_TRANSMISSIONS; ++count) {
    EXPECT_EQ(at, expected_sends[count]) << "transmission " << count;
    timeout = orvi_p2p_stun_tsx_timeout(count, timeout, 20, 1);
    at += timeout;
  }
  EXPECT_EQ(at, 21700u);
  // A reliable transport sends once and waits 16 rto.
  EXPECT_EQ(orvi_p2p_stun_tsx_timeout(0, 0, 20, 0), 320u);
}

// Without answers the request is sent 12 times and then completes with ORVI_P2P_ESTUNTIMEDOUT and
// no response. The elapsed loop time may fall 5 ms short of 21700.
TEST(P2pStunSession, UnansweredRequestIsSentTwelveTimesThenTimesOut) {
  Harness h;
  orvi_p2p_stun_tmpl* tmpl = SendBinding(h);
  uint64_t start = uv_now(h.loop.get());
  ASSERT_TRUE(h.loop.RunUntil([&] { return !h.done.empty(); }, 40000));
  EXPECT_EQ(h.sent.size(), 12u);
  EXPECT_EQ(h.done[0].status, ORVI_P2P_ESTUNTIMEDOUT);
  EXPECT_FALSE(h.done[0].with_response);
  EXPECT_GE(uv_now(h.loop.get()) - start, 21700u - 5);
  // Every transmission is the same datagram.
  for (const Sent& s : h.sent) EXPECT_EQ(s.pkt, h.sent[0].pkt);
  orvi_p2p_stun_tmpl_destroy(tmpl);
}

struct ChallengeCase {
  const char* name;
  int second_answer;  // 401 again, or 0 (success, keyed)
  int expected_status;
};

// The first request carries neither USERNAME nor MESSAGE-INTEGRITY. The 401 with realm and nonce
// is taken by the session itself: on_challenge runs once, and a retry with a new transaction id is
// signed with the MD5 key before the owner hears anything. Whatever answers the retry, a second
// 401 or a keyed success, reaches the owner, and nothing more is sent.
TEST(P2pStunSession, LongTermChallengeIsAnsweredOnce) {
  const ChallengeCase cases[] = {
      {"second 401 reaches the owner", 401, 401},
      {"keyed success after the retry", 0, 0},
  };
  for (const ChallengeCase& c : cases) {
    Harness h;
    h.cred_type = ORVI_P2P_STUN_CRED_LONG_TERM;
    h.user = "alice";
    h.key = "wonderland";
    orvi_p2p_stun_tmpl* tmpl = SendBinding(h, ORVI_P2P_STUN_ALLOCATE_METHOD);
    ASSERT_EQ(h.sent.size(), 1u);
    orvi_p2p_stun_msg* first = Decode(h.sent[0].pkt);
    EXPECT_EQ(orvi_p2p_stun_msg_find_attr(first, ORVI_P2P_STUN_ATTR_USERNAME, 0), nullptr) << c.name;
    EXPECT_EQ(orvi_p2p_stun_msg_find_attr(first, ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0), nullptr) << c.name;
    // coturn 4.6.1 sends a 16-character nonce.
    Feed(h, Answer(h.sent[0].pkt, 0x0113, 401, "",
                   {{ORVI_P2P_STUN_ATTR_REALM, "lab.example"}, {ORVI_P2P_STUN_ATTR_NONCE, "0123456789abcdef"}}));
    EXPECT_TRUE(h.done.empty()) << c.name;
    ASSERT_EQ(h.sent.size(), 2u) << c.name;
    EXPECT_EQ(h.challenges, 1);
    orvi_p2p_stun_msg* second = Decode(h.sent[1].pkt);
    EXPECT_NE(memcmp(first->tsx_id, second->tsx_id, 12), 0) << c.name;
    EXPECT_EQ(Text(second, ORVI_P2P_STUN_ATTR_USERNAME), "alice");
    EXPECT_EQ(Text(second, ORVI_P2P_STUN_ATTR_REALM), "lab.example");
    EXPECT_EQ(Text(second, ORVI_P2P_STUN_ATTR_NONCE), "0123456789abcdef");
    // The key is computed apart from the harness so that the retry's integrity is checked
    // independently.
    uint8_t key[16];
    orvi_p2p_md5_context md5;
    orvi_p2p_md5_init(&md5);
    const char* text = "alice:lab.example:wonderland";
    orvi_p2p_md5_update(&md5, reinterpret_cast<const uint8_t*>(text), strlen(text));
    orvi_p2p_md5_final(&md5, key);
    EXPECT_EQ(orvi_p2p_stun_msg_verify_integrity(h.sent[1].pkt.data(), h.sent[1].pkt.size(), key, 16), 0);
    // The raw 16 MD5 bytes serve as the key for the success answer.
    std::string keytext(reinterpret_cast<char*>(key), 16);
    if (c.second_answer == 401)
      Feed(h, Answer(h.sent[1].pkt, 0x0113, 401, "",
                     {{ORVI_P2P_STUN_ATTR_REALM, "lab.example"}, {ORVI_P2P_STUN_ATTR_NONCE, "fedcba9876543210"}}));
    else
      Feed(h, Answer(h.sent[1].pkt, 0x0103, 0, keytext));
    ASSERT_EQ(h.done.size(), 1u) << c.name;
    EXPECT_EQ(h.done[0].status, c.expected_status) << c.name;
    EXPECT_EQ(h.sent.size(), 2u) << c.name;
    orvi_p2p_stun_msg_destroy(first);
    orvi_p2p_stun_msg_destroy(second);
    orvi_p2p_stun_tmpl_destroy(tmpl);
  }
}

// Realm and nonce are known before sending, so the first request is already signed. A 401 naming
// the same realm and nonce is not retried: on_challenge is not called and the owner gets 401.
TEST(P2pStunSession, ChallengeWithTheRealmAndNonceAlreadyUsedReachesTheOwner) {
  Harness h;
  h.cred_type = ORVI_P2P_STUN_CRED_LONG_TERM;
  h.user = "alice";
  h.realm = "lab.example";
  h.nonce = "0123456789abcdef";
  orvi_p2p_stun_tmpl* tmpl = SendBinding(h, ORVI_P2P_STUN_REFRESH_METHOD);
  Feed(h, Answer(h.sent[0].pkt, 0x0114, 401, "",
                 {{ORVI_P2P_STUN_ATTR_REALM, "lab.example"}, {ORVI_P2P_STUN_ATTR_NONCE, "0123456789abcdef"}}));
  ASSERT_EQ(h.done.size(), 1u);
  EXPECT_EQ(h.done[0].status, 401);
  EXPECT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.challenges, 0);
  orvi_p2p_stun_tmpl_destroy(tmpl);
}

struct ResponseCase {
  const char* name;
  uint16_t type;
  int err_code;
  std::string key;     // key the answer is encoded with ("" for none)
  bool own_tsx;        // false: another transaction id
  int expected_status;  // -1: dropped
};

// An answer must match the transaction and, where integrity is required, verify with the remote
// password. A success needs it, 438 is accepted without it, and 487 only with it. A dropped answer
// leaves the request pending, so it is cancelled before the template is destroyed.
TEST(P2pStunSession, ResponsesToAKeyedRequestAreAuthenticated) {
  const ResponseCase cases[] = {
      {"success keyed with the remote password", 0x0101, 0, "remotepassword", true, 0},
      {"success without integrity", 0x0101, 0, "", true, -1},
      {"success keyed with another password", 0x0101, 0, "guessedpassword", true, -1},
      {"438 needs no integrity", 0x0111, 438, "", true, 438},
      {"487 without integrity", 0x0111, 487, "", true, -1},
      {"487 keyed", 0x0111, 487, "remotepassword", true, 487},
      {"unknown transaction", 0x0101, 0, "remotepassword", false, -1},
  };
  for (const ResponseCase& c : cases) {
    Harness h;
    orvi_p2p_stun_tmpl* tmpl = SendBinding(h);
    orvi_p2p_stun_msg* req = Decode(h.sent[0].pkt);
    EXPECT_EQ(Text(req, ORVI_P2P_STUN_ATTR_USERNAME), "remote:local");
    EXPECT_EQ(Text(req, ORVI_P2P_STUN_ATTR_SOFTWARE), "orvi_p2p_sdk_v3.3.1");
    orvi_p2p_stun_msg_destroy(req);
    Bytes request = h.sent[0].pkt;
    // Byte 19 is the last byte of the 12-byte transaction id at offsets 8 to 19, so the answer
    // matches no pending transaction.
    if (!c.own_tsx) request[19] ^= 0xFF;
    Feed(h, Answer(request, c.type, c.err_code, c.key));
    if (c.expected_status < 0) {
      EXPECT_TRUE(h.done.empty()) << c.name;
      orvi_p2p_stun_session_cancel_request(h.sess, tmpl);
    } else {
      ASSERT_EQ(h.done.size(), 1u) << c.name;
      EXPECT_EQ(h.done[0].status, c.expected_status) << c.name;
    }
    orvi_p2p_stun_tmpl_destroy(tmpl);
  }
}

// A Binding request from the peer, as the test builds it.
Bytes PeerRequest(const std::string& user, const std::string& key, bool integrity, uint8_t id_byte) {
  // The transaction id is zero except its first byte, taken from id_byte, and its last. USERNAME
  // is left out when user is empty, and MESSAGE-INTEGRITY when integrity is false.
  orvi_p2p_stun_msg* msg = nullptr;
  uint8_t id[12] = {0};
  id[0] = id_byte;
  id[11] = 0x5A;
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_REQUEST, ORVI_P2P_STUN_MAGIC, id, &msg);
  if (!user.empty()) orvi_p2p_stun_msg_add_string_attr(msg, ORVI_P2P_STUN_ATTR_USERNAME, user.data(), user.size());
  orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_PRIORITY, 1862270975u);
  if (integrity) orvi_p2p_stun_msg_add_msgint_attr(msg);
  orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_FINGERPRINT, 0);
  Bytes out(1500);
  size_t len = 0;
  orvi_p2p_stun_msg_encode(msg, out.data(), out.size(), 0, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                           &len);
  out.resize(len);
  orvi_p2p_stun_msg_destroy(msg);
  return out;
}

// A peer request is delivered only with USERNAME equal to "local:remote" and integrity that
// verifies with "localpassword". A missing username, a different name, missing integrity or a key
// one letter off all give 401 from the feed and no answer.
TEST(P2pStunSession, IncomingRequestsNeedTheExpectedUserAndKey) {
  struct Case {
    const char* name;
    std::string user;
    std::string key;
    bool integrity;
    bool delivered;
  } cases[] = {
      {"right user and key", "local:remote", "localpassword", true, true},
      {"no integrity", "local:remote", "localpassword", false, false},
      {"no username", "", "localpassword", true, false},
      {"other part before the colon", "lokal:remote", "localpassword", true, false},
      {"wrong key", "local:remote", "localpasswore", true, false},
  };
  for (const Case& c : cases) {
    Harness h;
    int ret = Feed(h, PeerRequest(c.user, c.key, c.integrity, 1));
    EXPECT_EQ(h.requests_in.size(), c.delivered ? 1u : 0u) << c.name;
    // A refused request is dropped without an answer.
    EXPECT_EQ(h.sent.size(), c.delivered ? 1u : 0u) << c.name;
    if (!c.delivered) {
      EXPECT_EQ(ret, 401) << c.name;
    }
  }
}

// The harness answers the first delivery with a Binding response signed with the local password.
// The same request within the cache time gets the identical bytes back without reaching
// on_rx_request. After ORVI_P2P_STUN_RESPONSE_CACHE_MS plus 100 ms it is delivered again.
TEST(P2pStunSession, RetransmittedRequestIsAnsweredFromTheCacheFor3000Ms) {
  Harness h;
  Bytes request = PeerRequest("local:remote", "localpassword", true, 7);
  Feed(h, request);
  ASSERT_EQ(h.sent.size(), 1u);
  ASSERT_EQ(h.requests_in.size(), 1u);
  orvi_p2p_stun_msg* answer = Decode(h.sent[0].pkt);
  EXPECT_EQ(answer->type, ORVI_P2P_STUN_BINDING_RESPONSE);
  EXPECT_NE(orvi_p2p_stun_msg_find_attr(answer, ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0), nullptr);
  orvi_p2p_stun_msg_destroy(answer);
  EXPECT_EQ(orvi_p2p_stun_msg_verify_integrity(h.sent[0].pkt.data(), h.sent[0].pkt.size(),
                                               reinterpret_cast<const uint8_t*>("localpassword"), 13),
            0);
  Feed(h, request);
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[1].pkt, h.sent[0].pkt);
  EXPECT_EQ(h.requests_in.size(), 1u);
  // Once the cached answer has gone the request is a new one.
  uint64_t start = uv_now(h.loop.get());
  h.loop.RunUntil([&] { return uv_now(h.loop.get()) - start > ORVI_P2P_STUN_RESPONSE_CACHE_MS + 100; }, 10000);
  Feed(h, request);
  EXPECT_EQ(h.requests_in.size(), 2u);
}

TEST(P2pStunSession, BadRequestGetsTheCodecsErrorAnswer) {
  Harness h;
  // A comprehension-required attribute the codec does not know.
  Bytes request = PeerRequest("local:remote", "localpassword", false, 3);
  // The malformed packet is built from a header, the request's transaction id from bytes 8 to 19,
  // and four attribute bytes. The session answers it itself with a 420 error response, and
  // on_rx_request is never called.
  Bytes bad = {0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x42};
  bad.insert(bad.end(), request.begin() + 8, request.begin() + 20);
  bad.insert(bad.end(), {0x00, 0x31, 0x00, 0x00});
  EXPECT_EQ(Feed(h, bad), 420);
  ASSERT_EQ(h.sent.size(), 1u);
  orvi_p2p_stun_msg* answer = Decode(h.sent[0].pkt);
  EXPECT_EQ(answer->type, ORVI_P2P_STUN_BINDING_ERROR_RESPONSE);
  EXPECT_EQ(orvi_p2p_stun_msg_find_attr(answer, ORVI_P2P_STUN_ATTR_ERROR_CODE, 0)->value, 420u);
  orvi_p2p_stun_msg_destroy(answer);
  EXPECT_TRUE(h.requests_in.empty());
}

// Integrity is needed for types 0x0001 and 0x0101, and for 0x0111 with 487 or with no ERROR-CODE.
// It is not needed for 0x0011, nor for 0x0111 with 400, 401, 420 or 438.
TEST(P2pStunSession, AuthenticationNeedsIntegrityOnlyWhereItMust) {
  struct Case {
    uint16_t type;
    int err;  // 0: no ERROR-CODE
    int needs;
  } cases[] = {
      {0x0001, 0, 1}, {0x0101, 0, 1}, {0x0011, 0, 0}, {0x0111, 400, 0}, {0x0111, 401, 0},
      {0x0111, 420, 0}, {0x0111, 438, 0}, {0x0111, 487, 1}, {0x0111, 0, 1},
  };
  for (const Case& c : cases) {
    orvi_p2p_stun_msg* msg = nullptr;
    // Only the first id byte is 9; the rest are zero.
    uint8_t id[12] = {9};
    orvi_p2p_stun_msg_create(c.type, ORVI_P2P_STUN_MAGIC, id, &msg);
    if (c.err != 0) orvi_p2p_stun_msg_add_errcode_attr(msg, c.err, nullptr);
    EXPECT_EQ(orvi_p2p_stun_auth_valid_for_msg(msg), c.needs) << std::hex << c.type << " " << std::dec << c.err;
    orvi_p2p_stun_msg_destroy(msg);
  }
}

}  // namespace
