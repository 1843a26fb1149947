// Network and Wi-Fi records shared with the cloud integration.
#include "OrviNet.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {
// Each buffer is one character longer than the maximum given in the header, leaving room for the
// terminator. Static storage starts them empty, and callers fill them through the returned
// pointers.
char ap_ssid[33];
char station_ssid[129];
char station_passwd[129];
}  // namespace

int hwl_bnw_get_link_status() {
  // The datagram socket serves only as a handle for SIOCETHTOOL. It is closed before the result is
  // checked, so a failed request does not leak it.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  struct ethtool_value link;
  memset(&link, 0, sizeof(link));
  link.cmd = ETHTOOL_GLINK;
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  // Copying at most IFNAMSIZ - 1 bytes keeps the terminator left by the memset.
  strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&link);
  int result = ioctl(sock, SIOCETHTOOL, &request);
  close(sock);
  if (result < 0) return -1;
  // Any non-zero link value counts as up.
  return link.data ? 1 : 0;
}

// These return the buffers themselves, not copies, and no lock guards them.
char* dev_wf_get_ap_ssid() { return ap_ssid; }
char* dev_wf_get_station_ssid() { return station_ssid; }
char* dev_wf_get_station_passwd() { return station_passwd; }
