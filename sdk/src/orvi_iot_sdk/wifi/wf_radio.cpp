// The radio operations' forwarders to the device's registered table.
#include "orvi_iot_sdk/wifi/wf_radio.h"

#include <atomic>

namespace {
// Atomic, so a registration on one thread and a forwarder on another each see either the old
// pointer or the new one whole.
std::atomic<const WfRadioOps*> s_radio{nullptr};

template <typename Fn, typename... Args>
int Forward(Fn WfRadioOps::*member, Args... args) {
  // Loaded once, so a single call uses one table even if another registration happens meanwhile.
  // No table, or a null entry in it, answers -1 without a call.
  const WfRadioOps* ops = s_radio.load();
  if (ops == nullptr || ops->*member == nullptr) return -1;
  return (ops->*member)(args...);
}
}  // namespace

void wf_radio_register(const WfRadioOps* ops) { s_radio = ops; }

int wf_all_ap_scan(ApInfo** table, uint32_t* num) {
  // The out-pointers are checked before the table, so a null one gives -2 even when nothing is
  // registered.
  if (table == nullptr || num == nullptr) return -2;
  return Forward(&WfRadioOps::all_ap_scan, table, num);
}
int wf_release_ap(ApInfo* table) { return Forward(&WfRadioOps::release_ap, table); }
int wf_set_cur_channel(uint8_t channel) { return Forward(&WfRadioOps::set_cur_channel, channel); }
int wf_get_cur_channel(uint8_t* channel) {
  if (channel == nullptr) return -2;
  return Forward(&WfRadioOps::get_cur_channel, channel);
}
int wf_sniffer_set(int on, WfSnifferCb cb) { return Forward(&WfRadioOps::sniffer_set, on, cb); }
int wf_get_ip(int mode, NwIp* ip) {
  if (ip == nullptr) return -2;
  return Forward(&WfRadioOps::get_ip, mode, ip);
}
int wf_set_country_code(const char* code) { return Forward(&WfRadioOps::set_country_code, code); }
