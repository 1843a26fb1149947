// The streamer's packager stub (see packager.h).
#include "orvi_ipc_sdk/transfer/packager.h"

#include <mutex>

#include "orvi_base/log/uni_log.h"

namespace {

// Fails with -3 for any input and writes nothing to out or out_len.
int Pack(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return -3; }

Packager s_packager = {{0, 0}, nullptr};
std::once_flag s_once;

}  // namespace

Packager* GetPackagerInstance(uint32_t conf0, uint32_t conf1) {
  PR_DEBUG("get packager instance");
  // Only the first caller's two words are stored; later calls get the same instance unchanged,
  // whatever words they pass.
  std::call_once(s_once, [conf0, conf1] {
    s_packager.conf[0] = conf0;
    s_packager.conf[1] = conf1;
    s_packager.Pack = Pack;
  });
  PR_DEBUG("get packager instance done");
  return &s_packager;
}
