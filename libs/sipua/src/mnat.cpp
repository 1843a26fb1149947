// Media NAT traversal of a call: the registry of the modules (ice, stun,
// turn), the session that ties a module to a call's SDP and media sockets,
// and the guard that lets a call go on when a server never answers.
#include <string.h>

#include "internal.h"

namespace {
// The guard runs from mnat_sess_start. If some media line has still not reported its addresses by
// then, the session is declared ready with ETIMEDOUT.
constexpr uint32_t kGuardMs = 5000;  // longest wait for the local addresses
// This port is used when the server URI names none.
constexpr uint16_t kDefaultStunPort = 3478;
// The registry links each module's own list element and does not own the module.
struct list modules;

// Unlinking keeps the session's media list valid, and the module's per-line state is released with
// the line.
void MediaDestructor(void* data) {
  struct mnat_media* m = static_cast<struct mnat_media*>(data);
  list_unlink(&m->le);
  mem_deref(m->state);
}

// Both timers are cancelled first so that neither GuardExpired nor CheckAllDone can run on a freed
// session. list_flush then releases every media line.
void SessDestructor(void* data) {
  struct mnat_sess* sess = static_cast<struct mnat_sess*>(data);
  tmr_cancel(&sess->guard);
  tmr_cancel(&sess->check);
  list_flush(&sess->medial);
  mem_deref(sess->state);
  mem_deref(sess->user);
  mem_deref(sess->pass);
}

// Tells the call once; later completions of slow media lines change nothing.
void Ready(struct mnat_sess* sess, int err) {
  // The guard and CheckAllDone can both reach this point. The flag makes readyh fire at most once,
  // for whichever comes first.
  if (sess->ready) return;
  sess->ready = true;
  tmr_cancel(&sess->guard);
  if (sess->readyh != nullptr) sess->readyh(err, sess->arg);
}

void GuardExpired(void* arg) {
  struct mnat_sess* sess = static_cast<struct mnat_sess*>(arg);
  core_print("%s: no answer from the server within %u ms, going on with the addresses found\n", sess->mnat->id,
             kGuardMs);
  Ready(sess, ETIMEDOUT);
}

// This runs from a zero-delay timer after any line finishes. It returns while any line is still
// pending, and the last line to finish triggers Ready with no error.
void CheckAllDone(void* arg) {
  struct mnat_sess* sess = static_cast<struct mnat_sess*>(arg);
  for (struct le* le = list_head(&sess->medial); le != nullptr; le = le->next) {
    if (!static_cast<struct mnat_media*>(le->data)->done) return;
  }
  Ready(sess, 0);
}

// "stun:host[:port]" or "turn:host[:port]" (a "?transport=udp" tail is
// accepted); the host must be an IP address.
int ParseServer(struct mnat_sess* sess, const char* uri) {
  struct pl scheme, host, port;
  // The pattern takes the letters before the first colon as the scheme, the text up to ':' or '?'
  // as the host, and optional digits after a colon as the port. For example, "turn:<ip>:3479"
  // gives port 3479, while "stun:<ip>?transport=udp" gives no port and so uses 3478.
  if (re_regex(uri, strlen(uri), "[a-z]+:[^:?]+[:]*[0-9]*", &scheme, &host, nullptr, &port) != 0) return EINVAL;
  if (pl_strcasecmp(&scheme, "stun") == 0) {
    sess->turn = false;
  } else if (pl_strcasecmp(&scheme, "turn") == 0) {
    sess->turn = true;
  } else {
    return ENOTSUP;
  }
  uint16_t number = pl_isset(&port) ? static_cast<uint16_t>(pl_u32(&port)) : kDefaultStunPort;
  // sa_set takes only a numeric address, so a host name makes this fail.
  return sa_set(&sess->srv, &host, number);
}

// An empty account value counts as unset and falls back to the configuration. An empty
// configuration value gives null.
const char* Effective(const char* own, const char* config) {
  if (own != nullptr && own[0] != '\0') return own;
  return config[0] != '\0' ? config : nullptr;
}
}  // namespace

void mnat_register(struct mnat* mnat) {
  // A module that is already linked is left as is, so registering it twice does not link it twice.
  if (mnat->le.list == nullptr) list_append(&modules, &mnat->le, mnat);
}

void mnat_unregister(struct mnat* mnat) { list_unlink(&mnat->le); }

const struct mnat* mnat_find(const char* id) {
  if (id == nullptr || id[0] == '\0') return nullptr;
  for (struct le* le = list_head(&modules); le != nullptr; le = le->next) {
    const struct mnat* mnat = static_cast<const struct mnat*>(le->data);
    if (str_casecmp(mnat->id, id) == 0) return mnat;
  }
  return nullptr;
}

// When the account names no module, or names one that is not registered, this returns 0 with
// *sessp null and the call goes on without traversal. A server that cannot be parsed only produces
// a log line. The session is still made.
int mnat_sess_alloc(struct mnat_sess** sessp, const struct account* acc, struct sdp_session* sdp, bool offerer,
                    mnat_ready_h* readyh, void* arg) {
  *sessp = nullptr;
  const struct sipua_config* config = sipua_config();
  const char* id = account_medianat(acc);
  if (id == nullptr) return 0;
  const struct mnat* mnat = mnat_find(id);
  if (mnat == nullptr) {
    core_print("medianat: no module \"%s\": the call goes without NAT traversal\n", id);
    return 0;
  }
  struct mnat_sess* sess = static_cast<struct mnat_sess*>(mem_zalloc(sizeof(*sess), SessDestructor));
  if (sess == nullptr) return ENOMEM;
  sess->mnat = mnat;
  sess->sdp = sdp;
  sess->offerer = offerer;
  sess->readyh = readyh;
  sess->arg = arg;
  tmr_init(&sess->guard);
  tmr_init(&sess->check);
  sa_init(&sess->srv, AF_UNSPEC);
  // The buffer sizes leave room for the terminator, giving an 8-character ufrag and a 24-character
  // password shared by every media line of the session.
  rand_str(sess->ufrag, sizeof(sess->ufrag));
  rand_str(sess->pwd, sizeof(sess->pwd));
  sess->tiebrk = rand_u64();
  int err = 0;
  const char* server = Effective(acc->stun_server, config->stun_server);
  if (server != nullptr && ParseServer(sess, server) != 0) {
    core_print("medianat: cannot use server \"%s\" (an address is needed): host addresses only\n", server);
  }
  const char* user = Effective(acc->stun_user, config->stun_user);
  const char* pass = Effective(acc->stun_pass, config->stun_pass);
  if (user != nullptr) err = str_dup(&sess->user, user);
  if (err == 0 && pass != nullptr) err = str_dup(&sess->pass, pass);
  // If copying a credential fails, the half-built session is released and *sessp stays null.
  if (err != 0) {
    mem_deref(sess);
    return err;
  }
  *sessp = sess;
  return 0;
}

int mnat_media_add(struct mnat_sess* sess, struct rtp_sock* rtp, struct sdp_media* sdpm, mnat_path_h* pathh,
                   void* arg) {
  struct mnat_media* m = static_cast<struct mnat_media*>(mem_zalloc(sizeof(*m), MediaDestructor));
  if (m == nullptr) return ENOMEM;
  m->sess = sess;
  m->sdpm = sdpm;
  // Index 0 holds RTP and index 1 holds RTCP, so a component id maps to sock[compid - 1].
  m->sock[0] = rtp_sock(rtp);
  m->sock[1] = rtcp_sock(rtp);
  m->pathh = pathh;
  m->arg = arg;
  list_append(&sess->medial, &m->le, m);
  return 0;
}

int mnat_sess_start(struct mnat_sess* sess) {
  // The loop stops at the first media line that fails. The guard then never starts, so no ready
  // call follows an error.
  int err = sess->mnat->sess_start != nullptr ? sess->mnat->sess_start(sess) : 0;
  for (struct le* le = list_head(&sess->medial); err == 0 && le != nullptr; le = le->next) {
    err = sess->mnat->media_start(static_cast<struct mnat_media*>(le->data));
  }
  if (err != 0) return err;
  // The guard starts only after every media_start has returned. A line that finishes at once has
  // only queued CheckAllDone, which later cancels this guard.
  tmr_start(&sess->guard, kGuardMs, GuardExpired, sess);
  return 0;
}

void mnat_media_done(struct mnat_media* m) {
  // Repeated reports from the same line are ignored, so the check timer runs once per line.
  if (m->done) return;
  m->done = true;
  // From a timer: the call may act on the news, never inside a module's handler.
  tmr_start(&m->sess->check, 0, CheckAllDone, m->sess);
}

void mnat_sess_update(struct mnat_sess* sess) {
  if (sess == nullptr || sess->mnat->media_update == nullptr) return;
  for (struct le* le = list_head(&sess->medial); le != nullptr; le = le->next) {
    struct mnat_media* m = static_cast<struct mnat_media*>(le->data);
    // Lines the peer disabled or rejected, which have remote port 0, are skipped.
    if (sdp_media_rport(m->sdpm) == 0) continue;
    int err = sess->mnat->media_update(m);
    // A failing line is logged, and the remaining lines are still updated.
    if (err != 0) core_print("%s: %s: update failed (%m)\n", sess->mnat->id, sdp_media_name(m->sdpm), err);
  }
}

// This sends RTP to the peer's SDP media address and RTCP to its SDP RTCP address, with no
// traversal applied.
void mnat_media_sdp_path(struct mnat_media* m) {
  struct sa rtcp;
  sdp_media_raddr_rtcp(m->sdpm, &rtcp);
  if (m->pathh != nullptr) m->pathh(sdp_media_raddr(m->sdpm), &rtcp, m->arg);
}
