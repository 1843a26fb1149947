// Answers to generic NACKs for sent video packets: every stored packet may
// be resent three times, no sooner than a spacing learnt from its first
// NACK (8/10 of the time since it was sent, 50 to 300 ms). And the video
// gate of push_frame: video waits for a key frame at the start and after a
// packetising failure.
#pragma once

#include <stdint.h>

#include "rtc/orvi_p2p_frame_list.h"

enum { RTC_NACK_RESEND = 0, RTC_NACK_NOT_FOUND = 1, RTC_NACK_TIME_LIMITED = 2, RTC_NACK_BUDGET_LIMITED = 3 };

typedef struct RtcNackStats {
  uint32_t success;
  uint32_t not_found;
  uint32_t time_limited;
  uint32_t budget_limited;
  uint64_t rtt_total_ms;
  uint32_t rtt_count;
} RtcNackStats;

// Decides for one lost sequence number whose stored packet is p (none: not
// found); on RTC_NACK_RESEND the packet's budget, spacing and send time are
// updated and the caller sends it again.
int rtc_nack_decide(orvi_p2p_rtc_packet* p, uint64_t now_ms, RtcNackStats* stats);

typedef struct RtcVideoGate {
  int started;
} RtcVideoGate;

// 1 when a pushed video frame of this type is to be sent.
int rtc_video_gate_accept(RtcVideoGate* gate, uint32_t frame_type);
// After a packetising failure: wait for the next key frame.
void rtc_video_gate_reset(RtcVideoGate* gate);
