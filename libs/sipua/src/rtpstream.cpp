// The RTP and RTCP sockets of one media line, on the configured port range.
#include "internal.h"

int rtp_open(struct rtp_sock** rsp, const struct sa* laddr, rtp_recv_h* recvh, rtcp_recv_h* rtcph, void* arg) {
  const struct sipua_config* config = sipua_config();
  struct sa address;
  sa_cpy(&address, laddr);
  sa_set_port(&address, 0);
  return rtp_listen(rsp, IPPROTO_UDP, &address, config->rtp_port_min, config->rtp_port_max, true, recvh, rtcph, arg);
}
