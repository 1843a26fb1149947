// The TCP relay's copies of a data channel's timed-out segments, decided by
// the session's channel output: a session built by hand around one channel
// whose transport runs on a fake clock, and a fake TCP path whose unsent
// bytes the test sets. Nothing acknowledges the segments unless a case does,
// so they time out again and again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "pool/orvi_p2p_slab.h"
#include "rtc/orvi_p2p_datachan.h"
#include "rtc/orvi_p2p_path.h"
#include "rtc/orvi_p2p_session.h"

namespace {

const uint8_t kKey[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};

// A TCP relay that takes everything and keeps the data segments it took:
// (sequence number, the transmission a time-out made it, else 0).
struct FakeTcp {
  RtcPath base;
  const ikcpcb* kcp = nullptr;
  size_t unsent = 0;
  bool sends_wait = false;  // what it takes waits (as it does behind a slow relay)
  std::vector<std::pair<uint32_t, uint32_t>> pushes;
};

int FakeTcpSend(RtcPath* path, const uint8_t* data, size_t len) {
  auto* tcp = reinterpret_cast<FakeTcp*>(path);
  if (ikcp_get_cmd(data) == IKCP_CMD_PUSH) tcp->pushes.emplace_back(ikcp_get_sn(data), tcp->kcp->out_timed_out);
  if (tcp->sends_wait) tcp->unsent += len;
  return 0;
}

size_t FakeTcpUnsent(RtcPath* path) { return reinterpret_cast<FakeTcp*>(path)->unsent; }

const RtcPathOps kFakeTcpOps = {FakeTcpSend, nullptr, nullptr, nullptr, nullptr, FakeTcpUnsent};

// A data-mode session over the fake TCP path alone, with channel 0.
class Bench {
 public:
  Bench() {
    s = static_cast<RtcSession*>(calloc(1, sizeof(RtcSession)));
    s->channel_count = 1;
    s->status[RTC_PATH_ICE] = s->status[RTC_PATH_UDP] = -1;
    s->status[RTC_PATH_TCP] = 2;
    s->weight[RTC_PATH_TCP] = 100;
    tcp.base.ops = &kFakeTcpOps;
    s->paths[RTC_PATH_TCP] = &tcp.base;
    slab = orvi_p2p_slab_create(1600, 100);
    ch = datachan_create(0, 0, slab, 819200, 819200, kKey, nullptr, rtc_session_channel_output, s);
    s->channels[0] = ch;
    tcp.kcp = ch != nullptr ? ch->kcp : nullptr;
  }
  ~Bench() {
    datachan_destroy(ch);
    orvi_p2p_slab_destroy(slab);
    free(s);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Queues n segments and sends them: their first transmissions take TCP.
  void SendSegments(int n) {
    uint8_t data[100] = {};
    for (int i = 0; i < n; ++i) ASSERT_EQ(datachan_write(ch, data, sizeof(data), 0), static_cast<int>(sizeof(data)));
    size_t before = tcp.pushes.size();
    Tick();
    ASSERT_EQ(tcp.pushes.size(), before + static_cast<size_t>(n));
  }
  void Tick() {
    now += 10;
    datachan_update(ch, now);
  }
  // The oldest unacknowledged segment's transmissions so far.
  uint32_t OldestTransmissions() const {
    const IKCPSEG* seg = ch->kcp->snd_buf.head.next;
    return seg != &ch->kcp->snd_buf.head ? seg->xmit : 0;
  }
  // Runs the clock until the oldest segment timed out up to the given
  // transmission, with that many bytes waiting on this side at each step.
  void TimeOutThrough(uint32_t transmission, size_t unsent) {
    for (int ticks = 0; OldestTransmissions() < transmission; ++ticks) {
      ASSERT_LT(ticks, 100000) << "no time-out";
      tcp.unsent = unsent;
      Tick();
    }
  }
  // The copies TCP took: data segments it had carried before.
  std::vector<std::pair<uint32_t, uint32_t>> Copies() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& p : tcp.pushes)
      if (p.second != 0) out.push_back(p);
    return out;
  }
  void Acknowledge(uint32_t sn, uint32_t una) {
    uint8_t ack[IKCP_OVERHEAD] = {};  // conv 0: channel 0
    ack[4] = IKCP_CMD_ACK;
    ack[6] = 200;  // window
    for (int i = 0; i < 4; ++i) {
      ack[12 + i] = static_cast<uint8_t>(sn >> (8 * i));
      ack[16 + i] = static_cast<uint8_t>(una >> (8 * i));
    }
    datachan_input(ch, ack, sizeof(ack), now);
  }
  RtcTcpCopyCounts Counts() const {
    const RtcTcpCopies& c = s->tcp_copies;
    return {c.sent.load(), c.held.load(), c.transmissions.load(), c.most_queued.load(), c.late.load()};
  }

  RtcSession* s = nullptr;
  FakeTcp tcp;
  orvi_p2p_slab_allocator* slab = nullptr;
  DataChannel* ch = nullptr;
  uint32_t now = 1000;
};

// A copy due while bytes wait (the 8th, 16th, 32nd... transmission) is
// owed: it takes TCP on the first time-out that finds nothing waiting, not
// only at the next power of two (8 time-outs on, minutes on a slow path);
// the schedule then goes on. Nothing ever goes behind waiting bytes.
TEST(P2pTcpCopies, AHeldCopyGoesOnTheFirstTimeOutWithNothingWaiting) {
  struct Step {
    uint32_t through;  // time out up to this transmission of the oldest segment
    size_t unsent;     // with these bytes waiting at each step
  };
  const struct {
    const char* name;
    int segments;
    bool sends_wait;
    std::vector<Step> steps;
    std::vector<std::pair<uint32_t, uint32_t>> copies;  // (segment, transmission)
    uint64_t sent, held, late;
  } cases[] = {
      {"nothing waiting: on schedule only", 1, false, {{16, 0}}, {{0, 8}, {0, 16}}, 2, 0, 0},
      {"held at 8 and 9, late at 10, then on schedule",
       1,
       false,
       {{7, 0}, {9, 3000}, {15, 0}, {16, 0}},
       {{0, 10}, {0, 16}},
       1,
       1,
       1},
      {"bytes always waiting: never", 1, false, {{40, 3000}}, {}, 0, 3, 0},
      // The first copy makes bytes wait again: the second segment's owed
      // copy goes on the next time-out, the first is not owed any more.
      {"a burst held in one flush: each segment owed its own",
       2,
       true,
       {{8, 3000}, {9, 0}, {10, 0}, {15, 0}},
       {{0, 9}, {1, 10}},
       0,
       2,
       2},
  };
  for (const auto& c : cases) {
    Bench b;
    ASSERT_NE(b.ch, nullptr);
    b.tcp.sends_wait = c.sends_wait;
    b.SendSegments(c.segments);
    for (const Step& step : c.steps) b.TimeOutThrough(step.through, step.unsent);
    EXPECT_EQ(b.Copies(), c.copies) << c.name;
    RtcTcpCopyCounts n = b.Counts();
    EXPECT_EQ(n.sent, c.sent) << c.name;
    EXPECT_EQ(n.held, c.held) << c.name;
    EXPECT_EQ(n.late, c.late) << c.name;
    EXPECT_EQ(n.most_queued, 0u) << c.name;
    // Late copies stay out of the schedule's record.
    EXPECT_EQ(n.transmissions & ~(uint64_t{1} << 8 | uint64_t{1} << 16 | uint64_t{1} << 32), 0u) << c.name;
  }
}

// A retransmission that no time-out caused (an acknowledgement of a later
// segment resends an earlier one at once) stays off TCP even when a copy is
// owed and nothing waits: the owed copy goes on the next time-out.
TEST(P2pTcpCopies, AFastRetransmissionNeverTakesTcp) {
  Bench b;
  ASSERT_NE(b.ch, nullptr);
  b.SendSegments(2);
  b.TimeOutThrough(9, 3000);  // both held at 8: owed
  ASSERT_EQ(b.Counts().held, 2u);
  b.tcp.unsent = 0;
  size_t before = b.tcp.pushes.size();
  b.Acknowledge(1, 0);
  ASSERT_EQ(b.OldestTransmissions(), 10u) << "segment 0 was not resent at once";
  EXPECT_EQ(b.tcp.pushes.size(), before);
  b.TimeOutThrough(11, 0);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 11}};
  EXPECT_EQ(b.Copies(), want);
  EXPECT_EQ(b.Counts().late, 1u);
}

// An owed segment that is acknowledged is forgotten: the next segment (in
// the same pool buffer) times out on its own schedule.
TEST(P2pTcpCopies, AnAcknowledgedOwedSegmentIsForgotten) {
  Bench b;
  ASSERT_NE(b.ch, nullptr);
  b.SendSegments(1);
  b.TimeOutThrough(8, 3000);
  ASSERT_EQ(b.Counts().held, 1u);
  b.Acknowledge(0, 1);
  ASSERT_EQ(b.OldestTransmissions(), 0u);
  b.SendSegments(1);
  b.TimeOutThrough(9, 0);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{1, 8}};
  EXPECT_EQ(b.Copies(), want);
  EXPECT_EQ(b.Counts().late, 0u);
}

}  // namespace
