// Device events from monitors.
#include "DeviceEvent.h"

#include <atomic>

namespace {
std::atomic<uint32_t> talking_monitor{0};
}  // namespace

void SetTalkingMonitor(uint32_t address) { talking_monitor = address; }
uint32_t GetTalkingMonitor() { return talking_monitor; }
void ClearTalkingMonitor() { talking_monitor = 0; }

void SendSetZoneEventFeedback() {}
