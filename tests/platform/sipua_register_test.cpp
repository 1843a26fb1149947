// Registration of our SIP user agents at a registrar that asks for digest
// authentication (a second SIP instance on the same loop, port 5070).
#include "SipuaStack.h"

namespace {
// Realm and nonce are fixed, so every challenge is the same and the expected digest depends only
// on them and the credentials.
constexpr char kRealm[] = "door.test";
constexpr char kNonce[] = "5f1c0a77d2";

// Registrar state shared by the handler on the stack's loop and by the test body; SetUp resets it
// for each test. challenges counts REGISTER requests without credentials, and seen_users collects
// the user names sent with credentials.
struct Registrar {
  struct sip* sip = nullptr;
  struct sip_lsnr* listener = nullptr;
  std::string user;
  std::string password;
  std::vector<std::string> seen_users;
  int challenges = 0;
};
Registrar registrar;
SipuaStack* current_stack;

// Returns false for anything but REGISTER, so this listener leaves those requests alone. A request
// without Authorization gets a 401 digest challenge. One with it must decode, name the expected
// user and verify against HA1 = MD5(user:realm:password). The name is recorded either way; failure
// gets 403, success gets 200 echoing the Contact with expires=600.
bool RegistrarHandler(const struct sip_msg* msg, void* arg) {
  (void)arg;
  if (pl_strcmp(&msg->met, "REGISTER") != 0) return false;
  const struct sip_hdr* auth = sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION);
  if (auth == nullptr) {
    current_stack->Notify([] { ++registrar.challenges; });
    sip_replyf(registrar.sip, msg, 401, "Unauthorized",
               "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=MD5, qop=\"auth\"\r\n"
               "Content-Length: 0\r\n\r\n",
               kRealm, kNonce);
    return true;
  }
  struct pl value = auth->val;
  struct httpauth_digest_resp resp;
  uint8_t ha1[MD5_SIZE];
  md5_printf(ha1, "%s:%s:%s", registrar.user.c_str(), kRealm, registrar.password.c_str());
  bool good = httpauth_digest_response_decode(&resp, &value) == 0 &&
              pl_strcmp(&resp.username, registrar.user.c_str()) == 0 &&
              httpauth_digest_response_auth(&resp, &msg->met, ha1) == 0;
  char user[64] = "";
  if (pl_isset(&resp.username)) pl_strcpy(&resp.username, user, sizeof(user));
  current_stack->Notify([&] { registrar.seen_users.push_back(user); });
  if (!good) {
    sip_reply(registrar.sip, msg, 403, "Forbidden");
    return true;
  }
  const struct sip_hdr* contact = sip_msg_hdr(msg, SIP_HDR_CONTACT);
  sip_replyf(registrar.sip, msg, 200, "OK", "Contact: %r;expires=600\r\nContent-Length: 0\r\n\r\n", &contact->val);
  return true;
}

void StartRegistrar() {
  struct sa address;
  sa_set_str(&address, "127.0.0.1", 5070);
  EXPECT_EQ(sip_alloc(&registrar.sip, nullptr, 16, 16, 16, "registrar", nullptr, nullptr), 0);
  EXPECT_EQ(sip_transp_add(registrar.sip, SIP_TRANSP_UDP, &address), 0);
  EXPECT_EQ(sip_listen(&registrar.listener, registrar.sip, true, RegistrarHandler, nullptr), 0);
}

void StopRegistrar() {
  // The listener is released before the instance closes. mem_deref returns null, which clears each
  // pointer.
  registrar.listener = static_cast<struct sip_lsnr*>(mem_deref(registrar.listener));
  sip_close(registrar.sip, true);
  registrar.sip = static_cast<struct sip*>(mem_deref(registrar.sip));
}

class SipuaRegister : public testing::Test {
 protected:
  void SetUp() override {
    // Resetting the global drops whatever a previous test recorded.
    registrar = Registrar();
    registrar.user = "door";
    registrar.password = "s3cret";
    // current_stack must be set before the registrar starts, since its handler reports through it.
    current_stack = &stack;
    ASSERT_EQ(stack.init_err(), 0);
    stack.Do([] {
      StartRegistrar();
      return 0;
    });
  }
  void TearDown() override {
    // Agents are destroyed before the registrar stops.
    stack.Do([] {
      ua_close_all_for_test();
      StopRegistrar();
      return 0;
    });
  }
  // The loop relies on ua_destroy taking each agent out of uag_list; otherwise it would not end.
  static void ua_close_all_for_test() {
    while (!list_isempty(uag_list())) ua_destroy(static_cast<struct ua*>(list_head(uag_list())->data));
  }

  // Creates the agent and starts its registration on the stack's loop, then returns the agent for
  // later waits.
  struct ua* Register(const char* aor) {
    return stack.Do([aor] {
      struct ua* ua = nullptr;
      EXPECT_EQ(ua_alloc(&ua, aor), 0);
      EXPECT_EQ(ua_register(ua), 0);
      return ua;
    });
  }

  SipuaStack stack;
};
}  // namespace

TEST_F(SipuaRegister, DigestCredentialsRegisterTheAgent) {
  struct ua* ua = Register("<sip:door@127.0.0.1:5070>;auth_pass=s3cret");
  int ok = stack.WaitEvent(ua, UA_EVENT_REGISTER_OK);
  ASSERT_GE(ok, 0);
  EXPECT_EQ(stack.EventAt(ok).text, "200 OK");
  EXPECT_TRUE(stack.Do([ua] { return ua_isregistered(ua); }));
  // Exactly one unauthenticated request was challenged, followed by one carrying the expected
  // user.
  EXPECT_EQ(registrar.challenges, 1);
  EXPECT_EQ(registrar.seen_users, std::vector<std::string>{"door"});
}

TEST_F(SipuaRegister, TheAuthenticationUserReplacesTheAorUser) {
  registrar.user = "door-auth";
  struct ua* ua = Register("<sip:door@127.0.0.1:5070>;auth_pass=s3cret;auth_user=door-auth");
  ASSERT_GE(stack.WaitEvent(ua, UA_EVENT_REGISTER_OK), 0);
  EXPECT_EQ(registrar.seen_users, std::vector<std::string>{"door-auth"});
}

TEST_F(SipuaRegister, AWrongPasswordFailsTheRegistration) {
  struct ua* ua = Register("<sip:door@127.0.0.1:5070>;auth_pass=wrong");
  int fail = stack.WaitEvent(ua, UA_EVENT_REGISTER_FAIL);
  ASSERT_GE(fail, 0);
  EXPECT_EQ(stack.EventAt(fail).text, "403 Forbidden");
  EXPECT_FALSE(stack.Do([ua] { return ua_isregistered(ua); }));
  // No successful registration follows the failure.
  EXPECT_LT(stack.WaitEvent(ua, UA_EVENT_REGISTER_OK, 0, 0), 0);
}

TEST_F(SipuaRegister, AnAgentWithoutIntervalNeverRegisters) {
  struct ua* ua = Register("<sip:door@127.0.0.1:5070>;auth_pass=s3cret;regint=0");
  EXPECT_EQ(stack.Do([ua] { return account_regint(ua_account(ua)); }), 0u);
  // With regint 0, registering never starts, so the registrar never sees a request.
  EXPECT_LT(stack.WaitEvent(ua, UA_EVENT_REGISTERING, 0, 0), 0);
  EXPECT_EQ(registrar.challenges, 0);
}
