// H.264 packetiser, frame lists with their age and packet limits and the
// retransmission index, and packet lists.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtc/orvi_p2p_frame_list.h"

namespace {

// Builds one Annex B NAL unit: a 3-byte start code (4-byte when long_start adds a leading zero),
// the header byte, then body_len body bytes.
std::vector<uint8_t> Nal(uint8_t header, size_t body_len, bool long_start = false) {
  std::vector<uint8_t> out;
  if (long_start) out.push_back(0);
  out.insert(out.end(), {0, 0, 1, header});
  // Body bytes run from 0x10 to 0xD7 and are never zero, so a body cannot contain a start code by
  // accident and split the unit.
  for (size_t i = 0; i < body_len; ++i) out.push_back(static_cast<uint8_t>(0x10 + i % 200));
  return out;
}

// The returned frame points into bytes, so the vector must outlive every use of the frame; pts_us
// is in microseconds, and the packetiser stores it divided by 1000 (5000000 becomes 5000 below).
RtcMediaFrame Frame(std::vector<uint8_t>& bytes, uint64_t pts_us, uint32_t type = 2) {
  RtcMediaFrame f;
  // Zeroes every field not set below, so unused members hold no stack garbage.
  memset(&f, 0, sizeof(f));
  f.data = bytes.data();
  f.length = static_cast<uint32_t>(bytes.size());
  f.pts = pts_us;
  f.frame_type = type;
  return f;
}

// Walks the frame's packet chain from its first packet until the next-packet call returns null,
// keeping send order.
std::vector<orvi_p2p_rtc_packet*> Packets(packetized_frame* f) {
  std::vector<orvi_p2p_rtc_packet*> out;
  for (orvi_p2p_rtc_packet* p = orvi_p2p_rtc_packetized_frame_first_packet(f); p != nullptr;
       p = orvi_p2p_rtc_packetized_frame_next_packet(f, p))
    out.push_back(p);
  return out;
}

// NAL units (header and body) back from the packets, as a receiver does.
std::vector<std::vector<uint8_t>> Depacketize(const std::vector<orvi_p2p_rtc_packet*>& packets) {
  std::vector<std::vector<uint8_t>> nals;
  for (orvi_p2p_rtc_packet* p : packets) {
    // Skips the 12-byte header; total_len is always payload_len plus 12 in these tests.
    const uint8_t* pl = p->bytes + 12;
    if ((pl[0] & 0x1F) == 24) {
      // The STAP-A length is big-endian in the two bytes after the indicator; only the first
      // aggregated unit is read, and every STAP-A these tests produce carries exactly one.
      size_t size = static_cast<size_t>(pl[1] << 8 | pl[2]);
      nals.emplace_back(pl + 3, pl + 3 + size);
    } else if ((pl[0] & 0x1F) == 28) {
      // An FU header with the start bit opens a new unit, whose header is rebuilt from the
      // indicator's F and NRI bits and the FU header's type; later fragments append their bytes up
      // to payload_len.
      if (pl[1] & 0x80) nals.push_back({static_cast<uint8_t>((pl[0] & 0xE0) | (pl[1] & 0x1F))});
      nals.back().insert(nals.back().end(), pl + 2, pl + p->payload_len);
    }
  }
  return nals;
}

TEST(P2pPacketiser, StapAAndFuABoundary) {
  orvi_p2p_rtc_frame_list* list = orvi_p2p_rtc_frame_list_create(10, 50, 0, 1500);
  ASSERT_NE(list, nullptr);
  struct {
    size_t body;
    std::vector<uint32_t> payloads;
  } cases[] = {{1190, {1194}}, {1191, {1192, 3}}, {2380, {1192, 1192}}, {0, {4}}, {1, {5}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = Nal(0x65, c.body);
    RtcMediaFrame frame = Frame(bytes, 0);
    packetized_frame* f = orvi_p2p_rtc_packetized_frame_create(list, &frame);
    ASSERT_NE(f, nullptr) << c.body;
    std::vector<orvi_p2p_rtc_packet*> packets = Packets(f);
    ASSERT_EQ(packets.size(), c.payloads.size()) << c.body;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i]->payload_len, c.payloads[i]) << c.body;
      EXPECT_EQ(packets[i]->total_len, c.payloads[i] + 12);
      EXPECT_EQ(packets[i]->budget, 3u);
    }
    if (packets.size() > 1) {
      // The indicator keeps NRI 0x60 from 0x65 with type 28; the first FU header has the start bit
      // 0x80 and type 5, and the last one the end bit 0x40.
      EXPECT_EQ(packets.front()->bytes[12], (0x65 & 0xE0) | 28);
      EXPECT_EQ(packets.front()->bytes[13], 0x80 | 5);
      EXPECT_EQ(packets.back()->bytes[13], 0x40 | 5);
    } else {
      EXPECT_EQ(packets.front()->bytes[12], (0x65 & 0xE0) | 24);
    }
    std::vector<std::vector<uint8_t>> nals = Depacketize(packets);
    ASSERT_EQ(nals.size(), 1u);
    // The unit the receiver rebuilds is the input minus its 3-byte start code.
    EXPECT_EQ(nals[0], std::vector<uint8_t>(bytes.begin() + 3, bytes.end()));
    orvi_p2p_rtc_packetized_frame_destroy(list, f);
  }
  orvi_p2p_rtc_frame_list_destroy(list);
}

TEST(P2pPacketiser, KeyFrameOfThreeNalUnits) {
  orvi_p2p_rtc_frame_list* list = orvi_p2p_rtc_frame_list_create(10, 50, 0, 1500);
  // SPS and PPS each fit one STAP-A; the IDR body of 3000 splits into 1190, 1190 and 620 bytes of
  // FU-A, so there are 5 packets in all.
  std::vector<uint8_t> sps = Nal(0x67, 10, true), pps = Nal(0x68, 4, true), idr = Nal(0x65, 3000);
  std::vector<uint8_t> bytes;
  for (auto* part : {&sps, &pps, &idr}) bytes.insert(bytes.end(), part->begin(), part->end());
  RtcMediaFrame frame = Frame(bytes, 5000000);
  packetized_frame* f = orvi_p2p_rtc_packetized_frame_create(list, &frame);
  ASSERT_NE(f, nullptr);
  std::vector<orvi_p2p_rtc_packet*> packets = Packets(f);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(f->total_packet_number, 5u);
  // Only the frame's last packet carries the marker.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(packets[i]->marker, i == 4 ? 1u : 0u);
  EXPECT_EQ(f->pts, 5000u);
  EXPECT_EQ(f->len, bytes.size());
  EXPECT_EQ(f->current, packets[0]);
  std::vector<std::vector<uint8_t>> nals = Depacketize(packets);
  ASSERT_EQ(nals.size(), 3u);
  // The zero byte in front of the next 4-byte start code is not SPS data.
  EXPECT_EQ(nals[0], std::vector<uint8_t>(sps.begin() + 4, sps.end()));
  EXPECT_EQ(nals[1], std::vector<uint8_t>(pps.begin() + 4, pps.end()));
  EXPECT_EQ(nals[2], std::vector<uint8_t>(idr.begin() + 3, idr.end()));
  orvi_p2p_rtc_packetized_frame_destroy(list, f);
  orvi_p2p_rtc_frame_list_destroy(list);
}

TEST(P2pPacketiser, FramesWithoutNalUnitsFail) {
  orvi_p2p_rtc_frame_list* list = orvi_p2p_rtc_frame_list_create(10, 4, 0, 1500);
  std::vector<std::vector<uint8_t>> bad = {
      {}, {0x65, 1, 2, 3}, {0, 0}, {0, 0, 1}, {0, 0, 0, 1}, {9, 9, 0, 0, 1},
  };
  for (auto& bytes : bad) {
    std::vector<uint8_t> copy = bytes;  // exact size: a read past it is caught
    copy.shrink_to_fit();
    RtcMediaFrame frame = Frame(copy, 0);
    // An empty vector's data() may be null; pointing at the frame gives a non-null pointer with
    // zero length.
    if (copy.empty()) frame.data = reinterpret_cast<uint8_t*>(&frame);
    EXPECT_EQ(orvi_p2p_rtc_packetized_frame_create(list, &frame), nullptr) << bytes.size();
  }
  // A frame needing more packets than the pool holds fails and gives them back.
  std::vector<uint8_t> big = Nal(0x65, 1190 * 5);
  RtcMediaFrame frame = Frame(big, 0);
  EXPECT_EQ(orvi_p2p_rtc_packetized_frame_create(list, &frame), nullptr);
  EXPECT_EQ(orvi_p2p_memory_pool_free_count(list->packets), 4u);
  orvi_p2p_rtc_frame_list_destroy(list);
}

TEST(P2pFrameList, IndexSizes) {
  struct {
    uint32_t max_packets;
    uint32_t size;
  } cases[] = {{100, 128}, {4097, 1}, {1, 1}, {2, 2}, {3, 4}, {4096, 4096}, {128, 128}};
  for (const auto& c : cases) {
    orvi_p2p_rtc_frame_list* list = orvi_p2p_rtc_frame_list_create(2, c.max_packets, 0, 100);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->index_size, c.size) << c.max_packets;
    orvi_p2p_rtc_frame_list_destroy(list);
  }
}

TEST(P2pFrameList, AgeLimitDropsOldFramesAndTheirIndexEntries) {
  orvi_p2p_rtc_frame_list* list = orvi_p2p_rtc_frame_list_create(10, 100, 0, 1500);
  std::vector<uint8_t> a = Nal(0x65, 100), b = Nal(0x41, 100), c = Nal(0x41, 100);
  RtcMediaFrame fa = Frame(a, 1000000), fb = Frame(b, 2000000), fc = Frame(c, 3000000);
  packetized_frame* first = orvi_p2p_rtc_packetized_frame_create(list, &fa);
  ASSERT_EQ(orvi_p2p_rtc_frame_list_push(list, first), 0);
  EXPECT_EQ(first->number, 0);
  orvi_p2p_rtc_frame_list_index_packet(list, 5, first->first);
  EXPECT_EQ(orvi_p2p_rtc_frame_list_find_packet(list, 5), first->first);
  ASSERT_EQ(orvi_p2p_rtc_frame_list_push(list, orvi_p2p_rtc_packetized_frame_create(list, &fb)), 0);
  // The span is 2000 - 1000 = 1000 ms, under the limit; after the third push it is 3000 - 1000 =
  // 2000 ms, and the oldest frame is dropped at a span equal to the limit.
  orvi_p2p_rtc_frame_list_check_limit(list, 2000);
  EXPECT_EQ(orvi_p2p_rtc_frame_list_current(list), first);  // 1000 ms apart: kept
  ASSERT_EQ(orvi_p2p_rtc_frame_list_push(list, orvi_p2p_rtc_packetized_frame_create(list, &fc)), 0);
  orvi_p2p_rtc_frame_list_check_limit(list, 2000);
  EXPECT_NE(orvi_p2p_rtc_frame_list_current(list), first);
  EXPECT_EQ(orvi_p2p_rtc_frame_list_current(list)->pts, 2000u);
  // The dropped frame's packet no longer answers NACKs.
  EXPECT_EQ(orvi_p2p_rtc_frame_list_find_packet(list, 5), nullptr);
  // Advancing moves current to the next frame; past the last one, current becomes null.
  orvi_p2p_rtc_frame_list_advance(list);
  EXPECT_EQ(orvi_p2p_rtc_frame_list_current(list)->pts, 3000u);
  orvi_p2p_rtc_frame_list_advance(list);
  EXPECT_EQ(orvi_p2p_rtc_frame_list_current(list), nullptr);
  orvi_p2p_rtc_frame_list_destroy(list);
}

TEST(P2pFrameList, PacketShortageDropsFromTheHead) {
  // 6 packets, keep 3 free: the third one-packet frame pushes out the first.
  orvi_p2p_rtc_frame_list* list = orvi_p2p_rtc_frame_list_create(10, 6, 3, 1500);
  // Each 100-byte body fits one STAP-A, so every frame takes exactly one packet.
  std::vector<std::vector<uint8_t>> bytes(4, Nal(0x41, 100));
  for (int i = 0; i < 4; ++i) {
    RtcMediaFrame f = Frame(bytes[i], static_cast<uint64_t>(i) * 1000);
    ASSERT_EQ(orvi_p2p_rtc_frame_list_push(list, orvi_p2p_rtc_packetized_frame_create(list, &f)), 0);
    orvi_p2p_rtc_frame_list_check_limit(list, 2000);
  }
  EXPECT_GE(orvi_p2p_memory_pool_free_count(list->packets), 3u);
  packetized_frame* head = nullptr;
  // Pop hands the head frame to the caller, who must destroy it with the list, as the next lines
  // do.
  ASSERT_EQ(orvi_p2p_rtc_frame_list_pop(list, &head), 0);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->number, 1);
  orvi_p2p_rtc_packetized_frame_destroy(list, head);
  orvi_p2p_rtc_frame_list_destroy(list);
}

TEST(P2pFrameList, IndexEntriesAreOverwrittenAfterAWrap) {
  orvi_p2p_rtc_frame_list* list = orvi_p2p_rtc_frame_list_create(10, 100, 0, 1500);
  std::vector<uint8_t> a = Nal(0x41, 3000);
  RtcMediaFrame fa = Frame(a, 0);
  packetized_frame* f = orvi_p2p_rtc_packetized_frame_create(list, &fa);
  ASSERT_EQ(orvi_p2p_rtc_frame_list_push(list, f), 0);
  std::vector<orvi_p2p_rtc_packet*> packets = Packets(f);
  orvi_p2p_rtc_frame_list_index_packet(list, 70000, packets[0]);
  EXPECT_EQ(orvi_p2p_rtc_frame_list_find_packet(list, 70000), packets[0]);
  // 70000 and 70128 are both 112 modulo 128, the index size for 100 packets, so the second entry
  // replaces the first and the lookup of 70000 no longer matches.
  orvi_p2p_rtc_frame_list_index_packet(list, 70000 + 128, packets[1]);
  EXPECT_EQ(orvi_p2p_rtc_frame_list_find_packet(list, 70000), nullptr);
  EXPECT_EQ(orvi_p2p_rtc_frame_list_find_packet(list, 70128), packets[1]);
  orvi_p2p_rtc_frame_list_set_close_flag(list);
  EXPECT_EQ(orvi_p2p_rtc_frame_list_is_closed(list), -1);
  std::vector<uint8_t> b = Nal(0x41, 10);
  RtcMediaFrame fb = Frame(b, 0);
  packetized_frame* late = orvi_p2p_rtc_packetized_frame_create(list, &fb);
  // A push refused after close leaves the frame with the caller, hence the destroy right after.
  EXPECT_EQ(orvi_p2p_rtc_frame_list_push(list, late), -1);
  orvi_p2p_rtc_packetized_frame_destroy(list, late);
  packetized_frame* none = nullptr;
  EXPECT_EQ(orvi_p2p_rtc_frame_list_pop(list, &none), -1);
  orvi_p2p_rtc_frame_list_destroy(list);
}

TEST(P2pPacketList, PushPopAndClose) {
  orvi_p2p_rtc_packet_list* list = orvi_p2p_rtc_packet_list_create(2, 320);
  ASSERT_NE(list, nullptr);
  uint8_t data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(orvi_p2p_rtc_packet_list_push(list, data, 160, 1), 0);
  EXPECT_EQ(orvi_p2p_rtc_packet_list_push(list, data + 1, 160, 2), 0);
  EXPECT_EQ(orvi_p2p_rtc_packet_list_push(list, data, 160, 3), -1);  // full
  EXPECT_EQ(orvi_p2p_rtc_packet_list_push(list, data, 245, 3), -1);  // too long for an item
  uint8_t out[320];
  uint64_t ts = 0;
  EXPECT_EQ(orvi_p2p_rtc_packet_list_pop(list, out, sizeof(out), &ts), 160);
  EXPECT_EQ(ts, 1u);
  EXPECT_EQ(out[0], 0);
  // A buffer shorter than the item gets only the first 100 bytes, and pop returns that count.
  EXPECT_EQ(orvi_p2p_rtc_packet_list_pop(list, out, 100, &ts), 100);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(orvi_p2p_rtc_packet_list_pop(list, out, sizeof(out), &ts), 0);
  orvi_p2p_rtc_packet_list_push(list, data, 10, 4);
  orvi_p2p_rtc_packet_list_set_close_flag(list);
  EXPECT_EQ(orvi_p2p_rtc_packet_list_is_closed(list), -1);
  EXPECT_EQ(orvi_p2p_rtc_packet_list_push(list, data, 10, 5), -1);
  // Once closed, pop fails even with the item pushed before the close still queued.
  EXPECT_EQ(orvi_p2p_rtc_packet_list_pop(list, out, sizeof(out), &ts), -1);
  orvi_p2p_rtc_packet_list_destroy(list);
}

}  // namespace
