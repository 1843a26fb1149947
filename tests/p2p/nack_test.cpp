// NACK budget and spacing, and the key-frame gate.
#include <gtest/gtest.h>

#include <cstring>

#include "rtc/orvi_p2p_nack.h"

namespace {

TEST(P2pNack, BudgetAndSpacing) {
  // Zeroed, 8-byte aligned and 100 bytes longer than the struct, so every field not set below,
  // spacing_ms included, starts at zero.
  alignas(8) uint8_t storage[sizeof(orvi_p2p_rtc_packet) + 100] = {0};
  auto* p = reinterpret_cast<orvi_p2p_rtc_packet*>(storage);
  p->budget = 3;
  p->last_send_ms = 1000;
  RtcNackStats stats;
  memset(&stats, 0, sizeof(stats));
  // The first resend at 1100 sets spacing to 80 from the 100 ms since the send. 1150 is only 50 ms
  // later, so it is refused without spending budget. 1180 and 1260 then spend the rest.
  struct {
    uint64_t now;
    int result;
    uint32_t budget;
    uint32_t spacing;
  } steps[] = {
      {1100, RTC_NACK_RESEND, 2, 80},         // first NACK 100 ms after the send
      {1150, RTC_NACK_TIME_LIMITED, 2, 80},   // 50 ms after the resend
      {1180, RTC_NACK_RESEND, 1, 80},
      {1260, RTC_NACK_RESEND, 0, 80},
      {1400, RTC_NACK_BUDGET_LIMITED, 0, 80},  // a fourth resend
  };
  for (const auto& s : steps) {
    EXPECT_EQ(rtc_nack_decide(p, s.now, &stats), s.result) << s.now;
    EXPECT_EQ(p->budget, s.budget) << s.now;
    EXPECT_EQ(p->spacing_ms, s.spacing) << s.now;
  }
  EXPECT_EQ(stats.success, 3u);
  EXPECT_EQ(stats.time_limited, 1u);
  EXPECT_EQ(stats.budget_limited, 1u);
  // Only the first resend records a round trip: 1100 - 1000 = 100 ms.
  EXPECT_EQ(stats.rtt_count, 1u);
  EXPECT_EQ(stats.rtt_total_ms, 100u);
  EXPECT_EQ(rtc_nack_decide(nullptr, 2000, &stats), RTC_NACK_NOT_FOUND);
  EXPECT_EQ(stats.not_found, 1u);

  struct {
    uint64_t since;
    uint32_t spacing;
  } clamps[] = {{10, 50}, {1000, 300}, {200, 160}};
  for (const auto& c : clamps) {
    memset(storage, 0, sizeof(storage));
    p->budget = 3;
    p->last_send_ms = 5000;
    EXPECT_EQ(rtc_nack_decide(p, 5000 + c.since, &stats), RTC_NACK_RESEND);
    EXPECT_EQ(p->spacing_ms, c.spacing) << c.since;
  }
}

TEST(P2pVideoGate, WaitsForAKeyFrame) {
  RtcVideoGate gate = {0};
  // Kind 1 is dropped until a kind 2 has been accepted, and reset closes the gate again.
  EXPECT_EQ(rtc_video_gate_accept(&gate, 1), 0);
  EXPECT_EQ(rtc_video_gate_accept(&gate, 2), 1);
  EXPECT_EQ(rtc_video_gate_accept(&gate, 1), 1);
  rtc_video_gate_reset(&gate);
  EXPECT_EQ(rtc_video_gate_accept(&gate, 1), 0);
  EXPECT_EQ(rtc_video_gate_accept(&gate, 2), 1);
}

}  // namespace
