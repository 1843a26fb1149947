// Data-mode channels: chunking and padding, packet tags, time-outs, in-band
// frames, the audio clock, and two channels exchanging 1 MiB each way over
// a lossy, reordering link with a corrupted packet.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "pool/orvi_p2p_slab.h"
#include "rtc/orvi_p2p_datachan.h"

namespace {

// Every End seals with this AES-128 key, and PushLengths and the tests open and decrypt packets
// with it.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One channel end whose output callback keeps each outgoing packet in sent instead of putting it
// on a wire, so a test can inspect the packets or carry them to another End itself.
struct End {
  // A member initializer, so the slab exists before the constructor body hands it to
  // datachan_create.
  orvi_p2p_slab_allocator* slab = orvi_p2p_slab_create(1600, 100);
  DataChannel* ch = nullptr;
  std::vector<std::vector<uint8_t>> sent;
  explicit End(uint32_t limit = 819200, uint32_t conv = 1) {
    // conv fills both conversation arguments and limit fills both limit arguments; this is the
    // user pointer that the callback casts back.
    ch = datachan_create(conv, conv, slab, limit, limit, kKey, nullptr,
                         [](const uint8_t* buf, int len, ikcpcb*, void* user) {
                           static_cast<End*>(user)->sent.emplace_back(buf, buf + len);
                           return 0;
                         },
                         this);
  }
  ~End() {
    // The channel goes first because it was made from the slab that is destroyed next.
    datachan_destroy(ch);
    orvi_p2p_slab_destroy(slab);
  }
};

// Payload lengths of the PUSH segments in the sealed packets.
std::vector<uint32_t> PushLengths(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint32_t> out;
  for (const auto& p : packets) {
    // datachan_open returns the body length, which is the bytes before the tag, or -1 when the tag
    // does not match.
    long body = datachan_open(kKey, p.data(), p.size());
    EXPECT_GT(body, 0);
    size_t pos = 0;
    // Walks the 24-byte segment headers: byte 4 is the command and bytes 20-23 hold the
    // little-endian payload length.
    while (pos + 24 <= static_cast<size_t>(body)) {
      const uint8_t* s = p.data() + pos;
      uint32_t len = s[20] | s[21] << 8 | s[22] << 16 | static_cast<uint32_t>(s[23]) << 24;
      if (s[4] == IKCP_CMD_PUSH) out.push_back(len);
      // Each segment is skipped by its header plus its payload, so segments other than PUSH are
      // passed over too.
      pos += 24 + len;
    }
  }
  return out;
}

TEST(P2pDataChannel, ChunksArePaddedOneToSixteen) {
  // Data goes out in chunks of at most 1300 bytes, each padded by 1 to 16 bytes to a multiple of
  // 16 and led by a 16-byte IV. 1300 gets 12 bytes of padding and becomes 1312. 32 gets a whole
  // block and becomes 48. 1 becomes 16, or 32 with the IV. 1301 splits into 1300 and 1.
  struct {
    int write;
    std::vector<uint32_t> payloads;
  } cases[] = {{1300, {16 + 1312}}, {1301, {16 + 1312, 16 + 16}}, {32, {16 + 48}}, {1, {32}}, {2600, {1328, 1328}}};
  for (const auto& c : cases) {
    End a;
    std::vector<uint8_t> data(static_cast<size_t>(c.write), 0x5A);
    EXPECT_EQ(datachan_write(a.ch, data.data(), c.write, 0), c.write);
    // An update at time 0 flushes the queued segments through the callback into sent.
    datachan_update(a.ch, 0);
    EXPECT_EQ(PushLengths(a.sent), c.payloads) << c.write;
  }
  // The last chunk of 1301 bytes carries 15 bytes of value 15.
  End a;
  std::vector<uint8_t> data(1301, 0x5A);
  datachan_write(a.ch, data.data(), 1301, 0);
  datachan_update(a.ch, 0);
  const std::vector<uint8_t>& last = a.sent.back();
  size_t seg = 0;
  // When both chunks share one packet, the 1-byte chunk is the second segment, after the first
  // segment's 24-byte header and 1328-byte payload.
  if (PushLengths({last}).size() == 2) seg = 24 + 1328;
  const uint8_t* payload = last.data() + seg + 24;
  uint8_t plain[16], iv[16];
  memcpy(iv, payload, 16);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_dec(&aes, kKey, 128);
  // Decrypts the single ciphertext block; each padding byte holds the pad count, as in PKCS#7.
  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, 16, iv, payload + 16, plain);
  mbedtls_aes_free(&aes);
  EXPECT_EQ(plain[0], 0x5A);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(plain[i], 15) << i;
}

TEST(P2pDataChannel, TagsAreCheckedFirst) {
  // A 28-byte body followed by 20 bytes for the tag that datachan_seal writes.
  std::vector<uint8_t> packet(24 + 4 + 20, 0);
  datachan_seal(kKey, packet.data(), 28);
  EXPECT_EQ(datachan_open(kKey, packet.data(), packet.size()), 28);
  // One byte short of the sealed length, so the tag cannot match.
  EXPECT_EQ(datachan_open(kKey, packet.data(), 43), -1);
  std::vector<uint8_t> flipped = packet;
  flipped[5] ^= 0x01;
  EXPECT_EQ(datachan_open(kKey, flipped.data(), flipped.size()), -1);
  uint8_t other[16] = {0};
  EXPECT_EQ(datachan_open(other, packet.data(), packet.size()), -1);
}

TEST(P2pDataChannel, ZeroTimeoutsReturnAtOnce) {
  // With a limit of 3200, two 1300-byte writes are taken and a third is not.
  End a(3200);
  std::vector<uint8_t> data(1300, 1);
  EXPECT_EQ(datachan_write(a.ch, data.data(), 1300, 0), 1300);
  EXPECT_EQ(datachan_write(a.ch, data.data(), 1300, 0), 1300);
  // With a timeout of 0, a write that cannot be taken returns -ESRCH at once and does not wait.
  EXPECT_EQ(datachan_write(a.ch, data.data(), 1300, 0), -ESRCH);  // full
  EXPECT_EQ(datachan_write(a.ch, data.data(), 0, 0), -ESRCH);
  uint8_t buf[100];
  int len = sizeof(buf);
  // Nothing has arrived, so the read returns -ESRCH and sets len to 0.
  EXPECT_EQ(datachan_read(a.ch, buf, &len, 0), -ESRCH);
  EXPECT_EQ(len, 0);
  // Once the send pool is closed, writes fail with -EACCES instead, whatever their size.
  orvi_p2p_mbuf_pool_close(a.ch->snd_pool);
  EXPECT_EQ(datachan_write(a.ch, data.data(), 10, 0), -EACCES);
}

TEST(P2pDataChannel, InbandFrames) {
  uint8_t frame[64];
  // A frame holds the type in bytes 0-1 and the value length in bytes 2-3, both big-endian,
  // followed by the value. A 5-byte value makes 12 bytes in all, and byte 9, just past the value,
  // is 0.
  EXPECT_EQ(inband_encode(1, reinterpret_cast<const uint8_t*>("hello"), 5, frame, sizeof(frame)), 12);
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(frame[1], 1);
  EXPECT_EQ(frame[3], 5);
  EXPECT_EQ(frame[9], 0);
  // A 61-byte value needs 68 bytes, more than the 64 given, so the call returns -1.
  EXPECT_EQ(inband_encode(1, frame, 61, frame, sizeof(frame)), -1);
  InbandBuffer buf;
  buf.used = 0;
  // Fed a byte at a time, the frame appears once it is whole.
  uint16_t type = 0;
  uint8_t value[64];
  size_t value_len = 0;
  for (int i = 0; i < 11; ++i) {
    inband_feed(&buf, frame + i, 1);
    EXPECT_EQ(inband_next(&buf, &type, value, sizeof(value), &value_len), 0);
  }
  inband_feed(&buf, frame + 11, 1);
  ASSERT_EQ(inband_next(&buf, &type, value, sizeof(value), &value_len), 1);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), value_len), "hello");
  EXPECT_EQ(buf.used, 0u);
  // The buffer never takes more than it holds; a frame longer than it is dropped.
  std::vector<uint8_t> big(5000, 0);
  // Bytes 2-3 hold 0x1300, a length of 4864.
  big[2] = 0x13;  // 4864 bytes of value
  EXPECT_EQ(inband_feed(&buf, big.data(), big.size()), static_cast<size_t>(DATACHAN_INBAND_SIZE));
  EXPECT_EQ(inband_feed(&buf, big.data(), 1), 0u);
  // A frame that cannot fit the buffer gives -1, and the buffer is emptied.
  EXPECT_EQ(inband_next(&buf, &type, value, sizeof(value), &value_len), -1);
  EXPECT_EQ(buf.used, 0u);
}

TEST(P2pDataChannel, AudioClockIn64Bits) {
  // The argument is in microseconds, at 8 ticks per millisecond: 20000 us gives 160 ticks.
  EXPECT_EQ(datachan_audio_rtp_ts(20000) - datachan_audio_rtp_ts(0), 160u);
  // Nine minutes and more: clock x 8 no longer fits 32 bits.
  uint64_t ten_minutes = 600000000ull;
  EXPECT_EQ(datachan_audio_rtp_ts(ten_minutes), 4800000u);
  EXPECT_EQ(datachan_audio_rtp_ts(ten_minutes + 20000) - datachan_audio_rtp_ts(ten_minutes), 160u);
  // This argument is exactly 2^32 ticks, which wraps to 0 in the 32-bit result.
  EXPECT_EQ(datachan_audio_rtp_ts(0xFFFFFFFFull * 1000 / 8 + 125), 0u);
}

std::vector<uint8_t> Sha256(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(32);
  // The last argument 0 selects SHA-256 rather than SHA-224.
  mbedtls_sha256_ret(data.data(), data.size(), out.data(), 0);
  return out;
}

TEST(P2pDataChannel, OneMebibyteEachWayOverALossyLink) {
  End a(819200, 2), b(819200, 2);
  const size_t kBytes = 1 << 20;
  // A fixed seed makes the data, the losses and the delays the same on every run.
  std::mt19937 rng(42);
  std::vector<uint8_t> from_a(kBytes), from_b(kBytes);
  for (size_t i = 0; i < kBytes; ++i) {
    from_a[i] = static_cast<uint8_t>(rng());
    from_b[i] = static_cast<uint8_t>(rng());
  }
  // Packets in flight, keyed by delivery time. A multimap keeps packets that fall due together,
  // and the random delays reorder them.
  std::multimap<uint32_t, std::pair<End*, std::vector<uint8_t>>> link;
  size_t sent_a = 0, sent_b = 0;
  std::vector<uint8_t> got_a, got_b;
  int corrupted = 0, refused = 0;
  uint32_t now = 0;
  auto carry = [&](End& from, End& to) {
    for (auto& p : from.sent) {
      if (rng() % 100 < 10) continue;  // lost
      // Only the first packet over 200 bytes is corrupted. It is still delivered, so its tag check
      // must fail.
      if (corrupted == 0 && p.size() > 200) {
        p[100] ^= 0x40;  // one flipped byte on the way
        corrupted++;
      }
      // Delivery falls 5 to 44 ms after the current tick.
      link.insert({now + 5 + static_cast<uint32_t>(rng() % 40), {&to, p}});
    }
    // Cleared so that no packet is carried twice.
    from.sent.clear();
  };
  auto write = [](End& e, const std::vector<uint8_t>& data, size_t* sent) {
    while (*sent < data.size()) {
      // Writes in pieces of up to 4000 bytes until the channel refuses one, then resumes from
      // *sent on the next tick.
      int n = datachan_write(e.ch, data.data() + *sent, static_cast<int>(std::min<size_t>(4000, data.size() - *sent)), 0);
      if (n <= 0) break;
      *sent += static_cast<size_t>(n);
    }
  };
  auto read = [](End& e, std::vector<uint8_t>* got) {
    uint8_t buf[2000];
    int len = sizeof(buf);
    // len is reset on each pass because datachan_read sets it to the length it read.
    while (datachan_read(e.ch, buf, &len, 0) == 0) {
      got->insert(got->end(), buf, buf + len);
      len = sizeof(buf);
    }
  };
  for (; now < 900000 && (got_a.size() < kBytes || got_b.size() < kBytes); now += 5) {
    write(a, from_a, &sent_a);
    write(b, from_b, &sent_b);
    datachan_update(a.ch, now);
    datachan_update(b.ch, now);
    carry(a, b);
    carry(b, a);
    // Delivers every packet that is due, earliest first.
    while (!link.empty() && link.begin()->first <= now) {
      End* to = link.begin()->second.first;
      std::vector<uint8_t> p = link.begin()->second.second;
      link.erase(link.begin());
      long body = datachan_open(kKey, p.data(), p.size());
      // The corrupted packet is dropped here, so its data must arrive again for the transfer to
      // complete.
      if (body < 0) {
        refused++;
        continue;
      }
      ASSERT_EQ(ikcp_getconv(p.data()), 2u);
      // Only the body is passed on, without the tag.
      datachan_input(to->ch, p.data(), static_cast<size_t>(body), now);
    }
    read(a, &got_a);
    read(b, &got_b);
  }
  EXPECT_EQ(corrupted, 1);
  // Only the corrupted packet failed its tag; no intact packet did.
  EXPECT_EQ(refused, 1);
  ASSERT_EQ(got_b.size(), kBytes) << "stalled at " << now << " ms";
  ASSERT_EQ(got_a.size(), kBytes) << "stalled at " << now << " ms";
  EXPECT_EQ(Sha256(got_b), Sha256(from_a));
  EXPECT_EQ(Sha256(got_a), Sha256(from_b));
}

}  // namespace
