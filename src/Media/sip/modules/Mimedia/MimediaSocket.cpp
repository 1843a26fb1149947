// The reader sockets of the Mimedia sources: each source binds a name of its
// own, so the senders reach every source of every call.
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "MimediaPrivate.h"
#include "platform/Paths.h"

namespace {
constexpr int kSocketNames = 100;
}  // namespace

int MimediaBindSocket(const char* format, std::string* path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) {
    printf("socket error\n");
    return -1;
  }
  // Binding is the test for a free name: two sources starting together never
  // take the same one.
  for (int n = 0; n < kSocketNames; ++n) {
    char name[64];
    snprintf(name, sizeof(name), format, n);
    std::string candidate = Plat_Path(name);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", candidate.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) {
      *path = candidate;
      return fd;
    }
    if (errno != EADDRINUSE) break;
  }
  printf("bind error\n");
  close(fd);
  return -1;
}
