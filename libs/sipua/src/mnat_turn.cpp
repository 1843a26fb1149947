// The "turn" media NAT module: each media socket gets a relayed address on
// the TURN server, which goes into the SDP; the peer's media reach us through
// the relay, and ours go to the peer through a channel of the relay.
#include "internal.h"

namespace {
// Per-media state in which index 0 is RTP and index 1 is RTCP in every array. relay holds the
// allocated address once it is known. peer holds the last address a channel was added for, so
// repeated updates with that address are skipped.
struct TurnMedia {
  struct turnc* turnc[2];
  struct sa relay[2];
  struct sa peer[2];
  // Back pointer to the media, needed because the allocation handlers receive this state and not
  // the media.
  struct mnat_media* m;
};

void TurnMediaDestructor(void* data) {
  TurnMedia* st = static_cast<TurnMedia*>(data);
  for (struct turnc* turnc : st->turnc) mem_deref(turnc);
}

// Shared by both handlers. A non-zero err or status code only prints and leaves the relay unset,
// so mnat_media_done is not reached from here for that media.
void Allocated(TurnMedia* st, unsigned index, int err, uint16_t scode, const char* reason, const struct sa* relay) {
  struct mnat_media* m = st->m;
  if (err != 0 || scode != 0) {
    core_print("turn: %s: allocation failed (%m %u %s)\n", sdp_media_name(m->sdpm), err, scode,
               reason != nullptr ? reason : "");
    return;
  }
  if (sa_isset(&st->relay[index], SA_ALL)) return;  // a refresh
  sa_cpy(&st->relay[index], relay);
  core_print("turn: %s: %s relayed address %J\n", sdp_media_name(m->sdpm), index == 0 ? "RTP" : "RTCP", relay);
  if (index == 0) {
    sdp_media_set_laddr(m->sdpm, relay);
  } else {
    sdp_media_set_laddr_rtcp(m->sdpm, relay);
  }
  // Media is reported done only after both the RTP and the RTCP relay are known, whichever answer
  // arrives last.
  if (sa_isset(&st->relay[0], SA_ALL) && sa_isset(&st->relay[1], SA_ALL)) mnat_media_done(m);
}

void AllocatedRtp(int err, uint16_t scode, const char* reason, const struct sa* relay, const struct sa* mapped,
                  const struct stun_msg* msg, void* arg) {
  (void)mapped;
  (void)msg;
  Allocated(static_cast<TurnMedia*>(arg), 0, err, scode, reason, relay);
}

void AllocatedRtcp(int err, uint16_t scode, const char* reason, const struct sa* relay, const struct sa* mapped,
                   const struct stun_msg* msg, void* arg) {
  (void)mapped;
  (void)msg;
  Allocated(static_cast<TurnMedia*>(arg), 1, err, scode, reason, relay);
}

int MediaStart(struct mnat_media* m) {
  struct mnat_sess* sess = m->sess;
  // Without a server address, or with TURN not set on the session, the media finishes at once with
  // its host addresses and no state is allocated.
  if (!sa_isset(&sess->srv, SA_ALL) || !sess->turn) {
    core_print("turn: no TURN server: the host addresses stay\n");
    mnat_media_done(m);
    return 0;
  }
  TurnMedia* st = static_cast<TurnMedia*>(mem_zalloc(sizeof(TurnMedia), TurnMediaDestructor));
  if (st == nullptr) return ENOMEM;
  st->m = m;
  m->state = st;
  turnc_h* handlers[2] = {AllocatedRtp, AllocatedRtcp};
  for (unsigned i = 0; i < 2; ++i) {
    // One allocation per socket, RTP first and then RTCP. A null user or password is sent as an
    // empty string, and the state is the handler argument.
    int err = turnc_alloc(&st->turnc[i], nullptr, IPPROTO_UDP, m->sock[i], kLayerTurn, &sess->srv,
                          sess->user != nullptr ? sess->user : "", sess->pass != nullptr ? sess->pass : "",
                          TURN_DEFAULT_LIFETIME, handlers[i], st);
    if (err != 0) return err;
  }
  return 0;
}

// A channel to the peer's addresses of its SDP; media sent there go through it.
int MediaUpdate(struct mnat_media* m) {
  TurnMedia* st = static_cast<TurnMedia*>(m->state);
  struct sa peer[2];
  sa_cpy(&peer[0], sdp_media_raddr(m->sdpm));
  sdp_media_raddr_rtcp(m->sdpm, &peer[1]);
  // st stays null when MediaStart finished without a server; in that case only the path handler
  // below runs.
  for (unsigned i = 0; st != nullptr && i < 2; ++i) {
    // Skipped when there is no allocation, when the peer address is unset, or when a channel was
    // already added for that same address.
    if (st->turnc[i] == nullptr || !sa_isset(&peer[i], SA_ALL) || sa_cmp(&peer[i], &st->peer[i], SA_ALL)) continue;
    sa_cpy(&st->peer[i], &peer[i]);
    int err = turnc_add_chan(st->turnc[i], &peer[i], nullptr, nullptr);
    if (err != 0) return err;
  }
  // The path handler gets the SDP addresses even when no channel was added.
  if (m->pathh != nullptr) m->pathh(&peer[0], &peer[1], m->arg);
  return 0;
}

struct mnat turn_module = {{}, "turn", nullptr, MediaStart, MediaUpdate};
}  // namespace

int turn_init() {
  mnat_register(&turn_module);
  return 0;
}

void turn_close() { mnat_unregister(&turn_module); }
