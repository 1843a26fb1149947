// Entry points of the camera cloud services used by the device code.
#include "OrviIpcCloud.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "Common/DebugLog.h"

namespace {
// This lock guards every file-scope value below. Each function holds it only while reading or
// writing those values. The data-point layer and the post callback are always called after it is
// released, so a callback that calls back into these functions does not block on this
// non-recursive mutex.
std::mutex cloud_lock;
#ifndef DOORPANEL_CLOUD
// Stays 0 until Orvi_SetActivationStatus stores another value.
uint8_t activation_status = 0;
int (*dp_layer)(const OrviDpReport*) = nullptr;
#endif
bool transfer_inited = false;
void (*transfer_post)(const char*) = nullptr;
// Holds one flag per session index. Orvi_TransferModuleInit fixes its size, and the size is 0
// while the module is not initialised, so Orvi_TransferSetSessionInUse then rejects every index.
std::vector<bool> sessions_in_use;
}  // namespace

#ifndef DOORPANEL_CLOUD
uint8_t orvi_ipc_get_activation_status() {
  std::lock_guard<std::mutex> guard(cloud_lock);
  return activation_status;
}

void Orvi_SetActivationStatus(uint8_t status) {
  std::lock_guard<std::mutex> guard(cloud_lock);
  activation_status = status;
}

void Orvi_SetDataPointLayer(int (*report)(const OrviDpReport* report)) {
  std::lock_guard<std::mutex> guard(cloud_lock);
  dp_layer = report;
}

int orvi_ipc_dp_report(uint8_t dp_id, int type, const void* value, uint32_t time_stamp) {
  if (value == nullptr) {
    LOG_ERROR("input error");
    return -1;
  }
  // Both payload fields start empty and only the one matching the type is filled. A string report
  // therefore carries number 0, and a numeric report carries a null text.
  OrviDpReport report = {dp_id, type, 0, nullptr, time_stamp};
  switch (type) {
    case kOrviDpBool:
    case kOrviDpValue:
    case kOrviDpEnum:
      // The value is read as an int32_t even for a bool, so the caller must point at four readable
      // bytes.
      report.number = *static_cast<const int32_t*>(value);
      break;
    case kOrviDpString:
      report.text = static_cast<const char*>(value);
      break;
    case kOrviDpRaw:
      // Raw values are decimal text parsed by strtol up to the first non-digit: "42abc" gives 42,
      // and text with no leading number gives 0.
      report.number = static_cast<int32_t>(strtol(static_cast<const char*>(value), nullptr, 10));
      break;
    default:
      LOG_ERROR("type[%d] not support", type);
      return -1;
  }
  // The layer pointer is copied under the lock and called after the lock is released.
  int (*layer)(const OrviDpReport*) = nullptr;
  {
    std::lock_guard<std::mutex> guard(cloud_lock);
    layer = dp_layer;
  }
  return layer != nullptr ? layer(&report) : -1;
}

#endif

void Orvi_TransferModuleInit(int session_count, void (*post)(const char* message)) {
  std::lock_guard<std::mutex> guard(cloud_lock);
  // Both a positive count and a non-null post are required. For example, (4, nullptr) leaves the
  // module uninitialised with no sessions and no post.
  transfer_inited = session_count > 0 && post != nullptr;
  transfer_post = transfer_inited ? post : nullptr;
  // Every call rebuilds the flags as all false, so calling it again forgets the sessions marked
  // before.
  sessions_in_use.assign(transfer_inited ? static_cast<size_t>(session_count) : 0, false);
}

int Orvi_TransferSetSessionInUse(int session, int in_use) {
  std::lock_guard<std::mutex> guard(cloud_lock);
  // With four sessions, indexes 0 to 3 are accepted, and both 4 and -1 give -1.
  if (session < 0 || static_cast<size_t>(session) >= sessions_in_use.size()) return -1;
  sessions_in_use[static_cast<size_t>(session)] = in_use != 0;
  return 0;
}

#ifndef DOORPANEL_CLOUD
int orvi_ipc_tranfser_close() {
  void (*post)(const char*) = nullptr;
  {
    std::lock_guard<std::mutex> guard(cloud_lock);
    if (!transfer_inited) {
      LOG_ERROR("The Transfer Module not Inited");
      return -1;
    }
    // Only the flags are cleared and logged here; no message is sent per session. A single
    // "p2p_close" follows for all of them.
    for (size_t session = 0; session < sessions_in_use.size(); ++session) {
      if (!sessions_in_use[session]) continue;
      LOG_INFO("user close session[%d]", static_cast<int>(session));
      sessions_in_use[session] = false;
    }
    post = transfer_post;
  }
  // transfer_inited being true means a non-null post was stored, so this call needs no null test.
  post("p2p_close");
  return 0;
}
#endif
