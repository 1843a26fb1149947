// The bind table: one entry per call button, persisted in "/DeviceInfo/bind.conf".
#pragma once

#include <stdint.h>

constexpr int kBindEntries = 4;
constexpr uint8_t kBindFlagBound = 0x01;
constexpr uint8_t kBindFlagTimeHost = 0x02;

struct BindInfo {
  char evidence[48];    // lower-case UUID text
  char mac[32];
  uint8_t flags;        // bit 0 bound, bit 1 time-sync host
  uint32_t MainSessionId;
  uint32_t SubSessionId;
  uint32_t ThirdSessionId;
  uint32_t RtspClientCount;
  uint32_t room;
};

BindInfo* GetBindInfo(int ring);   // null outside 0..3
int LoadBindInfomation();
int IsAnyRingBound();
// The ring (0-3) of a bound entry whose evidence equals the text, else -1.
int FindRingByBindEvidence(const char* evidence);
// Whether a monitor of the ring (or 255 with its address text) may change the panel settings.
int isMonitorConfigurable(int ring, const char* address);
void ExitConfigMode();
