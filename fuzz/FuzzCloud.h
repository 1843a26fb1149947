// The cloud SDK as the targets of the cloud device link find it: memory pool
// and log manager (every line formatted, then dropped), an activated gateway
// record with the local key the targets seal their frames with, and the
// data-point engine with one device whose schema has every property type.
// The device's data-point callbacks check what the engine hands them: a
// value outside its schema reaching the device is a finding. The engine runs
// commands on the message-module thread: Drain() waits until everything
// posted before it ran, so each input's work ends with the input.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/smart_frame/smart_frame.h"

namespace fuzz {

constexpr char kCloudDevId[] = "fuzzdoor000000000001";
constexpr char kCloudLocalKey[] = "FuzzLocalKey0001";
constexpr char kCloudSecretKey[] = "FuzzSecretKey001";
// The device's cloud time while an input runs: commands carry it as "t".
constexpr uint32_t kCloudTime = 1767225600;  // 2026-01-01 00:00:00 UTC

// Ids 101-105 one per property type, 106 raw, 107 passive, 108 read-only
// (commands still reach it), 109 excluded from commands.
constexpr char kCloudSchema[] =
    "[{\"id\":101,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":102,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":-5,\"max\":100}},"
    "{\"id\":103,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":8}},"
    "{\"id\":104,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"a\",\"b\",\"c\"]}},"
    "{\"id\":105,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"bitmap\",\"maxlen\":5}},"
    "{\"id\":106,\"type\":\"raw\",\"mode\":\"rw\"},"
    "{\"id\":107,\"type\":\"obj\",\"mode\":\"rw\",\"passive\":true,\"property\":{\"type\":\"bool\"}},"
    "{\"id\":108,\"type\":\"obj\",\"mode\":\"ro\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":9}},"
    "{\"id\":109,\"type\":\"obj\",\"mode\":\"wo\",\"property\":{\"type\":\"bool\"}}]";

inline void DropLogLine(const char*) {}

// A value the engine passed on must lie within its schema.
inline void CheckObjDps(const DpCmdObjs* cmd) {
  for (uint32_t i = 0; i < cmd->dps_cnt; ++i) {
    const ObjDp& dp = cmd->dps[i];
    bool ok = false;
    switch (dp.dpid) {
      case 101:
      case 107:
        ok = dp.value.dp_value == 0 || dp.value.dp_value == 1;
        break;
      case 102:
        ok = dp.value.dp_value >= -5 && dp.value.dp_value <= 100;
        break;
      case 103:
        ok = dp.value.dp_str != nullptr && strlen(dp.value.dp_str) <= 8;
        break;
      case 104:
        ok = dp.value.dp_enum < 3;
        break;
      case 108:
        ok = dp.value.dp_value >= 0 && dp.value.dp_value <= 9;
        break;
      case 105:  // a bitmap takes any 32-bit word, as its reports do
        ok = true;
        break;
      default:
        break;
    }
    if (!ok) abort();
  }
}

inline void CheckRawDp(const RawDpCommand* raw) {
  if (raw->dpid != 106 || (raw->len > 0 && raw->data == nullptr)) abort();
}

struct Drainer {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t done = 0;
  uint16_t id = 0;
};

inline Drainer& TheDrainer() {
  static Drainer* drainer = new Drainer;
  return *drainer;
}

// Waits until the message thread has run everything posted before.
inline void Drain() {
  Drainer& d = TheDrainer();
  uint64_t before;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    before = d.done;
  }
  if (cmmod_post_msg_copy(d.id, "d", 1) != 0) abort();
  std::unique_lock<std::mutex> lock(d.mutex);
  d.changed.wait(lock, [&] { return d.done > before; });
}

// Once per process.
inline void CloudSetUp() {
  if (mem_pool_setup() != 0 || uni_log_init(LOG_LEVEL_DEBUG, 1024, DropLogLine) != 0) abort();
  // The gateway layer's own messages and timers stay unregistered: what a
  // command would post to them (activation, reset) is refused and logged.
  gw_cntl_reset_for_test();
  GwCntl* gw = get_gw_cntl();
  gw->gw_wsm.stat = GW_STAT_ACTIVATED;
  strcpy(gw->gw_if.id, kCloudDevId);
  strcpy(gw->gw_if.pv, "2.2");
  strcpy(gw->gw_if.lpv, "3.3");
  strcpy(gw->gw_ai.key, kCloudSecretKey);
  strcpy(gw->gw_ai.lckey, kCloudLocalKey);
  gw->cbs.dev_obj_dp_cb = CheckObjDps;
  gw->cbs.dev_raw_dp_cb = CheckRawDp;
  if (smart_frame_init() != 0) abort();
  auto* dev = static_cast<GwDevice*>(Malloc(sizeof(GwDevice)));
  memset(dev, 0, sizeof(*dev));
  strcpy(dev->id, kCloudDevId);
  if (__gw_lc_bind_device(dev, kCloudSchema) != 0) abort();
  Drainer& d = TheDrainer();
  if (cmmod_get_free_msgid(&d.id) != 0 || cmmod_reg_msgcb(d.id, [](MessageInfo* msg) {
        Free(msg->pMsgData);
        Drainer& self = TheDrainer();
        std::lock_guard<std::mutex> lock(self.mutex);
        ++self.done;
        self.changed.notify_all();
      }) != 0) {
    abort();
  }
}

// Before each input: the clock at the commands' time.
inline void CloudBeforeInput() { uni_set_posix_time(kCloudTime, 1); }

// A JSON text of the input's bytes up to the first zero.
inline std::string TextOf(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
}

}  // namespace fuzz
