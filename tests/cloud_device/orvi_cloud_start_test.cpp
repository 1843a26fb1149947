// The door station's cloud start-up pieces: product id choice, the identity
// blocks of "/DeviceInfo/device.bin", the snapshot hook and the network status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Cipher.h"
#include "TestRoot.h"
#include "orvi/OrviAppState.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviNet.h"
#include "orvi/cloud/OrviCloudHooks.h"
#include "orvi/cloud/OrviCloudStart.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer_debug.h"

namespace {

std::string Block(const std::string& text, bool terminate = true) {
  uint8_t plain[64];
  memset(plain, terminate ? 0 : 'x', sizeof(plain));
  memcpy(plain, text.data(), std::min<size_t>(text.size(), 64));
  uint8_t out[64];
  EXPECT_EQ(1, Cipher_DesEncrypt(plain, out, 64));
  return std::string(reinterpret_cast<char*>(out), 64);
}

TEST(OrviCloudStart, ProductIdOf16CharactersIsUsed) {
  char out[17];
  EXPECT_EQ(0, Orvi_ChooseProductId("abcdefghijklmno", out));  // 15
  EXPECT_STREQ(out, "hw3nqz7vbe1ylk0d");
  EXPECT_EQ(1, Orvi_ChooseProductId("abcdefghijklmnop", out));
  EXPECT_STREQ(out, "abcdefghijklmnop");
  EXPECT_EQ(1, Orvi_ChooseProductId("abcdefghijklmnopq", out));
  EXPECT_STREQ(out, "abcdefghijklmnop");
  EXPECT_EQ(0, Orvi_ChooseProductId("", out));
  EXPECT_EQ(0, Orvi_ChooseProductId(nullptr, out));
}

TEST(OrviCloudStart, IdentityBlocksMustEndWithinTheirFields) {
  TestRoot cipher_root;  // the packet cipher reads its settings there
  const std::string uuid25(25, 'u'), key32(32, 'k');
  struct Case {
    std::string file;
    int result;
  } cases[] = {
      {Block(uuid25) + Block(key32), 0},
      {Block("orvi1234") + Block("key"), 0},
      {Block(std::string(26, 'u')) + Block(key32), -7},          // uuid past its 25 characters
      {Block(uuid25) + Block(std::string(33, 'k')), -7},         // auth key past 32
      {Block(uuid25, false) + Block(key32), -7},                 // no terminator at all
      {Block("") + Block(key32), -7},                            // empty uuid
      {Block(std::string("uu\x01id")) + Block(key32), -7},       // not printable
      {(Block(uuid25) + Block(key32)).substr(0, 100), -7},       // short file
      {std::string(128, '\0'), -7},                              // garbage
  };
  for (const Case& c : cases) {
    TestRoot root;
    root.WriteFile("/DeviceInfo/device.bin", c.file);
    char uuid[26] = "";
    char key[33] = "";
    EXPECT_EQ(c.result, Orvi_ReadDeviceBin(uuid, key)) << c.file.size();
    if (c.result == 0) {
      EXPECT_GT(strlen(uuid), 0u);
      EXPECT_GT(strlen(key), 0u);
    }
  }
  TestRoot root;
  char uuid[26], key[33];
  EXPECT_EQ(-7, Orvi_ReadDeviceBin(uuid, key));  // no file
  root.WriteFile("/DeviceInfo/device.bin", Block("orvi1234") + Block("secret-key"));
  ASSERT_EQ(0, Orvi_ReadDeviceBin(uuid, key));
  EXPECT_STREQ(uuid, "orvi1234");
  EXPECT_STREQ(key, "secret-key");
}

// The SDK's start-up calls, played here: each call is noted, and each
// answers what the case asks.
struct SdkResults {
  int rings, init, start;
};
SdkResults sdk_results;
std::vector<std::string> sdk_calls;
int FakeRings(const MediaInfo*) {
  sdk_calls.push_back("rings");
  return sdk_results.rings;
}
int FakeInit(const IpcInitInfo* info) {
  sdk_calls.push_back(std::string("init ") + info->uuid);
  return sdk_results.init;
}
int FakeStart(int wifi_mode, const char*) {
  sdk_calls.push_back("start " + std::to_string(wifi_mode));
  return sdk_results.start;
}
int FakeLevel(int level) {
  sdk_calls.push_back("level " + std::to_string(level));
  return 0;
}
const OrviSdkStartCalls kFakeSdk = {FakeRings, FakeInit, FakeStart, FakeLevel};

// A ring buffer or an SDK initialisation that failed is logged and the
// start-up goes on: the SDK is started and the application thread follows.
TEST(OrviCloudStart, StartUpGoesOnPastARingBufferOrAnInitialisationThatFailed) {
  TestRoot cipher_root;
  dev_wf_get_station_ssid()[0] = '\0';
  const std::vector<std::string> all = {"rings", "init orvi1234", "start 1", "level 0"};
  const SdkResults cases[] = {{0, 0, 0}, {-3, 0, 0}, {0, -1, 0}, {-3, -2, -934}};
  for (const SdkResults& c : cases) {
    TestRoot root;
    root.WriteFile("/DeviceInfo/device.bin", Block("orvi1234") + Block("secret-key"));
    sdk_calls.clear();
    sdk_results = c;
    EXPECT_EQ(0, Orvi_SdkStart(kFakeSdk)) << c.rings << " " << c.init << " " << c.start;
    EXPECT_EQ(all, sdk_calls) << c.rings << " " << c.init << " " << c.start;
  }
  // Without the identity nothing of the SDK starts.
  TestRoot root;
  sdk_calls.clear();
  EXPECT_EQ(-7, Orvi_SdkStart(kFakeSdk));
  EXPECT_TRUE(sdk_calls.empty());
  OrviAppState* state = Orvi_GetAppState();
  memset(state->uuid, 0, sizeof(state->uuid));
  memset(state->auth_key, 0, sizeof(state->auth_key));
}

TEST(OrviCloudStart, MediaDescriptionOfTheDoorStation) {
  MediaInfo media;
  Orvi_FillMediaInfo(&media);
  EXPECT_EQ(media.channel_enable[0], 1u);
  EXPECT_EQ(media.channel_enable[1], 1u);
  EXPECT_EQ(media.channel_enable[9], 1u);
  EXPECT_EQ(media.channel_enable[2], 0u);
  EXPECT_EQ(media.video_bitrate[0], 1024u);
  EXPECT_EQ(media.video_width[1], 640u);
  EXPECT_EQ(media.audio_codec[9], 101u);
  // The audio ring's rate: 8000 x 16 / 1024.
  EXPECT_EQ(media.audio_sample[9] * media.audio_databits[9] / 1024, 125u);
}

// The SDK ring buffers the door sets up from its media description: each
// video channel for 5 s at its bit rate and frame rate, the audio channel at
// sample rate x data bits / 1024 (8000 x 16 / 1024 = 125) for the ring's
// longest time.
class OrviRingBuffers : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    orvi_ipc_ring_buffer_release_all();
    Orvi_GetAppState()->ring_buffers_ready = 0;
  }
};

TEST_F(OrviRingBuffers, ChannelsOfTheMediaDescription) {
  MediaInfo media;
  Orvi_FillMediaInfo(&media);
  ASSERT_EQ(0, Orvi_InitRingBuffers(&media));
  struct Case {
    int channel;
    int result;
    uint32_t bitrate, fps, seconds;
  } cases[] = {
      {0, 0, 1024, 25, 5}, {1, 0, 512, 25, 5},  {2, -1, 0, 0, 0},
      {8, -1, 0, 0, 0},    {9, 0, 125, 25, 10}, {10, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    RingBufferChannelInfo info;
    ASSERT_EQ(c.result, orvi_ipc_ring_buffer_channel_info(c.channel, &info)) << c.channel;
    EXPECT_EQ(c.bitrate, info.bitrate) << c.channel;
    EXPECT_EQ(c.fps, info.fps) << c.channel;
    EXPECT_EQ(c.seconds, info.maxSeconds) << c.channel;
  }
  EXPECT_EQ(2, orvi_ipc_ring_buffer_get_inited_num());
  // Once only: a second call keeps the channels as they are.
  EXPECT_EQ(0, Orvi_InitRingBuffers(&media));
  RingBufferChannelInfo audio;
  ASSERT_EQ(0, orvi_ipc_ring_buffer_channel_info(9, &audio));
  EXPECT_EQ(125u, audio.bitrate);
}

// The cloud storage's AES hooks: nothing to set up or release, encryption
// by the door's AES-128-CBC.
TEST(OrviCloudStart, StorageCryptoHooksOfTheDoor) {
  const StorageCryptoHooks* hooks = Orvi_StorageCryptoHooks();
  ASSERT_NE(nullptr, hooks->init);
  ASSERT_NE(nullptr, hooks->uninit);
  EXPECT_EQ(0, hooks->init());
  EXPECT_EQ(0, hooks->uninit());
  EXPECT_EQ(hooks->encrypt, &IPC_APP_Cloud_Storage_Encrypt_cb);
  EXPECT_EQ(nullptr, hooks->decrypt);
  TestRoot root;
  EXPECT_EQ(0, IPC_APP_get_reboot_times());
  root.WriteFile("/DeviceInfo/orvi.cfgs/rebootcnt", "41\n");
  EXPECT_EQ(41, IPC_APP_get_reboot_times());
}

TEST(OrviCloudStart, SnapshotHookReportsOnlyWhatFits) {
  struct Case {
    int file_size;  // -1 no file
    int capacity;
    int reported;
  } cases[] = {{-1, 1000, 0}, {500, 1000, 500}, {1000, 1000, 1000}, {1001, 1000, 0}, {102399, 200000, 102399},
               {102400, 200000, 0}};
  for (const Case& c : cases) {
    TestRoot root;
    if (c.file_size >= 0) root.WriteFile(kSnapshotFile, std::string(static_cast<size_t>(c.file_size), 'j'));
    std::string buffer(static_cast<size_t>(c.capacity) + 16, '\0');
    int size = c.capacity;
    EXPECT_EQ(0, IPC_APP_get_snapshot(buffer.data(), &size));
    EXPECT_EQ(size, c.reported) << c.file_size;
    EXPECT_EQ(buffer[static_cast<size_t>(c.capacity)], '\0');
  }
  EXPECT_EQ(-1, IPC_APP_get_snapshot(nullptr, nullptr));
}

TEST(OrviCloudStart, NetworkStatusSetsTheMqttFlag) {
  struct Case {
    int status;
    int online;
  } cases[] = {{7, 1}, {3, 1}, {12, 0}, {5, 0}, {11, 1}, {12, 0}};
  for (const Case& c : cases) {
    IPC_APP_net_state_notify(c.status);
    EXPECT_EQ(Orvi_GetMqttStatus(), c.online) << c.status;
  }
}

TEST(OrviCloudStart, DoorbellAnswersByPrefix) {
  EXPECT_EQ(IPC_APP_doorbell_status_cb("accepted"), 0);
  EXPECT_EQ(IPC_APP_doorbell_status_cb("stop"), 1);
  EXPECT_EQ(IPC_APP_doorbell_status_cb("Stop"), 0);
  EXPECT_EQ(IPC_APP_doorbell_status_cb("heartbeat"), 2);
}

// A cloud that keeps refusing the skills is asked again after 2 s, then
// after twice as long each time, at most every 5 minutes, until one upload
// goes up.
std::vector<int> skill_pauses;
int skill_refusals = 0;
int RefusingUpload() { return skill_refusals-- > 0 ? -1 : 0; }
void KeepPause(int ms) { skill_pauses.push_back(ms); }

TEST(OrviCloudStart, SkillUploadsBackOffUntilOneGoesUp) {
  struct Case {
    int refusals;
    std::vector<int> pauses;
  } cases[] = {
      {0, {}},
      {1, {2000}},
      {10, {2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000}},
  };
  for (const Case& c : cases) {
    skill_pauses.clear();
    skill_refusals = c.refusals;
    EXPECT_EQ(c.refusals + 1, Orvi_UploadSkillsUntilDone(RefusingUpload, KeepPause));
    EXPECT_EQ(c.pauses, skill_pauses) << c.refusals;
  }
}

// Events 0, 1, 3, 4 and 5 sync the bind state; 2 (the sniffer was switched
// off before a station connect) and others only print.
TEST(OrviCloudStart, NotifyEventsThatSyncTheBindState) {
  struct Case {
    int event;
    int syncs;
  } cases[] = {{0, 1}, {1, 1}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 0}, {-1, 0}};
  for (const Case& c : cases) {
    int before = Orvi_BindStatusSyncsForTest();
    IPC_APP_Notify_Event(c.event);
    EXPECT_EQ(c.syncs, Orvi_BindStatusSyncsForTest() - before) << c.event;
  }
}

}  // namespace
