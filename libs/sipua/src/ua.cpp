// User agents: the list, registration, dialling and the choice of the agent
// for a dialled URI or an incoming request.
#include <arpa/inet.h>
#include <string.h>

#include <atomic>

#include "internal.h"

namespace {
// ua_alloc links each agent here; the list holds the reference that ua_destroy drops.
struct list agents;
// Call count across all agents, kept atomic so updates and reads need no lock.
std::atomic<uint32_t> total_calls{0};
// Optional hook that uag_select tries before the built-in rules.
uag_select_h* selector;

void UaDestructor(void* data) {
  struct ua* ua = static_cast<struct ua*>(data);
  list_unlink(&ua->le);
  mem_deref(ua->reg);
  mem_deref(ua->acc);
}

// A transport error or a final non-2xx answer marks the agent unregistered and raises
// REGISTER_FAIL. Answers below 200 are ignored, and a 2xx answer marks it registered.
void RegisterResponse(int err, const struct sip_msg* msg, void* arg) {
  struct ua* ua = static_cast<struct ua*>(arg);
  if (err != 0) {
    ua->registered = false;
    ua_event(ua, UA_EVENT_REGISTER_FAIL, nullptr, "%m", err);
    return;
  }
  if (msg->scode < 200) return;
  if (msg->scode < 300) {
    ua->registered = true;
    ua_event(ua, UA_EVENT_REGISTER_OK, nullptr, "%u %r", msg->scode, &msg->reason);
  } else {
    ua->registered = false;
    ua_event(ua, UA_EVENT_REGISTER_FAIL, nullptr, "%u %r", msg->scode, &msg->reason);
  }
}

int StartRegistration(struct ua* ua, bool fallback) {
  struct account* acc = ua->acc;
  // An account with regint 0 does not register, and the call succeeds without doing anything.
  if (acc->regint == 0) return 0;
  if (core_sip() == nullptr) return EINVAL;
  // Any earlier registration is dropped first, so a second call restarts the registration instead
  // of adding another.
  ua->reg = static_cast<struct sipreg*>(mem_deref(ua->reg));
  ua->registered = false;
  char* reg_uri = nullptr;
  char* route = nullptr;
  // The registrar URI is the account host, plus its port when non-zero, plus the transport
  // parameter. Host example.org with port 5080 gives sip:example.org:5080 before the parameter.
  int err = acc->port != 0 ? re_sdprintf(&reg_uri, "sip:%s:%u%s", acc->host, acc->port, account_transport_param(acc))
                           : re_sdprintf(&reg_uri, "sip:%s%s", acc->host, account_transport_param(acc));
  // An outbound proxy becomes the only route, with ;lr appended for loose routing.
  if (err == 0 && acc->outbound != nullptr) err = re_sdprintf(&route, "%s;lr", acc->outbound);
  const char* routev[1] = {route};
  if (err == 0) {
    ua_event(ua, UA_EVENT_REGISTERING, nullptr, nullptr);
    err = sipreg_register(&ua->reg, core_sip(), reg_uri, acc->aor, acc->dispname, acc->aor, acc->regint,
                          acc->user != nullptr ? acc->user : "", route != nullptr ? routev : nullptr,
                          route != nullptr ? 1 : 0, 0, account_auth_handler, acc, true, RegisterResponse, ua, nullptr,
                          "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO\r\n");
  }
  // For the fallback form, the fallback interval equals the normal one.
  if (err == 0 && fallback) sipreg_set_fbregint(ua->reg, acc->regint);
  // The built strings are released on success and on failure alike.
  mem_deref(reg_uri);
  mem_deref(route);
  return err;
}

// Only a dotted IPv4 literal counts. A host too long for the 64-byte buffer fails pl_strcpy and is
// treated as a name.
bool IsAddressText(const struct pl* host) {
  char text[64];
  struct in_addr address;
  if (pl_strcpy(host, text, sizeof(text)) != 0) return false;
  return inet_pton(AF_INET, text, &address) == 1;
}

// Three rules in order: an agent whose account user equals the request URI user (case-sensitive),
// then one whose host equals the URI host (case-insensitive), then the first agent. The result is
// null only when there are no agents.
struct ua* UaByRule(const struct sip_msg* msg) {
  for (struct le* le = list_head(&agents); le != nullptr; le = le->next) {
    struct ua* ua = static_cast<struct ua*>(le->data);
    if (ua->acc->user != nullptr && pl_strcmp(&msg->uri.user, ua->acc->user) == 0) {
      core_print("ua: selected for %r\n", &msg->uri.user);
      return ua;
    }
  }
  for (struct le* le = list_head(&agents); le != nullptr; le = le->next) {
    struct ua* ua = static_cast<struct ua*>(le->data);
    if (pl_strcasecmp(&msg->uri.host, ua->acc->host) == 0) return ua;
  }
  struct le* first = list_head(&agents);
  return first != nullptr ? static_cast<struct ua*>(first->data) : nullptr;
}
}  // namespace

int ua_alloc(struct ua** uap, const char* aor) {
  if (uap == nullptr) return EINVAL;
  struct ua* ua = static_cast<struct ua*>(mem_zalloc(sizeof(*ua), UaDestructor));
  if (ua == nullptr) return ENOMEM;
  int err = account_alloc(&ua->acc, aor);
  if (err != 0) {
    mem_deref(ua);
    return err;
  }
  // The list keeps the allocation's own reference; the pointer returned through uap borrows it.
  list_append(&agents, &ua->le, ua);
  *uap = ua;
  return 0;
}

void ua_destroy(struct ua* ua) {
  if (ua == nullptr) return;
  // The extra reference keeps the agent alive while its calls are hung up. Each pass hangs up the
  // current head call.
  mem_ref(ua);
  while (!list_isempty(&ua->calls)) {
    ua_hangup(ua, static_cast<struct call*>(list_head(&ua->calls)->data), 0, nullptr);
  }
  list_unlink(&ua->le);
  // The list held the agent; its reference goes with it.
  mem_deref(ua);
  // Drops the extra reference taken above.
  mem_deref(ua);
}

void ua_close_all() {
  while (!list_isempty(&agents)) ua_destroy(static_cast<struct ua*>(list_head(&agents)->data));
}

struct account* ua_account(const struct ua* ua) {
  return ua != nullptr ? ua->acc : nullptr;
}
const char* ua_aor(const struct ua* ua) { return ua != nullptr ? ua->acc->aor : nullptr; }
// Both forms start or restart registration; the fallback form also sets a fallback interval.
int ua_register(struct ua* ua) { return ua != nullptr ? StartRegistration(ua, false) : EINVAL; }
int ua_fallback(struct ua* ua) { return ua != nullptr ? StartRegistration(ua, true) : EINVAL; }

void ua_unregister(struct ua* ua) {
  if (ua == nullptr || ua->reg == nullptr) return;
  ua_event(ua, UA_EVENT_UNREGISTERING, nullptr, nullptr);
  // The agent is marked unregistered at once, not on a server answer.
  ua->reg = static_cast<struct sipreg*>(mem_deref(ua->reg));
  ua->registered = false;
}

bool ua_isregistered(const struct ua* ua) { return ua != nullptr && ua->registered; }

int ua_connect(struct ua* ua, struct call** callp, const char* uri) {
  if (ua == nullptr || uri == nullptr || uri[0] == '\0') return EINVAL;
  struct call* call = nullptr;
  // callp may be null when the caller does not need the call.
  int err = call_alloc_outgoing(&call, ua, uri);
  if (err != 0) return err;
  if (callp != nullptr) *callp = call;
  return 0;
}

int ua_answer(struct ua* ua, struct call* call) {
  // A call that belongs to another agent is refused with EINVAL.
  if (ua == nullptr || call == nullptr || call->ua != ua) return EINVAL;
  return call_answer(call);
}

void ua_hangup(struct ua* ua, struct call* call, uint16_t scode, const char* reason) {
  // Calls of other agents and calls already terminated are ignored, so a repeated hangup does
  // nothing.
  if (ua == nullptr || call == nullptr || call->ua != ua || call->state == CALL_STATE_TERMINATED) return;
  call_terminate(call, scode, reason);
  // Without a reason, the closing text is "Rejected by user"; scode is passed on unchanged,
  // including 0.
  call_closed(call, reason != nullptr ? reason : "Rejected by user");
}

const struct list* ua_calls(const struct ua* ua) { return ua != nullptr ? &ua->calls : nullptr; }
uint32_t ua_call_count(const struct ua* ua) { return ua != nullptr ? list_count(&ua->calls) : 0; }

struct call* ua_call_find_linenum(const struct ua* ua, uint32_t linenum) {
  if (ua == nullptr) return nullptr;
  for (struct le* le = list_head(&ua->calls); le != nullptr; le = le->next) {
    struct call* call = static_cast<struct call*>(le->data);
    // Returns the first call with that line number.
    if (call->linenum == linenum) return call;
  }
  return nullptr;
}

const struct list* uag_list() { return &agents; }

struct ua* uag_find_aor(const char* aor) {
  if (aor == nullptr) return nullptr;
  for (struct le* le = list_head(&agents); le != nullptr; le = le->next) {
    struct ua* ua = static_cast<struct ua*>(le->data);
    // AORs match case-insensitively, and the first match wins.
    if (str_casecmp(ua->acc->aor, aor) == 0) return ua;
  }
  return nullptr;
}

struct ua* uag_find_requri(const char* uri) {
  struct pl text;
  struct uri parsed;
  pl_set_str(&text, uri != nullptr ? uri : "");
  // A null or unparsable URI, or one without a host, skips both host rules and falls through to
  // the first agent.
  if (uri != nullptr && uri_decode(&parsed, &text) == 0 && pl_isset(&parsed.host)) {
    for (struct le* le = list_head(&agents); le != nullptr; le = le->next) {
      struct ua* ua = static_cast<struct ua*>(le->data);
      if (pl_strcasecmp(&parsed.host, ua->acc->host) == 0) return ua;
    }
    // For a bare IPv4 host, which no account host matches, the first agent with regint 0 (one that
    // does not register) is chosen.
    if (IsAddressText(&parsed.host)) {
      for (struct le* le = list_head(&agents); le != nullptr; le = le->next) {
        struct ua* ua = static_cast<struct ua*>(le->data);
        if (ua->acc->regint == 0) return ua;
      }
    }
  }
  struct le* first = list_head(&agents);
  return first != nullptr ? static_cast<struct ua*>(first->data) : nullptr;
}

int uag_dial(const char* uri, struct call** callp) {
  if (uri == nullptr || uri[0] == '\0') return EINVAL;
  char* full = nullptr;
  int err = 0;
  // A sip: prefix in any letter case keeps the URI as given.
  if (strncasecmp(uri, "sip:", 4) == 0) {
    err = str_dup(&full, uri);
  } else {
    struct ua* first = uag_find_requri(nullptr);
    if (first == nullptr) return ENOENT;
    err = strchr(uri, '@') != nullptr ? re_sdprintf(&full, "sip:%s", uri)
                                      : re_sdprintf(&full, "sip:%s@%s", uri, first->acc->host);
  }
  if (err != 0) return err;
  // The agent is chosen again from the full URI, so it may differ from the first agent whose host
  // was used.
  struct ua* ua = uag_find_requri(full);
  err = ua != nullptr ? ua_connect(ua, callp, full) : ENOENT;
  mem_deref(full);
  return err;
}

uint32_t uag_call_count() { return total_calls.load(); }
void uag_call_added() { ++total_calls; }
void uag_call_removed() { --total_calls; }

void uag_set_selector(uag_select_h* select) { selector = select; }

// A selector that returns null falls back to the built-in rules.
struct ua* uag_select(const struct sip_msg* msg) {
  if (selector != nullptr) {
    struct ua* chosen = selector(msg);
    if (chosen != nullptr) return chosen;
  }
  return UaByRule(msg);
}
