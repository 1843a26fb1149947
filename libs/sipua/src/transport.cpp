// SIP transports bound to the configured interface's IPv4 address, their
// reset after a network change, and the once-a-second address watch.
#include <ifaddrs.h>
#include <net/if.h>
#include <string.h>

#include "internal.h"

namespace {
// Which transports each bind adds; these are set in transport_start.
bool use_udp, use_tcp, use_tls;
struct tls* tls_context;
struct sa local_address;  // port 0; unset while the interface has none
sipua_transport_reset_h* reset_hook;
struct tmr roam_timer;
// True while the one-second address timer runs, so repeated netroam_init or netroam_close calls do
// nothing.
bool roaming;

// The first IPv4 address of the configured interface; with no name, of the
// first interface that is not loopback.
int ResolveLocalAddress(struct sa* out) {
  const char* ifname = sipua_config()->net_ifname;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  int err = ENODEV;
  // The loop stops at the first address that sa_set_sa accepts. If no address is wanted, ENODEV is
  // returned; if every wanted one fails, the last error is returned.
  for (struct ifaddrs* ifa = list; ifa != nullptr && err != 0; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    // net_ifname is compared exactly. An empty name selects any interface that is not loopback.
    bool wanted = ifname[0] != '\0' ? strcmp(ifa->ifa_name, ifname) == 0 : (ifa->ifa_flags & IFF_LOOPBACK) == 0;
    if (wanted) err = sa_set_sa(out, ifa->ifa_addr);
  }
  freeifaddrs(list);
  return err;
}

int AddTransports() {
  struct sa address;
  // Cleared first so that, on any failure, RoamTimer sees no address and rebinds once one appears.
  sa_init(&local_address, AF_UNSPEC);
  int err = ResolveLocalAddress(&address);
  if (err != 0) {
    core_print("sipua: no IPv4 address on \"%s\" (%m)\n", sipua_config()->net_ifname, err);
    return err;
  }
  sa_cpy(&local_address, &address);
  sa_set_port(&local_address, 0);
  uint16_t port = sipua_config()->sip_port;
  sa_set_port(&address, port);
  if (use_udp) err = sip_transp_add(core_sip(), SIP_TRANSP_UDP, &address);
  if (err == 0 && use_tcp) err = sip_transp_add(core_sip(), SIP_TRANSP_TCP, &address);
  if (err == 0 && use_tls && tls_context != nullptr) {
    // TLS listens on the SIP port plus one, for example 5061 for 5060. A TLS failure is only
    // printed and does not fail the bind.
    sa_set_port(&address, static_cast<uint16_t>(port + 1));
    if (sip_transp_add(core_sip(), SIP_TRANSP_TLS, &address, tls_context) != 0) {
      core_print("sipua: TLS transport not available on %j\n", &address);
    }
  }
  if (err != 0) {
    core_print("sipua: transport on %j failed (%m)\n", &address, err);
    // On failure all transports already added are flushed, so none stays half bound.
    sip_transp_flush(core_sip());
    sa_init(&local_address, AF_UNSPEC);
  }
  return err;
}

void RoamTimer(void* arg) {
  (void)arg;
  // Re-armed before the check, so polling continues every second whatever happens below.
  tmr_start(&roam_timer, 1000, RoamTimer, nullptr);
  struct sa address;
  bool have = ResolveLocalAddress(&address) == 0;
  bool had = sa_isset(&local_address, SA_ADDR);
  // Nothing is done when the address is still absent, or still present and equal. A gained, lost
  // or changed address rebinds and re-registers.
  if (have == had && (!have || sa_cmp(&address, &local_address, SA_ADDR))) return;
  if (have) {
    core_print("netroam: local address is now %j\n", &address);
  } else {
    core_print("netroam: local address lost\n");
  }
  sipua_reset_transports(true);
}
}  // namespace

int transport_start(bool udp, bool tcp, bool tls) {
  use_udp = udp;
  use_tcp = tcp;
  use_tls = tls;
  // A failed TLS context only disables TLS; UDP and TCP still start.
  if (use_tls && tls_alloc(&tls_context, TLS_METHOD_SSLV23, nullptr, nullptr) != 0) {
    core_print("sipua: no TLS context\n");
    tls_context = nullptr;
  }
  // A device without an address yet still starts; netroam binds later.
  AddTransports();
  return 0;
}

void transport_close() {
  if (core_sip() != nullptr) sip_transp_flush(core_sip());
  tls_context = static_cast<struct tls*>(mem_deref(tls_context));
  sa_init(&local_address, AF_UNSPEC);
}

const struct sa* sipua_laddr() { return &local_address; }

void sipua_set_transport_reset_hook(sipua_transport_reset_h* hook) { reset_hook = hook; }

int sipua_reset_transports(bool reg) {
  if (core_sip() == nullptr) return EINVAL;
  // The hook runs before the flush, while the old transports still exist.
  if (reset_hook != nullptr) reset_hook();
  sip_transp_flush(core_sip());
  int err = AddTransports();
  // Agents are re-registered only after a successful rebind, and only those with a positive
  // registration interval.
  if (err == 0 && reg) {
    for (struct le* le = list_head(uag_list()); le != nullptr; le = le->next) {
      struct ua* ua = static_cast<struct ua*>(le->data);
      if (account_regint(ua->acc) > 0) ua_register(ua);
    }
  }
  return err;
}

int netroam_init() {
  if (roaming) return 0;
  roaming = true;
  tmr_init(&roam_timer);
  tmr_start(&roam_timer, 1000, RoamTimer, nullptr);
  return 0;
}

void netroam_close() {
  if (!roaming) return;
  tmr_cancel(&roam_timer);
  roaming = false;
}
