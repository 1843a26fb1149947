// Slices and groups of cloud event storage: records decrypted (OpenSSL EVP)
// back to the frames, P-frames before the first I-frame skipped, a slice per
// slice duration, a new group after 1800 s and once at local midnight, a full
// buffer uploaded with the frame dropped, and silenced audio.
#include "orvi_ipc_sdk/cloud_storage/cs_slice.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "../sdk/sdk_test_env.h"

namespace {

const uint8_t kKey[16] = {'M', 'e', 'd', 'i', 'a', 'K', 'e', 'y', '1', '6', 'C', 'h', 'a', 'r', 's', '!'};
const uint8_t kIv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
// 2023-11-14 22:13:20 UTC; the next midnight is 1700006400.
const uint32_t kT0 = 1700000000;
const uint32_t kMidnight = 1700006400;

struct Calls {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> puts;
  std::vector<std::string> notices;   // "start g" / "end g e"
  int put_result = 0;
};

int Put(const char* name, const uint8_t* data, uint32_t len, void* arg) {
  auto* calls = static_cast<Calls*>(arg);
  calls->puts.emplace_back(name, std::vector<uint8_t>(data, data + len));
  return calls->put_result;
}

int Notice(int start, uint32_t group, uint32_t end, void* arg) {
  auto* calls = static_cast<Calls*>(arg);
  calls->notices.push_back(start != 0 ? "start " + std::to_string(group)
                                      : "end " + std::to_string(group) + " " + std::to_string(end));
  return 0;
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

std::vector<uint8_t> Frame(uint64_t pts, uint32_t size) {
  std::vector<uint8_t> f(size);
  for (uint32_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(pts * 31 + i);
  return f;
}

struct Rec {
  uint32_t type;
  uint64_t ts;
  uint64_t pts;
  std::vector<uint8_t> data;   // decrypted for I-frames and audio
};

std::vector<Rec> Parse(const std::vector<uint8_t>& slice) {
  std::vector<Rec> out;
  size_t pos = 0;
  while (pos + CS_RECORD_HEAD_LEN <= slice.size()) {
    const uint8_t* r = slice.data() + pos;
    uint32_t len = Le32(r + 4);
    if (pos + CS_RECORD_HEAD_LEN + len > slice.size()) break;
    std::vector<uint8_t> data(r + CS_RECORD_HEAD_LEN, r + CS_RECORD_HEAD_LEN + len);
    if (Le32(r) != 0) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      std::vector<uint8_t> plain(len + 16);
      int n = 0;
      int tail = 0;
      EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
      bool ok = EVP_DecryptUpdate(ctx, plain.data(), &n, data.data(), static_cast<int>(len)) == 1 &&
                EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail) == 1;
      EVP_CIPHER_CTX_free(ctx);
      plain.resize(ok ? static_cast<size_t>(n + tail) : 0);
      data = plain;
    }
    out.push_back({Le32(r), Le64(r + 8), Le64(r + 16), data});
    pos += CS_RECORD_HEAD_LEN + len;
  }
  EXPECT_EQ(pos, slice.size());
  return out;
}

class CsSliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    CsSlicerHooks hooks{Put, Notice, &calls_, nullptr};  // no encrypt hook: the built-in cipher
    ASSERT_EQ(0, cs_slicer_init(&s_, 64 * 1024, 8192, 10, &hooks));
    cs_slicer_set_key(&s_, kKey, kIv);
  }
  void TearDown() override { cs_slicer_free(&s_); }

  // A frame at second t (+ ms); CS_RETAKE is followed by the retake.
  int Send(uint32_t type, uint32_t t, uint32_t size = 500, uint32_t ms = 0) {
    std::vector<uint8_t> f = Frame(pts_, size);
    uint64_t ts = static_cast<uint64_t>(t) * 1000 + ms;
    int ret = __upload_media_frame(&s_, type, f.data(), size, ts, pts_);
    if (ret == CS_RETAKE) ret = __upload_media_frame(&s_, type, f.data(), size, ts, pts_);
    ++pts_;
    return ret;
  }

  CsSlicer s_;
  Calls calls_;
  uint64_t pts_ = 1;
};

TEST_F(CsSliceTest, SlicesHoldEncryptedKeyFramesAndAudioAndClearPFrames) {
  EXPECT_EQ(-2, Send(1, kT0));   // no group yet
  ASSERT_EQ(0, cs_slicer_start_group(&s_, kT0));
  EXPECT_STREQ("1700000000_0000.media", s_.file);
  EXPECT_EQ(0, Send(0, kT0));        // P before the first I-frame: skipped
  EXPECT_EQ(0, Send(3, kT0, 320));   // audio is kept
  EXPECT_EQ(0, Send(1, kT0, 4000));
  EXPECT_EQ(0, Send(0, kT0, 700, 40));
  EXPECT_EQ(0, Send(0, kT0 + 9, 700));
  EXPECT_EQ(0, Send(1, kT0 + 10, 4000));   // the slice's 10 s are over
  ASSERT_EQ(1u, calls_.puts.size());
  EXPECT_EQ("1700000000_0000.media", calls_.puts[0].first);
  EXPECT_STREQ("1700000000_0010.media", s_.file);
  std::vector<Rec> recs = Parse(calls_.puts[0].second);
  ASSERT_EQ(4u, recs.size());
  const uint32_t kTypes[] = {3, 1, 0, 0};
  const uint64_t kPts[] = {3, 4, 5, 6};   // 1 was refused, 2 skipped
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(kTypes[i], recs[i].type) << i;
    EXPECT_EQ(kPts[i], recs[i].pts) << i;
    EXPECT_EQ(Frame(kPts[i], static_cast<uint32_t>(recs[i].data.size())), recs[i].data) << i;
  }
  EXPECT_EQ(320u, recs[0].data.size());
  EXPECT_EQ(4000u, recs[1].data.size());
  EXPECT_EQ(static_cast<uint64_t>(kT0) * 1000 + 40, recs[2].ts);

  // Silenced audio keeps its length.
  s_.audio_on = false;
  EXPECT_EQ(0, Send(3, kT0 + 11, 320));
  ASSERT_EQ(0, cs_slicer_stop_group(&s_));
  ASSERT_EQ(2u, calls_.puts.size());
  recs = Parse(calls_.puts[1].second);
  ASSERT_EQ(2u, recs.size());
  EXPECT_EQ(std::vector<uint8_t>(320, 0), recs[1].data);
  EXPECT_EQ((std::vector<std::string>{"start 1700000000", "end 1700000000 1700000011"}), calls_.notices);
}

TEST_F(CsSliceTest, GroupsEndAfterHalfAnHourAndOnceAtMidnight) {
  ASSERT_EQ(0, cs_slicer_start_group(&s_, kT0));
  EXPECT_EQ(0, Send(1, kT0));
  EXPECT_EQ(0, Send(1, kT0 + 1799));   // a new slice, same group
  EXPECT_EQ(0, Send(1, kT0 + 1800));   // a new group
  EXPECT_EQ((std::vector<std::string>{"start 1700000000", "end 1700000000 1700001799", "start 1700001800"}),
            calls_.notices);
  EXPECT_STREQ("1700001800_0000.media", s_.file);
  calls_.notices.clear();

  ASSERT_EQ(0, cs_slicer_start_group(&s_, kMidnight - 20));
  calls_.notices.clear();
  EXPECT_EQ(0, Send(1, kMidnight - 1));
  EXPECT_EQ(0, Send(1, kMidnight + 5));   // 00:00:05 with 10 s slices: a new group
  EXPECT_EQ(0, Send(1, kMidnight + 7));   // not again in that minute
  EXPECT_EQ(0, Send(1, kMidnight + 9));
  EXPECT_EQ((std::vector<std::string>{"end 1700006380 1700006399", "start 1700006405"}), calls_.notices);
  EXPECT_STREQ("1700006405_0000.media", s_.file);
}

TEST_F(CsSliceTest, AFullBufferIsUploadedAndTheFrameDropped) {
  ASSERT_EQ(0, cs_slicer_start_group(&s_, kT0));
  EXPECT_EQ(0, Send(1, kT0, 8000));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(0, Send(0, kT0, 8000));
  EXPECT_EQ(0u, calls_.puts.size());
  EXPECT_EQ(0, Send(0, kT0, 8000));   // does not fit: the slice goes up
  ASSERT_EQ(1u, calls_.puts.size());
  EXPECT_EQ(8u, Parse(calls_.puts[0].second).size());
  EXPECT_EQ(0u, s_.used);
  EXPECT_EQ(0, Send(0, kT0, 100));   // waits for an I-frame again
  EXPECT_EQ(0u, s_.used);
  calls_.put_result = -1;
  EXPECT_EQ(0, Send(1, kT0 + 1, 100));
  EXPECT_EQ(-EIO, Send(1, kT0 + 20, 100));   // its slice PUT fails
  // Without a media key no frame that is stored encrypted goes up.
  cs_slicer_set_key(&s_, nullptr, nullptr);
  size_t used = s_.used;
  EXPECT_EQ(0, Send(3, kT0 + 20, 100));
  EXPECT_EQ(used, s_.used);
}

}  // namespace
