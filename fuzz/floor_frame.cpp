// Floor-bus datagrams (UDP 21558/21560): opened, checked, and dispatched to
// the floor handlers. The first byte picks the listener and whether the rest
// is enciphered first (see monitor_frame.cpp).
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "Common/Cipher.h"
#include "Floor/FloorComtask.h"
#include "FuzzRoot.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kFloorFrameMax + 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> frame(data + 1, data + size);
  if ((mode & 1) != 0) {
    frame.resize((frame.size() + 7) / 8 * 8);
    if (!frame.empty()) Cipher_DesEncrypt(frame.data(), frame.data(), frame.size());
  }
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_port = htons(kFloorUnicastPort);
  from.sin_addr.s_addr = htonl(0x7F000002);
  FloorHandleDatagram((mode & 2) != 0 ? kFloorBroadcastListener : kFloorUnicastListener, frame.data(), frame.size(),
                      &from);
  fuzz::TrimJournals();
  return 0;
}
