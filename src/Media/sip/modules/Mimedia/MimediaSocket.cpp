// The reader sockets and threads of the Mimedia sources: each source binds a
// name of its own, so the senders reach every source of every call.
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Common/ThreadUtil.h"
#include "MimediaPrivate.h"
#include "platform/Paths.h"

namespace {
constexpr int kSocketNames = 100;
constexpr long kIdleMs = 4;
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

int MimediaReaderStart(MimediaReader* reader, void* (*body)(void*), void* arg) {
  reader->run = true;
  int err = pthread_create(&reader->thread, nullptr, body, arg);
  if (err != 0) {
    reader->run = false;
    return err;
  }
  reader->started = true;
  return 0;
}

void MimediaReaderStop(MimediaReader* reader) {
  if (!reader->started) return;
  reader->run = false;
  pthread_join(reader->thread, nullptr);
  reader->started = false;
}

void MimediaReceive(const MimediaReader* reader, const char* format, int receive_buffer, uint8_t* buffer,
                    size_t capacity, mimedia_datagram_h* handler, void* arg) {
  std::string path;
  int fd = MimediaBindSocket(format, &path);
  if (fd < 0) return;
  if (receive_buffer > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer)) != 0) {
    perror("getsockopt: ");
  }
  while (reader->run) {
    ssize_t received = recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (received <= 0) {
      SleepMs(kIdleMs);
      continue;
    }
    handler(buffer, static_cast<size_t>(received), arg);
  }
  unlink(path.c_str());
  close(fd);
}
