// The host's own IPv4 address as the SDP names it.
#include "rtsp/LocalAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rtsp {

std::string GetLocalIPv4() {
  // The datagram socket exists only to carry the SIOCGIFCONF ioctl and is closed right after it.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "0.0.0.0";
  struct ifreq records[16];
  struct ifconf conf;
  memset(records, 0, sizeof(records));
  // At most 16 records fit in the buffer; the kernel lowers ifc_len to the number of bytes it
  // filled.
  conf.ifc_len = sizeof(records);
  conf.ifc_req = records;
  int result = ioctl(fd, SIOCGIFCONF, &conf);
  close(fd);
  if (result < 0) return "0.0.0.0";
  // The filled byte count divided by the record size gives the number of records, for example
  // three records' worth of bytes gives 3.
  int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
  for (int i = 0; i < count; ++i) {
    const struct ifreq& record = records[i];
    if (record.ifr_addr.sa_family != AF_INET) continue;
    if (strncmp(record.ifr_name, "lo", IFNAMSIZ) == 0) continue;
    struct sockaddr_in address;
    // The address is copied out with memcpy rather than read through a cast from the generic
    // sockaddr.
    memcpy(&address, &record.ifr_addr, sizeof(address));
    char text[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) continue;
    return text;
  }
  return "0.0.0.0";
}

}  // namespace rtsp
