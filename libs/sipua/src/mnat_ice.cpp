// The "ice" media NAT module (full ICE, RFC 5245, on libre's agent): each
// media socket offers its host address, its server-reflexive address from a
// STUN server or, with a TURN server, its relayed and reflexive addresses;
// after the remote SDP the connectivity checks pick the pair media use.
#include <string.h>

#include "internal.h"

namespace {
// This local preference is given to each component's host candidate.
constexpr uint16_t kLocalPreference = 10;
constexpr uint32_t kCheckRetransmits = 4;

struct IceMedia;

// Holds one component's state: id 1 is RTP and id 2 is RTCP. host is the socket's local address
// and the base of the server candidates. gathered is set once the server step has answered, failed
// or was not needed.
struct IceComp {
  IceMedia* st;
  unsigned compid;
  struct sa host;
  struct stun_ctrans* ct;
  struct turnc* turnc;
  bool gathered;
};

// The per-line state hangs off mnat_media.state. checks_started lets connectivity checks start
// only once, and complete keeps the selected-pair log to the first result.
struct IceMedia {
  struct mnat_media* m;
  struct icem* icem;
  IceComp comp[2];
  bool checks_started;
  bool complete;
};

// Pending STUN transactions and TURN clients of both components go before the agent.
void IceMediaDestructor(void* data) {
  IceMedia* st = static_cast<IceMedia*>(data);
  for (IceComp& comp : st->comp) {
    mem_deref(comp.ct);
    mem_deref(comp.turnc);
  }
  mem_deref(st->icem);
}

const char* Name(const IceMedia* st) { return sdp_media_name(st->m->sdpm); }

// Every component has its candidates: the default ones and the list go into the SDP.
void GatherCheck(IceMedia* st) {
  // Each component's completion and MediaStart all call this. Only the first call that finds both
  // components gathered writes the SDP and reports the line done.
  if (st->m->done) return;
  for (const IceComp& comp : st->comp) {
    if (!comp.gathered) return;
  }
  struct mnat_media* m = st->m;
  // Redundant candidates are pruned before the defaults are chosen. The defaults become the SDP's
  // connection addresses, so a peer without ICE can still reach them.
  icem_cand_redund_elim(st->icem);
  icem_comps_set_default_cand(st->icem);
  const struct sa* rtp = icem_cand_default(st->icem, ICE_COMPID_RTP);
  const struct sa* rtcp = icem_cand_default(st->icem, ICE_COMPID_RTCP);
  if (rtp != nullptr) sdp_media_set_laddr(m->sdpm, rtp);
  if (rtcp != nullptr) sdp_media_set_laddr_rtcp(m->sdpm, rtcp);
  // Old candidate attributes are removed first, so a line never lists a candidate twice.
  sdp_media_del_lattr(m->sdpm, ice_attr_cand);
  for (struct le* le = list_head(icem_lcandl(st->icem)); le != nullptr; le = le->next) {
    const struct ice_cand* cand = static_cast<const struct ice_cand*>(le->data);
    sdp_media_set_lattr(m->sdpm, false, ice_attr_cand, "%H", ice_cand_encode, cand);
  }
  mnat_media_done(m);
}

// The host candidate is looked up by component id and local address. It serves as the base of
// every server-reflexive and relayed candidate.
struct ice_cand* HostCandidate(IceComp* comp) {
  return icem_cand_find(icem_lcandl(comp->st->icem), comp->compid, &comp->host);
}

void AddCandidate(IceComp* comp, enum ice_cand_type type, const struct sa* addr) {
  struct ice_cand* base = HostCandidate(comp);
  // Without a host candidate or a usable address, nothing is added and nothing is logged.
  if (base == nullptr || addr == nullptr || !sa_isset(addr, SA_ALL)) return;
  int err = icem_lcand_add(comp->st->icem, base, type, addr);
  if (err != 0) {
    core_print("ice: %s: candidate %J not added (%m)\n", Name(comp->st), addr, err);
    return;
  }
  core_print("ice: %s.%u: %s candidate %J\n", Name(comp->st), comp->compid, ice_cand_type2name(type), addr);
}

void StunResponse(int err, uint16_t scode, const char* reason, const struct stun_msg* msg, void* arg) {
  IceComp* comp = static_cast<IceComp*>(arg);
  // The transaction has answered, so the destructor must not release it again.
  comp->ct = nullptr;
  if (err != 0 || scode != 0) {
    core_print("ice: %s.%u: STUN binding failed (%m %u %s)\n", Name(comp->st), comp->compid, err, scode,
               reason != nullptr ? reason : "");
  } else {
    // XOR-MAPPED-ADDRESS is used when present, and MAPPED-ADDRESS otherwise. Whether the request
    // failed or succeeded, the component counts as gathered, so the line can still complete with
    // its host candidate.
    struct stun_attr* attr = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
    if (attr != nullptr) {
      AddCandidate(comp, ICE_CAND_TYPE_SRFLX, &attr->v.xor_mapped_addr);
    } else if ((attr = stun_msg_attr(msg, STUN_ATTR_MAPPED_ADDR)) != nullptr) {
      AddCandidate(comp, ICE_CAND_TYPE_SRFLX, &attr->v.mapped_addr);
    }
  }
  comp->gathered = true;
  GatherCheck(comp->st);
}

void TurnAllocated(int err, uint16_t scode, const char* reason, const struct sa* relay, const struct sa* mapped,
                   const struct stun_msg* msg, void* arg) {
  (void)msg;
  IceComp* comp = static_cast<IceComp*>(arg);
  // The handler runs again on each allocation refresh. Once the component is gathered, those runs
  // are ignored.
  if (comp->gathered) return;  // a refresh
  if (err != 0 || scode != 0) {
    core_print("ice: %s.%u: TURN allocation failed (%m %u %s)\n", Name(comp->st), comp->compid, err, scode,
               reason != nullptr ? reason : "");
  } else {
    AddCandidate(comp, ICE_CAND_TYPE_RELAY, relay);
    AddCandidate(comp, ICE_CAND_TYPE_SRFLX, mapped);
    // The agent gets the TURN client so that checks from the relayed candidate go through the
    // relay.
    icem_set_turn_client(comp->st->icem, comp->compid, comp->turnc);
  }
  comp->gathered = true;
  GatherCheck(comp->st);
}

// With no server set, the component is gathered at once and offers only its host address.
int Gather(IceComp* comp) {
  struct mnat_sess* sess = comp->st->m->sess;
  void* sock = comp->st->m->sock[comp->compid - 1];
  if (!sa_isset(&sess->srv, SA_ALL)) {
    comp->gathered = true;
    return 0;
  }
  if (sess->turn) {
    // Missing credentials are sent as empty strings.
    return turnc_alloc(&comp->turnc, nullptr, IPPROTO_UDP, sock, kLayerTurn, &sess->srv,
                       sess->user != nullptr ? sess->user : "", sess->pass != nullptr ? sess->pass : "",
                       TURN_DEFAULT_LIFETIME, TurnAllocated, comp);
  }
  // The binding request goes through the agent's STUN instance, so the retransmit count set in
  // MediaStart applies to it too.
  return stun_request(&comp->ct, icem_stun(comp->st->icem), IPPROTO_UDP, sock, &sess->srv, 0, STUN_METHOD_BINDING,
                      nullptr, 0, false, StunResponse, comp, 1, STUN_ATTR_SOFTWARE, stun_software);
}

// The agent calls this after its checks, and again on later updates. The path handler runs every
// time a pair exists. Without an RTP pair, nothing changes and media stay on the SDP address.
void ConnCheck(int err, bool update, void* arg) {
  (void)update;
  IceMedia* st = static_cast<IceMedia*>(arg);
  const struct ice_cand* lcand = icem_selected_lcand(st->icem, ICE_COMPID_RTP);
  const struct ice_cand* rcand = icem_selected_rcand(st->icem, ICE_COMPID_RTP);
  if (lcand == nullptr || rcand == nullptr) {
    core_print("ice: %s: connectivity checks failed (%m): media go to the SDP address\n", Name(st), err);
    return;
  }
  // RTP found its pair; an RTCP component whose checks failed still sends to
  // the peer's default RTCP address, which its own packets open.
  if (err != 0) core_print("ice: %s: RTCP checks failed (%m)\n", Name(st), err);
  // Media are sent to the selected remote candidate's address.
  const struct sa* rtp = icem_lcand_addr(rcand);
  const struct ice_cand* rcand_rtcp = icem_selected_rcand(st->icem, ICE_COMPID_RTCP);
  struct sa rtcp;
  if (rcand_rtcp != nullptr) {
    sa_cpy(&rtcp, icem_lcand_addr(rcand_rtcp));
  } else {
    sdp_media_raddr_rtcp(st->m->sdpm, &rtcp);
  }
  if (!st->complete) {
    core_print("ice: %s: selected pair %s %J <-> %s %J\n", Name(st), ice_cand_type2name(icem_cand_type(lcand)),
               icem_lcand_addr(lcand), ice_cand_type2name(icem_cand_type(rcand)), rtp);
  }
  st->complete = true;
  if (st->m->pathh != nullptr) st->m->pathh(rtp, &rtcp, st->m->arg);
}

// The relay lets through only what comes from addresses with a permission:
// every remote candidate's address gets one before the checks, so the peer's
// own checks to our relayed candidates arrive too.
void AllowPeers(IceMedia* st) {
  // Only components that have a TURN client need permissions. Each one gets a channel per remote
  // candidate, and a failure is logged while the others still go ahead.
  for (IceComp& comp : st->comp) {
    if (comp.turnc == nullptr) continue;
    for (struct le* le = list_head(icem_rcandl(st->icem)); le != nullptr; le = le->next) {
      const struct sa* addr = icem_lcand_addr(static_cast<const struct ice_cand*>(le->data));
      int err = turnc_add_chan(comp.turnc, addr, nullptr, nullptr);
      if (err != 0) core_print("ice: %s.%u: no relay channel to %J (%m)\n", Name(st), comp.compid, addr, err);
    }
  }
}

// Returning false keeps the walk going, so every attribute is decoded into the agent.
bool SessionAttr(const char* name, const char* value, void* arg) {
  ice_sdp_decode(static_cast<IceMedia*>(arg)->icem, name, value);
  return false;
}

bool MediaAttr(const char* name, const char* value, void* arg) {
  icem_sdp_decode(static_cast<IceMedia*>(arg)->icem, name, value);
  return false;
}

// The credentials are written at session level, so every media line's agent shares them.
int SessStart(struct mnat_sess* sess) {
  int err = sdp_session_set_lattr(sess->sdp, true, ice_attr_ufrag, "%s", sess->ufrag);
  if (err == 0) err = sdp_session_set_lattr(sess->sdp, true, ice_attr_pwd, "%s", sess->pwd);
  return err;
}

int MediaStart(struct mnat_media* m) {
  struct mnat_sess* sess = m->sess;
  // The state is attached to m before the agent is made, so if a later step fails, MediaDestructor
  // still releases it.
  IceMedia* st = static_cast<IceMedia*>(mem_zalloc(sizeof(IceMedia), IceMediaDestructor));
  if (st == nullptr) return ENOMEM;
  st->m = m;
  m->state = st;
  // The offerer takes the controlling role, and the session's tie-breaker settles role conflicts.
  int err = icem_alloc(&st->icem, ICE_MODE_FULL, sess->offerer ? ICE_ROLE_CONTROLLING : ICE_ROLE_CONTROLLED,
                       IPPROTO_UDP, kLayerIce, sess->tiebrk, sess->ufrag, sess->pwd, ConnCheck, st);
  if (err != 0) return err;
  icem_set_name(st->icem, sdp_media_name(m->sdpm));
  // A pair whose peer cannot be reached fails after about 1.5 s, not 8 s:
  // the checks of one foundation run one after the other.
  stun_conf(icem_stun(st->icem))->rc = kCheckRetransmits;
  const char* ifname = sipua_config()->net_ifname;
  // For i = 0 and 1 this gives component ids 1 and 2, each with its socket's bound address as the
  // host candidate on the configured interface.
  for (unsigned i = 0; i < 2; ++i) {
    IceComp* comp = &st->comp[i];
    comp->st = st;
    comp->compid = i + 1;
    err = udp_local_get(static_cast<struct udp_sock*>(m->sock[i]), &comp->host);
    if (err == 0) err = icem_comp_add(st->icem, comp->compid, m->sock[i]);
    if (err == 0) err = icem_cand_add(st->icem, comp->compid, kLocalPreference, ifname, &comp->host);
    if (err != 0) return err;
  }
  // A failed gathering does not fail the line. The component is marked gathered and keeps its host
  // candidate.
  for (IceComp& comp : st->comp) {
    err = Gather(&comp);
    if (err != 0) {
      core_print("ice: %s.%u: gathering failed (%m)\n", Name(st), comp.compid, err);
      comp.gathered = true;
    }
  }
  // This covers the case where both components are already gathered (no server, or both requests
  // failed) so the line completes at once. Otherwise the response handlers complete it later.
  GatherCheck(st);
  return 0;
}

int MediaUpdate(struct mnat_media* m) {
  IceMedia* st = static_cast<IceMedia*>(m->state);
  // The state is null when MediaStart never got to allocate it.
  if (st == nullptr) return 0;
  // The peer's credentials and candidates, at session and media level, go into the agent on every
  // update.
  sdp_session_rattr_apply(m->sess->sdp, nullptr, SessionAttr, st);
  sdp_media_rattr_apply(m->sdpm, nullptr, MediaAttr, st);
  // Without remote candidates, every update sends media to the SDP addresses.
  if (sdp_media_rattr(m->sdpm, ice_attr_cand) == nullptr) {
    // A peer without ICE: its SDP addresses it is.
    core_print("ice: %s: the peer has no ICE candidates: media go to its SDP address\n", Name(st));
    mnat_media_sdp_path(m);
    return 0;
  }
  if (st->checks_started) return 0;
  // When gathering has not finished, for example after the guard expired, checks are not started
  // on this update.
  if (!m->done) {
    core_print("ice: %s: local candidates incomplete: no connectivity checks\n", Name(st));
    return 0;
  }
  st->checks_started = true;
  core_print("ice: %s: starting connectivity checks\n", Name(st));
  AllowPeers(st);
  // The first pair of each foundation waits; the rest stay frozen until those succeed.
  ice_candpair_set_states(st->icem);
  return icem_conncheck_start(st->icem);
}

// The list element starts empty, so the first mnat_register links the module.
struct mnat ice_module = {{}, "ice", SessStart, MediaStart, MediaUpdate};
}  // namespace

int ice_init() {
  mnat_register(&ice_module);
  return 0;
}

// This unlinks the module from the registry, after which mnat_find no longer returns it.
void ice_close() { mnat_unregister(&ice_module); }
