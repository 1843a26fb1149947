// Path factories and the weights that spread data-mode packets over paths.
#include "rtc/orvi_p2p_path.h"

#include <atomic>

namespace {

// One factory per kind. Being a namespace-scope object it starts zeroed, so every kind has none
// until registered, and the atomics let registration and lookup run on different threads.
std::atomic<RtcPathFactory> g_factories[RTC_PATH_KINDS];

}  // namespace

void rtc_path_register(int kind, RtcPathFactory factory) {
  if (kind >= 0 && kind < RTC_PATH_KINDS) g_factories[kind].store(factory);
}

void rtc_path_register_default(int kind, RtcPathFactory factory) {
  RtcPathFactory none = nullptr;
  // The factory is stored only if the slot still holds null, so a factory registered earlier, by
  // either call, is kept.
  if (kind >= 0 && kind < RTC_PATH_KINDS) g_factories[kind].compare_exchange_strong(none, factory);
}

RtcPath* rtc_path_create(const RtcPathConfig* config, const RtcPathEvents* events) {
  // An out-of-range kind yields nothing instead of indexing past the table.
  if (config->kind < 0 || config->kind >= RTC_PATH_KINDS) return nullptr;
  RtcPathFactory factory = g_factories[config->kind].load();
  return factory != nullptr ? factory(config, events) : nullptr;
}

const char* rtc_path_name(int kind) {
  static const char* const kNames[] = {"ice", "udp", "tcp"};
  return kind >= 0 && kind < RTC_PATH_KINDS ? kNames[kind] : "?";
}

// Example: ICE 1, UDP 2, TCP 0 takes the second branch, giving weights 100, 100, 0. A failed path
// (-1) never passes a "> 0" test, so it gets 0.
void rtc_path_weights(const int s[RTC_PATH_KINDS], uint32_t w[RTC_PATH_KINDS]) {
  const int ice = s[RTC_PATH_ICE], udp = s[RTC_PATH_UDP], tcp = s[RTC_PATH_TCP];
  // The first condition that holds decides (a path that has carried data
  // first, then one that is merely connected).
  if (ice == 2) {
    w[0] = 100, w[1] = 0, w[2] = 0;
  } else if (udp == 2) {
    w[0] = ice > 0 ? 100 : 0, w[1] = 100, w[2] = 0;
  } else if (tcp == 2) {
    w[0] = ice > 0 ? 100 : 0, w[1] = udp > 0 ? 10 : 0, w[2] = 100;
  } else if (ice == 1) {
    w[0] = 100, w[1] = udp > 0 ? 10 : 0, w[2] = tcp > 0 ? 10 : 0;
  } else if (udp == 1) {
    w[0] = 0, w[1] = 100, w[2] = tcp > 0 ? 10 : 0;
  } else if (tcp == 1) {
    w[0] = 0, w[1] = 0, w[2] = 100;
  } else {
    w[0] = 0, w[1] = 0, w[2] = 0;
  }
}
