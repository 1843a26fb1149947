// Floor-bus datagrams (UDP 21558/21560): opened, checked, and dispatched to
// the floor handlers. The first byte picks the listener and whether the rest
// is enciphered first (see monitor_frame.cpp).
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "Common/FileUtil.h"
#include "Floor/FloorComtask.h"
#include "Floor/FloorConfig.h"
#include "ComFrameInput.h"
#include "FuzzRoot.h"

// A door station of area 1, unit 2, room 304 on its one call button, so
// searches and handshakes for its room reach their handlers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeRoot();
  const char room[] = "{\"AreaNo\":1,\"UnitNo\":2,\"Info\":[{\"RingButton\":3,\"RoomNo\":304}]}";
  WriteFileAtomic(kFloorRoomInfoFile, room, sizeof(room));
  FloorModeJudge();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kFloorFrameMax + 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> frame = fuzz::ComFrameInput(mode, data + 1, size - 1);
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_port = htons(kFloorUnicastPort);
  from.sin_addr.s_addr = htonl(0x7F000002);
  FloorHandleDatagram((mode & 2) != 0 ? kFloorBroadcastListener : kFloorUnicastListener, frame.data(), frame.size(),
                      &from);
  fuzz::TrimJournals();
  return 0;
}
