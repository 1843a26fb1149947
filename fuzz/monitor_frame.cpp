// Monitor-protocol datagrams (UDP 13554/13555) as a hostile LAN host sends
// them: opened, checked and dispatched to the command handlers. The first
// byte picks the listener and whether the rest is sent as it is (raw cipher
// text) or enciphered first with the protocol's key, so the fuzzer reaches
// the handlers behind the check.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "Common/ComTask.h"
#include "ComFrameInput.h"
#include "FuzzRoot.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> frame = fuzz::ComFrameInput(mode, data + 1, size - 1);
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_port = htons(13554);
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ComHandleDatagram((mode & 2) != 0 ? kComBroadcastListener : kComUnicastListener, frame.data(), frame.size(),
                    &from);
  fuzz::TrimJournals();
  return 0;
}
