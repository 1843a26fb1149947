// The RTP and RTCP sockets of one media line, on the configured port range.
#include "internal.h"

int rtp_open(struct rtp_sock** rsp, const struct sa* laddr, rtp_recv_h* recvh, rtcp_recv_h* rtcph, void* arg) {
  const struct sipua_config* config = sipua_config();
  struct sa address;
  sa_cpy(&address, laddr);
  // Port zero leaves the choice to rtp_listen, which picks from the configured port range.
  sa_set_port(&address, 0);
  return rtp_listen(rsp, IPPROTO_UDP, &address, config->rtp_port_min, config->rtp_port_max, true, recvh, rtcph, arg);
}

void media_nat_path_apply(struct media_nat_path* path, const struct sa* rtp, const struct sa* rtcp, bool started,
                          pthread_mutex_t* tx_lock, struct sa* raddr, struct rtp_sock* rs) {
  // An unset RTP address leaves the path untouched. A missing or unset RTCP address falls back to
  // the RTP one.
  if (rtp == nullptr || !sa_isset(rtp, SA_ALL)) return;
  path->set = true;
  sa_cpy(&path->rtp, rtp);
  sa_cpy(&path->rtcp, rtcp != nullptr && sa_isset(rtcp, SA_ALL) ? rtcp : rtp);
  // Before start only the path is recorded. Once started, the send address changes under tx_lock,
  // which the sending thread holds, and RTCP restarts toward the new address.
  if (!started) return;
  pthread_mutex_lock(tx_lock);
  sa_cpy(raddr, &path->rtp);
  pthread_mutex_unlock(tx_lock);
  rtcp_start(rs, "sipua", &path->rtcp);
}
