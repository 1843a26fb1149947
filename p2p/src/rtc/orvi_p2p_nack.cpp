// NACK budget and spacing, and the key-frame gate of outgoing video.
#include "rtc/orvi_p2p_nack.h"

// The time since the last send is added to the round-trip totals only while the packet's budget is
// still 3. A clock that went backwards counts as 0 ms.
int rtc_nack_decide(orvi_p2p_rtc_packet* p, uint64_t now_ms, RtcNackStats* stats) {
  if (p == nullptr) {
    stats->not_found++;
    return RTC_NACK_NOT_FOUND;
  }
  uint64_t since = now_ms >= p->last_send_ms ? now_ms - p->last_send_ms : 0;
  if (p->budget == 3) {
    stats->rtt_total_ms += since;
    stats->rtt_count++;
  }
  if (p->budget == 0) {
    stats->budget_limited++;
    return RTC_NACK_BUDGET_LIMITED;
  }
  if (since < p->spacing_ms) {
    stats->time_limited++;
    return RTC_NACK_TIME_LIMITED;
  }
  p->budget--;
  // Spacing is learnt once, on the first granted resend. For example, since = 200 gives 160 ms,
  // and since = 30 gives 24, which is raised to 50.
  if (p->spacing_ms == 0) {
    uint64_t spacing = since * 8 / 10;
    if (spacing < 50) spacing = 50;
    if (spacing > 300) spacing = 300;
    p->spacing_ms = static_cast<uint32_t>(spacing);
  }
  p->last_send_ms = now_ms;
  stats->success++;
  return RTC_NACK_RESEND;
}

// A type-2 frame opens the gate. It then stays open for every later type until
// rtc_video_gate_reset.
int rtc_video_gate_accept(RtcVideoGate* gate, uint32_t frame_type) {
  if (frame_type == 2) gate->started = 1;
  return gate->started;
}

void rtc_video_gate_reset(RtcVideoGate* gate) { gate->started = 0; }
