// The blocking connect-to-host helper of the network adapter, shared by the
// HTTP client and the cloud link's sessions.
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"

int unw_connect_to_host(UnwSockRec* rec, const char* host, uint16_t port, uint32_t retries,
                        uint32_t send_timeout_ms) {
  if (rec == nullptr || host == nullptr) return -1;
  uint32_t addr = 0;
  // Only a host that starts with a letter goes through the DNS cache; any other text is taken as a
  // dotted address by unw_str2addr.
  if (isalpha(static_cast<unsigned char>(host[0]))) {
    if (unw_gethostbyname(host, &addr, nullptr) != 0) {
      PR_ERR("No entry for host %s found", host);
      unw_dns_cache_del(host);
      PR_ERR("Socket creation for %s:%d failed\n", host, port);
      return -1;
    }
  } else {
    addr = unw_str2addr(host);
  }

  int fd = unw_socket_create(0);
  // Creation is tried once and then up to retries more times: with retries 3 and a lasting failure
  // there are four attempts over about 3 s.
  for (uint32_t i = 0; fd < 0 && i < retries; ++i) {
    uni_sleep_ms(1000);
    fd = unw_socket_create(0);
  }
  if (fd < 0) {
    PR_ERR("Unable to create socket");
    PR_ERR("Socket creation for %s:%d failed\n", host, port);
    unw_dns_cache_del(host);
    return -1;
  }

  // Direction 1 sets SO_SNDTIMEO, which on Linux also bounds how long the blocking connect below
  // may wait.
  unw_set_timeout(fd, send_timeout_ms, 1);
  PR_DEBUG("Connecting .. %s:%d\n", host, port);
  if (unw_connect(fd, addr, port) != 0) {
    PR_ERR("tcp connect failed %s:%d errno=%d\n", host, port, errno);
    close(fd);
    // -1, not 0: descriptor 0 is a real descriptor a caller could close.
    rec->sockfd = -1;
    // The cached address may be the one that refused, so it is dropped and the next attempt
    // resolves the host again.
    unw_dns_cache_del(host);
    return -1;
  }
  rec->sockfd = fd;
  PR_DEBUG("Connected .. sockfd: %d\n", fd);
  return 0;
}
