// The data channels' reliable transport on a fake clock: malformed input,
// acknowledgement timing, retransmission, receive windows, and transfers
// over a lossy, reordering link.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "kcp/orvi_p2p_kcp.h"
#include "pool/orvi_p2p_mbuf.h"
#include "pool/orvi_p2p_slab.h"

namespace {

struct Datagram {
  std::vector<uint8_t> bytes;
  uint32_t timed_out = 0;  // the control block's mark while it was output
  int64_t note = -1;       // the data segment's note as the output found it, -1 none given
};

// One end: its pools, its control block and what it sent.
struct Peer {
  orvi_p2p_slab_allocator* slab = nullptr;
  orvi_p2p_mbuf_pool* snd_pool = nullptr;
  orvi_p2p_mbuf_pool* rcv_pool = nullptr;
  ikcpcb* kcp = nullptr;
  std::vector<Datagram> sent;

  explicit Peer(uint32_t limit = 819200, uint32_t conv = 0x11223344) {
    slab = orvi_p2p_slab_create(1600, 100);
    snd_pool = orvi_p2p_mbuf_pool_create(limit, slab);
    rcv_pool = orvi_p2p_mbuf_pool_create(limit, slab);
    kcp = ikcp_create(conv, this, snd_pool, rcv_pool);
    // Leaves its own note on a data segment: its sequence number plus 1000.
    ikcp_setoutput(kcp, [](const uint8_t* buf, int len, ikcpcb* k, void* user) {
      int64_t note = k->out_note != nullptr ? static_cast<int64_t>(*k->out_note) : -1;
      static_cast<Peer*>(user)->sent.push_back({std::vector<uint8_t>(buf, buf + len), k->out_timed_out, note});
      if (k->out_note != nullptr) *k->out_note = ikcp_get_sn(buf) + 1000;
      return 0;
    });
    int segments = static_cast<int>((limit + 1599) / 1600);
    ikcp_wndsize(kcp, segments, segments);
    ikcp_nodelay(kcp, 0, 10, 20, 1);
  }
  ~Peer() {
    ikcp_release(kcp);
    orvi_p2p_mbuf_pool_destroy(snd_pool);
    orvi_p2p_mbuf_pool_destroy(rcv_pool);
    orvi_p2p_slab_destroy(slab);
  }
  // Queues bytes as one segment; false when the send pool is full.
  bool Send(const uint8_t* data, uint32_t n) {
    orvi_p2p_mbuf* b = orvi_p2p_mbuf_alloc(snd_pool, IKCP_SEND_HEADROOM + n, IKCP_SEND_HEADROOM);
    if (b == nullptr) return false;
    memcpy(b->data, data, n);
    return ikcp_send_mbuf(kcp, b, n) == 0;
  }
  // Queues n segments of 100 bytes and sends them at time 0: each one's
  // first transmission lands in sent. False when one did not fit.
  bool SendFirst(int n) {
    uint8_t data[100] = {0};
    for (int i = 0; i < n; ++i) {
      if (!Send(data, sizeof(data))) return false;
    }
    ikcp_update(kcp, 0);
    return true;
  }
};

std::vector<uint8_t> Segment(uint32_t conv, uint8_t cmd, uint32_t ts, uint32_t sn, uint32_t una,
                             const std::vector<uint8_t>& payload = {}, uint16_t wnd = 200) {
  std::vector<uint8_t> s(24 + payload.size());
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, conv);
  s[4] = cmd;
  s[5] = 0;
  s[6] = static_cast<uint8_t>(wnd);
  s[7] = static_cast<uint8_t>(wnd >> 8);
  put32(8, ts);
  put32(12, sn);
  put32(16, una);
  put32(20, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) memcpy(s.data() + 24, payload.data(), payload.size());
  return s;
}

// Every (cmd, sn, una) in the datagrams sent.
struct Seen {
  int cmd;
  uint32_t sn;
  uint32_t una;
};
std::vector<Seen> Segments(const std::vector<Datagram>& sent) {
  std::vector<Seen> out;
  for (const Datagram& d : sent) {
    size_t pos = 0;
    while (pos + 24 <= d.bytes.size()) {
      const uint8_t* p = d.bytes.data() + pos;
      uint32_t len = p[20] | p[21] << 8 | p[22] << 16 | static_cast<uint32_t>(p[23]) << 24;
      out.push_back({ikcp_get_cmd(p), ikcp_get_sn(p), p[16] | p[17] << 8 | p[18] << 16 | static_cast<uint32_t>(p[19]) << 24});
      pos += 24 + len;
    }
  }
  return out;
}

const uint32_t kConv = 0x11223344;

TEST(P2pKcp, MalformedDatagrams) {
  Peer b;
  std::vector<uint8_t> push = Segment(kConv, IKCP_CMD_PUSH, 0, 0, 0, {1, 2, 3});
  struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
  } cases[] = {
      {"23 bytes", std::vector<uint8_t>(push.begin(), push.begin() + 23), -1},
      {"other conversation", Segment(kConv + 1, IKCP_CMD_PUSH, 0, 0, 0, {1}), -1},
      {"length beyond the datagram", std::vector<uint8_t>(push.begin(), push.end() - 1), -2},
      {"unknown command", Segment(kConv, 99, 0, 0, 0), -3},
      {"ack only", Segment(kConv, IKCP_CMD_ACK, 0, 0, 0), -1},
      {"huge length", [] {
         std::vector<uint8_t> s = Segment(kConv, IKCP_CMD_PUSH, 0, 0, 0, {1});
         s[20] = s[21] = s[22] = s[23] = 0xFF;
         return s;
       }(), -2},
      {"in order", push, 1},
      {"duplicate", push, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ikcp_input(b.kcp, c.bytes.data(), static_cast<long>(c.bytes.size()), 0), c.result) << c.name;
}

TEST(P2pKcp, AckForALaterSegmentResendsEarlierOnes) {
  Peer a;
  ASSERT_TRUE(a.SendFirst(6));
  ASSERT_EQ(Segments(a.sent).size(), 6u);
  a.sent.clear();
  // 0 and 1 are covered by una; 2, 3 and 4 were sent once and 5 is acknowledged.
  std::vector<uint8_t> ack = Segment(kConv, IKCP_CMD_ACK, 0, 5, 2);
  ikcp_input(a.kcp, ack.data(), static_cast<long>(ack.size()), 20);
  std::vector<Seen> resent = Segments(a.sent);
  ASSERT_EQ(resent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(resent[i].cmd, IKCP_CMD_PUSH);
    EXPECT_EQ(resent[i].sn, static_cast<uint32_t>(2 + i));
  }
  EXPECT_EQ(ikcp_waitsnd(a.kcp), 3);
}

// The session sends a segment over the TCP relay again only when the
// output says its time-out ran out: first sends and the resends an ACK for
// a later segment causes are not marked, time-outs are, with the segment's
// transmission count (the session backs off by it).
TEST(P2pKcp, OnlyTimedOutResendsAreMarkedForTheOutput) {
  Peer a;
  ASSERT_TRUE(a.SendFirst(6));
  ASSERT_EQ(a.sent.size(), 6u);
  for (const Datagram& d : a.sent) EXPECT_EQ(d.timed_out, 0u);
  a.sent.clear();
  std::vector<uint8_t> ack = Segment(kConv, IKCP_CMD_ACK, 0, 5, 2);
  ikcp_input(a.kcp, ack.data(), static_cast<long>(ack.size()), 20);
  ASSERT_EQ(Segments(a.sent).size(), 3u);
  for (const Datagram& d : a.sent) EXPECT_EQ(d.timed_out, 0u);
  a.sent.clear();
  ikcp_update(a.kcp, 5000);
  std::vector<Seen> resent = Segments(a.sent);
  ASSERT_EQ(resent.size(), 3u);
  for (size_t i = 0; i < a.sent.size(); ++i) {
    EXPECT_EQ(resent[i].sn, static_cast<uint32_t>(2 + i));
    EXPECT_EQ(a.sent[i].timed_out, 3u) << "first send, the resend the ACK caused, this one";
  }
  EXPECT_EQ(a.kcp->out_timed_out, 0u);
}

// The output keeps a word of its own with each data segment (the session
// marks a TCP copy it owes there): it starts at 0, is handed back on every
// later transmission of that segment, whatever caused it, and goes with
// the segment; control packets carry none.
TEST(P2pKcp, TheOutputKeepsANoteWithEachDataSegment) {
  Peer a;
  ASSERT_TRUE(a.SendFirst(3));
  ASSERT_EQ(a.sent.size(), 3u);
  for (const Datagram& d : a.sent) EXPECT_EQ(d.note, 0);
  a.sent.clear();
  // Segment 0 acknowledged by una, 2 on its own: 1 goes again at once.
  std::vector<uint8_t> ack = Segment(kConv, IKCP_CMD_ACK, 0, 2, 1);
  ikcp_input(a.kcp, ack.data(), static_cast<long>(ack.size()), 20);
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(ikcp_get_sn(a.sent[0].bytes.data()), 1u);
  EXPECT_EQ(a.sent[0].note, 1001);
  a.sent.clear();
  ikcp_update(a.kcp, 5000);
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0].note, 1001);
  EXPECT_EQ(a.kcp->out_note, nullptr);
  // A new segment (the freed buffer of 0 or 2) starts without one; the
  // acknowledgements a peer's data brings carry none.
  a.sent.clear();
  uint8_t data[100] = {0};
  ASSERT_TRUE(a.Send(data, sizeof(data)));
  std::vector<uint8_t> push = Segment(kConv, IKCP_CMD_PUSH, 0, 0, 0, {1, 2, 3});
  ikcp_input(a.kcp, push.data(), static_cast<long>(push.size()), 5010);
  ikcp_update(a.kcp, 5150);  // before 1 times out again
  std::vector<Seen> seen = Segments(a.sent);
  ASSERT_EQ(a.sent.size(), 2u);
  EXPECT_EQ(seen[0].cmd, IKCP_CMD_ACK);
  EXPECT_EQ(a.sent[0].note, -1);
  EXPECT_EQ(seen[1].sn, 3u);
  EXPECT_EQ(a.sent[1].note, 0);
}

TEST(P2pKcp, AcknowledgementsWaitAHundredMilliseconds) {
  Peer b;
  std::vector<uint8_t> push = Segment(kConv, IKCP_CMD_PUSH, 7, 0, 0, {1, 2, 3});
  ASSERT_EQ(ikcp_input(b.kcp, push.data(), static_cast<long>(push.size()), 1000), 1);
  for (uint32_t t = 1000; t <= 1100; t += 10) {
    ikcp_update(b.kcp, t);
    EXPECT_TRUE(b.sent.empty()) << t;
  }
  ikcp_update(b.kcp, 1110);
  std::vector<Seen> acks = Segments(b.sent);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cmd, IKCP_CMD_ACK);
  EXPECT_EQ(acks[0].sn, 0u);
  EXPECT_EQ(acks[0].una, 1u);
}

TEST(P2pKcp, InOrderDataIsAcknowledgedCumulatively) {
  Peer b;
  uint32_t t = 0;
  for (uint32_t sn = 0; sn < 100; ++sn, t += 10) {
    std::vector<uint8_t> push = Segment(kConv, IKCP_CMD_PUSH, t, sn, 0, {static_cast<uint8_t>(sn)});
    ASSERT_EQ(ikcp_input(b.kcp, push.data(), static_cast<long>(push.size()), t), 1);
    ikcp_update(b.kcp, t);
  }
  std::vector<Seen> acks = Segments(b.sent);
  // One second of data: about one ACK per 100 ms, each for rcv_nxt - 1.
  EXPECT_GE(acks.size(), 7u);
  EXPECT_LE(acks.size(), 11u);
  for (const Seen& s : acks) {
    EXPECT_EQ(s.cmd, IKCP_CMD_ACK);
    EXPECT_EQ(s.sn + 1, s.una);
  }
}

TEST(P2pKcp, OutOfOrderSegmentsAreAcknowledgedOneByOne) {
  Peer b;
  for (uint32_t sn : {2u, 4u}) {
    std::vector<uint8_t> push = Segment(kConv, IKCP_CMD_PUSH, 0, sn, 0, {1});
    EXPECT_EQ(ikcp_input(b.kcp, push.data(), static_cast<long>(push.size()), 0), 0);
  }
  ikcp_update(b.kcp, 0);
  ikcp_update(b.kcp, 200);
  std::vector<Seen> acks = Segments(b.sent);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].sn, 2u);
  EXPECT_EQ(acks[1].sn, 4u);
  EXPECT_EQ(acks[0].una, 0u);
}

TEST(P2pKcp, DroppedSegmentsAreNeverAcknowledged) {
  struct Case {
    const char* name;
    uint32_t limit;
    uint32_t sn;
    bool refuse_decode;
    size_t payload;
  } cases[] = {
      {"beyond the window", 3200, 5, false, 10},
      {"no receive buffer", 1600, 0, false, 10},
      {"refused by the decode hook", 819200, 0, true, 10},
      {"too long for a buffer", 819200, 0, false, 1590},
  };
  for (const Case& c : cases) {
    Peer b(c.limit);
    if (std::string(c.name) == "no receive buffer") {
      // Fill the receive pool first.
      orvi_p2p_mbuf* hold = orvi_p2p_mbuf_alloc(b.rcv_pool, 10, 0);
      ASSERT_NE(hold, nullptr);
      std::vector<uint8_t> push = Segment(kConv, IKCP_CMD_PUSH, 0, c.sn, 0, std::vector<uint8_t>(c.payload, 7));
      EXPECT_EQ(ikcp_input(b.kcp, push.data(), static_cast<long>(push.size()), 0), -1) << c.name;
      orvi_p2p_mbuf_free(hold);
    } else {
      if (c.refuse_decode) ikcp_set_decode(b.kcp, [](void*, int, const uint8_t*, uint8_t*) { return -1; });
      std::vector<uint8_t> push = Segment(kConv, IKCP_CMD_PUSH, 0, c.sn, 0, std::vector<uint8_t>(c.payload, 7));
      EXPECT_EQ(ikcp_input(b.kcp, push.data(), static_cast<long>(push.size()), 0), -1) << c.name;
    }
    ikcp_update(b.kcp, 0);
    ikcp_update(b.kcp, 300);
    EXPECT_TRUE(b.sent.empty()) << c.name;
    uint8_t out[2000];
    EXPECT_EQ(ikcp_recv_mbufwithdata(b.kcp, out, sizeof(out)), 0) << c.name;
  }
}

TEST(P2pKcp, ReadsLargeSegmentsInPieces) {
  Peer b;
  std::vector<uint8_t> first(300), second(50, 9);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> p0 = Segment(kConv, IKCP_CMD_PUSH, 0, 0, 0, first);
  std::vector<uint8_t> p1 = Segment(kConv, IKCP_CMD_PUSH, 0, 1, 0, second);
  ikcp_input(b.kcp, p0.data(), static_cast<long>(p0.size()), 0);
  ikcp_input(b.kcp, p1.data(), static_cast<long>(p1.size()), 0);
  EXPECT_EQ(ikcp_wait_rcv_bytes(b.kcp), 350u);
  uint8_t out[100];
  std::vector<uint8_t> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ikcp_recv_mbufwithdata(b.kcp, out, sizeof(out)), 100);
    got.insert(got.end(), out, out + 100);
  }
  EXPECT_EQ(got, first);
  EXPECT_EQ(ikcp_recv_mbufwithdata(b.kcp, out, sizeof(out)), 50);
  EXPECT_EQ(ikcp_recv_mbufwithdata(b.kcp, out, sizeof(out)), 0);
  EXPECT_EQ(orvi_p2p_mbuf_pool_charged(b.rcv_pool), 0u);
}

TEST(P2pKcp, NoRttUpdateWhileUnaIsTenOrLess) {
  Peer a;
  uint8_t data[10] = {0};
  uint32_t t = 0;
  for (uint32_t sn = 0; sn < 20; ++sn) {
    ASSERT_TRUE(a.Send(data, sizeof(data)));
    ikcp_update(a.kcp, t);
    t += 30;
    std::vector<uint8_t> ack = Segment(kConv, IKCP_CMD_ACK, t - 30, sn, sn + 1);
    ikcp_input(a.kcp, ack.data(), static_cast<long>(ack.size()), t);
    if (sn < 11) {
      EXPECT_EQ(a.kcp->rtt_updates, 0u) << sn;
    }
  }
  EXPECT_GT(a.kcp->rtt_updates, 0u);
  EXPECT_EQ(a.kcp->rx_srtt, 30);
}

TEST(P2pKcp, SendRefusesBuffersWithoutHeadRoom) {
  Peer a;
  orvi_p2p_mbuf* b = orvi_p2p_mbuf_alloc(a.snd_pool, 100, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ikcp_send_mbuf(a.kcp, b, 100), -1);
  EXPECT_EQ(orvi_p2p_mbuf_pool_charged(a.snd_pool), 0u);  // released
}

// A receive pool exactly as large as the receive window, one unread segment
// and out-of-order segments after a gap: the missing segment must still find
// a buffer (the window told and kept counts every buffer in use), and the
// segment that would take the last buffer is refused instead.
TEST(P2pKcp, MissingSegmentAlwaysFindsABufferInAFullPool) {
  Peer b(32 * 1600);
  std::vector<uint8_t> payload(1000, 0x5a);
  auto push = [&](uint32_t sn) {
    std::vector<uint8_t> seg = Segment(kConv, IKCP_CMD_PUSH, 0, sn, 0, payload);
    return ikcp_input(b.kcp, seg.data(), static_cast<long>(seg.size()), 0);
  };
  ASSERT_EQ(push(0), 1);  // readable, left unread
  for (uint32_t sn = 2; sn <= 31; ++sn) EXPECT_EQ(push(sn), 0) << sn;
  EXPECT_EQ(push(32), -1);  // beyond what the pool can take next to the gap
  EXPECT_EQ(push(1), 1);    // the gap is filled: 32 segments readable
  uint8_t buf[1500];
  int segments = 0;
  while (ikcp_recv_mbufwithdata(b.kcp, buf, sizeof(buf)) > 0) segments++;
  EXPECT_EQ(segments, 32);
}

// A receiver that stops reading until the sender sees a closed window, then
// drains: the sender goes on within a few flushes, even when the first
// window announcement is lost, not after its probe wait (500 ms and more).
TEST(P2pKcp, DrainedReceiverReopensTheWindowPromptly) {
  Peer a, b(32 * 1600);
  std::vector<uint8_t> chunk(1000, 0x33);
  uint32_t now = 0;
  size_t received = 0;
  bool drop_next_wins = false, fill = false;
  auto step = [&]() {
    now += 10;
    while (fill && a.Send(chunk.data(), static_cast<uint32_t>(chunk.size()))) {
    }
    ikcp_update(a.kcp, now);
    ikcp_update(b.kcp, now);
    for (Datagram& d : a.sent) ikcp_input(b.kcp, d.bytes.data(), static_cast<long>(d.bytes.size()), now);
    a.sent.clear();
    for (Datagram& d : b.sent) {
      bool wins = false;
      for (const Seen& seen : Segments({d})) wins = wins || seen.cmd == IKCP_CMD_WINS;
      if (wins && drop_next_wins) {
        drop_next_wins = false;
        continue;
      }
      ikcp_input(a.kcp, d.bytes.data(), static_cast<long>(d.bytes.size()), now);
    }
    b.sent.clear();
  };
  auto drain = [&]() {
    uint8_t buf[1500];
    int n;
    while ((n = ikcp_recv_mbufwithdata(b.kcp, buf, sizeof(buf))) > 0) received += static_cast<size_t>(n);
  };
  // One segment first, so that the sender learns the receiver's window.
  a.Send(chunk.data(), static_cast<uint32_t>(chunk.size()));
  for (int i = 0; i < 15; ++i) step();
  ASSERT_EQ(a.kcp->snd_una, 1u);
  drain();
  fill = true;
  for (int round = 0; round < 2; ++round) {
    // Not reading: the sender ends up facing a closed window.
    int ticks = 0;
    while (a.kcp->rmt_wnd != 0 && ticks++ < 1000) step();
    ASSERT_EQ(a.kcp->rmt_wnd, 0u) << "round " << round;
    for (int i = 0; i < 5; ++i) step();  // its first probe goes out and is answered closed
    uint32_t sent_before = a.kcp->snd_nxt;
    drop_next_wins = round == 1;
    drain();
    size_t drained = received;
    uint32_t reopened_at = now;
    while (received == drained && now - reopened_at < 5000) {
      step();
      drain();
    }
    EXPECT_GT(a.kcp->snd_nxt, sent_before) << "round " << round;
    EXPECT_LE(now - reopened_at, 300u) << "round " << round << ": the sender waited for its probe";
  }
}

// Two ends over a link that drops and reorders datagrams (seeded).
void Transfer(size_t bytes, int drop_percent, uint32_t seed) {
  Peer a, b;
  std::mt19937 rng(seed);
  std::vector<uint8_t> data_a(bytes), data_b(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    data_a[i] = static_cast<uint8_t>(rng());
    data_b[i] = static_cast<uint8_t>(rng());
  }
  std::multimap<uint32_t, std::pair<Peer*, Datagram>> in_flight;
  size_t sent_a = 0, sent_b = 0;
  std::vector<uint8_t> got_a, got_b;  // what a and b received
  uint32_t now = 0;
  auto pump = [&](Peer& from, Peer& to) {
    for (Datagram& d : from.sent) {
      if (static_cast<int>(rng() % 100) < drop_percent) continue;
      in_flight.insert({now + 5 + static_cast<uint32_t>(rng() % 30), {&to, d}});
    }
    from.sent.clear();
  };
  auto feed = [&](Peer& p, const std::vector<uint8_t>& data, size_t* sent) {
    while (*sent < data.size()) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, data.size() - *sent));
      if (!p.Send(data.data() + *sent, n)) break;
      *sent += n;
    }
  };
  for (; now < 600000 && (got_a.size() < bytes || got_b.size() < bytes); now += 5) {
    feed(a, data_a, &sent_a);
    feed(b, data_b, &sent_b);
    ikcp_update(a.kcp, now);
    ikcp_update(b.kcp, now);
    pump(a, b);
    pump(b, a);
    while (!in_flight.empty() && in_flight.begin()->first <= now) {
      auto item = in_flight.begin()->second;
      in_flight.erase(in_flight.begin());
      ikcp_input(item.first->kcp, item.second.bytes.data(), static_cast<long>(item.second.bytes.size()), now);
    }
    uint8_t buf[1500];
    int n;
    while ((n = ikcp_recv_mbufwithdata(a.kcp, buf, sizeof(buf))) > 0) got_a.insert(got_a.end(), buf, buf + n);
    while ((n = ikcp_recv_mbufwithdata(b.kcp, buf, sizeof(buf))) > 0) got_b.insert(got_b.end(), buf, buf + n);
  }
  ASSERT_EQ(got_b.size(), bytes) << "a to b stalled at " << now << " ms";
  ASSERT_EQ(got_a.size(), bytes) << "b to a stalled at " << now << " ms";
  EXPECT_TRUE(got_b == data_a);
  EXPECT_TRUE(got_a == data_b);
}

TEST(P2pKcp, TransferOverACleanLink) { Transfer(256 * 1024, 0, 1); }

TEST(P2pKcp, TransferWithLossAndReordering) { Transfer(512 * 1024, 10, 7); }

TEST(P2pKcp, TransferWithHeavyLoss) { Transfer(128 * 1024, 30, 11); }

}  // namespace
