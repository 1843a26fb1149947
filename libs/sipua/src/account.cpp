// Accounts: the address of record, its parameters and the digest credentials.
#include <string.h>

#include "internal.h"

namespace {
// Registration interval in seconds that every new account starts with. A "regint" parameter in the
// address replaces it when ApplyParam runs.
constexpr uint32_t kDefaultRegint = 3600;

// A free-form name/value pair kept on the account's params list. FindParam matches names without
// regard to case, so account_set_param keeps at most one entry per name.
struct AccountParam {
  struct le le;
  char* name;
  char* value;
};

// Runs when the parameter is released, including through list_flush in AccountDestructor.
// Unlinking first means the list never keeps a pointer to freed memory.
void ParamDestructor(void* data) {
  AccountParam* param = static_cast<AccountParam*>(data);
  list_unlink(&param->le);
  mem_deref(param->name);
  mem_deref(param->value);
}

// list_flush releases each AccountParam, and each one's destructor frees its own name and value.
// The remaining lines release the strings the account owns directly.
void AccountDestructor(void* data) {
  struct account* acc = static_cast<struct account*>(data);
  list_flush(&acc->params);
  mem_deref(acc->buf);
  mem_deref(acc->aor);
  mem_deref(acc->user);
  mem_deref(acc->host);
  mem_deref(acc->dispname);
  mem_deref(acc->auth_user);
  mem_deref(acc->auth_pass);
  mem_deref(acc->outbound);
  mem_deref(acc->medianat);
  mem_deref(acc->stun_server);
  mem_deref(acc->stun_user);
  mem_deref(acc->stun_pass);
}

// A parameter value without its surrounding quotes.
int DupValue(char** out, const struct pl* value) {
  // Works on a copy, so the caller's pl is left as it was. The length test needs both quotes:
  // "\"Front Door\"" (12 characters) becomes Front Door (10 characters), and a value of exactly
  // two quotes becomes empty.
  struct pl text = *value;
  if (text.l >= 2 && text.p[0] == '"' && text.p[text.l - 1] == '"') {
    text.p += 1;
    text.l -= 2;
  }
  *out = static_cast<char*>(mem_deref(*out));
  // *out was reset to null by the release above. A parameter given twice therefore replaces the
  // earlier value, and a failed copy leaves the field empty rather than stale.
  return pl_strdup(out, &text);
}

// Linear scan that returns the first case-insensitive match, or null when the name is absent.
AccountParam* FindParam(const struct account* acc, const char* name) {
  for (struct le* le = list_head(&acc->params); le != nullptr; le = le->next) {
    AccountParam* param = static_cast<AccountParam*>(le->data);
    if (str_casecmp(param->name, name) == 0) return param;
  }
  return nullptr;
}

// Shared by the public text setters. The old value is always released, and a null or empty value
// leaves the field null, so the getters report "unset" as null rather than "".
int SetText(char** field, const char* value) {
  *field = static_cast<char*>(mem_deref(*field));
  if (value == nullptr || value[0] == '\0') return 0;
  return str_dup(field, value);
}

// Called by account_alloc once for each ";name=value" parameter after the address. Known names
// fill dedicated fields. Any other name becomes a free-form parameter that account_param can read.
void ApplyParam(const struct pl* name, const struct pl* value, void* arg) {
  struct account* acc = static_cast<struct account*>(arg);
  if (pl_strcasecmp(name, "auth_pass") == 0) {
    DupValue(&acc->auth_pass, value);
  } else if (pl_strcasecmp(name, "auth_user") == 0) {
    DupValue(&acc->auth_user, value);
  } else if (pl_strcasecmp(name, "outbound") == 0) {
    DupValue(&acc->outbound, value);
  } else if (pl_strcasecmp(name, "regint") == 0) {
    // pl_u32 reads the text as a decimal number, replacing the kDefaultRegint that account_alloc
    // set.
    acc->regint = pl_u32(value);
  } else if (pl_strcasecmp(name, "prio") == 0) {
    acc->prio = pl_u32(value);
  } else if (pl_strcasecmp(name, "answerdelay") == 0) {
    acc->answer_delay = pl_u32(value);
  } else if (pl_strcasecmp(name, "medianat") == 0) {
    // The flag records that the account chose its own media NAT, even an empty one.
    // account_medianat then ignores the global setting, so ";medianat=" with no value turns NAT
    // traversal off for this account.
    acc->medianat_set = true;
    DupValue(&acc->medianat, value);
  } else if (pl_strcasecmp(name, "stunserver") == 0) {
    DupValue(&acc->stun_server, value);
  } else if (pl_strcasecmp(name, "stunuser") == 0) {
    DupValue(&acc->stun_user, value);
  } else if (pl_strcasecmp(name, "stunpass") == 0) {
    DupValue(&acc->stun_pass, value);
  } else {
    char* key = nullptr;
    char* text = nullptr;
    // account_set_param needs C strings and makes its own copies, so both temporaries are released
    // below whether or not it succeeded.
    if (pl_strdup(&key, name) == 0 && DupValue(&text, value) == 0) account_set_param(acc, key, text);
    mem_deref(key);
    mem_deref(text);
  }
}
}  // namespace

// Builds an account from an address string such as "\"Door\"
// <sip:user@host;transport=tcp>;regint=600". Returns EINVAL for a null or empty string, a string
// that does not decode, or one that is not a sip URI with a host.
int account_alloc(struct account** accp, const char* aor) {
  if (accp == nullptr || aor == nullptr || aor[0] == '\0') return EINVAL;
  // The zeroed allocation starts every string as null, with prio and answer_delay at 0 and
  // medianat_set false until parameters say otherwise.
  struct account* acc = static_cast<struct account*>(mem_zalloc(sizeof(*acc), AccountDestructor));
  if (acc == nullptr) return ENOMEM;
  acc->regint = kDefaultRegint;
  acc->tp = SIP_TRANSP_UDP;
  struct pl text;
  // sip_addr_decode leaves acc->addr pointing into acc->buf. The copy is therefore kept for the
  // account's whole lifetime and freed only by the destructor.
  int err = str_dup(&acc->buf, aor);
  if (err == 0) {
    pl_set_str(&text, acc->buf);
    if (sip_addr_decode(&acc->addr, &text) != 0) err = EINVAL;
  }
  // Only the plain "sip" scheme is accepted, so a "sips:" URI or a URI without a host gives
  // EINVAL.
  if (err == 0 && (pl_strcasecmp(&acc->addr.uri.scheme, "sip") != 0 || !pl_isset(&acc->addr.uri.host))) err = EINVAL;
  if (err == 0) err = pl_strdup(&acc->aor, &acc->addr.auri);
  if (err == 0) err = pl_strdup(&acc->host, &acc->addr.uri.host);
  if (err == 0 && pl_isset(&acc->addr.uri.user)) err = pl_strdup(&acc->user, &acc->addr.uri.user);
  // The display name goes through DupValue so its quotes are dropped: "\"Door\"" is stored as
  // Door.
  if (err == 0 && pl_isset(&acc->addr.dname)) err = DupValue(&acc->dispname, &acc->addr.dname);
  // On any failure the half-built account is released through its destructor, and *accp is left as
  // it was.
  if (err != 0) {
    mem_deref(acc);
    return err;
  }
  acc->port = acc->addr.uri.port;
  struct pl transport;
  // A transport URI parameter of "tcp" or "tls" selects that transport. Any other value, or no
  // transport parameter, keeps the UDP default set above.
  if (msg_param_decode(&acc->addr.uri.params, "transport", &transport) == 0) {
    if (pl_strcasecmp(&transport, "tcp") == 0) acc->tp = SIP_TRANSP_TCP;
    if (pl_strcasecmp(&transport, "tls") == 0) acc->tp = SIP_TRANSP_TLS;
  }
  // The parameters after the URI are applied last, so they override the defaults above; for
  // example, ";regint=600" replaces 3600.
  fmt_param_apply(&acc->addr.params, ApplyParam, acc);
  *accp = acc;
  return 0;
}

// Suffix that TargetUri in the call code appends to request URIs. It is empty for UDP, so a UDP
// account adds nothing.
const char* account_transport_param(const struct account* acc) {
  switch (acc->tp) {
    case SIP_TRANSP_TCP:
      return ";transport=tcp";
    case SIP_TRANSP_TLS:
      return ";transport=tls";
    default:
      return "";
  }
}

// Digest credential callback for SIP requests. The realm is ignored, so the same credentials
// answer every challenge. Without auth_pass it returns EAUTH. The user name falls back from
// auth_user to the URI user, then to an empty string.
int account_auth_handler(char** username, char** password, const char* realm, void* arg) {
  (void)realm;
  struct account* acc = static_cast<struct account*>(arg);
  if (acc->auth_pass == nullptr) return EAUTH;
  const char* user = acc->auth_user != nullptr ? acc->auth_user : acc->user;
  int err = str_dup(username, user != nullptr ? user : "");
  if (err == 0) err = str_dup(password, acc->auth_pass);
  return err;
}

const char* account_aor(const struct account* acc) { return acc != nullptr ? acc->aor : nullptr; }
const char* account_user(const struct account* acc) { return acc != nullptr ? acc->user : nullptr; }
const char* account_host(const struct account* acc) { return acc != nullptr ? acc->host : nullptr; }
uint16_t account_port(const struct account* acc) { return acc != nullptr ? acc->port : 0; }
const char* account_display_name(const struct account* acc) { return acc != nullptr ? acc->dispname : nullptr; }
int account_set_display_name(struct account* acc, const char* name) {
  return acc != nullptr ? SetText(&acc->dispname, name) : EINVAL;
}
const char* account_outbound(const struct account* acc) { return acc != nullptr ? acc->outbound : nullptr; }
int account_set_outbound(struct account* acc, const char* uri) {
  return acc != nullptr ? SetText(&acc->outbound, uri) : EINVAL;
}
const char* account_auth_user(const struct account* acc) { return acc != nullptr ? acc->auth_user : nullptr; }
int account_set_auth_user(struct account* acc, const char* user) {
  return acc != nullptr ? SetText(&acc->auth_user, user) : EINVAL;
}
uint32_t account_regint(const struct account* acc) { return acc != nullptr ? acc->regint : 0; }
void account_set_regint(struct account* acc, uint32_t seconds) {
  if (acc != nullptr) acc->regint = seconds;
}
uint32_t account_prio(const struct account* acc) { return acc != nullptr ? acc->prio : 0; }
uint32_t account_answer_delay(const struct account* acc) { return acc != nullptr ? acc->answer_delay : 0; }
void account_set_answer_delay(struct account* acc, uint32_t ms) {
  if (acc != nullptr) acc->answer_delay = ms;
}
enum sip_transp account_transport(const struct account* acc) { return acc != nullptr ? acc->tp : SIP_TRANSP_NONE; }
void account_set_transport(struct account* acc, enum sip_transp tp) {
  if (acc != nullptr) acc->tp = tp;
}

const char* account_param(const struct account* acc, const char* name) {
  if (acc == nullptr || name == nullptr) return nullptr;
  AccountParam* param = FindParam(acc, name);
  // Three outcomes: null when no such parameter exists, "" when the parameter was set with a null
  // value, and the stored text otherwise.
  return param != nullptr ? (param->value != nullptr ? param->value : "") : nullptr;
}

// Creates or replaces a free-form parameter. Because the lookup ignores case, setting "Foo" after
// "foo" replaces the value but keeps the first spelling of the name. A null value keeps the entry
// with no value.
int account_set_param(struct account* acc, const char* name, const char* value) {
  if (acc == nullptr || name == nullptr || name[0] == '\0') return EINVAL;
  AccountParam* param = FindParam(acc, name);
  if (param == nullptr) {
    param = static_cast<AccountParam*>(mem_zalloc(sizeof(*param), ParamDestructor));
    if (param == nullptr) return ENOMEM;
    // If the name cannot be copied, the new entry is released before it ever joins the list.
    if (str_dup(&param->name, name) != 0) {
      mem_deref(param);
      return ENOMEM;
    }
    list_append(&acc->params, &param->le, param);
  }
  // The old value is freed before the copy. If str_dup fails, the parameter stays on the list with
  // no value.
  param->value = static_cast<char*>(mem_deref(param->value));
  return value != nullptr ? str_dup(&param->value, value) : 0;
}

const char* account_medianat(const struct account* acc) {
  if (acc == nullptr) return nullptr;
  // Once the account has set its own value, by parameter or through account_set_medianat, that
  // value wins even when empty; otherwise the global configuration applies. A null or empty result
  // is returned as null.
  const char* id = acc->medianat_set ? acc->medianat : sipua_config()->medianat;
  return id != nullptr && id[0] != '\0' ? id : nullptr;
}

int account_set_medianat(struct account* acc, const char* id) {
  if (acc == nullptr) return EINVAL;
  // Even a null or empty id marks the account as set, which switches off the configured default
  // for this account.
  acc->medianat_set = true;
  return SetText(&acc->medianat, id);
}

int account_set_stun(struct account* acc, const char* server, const char* user, const char* password) {
  if (acc == nullptr) return EINVAL;
  // The fields are set in order and the first failure stops the rest, while earlier fields keep
  // their new values. A null or empty argument clears its field.
  int err = SetText(&acc->stun_server, server);
  if (err == 0) err = SetText(&acc->stun_user, user);
  if (err == 0) err = SetText(&acc->stun_pass, password);
  return err;
}

const char* account_stun_server(const struct account* acc) {
  if (acc == nullptr) return nullptr;
  if (acc->stun_server != nullptr) return acc->stun_server;
  // Without a STUN server of its own, the account uses the global one. An empty global string
  // gives null.
  return sipua_config()->stun_server[0] != '\0' ? sipua_config()->stun_server : nullptr;
}
