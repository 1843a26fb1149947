// The "stun" media NAT module: each media socket learns its public
// (server-reflexive) address from the STUN server, which goes into the SDP,
// and keeps the NAT binding open with binding requests every 25 s.
#include "internal.h"

namespace {
constexpr uint32_t kKeepaliveSeconds = 25;

struct StunMedia {
  struct stun_keepalive* ska[2];
  struct sa mapped[2];
};

void StunMediaDestructor(void* data) {
  StunMedia* st = static_cast<StunMedia*>(data);
  for (struct stun_keepalive* ska : st->ska) mem_deref(ska);
}

void Mapped(struct mnat_media* m, unsigned index, int err, const struct sa* map) {
  StunMedia* st = static_cast<StunMedia*>(m->state);
  if (err != 0) {
    core_print("stun: %s: no mapped address (%m)\n", sdp_media_name(m->sdpm), err);
    return;
  }
  if (sa_cmp(&st->mapped[index], map, SA_ALL)) return;
  sa_cpy(&st->mapped[index], map);
  core_print("stun: %s: %s mapped address %J\n", sdp_media_name(m->sdpm), index == 0 ? "RTP" : "RTCP", map);
  if (index == 0) {
    sdp_media_set_laddr(m->sdpm, map);
  } else {
    sdp_media_set_laddr_rtcp(m->sdpm, map);
  }
  if (sa_isset(&st->mapped[0], SA_ALL) && sa_isset(&st->mapped[1], SA_ALL)) mnat_media_done(m);
}

void MappedRtp(int err, const struct sa* map, void* arg) { Mapped(static_cast<struct mnat_media*>(arg), 0, err, map); }
void MappedRtcp(int err, const struct sa* map, void* arg) {
  Mapped(static_cast<struct mnat_media*>(arg), 1, err, map);
}

int MediaStart(struct mnat_media* m) {
  if (!sa_isset(&m->sess->srv, SA_ALL)) {
    core_print("stun: no STUN server: the host addresses stay\n");
    mnat_media_done(m);
    return 0;
  }
  StunMedia* st = static_cast<StunMedia*>(mem_zalloc(sizeof(StunMedia), StunMediaDestructor));
  if (st == nullptr) return ENOMEM;
  m->state = st;
  stun_mapped_addr_h* handlers[2] = {MappedRtp, MappedRtcp};
  for (unsigned i = 0; i < 2; ++i) {
    int err = stun_keepalive_alloc(&st->ska[i], IPPROTO_UDP, m->sock[i], kLayerStun, &m->sess->srv, nullptr,
                                   handlers[i], m);
    if (err != 0) return err;
    stun_keepalive_enable(st->ska[i], kKeepaliveSeconds);
  }
  return 0;
}

// The peer's addresses in its SDP are where media go.
int MediaUpdate(struct mnat_media* m) {
  mnat_media_sdp_path(m);
  return 0;
}

struct mnat stun_module = {{}, "stun", nullptr, MediaStart, MediaUpdate};
}  // namespace

int stun_init() {
  mnat_register(&stun_module);
  return 0;
}

void stun_close() { mnat_unregister(&stun_module); }
